// palaver-lab sim: a scenario played on the node library's nodes in virtual
// time (sim_nodes.h), by the same step executor as a real run, into the same
// run folder.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab.h"
#include "run/scenario.h"
#include "sim/sim_nodes.h"

namespace palaver::lab::sim {

// The exit statuses of runScenario. A scenario that only makes sense on
// real nodes (an outside contact, the host's network) is refused with 2.
int simulateScenario(const Scenario& scenario, const std::string& out, const std::vector<std::string>& commandLine);

// run.json's "sim": what the simulated kernel counted beside the rules'
// drops (full socket buffers, datagrams to no node).
nlohmann::ordered_json simCounts(const SimNodes& nodes);

// The sim command: the run command's options and checks.
Action addSimCommand(CLI::App& app);

}  // namespace palaver::lab::sim
