/*
 * Loads run folders into a RunData, then analyses it into traces and topology summaries. A folder
 * contributes its datagram logs (<ip>@<port>.txt), closing status reports, life<k> sub-folders,
 * the accepts, drops and holds CSV files, and run.json. `analyzeRun` replays every node's log
 * under the chat handler's member-table rule, which tallies each chat line's copies and
 * acceptances. Each line then becomes a Trace with delivery, hop, timing and shortest-path
 * figures, measured against the link graph of a status snapshot. Every snapshot's tables are also
 * summarised as a topology: the ring's links and cycles, the distances, the components and the
 * random in-degrees. `loadRun` must produce the RunData that `analyzeRun` takes over, and the link
 * graphs built from the snapshots are cached while the traces are finished.
 */
#include "analyze/analyze_model.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <numeric>
#include <set>
#include <sstream>
#include <tuple>

#include "datagram.h"
#include "analyze/distance.h"
#include "analyze/figures.h"
#include "analyze/lab_csv.h"

namespace palaver::lab {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, exactly like an empty file. The file is
// read in binary mode, in 64 KiB chunks.
std::string readWholeFile(const fs::path& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// "ip@port" as every file name and report writes it; "" for an empty entry.
std::string normalAddress(std::string_view text) {
    std::string ip;
    int32_t port = 0;
    // A text without both an ip and a port above zero gives the empty string. Callers use that
    // empty string to skip the entry or to fall back to another address.
    if (splitAddress(text, ip, port) < 2 || ip.empty() || port <= 0) return std::string();
    return formatAddress(ip, port, false);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A missing field, a non-number, or an input that is not an object all give no value. A number
// that is not whole is still converted by the json library.
std::optional<int64_t> optionalInt(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<double> optionalNumber(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

// A missing field and a non-string field both give "", so callers cannot tell either of them apart
// from an empty string.
std::string stringField(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return std::string();
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

namespace {

// Reads every status_<ip>@<port>.csv of a folder into `tables`; a report
// without a table (crashed node) is left out.
void readStatusFolder(const fs::path& dir, std::map<std::string, StatusTable>& tables) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (!startsWith(name, "status_") || name.size() < 12 || name.substr(name.size() - 4) != ".csv") continue;
        auto table = parseStatusReport(readWholeFile(entry.path()));
        if (!table) continue;
        std::string address = normalAddress(name.substr(7, name.size() - 11));
        // If the file name holds no usable address, the report's own MY IP@PORT entry is used. A
        // later file for the same address replaces an earlier one.
        if (address.empty()) address = table->self;
        tables[address] = *table;
    }
}

}  // namespace

// Each line is read as "kind,value[,...]", and only the first field after the kind is used. Lines
// without a comma and unknown kinds are skipped, and a last line without a newline is still read.
// A report with no MY IP@PORT line gives no table. The atoi calls give 0 for a value that is not
// numeric.
std::optional<StatusTable> parseStatusReport(std::string_view text) {
    StatusTable t;
    bool seenSelf = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // When no newline remains, this moves `pos` past the end, which ends the loop.
        pos = end + 1;
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view kind = line.substr(0, comma);
        std::string_view rest = line.substr(comma + 1);
        std::string_view value = rest.substr(0, rest.find(','));
        if (kind == "MY IP@PORT") {
            t.self = normalAddress(value);
            seenSelf = true;
        } else if (kind == "NEXT IP@PORT") {
            t.next = normalAddress(value);
        } else if (kind == "Back IP@PORT") {
            t.back = normalAddress(value);
        } else if (startsWith(kind, "Random[")) {
            std::string peer = normalAddress(value);
            // Random entries that are not ip@port are dropped, and the rest keep their order in
            // the file.
            if (!peer.empty()) t.random.push_back(peer);
        } else if (kind == "latestTtl") {
            t.latestTtl = std::atoi(std::string(value).c_str());
        } else if (kind == "Member cnt") {
            t.members = std::atoi(std::string(value).c_str());
        }
    }
    if (!seenSelf) return std::nullopt;
    return t;
}

// A node started after the moment `ms` is not alive yet. A node still in the "alive" state is
// alive from then on. A node that left or crashed is alive only before its fate time: with a fate
// at 5000 ms, the node is alive at 4000 ms but not at 5000 ms. Without a moment to check, only the
// "alive" state counts.
bool NodeInfo::aliveAt(std::optional<int64_t> ms) const {
    if (ms && startedMs && *startedMs > *ms) return false;
    if (state == "alive") return true;
    if (!fateMs) return false;
    if (!ms) return false;
    return *fateMs > *ms;
}

namespace {

using LifeKey = std::pair<std::string, int>;  // address, life

// The life a folder's files belong to: 1 for the run folder itself, k for
// its life<k> sub-folder; 0 for any other folder.
int lifeOfFolder(const std::string& name) {
    // The name must be "life" followed by one to four digits. So "life", "life12345" and "lifex"
    // all give 0, and "life07" gives 7.
    if (!startsWith(name, "life") || name.size() == 4 || name.size() > 8) return 0;
    int k = 0;
    for (char c : name.substr(4)) {
        if (c < '0' || c > '9') return 0;
        k = k * 10 + (c - '0');
    }
    // "life1" and "life0" give 0, because life 1 is the run folder itself.
    return k >= 2 ? k : 0;
}

// Reads the logs and closing reports of one folder as the files of life
// `life`; returns the number of logs.
std::size_t readNodeFiles(const fs::path& dir, int life, std::map<LifeKey, NodeInfo>& nodes) {
    // The closing reports are applied only after the directory walk has finished, so a report
    // reaches the same NodeInfo as its log whatever order the directory lists them in. A report
    // that does not parse still creates the NodeInfo, with no closing table.
    std::size_t logs = 0;
    std::error_code ec;
    std::map<std::string, std::optional<StatusTable>> closing;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        // Only a ".txt" file whose name holds an '@' is taken as a log, and its stem must be a
        // usable ip@port.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".txt" && name.find('@') != std::string::npos) {
            std::string address = normalAddress(name.substr(0, name.size() - 4));
            if (address.empty()) continue;
            NodeInfo& info = nodes[{address, life}];
            info.address = address;
            info.life = life;
            info.logPath = entry.path().string();
            ++logs;
        } else if (startsWith(name, "status_") && name.size() > 11 && name.substr(name.size() - 4) == ".csv") {
            std::string address = normalAddress(name.substr(7, name.size() - 11));
            if (address.empty()) continue;
            // A report that failed to parse is stored as an empty optional, so its node is still
            // known as having closed.
            closing[address] = parseStatusReport(readWholeFile(entry.path()));
        }
    }
    for (auto& [address, table] : closing) {
        NodeInfo& info = nodes[{address, life}];
        info.address = address;
        info.life = life;
        info.closing = table;
    }
    return logs;
}

// The groups are joined with " | ". A group that is not a string is written as its JSON text, and
// an input that is not an array gives "".
std::string groupPair(const nlohmann::json& pair) {
    std::string text;
    if (!pair.is_array()) return text;
    for (const auto& g : pair) {
        if (!text.empty()) text += " | ";
        text += g.is_string() ? g.get<std::string>() : g.dump();
    }
    return text;
}

// What a network change left in place, in a few words: "partition west |
// east", "loss 5 %", "loss 100 % between a | b", or "no loss, no partition".
std::string networkLabel(const nlohmann::json& change) {
    std::string text;
    if (!change.is_object()) return text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    // %g drops needless zeros, so 5 gives "loss 5 %" and 0.5 gives "loss 0.5 %".
    auto percent = [](const nlohmann::json& v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "loss %g %%", v.get<double>());
        return std::string(buf);
    };
    for (const auto& p : change.value("partitions", nlohmann::json::array())) add("partition " + groupPair(p));
    auto loss = change.find("loss");
    // Only a loss above zero is listed, so a change that sets the loss back to 0 adds nothing
    // here.
    if (loss != change.end() && loss->is_number() && loss->get<double>() > 0) add(percent(*loss));
    for (const auto& b : change.value("loss_between", nlohmann::json::array())) {
        auto share = b.is_object() ? b.find("loss") : b.end();
        // Entries that are not objects, or whose loss is missing or not above zero, are skipped.
        if (share == b.end() || !share->is_number() || share->get<double>() <= 0) continue;
        add(percent(*share) + " between " + groupPair(b.value("groups", nlohmann::json::array())));
    }
    for (const auto& t : change.value("loss_types", nlohmann::json::array())) {
        auto share = t.is_object() ? t.find("loss") : t.end();
        if (share == t.end() || !share->is_number() || share->get<double>() <= 0) continue;
        std::string text = percent(*share) + " of " + t.value("types", std::string("?"));
        if (t.contains("groups")) text += " between " + groupPair(t["groups"]);
        add(text);
    }
    return text.empty() ? "no loss, no partition" : text;
}

// A whole decimal number; no value for anything else.
std::optional<int64_t> wholeNumber(std::string_view text) {
    // The whole text must be consumed. So "", "12x" and " 12" have no value, and neither does a
    // number outside int64, because from_chars reports it as out of range. For example, "-3" gives
    // -3.
    int64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// accepts.csv: one row per acceptance.
void readAccepts(const fs::path& path, std::map<AcceptKey, int64_t>& out) {
    // Each row becomes one entry, keyed by node, life, originator and sequence. A duplicate key
    // keeps the last row's ms, and rows from several folders collect in the same map.
    readLabCsv(path, {"node", "life", "originator", "sequence", "ms"}, [&](auto cell, const std::string& place) {
        const std::string node = normalAddress(cell("node"));
        const std::string originator = normalAddress(cell("originator"));
        const auto life = wholeNumber(cell("life"));
        const auto sequence = wholeNumber(cell("sequence"));
        const auto ms = wholeNumber(cell("ms"));
        if (node.empty() || originator.empty()) throw AnalyzeError(place + "an address is not ip@port");
        // Any invalid row stops the whole analysis with the row's place in its message. The
        // sequence must fit int32, and the life must be at least 1.
        if (!life || *life < 1 || !sequence || *sequence < INT32_MIN || *sequence > INT32_MAX || !ms) {
            throw AnalyzeError(place + "life, sequence and ms must be whole numbers (life from 1)");
        }
        // A life above INT32_MAX is clamped down to it rather than wrapped.
        out[{node, static_cast<int>(std::min<int64_t>(*life, INT32_MAX)), originator, static_cast<int32_t>(*sequence)}] =
            *ms;
    });
}

// drops.csv: one row per datagram the kernel dropped. A packet that was no
// whole UDP packet names its ends by ip alone.
void readDrops(const fs::path& path, std::vector<DroppedDatagram>& out) {
    // Source and destination stay as written when they are not ip@port, such as a bare ip. An
    // empty ttl becomes 0. A sequence that is missing or outside int32 leaves the record's own
    // default in place.
    readLabCsv(path, {"ms", "rule", "source", "destination", "type", "ttl", "originator", "sequence"},
               [&](auto cell, const std::string& place) {
                   DroppedDatagram d;
                   const auto ms = wholeNumber(cell("ms"));
                   const auto ttl = wholeNumber(cell("ttl"));
                   const std::string_view type = cell("type");
                   // A packet that held no datagram (no whole UDP packet, or
                   // an empty one) has neither type nor ttl.
                   const bool noDatagram = type.empty() && cell("ttl").empty();
                   // A one-letter type is required unless both type and ttl are empty. So a row
                   // with a ttl but no type fails, and so does a ttl that is not a whole number.
                   if (!ms || (type.size() != 1 && !noDatagram) || (!ttl && !cell("ttl").empty())) {
                       throw AnalyzeError(place + "ms must be a whole number, type one character and ttl a number");
                   }
                   d.ms = *ms;
                   d.rule = std::string(cell("rule"));
                   auto end = [](std::string_view text) {
                       const std::string address = normalAddress(text);
                       return address.empty() ? std::string(text) : address;
                   };
                   d.source = end(cell("source"));
                   d.destination = end(cell("destination"));
                   d.type = noDatagram ? '?' : type[0];
                   d.ttl = static_cast<int>(std::clamp<int64_t>(ttl.value_or(0), INT32_MIN, INT32_MAX));
                   d.originator = normalAddress(cell("originator"));
                   const auto sequence = wholeNumber(cell("sequence"));
                   if (sequence && *sequence >= INT32_MIN && *sequence <= INT32_MAX) {
                       d.sequence = static_cast<int32_t>(*sequence);
                   }
                   out.push_back(std::move(d));
               });
}

// holds.csv: one row per datagram the latency holder took.
void readHolds(const fs::path& path, std::vector<delay::DatagramRecord>& out) {
    // Every row must have a type of at most one letter, 0 or 1 for planned and at_stop, and whole
    // numbers for the delay, arrival and due times. The release time may be left empty.
    readLabCsv(path, {"from", "to", "type", "planned", "delay_us", "arrival_us", "due_us", "release_us", "at_stop"},
               [&](auto cell, const std::string& place) {
                   delay::DatagramRecord d;
                   auto node = [&](const char* name) {
                       if (cell(name).empty()) return delay::NoNode;
                       const auto n = wholeNumber(cell(name));
                       if (!n || *n < 1 || *n > INT32_MAX) {
                           throw AnalyzeError(place + name + " must be a node number from 1, or empty");
                       }
                       // Nodes are numbered from 1 in the file and from 0 in memory, so "3"
                       // becomes 2. An empty cell becomes NoNode.
                       return static_cast<uint32_t>(*n - 1);
                   };
                   d.from = node("from");
                   d.to = node("to");
                   const std::string_view type = cell("type");
                   const auto delay = wholeNumber(cell("delay_us")), arrival = wholeNumber(cell("arrival_us")),
                              due = wholeNumber(cell("due_us")), release = wholeNumber(cell("release_us"));
                   const std::string_view planned = cell("planned"), atStop = cell("at_stop");
                   if (type.size() > 1 || !delay || !arrival || !due || (!release && !cell("release_us").empty()) ||
                       (planned != "0" && planned != "1") || (atStop != "0" && atStop != "1")) {
                       throw AnalyzeError(place + "a row must hold a type letter (or none), 0 or 1 for planned and "
                                                  "at_stop, and whole µs (release_us may be empty)");
                   }
                   d.type = type.empty() ? '\0' : type[0];
                   d.planned = planned == "1";
                   d.atStop = atStop == "1";
                   d.delayUs = *delay;
                   d.arrivalUs = *arrival;
                   d.dueUs = *due;
                   // A datagram that was never released is stored with a release time of -1.
                   d.releaseUs = release.value_or(-1);
                   out.push_back(d);
               });
}

}  // namespace

// This gives the time by which a share of the sorted times had been reached, which is the k-th
// smallest time, with k = ceil(share × n) and k between 1 and n. For example, with 10 times and a
// share of 0.9, k is 9. The 1e-9 stops a rounding excess such as 9.0000001 from pushing k up to
// 10. A share of 0 or below, NaN, or an empty list gives no value, and a share above 1 counts as
// 1.
std::optional<int64_t> reachTime(const std::vector<int64_t>& sorted, double share) {
    if (sorted.empty() || !(share > 0)) return std::nullopt;
    const double wanted = std::ceil(std::min(share, 1.0) * static_cast<double>(sorted.size()) - 1e-9);
    const auto k = static_cast<std::size_t>(std::max(1.0, wanted));
    return sorted[std::min(k, sorted.size()) - 1];
}

namespace {

// What loadRun gathers over the folders before it orders them into RunData.
struct Gathered {
    // The nodes are keyed by address and life, so each restart of one address stays a separate
    // node. Snapshots of the same name from different folders merge into one entry.
    std::map<LifeKey, NodeInfo> nodes;
    std::map<std::string, Snapshot> snapshots;
    // Names are recorded in the order in which any folder's run.json first named them.
    std::vector<std::string> snapshotOrder;
};

// The node files of a folder and of its life<k> folders, then the lab's CSV files.
void readFolderFiles(const fs::path& dir, const std::string& dirText, RunData& run, Gathered& g) {
    std::error_code ec;
    // The folder itself holds life 1. Every folder given, including each one of a merge, must hold
    // at least one log.
    std::size_t logs = readNodeFiles(dir, 1, g.nodes);
    if (logs == 0) throw AnalyzeError(dirText + ": no datagram logs (<ip>@<port>.txt) in this folder");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // Only sub-folders named life<k> with k of at least 2 are read, as the files of that life.
        int life = entry.is_directory() ? lifeOfFolder(entry.path().filename().string()) : 0;
        if (life) readNodeFiles(entry.path(), life, g.nodes);
    }
    // With several folders, each CSV file appends to the same records. For acceptances, a later
    // folder's row overrides an earlier one with the same key.
    if (fs::exists(dir / "accepts.csv", ec)) {
        readAccepts(dir / "accepts.csv", run.acceptMs);
        run.hasAccepts = true;
    }
    if (fs::exists(dir / "drops.csv", ec)) {
        readDrops(dir / "drops.csv", run.dropRecords);
        run.hasDropFile = true;
    }
    if (fs::exists(dir / "holds.csv", ec)) {
        readHolds(dir / "holds.csv", run.holds);
        run.hasHoldFile = true;
    }
}

// What only the first run.json of the folders gives: the run's settings,
// verdict, scenario and steps.
void readRunHeader(const nlohmann::json& j, RunData& run) {
    // Parameters that are missing or not an object become an empty object, so later lookups can
    // treat them as one.
    run.parameters = j.value("parameters", nlohmann::json::object());
    if (!run.parameters.is_object()) run.parameters = nlohmann::json::object();
    run.commandLine = j.value("command_line", nlohmann::json::array());
    run.seed = optionalInt(j, "seed");
    if (j.contains("verdict") && j["verdict"].is_object()) run.verdict = j["verdict"];
    if (j.contains("latency") && j["latency"].is_object()) run.latency = j["latency"];
    if (j.contains("scenario") && j["scenario"].is_object()) {
        run.scenarioSource = stringField(j["scenario"], "source");
        run.scenarioToml = stringField(j["scenario"], "toml");
    }
    // Steps missing from run.json give no entries. A step's missing text fields become "", and its
    // missing times become no value.
    for (const auto& st : j.value("steps", nlohmann::json::array())) {
        run.steps.push_back({stringField(st, "name"), stringField(st, "do"), stringField(st, "group"),
                             stringField(st, "waited"), optionalInt(st, "start_ms"), optionalInt(st, "action_ms"),
                             optionalInt(st, "end_ms")});
    }
    if (j.contains("drops") && j["drops"].is_object()) run.drops = j["drops"];
}

// A node entry without a usable address is skipped. A missing life counts as 1, and a life below 1
// is raised to 1. A missing fate means the node is still alive.
void readNodeLives(const nlohmann::json& j, RunData& run, std::map<LifeKey, NodeInfo>& nodes) {
    for (const auto& n : j.value("nodes", nlohmann::json::array())) {
        std::string address = normalAddress(stringField(n, "address"));
        if (address.empty()) continue;
        int life = static_cast<int>(optionalInt(n, "life").value_or(1));
        if (life < 1) life = 1;
        NodeInfo& info = nodes[{address, life}];
        info.address = address;
        info.life = life;
        info.number = static_cast<int>(optionalInt(n, "node").value_or(0));
        info.startedMs = optionalInt(n, "started_ms");
        std::string fate = stringField(n, "fate");
        info.state = fate.empty() ? "alive" : fate;
        info.fateMs = optionalInt(n, "fate_ms");
        info.join = stringField(n, "join");
        info.contact = normalAddress(stringField(n, "contact"));
        info.joinStartMs = optionalInt(n, "join_start_ms");
        info.joinEndMs = optionalInt(n, "join_end_ms");
        info.joinGivenUpMs = optionalInt(n, "join_given_up_ms");
        for (const auto& by : n.value("join_given_up_by", nlohmann::json::array())) {
            if (by.is_string()) info.joinGivenUpBy.push_back(by.get<std::string>());
        }
        // A leave or crash becomes a run event only when its time is known. A later life becomes a
        // "restarted" event at the time it started.
        if (info.fateMs && (info.state == "left" || info.state == "crashed")) {
            run.events.push_back({*info.fateMs, info.state, address});
        }
        if (life > 1 && info.startedMs) run.events.push_back({*info.startedMs, "restarted", address});
    }
}

void readTypedLines(const nlohmann::json& j, RunData& run) {
    for (const auto& l : j.value("lines", nlohmann::json::array())) {
        TypedLine line;
        line.originator = normalAddress(stringField(l, "originator"));
        // A missing sequence becomes 0, and a missing life becomes 1.
        line.sequence = static_cast<int32_t>(optionalInt(l, "sequence").value_or(0));
        line.text = stringField(l, "text");
        line.phase = stringField(l, "phase");
        line.typedMs = optionalInt(l, "typed_ms");
        line.life = static_cast<int>(optionalInt(l, "life").value_or(1));
        line.quietMs = optionalInt(l, "quiet_ms");
        line.acceptedBy = optionalInt(l, "accepted_by");
        line.liveNodes = optionalInt(l, "live_nodes");
        run.lines.push_back(line);
    }
}

// The k-th phase takes its cost figures from the k-th entry of computer.phases only if that entry
// has the same name. For example, if "phases" lists build then chat but computer.phases lists only
// build, then chat's figures come from its own phase entry.
void readPhases(const nlohmann::json& j, RunData& run) {
    // A run in virtual time keeps what the computer took apart, phase by
    // phase in the same order.
    const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json* computer = &none;
    if (j.contains("computer") && j["computer"].is_object() && j["computer"].contains("phases") &&
        j["computer"]["phases"].is_array()) {
        computer = &j["computer"]["phases"];
    }
    std::size_t k = 0;
    for (const auto& p : j.value("phases", nlohmann::json::array())) {
        const nlohmann::json& took =
            k < computer->size() && (*computer)[k].is_object() && (*computer)[k].value("name", "") == stringField(p, "name")
                ? (*computer)[k]
                : p;
        ++k;
        PhaseInfo phase{stringField(p, "name"), optionalInt(p, "start_ms"),
                        optionalInt(p, "end_ms"), optionalInt(took, "cpu_ms"),
                        optionalInt(took, "peak_rss_kib"), optionalNumber(took, "load_average"),
                        optionalInt(took, "lab_thread_cpu_ms")};
        // The run's stop time is the start of a phase named "stop". If there are several, the last
        // one wins.
        if (phase.name == "stop" && phase.startMs) run.stopMs = phase.startMs;
        run.phases.push_back(phase);
    }
}

// A change without a time is skipped. Every other change becomes a network event, marked with
// whether any loss or partition remained in force. Only partitions given as two group names are
// kept for the network state.
void readNetworkChanges(const nlohmann::json& j, RunData& run) {
    for (const auto& c : j.value("network_changes", nlohmann::json::array())) {
        std::string step = stringField(c, "step");
        if (auto ms = optionalInt(c, "ms")) {
            const std::string what = networkLabel(c);
            std::string label = step;
            if (!label.empty()) label += ": ";
            label += what;
            run.events.push_back({*ms, "network", label, what != "no loss, no partition"});
            NetworkState state{*ms, {}};
            for (const auto& p : c.value("partitions", nlohmann::json::array())) {
                if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string()) {
                    state.partitions.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
                }
            }
            run.network.push_back(std::move(state));
        }
    }
}

// The members are stored normalised. A member that is not ip@port is stored as an empty string,
// and entries that are not strings are skipped.
void readGroups(const nlohmann::json& j, RunData& run) {
    const nlohmann::json groups = j.value("groups", nlohmann::json::object());
    if (!groups.is_object()) return;
    for (const auto& [name, members] : groups.items()) {
        if (!members.is_array()) continue;
        for (const auto& m : members) {
            if (m.is_string()) run.groups[name].push_back(normalAddress(m.get<std::string>()));
        }
    }
}

// The first folder to name a snapshot fixes its place in the order and, if it gives one, its time.
// The tables of every folder's snapshot directory of that name merge into one map, where a later
// address replaces an earlier one.
void readSnapshots(const nlohmann::json& j, const fs::path& dir, Gathered& g) {
    for (const auto& s : j.value("snapshots", nlohmann::json::array())) {
        std::string name = stringField(s, "name");
        if (name.empty()) continue;
        if (!g.snapshots.count(name)) g.snapshotOrder.push_back(name);
        Snapshot& snap = g.snapshots[name];
        snap.name = name;
        if (!snap.ms) snap.ms = optionalInt(s, "ms");
        // The directory is taken relative to the run folder. A missing directory adds no tables,
        // because the walk uses an error code instead of throwing.
        readStatusFolder(dir / stringField(s, "dir"), snap.tables);
    }
}

// A folder's run.json, when it has one.
void readRunJson(const fs::path& dir, RunData& run, Gathered& g) {
    // A folder without run.json adds nothing here. A run.json that is not valid JSON, or is not an
    // object, stops the analysis. Only the first folder's run.json supplies the header, while
    // nodes, lines, phases, changes, groups and snapshots are gathered from every folder.
    std::error_code ec;
    fs::path runJson = dir / "run.json";
    if (!fs::exists(runJson, ec)) return;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(readWholeFile(runJson));
    } catch (const nlohmann::json::exception& e) {
        throw AnalyzeError(runJson.string() + ": not valid JSON (" + e.what() + ")");
    }
    if (!j.is_object()) throw AnalyzeError(runJson.string() + ": not a JSON object");
    if (!run.hasRunJson) readRunHeader(j, run);
    run.hasRunJson = true;
    readNodeLives(j, run, g.nodes);
    readTypedLines(j, run);
    readPhases(j, run);
    readNetworkChanges(j, run);
    readGroups(j, run);
    readSnapshots(j, dir, g);
}

// The events and network states in time order, the nodes by address and
// life, the snapshots in run.json's order and the closing one last.
void orderRun(RunData& run, Gathered& g) {
    // The sort is stable, so events with the same time keep the order in which the folders listed
    // them.
    std::stable_sort(run.events.begin(), run.events.end(),
                     [](const RunEvent& x, const RunEvent& y) { return x.ms < y.ms; });
    std::stable_sort(run.network.begin(), run.network.end(),
                     [](const NetworkState& x, const NetworkState& y) { return x.ms < y.ms; });

    for (auto& [key, info] : g.nodes) {
        run.nodeIndex[key.first] = run.nodes.size();  // the lives come in order: the last one stays
        // A node's position in run.nodes is its id from here on. Replay, traces and accepts all
        // refer to nodes by that index.
        run.nodes.push_back(std::move(info));
    }
    for (const std::string& name : g.snapshotOrder) run.snapshots.push_back(std::move(g.snapshots[name]));
    // The closing reports of the nodes still running at the end.
    Snapshot closing;
    closing.name = "closing";
    closing.ms = run.stopMs;
    for (const NodeInfo& n : run.nodes) {
        // Only nodes still alive and with a parsed closing report count here, so left and crashed
        // nodes' final reports do not appear in this snapshot.
        if (n.state == "alive" && n.closing) closing.tables[n.address] = *n.closing;
    }
    run.snapshots.push_back(std::move(closing));
}

}  // namespace

// The folders are read in the order given, and each must be a directory. Then everything gathered
// is ordered once at the end.
RunData loadRun(const std::vector<std::string>& dirs) {
    RunData run;
    run.dirs = dirs;
    Gathered g;
    for (const std::string& dirText : dirs) {
        fs::path dir(dirText);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) throw AnalyzeError(dirText + ": no such folder");
        readFolderFiles(dir, dirText, run, g);
        readRunJson(dir, run, g);
    }
    orderRun(run, g);
    return run;
}

// ---------------------------------------------------------------------------
// Graph

int Graph::vertex(const std::string& name) {
    // A name already known returns its index. A new name gets the next index, and `names`, `out`
    // and `live` grow together so that one index addresses all three.
    auto [it, inserted] = index.emplace(name, static_cast<int>(names.size()));
    if (inserted) {
        names.push_back(name);
        out.emplace_back();
        live.push_back(0);
    }
    return it->second;
}

// This is a breadth-first search over the directed links, counting each link as one hop. Nodes
// that cannot be reached, and every node when the source is out of range, get -1.
std::vector<int> Graph::distancesFrom(int source) const {
    std::vector<int> dist(names.size(), -1);
    if (source < 0 || static_cast<std::size_t>(source) >= names.size()) return dist;
    std::vector<int> queue;
    queue.reserve(names.size());
    dist[static_cast<std::size_t>(source)] = 0;
    queue.push_back(source);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        int v = queue[head];
        for (int w : out[static_cast<std::size_t>(v)]) {
            if (dist[static_cast<std::size_t>(w)] < 0) {
                dist[static_cast<std::size_t>(w)] = dist[static_cast<std::size_t>(v)] + 1;
                queue.push_back(w);
            }
        }
    }
    return dist;
}

Graph buildGraph(const Snapshot& snapshot) {
    Graph g;
    // Every owner of a table is marked live before any link is added. A peer that is only named by
    // a link becomes a vertex that stays not live.
    for (const auto& [address, t] : snapshot.tables) g.live[static_cast<std::size_t>(g.vertex(address))] = 1;
    for (const auto& [address, t] : snapshot.tables) {
        int v = g.vertex(address);
        // A node's links are its next, its back and its random peers. Empty entries and links to
        // the node itself are skipped, and repeated targets are kept only once.
        std::vector<std::string> targets{t.next, t.back};
        targets.insert(targets.end(), t.random.begin(), t.random.end());
        for (const std::string& target : targets) {
            if (target.empty() || target == address) continue;
            int w = g.vertex(target);
            auto& edges = g.out[static_cast<std::size_t>(v)];
            if (std::find(edges.begin(), edges.end(), w) == edges.end()) edges.push_back(w);
        }
    }
    return g;
}

// Every owner of a table starts at 0. Each random entry naming a live node adds 1 to that node, so
// a peer listed twice by one node counts twice. With `deadPeers`, names without a table are
// counted as well, under their own entries.
std::map<std::string, std::size_t> randomInDegrees(const Snapshot& snapshot, bool deadPeers) {
    std::map<std::string, std::size_t> in;
    for (const auto& [address, t] : snapshot.tables) in[address];
    std::map<std::string, std::size_t> dead;
    for (const auto& [address, t] : snapshot.tables) {
        for (const std::string& peer : t.random) {
            auto it = in.find(peer);
            if (it != in.end()) ++it->second;
            if (deadPeers && !snapshot.tables.count(peer)) ++dead[peer];
        }
    }
    // The dead peers' names are never keys of `in`, so inserting them does not change any live
    // count.
    in.insert(dead.begin(), dead.end());
    return in;
}

namespace {

// The ring's links: each next that names no other live node, and each back
// whose node's next is not the node again.
void checkRingLinks(TopologySummary& s, const std::map<std::string, StatusTable>& tables) {
    auto isLive = [&](const std::string& a) { return tables.count(a) > 0; };
    for (const auto& [v, t] : tables) {
        // A next that points back at its own node counts as dangling, unless that node is the only
        // live one.
        bool ownNext = t.next == v && s.live > 1;
        if (!isLive(t.next) || ownNext) {
            ++s.danglingNext;
            s.brokenLinks.push_back(v + " next " + (t.next.empty() ? "(empty)" : t.next) + ": not a live node");
        }
        // The back link is sound only when the node it names is live and names this node as its
        // own next.
        bool mirrored = isLive(t.back) && tables.at(t.back).next == v;
        if (!mirrored) {
            ++s.backMismatch;
            std::string why = isLive(t.back) ? "its next is " + tables.at(t.back).next : "not a live node";
            std::string link = v + " back " + (t.back.empty() ? "(empty)" : t.back);
            s.brokenLinks.push_back(link.append(": ").append(why));
        }
    }
}

// The cycles of the next function among live nodes and the longest of them.
void countNextCycles(TopologySummary& s, const std::map<std::string, StatusTable>& tables) {
    // The walk follows next links from each node that has not been visited. If it returns to a
    // node on its own current path, the part of the path from that node onward is a cycle. For
    // example, A→B→C→B gives the path [A, B, C] and a cycle of length 2. A walk that runs into a
    // finished or dead node finds no new cycle.
    auto isLive = [&](const std::string& a) { return tables.count(a) > 0; };
    std::map<std::string, int> colour;  // 1 on the current path, 2 done
    for (const auto& [start, unused] : tables) {
        if (colour[start]) continue;
        std::vector<std::string> path;
        std::string at = start;
        while (isLive(at) && colour[at] == 0) {
            colour[at] = 1;
            path.push_back(at);
            at = tables.at(at).next;
        }
        if (isLive(at) && colour[at] == 1) {
            auto from = std::find(path.begin(), path.end(), at);
            std::size_t length = static_cast<std::size_t>(path.end() - from);
            ++s.ringCycles;
            s.longestCycle = std::max(s.longestCycle, length);
        }
        for (const std::string& p : path) colour[p] = 2;
    }
}

// Distances between live nodes over every link, the weakly connected
// components they form, and the mean out-degree.
void measureDistances(TopologySummary& s, const Snapshot& snapshot) {
    // A union-find joins the two ends of every link between live nodes. Direction is ignored, so
    // the sets it builds are weakly connected components. The find function halves the path as it
    // walks.
    Graph g = buildGraph(snapshot);
    std::vector<int> parent(g.names.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int x) {
        while (parent[static_cast<std::size_t>(x)] != x) {
            parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            x = parent[static_cast<std::size_t>(x)];
        }
        return x;
    };
    double degreeSum = 0;
    double distanceSum = 0;
    std::size_t pairs = 0;
    for (std::size_t v = 0; v < g.names.size(); ++v) {
        if (!g.live[v]) continue;
        degreeSum += static_cast<double>(g.out[v].size());
        for (int w : g.out[v]) {
            if (g.live[static_cast<std::size_t>(w)]) parent[static_cast<std::size_t>(find(static_cast<int>(v)))] = find(w);
        }
        std::vector<int> dist = g.distancesFrom(static_cast<int>(v));
        for (std::size_t w = 0; w < g.names.size(); ++w) {
            if (!g.live[w] || w == v) continue;
            // Pairs are counted in both directions, so A not reaching B and B not reaching A count
            // as two.
            if (dist[w] < 0) {
                ++s.unreachablePairs;
            } else {
                distanceSum += dist[w];
                ++pairs;
                s.diameter = std::max(s.diameter, dist[w]);
            }
        }
    }
    std::set<int> roots;
    for (std::size_t v = 0; v < g.names.size(); ++v) {
        if (g.live[v]) roots.insert(find(static_cast<int>(v)));
    }
    s.components = roots.size();
    s.meanDistance = pairs ? distanceSum / static_cast<double>(pairs) : 0;
    // `s.live` is above zero here, because summarizeTopology returns early when there are no
    // tables.
    s.meanOutDegree = degreeSum / static_cast<double>(s.live);
    if (s.live > 1 && s.meanOutDegree > 2) {
        // The predicted distance is ln n / ln(d − 1), which is only defined when the mean
        // out-degree exceeds 2. For example, 100 nodes with out-degree 4 give ln 100 / ln 3 ≈
        // 4.19.
        s.predictedDistance = std::log(static_cast<double>(s.live)) / std::log(s.meanOutDegree - 1);
    }
}

// The live nodes' random in-degrees: histogram, mean, deviation, most and zeros.
void measureInDegrees(TopologySummary& s, const Snapshot& snapshot) {
    auto in = randomInDegrees(snapshot);
    double sum = 0, squares = 0;
    for (const auto& [address, d] : in) {
        if (s.inDegreeHistogram.size() <= d) s.inDegreeHistogram.resize(d + 1, 0);
        ++s.inDegreeHistogram[d];
        s.inDegreeMax = std::max(s.inDegreeMax, d);
        if (d == 0) ++s.inDegreeZero;
        sum += static_cast<double>(d);
        squares += static_cast<double>(d) * static_cast<double>(d);
    }
    double n = static_cast<double>(in.size());
    s.inDegreeMean = sum / n;
    // The variance is taken as the mean of the squares minus the square of the mean, clamped at 0
    // so that a small rounding error below zero cannot make the square root NaN.
    s.inDegreeStdDev = std::sqrt(std::max(0.0, squares / n - s.inDegreeMean * s.inDegreeMean));
}

}  // namespace

TopologySummary summarizeTopology(const Snapshot& snapshot) {
    TopologySummary s;
    s.snapshot = snapshot.name;
    s.ms = snapshot.ms;
    s.live = snapshot.tables.size();
    if (s.live == 0) return s;
    checkRingLinks(s, snapshot.tables);
    countNextCycles(s, snapshot.tables);
    // The ring is intact only when there is exactly one next cycle, it covers every live node, and
    // no next or back link is broken.
    s.ringIntact = s.ringCycles == 1 && s.longestCycle == s.live && s.danglingNext == 0 && s.backMismatch == 0;
    measureDistances(s, snapshot);
    measureInDegrees(s, snapshot);
    return s;
}

// ---------------------------------------------------------------------------
// Replay

namespace {

// One chat line as seen across all the logs. `copies` counts every copy logged anywhere, while
// `accepts` holds only the copies that a node's member table let through.
struct LineTally {
    std::string originator;
    int32_t sequence = 0;
    std::string text;
    std::size_t copies = 0;
    std::vector<std::pair<std::size_t, int>> accepts;  // node, TTL
    std::optional<int> ownTtl;
    int ownLife = 0;  // the life of the originator whose log holds its own copy
};

// The text of a chat datagram behind its fixed fields, without the closing tick.
std::string_view chatText(std::string_view datagram) {
    // A datagram no longer than its fixed fields has no text. A final Tick character is removed
    // from the text.
    constexpr std::size_t offset = 8 + AddressFieldWidth + 1 + SequenceFieldWidth + 1;
    if (datagram.size() <= offset) return std::string_view();
    std::string_view text = datagram.substr(offset);
    if (!text.empty() && text.back() == Tick) text.remove_suffix(1);
    return text;
}

// A '\0' separates the three parts, so different originators, sequences and texts cannot run
// together into the same key.
void appendKey(std::string& key, std::string_view originator, int32_t sequence, std::string_view text) {
    key.assign(originator);
    key.push_back('\0');
    key.append(std::to_string(sequence));
    key.push_back('\0');
    key.append(text);
}

// One node's log through the chat handler's member-table rule.
void replayLog(RunData& run, std::size_t nodeId, std::string& buffer, std::vector<LineTally>& tallies,
               std::unordered_map<std::string, std::size_t>& lineIndex) {
    // The buffer is reused from node to node, and the string views point into it. That is why a
    // tally's text and originator are copied into strings of their own.
    NodeInfo& node = run.nodes[nodeId];
    buffer = readWholeFile(node.logPath);
    std::string_view all(buffer);
    // This is the member table: an originator's first chat is accepted, and after that only a
    // strictly higher sequence. For example, sequences 3, 5, 4, 5 give two acceptances, 3 and 5,
    // and four copies.
    std::unordered_map<std::string, int32_t> lastSequence;
    std::unordered_map<std::size_t, bool> seenHere;  // line -> seen at this node
    std::string key;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        bool last = end == std::string_view::npos;
        if (last) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        // A final "thread end" without a following newline ends the log and is not counted as a
        // line.
        if (last && line == "thread end") break;
        ++node.logLines;
        static constexpr std::string_view known = "!NnXxBbDdLlS";
        // An empty line, or one whose first letter is not a known datagram type, counts as bad and
        // is skipped.
        if (line.empty() || known.find(line[0]) == std::string_view::npos) {
            ++node.badLines;
            continue;
        }
        if (line[0] == 'D' || line[0] == 'd') ++node.ringNotices;
        if (HandshakeTypes.find(line[0]) != std::string_view::npos) {
            const DatagramFields h = parseDatagram(line, "");
            // A handshake datagram only records the address it carries, filed under its type
            // letter. It never reaches the chat tally.
            node.handshake[line[0]].push_back(normalAddress(h.addressText));
            continue;
        }
        if (line[0] == 'L') {
            const DatagramFields w = parseDatagram(line, "");
            const std::string originator = normalAddress(w.addressText);
            auto [seen, first] = node.walkTtl.emplace(originator, w.ttl);
            // For each originator's walk, the smallest TTL seen at this node is kept.
            if (!first) seen->second = std::min(seen->second, w.ttl);
            continue;
        }
        if (line[0] != 'S') continue;
        DatagramFields f = parseDatagram(line, "");
        if (!hasUsableAddress(f)) {
            ++node.badLines;  // the node ignores a chat it could not answer to
            continue;
        }
        ++node.chatCopies;
        // A greeting of the node's own is a "Hello" at TTL 1 that carries its own address.
        if (f.ttl == 1 && chatText(line) == "Hello" && normalAddress(f.addressText) == node.address) ++node.ownGreetings;
        appendKey(key, f.addressText, f.sequence, chatText(line));
        auto [it, inserted] = lineIndex.emplace(key, tallies.size());
        if (inserted) {
            LineTally t;
            t.originator = normalAddress(f.addressText);
            t.sequence = f.sequence;
            t.text = std::string(chatText(line));
            tallies.push_back(std::move(t));
        }
        LineTally& tally = tallies[it->second];
        ++tally.copies;
        bool firstHere = seenHere.emplace(it->second, true).second;
        // The originator's first copy of a line fixes `ownTtl` once. If the originator had several
        // lives, the life whose log is replayed first wins.
        if (firstHere && tally.originator == node.address && !tally.ownTtl) {
            tally.ownTtl = f.ttl;
            tally.ownLife = node.life;
        }

        // The member table is keyed by the raw address text of the datagram, not by its normalised
        // form.
        auto member = lastSequence.find(f.addressText);
        bool accepted = false;
        if (member == lastSequence.end()) {
            lastSequence.emplace(f.addressText, f.sequence);
            accepted = true;
        } else if (f.sequence > member->second) {
            member->second = f.sequence;
            accepted = true;
        }
        if (accepted) {
            tally.accepts.emplace_back(nodeId, f.ttl);
            ++node.accepted;
        }
    }
}

// The mean is taken only over the traces that have a value. If none do, the result is no value
// rather than 0.
template <typename Get>
std::optional<double> meanOf(const std::vector<const Trace*>& traces, Get get) {
    double sum = 0;
    std::size_t n = 0;
    for (const Trace* t : traces) {
        std::optional<double> v = get(*t);
        if (v) {
            sum += *v;
            ++n;
        }
    }
    if (n == 0) return std::nullopt;
    return sum / static_cast<double>(n);
}

// With no traces, only the phase and a line count of 0 are filled in. `complete` counts the lines
// that reached every node alive when they were typed.
LineSummary summarizeLines(const std::string& phase, const std::vector<const Trace*>& traces) {
    LineSummary s;
    s.phase = phase;
    s.lines = traces.size();
    if (traces.empty()) return s;
    s.reliabilityMin = 1;
    double sum = 0;
    for (const Trace* t : traces) {
        sum += t->reliability;
        s.reliabilityMin = std::min(s.reliabilityMin, t->reliability);
        if (t->reliability >= 1.0) ++s.complete;
        if (t->maxHops) s.maxHops = std::max(s.maxHops.value_or(0), *t->maxHops);
    }
    s.reliabilityMean = sum / static_cast<double>(traces.size());
    s.meanHops = meanOf(traces, [](const Trace& t) { return t.meanHops; });
    s.maxHopsMean = meanOf(traces, [](const Trace& t) -> std::optional<double> {
        if (!t.maxHops) return std::nullopt;
        return static_cast<double>(*t.maxHops);
    });
    s.rmr = meanOf(traces, [](const Trace& t) { return t.rmr; });
    s.shortestMean = meanOf(traces, [](const Trace& t) { return t.shortestMean; });
    s.stretch = meanOf(traces, [](const Trace& t) { return t.stretch; });
    return s;
}

}  // namespace

namespace {

// The chat lines the logs show, each tallied once, and where to find each.
struct Replay {
    std::vector<LineTally> tallies;
    std::unordered_map<std::string, std::size_t> lineIndex;
};

// Nodes without a log are skipped. `badFiles` counts the nodes whose log had at least one bad
// line.
Replay replayAllLogs(RunData& r) {
    Replay replay;
    std::string buffer;
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
        if (r.nodes[i].logPath.empty()) continue;
        replayLog(r, i, buffer, replay.tallies, replay.lineIndex);
        r.badLines += r.nodes[i].badLines;
        if (r.nodes[i].badLines) ++r.badFiles;
    }
    return replay;
}

// Works out each trace's figures; the graphs and distances of the snapshots
// are kept for the next trace.
class TraceFinisher {
public:
    // The finisher keeps references to the analysis, its run and the recorded network, so all of
    // them must outlive it. Each finished trace is appended to `a.traces`.
    TraceFinisher(Analysis& a, const std::optional<RecordedNetwork>& net)
        : a_(a), r_(a.run), steps_(findRunSteps(a.run)), net_(net) {}

    void finish(Trace t, const LineTally* tally) {
        // The order of these steps matters. The acceptances must be set before deliveries are
        // counted, the mean hops before the stretch is computed, and the timed nodes before the
        // fastest paths are found.
        if (tally) takeTally(t, *tally);
        countDeliveries(t);
        hopFigures(t);
        if (r_.hasAccepts) deliveryTimes(t);
        if (const Snapshot* snap = snapshotFor(t)) {
            pathFigures(t, *snap);
            if (net_) fastestPaths(t, *snap);
        }
        a_.traces.push_back(std::move(t));
    }

private:
    // A snapshot without tables is passed over, as if it did not exist.
    const Snapshot* byName(const std::string& name) const {
        for (const Snapshot& s : r_.snapshots) {
            if (s.name == name && !s.tables.empty()) return &s;
        }
        return nullptr;
    }

    // The snapshot a typed line's paths are taken in: the build snapshot for
    // the lines typed after the build, the churn snapshot for those after
    // the churn, else the last snapshot taken before it was typed.
    const Snapshot* snapshotFor(const Trace& t) const {
        // Without run.json, every trace is measured against the closing snapshot, provided that
        // snapshot has tables.
        if (!r_.hasRunJson) return byName("closing");
        // With run.json, only typed lines are measured against a snapshot.
        if (t.kind != "typed") return nullptr;
        auto of = [&](const std::vector<std::string>& steps) {
            return std::find(steps.begin(), steps.end(), t.phase) != steps.end();
        };
        if (of(steps_.buildLines) && byName(steps_.builtSnapshot)) return byName(steps_.builtSnapshot);
        if (of(steps_.churnedSnapshotLines) && byName(steps_.churnedSnapshot)) return byName(steps_.churnedSnapshot);
        const Snapshot* best = nullptr;
        for (const Snapshot& s : r_.snapshots) {
            if (s.ms && t.typedMs && *s.ms <= *t.typedMs && !s.tables.empty()) best = &s;
        }
        return best;
    }

    // A line found only in the logs has no kind yet. Its base is then the TTL of the originator's
    // own copy. Failing that, a "Hello" whose acceptances all have TTL 1 or more gets base 1,
    // which makes it a greeting. For example, a greeting accepted at TTL 3 counts as 2 hops.
    void takeTally(Trace& t, const LineTally& tally) const {
        t.copies = tally.copies;
        if (t.kind.empty()) {
            int base = tally.ownTtl.value_or(-1);
            if (base < 0) {
                int least = 1 << 30;
                for (const auto& [node, ttl] : tally.accepts) least = std::min(least, ttl);
                base = (tally.text == "Hello" && least >= 1) ? 1 : 0;
            }
            t.kind = base == 1 ? "greeting" : "typed";
            t.hopBase = base == 1 ? 1 : 0;
        }
        for (const auto& [node, ttl] : tally.accepts) t.accepts.emplace_back(node, ttl - t.hopBase);
    }

    void countDeliveries(Trace& t) const {
        for (const NodeInfo& n : r_.nodes) {
            // Without run.json, a node counts as alive if it has a log. Otherwise it counts only
            // if it was alive when the line was typed.
            if (!r_.hasRunJson ? !n.logPath.empty() : n.aliveAt(t.typedMs)) ++t.alive;
        }
        for (const auto& [node, hops] : t.accepts) {
            const NodeInfo& n = r_.nodes[node];
            if (!r_.hasRunJson ? !n.logPath.empty() : n.aliveAt(t.typedMs)) ++t.deliveredAlive;
        }
        // For example, 7 of 8 live nodes accepting gives a reliability of 0.875. With no live
        // nodes, the reliability is 0.
        t.reliability = t.alive ? static_cast<double>(t.deliveredAlive) / static_cast<double>(t.alive) : 0;
    }

    static void hopFigures(Trace& t) {
        if (!t.accepts.empty()) {
            double sum = 0;
            int most = 0;
            for (const auto& [node, hops] : t.accepts) {
                sum += hops;
                most = std::max(most, hops);
            }
            t.meanHops = sum / static_cast<double>(t.accepts.size());
            t.maxHops = most;
        }
        if (t.accepts.size() >= 2) {
            // This is the redundancy of the copies beyond one per acceptance. For example, 15
            // copies and 8 acceptances give 14 / 7 − 1 = 1. At least two acceptances are needed to
            // avoid dividing by zero.
            t.rmr = (static_cast<double>(t.copies) - 1) / (static_cast<double>(t.accepts.size()) - 1) - 1;
        }
    }

    // Only acceptances found in accepts.csv get a time. The times are sorted by ms, then by hops,
    // then by node, and measured from the moment the line was typed. A line without a typing time
    // is measured from its earliest acceptance instead.
    void deliveryTimes(Trace& t) const {
        std::vector<std::tuple<int64_t, int, std::size_t>> stamps;  // ms, hops, node
        for (const auto& [node, hops] : t.accepts) {
            const NodeInfo& n = r_.nodes[node];
            auto it = r_.acceptMs.find(AcceptKey{n.address, n.life, t.originator, t.sequence});
            if (it != r_.acceptMs.end()) stamps.emplace_back(it->second, hops, node);
        }
        std::sort(stamps.begin(), stamps.end());
        if (stamps.empty()) return;
        const int64_t zero = t.typedMs.value_or(std::get<0>(stamps.front()));
        std::vector<int64_t> after;
        for (const auto& [ms, hops, node] : stamps) {
            after.push_back(ms - zero);
            t.timedAccepts.emplace_back(hops, ms - zero);
            t.timedNodes.push_back(node);
        }
        t.stamped = stamps.size();
        t.reach50 = reachTime(after, 0.5);
        t.reach90 = reachTime(after, 0.9);
        t.reach100 = reachTime(after, 1.0);
        t.lastAcceptMs = std::get<0>(stamps.back());
    }

    // Graphs are built once per snapshot, and distances once per snapshot and originator, then
    // reused for every later trace. `t.shortest` follows the order of `t.accepts`, with -1 for a
    // node that is absent from the graph or cannot be reached. An originator missing from the
    // graph leaves no path figures.
    void pathFigures(Trace& t, const Snapshot& snap) {
        t.snapshot = snap.name;
        auto g = graphs_.find(snap.name);
        if (g == graphs_.end()) g = graphs_.emplace(snap.name, buildGraph(snap)).first;
        auto source = g->second.index.find(t.originator);
        if (source == g->second.index.end()) return;
        auto d = distances_.find({snap.name, t.originator});
        if (d == distances_.end()) {
            d = distances_.emplace(std::make_pair(snap.name, t.originator), g->second.distancesFrom(source->second))
                    .first;
        }
        double sum = 0;
        std::size_t reached = 0;
        for (const auto& [node, hops] : t.accepts) {
            auto v = g->second.index.find(r_.nodes[node].address);
            int dist = v == g->second.index.end() ? -1 : d->second[static_cast<std::size_t>(v->second)];
            t.shortest.push_back(dist);
            if (dist < 0) {
                ++t.unreachable;
            } else {
                sum += dist;
                ++reached;
            }
        }
        if (reached) t.shortestMean = sum / static_cast<double>(reached);
        // For example, a mean of 3 hops against a mean shortest distance of 2 gives a stretch of
        // 1.5.
        if (t.shortestMean && *t.shortestMean > 0 && t.meanHops) t.stretch = *t.meanHops / *t.shortestMean;
    }

    // Each timed acceptance's fastest path under the model in force when
    // the line was typed.
    void fastestPaths(Trace& t, const Snapshot& snap) {
        // pathFigures has already run for this snapshot and cached its graph, even if the
        // originator was missing, so this lookup always succeeds.
        const Graph& g = graphs_.find(snap.name)->second;
        auto source = g.index.find(t.originator);
        if (source == g.index.end()) return;
        const std::vector<double> best = fastestPathsMs(g, source->second, *net_, t.typedMs);
        for (std::size_t node : t.timedNodes) {
            auto v = g.index.find(r_.nodes[node].address);
            // `timedPathMs` follows the order of `t.timedNodes`, with -1 for a node that is not in
            // the graph.
            t.timedPathMs.push_back(v == g.index.end() ? -1 : best[static_cast<std::size_t>(v->second)]);
        }
    }

    Analysis& a_;
    const RunData& r_;
    const RunSteps steps_;
    const std::optional<RecordedNetwork>& net_;
    std::map<std::string, Graph> graphs_;
    std::map<std::pair<std::string, std::string>, std::vector<int>> distances_;
};

// The typed lines of run.json first, in its order (a line that no log holds
// still gets its trace), then the other lines by originator and sequence.
void traceLines(Analysis& a, const Replay& replay, const std::optional<RecordedNetwork>& net) {
    const RunData& r = a.run;
    const std::vector<LineTally>& tallies = replay.tallies;
    TraceFinisher finisher(a, net);
    // A typed line that matches a tally marks it as used, so that the second pass does not trace
    // the same line again.
    std::vector<char> tallyUsed(tallies.size(), 0);
    std::string key;
    for (const TypedLine& line : r.lines) {
        appendKey(key, line.originator, line.sequence, line.text);
        auto it = replay.lineIndex.find(key);
        const LineTally* tally = nullptr;
        if (it != replay.lineIndex.end()) {
            tally = &tallies[it->second];
            tallyUsed[it->second] = 1;
        }
        Trace t;
        t.originator = line.originator;
        t.sequence = line.sequence;
        t.text = line.text;
        t.life = line.life;
        t.kind = "typed";
        t.phase = line.phase;
        t.typedMs = line.typedMs;
        finisher.finish(std::move(t), tally);
    }
    std::vector<std::size_t> rest;
    for (std::size_t id = 0; id < tallies.size(); ++id) {
        if (!tallyUsed[id]) rest.push_back(id);
    }
    // The remaining lines are ordered by originator, then sequence, then text, which keeps the
    // order of the traces the same from run to run.
    std::sort(rest.begin(), rest.end(), [&](std::size_t x, std::size_t y) {
        return std::tie(tallies[x].originator, tallies[x].sequence, tallies[x].text) <
               std::tie(tallies[y].originator, tallies[y].sequence, tallies[y].text);
    });
    for (std::size_t id : rest) {
        Trace t;
        t.originator = tallies[id].originator;
        t.sequence = tallies[id].sequence;
        t.text = tallies[id].text;
        t.life = tallies[id].ownLife;
        finisher.finish(std::move(t), &tallies[id]);
    }
}

// The topology of every snapshot with tables, and the last of them.
void summarizeSnapshots(Analysis& a) {
    const RunData& r = a.run;
    for (const Snapshot& s : r.snapshots) {
        if (!s.tables.empty()) a.topology.push_back(summarizeTopology(s));
    }
    // `finalSnapshot` ends up as the index of the last snapshot that has tables. If no snapshot
    // has tables, it is left as it was.
    for (std::size_t i = 0; i < r.snapshots.size(); ++i) {
        if (!r.snapshots[i].tables.empty()) a.finalSnapshot = i;
    }
}

// Every typed line, then each step's, in the order the steps typed them.
void summarizeTypedLines(Analysis& a) {
    std::vector<const Trace*> typed;
    std::map<std::string, std::vector<const Trace*>> byPhase;
    // The phases appear in the order in which their first typed trace appears.
    std::vector<std::string> phaseOrder;
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        typed.push_back(&t);
        if (t.phase.empty()) continue;
        auto& group = byPhase[t.phase];
        if (group.empty()) phaseOrder.push_back(t.phase);
        group.push_back(&t);
    }
    // The first summary, with an empty phase, always covers every typed line. The summary printout
    // after a single analysis takes its line count from it.
    a.lineSummaries.push_back(summarizeLines("", typed));
    for (const std::string& phase : phaseOrder) a.lineSummaries.push_back(summarizeLines(phase, byPhase[phase]));
}

}  // namespace

LineSummary summarizeTraces(const std::string& phase, const std::vector<const Trace*>& traces) {
    return summarizeLines(phase, traces);
}

// The replay must run first, because it fills each node's counters and the line tallies that the
// traces are built from. The join, distance and miss figures that follow are built on the finished
// traces and summaries.
Analysis analyzeRun(RunData run) {
    Analysis a;
    a.run = std::move(run);
    const Replay replay = replayAllLogs(a.run);
    const std::optional<RecordedNetwork> net = RecordedNetwork::of(a.run);
    traceLines(a, replay, net);
    summarizeSnapshots(a);
    summarizeTypedLines(a);
    a.joinsCompleted = joinsCompletedFirstCounts(a.run);
    a.joinsFailed = joinsFailed(a.run);
    a.distance = distanceFigures(a, net);
    explainMisses(a);
    explainFailedJoins(a);
    return a;
}

}  // namespace palaver::lab
