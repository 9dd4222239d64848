// The figures of one run, each worked out in one place from the analyzer's
// model: the report's summary.json and compare.csv, the sweep's per-run
// figures and the run's verdict all take them from here.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyze/analyze_model.h"

namespace palaver::lab {

// ---------------------------------------------------------------------------
// Steps found by what they did

// The steps a run's figures single out, found in run.json's steps by their
// action ("do") and order, not by their names:
// - the build snapshot: the first "snapshot" step after the last "join"
//   step that comes before the first departure (a "leave", "crash",
//   "depart" or "churn" step);
// - the lines after the churn: every "lines" step after the first
//   departure;
// - the churn snapshot: the first "snapshot" step after the first departure.
// The lines steps that follow the build (churn) snapshot step before the
// next snapshot step (and, for the build, before the departure) typed their
// lines on that snapshot's graph. A step's snapshot is the one run.json
// records as taken between the step's action and its end. A folder without
// steps (node files alone, or a run.json written before steps were
// recorded) falls back to the names a run of the flags gives them: the
// snapshots "built" and "churned", the steps "lines" and "lines_churned";
// this is the one place that knows those names.
struct RunSteps {
    std::string builtSnapshot;                      // "" when the run took none
    std::string churnedSnapshot;                    // "" when the run took none
    std::vector<std::string> buildLines;            // lines steps typed on the build snapshot's graph
    std::vector<std::string> churnedLines;          // lines steps after the first departure
    std::vector<std::string> churnedSnapshotLines;  // lines steps typed on the churn snapshot's graph
};
RunSteps findRunSteps(const RunData& run);

// ---------------------------------------------------------------------------
// One function per figure; no value where the run does not define it.

// Joins. A join is a newcomer's: the first node founds the overlay and has
// no join to finish, so join success is completed / (completed + failed)
// over the newcomers alone.
struct JoinCount {
    std::size_t joined = 0, failed = 0;  // newcomers' joins that completed, that failed
    // The one rule, for a life whose join run.json calls `join`: "joined"
    // and "failed" are a newcomer's tries; "first" (the node that started
    // the overlay) and "none" are no join.
    void add(std::string_view join);
    std::optional<double> share() const;    // joined / (joined + failed); no value without a join
    std::optional<double> percent() const;  // the same in percent
};
// Over run.json-shaped node records (objects with "join": "first",
// "joined" or "failed"), as the run's verdict sees them, or over the model.
JoinCount countJoins(const nlohmann::json& nodes);
JoinCount countJoins(const RunData& run);
std::size_t joinsCompleted(const RunData& run);  // newcomers' joins that completed
std::size_t joinsFailed(const RunData& run);
std::optional<double> joinSuccess(const RunData& run);  // countJoins(run).share()
// The older count that stored files carry (summary.json's joins_completed,
// compare.csv, the sweep's joins_completed): the first node counts as a
// completed join.
std::size_t joinsCompletedFirstCounts(const RunData& run);

// Over every typed line (the logs' view).
std::optional<double> reliabilityMean(const Analysis& a);
std::optional<double> reliabilityWorst(const Analysis& a);
std::optional<double> completeLines(const Analysis& a);  // share of typed lines that reached every live node
std::optional<double> meanHops(const Analysis& a);
std::optional<double> maxHops(const Analysis& a);
std::optional<double> rmr(const Analysis& a);
std::optional<double> shortestMean(const Analysis& a);
std::optional<double> stretch(const Analysis& a);

// Delivery times (accepts.csv): the mean over the typed lines of the time
// each took to reach `share` (0.5, 0.9 or 1) of the nodes that accepted it.
std::optional<double> reachMs(const Analysis& a, double share);
// With a latency: the median of delivery time minus the fastest path's
// latency (the time the nodes added to the network's), and the holder's
// lateness at the 99th percentile in µs.
std::optional<double> latencyExtraMs(const Analysis& a);
std::optional<double> holdLatenessP99Us(const Analysis& a);

// Over the lines typed after the churn (RunSteps::churnedLines).
std::optional<LineSummary> churnedLineSummary(const Analysis& a);
std::optional<double> churnedReliabilityMean(const Analysis& a);
std::optional<double> churnedReliabilityWorst(const Analysis& a);

// The build snapshot's and the last snapshot's topology.
const TopologySummary* builtTopology(const Analysis& a);
const TopologySummary* lastTopology(const Analysis& a);

// Missed deliveries with a cause, failed joins broken off at a step (0 where
// none happened; the failed-join steps only with run.json).
std::optional<double> missesWithCause(const Analysis& a, const std::string& cause);
std::optional<double> joinsFailedAt(const Analysis& a, const std::string& step);

// run.json's own: the run's length and the expectations' outcomes.
std::optional<double> runSeconds(const nlohmann::json& runJson);
std::optional<double> verdictPassed(const nlohmann::json& runJson);
// "expect:<name>" -> 1 passed, 0 not, for each check of run.json's verdict.
std::map<std::string, double> expectationOutcomes(const nlohmann::json& runJson);

// ---------------------------------------------------------------------------
// Delivery seen two ways
//
// The lab's poll: while the flood of a typed line goes on, the lab samples
// the live nodes' member tables until the overlay is quiet, and run.json's
// line records how many of the live nodes at typing time (live_nodes) it
// saw holding the line (accepted_by). The logs: the analyzer replays every
// datagram log and counts each acceptance, also those after the poll
// stopped; and a node's being alive is decided from its fate's time, not at
// the moment of typing. So the two can differ.

// A line's share of the live nodes as the poll saw it, in percent:
// 100 * accepted_by / max(1, live_nodes).
double polledPercent(double acceptedBy, double liveNodes);

struct PolledDelivery {
    std::size_t lines = 0;  // lines counted
    std::optional<double> worstPercent, meanPercent;
};

// Over run.json-shaped line records (objects with "phase", "accepted_by" and
// "live_nodes"): the worst and the mean share in percent. `steps` empty:
// every line; else the lines of those steps. A record without both numbers
// is left out.
PolledDelivery polledDelivery(const nlohmann::json& lines, const std::vector<std::string>& steps = {});
PolledDelivery polledDelivery(const nlohmann::ordered_json& lines, const std::vector<std::string>& steps = {});

// The polled view of an analysed run (its typed lines' run.json numbers), as
// shares (0 to 1) beside reliability.
std::optional<double> polledDeliveryWorst(const Analysis& a);
std::optional<double> polledDeliveryMean(const Analysis& a);

// One typed line in both views.
struct DeliveryViews {
    const Trace* trace = nullptr;
    std::optional<int64_t> polledAcceptedBy, polledLiveNodes;
    std::optional<double> polledShare;  // accepted_by / max(1, live_nodes)
    double logsReliability = 0;
    std::optional<double> difference;  // logs minus poll
};
std::vector<DeliveryViews> deliveryViews(const Analysis& a);

// The sentence the report gives for why the two views can differ.
extern const char* const DeliveryViewsWhy;

// ---------------------------------------------------------------------------
// The table of a run's figures (the sweep's, in the order of sweep.csv)

struct RunFigure {
    const char* name;
    const char* caption;
    bool timing;  // depends on the machine's timing rather than on the overlay
    std::optional<double> (*value)(const Analysis& a, const nlohmann::json& runJson);
};
const std::vector<RunFigure>& runFigureTable();

// Every figure of the table that the run defines, then its expectations.
std::map<std::string, double> figureValues(const Analysis& a, const nlohmann::json& runJson);

// ---------------------------------------------------------------------------
// A named scenario value

// The value at a scenario path as --set and --vary name it ("seed",
// "nodes.count", "timing.quiet_ms", "step.NAME.KEY", "group.NAME.KEY",
// "expect.NAME.KEY") in a scenario's TOML text; no value when the text does
// not parse or holds no number there.
std::optional<double> scenarioValue(const std::string& toml, const std::string& path);

}  // namespace palaver::lab
