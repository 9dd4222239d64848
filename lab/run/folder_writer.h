// The run folder's own files, next to the nodes' logs and tables: drops.csv,
// accepts.csv, load.csv and run.json. Each CSV's columns are listed beside
// the code that fills its rows; run.json is written from plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/droplog.h"
#include "net/drop_watch.h"
#include "run/lives.h"
#include "run/nodes.h"
#include "run/scenario.h"

namespace palaver::lab {

// What the rules dropped over the run, in every network that held them.
struct DropTotals {
    NetworkDrops drops;  // added up over the networks
    int networks = 1;
};

// Gathers the drops once no node sends any more: this network's (its log
// closed here, its counter read only when `rulesLoaded`) and those of the
// other networks that `nodes` holds nodes in.
DropTotals tallyDrops(bool rulesLoaded, DropWatch& watch, NodeHost& nodes);

// Writes drops.csv, checks its count against the rules' counter (a
// difference goes to standard error) and returns run.json's drops record.
nlohmann::ordered_json writeDrops(const std::filesystem::path& out, const DropTotals& totals);

// accepts.csv's text: the stamps in time order, each node by its address
// (`addresses[node]`), its originator as a plain word ('?' for what is not).
std::string acceptsCsv(std::vector<AcceptStamp> stamps, const std::vector<std::string>& addresses);
// Writes accepts.csv (none when the stamps are missing) and returns run.json's
// accepts record.
nlohmann::ordered_json writeAccepts(const std::filesystem::path& out,
                                    const std::optional<std::vector<AcceptStamp>>& stamps,
                                    const std::vector<std::string>& addresses);

// load.csv: each node life's datagrams and receive-thread CPU time at every
// snapshot (its live lives) and at the end (every life: an ended one with
// its counters as it ended, a live one just before the stop).
class LoadCsv {
public:
    LoadCsv();
    // One row; no counters: the life's were never read.
    void add(const std::string& snapshot, std::size_t slot, int life, const std::string& address,
             const std::optional<NodeCounters>& counters);
    const std::string& text() const { return text_; }
    // Writes load.csv and returns run.json's load record.
    nlohmann::ordered_json write(const std::filesystem::path& out) const;

private:
    std::string text_;
    std::size_t rows_ = 0;
};

// What the step executor leaves for run.json, as run.json holds it.
struct RunLog {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    nlohmann::ordered_json phases = nlohmann::ordered_json::array();
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    nlohmann::ordered_json snapshots = nlohmann::ordered_json::array();
    nlohmann::ordered_json networkChanges = nlohmann::ordered_json::array();
    nlohmann::ordered_json latencyChanges = nlohmann::ordered_json::array();
    nlohmann::ordered_json churns = nlohmann::ordered_json::array();
    nlohmann::ordered_json hold = nullptr;
    nlohmann::ordered_json endHealth = nullptr;
};

// Everything run.json holds.
struct RunRecord {
    std::string mode = "real";  // real nodes on real time, or "sim": virtual time
    std::vector<std::string> commandLine;
    std::string contact;  // the outside contact, "" when none
    std::string network;  // host, namespace, shared; simulated in sim
    std::vector<Slot> slots;
    std::vector<NodeSite> sites;  // each slot's
    std::vector<ProcessUsage> processes;
    RunLog log;
    nlohmann::ordered_json drops = nullptr;
    nlohmann::ordered_json accepts = nullptr;
    nlohmann::ordered_json load = nullptr;
    nlohmann::ordered_json verdict = nullptr;
    nlohmann::ordered_json holder = nullptr;  // the holder's account, when the run held its datagrams
    nlohmann::ordered_json sim = nullptr;     // sim: what the simulated kernel counted
    std::vector<std::string> invalid;         // why the run cannot be trusted; empty when it can
    int64_t endMs = 0;
    int64_t computerMs = -1;  // sim: the machine's time the run took
};

// Writes `text` as the file `name` of `out`, saying so on standard error
// when it cannot.
void writeFile(const std::filesystem::path& out, const char* name, const std::string& text);

nlohmann::ordered_json runJson(const Scenario& scenario, const RunRecord& record);
// Writes run.json into `out`.
void writeRunJson(const std::filesystem::path& out, const Scenario& scenario, const RunRecord& record);

}  // namespace palaver::lab
