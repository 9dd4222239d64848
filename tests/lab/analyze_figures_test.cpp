// A run's figures worked out once: the report (summary.json, CSV files), the
// sweep's per-run figures and the run's verdict read the same values from one
// real run; the steps are found by what they did, and a comparison's x axis
// is a run parameter or a value of the recorded scenario.
#include <fstream>
#include <optional>

#include "analyze/analyze_report.h"
#include "analyze/figures.h"
#include "analyze_support.h"
#include "run_support.h"
#include "sweep/figures.h"

namespace palaver::lab::test {
namespace {

using nlohmann::json;

// Eight nodes, none named as a run of the flags names its steps: a snapshot
// after the build, three lines, one node leaving, two lines after it.
const char* FiguresScenario = R"(
seed = 11
[nodes]
count = 8
[timing]
quiet_ms = 500
[[step]]
name = "up"
do = "start"
[[step]]
name = "grow"
do = "join"
[[step]]
name = "grown"
do = "snapshot"
when = "quiet"
within = 30
[[step]]
name = "first"
do = "lines"
count = 3
[[step]]
name = "go"
do = "leave"
count = 1
[[step]]
name = "after"
do = "lines"
count = 2
when = "quiet"
within = 30
[[expect]]
name = "joins"
check = "joins"
at_least = 0
[[expect]]
name = "first lines"
check = "delivery"
steps = ["first"]
at_least = 0
[[expect]]
name = "every line"
check = "delivery"
at_least = 0
)";

// Returns the first row of summary.json's lines table for that phase, or null; "all" is the row
// over every line.
const json* linesRow(const json& summary, const std::string& phase) {
    for (const json& l : summary["lines"]) {
        if (l["phase"] == phase) return &l;
    }
    return nullptr;
}

// Returns the verdict check of that name from run.json, or null.
const json* check(const json& run, const std::string& name) {
    for (const json& c : run["verdict"]["checks"]) {
        if (c["name"] == name) return &c;
    }
    return nullptr;
}

TEST(RunFigures, TheReportTheSweepAndTheVerdictAgreeOnOneRun) {
    TempDir logs;
    const fs::path file = logs / "figures.toml";
    std::ofstream(file) << FiguresScenario;
    const fs::path out = logs / "run";
    // One real run, then the same output folder is analyzed three ways: by the analyze command,
    // in-process by analyzeRun and by the sweep's runFigures.
    const Finished f = runLab({"run", file.string(), "--out", out.string()}, logs);
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    const json run = runRecord(out);
    const fs::path report = logs / "report";
    const labtest::Outcome o = labtest::runCommand(
        labtest::lab() + " analyze '" + out.string() + "' --out '" + report.string() + "' --no-pictures", logs.path());
    ASSERT_EQ(o.status, 0) << o.err;
    // A missing summary.json is parsed as null rather than throwing at parse.
    const json summary = json::parse(readFile(report / "summary.json").value_or("null"));
    const Analysis a = analyzeRun(loadRun({out.string()}));
    // The sweep's figures take both the analysis and the raw run.json record.
    const sweep::Figures figures = sweep::runFigures(a, run);

    // The steps by what they did.
    EXPECT_EQ(summary["built_snapshot"], "grown");
    // Steps are found by their actions, not by names: the leave step "go" is followed by "after",
    // which typed 2 lines.
    ASSERT_TRUE(summary["after_churn"].is_object()) << summary;
    EXPECT_EQ(summary["after_churn"]["phase"], "after");
    EXPECT_EQ(summary["after_churn"]["lines"], 2);

    // Joins: the first node counts in joins_completed, not in join_success.
    std::size_t first = 0, joined = 0, failed = 0;
    // Each comparison adds 1 or 0 to its count.
    for (const json& n : run["nodes"]) {
        first += n["join"] == "first";
        joined += n["join"] == "joined";
        failed += n["join"] == "failed";
    }
    ASSERT_EQ(first, 1u);
    // With all seven others joined, joins_completed would be 1 + 7 = 8 while join_success would be
    // 7 / (7 + 0) = 1.
    EXPECT_EQ(summary["joins_completed"], first + joined);
    EXPECT_EQ(figures.at("joins_completed"), static_cast<double>(first + joined));
    EXPECT_EQ(summary["joins_failed"], failed);
    const double success = static_cast<double>(joined) / static_cast<double>(joined + failed);
    EXPECT_DOUBLE_EQ(summary["join_success"].get<double>(), success);
    EXPECT_DOUBLE_EQ(figures.at("join_success"), success);
    // The verdict's joins check holds the percent form, and joinSuccess on the loaded run gives
    // the share form of the same count.
    EXPECT_EQ((*check(run, "joins"))["value"].get<double>(), countJoins(run["nodes"]).percent());
    EXPECT_EQ(countJoins(run["nodes"]).share(), joinSuccess(a.run));

    // The logs' view, figure by figure.
    const json* all = linesRow(summary, "all");
    ASSERT_TRUE(all);
    // Three lines from "first" plus two from "after".
    EXPECT_EQ((*all)["lines"], 5);
    EXPECT_DOUBLE_EQ(figures.at("reliability_mean"), (*all)["reliability_mean"].get<double>());
    EXPECT_DOUBLE_EQ(figures.at("reliability_worst"), (*all)["reliability_min"].get<double>());
    // The figure is a share of lines, while the row holds the count of complete lines.
    EXPECT_DOUBLE_EQ(figures.at("complete_lines"), (*all)["complete"].get<double>() / 5.0);
    for (const char* key : {"mean_hops", "rmr", "shortest_mean", "stretch", "max_hops"}) {
        ASSERT_TRUE((*all)[key].is_number()) << key << " " << *all;
        EXPECT_DOUBLE_EQ(figures.at(key), (*all)[key].get<double>()) << key;
    }
    // The churned figures come from the after_churn row, not from the "all" row.
    EXPECT_DOUBLE_EQ(figures.at("churned_reliability_mean"), summary["after_churn"]["reliability_mean"].get<double>());
    EXPECT_DOUBLE_EQ(figures.at("churned_reliability_worst"), summary["after_churn"]["reliability_min"].get<double>());

    // Topology: the build snapshot's ring and the last snapshot's figures.
    const json* grown = nullptr;
    for (const json& t : summary["topology"]) {
        if (t["snapshot"] == "grown") grown = &t;
    }
    ASSERT_TRUE(grown);
    // A boolean in the summary becomes 1.0 or 0.0 as a figure.
    EXPECT_EQ(figures.at("built_ring_intact"), (*grown)["ring_intact"].get<bool>() ? 1.0 : 0.0);
    // Apart from built_ring_intact, topology figures come from the last snapshot's row.
    const json& last = summary["topology"].back();
    EXPECT_EQ(figures.at("ring_intact"), last["ring_intact"].get<bool>() ? 1.0 : 0.0);
    for (const char* key : {"ring_cycles", "components", "unreachable_pairs", "diameter", "mean_distance", "back_mismatch",
                            "dangling_next", "in_degree_max"}) {
        EXPECT_DOUBLE_EQ(figures.at(key), last[key].get<double>()) << key;
    }
    for (const auto& [cause, count] : summary["causes"]["misses"].items()) {
        std::string name = "misses_" + cause;
        // A cause with spaces maps to a figure name with underscores: "cut off" becomes
        // "misses_cut_off".
        std::replace(name.begin(), name.end(), ' ', '_');
        EXPECT_EQ(figures.at(name), count.get<double>()) << name;
    }

    // The lab's poll: the verdict's delivery checks, summary.json and
    // delivery_views.csv give the same worst line.
    const PolledDelivery polled = polledDelivery(run["lines"]);
    // Only lines of the step "first" are counted, matching the "first lines" expectation.
    const PolledDelivery polledFirst = polledDelivery(run["lines"], {"first"});
    ASSERT_TRUE(polled.worstPercent && polledFirst.worstPercent);
    EXPECT_EQ(polled.lines, 5u);
    EXPECT_EQ(polledFirst.lines, 3u);
    EXPECT_DOUBLE_EQ((*check(run, "every line"))["value"].get<double>(), *polled.worstPercent);
    EXPECT_DOUBLE_EQ((*check(run, "first lines"))["value"].get<double>(), *polledFirst.worstPercent);
    // The summary keeps shares from 0 to 1 while the poll gives percents, hence the factor of 100.
    EXPECT_NEAR(summary["delivery_views"]["polled_worst"].get<double>() * 100, *polled.worstPercent, 1e-9);
    EXPECT_NEAR(summary["delivery_views"]["polled_mean"].get<double>() * 100, *polled.meanPercent, 1e-9);
    EXPECT_DOUBLE_EQ(summary["delivery_views"]["logs_worst"].get<double>(), (*all)["reliability_min"].get<double>());
    const auto rows = labtest::readCsv(report / "delivery_views.csv");
    ASSERT_EQ(rows.size(), run["lines"].size());
    // Rows follow the order of run.json's lines one to one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& line = run["lines"][i];
        EXPECT_EQ(rows[i].at("polled_accepted_by"), std::to_string(line["accepted_by"].get<int>()));
        EXPECT_EQ(rows[i].at("polled_live_nodes"), std::to_string(line["live_nodes"].get<int>()));
        EXPECT_EQ(rows[i].at("phase"), line["phase"].get<std::string>());
        // The difference is logs_reliability minus polled_share; the 2e-4 slack allows for each
        // being rounded as text in the CSV.
        EXPECT_NEAR(std::stod(rows[i].at("difference")),
                    std::stod(rows[i].at("logs_reliability")) - std::stod(rows[i].at("polled_share")), 2e-4);
    }

    // run.json's own figures.
    for (const char* name : {"joins", "first lines", "every line"}) {
        // Each expectation becomes a figure named "expect:" plus its name, 1.0 when it passed.
        EXPECT_EQ(figures.at(std::string("expect:") + name), 1.0) << name;
    }
    EXPECT_EQ(figures.at("verdict_passed"), 1.0);
    // The run's length in seconds: an end_ms of 4500 would give 4.5.
    EXPECT_DOUBLE_EQ(figures.at("run_seconds"), run["end_ms"].get<double>() / 1000.0);
}

// ---------------------------------------------------------------------------
// The steps by what they did

StepInfo step(const std::string& name, const std::string& action, int64_t from, int64_t to) {
    // from is given twice and to once, and the two strings between action and times are left empty
    // in every case.
    return StepInfo{name, action, "", "", from, from, to};
}

TEST(RunSteps, FoundByActionAndOrder) {
    struct Case {
        const char* what;
        std::vector<StepInfo> steps;
        // A snapshot belongs to a snapshot step only when its ms lies within that step's span:
        // "p-1" at 5 falls before the step's 10 to 20 and is passed over.
        std::vector<std::pair<std::string, int64_t>> snapshots;  // name, ms
        RunSteps expected;
    };
    // In the second case the crash at 90 to 100 is the churn; "seen" at 52 lies within "look" at
    // 50 to 60, so it is the build's; "talk" comes before the churn, "talk2" and "talk3" after,
    // and with no snapshot after the churn the churned snapshot and its lines stay empty.
    const std::vector<Case> cases = {
        {"a run of the flags",
         {step("start", "start", 0, 10), step("build", "join", 10, 50), step("snapshot_built", "snapshot", 50, 60),
          step("lines", "lines", 60, 90), step("churn", "depart", 90, 100), step("snapshot_churned", "snapshot", 100, 110),
          step("lines_churned", "lines", 110, 130)},
         {{"built", 55}, {"churned", 105}},
         {"built", "churned", {"lines"}, {"lines_churned"}, {"lines_churned"}}},
        {"other names, a crash for the churn",
         {step("up", "start", 0, 10), step("grow", "join", 10, 50), step("look", "snapshot", 50, 60),
          step("talk", "lines", 60, 90), step("kill", "crash", 90, 100), step("talk2", "lines", 100, 120),
          step("talk3", "lines", 120, 130)},
         {{"seen", 52}},
         {"seen", "", {"talk"}, {"talk2", "talk3"}, {}}},
        {"a snapshot before the last join is not the build's",
         {step("a", "join", 0, 10), step("early", "snapshot", 10, 20), step("b", "join", 20, 30),
          step("late", "snapshot", 30, 40), step("l", "lines", 40, 50)},
         {{"early", 15}, {"late", 35}},
         {"late", "", {"l"}, {}, {}}},
        {"a snapshot after the churn is not the build's",
         {step("a", "join", 0, 10), step("l", "lines", 10, 20), step("c", "churn", 20, 30), step("s", "snapshot", 30, 40),
          step("l2", "lines", 40, 50)},
         {{"s", 35}},
         {"", "s", {}, {"l2"}, {"l2"}}},
        {"a periodic snapshot outside the step's span is not its",
         {step("a", "join", 0, 10), step("s", "snapshot", 10, 20), step("l", "lines", 20, 30)},
         {{"p-1", 5}, {"s", 12}},
         {"s", "", {"l"}, {}, {}}},
        {"lines after a later snapshot are typed on that one",
         {step("a", "join", 0, 10), step("s1", "snapshot", 10, 20), step("l1", "lines", 20, 30),
          step("s2", "snapshot", 30, 40), step("l2", "lines", 40, 50)},
         {{"s1", 15}, {"s2", 35}},
         {"s1", "", {"l1"}, {}, {}}},
        {"no steps: the flags' names",
         {},
         {{"built", 5}},
         {"built", "churned", {"lines"}, {"lines_churned"}, {"lines_churned"}}},
    };
    for (const Case& c : cases) {
        // Only steps and snapshots are set; finding the steps reads nothing else of the run.
        RunData run;
        run.steps = c.steps;
        for (const auto& [name, ms] : c.snapshots) {
            Snapshot s;
            s.name = name;
            s.ms = ms;
            run.snapshots.push_back(s);
        }
        // With no steps at all, the last case expects the flags' names even for the churned
        // snapshot, which this run never took.
        const RunSteps found = findRunSteps(run);
        EXPECT_EQ(found.builtSnapshot, c.expected.builtSnapshot) << c.what;
        EXPECT_EQ(found.churnedSnapshot, c.expected.churnedSnapshot) << c.what;
        EXPECT_EQ(found.buildLines, c.expected.buildLines) << c.what;
        EXPECT_EQ(found.churnedLines, c.expected.churnedLines) << c.what;
        EXPECT_EQ(found.churnedSnapshotLines, c.expected.churnedSnapshotLines) << c.what;
    }
}

// ---------------------------------------------------------------------------
// A comparison's x axis

const char* RecordedScenario = R"(seed = 7
[nodes]
count = 40
[timing]
quiet_ms = 300
[[group]]
name = "west"
first = 1
last = 20
[[step]]
name = "grow"
do = "join"
[[step]]
name = "drop"
do = "loss"
percent = 12.5
[[expect]]
name = "reach"
check = "delivery"
at_least = 95
)";

// A name is first looked up among the summary's parameters; otherwise a dotted path is read from
// the recorded scenario, with step, group and expect paths naming an entry before the key.
// Anything missing or not a number gives no value.
TEST(CompareX, AParameterOrAScenarioValue) {
    CompareEntry e;
    e.summary = {{"parameters", {{"nodes", 40}, {"loss", 12.5}, {"network", "namespace"}, {"burst", 0}}}};
    e.scenarioToml = RecordedScenario;
    const struct {
        const char* x;
        std::optional<double> expected;
    } cases[] = {
        {"nodes", 40}, {"loss", 12.5}, {"burst", 0}, {"network", {}},  // a parameter that is no number: the run's place
        {"nodes.count", 40},
        {"seed", 7},
        {"timing.quiet_ms", 300},
        {"step.drop.percent", 12.5},
        {"group.west.last", 20},
        {"expect.reach.at_least", 95},
        {"step.none.percent", {}},
        {"step.grow.do", {}},
        {"nodes.nothing", {}},
        {"leave", {}},  // neither a parameter of this run nor a scenario path
    };
    for (const auto& c : cases) EXPECT_EQ(comparisonX(e, c.x), c.expected) << c.x;
    // With a scenario that fails to parse, paths give nothing but plain parameters still resolve.
    e.scenarioToml = "not [ toml";
    EXPECT_EQ(comparisonX(e, "nodes.count"), std::nullopt);
    EXPECT_EQ(comparisonX(e, "nodes"), 40);
}

// In the second case both nodes and leave differ and nodes is chosen, so loss is tried before
// nodes and nodes before leave.
TEST(CompareX, WithoutOneTheFirstParameterThatDiffers) {
    auto entry = [](double loss, int nodes, int leave) {
        CompareEntry e;
        e.summary = {{"parameters", {{"loss", loss}, {"nodes", nodes}, {"leave", leave}, {"crash", 0}, {"burst", 0}}}};
        return e;
    };
    EXPECT_EQ(defaultComparisonX({entry(0, 10, 0), entry(5, 20, 0)}), "loss");
    EXPECT_EQ(defaultComparisonX({entry(0, 10, 0), entry(0, 20, 1)}), "nodes");
    EXPECT_EQ(defaultComparisonX({entry(0, 10, 0), entry(0, 10, 1)}), "leave");
    // When no parameter differs, no name is chosen.
    EXPECT_EQ(defaultComparisonX({entry(0, 10, 0), entry(0, 10, 0)}), "");
}

// ---------------------------------------------------------------------------
// The lab's poll over run.json's lines

TEST(PolledDelivery, TheWorstAndMeanShareOfTheChosenSteps) {
    // Shares per line are 8/8 = 100%, 6/8 = 75%, 3/6 = 50% and 0/0, counted as 0%; the fifth line
    // has no accepted count.
    const json lines = json::parse(R"([
        {"phase": "a", "accepted_by": 8, "live_nodes": 8},
        {"phase": "a", "accepted_by": 6, "live_nodes": 8},
        {"phase": "b", "accepted_by": 3, "live_nodes": 6},
        {"phase": "b", "accepted_by": 0, "live_nodes": 0},
        {"phase": "c", "accepted_by": null, "live_nodes": 8}
    ])");
    // Over all steps the four numbered lines give a worst of 0 and a mean of (100 + 75 + 50 + 0) /
    // 4 = 56.25; a step with no usable lines gives no worst and no mean.
    const struct {
        std::vector<std::string> steps;
        std::size_t lines;
        std::optional<double> worst, mean;
    } cases[] = {
        {{}, 4, 0, (100 + 75 + 50 + 0) / 4.0},
        {{"a"}, 2, 75, 87.5},
        {{"b"}, 2, 0, 25},
        {{"c"}, 0, {}, {}},  // a line without the poll's numbers is left out
        {{"none"}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        const PolledDelivery d = polledDelivery(lines, c.steps);
        EXPECT_EQ(d.lines, c.lines) << c.steps.size();
        EXPECT_EQ(d.worstPercent, c.worst) << c.lines;
        EXPECT_EQ(d.meanPercent, c.mean) << c.lines;
    }
}

}  // namespace
}  // namespace palaver::lab::test
