// The step executor. It plays a scenario's timeline on nodes it drives only
// through the NodeHost interface (act on node i, read its counters and
// tables) and on the clock it is given. Every wait is a poll with a short
// sleep and a bound; while it waits, the executor runs what goes on in the
// background: pending joins and lines watched until the overlay is quiet,
// periodic snapshots and the events of churn models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/rules.h"
#include "run/actions.h"
#include "run/clock.h"
#include "run/conditions.h"
#include "run/folder_writer.h"
#include "run/lives.h"
#include "run/nodes.h"
#include "run/quiet.h"
#include "run/scenario.h"

namespace palaver::lab {

// A progress line on standard error while a terminal is attached.
class Progress {
public:
    explicit Progress(const RunClock& clock);
    void show(const std::string& phase, std::size_t done, std::size_t all);
    void clear();

private:
    const RunClock& clock_;
    bool tty_;
    bool shown_ = false;
    RunClock::TimePoint last_{};
};

// Where the nodes run, as run.json names it: "host" (the host's network,
// no rules), "namespace" (a private one of this run) or "shared" (the
// network this process was started in, which other traffic may cross).
struct RunNetwork {
    std::string kind = "host";
    bool dropsLogged = false;  // the rules' drops go to the kernel's log
};

class Timeline : private StepRunner {
public:
    using Json = nlohmann::ordered_json;

    Timeline(const Scenario& scenario, std::filesystem::path out, RunClock& clock, NodeHost& nodes,
             std::vector<Slot> slots, std::optional<Address> contact, RunNetwork network);

    // Plays every step, then waits for what is still watched. False when a
    // step could not go on (the rest are not played).
    bool play();
    // The end's look at the live nodes' tables and their load.csv rows.
    void lookAtEnd();
    // Stops every live node, side by side.
    void stopAll();

    // run.json's phases: what the lab used from a phase's start to its end.
    void beginPhase(const std::string& name);
    void endPhase();

    const std::vector<Slot>& slots() const { return slots_; }
    // What run.json holds of the timeline.
    const RunLog& log() const { return log_; }
    LoadCsv& load() { return load_; }
    // The lab's rules were loaded at least once.
    bool rulesLoaded() const { return rulesLoaded_; }

    // The distance between the nodes in force, and who is told when a
    // latency step changes it (the holders of the nodes' networks): "" or
    // why it could not take the change, which stops the run.
    using DelaySink =
        std::function<std::string(std::shared_ptr<const delay::NetworkModel>, const delay::LatencyChange&)>;
    std::shared_ptr<const delay::NetworkModel> delays() const { return delays_; }
    void onDelays(DelaySink sink) { delaySink_ = std::move(sink); }
    // Where the network steps' rules go: "" when they are in force, else why
    // not, which stops the run. Without a sink they are loaded into the
    // nodes' network with nft.
    using RuleSink = std::function<std::string(const RuleSet&)>;
    void onRules(RuleSink sink) { ruleSink_ = std::move(sink); }
    // More activity for the quiet rule than the nodes' own: what moves
    // between them (the holder's datagrams on their way).
    void addActivity(std::function<uint64_t()> source) { moreActivity_ = std::move(source); }

private:
    struct PendingJoin {
        std::size_t slot;
        QuietWatch watch;
        RunClock::TimePoint deadline;
    };
    struct LineWatch {
        std::size_t record;  // index into the lines
        std::string originator;
        int32_t sequence;
        std::vector<std::size_t> live;
        std::vector<char> accepted;
        std::size_t acceptedBy = 0;
        std::optional<int64_t> lastAccept;
        QuietWatch watch;
        RunClock::TimePoint deadline;
    };
    struct PeriodicSnapshot {
        std::string name;
        std::string until;
        int64_t everyMs;
        int64_t nextMs;
        int taken = 0;
    };
    struct ChurnEvent {
        int64_t dueMs;
        std::size_t slot;
        std::string what;   // leave, crash, rejoin
        std::size_t churn;  // index into the churn records
    };

    int64_t ms() const { return clock_.ms(); }
    uint64_t activity() const { return nodes_.activity() + (moreActivity_ ? moreActivity_() : 0); }
    std::chrono::milliseconds quietSpan() const { return std::chrono::milliseconds(s_.quietMs); }

    // Steps and waits.
    bool playStep(std::size_t index);
    void waitTrigger(const ScenarioStep& step, Json& record);
    void pump();
    bool pumpJoin(PendingJoin& p, uint64_t now);
    bool pumpLine(LineWatch& w, uint64_t now);
    void pumpSnapshots();
    void pause();
    bool waitQuiet(int64_t boundMs);
    bool waitMembers(const Trigger& t);
    void waitUntil(int64_t whenMs);
    void waitJoins();
    void waitLines();
    std::vector<std::size_t> liveOf(const std::string& group) const;
    std::vector<std::size_t> live() const { return liveOf("all"); }

    // Actions.
    // Called by the action table's handlers (run/actions.h).
    bool startGroup(const ScenarioStep& step, Json& record) override;
    void joinGroup(const ScenarioStep& step, const JoinFields& join, Json& record) override;
    void typeLines(const ScenarioStep& step, const LinesFields& lines, Json& record) override;
    void depart(const ScenarioStep& step, const Departures& departures, Json& record) override;
    void restart(const ScenarioStep& step, const CountFields& count, Json& record) override;
    bool changeNetwork(const ScenarioStep& step, Json& record) override;
    bool changeLatency(const ScenarioStep& step, const LatencyFields& latency, Json& record) override;
    void snapshot(const ScenarioStep& step, const SnapshotFields& snapshot) override;
    void startChurn(const ScenarioStep& step, const ChurnModel& model, std::size_t index, Json& record) override;

    bool startLife(std::size_t slot, Json& record);
    void pressJoins(const ScenarioStep& step, const JoinFields& join, const std::vector<std::size_t>& newcomers);
    std::optional<Address> drawContact();
    void pressJoin(std::size_t slot, const Address& contact);
    void typeOne(std::size_t typist, const std::string& step);
    void endLife(std::size_t slot, Fate fate, bool settle);
    void takeSnapshot(const std::string& name, const std::string& dirName);
    Json health(const std::string& name, const std::string& dirName, bool write);
    void loadRows(const std::string& snapshot);
    void runChurnEvent(const ChurnEvent& e);

    const Scenario& s_;
    std::filesystem::path out_;
    RunClock& clock_;
    NodeHost& nodes_;
    std::vector<Slot> slots_;
    std::optional<Address> contact_;
    RunNetwork network_;
    std::mt19937_64 contacts_;
    std::mt19937_64 typists_;
    std::mt19937_64 churn_;
    Progress progress_;
    bool pumping_ = false;
    int64_t previousEnd_ = 0;  // when the last step ended (ms)
    std::vector<PendingJoin> joins_;
    std::vector<LineWatch> watches_;
    std::vector<PeriodicSnapshot> periodic_;
    std::vector<ChurnEvent> events_;  // sorted by dueMs
    int lineNumber_ = 0;
    // The loss and partitions in force.
    NetworkConditions conditions_;
    // Every address set the rules have used: a set once made stays in the
    // table, emptied and refilled with each change.
    std::vector<AddressSet> sets_;
    bool rulesLoaded_ = false;
    std::shared_ptr<const delay::NetworkModel> delays_;
    DelaySink delaySink_;
    RuleSink ruleSink_;
    std::function<uint64_t()> moreActivity_;
    LoadCsv load_;
    RunLog log_;
    Json phase_;
};

}  // namespace palaver::lab
