/*
 * Plays a scenario on simulated nodes in virtual time and writes the same run folder as a real
 * run. It first refuses scenarios that need the host's network, then makes the folder, loopback
 * addresses and file limit ready. It builds SimNodes and a VirtualClock over them and drives them
 * with the shared Timeline, with the timeline's rule and delay changes routed into SimNodes.
 * Afterwards it stops every node, writes the stop files with the simulator's drops and counts, and
 * concludes the run with the real time it took.
 */
#include "sim/sim_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "net/network.h"
#include "run/engine.h"
#include "run/folder_writer.h"
#include "run/timeline.h"
#include "sim/sim_nodes.h"
#include "sim/virtual_clock.h"

namespace palaver::lab::sim {

namespace {

// Where the rules' shares draw from: the run's seed, apart from the
// draws the lab makes of it elsewhere.
constexpr uint64_t RuleDraws = 0x5eed0f1a55ull;

// Why the scenario cannot be simulated; "" when it can.
std::string refusal(const Scenario& s) {
    // Checked in this order, so a scenario with both an outside contact and the host's network
    // names the contact.
    if (!s.contact.empty()) return "an outside contact (" + s.contact + ") needs real nodes on the host's network";
    if (s.hostNetwork) return "the host's network is for real nodes; a simulated run has a network of its own";
    return "";
}

}  // namespace

// Sums the socket buffer drops and counts the nodes that had any: drops of 0, 5 and 2 give 7 and
// 2.
nlohmann::ordered_json simCounts(const SimNodes& nodes) {
    uint64_t bufferDrops = 0;
    std::size_t dropping = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        bufferDrops += nodes.bufferDrops(i);
        // The comparison adds 1 for each node with drops.
        dropping += nodes.bufferDrops(i) > 0;
    }
    return nlohmann::ordered_json{{"service_us", ServiceUs},
                                  {"socket_buffer_bytes", SocketBufferBytes},
                                  {"buffer_drops", bufferDrops},
                                  {"nodes_with_buffer_drops", dropping},
                                  {"unaddressed", nodes.unaddressed()}};
}

int simulateScenario(const Scenario& s, const std::string& outText, const std::vector<std::string>& commandLine) {
    if (const std::string reason = refusal(s); !reason.empty()) {
        std::fprintf(stderr, "palaver-lab sim: %s: %s\n", s.source.c_str(), reason.c_str());
        // Exit 2 when the scenario cannot be simulated, 1 when the folder cannot be made.
        return 2;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::filesystem::path out(outText);
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "palaver-lab: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    const auto ips = consecutiveAddresses(s.firstAddress, s.nodes, true);
    if (!ips) {
        std::fprintf(stderr, "palaver-lab sim: %s: %d addresses from %s leave 127.0.0.0/8\n", s.source.c_str(),
                     s.nodes, s.firstAddress.c_str());
        return 2;
    }
    // A driven node holds one file open, its datagram log.
    if (const std::string reason = raiseOpenFileLimit(static_cast<std::size_t>(s.nodes) + 64); !reason.empty()) {
        std::fprintf(stderr, "palaver-lab sim: %s: %s\n", s.source.c_str(), reason.c_str());
        return 2;
    }
    std::vector<Slot> slots(static_cast<std::size_t>(s.nodes));
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].address = Address{(*ips)[i], s.port};

    // XOR with RuleDraws keeps the share draws apart from the seed's other uses.
    SimNodes nodes(slots.size(), s.seed ^ RuleDraws);
    VirtualClock clock(nodes);
    const RunNetwork network{"simulated", true};
    Timeline t(s, out, clock, nodes, slots, std::nullopt, network);
    // Each rule set the timeline brings replaces SimNodes' rules for datagrams sent from then on.
    t.onRules([&nodes](const RuleSet& rules) {
        nodes.setRules(rules);
        return std::string();
    });
    // As a real run holds datagrams only where the scenario has a latency.
    if (s.needsHolder()) nodes.setDelays(t.delays());
    t.onDelays([&nodes](std::shared_ptr<const delay::NetworkModel> model, const delay::LatencyChange&) {
        nodes.setDelays(std::move(model));
        return std::string();
    });
    // The end is looked at after the scenario has played and before any node stops.
    const bool played = t.play();
    t.lookAtEnd();

    RunRecord record;
    record.mode = "sim";
    record.commandLine = commandLine;
    record.network = network.kind;
    // Drops are copied after `stopAll`, so those made while the nodes shut down are in the stop
    // files too.
    t.beginPhase("stop");
    t.stopAll();
    DropTotals drops;
    drops.drops.records = nodes.drops();
    drops.drops.counted = nodes.drops().size();
    writeStopFiles(out, t, nodes, drops, record);
    record.sim = simCounts(nodes);
    t.endPhase();
    // Steady-clock time for the whole call, passed on in ms beside the virtual time.
    const auto took = std::chrono::steady_clock::now() - began;
    return concludeRun(s, out, t, nodes, clock, played, record,
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

Action addSimCommand(CLI::App& app) {
    // Registers the "sim" command with the same options as a run; `inFreshFolder` wraps
    // `simulateScenario`.
    return addRunCommand(app, inFreshFolder(simulateScenario), "sim",
                         "play a scenario file (or the one the flags stand for) on the same nodes in virtual time: "
                         "deterministic by seed, the same run folder as run");
}

}  // namespace palaver::lab::sim
