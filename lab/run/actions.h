// The actions of a scenario's steps, in one table: each action's name in the
// file, its own keys, whether it acts on a group, how its keys are read and
// written back, and its handler, which calls the step executor through
// StepRunner. A new action is one row here and, where it needs one, one
// operation of StepRunner.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "run/steps.h"

namespace palaver::lab {

class Fields;

// How many of a group's live nodes leave and how many crash: each a count,
// or a share of the live nodes.
struct Departures {
    CountFields leave, crash;
};

// What the step executor does for the actions. Each operation records what
// it did into `record` (run.json's step); false stops the run.
class StepRunner {
public:
    using Json = nlohmann::ordered_json;
    virtual ~StepRunner() = default;
    virtual bool startGroup(const ScenarioStep& step, Json& record) = 0;
    virtual void joinGroup(const ScenarioStep& step, const JoinFields& join, Json& record) = 0;
    virtual void typeLines(const ScenarioStep& step, const LinesFields& lines, Json& record) = 0;
    virtual void depart(const ScenarioStep& step, const Departures& departures, Json& record) = 0;
    virtual void restart(const ScenarioStep& step, const CountFields& count, Json& record) = 0;
    // loss, partition and heal: the network conditions change.
    virtual bool changeNetwork(const ScenarioStep& step, Json& record) = 0;
    // latency: the distance between the nodes changes.
    virtual bool changeLatency(const ScenarioStep& step, const LatencyFields& latency, Json& record) = 0;
    virtual void snapshot(const ScenarioStep& step, const SnapshotFields& snapshot) = 0;
    virtual void startChurn(const ScenarioStep& step, const ChurnModel& model, std::size_t index, Json& record) = 0;
};

struct ActionInfo {
    StepAction action;
    const char* name;               // as the file's `do` names it
    std::vector<std::string> keys;  // its own keys, besides name, do and the trigger's
    bool takesGroup;                // acts on the nodes of `group`
    bool needsRules;                // drops datagrams: needs the private network namespace
    // Reads and checks its own keys into the step (whose name and action
    // are set); throws ScenarioError with the key's place.
    void (*read)(const Fields& fields, ScenarioStep& step);
    // Its own keys as TOML lines, as `read` takes them back.
    std::string (*write)(const ScenarioStep& step);
    bool (*run)(StepRunner& runner, const ScenarioStep& step, std::size_t index, nlohmann::ordered_json& record);
};

// Every action, in the order the reference lists them.
const std::vector<ActionInfo>& actionTable();
const ActionInfo& actionInfo(StepAction action);
// No value for a name no action has.
const ActionInfo* actionNamed(std::string_view name);
inline const char* actionName(StepAction action) { return actionInfo(action).name; }

// The keys every step may hold, whatever its action.
const std::vector<std::string>& commonStepKeys();

}  // namespace palaver::lab
