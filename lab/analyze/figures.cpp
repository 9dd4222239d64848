/*
 * Reduces one analyzed run to named numbers for comparing runs. findRunSteps reads the step list
 * to find the snapshot taken after the overlay was built and the one taken after the first
 * departure, with the lines typed around them; the line, topology and churn figures are chosen
 * through it. Joins, typed-line summaries, miss causes, hold lateness and run.json's verdict each
 * give a figure, and polled and logged delivery are set side by side per line. runFigureTable ties
 * each figure's name to a function of the Analysis and run.json. figureValues evaluates that
 * table, keeps the finite values and adds one entry per expectation. scenarioValue pulls one
 * number out of a scenario's TOML text by a dotted path.
 */
#include "analyze/figures.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <toml++/toml.h>

namespace palaver::lab {

// ---------------------------------------------------------------------------
// Steps found by what they did

namespace {

// The actions that count as a departure. The first step with one of these splits the run into
// built and churned parts.
bool departs(const std::string& action) {
    return action == "leave" || action == "crash" || action == "depart" || action == "churn";
}

// The snapshot run.json records as taken by a step: the first taken between
// its action and its end; "" when none was.
std::string snapshotOfStep(const RunData& run, const StepInfo& step) {
    // No snapshot without both an action time and an end time. The "closing" snapshot is never
    // picked. The bounds are inclusive, and the first match in run.snapshots order wins.
    if (!step.actionMs || !step.endMs) return std::string();
    for (const Snapshot& s : run.snapshots) {
        if (s.name != "closing" && s.ms && *s.ms >= *step.actionMs && *s.ms <= *step.endMs) return s.name;
    }
    return std::string();
}

// What a run of the flags names them: a folder without steps.
RunSteps flagNames() {
    // Fixed names for a run without steps: "built" and "churned" snapshots, with "lines" and
    // "lines_churned" line steps.
    RunSteps found;
    found.builtSnapshot = "built";
    found.churnedSnapshot = "churned";
    found.buildLines = {"lines"};
    found.churnedLines = {"lines_churned"};
    found.churnedSnapshotLines = {"lines_churned"};
    return found;
}

}  // namespace

// departure is the first departing step (or the step count). built is just after the last join
// before it. The first snapshot step in [built, departure) becomes the built snapshot. Example:
// join, join, snapshot, lines, leave, snapshot, lines gives departure 4 and built 2; step 2's
// snapshot with lines {step 3}; then step 5's snapshot with lines {step 6}, and churnedLines {step
// 6}.
RunSteps findRunSteps(const RunData& run) {
    if (run.steps.empty()) return flagNames();
    const std::vector<StepInfo>& steps = run.steps;
    std::size_t departure = steps.size();
    // The loop condition ends the search at the first departing step.
    for (std::size_t i = 0; i < steps.size() && departure == steps.size(); ++i) {
        if (departs(steps[i].action)) departure = i;
    }
    std::size_t built = 0;  // the steps from here on come after the last join before the departure
    for (std::size_t i = 0; i < departure; ++i) {
        if (steps[i].action == "join") built = i + 1;
    }
    RunSteps found;
    // The lines steps after a snapshot step, up to the next snapshot step or `end`.
    auto linesAfter = [&](std::size_t snapshotStep, std::size_t end) {
        std::vector<std::string> names;
        // Stops at the next snapshot step, so a snapshot's lines are only those typed before
        // another snapshot was taken.
        for (std::size_t i = snapshotStep + 1; i < end && steps[i].action != "snapshot"; ++i) {
            if (steps[i].action == "lines") names.push_back(steps[i].name);
        }
        return names;
    };
    // When no snapshot step lies in this range, builtSnapshot stays empty and builtTopology
    // returns null.
    for (std::size_t i = built; i < departure; ++i) {
        if (steps[i].action != "snapshot") continue;
        found.builtSnapshot = snapshotOfStep(run, steps[i]);
        found.buildLines = linesAfter(i, departure);
        break;
    }
    for (std::size_t i = departure; i < steps.size(); ++i) {
        // The first snapshot step after the departure that maps to a recorded snapshot is taken.
        // If snapshotOfStep gives "", the name stays empty and the next snapshot step is tried.
        // churnedLines collects every lines step from the departure on, whatever snapshots lie
        // between.
        if (steps[i].action == "snapshot" && found.churnedSnapshot.empty()) {
            found.churnedSnapshot = snapshotOfStep(run, steps[i]);
            found.churnedSnapshotLines = linesAfter(i, steps.size());
        }
        if (steps[i].action == "lines") found.churnedLines.push_back(steps[i].name);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Joins

std::optional<double> JoinCount::share() const {
    // No value when no join was counted as either joined or failed. Nodes whose join is some other
    // string, such as "first", count in neither.
    if (joined + failed == 0) return std::nullopt;
    return static_cast<double>(joined) / static_cast<double>(joined + failed);
}

std::optional<double> JoinCount::percent() const {
    if (joined + failed == 0) return std::nullopt;
    return 100.0 * static_cast<double>(joined) / static_cast<double>(joined + failed);
}

void JoinCount::add(std::string_view join) {
    // Each comparison adds 1 or 0, so a string other than "joined" or "failed" leaves both counts
    // as they were.
    joined += join == "joined";
    failed += join == "failed";
}

JoinCount countJoins(const nlohmann::json& nodes) {
    JoinCount c;
    // A `nodes` that is not an array gives zero counts.
    if (!nodes.is_array()) return c;
    for (const nlohmann::json& n : nodes) c.add(stringField(n, "join"));
    return c;
}

JoinCount countJoins(const RunData& run) {
    JoinCount c;
    for (const NodeInfo& n : run.nodes) c.add(n.join);
    return c;
}

std::size_t joinsCompleted(const RunData& run) { return countJoins(run).joined; }

std::size_t joinsFailed(const RunData& run) { return countJoins(run).failed; }

std::optional<double> joinSuccess(const RunData& run) { return countJoins(run).share(); }

// Unlike joinsCompleted, this also counts the node whose join is "first".
std::size_t joinsCompletedFirstCounts(const RunData& run) {
    std::size_t n = 0;
    for (const NodeInfo& node : run.nodes) {
        if (node.join == "joined" || node.join == "first") ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Typed lines

namespace {

// The summary over every typed line, when there are some.
const LineSummary* allLines(const Analysis& a) {
    // The front summary with an empty phase is the one over all typed lines. It is refused when it
    // covers no lines, so completeLines never divides by zero.
    if (a.lineSummaries.empty() || !a.lineSummaries.front().phase.empty() || a.lineSummaries.front().lines == 0) {
        return nullptr;
    }
    return &a.lineSummaries.front();
}

std::optional<double> finite(const std::optional<double>& v) {
    // Drops NaN and infinities, for example a ratio taken over no deliveries.
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

}  // namespace

std::optional<double> reliabilityMean(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? std::optional<double>(l->reliabilityMean) : std::nullopt;
}

std::optional<double> reliabilityWorst(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? std::optional<double>(l->reliabilityMin) : std::nullopt;
}

std::optional<double> completeLines(const Analysis& a) {
    const LineSummary* l = allLines(a);
    if (!l) return std::nullopt;
    // 3 complete lines out of 4 gives 0.75.
    return static_cast<double>(l->complete) / static_cast<double>(l->lines);
}

std::optional<double> meanHops(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? finite(l->meanHops) : std::nullopt;
}

std::optional<double> maxHops(const Analysis& a) {
    const LineSummary* l = allLines(a);
    if (!l || !l->maxHops) return std::nullopt;
    return *l->maxHops;
}

std::optional<double> rmr(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? finite(l->rmr) : std::nullopt;
}

std::optional<double> shortestMean(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? finite(l->shortestMean) : std::nullopt;
}

std::optional<double> stretch(const Analysis& a) {
    const LineSummary* l = allLines(a);
    return l ? finite(l->stretch) : std::nullopt;
}

// share picks which reach is used: 1 or more uses reach100, 0.9 up to 1 uses reach90, anything
// lower (0.7 too) uses reach50. Traces without that reach are left out of the mean, not counted as
// zero, and there is no value when none has it.
std::optional<double> reachMs(const Analysis& a, double share) {
    double sum = 0;
    std::size_t n = 0;
    for (const Trace& t : a.traces) {
        const std::optional<int64_t> v = share >= 1 ? t.reach100 : share >= 0.9 ? t.reach90
                                                                                : t.reach50;
        if (t.kind != "typed" || !v) continue;
        sum += static_cast<double>(*v);
        ++n;
    }
    if (n == 0) return std::nullopt;
    return sum / static_cast<double>(n);
}

// Median of the sorted values: with n = 5 it is extra[2], with n = 4 it is (extra[1] + extra[2]) /
// 2.
std::optional<double> latencyExtraMs(const Analysis& a) {
    const std::vector<double>& extra = a.distance.extraMs;  // sorted
    if (extra.empty()) return std::nullopt;
    const std::size_t n = extra.size();
    return n % 2 ? extra[n / 2] : (extra[n / 2 - 1] + extra[n / 2]) / 2;
}

std::optional<double> holdLatenessP99Us(const Analysis& a) {
    // No value without holds.csv or without any release, so a p99 of 0 never comes from an empty
    // record.
    if (!a.distance.holdsRead || a.distance.lateness.count == 0) return std::nullopt;
    return static_cast<double>(a.distance.lateness.p99Us);
}

// With exactly one churned lines step, its stored summary is used when that summary has lines.
// Otherwise the typed traces of all those phases are summarized afresh under the names joined with
// "+", e.g. "a+b". With no churned lines steps no trace matches, and there is no value.
std::optional<LineSummary> churnedLineSummary(const Analysis& a) {
    const std::vector<std::string> steps = findRunSteps(a.run).churnedLines;
    // One step: its own summary, as the run's summaries hold it.
    if (steps.size() == 1) {
        for (const LineSummary& l : a.lineSummaries) {
            if (l.phase == steps.front() && l.lines > 0) return l;
        }
    }
    std::vector<const Trace*> traces;
    for (const Trace& t : a.traces) {
        if (t.kind == "typed" && std::find(steps.begin(), steps.end(), t.phase) != steps.end()) traces.push_back(&t);
    }
    if (traces.empty()) return std::nullopt;
    std::string name;
    for (const std::string& s : steps) name += (name.empty() ? "" : "+") + s;
    return summarizeTraces(name, traces);
}

std::optional<double> churnedReliabilityMean(const Analysis& a) {
    const auto churned = churnedLineSummary(a);
    if (!churned) return std::nullopt;
    return churned->reliabilityMean;
}

std::optional<double> churnedReliabilityWorst(const Analysis& a) {
    const auto churned = churnedLineSummary(a);
    if (!churned) return std::nullopt;
    return churned->reliabilityMin;
}

// ---------------------------------------------------------------------------
// Topology

const TopologySummary* builtTopology(const Analysis& a) {
    // The topology whose snapshot name matches the built snapshot found by findRunSteps. There is
    // none when no such snapshot was found or summarized.
    const std::string built = findRunSteps(a.run).builtSnapshot;
    if (built.empty()) return nullptr;
    for (const TopologySummary& t : a.topology) {
        if (t.snapshot == built) return &t;
    }
    return nullptr;
}

const TopologySummary* lastTopology(const Analysis& a) {
    // The last entry in a.topology order.
    if (a.topology.empty()) return nullptr;
    return &a.topology.back();
}

// ---------------------------------------------------------------------------
// Causes

std::optional<double> missesWithCause(const Analysis& a, const std::string& cause) {
    // Always gives a value, 0 when no miss has that exact cause string.
    return static_cast<double>(
        std::count_if(a.misses.begin(), a.misses.end(), [&](const Miss& m) { return m.cause == cause; }));
}

std::optional<double> joinsFailedAt(const Analysis& a, const std::string& step) {
    // No value for a folder without run.json. Otherwise a count, which may be 0.
    if (!a.run.hasRunJson) return std::nullopt;
    return static_cast<double>(std::count_if(a.failedJoins.begin(), a.failedJoins.end(),
                                             [&](const JoinFailure& j) { return j.step == step; }));
}

// ---------------------------------------------------------------------------
// run.json's own

namespace {

// An expectation's outcome, whichever way the record spells it.
std::optional<bool> passed(const nlohmann::json& e) {
    // A bare boolean, else the first boolean under these keys in this order, else a verdict
    // string. Matching is case-sensitive, so "PASS" gives no value.
    if (e.is_boolean()) return e.get<bool>();
    if (!e.is_object()) return std::nullopt;
    for (const char* key : {"pass", "passed", "ok", "holds", "held"}) {
        if (e.contains(key) && e[key].is_boolean()) return e[key].get<bool>();
    }
    if (e.contains("verdict") && e["verdict"].is_string()) {
        const std::string v = e["verdict"].get<std::string>();
        if (v == "pass" || v == "passed") return true;
        if (v == "fail" || v == "failed") return false;
    }
    return std::nullopt;
}

// The first non-empty string under these keys, else the 1-based position, so the third unnamed
// check is "3".
std::string expectationName(const nlohmann::json& e, std::size_t index) {
    if (e.is_object()) {
        for (const char* key : {"name", "id", "expect", "text"}) {
            if (e.contains(key) && e[key].is_string() && !e[key].get<std::string>().empty()) return e[key].get<std::string>();
        }
    }
    return std::to_string(index + 1);
}

// run.json's verdict when it has checks; null otherwise.
const nlohmann::json* checkedVerdict(const nlohmann::json& runJson) {
    // Null unless run.json has a verdict object with a non-empty "checks" array, so a verdict
    // without checks gives neither a pass figure nor any expectation.
    if (!runJson.is_object() || !runJson.contains("verdict") || !runJson["verdict"].is_object()) return nullptr;
    const nlohmann::json& verdict = runJson["verdict"];
    if (!verdict.contains("checks") || !verdict["checks"].is_array() || verdict["checks"].empty()) return nullptr;
    return &verdict;
}

}  // namespace

std::optional<double> runSeconds(const nlohmann::json& runJson) {
    if (runJson.is_object() && runJson.contains("end_ms") && runJson["end_ms"].is_number()) {
        // end_ms of 93500 gives 93.5 s.
        return runJson["end_ms"].get<double>() / 1000.0;
    }
    return std::nullopt;
}

std::optional<double> verdictPassed(const nlohmann::json& runJson) {
    const nlohmann::json* verdict = checkedVerdict(runJson);
    if (!verdict || !verdict->contains("passed") || !(*verdict)["passed"].is_boolean()) return std::nullopt;
    return (*verdict)["passed"].get<bool>() ? 1 : 0;
}

std::map<std::string, double> expectationOutcomes(const nlohmann::json& runJson) {
    std::map<std::string, double> out;
    const nlohmann::json* verdict = checkedVerdict(runJson);
    if (!verdict) return out;
    const nlohmann::json& checks = (*verdict)["checks"];
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // Checks with no readable outcome are left out. Two checks with the same name share one
        // key, and the later one overwrites the earlier.
        if (const auto p = passed(checks[i])) out["expect:" + expectationName(checks[i], i)] = *p ? 1 : 0;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Delivery seen two ways

const char* const DeliveryViewsWhy =
    "The two can differ: the lab's poll samples the live nodes' member tables only until the overlay is "
    "quiet, while the logs show every acceptance, also those after the poll stopped; and a node's being "
    "alive is decided at different moments (the poll counts the nodes live when the line was typed, the "
    "logs' view goes by each node's start and end).";

// The live count is floored at 1 so that zero live nodes gives 0 % and not a division by zero. 7
// of 8 gives 87.5.
double polledPercent(double acceptedBy, double liveNodes) { return 100.0 * acceptedBy / std::max(1.0, liveNodes); }

namespace {

// One line's polled counts, with the phase it was typed in.
struct PolledRecord {
    std::string phase;
    double acceptedBy = 0, liveNodes = 0;
};

// An empty `steps` takes every record. Otherwise only records whose phase is listed count, so a
// record with an empty phase is left out. worstPercent and meanPercent stay empty when no record
// counts.
PolledDelivery polledOver(const std::vector<PolledRecord>& records, const std::vector<std::string>& steps) {
    PolledDelivery d;
    double sum = 0;
    for (const PolledRecord& r : records) {
        if (!steps.empty() && std::find(steps.begin(), steps.end(), r.phase) == steps.end()) continue;
        const double share = polledPercent(r.acceptedBy, r.liveNodes);
        d.worstPercent = d.worstPercent ? std::min(*d.worstPercent, share) : share;
        sum += share;
        ++d.lines;
    }
    if (d.lines) d.meanPercent = sum / static_cast<double>(d.lines);
    return d;
}

// Only lines that have both a polled acceptance count and a live count.
std::vector<PolledRecord> polledRecords(const RunData& run) {
    std::vector<PolledRecord> out;
    for (const TypedLine& l : run.lines) {
        if (l.acceptedBy && l.liveNodes) {
            out.push_back({l.phase, static_cast<double>(*l.acceptedBy), static_cast<double>(*l.liveNodes)});
        }
    }
    return out;
}

}  // namespace

// Written once for both nlohmann::json and ordered_json. Entries that are not objects, or lack a
// numeric accepted_by or live_nodes, are skipped. A missing or non-string phase becomes "".
template <typename J>
PolledDelivery polledDeliveryOf(const J& lines, const std::vector<std::string>& steps) {
    std::vector<PolledRecord> records;
    if (lines.is_array()) {
        for (const J& l : lines) {
            if (!l.is_object()) continue;
            const auto by = l.find("accepted_by");
            const auto live = l.find("live_nodes");
            if (by == l.end() || live == l.end() || !by->is_number() || !live->is_number()) continue;
            const auto phase = l.find("phase");
            records.push_back({phase != l.end() && phase->is_string() ? phase->template get<std::string>() : "",
                               by->template get<double>(), live->template get<double>()});
        }
    }
    return polledOver(records, steps);
}

PolledDelivery polledDelivery(const nlohmann::json& lines, const std::vector<std::string>& steps) {
    return polledDeliveryOf(lines, steps);
}

PolledDelivery polledDelivery(const nlohmann::ordered_json& lines, const std::vector<std::string>& steps) {
    return polledDeliveryOf(lines, steps);
}

// A fraction, not a percent: 87.5 % gives 0.875.
std::optional<double> polledDeliveryWorst(const Analysis& a) {
    const PolledDelivery d = polledOver(polledRecords(a.run), {});
    if (!d.worstPercent) return std::nullopt;
    return *d.worstPercent / 100.0;
}

std::optional<double> polledDeliveryMean(const Analysis& a) {
    const PolledDelivery d = polledOver(polledRecords(a.run), {});
    if (!d.meanPercent) return std::nullopt;
    return *d.meanPercent / 100.0;
}

// Pairs run.lines[i] with traces[i] by position. The count is the shorter of the two lists.
std::vector<DeliveryViews> deliveryViews(const Analysis& a) {
    std::vector<DeliveryViews> out;
    // The typed lines of run.json come first among the traces, in its order.
    for (std::size_t i = 0; i < a.run.lines.size() && i < a.traces.size(); ++i) {
        const TypedLine& line = a.run.lines[i];
        DeliveryViews v;
        v.trace = &a.traces[i];
        v.polledAcceptedBy = line.acceptedBy;
        v.polledLiveNodes = line.liveNodes;
        if (line.acceptedBy && line.liveNodes) {
            v.polledShare = polledPercent(static_cast<double>(*line.acceptedBy), static_cast<double>(*line.liveNodes)) / 100.0;
        }
        v.logsReliability = v.trace->reliability;
        // Logged reliability minus the polled share, set only when the poll gave both counts. A
        // positive value means the logs saw more acceptances.
        if (v.polledShare) v.difference = v.logsReliability - *v.polledShare;
        out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The table

namespace {

using Value = std::optional<double>;
using Json = nlohmann::json;

// A figure of one snapshot's topology (a flag as 1 or 0).
template <const TopologySummary* (*Which)(const Analysis&), auto Field>
Value topologyField(const Analysis& a, const Json&) {
    const TopologySummary* t = Which(a);
    if (!t) return std::nullopt;
    // Reads the chosen member through the pointer-to-member; a flag converts to 1.0 or 0.0.
    return static_cast<double>(t->*Field);
}

}  // namespace

// Built once, on the first call, as a function-local static. Each entry holds a name, a label, a
// flag and the function that computes the figure. The flag is true only for run_seconds. Functions
// that have no value return an empty optional.
const std::vector<RunFigure>& runFigureTable() {
    static const std::vector<RunFigure> table = {
        {"reliability_mean", "reliability, mean over typed lines", false,
         [](const Analysis& a, const Json&) { return reliabilityMean(a); }},
        {"reliability_worst", "reliability of the worst typed line", false,
         [](const Analysis& a, const Json&) { return reliabilityWorst(a); }},
        {"complete_lines", "share of typed lines that reached every live node", false,
         [](const Analysis& a, const Json&) { return completeLines(a); }},
        {"joins_completed", "joins completed (the first node counts)", false,
         [](const Analysis& a, const Json&) -> Value { return static_cast<double>(joinsCompletedFirstCounts(a.run)); }},
        {"joins_failed", "joins failed", false,
         [](const Analysis& a, const Json&) -> Value { return static_cast<double>(joinsFailed(a.run)); }},
        {"join_success", "share of the newcomers' joins that completed", false,
         [](const Analysis& a, const Json&) { return joinSuccess(a.run); }},
        {"mean_hops", "mean hops of a delivery", false, [](const Analysis& a, const Json&) { return meanHops(a); }},
        {"max_hops", "most hops of a delivery", false, [](const Analysis& a, const Json&) { return maxHops(a); }},
        {"rmr", "redundancy (rmr)", false, [](const Analysis& a, const Json&) { return rmr(a); }},
        {"shortest_mean", "mean shortest distance of a delivery", false,
         [](const Analysis& a, const Json&) { return shortestMean(a); }},
        {"stretch", "stretch (hops / shortest path)", false, [](const Analysis& a, const Json&) { return stretch(a); }},
        {"reach50_ms", "ms for a typed line to reach half its nodes (mean over lines)", false,
         [](const Analysis& a, const Json&) { return reachMs(a, 0.5); }},
        {"reach90_ms", "ms for a typed line to reach 90 % of its nodes (mean over lines)", false,
         [](const Analysis& a, const Json&) { return reachMs(a, 0.9); }},
        {"reach100_ms", "ms for a typed line to reach all its nodes (mean over lines)", false,
         [](const Analysis& a, const Json&) { return reachMs(a, 1.0); }},
        {"latency_extra_ms", "delivery minus the fastest path's latency, median (ms)", false,
         [](const Analysis& a, const Json&) { return latencyExtraMs(a); }},
        {"lateness_p99_us", "the holder's lateness at the 99th percentile (µs)", false,
         [](const Analysis& a, const Json&) { return holdLatenessP99Us(a); }},
        {"churned_reliability_mean", "reliability after the churn, mean", false,
         [](const Analysis& a, const Json&) { return churnedReliabilityMean(a); }},
        {"churned_reliability_worst", "reliability after the churn, worst line", false,
         [](const Analysis& a, const Json&) { return churnedReliabilityWorst(a); }},
        {"built_ring_intact", "ring intact after the build (share of runs)", false,
         topologyField<builtTopology, &TopologySummary::ringIntact>},
        {"ring_intact", "ring intact in the last snapshot (share of runs)", false,
         topologyField<lastTopology, &TopologySummary::ringIntact>},
        {"ring_cycles", "ring cycles in the last snapshot", false,
         topologyField<lastTopology, &TopologySummary::ringCycles>},
        {"components", "weakly connected components", false, topologyField<lastTopology, &TopologySummary::components>},
        {"unreachable_pairs", "unreachable pairs", false,
         topologyField<lastTopology, &TopologySummary::unreachablePairs>},
        {"diameter", "diameter", false, topologyField<lastTopology, &TopologySummary::diameter>},
        {"mean_distance", "mean distance", false, topologyField<lastTopology, &TopologySummary::meanDistance>},
        {"back_mismatch", "back links that mirror no next", false,
         topologyField<lastTopology, &TopologySummary::backMismatch>},
        {"dangling_next", "next links to no live node", false,
         topologyField<lastTopology, &TopologySummary::danglingNext>},
        {"in_degree_max", "largest random in-degree", false, topologyField<lastTopology, &TopologySummary::inDegreeMax>},
        {"misses_dropped", "missed deliveries: copies dropped by the kernel", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "dropped"); }},
        {"misses_held", "missed deliveries: a copy still held for its latency", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "held"); }},
        {"misses_partitioned", "missed deliveries: partitioned", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "partitioned"); }},
        {"misses_cut_off", "missed deliveries: cut off", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "cut off"); }},
        {"misses_ended", "missed deliveries: the node ended", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "ended"); }},
        {"misses_joined_later", "missed deliveries: not yet joined", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "joined later"); }},
        {"misses_unknown", "missed deliveries: cause unknown", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "unknown"); }},
        {"misses_unexplained", "missed deliveries: unexplained", false, [](const Analysis& a, const Json&) { return missesWithCause(a, "unexplained"); }},
        {"join_failed_at_join_request", "failed joins broken off at the join request", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "join request"); }},
        {"join_failed_at_join_referral", "failed joins broken off at the join referral", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "join referral"); }},
        {"join_failed_at_successor_request", "failed joins broken off at the successor request", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "successor request"); }},
        {"join_failed_at_successor_accept", "failed joins broken off at the successor accept", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "successor accept"); }},
        {"join_failed_at_predecessor_request", "failed joins broken off at the predecessor request", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "predecessor request"); }},
        {"join_failed_at_predecessor_accept", "failed joins broken off at the predecessor accept", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "predecessor accept"); }},
        {"join_failed_at_walk", "failed joins broken off at the walk", false, [](const Analysis& a, const Json&) { return joinsFailedAt(a, "walk"); }},
        {"join_failed_at_walk_reply", "failed joins broken off at the walk reply", false,
         [](const Analysis& a, const Json&) { return joinsFailedAt(a, "walk reply"); }},
        {"join_failed_at_greeting", "failed joins broken off at the greeting", false, [](const Analysis& a, const Json&) { return joinsFailedAt(a, "greeting"); }},
        {"join_failed_at_none", "failed joins whose every step happened after all", false, [](const Analysis& a, const Json&) { return joinsFailedAt(a, "none"); }},
        {"run_seconds", "length of the run (s)", true, [](const Analysis&, const Json& j) { return runSeconds(j); }},
        {"verdict_passed", "every expectation held (share of runs)", false,
         [](const Analysis&, const Json& j) { return verdictPassed(j); }},
    };
    return table;
}

// Missing and non-finite figures are left out rather than stored. Expectation keys all start with
// "expect:", which no table name does, so the two never collide.
std::map<std::string, double> figureValues(const Analysis& a, const nlohmann::json& runJson) {
    std::map<std::string, double> f;
    for (const RunFigure& figure : runFigureTable()) {
        const Value v = figure.value(a, runJson);
        if (v && std::isfinite(*v)) f[figure.name] = *v;
    }
    for (const auto& [name, outcome] : expectationOutcomes(runJson)) f[name] = outcome;
    return f;
}

// ---------------------------------------------------------------------------
// A named scenario value

std::optional<double> scenarioValue(const std::string& text, const std::string& path) {
    // No value for empty text or an empty path, and no value when the TOML does not parse.
    if (text.empty() || path.empty()) return std::nullopt;
    toml::table root;
    try {
        root = toml::parse(text, std::string("scenario"));
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::stringstream in(path);
    // A non-empty path always gives at least one part, so parts[0] below exists.
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    const toml::node* at = nullptr;
    // "step.warm.count" looks in the [[step]] array for the entry whose name is "warm" and reads
    // its "count". Any other path, such as "a.b", walks root["a"]["b"].
    if ((parts[0] == "step" || parts[0] == "group" || parts[0] == "expect") && parts.size() == 3) {
        // An array of tables, the entry by its name.
        const toml::array* entries = root[parts[0]].as_array();
        for (std::size_t i = 0; entries && i < entries->size(); ++i) {
            const toml::table* t = (*entries)[i].as_table();
            // The loop does not break, so when several entries share a name, the last one's key is
            // used.
            if (t && t->get_as<std::string>("name") && t->get_as<std::string>("name")->get() == parts[1]) at = t->get(parts[2]);
        }
    } else {
        toml::node_view<const toml::node> v{root};
        for (const std::string& part : parts) v = v[part];
        at = v.node();
    }
    if (!at) return std::nullopt;
    // An integer becomes a double. A float is returned as it is. Booleans, strings and tables give
    // no value.
    if (const auto i = at->value<int64_t>(); i && at->is_integer()) return static_cast<double>(*i);
    if (const auto d = at->as_floating_point()) return d->get();
    return std::nullopt;
}

}  // namespace palaver::lab
