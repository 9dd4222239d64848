// runScenario: the run folder and the nodes' network made ready, the
// timeline played on the nodes, then the folder's files, the verdict and
// the printed summary.
#include "run/engine.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/drop_watch.h"
#include "net/network.h"
#include "run/clock.h"
#include "run/folder_writer.h"
#include "run/latency_run.h"
#include "run/timeline.h"
#include "run/verdict.h"

namespace palaver::lab {

namespace {

// What the run was given before its first step.
struct Ready {
    // kind is what later steps branch on: enterNetwork sets "namespace" or "shared", openDropLog
    // treats "host" as nothing to log, and startLatency accepts only "namespace" or "shared".
    RunNetwork network;
    // The kernel's record of the rules' drops, or why there is none.
    DropWatch drops;
    // Set only when the scenario names a contact.
    std::optional<Address> contact;
    std::vector<Slot> slots;
    // Made last in setUp, once every slot's address is known.
    std::unique_ptr<NodeHost> nodes;
};

// The nodes' network: a private namespace unless the host's network is asked
// for (or an outside contact needs it). 0, or the exit status.
int enterNetwork(const Scenario& s, bool host, Ready& r) {
    // In host mode no namespace is entered; kind becomes "shared" only when the scenario says the
    // rules are already in place.
    if (host) {
        if (s.rulesInPlace) r.network.kind = "shared";
        return 0;
    }
    // An empty reason means the namespace was entered.
    const std::string reason = enterPrivateNetwork();
    if (reason.empty()) {
        r.network.kind = "namespace";
    } else if (s.needsNetworkRules() || s.needsHolder()) {
        std::fprintf(stderr,
                     "palaver-lab: %s: %s need a private network namespace and none can be made: %s\n",
                     s.source.c_str(), s.needsNetworkRules() ? "loss and partitions" : "latencies", reason.c_str());
        return 2;
    } else {
        std::fprintf(stderr, "palaver-lab: no private network namespace (%s); the nodes run on the host's network\n",
                     reason.c_str());
    }
    return 0;
}

void openDropLog(const RunClock& clock, Ready& r) {
    // On the host network no rule drops anything, so the watch records why it has no log instead
    // of opening one.
    if (r.network.kind == "host") {
        r.drops.explain("the nodes ran on the host's network, where the lab drops nothing");
        return;
    }
    // Bound here, inside the nodes' namespace, before any rule drops.
    const std::string reason = r.drops.open(clock.zero());
    // A failed open is only reported; the run goes on without a drop log.
    if (!reason.empty()) {
        std::fprintf(stderr, "palaver-lab: the dropped datagrams cannot be recorded (%s); the run goes on\n",
                     reason.c_str());
    }
    // Read from the watch itself, so it is false whenever the open failed.
    r.network.dropsLogged = r.drops.listening();
}

// 0, or the exit status.
int setUp(const Scenario& s, const std::filesystem::path& out, const RunClock& clock, const NodeHostFactory& makeNodes,
          const AddressPlan& addressOf, Ready& r) {
    // The file limit is raised for the node count before anything else; if that fails, the run
    // stops with 1.
    const std::string limit = raiseFileLimitForNodes(static_cast<std::size_t>(s.nodes));
    if (!limit.empty()) {
        std::fprintf(stderr, "palaver-lab: %s\n", limit.c_str());
        return 1;
    }
    // A contact forces the host network, whatever hostNetwork says.
    const bool host = s.hostNetwork || !s.contact.empty();
    // The network is entered before the folder is created and before the drop log opens, so the
    // log is bound in the network the nodes will use.
    if (const int status = enterNetwork(s, host, r); status != 0) return status;
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "palaver-lab: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    openDropLog(clock, r);
    if (!s.contact.empty()) r.contact = parseContact(s.contact);
    r.slots.resize(static_cast<std::size_t>(s.nodes));
    if (addressOf) {
        // An address plan replaces the consecutive addresses entirely.
        for (std::size_t i = 0; i < r.slots.size(); ++i) r.slots[i].address = addressOf(i);
    } else {
        // Consecutive addresses from firstAddress, one per node and all on the scenario's port;
        // the third argument is true when not in host mode.
        const auto ips = consecutiveAddresses(s.firstAddress, s.nodes, !host);
        for (std::size_t i = 0; i < r.slots.size(); ++i) r.slots[i].address = Address{(*ips)[i], s.port};
    }
    // The nodes get the clock's zero, so their stamps share the run's time scale.
    r.nodes = makeNodes(r.slots.size(), clock.zero());
    return 0;
}

// Joins are flattened slot by slot, with each slot's lives in order.
VerdictFacts verdictFacts(const std::vector<Slot>& slots, const RunLog& log) {
    VerdictFacts f{log.lines, {}, log.snapshots, log.endHealth};
    for (const Slot& slot : slots) {
        for (const Life& life : slot.lives) f.joins.push_back(life.join);
    }
    return f;
}

// The holder takes the nodes' datagrams from before the first node starts.
// 0, or the exit status.
int startLatency(const Scenario& s, const RunClock& clock, Timeline& t, LatencyRun& latency, const Ready& r) {
    // A scenario that needs no holder returns 0 without checking the network.
    if (!s.needsHolder()) return 0;
    // "shared": palaver-lab-mpi's network, which this rank holds for (the
    // lowest rank of its network) as it holds the loss rules there.
    if (r.network.kind != "namespace" && r.network.kind != "shared") {
        std::fprintf(stderr, "palaver-lab: %s: latencies need the nodes' private network namespace\n", s.source.c_str());
        return 2;
    }
    // The local holder starts first. Other networks are asked to hold only if it succeeded, and a
    // failure in either stops the run with 2 before any node starts.
    std::string reason = latency.start(t.slots(), clock.zero(), t.delays());
    if (reason.empty()) reason = r.nodes->holdElsewhere(holdDescription(s, *t.delays(), t.slots()));
    if (!reason.empty()) {
        std::fprintf(stderr, "palaver-lab: %s: the datagrams cannot be held for their latency, so no node starts: %s\n",
                     s.source.c_str(), reason.c_str());
        return 2;
    }
    NodeHost& nodes = *r.nodes;
    // Each delay change goes to the local holder and then to the other networks. The lambda keeps
    // references to latency and the nodes, and runScenario keeps both alive until it returns.
    t.onDelays([&latency, &nodes](std::shared_ptr<const delay::NetworkModel> model, const delay::LatencyChange& change) {
        latency.setDelays(std::move(model));
        return nodes.changeDelaysElsewhere(changeText(change));
    });
    t.addActivity([&latency] { return latency.activity(); });
    return 0;
}

// Once the nodes stopped: holds.csv, and the holder's account in run.json
// and in the verdict.
void finishLatency(const Scenario& s, const std::filesystem::path& out, LatencyRun& latency, NodeHost& nodes,
                   RunRecord& record) {
    // Nothing is written, not even holds.csv, when the holder never started.
    if (!latency.started()) return;
    delay::HoldFacts own = latency.finish(s.latency.latenessP99Ms);
    std::vector<std::pair<int, delay::HoldFacts>> elsewhere;
    // If querying the other holders fails, the error is stored on the local report instead of
    // ending the stop phase.
    try {
        elsewhere = nodes.holdsElsewhere();
    } catch (const std::exception& e) {
        // Their datagrams are not accounted for: the run cannot be trusted.
        own.report.error = std::string("another network's holder: ") + e.what();
    }
    std::vector<std::pair<int, delay::HoldFacts>> networks;
    // The local holder is rank 0; the others follow in the order they are returned.
    networks.emplace_back(0, std::move(own));
    networks.insert(networks.end(), elsewhere.begin(), elsewhere.end());
    // Merging happens only with more than one network; a single network's facts are used as they
    // are.
    delay::HoldFacts facts = networks.size() == 1 ? networks.front().second : mergeHolds(networks);
    // The p99 bound is set after merging, so the check uses the scenario's bound in both cases.
    facts.p99BoundMs = s.latency.latenessP99Ms;
    const delay::HoldCheck check = checkHold(facts);
    writeFile(out, "holds.csv", delay::holdsCsv(facts.report.records));
    record.holder = delay::holderRecord(facts, check);
    // With several networks, each one gets its own entry, without the file field and tagged with
    // its rank.
    if (networks.size() > 1) {
        nlohmann::ordered_json each = nlohmann::ordered_json::array();
        for (const auto& [rank, f] : networks) {
            nlohmann::ordered_json one = delay::holderRecord(f, checkHold(f));
            one.erase("file");
            one["rank"] = rank;
            each.push_back(one);
        }
        record.holder["networks"] = each;
    }
    // The holder check's reasons are assigned to record.invalid, replacing whatever it held.
    record.invalid = check.reasons;
}

// The stop phase: every node stopped, then the files that need them still.
void stopAndWrite(const Scenario& s, Timeline& t, const std::filesystem::path& out, Ready& r, LatencyRun& latency,
                  RunRecord& record) {
    t.beginPhase("stop");
    // The holder is told before the nodes stop. Its facts are read only after stopAll, and the
    // drop tally is taken after that.
    latency.beforeStop();
    t.stopAll();
    finishLatency(s, out, latency, *r.nodes, record);
    writeStopFiles(out, t, *r.nodes, tallyDrops(t.rulesLoaded(), r.drops, *r.nodes), record);
    t.endPhase();
}

}  // namespace

// The default factory makes LocalNodes.
int runScenario(const Scenario& scenario, const std::string& out, const std::vector<std::string>& commandLine) {
    return runScenario(scenario, out, commandLine,
                       [](std::size_t count, std::chrono::steady_clock::time_point start) {
                           return std::make_unique<LocalNodes>(count, start);
                       });
}

int runScenario(const Scenario& s, const std::string& outText, const std::vector<std::string>& commandLine,
                const NodeHostFactory& makeNodes, const AddressPlan& addressOf) {
    // The clock's zero is fixed here, before set-up begins.
    SteadyRunClock clock;
    const std::filesystem::path out(outText);
    Ready r;
    // A set-up failure returns its status before any timeline is made.
    if (const int status = setUp(s, out, clock, makeNodes, addressOf, r); status != 0) return status;
    Timeline t(s, out, clock, *r.nodes, r.slots, r.contact, r.network);
    LatencyRun latency;
    if (const int status = startLatency(s, clock, t, latency, r); status != 0) return status;
    // A timeline that did not play through still goes on to stop the nodes and write the files;
    // played changes only the summary and the exit status.
    const bool played = t.play();
    t.lookAtEnd();
    RunRecord record;
    stopAndWrite(s, t, out, r, latency, record);

    // These fields are filled after the stop phase and before concludeRun, which expects them set.
    record.commandLine = commandLine;
    record.contact = r.contact ? r.contact->key() : "";
    record.network = r.network.kind;
    return concludeRun(s, out, t, *r.nodes, clock, played, record);
}

// Each writer returns its JSON account, which is stored in record for run.json.
void writeStopFiles(const std::filesystem::path& out, Timeline& t, NodeHost& nodes, const DropTotals& drops,
                    RunRecord& record) {
    record.drops = writeDrops(out, drops);
    record.accepts = writeAccepts(out, nodes.accepts(), addressesOf(t.slots()));
    record.load = t.load().write(out);
}

// The order is slot order, so acceptsCsv maps a stamp's node index i to slot i's address.
std::vector<std::string> addressesOf(const std::vector<Slot>& slots) {
    std::vector<std::string> out;
    out.reserve(slots.size());
    for (const Slot& slot : slots) out.push_back(slot.address.key());
    return out;
}

int concludeRun(const Scenario& s, const std::filesystem::path& out, Timeline& t, NodeHost& nodes,
                const RunClock& clock, bool played, RunRecord& record, int64_t computerMs) {
    // The verdict is taken from the timeline's log and each life's join.
    record.verdict = verdict(s.expectations, verdictFacts(t.slots(), t.log()));
    // The invalid reasons are applied to the verdict before anything is written.
    markValidity(record.verdict, record.invalid);
    record.slots = t.slots();
    // Sites are requested by slot index, one per slot.
    for (std::size_t i = 0; i < record.slots.size(); ++i) record.sites.push_back(nodes.site(i));
    record.processes = nodes.processes();
    record.log = t.log();
    // endMs is read after the stop phase, so it includes stopping the nodes and writing the files.
    record.endMs = clock.ms();
    record.computerMs = computerMs;
    writeRunJson(out, s, record);
    // The summary is printed only for a played run, and the verdict only when there were
    // expectations or invalid reasons.
    if (played) {
        const SummaryFacts facts{s.nodes, record.network, s.seed, out.string(), !record.contact.empty(),
                                 highestLoss(s), clock.ms(), record.mode, computerMs};
        printSummary(facts, t.slots(), t.log().lines, t.log().phases, t.log().networkChanges.size());
        if (!s.expectations.empty() || !record.invalid.empty()) printVerdict(record.verdict);
    }
    // Last, so that the run's last line says why it is no result.
    for (const std::string& reason : record.invalid) std::fprintf(stderr, "palaver-lab: run invalid: %s\n", reason.c_str());
    // Precedence: an invalid run returns RunInvalid even if it was unplayed or passed; next, an
    // unplayed run returns 1; only then does the verdict choose between 0 and 1.
    if (!record.invalid.empty()) return RunInvalid;
    if (!played) return 1;
    return record.verdict["passed"].get<bool>() ? 0 : 1;
}

}  // namespace palaver::lab
