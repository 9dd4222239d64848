// A scenario: the nodes and their groups, a timeline of steps, churn models
// and expectations. `palaver-lab run FILE.toml` reads one from a file; the
// run command's flags build the default one in memory. Both are played by
// the same step executor.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/run.h"
#include "delay/model.h"
#include "run/steps.h"

namespace palaver::lab {

// A fault of a scenario file, with its place ("file:line:column: what").
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ScenarioGroup {
    std::string name;
    enum class Kind { Range,
                      Share,
                      Rest } kind = Kind::Range;
    int first = 1, last = 1;           // Range: node numbers, 1-based, inclusive
    double share = 0;                  // Share: percent of `of`, drawn by the seed
    std::string of = "all";            // Share: the group drawn from
    std::vector<std::size_t> members;  // node indices (0-based), filled by resolveGroups
};

struct Scenario {
    std::string source;  // the file, or "flags"
    uint64_t seed = 1;
    int nodes = 10;
    std::string firstAddress = "127.77.0.1";
    int port = 50000;
    std::string contact;  // "IP:PORT" or ""
    bool hostNetwork = false;
    // Set by palaver-lab-mpi, never read from a file: the nodes run in the
    // network this process was started in, shared with the other ranks,
    // and the loss and partition rules go there (with hostNetwork).
    bool rulesInPlace = false;
    int joinTimeoutMs = 3000;
    int settleTimeoutMs = 20000;
    int quietMs = 200;
    double loss = 0;                    // loss on all traffic from the start
    std::vector<ScenarioGroup> groups;  // "all" first
    std::vector<ScenarioStep> steps;
    std::vector<Expectation> expectations;
    // The distance between the nodes (none: datagrams go at once), and where
    // a coordinates file put the nodes.
    delay::ModelDescription latency;
    std::vector<delay::Point> coordinates;

    const ScenarioGroup* group(const std::string& name) const;
    // The scenario changes the network (loss or partitions) at some point.
    bool needsNetworkRules() const;
    // The run delays datagrams at some point (its model or a latency step),
    // or keeps each pair's datagrams in order: it needs the holder.
    bool needsHolder() const;
    // The groups' members by name, for the network model.
    delay::GroupMembers groupMembers() const;
};

// The default scenario that the run command's flags stand for.
Scenario scenarioFromOptions(const RunOptions& options);

// Reads and checks a scenario file; throws ScenarioError. Each setting
// ("PATH=VALUE": seed, nodes.count, timing.quiet_ms, step.NAME.KEY,
// group.NAME.KEY, expect.NAME.KEY) replaces or adds one value of the file
// before it is checked; a fault in it is reported as "--set PATH=VALUE: ...".
Scenario loadScenario(const std::string& path, const std::vector<std::string>& settings = {});
Scenario parseScenario(const std::string& text, const std::string& sourceName,
                       const std::vector<std::string>& settings = {});

// The scenario as a TOML file that loadScenario reads back to the same.
std::string scenarioToml(const Scenario& scenario);

// Fills each group's members (shares drawn with the seed). Throws
// ScenarioError when a group is empty or larger than the nodes.
void resolveGroups(Scenario& scenario);

}  // namespace palaver::lab
