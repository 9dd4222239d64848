// A scenario's steps: what each action needs, as typed fields of its own.
// The action's name, its keys, whether it takes a group and its handler are
// in one table (run/actions.h); the words of a scenario file appear only
// where the file is read or written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "delay/model.h"

namespace palaver::lab {

enum class StepAction { Start,
                        Join,
                        Lines,
                        Leave,
                        Crash,
                        Depart,
                        Restart,
                        Loss,
                        Partition,
                        Heal,
                        Snapshot,
                        Wait,
                        Churn,
                        Latency };

// What a step waits for before it acts.
struct Trigger {
    enum class Kind { After,
                      At,
                      Quiet,
                      Members } kind = Kind::After;
    int64_t ms = 0;   // After: after the previous step ended; At: since the run began
    int members = 0;  // Members: every live node of `group` lists at least this many
    std::string group = "all";
    int64_t withinMs = 0;  // Quiet, Members: the bound of the wait
};

struct ChurnModel {
    enum class Distribution { Exponential,
                              Pareto,
                              Weibull } distribution = Distribution::Exponential;
    double meanS = 10;      // mean session length, seconds
    double shape = 0;       // pareto (> 1), weibull (> 0)
    double crashShare = 0;  // percent of session ends that are crashes, the rest leaves
    bool rejoin = false;    // a node whose session ended comes back as a new node
    double pauseS = 5;      // mean pause before the rejoin (exponential), seconds
    double durationS = 60;  // the model runs this long from its step
};

// start, wait: nothing of their own.
struct NoFields {};

struct JoinFields {
    enum class Mode { OneByOne,
                      Burst,
                      Rate } mode = Mode::OneByOne;
    double rate = 0;  // Rate: joins per second
};

struct LinesFields {
    int count = 1;
    double rate = 0;  // lines per second; 0: each after the overlay's quiet
};

// leave, crash, restart: how many of the group's nodes (restart: 0 = all
// that ended), or a share of its live nodes.
struct CountFields {
    int count = 0;
    std::optional<double> share;
};

struct DepartFields {
    int leave = 0, crash = 0;
};

struct LossFields {
    double percent = 0;
    std::vector<std::string> between;  // two groups, or empty for all traffic
    std::string types;                 // datagram type letters it drops, in order, each once; "": every type
};

// partition, heal (heal without groups: every partition).
struct GroupPairFields {
    std::vector<std::string> groups;
};

struct SnapshotFields {
    std::string as;     // the snapshot's name (its folder tables/<as>); "": the step's name
    double everyS = 0;  // 0: once
    std::string until;  // the step whose start ends a periodic snapshot; "": the end of the run
};

struct ChurnFields {
    ChurnModel model;
};

// latency: every pair (no groups) or the pairs between two groups take this
// latency and jitter from the step on.
struct LatencyFields {
    delay::LinkDelay link;
    std::vector<std::string> between;  // two groups, or empty for every pair
};

using StepFields = std::variant<NoFields, JoinFields, LinesFields, CountFields, DepartFields, LossFields,
                                GroupPairFields, SnapshotFields, ChurnFields, LatencyFields>;

struct ScenarioStep {
    std::string name;
    StepAction action = StepAction::Wait;
    Trigger trigger;
    std::string group = "all";  // the nodes it acts on, for the actions that take a group
    StepFields fields;
    // Source position in the file, for messages ("" in memory).
    std::string place;

    // The action's own fields (the type its action holds; see run/actions.h).
    template <typename T>
    T& get() { return std::get<T>(fields); }
    template <typename T>
    const T& get() const { return std::get<T>(fields); }
    // A snapshot step's name for its tables: `as`, else the step's name.
    const std::string& snapshotName() const;
};

// A step of `action` with the fields that action holds, each at its default.
ScenarioStep makeStep(const std::string& name, StepAction action);

struct Expectation {
    enum class Check { Delivery,
                       Joins,
                       Ring,
                       DanglingNext,
                       Components } check = Check::Delivery;
    std::string name;
    std::vector<std::string> steps;  // delivery: the steps whose lines count (empty: all lines)
    std::optional<double> atLeast, atMost;
    std::string snapshot = "end";  // ring, dangling_next, components: a snapshot's name, or "end"
    // Its bounds are percents (delivery, joins) rather than counts.
    bool percent() const { return check == Check::Delivery || check == Check::Joins; }
};

// The words of the scenario file and run.json for each check, model and mode.
const char* checkName(Expectation::Check check);
std::optional<Expectation::Check> checkNamed(const std::string& name);
const char* distributionName(ChurnModel::Distribution d);
std::optional<ChurnModel::Distribution> distributionNamed(const std::string& name);
const char* joinModeName(JoinFields::Mode mode);
std::optional<JoinFields::Mode> joinModeNamed(const std::string& name);

}  // namespace palaver::lab
