/*
 * Writes the run folder's files, each with a JSON account: drops.csv from the kernel's log,
 * checked against the rules' counter; accepts.csv, sorted by time; load.csv, accumulated row by
 * row in LoadCsv; and run.json, assembled from the scenario and a RunRecord. The CSV writers
 * return their accounts, which the caller keeps in the RunRecord so that runJson places them under
 * drops, accepts and load. A file that cannot be written is reported on standard error, and the
 * run goes on.
 */
#include "run/folder_writer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "net/rules.h"
#include "run/latency_fields.h"
#include "run/record_json.h"
#include "run/verdict.h"

namespace palaver::lab {

namespace {

using Json = nlohmann::ordered_json;

// A CSV header from its column table.
template <std::size_t N>
std::string header(const char* const (&columns)[N]) {
    // Columns {"a", "b"} give "a,b\n": a comma goes before every column except the first.
    std::string text;
    for (const char* c : columns) text += (text.empty() ? "" : ",") + std::string(c);
    return text + "\n";
}

}  // namespace

void writeFile(const std::filesystem::path& out, const char* name, const std::string& text) {
    // Binary mode writes the text's newlines unchanged.
    std::ofstream file(out / name, std::ios::binary);
    file << text;
    // The failure is only printed; the caller is not told and goes on.
    if (!file.good()) std::fprintf(stderr, "palaver-lab: %s could not be written into %s\n", name, out.c_str());
}

namespace {

// The check of drops.csv's count against the rules' counter, on standard
// error when they differ or the counter is unknown.
void checkDropCount(const NetworkDrops& t, Json& record) {
    // There are three cases. With no counter, a warning is printed and difference stays null. With
    // a known difference, it is recorded and a warning is printed when it is nonzero. With a
    // counter but no difference, a warning about unlisted drops is printed if the count is above
    // zero; a count of 0 stays silent.
    if (!t.counted) {
        std::fprintf(stderr, "palaver-lab: the rules' drop counter cannot be read (%s): drops.csv is unchecked\n",
                     t.counterError.c_str());
    } else if (const auto difference = t.difference()) {
        record["difference"] = *difference;
        if (*difference != 0) {
            std::fprintf(stderr,
                         "palaver-lab: drops.csv holds %zu dropped datagrams but the rules counted %llu (%lld; "
                         "%llu times the log's buffer was full)\n",
                         t.records.size(), static_cast<unsigned long long>(*t.counted),
                         static_cast<long long>(*difference), static_cast<unsigned long long>(t.overruns));
        }
    } else if (*t.counted > 0) {
        std::fprintf(stderr, "palaver-lab: the rules dropped %llu datagrams that drops.csv cannot list (%s)\n",
                     static_cast<unsigned long long>(*t.counted), t.reason.c_str());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// drops.csv

DropTotals tallyDrops(bool rulesLoaded, DropWatch& watch, NodeHost& nodes) {
    // networks starts at 1, counting this process's own network.
    DropTotals t{watch.finish(rulesLoaded), 1};
    // The other networks' rules, where nodes run in more than this one (no
    // rule ever loaded: nothing was dropped there either).
    const DropTally elsewhere = rulesLoaded ? nodes.dropsElsewhere() : DropTally{};
    // Other networks are added only when there were any.
    if (elsewhere.networks > 0) {
        t.networks += elsewhere.networks;
        t.drops.add(elsewhere);
    }
    return t;
}

// drops.csv: what the kernel logged of the rules' drops (columns from
// net/droplog.h, shared with the ranks' records).
Json writeDrops(const std::filesystem::path& out, const DropTotals& totals) {
    const NetworkDrops& t = totals.drops;
    // The header is written even when nothing was recorded, so the file exists with no rows.
    std::string text = dropsCsvHeader();
    for (const DropRecord& r : t.records) text += dropsCsvRow(r);
    writeFile(out, "drops.csv", text);
    // group is null unless the drops were recorded, and difference stays null unless
    // checkDropCount fills it in.
    Json record = Json{{"recorded", t.recorded},
                       {"reason", t.reason},
                       {"networks", totals.networks},
                       {"group", t.recorded ? Json(DropLogGroup) : Json(nullptr)},
                       {"logged", t.records.size()},
                       {"counted", t.counted ? Json(*t.counted) : Json(nullptr)},
                       {"counter_error", t.counterError},
                       {"difference", nullptr},
                       {"overruns", t.overruns}};
    checkDropCount(t, record);
    return record;
}

// ---------------------------------------------------------------------------
// accepts.csv: every chat line each life of each node accepted, with the
// lab's stamp. Written once every receive thread has ended.

const char* const AcceptsColumns[] = {"node", "life", "originator", "sequence", "ttl", "ms"};

std::string acceptsCsv(std::vector<AcceptStamp> stamps, const std::vector<std::string>& addresses) {
    // stamps is a copy sorted by ms; stable_sort keeps rows with the same ms in the order they
    // arrived.
    std::stable_sort(stamps.begin(), stamps.end(),
                     [](const AcceptStamp& a, const AcceptStamp& b) { return a.ms < b.ms; });
    std::string text = header(AcceptsColumns);
    const std::string unknown = "?";
    for (const AcceptStamp& a : stamps) {
        std::string originator;
        // Bytes outside 0x21 to 0x7e, commas and quotes become '?', so a row never gains a column:
        // "a,b c" becomes "a?b?c".
        for (char c : a.originator) {
            const auto u = static_cast<unsigned char>(c);
            originator += (u > 0x20 && u < 0x7f && c != ',' && c != '"') ? c : '?';
        }
        // A stamp of a node the run does not have (from another process)
        // keeps its row, without an address.
        const std::string& node = a.node < addresses.size() ? addresses[a.node] : unknown;
        text += node;
        text += "," + std::to_string(a.life) + "," + originator + "," +
                std::to_string(a.sequence) + "," + std::to_string(a.ttl) + "," + std::to_string(a.ms) + "\n";
    }
    return text;
}

Json writeAccepts(const std::filesystem::path& out, const std::optional<std::vector<AcceptStamp>>& stamps,
                  const std::vector<std::string>& addresses) {
    if (!stamps) {
        // No accepts.csv rather than a partial one: the analyzer then says
        // that the delivery times are not available.
        return Json{{"recorded", false}, {"reason", "the nodes' acceptances were not stamped where they ran"}};
    }
    writeFile(out, "accepts.csv", acceptsCsv(*stamps, addresses));
    // rows counts every stamp, since each stamp gets one row.
    return Json{{"file", "accepts.csv"}, {"rows", stamps->size()}};
}

// ---------------------------------------------------------------------------
// load.csv

const char* const LoadColumns[] = {"snapshot", "node", "life", "address", "sent", "received", "cpu_ms"};

LoadCsv::LoadCsv() : text_(header(LoadColumns)) {}

void LoadCsv::add(const std::string& snapshot, std::size_t slot, int life, const std::string& address,
                  const std::optional<NodeCounters>& c) {
    // The node column is one-based: slot 0 is written as node 1.
    std::string row = snapshot + "," + std::to_string(slot + 1) + "," + std::to_string(life) + "," + address;
    // rows_ counts rows both with and without counters.
    ++rows_;
    if (!c) {
        // Without counters, the three counter columns stay empty.
        text_ += row + ",,,\n";
        return;
    }
    row += "," + std::to_string(c->sent) + "," + std::to_string(c->received) + ",";
    // A negative cpuMs leaves only the last column empty.
    if (c->cpuMs >= 0) row += std::to_string(c->cpuMs);
    text_ += row + "\n";
}

Json LoadCsv::write(const std::filesystem::path& out) const {
    writeFile(out, "load.csv", text_);
    return Json{{"file", "load.csv"}, {"rows", rows_}};
}

// ---------------------------------------------------------------------------
// run.json

namespace {

// The run's parameters as the flags would give them.
Json parameters(const Scenario& s, const RunRecord& r) {
    // lines is the count from the first Lines step only. leave and crash are summed over every
    // Depart step. burst counts the members of each burst join's group, so a group that bursts
    // twice counts twice. hold_members is the count from the last Members trigger.
    int firstLines = 0;
    int leave = 0;
    int crash = 0;
    int burst = 0;
    int holdMembers = 0;
    const double loss = highestLoss(s);
    for (const ScenarioStep& st : s.steps) {
        if (st.action == StepAction::Lines && firstLines == 0) firstLines = st.get<LinesFields>().count;
        if (st.action == StepAction::Depart) {
            leave += st.get<DepartFields>().leave;
            crash += st.get<DepartFields>().crash;
        }
        if (st.action == StepAction::Join && st.get<JoinFields>().mode == JoinFields::Mode::Burst) {
            burst += static_cast<int>(s.group(st.group)->members.size());
        }
        if (st.trigger.kind == Trigger::Kind::Members) holdMembers = st.trigger.members;
    }
    return Json{{"nodes", s.nodes},
                {"lines", firstLines},
                {"loss", loss},
                {"leave", leave},
                {"crash", crash},
                {"burst", burst},
                {"first_address", s.firstAddress},
                {"port", s.port},
                {"contact", r.contact},
                {"network", r.network},
                {"join_timeout_ms", s.joinTimeoutMs},
                {"settle_timeout_ms", s.settleTimeoutMs},
                {"quiet_ms", s.quietMs},
                {"hold_members", holdMembers},
                {"latency_ms", s.latency.base.ms},
                {"jitter_ms", s.latency.base.jitterMs}};
}

Json groupsRecord(const Scenario& s, const std::vector<Slot>& slots) {
    Json groups = Json::object();
    for (const ScenarioGroup& g : s.groups) {
        Json members = Json::array();
        // Members are slot indices, written as addresses. With no slots each one is written as "",
        // so the group's size still shows.
        for (std::size_t i : g.members) members.push_back(slots.empty() ? "" : slots[i].address.key());
        groups[g.name] = members;
    }
    return groups;
}

Json lifeRecord(const Slot& slot, const Life& n, std::size_t i, const NodeSite& site) {
    // File names come from the life's directory and the slot's address: directory "d" gives
    // "d/<key>.txt" and "d/status_<key>.csv", and no directory gives the bare names.
    const std::string prefix = n.dir.empty() ? "" : n.dir + "/";
    return Json{{"address", slot.address.key()},
                {"contact", n.contact},
                {"join_start_ms", orNull(n.joinStartMs)},
                {"join_end_ms", orNull(n.joinEndMs)},
                {"join", joinText(n.join)},
                {"fate", fateText(n.fate)},
                {"fate_ms", orNull(n.fateMs)},
                {"id", n.id},
                {"started_ms", orNull(n.startedMs)},
                {"join_given_up_ms", orNull(n.joinGivenUpMs)},
                {"join_deadline_ms", orNull(n.joinDeadlineMs)},
                {"join_given_up_by", n.joinGivenUpBy},
                {"join_state", n.joinState},
                {"stop_forced", n.stopForced},
                {"node", i + 1},
                {"life", n.number},
                {"rank", site.rank},
                {"host", site.host},
                {"log", prefix + slot.address.key() + ".txt"},
                {"closing_report", prefix + "status_" + slot.address.key() + ".csv"}};
}

Json ranksRecord(const std::vector<ProcessUsage>& processes) {
    Json ranks = Json::array();
    // One entry per process, in the order given.
    for (const ProcessUsage& p : processes) {
        ranks.push_back(Json{{"rank", p.rank},
                             {"host", p.host},
                             {"nodes", p.nodes},
                             {"cpu_ms", p.cpuMs},
                             {"peak_rss_kib", p.peakRssKib},
                             {"clock_offset_us", p.clockOffsetUs},
                             {"clock_error_us", p.clockErrorUs},
                             {"cpus", p.cpus},
                             {"host_cpus", p.hostCpus}});
    }
    return ranks;
}

}  // namespace

Json runJson(const Scenario& s, const RunRecord& r) {
    Json record;
    record["lab_version"] = PALAVER_LAB_VERSION;
    record["mode"] = r.mode;
    record["command_line"] = r.commandLine;
    record["seed"] = s.seed;
    record["parameters"] = parameters(s, r);
    record["scenario"] = Json{{"source", s.source}, {"toml", scenarioToml(s)}};
    record["groups"] = groupsRecord(s, r.slots);
    Json nodes = Json::array();
    for (std::size_t i = 0; i < r.slots.size(); ++i) {
        // A slot beyond the known sites gets a default NodeSite.
        const NodeSite site = i < r.sites.size() ? r.sites[i] : NodeSite{};
        // There is one entry per life, so a slot with three lives gives three entries.
        for (const Life& n : r.slots[i].lives) nodes.push_back(lifeRecord(r.slots[i], n, i, site));
    }
    record["nodes"] = nodes;
    // ranks is present only when process usage was recorded.
    if (!r.processes.empty()) record["ranks"] = ranksRecord(r.processes);
    record["lines"] = r.log.lines;
    record["phases"] = r.log.phases;
    record["steps"] = r.log.steps;
    record["snapshots"] = r.log.snapshots;
    record["network_changes"] = r.log.networkChanges;
    // latency appears only when the scenario needs the holder, with the holder's account nested
    // inside it.
    if (s.needsHolder()) {
        record["latency"] = latencyRecord(s, r.log.latencyChanges);
        record["latency"]["holder"] = r.holder;
    }
    record["churn"] = r.log.churns;
    record["end_health"] = r.log.endHealth;
    record["drops"] = r.drops;
    record["accepts"] = r.accepts;
    record["load"] = r.load;
    record["verdict"] = r.verdict;
    record["hold"] = r.log.hold;
    record["end_ms"] = r.endMs;
    // In sim mode, each phase's machine-usage keys move from phases into computer.phases under the
    // phase's name. A phase with a name, cpu_ms and other keys keeps its name and other keys in
    // phases, and {name, cpu_ms} goes to computer.
    if (r.mode == "sim") {
        record["sim"] = r.sim;
        // In virtual time everything above is the run's own, the same for
        // the same file and seed; what the computer took goes here.
        Json computer{{"wall_ms", r.computerMs}, {"phases", Json::array()}};
        for (Json& phase : record["phases"]) {
            Json took{{"name", phase["name"]}};
            for (const char* key : {"cpu_ms", "peak_rss_kib", "lab_thread_cpu_ms", "load_average", "ranks"}) {
                if (!phase.contains(key)) continue;
                took[key] = phase[key];
                phase.erase(key);
            }
            computer["phases"].push_back(took);
        }
        record["computer"] = computer;
    }
    return record;
}

void writeRunJson(const std::filesystem::path& out, const Scenario& scenario, const RunRecord& record) {
    std::ofstream file(out / "run.json");
    // Indented by two spaces, with a newline at the end.
    file << runJson(scenario, record).dump(2) << "\n";
}

}  // namespace palaver::lab
