// palaver-lab sweep without running anything: the grid and its folders, the
// seeds, resume states, how a child's end is judged, the batch script, the
// Student-t intervals and the rule of --seeds auto.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyze_support.h"
#include "sweep/plan.h"
#include "sweep/runner.h"
#include "sweep/stats.h"

namespace palaver::lab::sweep {
namespace {

namespace fs = std::filesystem;
using palaver::labtest::writeText;
using palaver::test::TempDir;

// Builds a plan that sets only the varied parameters and the seed list; every other member keeps
// the value `SweepPlan` starts with, such as the default mode, no scenario and no fixed run
// arguments.
SweepPlan planOf(std::vector<Varied> vary, std::vector<uint64_t> seeds) {
    SweepPlan p;
    p.vary = std::move(vary);
    p.seeds.seeds = std::move(seeds);
    return p;
}

// Each task is one point of the grid paired with one seed. The seed varies innermost, and each
// task's folder nests one `name=value` level per varied parameter above `seed=N`.
TEST(SweepPlan, GridTimesSeedsAndTheirFolders) {
    struct Case {
        const char* what;
        SweepPlan plan;
        std::vector<std::string> dirs;
    };
    // Two parameters of two values each over two seeds give 2 × 2 × 2 = 8 tasks, with loss
    // outermost. In the last case "a/b c" becomes "a_b_c" while the dots of the address stay.
    const std::vector<Case> cases = {
        {"nothing varied", planOf({}, {1, 2}), {"seed=1", "seed=2"}},
        {"one parameter", planOf({{"loss", {"0", "2", "5"}}}, {7}), {"loss=0/seed=7", "loss=2/seed=7", "loss=5/seed=7"}},
        {"two parameters, the first outermost",
         planOf({{"loss", {"0", "5"}}, {"nodes", {"10", "20"}}}, {1, 2}),
         {"loss=0/nodes=10/seed=1", "loss=0/nodes=10/seed=2", "loss=0/nodes=20/seed=1", "loss=0/nodes=20/seed=2",
          "loss=5/nodes=10/seed=1", "loss=5/nodes=10/seed=2", "loss=5/nodes=20/seed=1", "loss=5/nodes=20/seed=2"}},
        {"a value no folder name can hold", planOf({{"first-address", {"127.1.0.1", "a/b c"}}}, {3}), {"first-address=127.1.0.1/seed=3", "first-address=a_b_c/seed=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Point> points = expandPoints(c.plan);
        const std::vector<Task> tasks = expandTasks(c.plan, points);
        std::vector<std::string> dirs;
        for (const Task& t : tasks) {
            dirs.push_back(t.dir);
            // `t.point` indexes into the points just expanded. Building the folder again from that
            // point and the task's seed must give the same text, so tasks and `taskDir` never
            // disagree.
            EXPECT_EQ(t.dir, taskDir(points[t.point], t.seed));
        }
        EXPECT_EQ(dirs, c.dirs);
    }
}

TEST(SweepPlan, ValuesThatShareAFolderAreRefused) {
    // The two values are distinct as text, yet the test expects them to need the same folder.
    // `expandPoints` must throw rather than put two points in one place.
    EXPECT_THROW(expandPoints(planOf({{"contact", {"a:1", "a@1"}}}, {1})), PlanError);
}

TEST(SweepPlan, EachRunGetsTheScenarioFixedOptionsItsValuesSeedAndFolder) {
    SweepPlan p = planOf({{"loss", {"0", "5"}}, {"nodes", {"10"}}}, {1});
    p.runArgs = {"--lines", "5", "--host-network"};
    const std::vector<Point> points = expandPoints(p);
    // Loss is outermost and nodes has one value, so `points[1]` is loss=5, nodes=10. The fixed
    // arguments come first, then each varied value as `--name value` in plan order, then `--seed`
    // and `--out`.
    EXPECT_EQ(runArguments(p, points[1], 9, "/d/loss=5/nodes=10/seed=9"),
              (std::vector<std::string>{"--lines", "5", "--host-network", "--loss", "5", "--nodes", "10", "--seed", "9",
                                        "--out", "/d/loss=5/nodes=10/seed=9"}));
    // With a scenario file, the varied names are the file's values, set by path.
    SweepPlan f = planOf({{"nodes.count", {"10", "20"}}, {"step.cut.at", {"5"}}}, {1});
    f.scenario = "/s/churn.toml";
    f.runArgs = {"--set", "timing.quiet_ms=500"};
    // With a scenario file the path leads, then the fixed arguments, then one `--set path=value`
    // per varied name. `expandPoints(f)[1]` is nodes.count=20 with step.cut.at=5.
    EXPECT_EQ(runArguments(f, expandPoints(f)[1], 3, "/d/x"),
              (std::vector<std::string>{"/s/churn.toml", "--set", "timing.quiet_ms=500", "--set", "nodes.count=20", "--set",
                                        "step.cut.at=5", "--seed", "3", "--out", "/d/x"}));
}

// The mode picks each run's command and is no option of it; a plan keeps
// it in sweep.json only where it is not the default, so that the folders of
// plans made before it resume as they were.
TEST(SweepPlan, TheModePicksTheCommandOfEachRun) {
    // Varying mode with values "real" and "sim" still gives it a folder level, as the next checks
    // show.
    SweepPlan p = planOf({{"mode", {"real", "sim"}}, {"nodes", {"10"}}}, {1});
    const std::vector<Point> points = expandPoints(p);
    ASSERT_EQ(points.size(), 2U);
    EXPECT_EQ(points[1].dir, "mode=sim/nodes=10");
    // The mode becomes the subcommand, "run" or "sim", instead of being passed on. That is why the
    // arguments checked below hold no `--mode`.
    EXPECT_EQ(runCommand(p, points[0]), "run");
    EXPECT_EQ(runCommand(p, points[1]), "sim");
    EXPECT_EQ(runArguments(p, points[1], 2, "/d"),
              (std::vector<std::string>{"--nodes", "10", "--seed", "2", "--out", "/d"}));

    SweepPlan fixed = planOf({{"nodes", {"10"}}}, {1});
    // A plan left at the default mode writes no "mode" key at all.
    EXPECT_FALSE(planJson(fixed).contains("mode"));
    EXPECT_EQ(runCommand(fixed, expandPoints(fixed)[0]), "run");
    fixed.mode = "sim";
    EXPECT_EQ(runCommand(fixed, expandPoints(fixed)[0]), "sim");
    // A mode other than the default survives the round trip through JSON.
    EXPECT_EQ(planFromJson(planJson(fixed)).mode, "sim");
    nlohmann::json broken = planJson(fixed);
    broken["mode"] = "virtual";
    // Reading JSON with a mode other than real or sim throws `PlanError`.
    EXPECT_THROW(planFromJson(broken), PlanError);
}

// Both ends are included, so `seedRange(1, 100000)` holds 100000 seeds. It builds the expected
// list for the largest range allowed.
std::vector<uint64_t> seedRange(uint64_t first, uint64_t last) {
    std::vector<uint64_t> seeds;
    for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
    return seeds;
}

TEST(SweepPlan, SeedsAndVaryText) {
    struct SeedCase {
        const char* text;
        std::vector<uint64_t> seeds;  // empty: refused
    };
    // Ranges include both ends and may be joined by commas. A seed given twice, as 2 in "1-3,2",
    // is refused. "0-100000" spans 100001 seeds, one more than a range may hold, so it fails like
    // "1-100001".
    const std::vector<SeedCase> seeds = {
        {"1-3", {1, 2, 3}},
        {"7", {7}},
        {"1-2,9", {1, 2, 9}},
        {"4-4", {4}},
        {"5-1", {}},  // backwards
        {"1-3,2", {}},
        {"x", {}},
        {"", {}},
        {"1-", {}},
        {"-3", {}},
        {"1,,2", {}},
        // A range holds at most 100000 seeds.
        {"1-100000", seedRange(1, 100000)},
        {"1-100001", {}},
        {"0-100000", {}},
    };
    for (const SeedCase& c : seeds) {
        SCOPED_TRACE(c.text);
        // No valid text yields an empty seed list, so an empty expectation stands for a refusal.
        if (c.seeds.empty()) {
            EXPECT_THROW(parseSeeds(c.text), PlanError);
        } else {
            EXPECT_EQ(parseSeeds(c.text), c.seeds);
        }
    }
    struct VaryCase {
        const char* text;
        bool ok;
        const char* name;
        std::size_t values;
    };
    // A leading "--" is dropped from the name, so "--nodes=10" varies nodes. A missing '=', an
    // empty name, an empty value anywhere and a repeated value are each refused.
    const std::vector<VaryCase> vary = {
        {"loss=0,2,5", true, "loss", 3},
        {"--nodes=10", true, "nodes", 1},
        {"loss=", false, "", 0},
        {"loss", false, "", 0},
        {"=1", false, "", 0},
        {"loss=1,,2", false, "", 0},
        {"loss=1,1", false, "", 0},
        {"loss=1,", false, "", 0},
    };
    for (const VaryCase& c : vary) {
        SCOPED_TRACE(c.text);
        if (!c.ok) {
            EXPECT_THROW(parseVary(c.text), PlanError);
            continue;
        }
        const Varied v = parseVary(c.text);
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.values.size(), c.values);
    }
}

// Under `--seeds auto` the seeds are chosen while the sweep runs, so the file keeps them per
// point, together with the reason each point stopped, instead of a task list.
TEST(SweepPlan, SweepFileKeepsThePlanAndThePointsSeeds) {
    TempDir dir;
    SweepPlan p = planOf({{"loss", {"0", "5"}}}, {});
    p.seeds.automatic = true;
    p.seeds.target = "reliability_mean";
    p.seeds.ciWidth = 0.05;
    p.runArgs = {"--nodes", "50"};
    SweepFile f = newSweepFile(p);
    // Index 1 is the point loss=5, the second value of the only varied parameter.
    f.pointSeeds[1] = {1, 2, 3};
    f.stopped[1] = "CI width 0.01 < 0.05 after 3 runs";
    writeSweepFile(dir.path(), f);
    const SweepFile back = readSweepFile(dir.path());
    EXPECT_EQ(planJson(back.plan), planJson(p));
    EXPECT_EQ(back.pointSeeds, f.pointSeeds);
    EXPECT_EQ(back.stopped, f.stopped);
    EXPECT_TRUE(back.tasks.empty());  // --seeds auto has no task list

    writeText(dir / "sweep.json", "{\"plan\": {\"vary\": 3}}");
    // A plan whose "vary" is a number instead of a list must fail to read with `PlanError` and not
    // with some other exception.
    EXPECT_THROW(readSweepFile(dir.path()), PlanError);
}

// A run's state is read from its folder `seed=1` and from two siblings beside it, `seed=1.log` and
// `seed=1.result.json`. Complete needs a `run.json` that parses and has `end_ms`. A result with ok
// false makes the run Failed even when `run.json` is complete. Any other leftover makes it CutOff,
// and having no files at all makes it Missing.
TEST(SweepResume, StateOfEachRunFolder) {
    TempDir dir;
    const std::string complete = "{\"seed\": 1, \"nodes\": [], \"end_ms\": 900}";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative to the point folder
        RunState state;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, RunState::Missing},
        {"complete", {{"seed=1/run.json", complete}}, RunState::Complete},
        {"complete, recorded", {{"seed=1/run.json", complete}, {"seed=1.result.json", "{\"ok\": true}"}}, RunState::Complete},
        {"run.json without its end", {{"seed=1/run.json", "{\"seed\": 1, \"nodes\": []}"}}, RunState::CutOff},
        {"run.json cut off while written", {{"seed=1/run.json", complete.substr(0, 20)}}, RunState::CutOff},
        {"logs only", {{"seed=1/127.77.0.1@50000.txt", "x"}}, RunState::CutOff},
        {"output only", {{"seed=1.log", "starting"}}, RunState::CutOff},
        {"failed", {{"seed=1.log", "x"}, {"seed=1.result.json", "{\"ok\": false, \"reason\": \"exit status 3\"}"}}, RunState::Failed},
        {"failed though run.json is complete",
         {{"seed=1/run.json", complete}, {"seed=1.result.json", "{\"ok\": false, \"reason\": \"killed by signal 11\"}"}},
         RunState::Failed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case gets its own point folder, p0 to p8, so the files of one case cannot change
        // the state seen by another.
        const fs::path point = dir / ("p" + std::to_string(i));
        fs::create_directories(point);
        for (const auto& [name, text] : cases[i].files) writeText(point / name, text);
        EXPECT_EQ(runState(point / "seed=1"), cases[i].state);
    }
    // p7 is the "failed" case, whose reason is taken from the "reason" field of its result file.
    EXPECT_EQ(failureReason(dir / "p7" / "seed=1"), "exit status 3");
}

// `classifyRun` returns an empty string when a child went through, and otherwise a reason ending
// in the last output it was given. Exit 0 or 1 passes only with a complete `run.json`. Exit 2
// always fails. A time-out is reported as such even though the child was killed by signal 9.
TEST(SweepResume, HowAChildsEndIsJudged) {
    struct Case {
        const char* what;
        int status, signal;
        bool timedOut, complete;
        std::string reason;  // "" went through
    };
    const std::vector<Case> cases = {
        {"exit 0 with run.json", 0, 0, false, true, ""},
        {"exit 1 with run.json: expectations that did not hold", 1, 0, false, true, ""},
        {"exit 1 without run.json: could not run", 1, 0, false, false, "exit status 1 without a complete run.json: last"},
        {"exit 0 without run.json", 0, 0, false, false, "exit status 0 without a complete run.json: last"},
        {"refused options", 2, 0, false, false, "exit status 2: last"},
        {"exit 2 even with run.json", 2, 0, false, true, "exit status 2: last"},
        {"crashed", -1, 11, false, false, "killed by signal 11: last"},
        {"over the time limit", -1, 9, true, false, "stopped after the time limit of 60 s: last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classifyRun(c.status, c.signal, c.timedOut, 60, c.complete, "last"), c.reason);
    }
}

TEST(SweepSlurm, BatchScriptRunsTheOpenTasksAsAnArray) {
    SweepPlan p = planOf({{"loss", {"0", "5"}}}, {1, 2, 3, 4, 5});
    p.timeLimitS = 130;
    const SweepFile f = newSweepFile(p);
    // The open task indices 0, 1, 2, 5, 7 and 8 are joined into runs of consecutive numbers,
    // giving "0-2,5,7-8". The sweep path, which holds a space, is single-quoted in the exec line.
    const std::string script = slurmScript(f, "/data/my sweep", "/opt/palaver-lab", {0, 1, 2, 5, 7, 8});
    EXPECT_NE(script.find("#SBATCH --array=0-2,5,7-8\n"), std::string::npos) << script;
    // 130 s rounds up to 3 minutes, and one more minute is added, so the limit is 4. Likewise 3600
    // s gives 61.
    EXPECT_NE(script.find("#SBATCH --time=4\n"), std::string::npos) << script;  // 3 minutes of run, 1 of analysis
    EXPECT_NE(script.find("exec '/opt/palaver-lab' sweep --task \"$SLURM_ARRAY_TASK_ID\" '/data/my sweep'\n"),
              std::string::npos)
        << script;
}

TEST(SweepStats, StudentTIntervalsAgainstTables) {
    struct Case {
        std::size_t df;
        double t;
    };
    // These are two-sided 95% quantiles of Student's t for the given degrees of freedom. At df
    // 1000 the value is already close to the normal quantile.
    for (const Case& c : std::vector<Case>{{1, 12.706}, {4, 2.776}, {29, 2.045}, {1000, 1.962}}) {
        SCOPED_TRACE(c.df);
        EXPECT_NEAR(tQuantile95(c.df), c.t, 0.0005);
    }
    struct Sample {
        std::vector<double> values;
        double mean, sd, ci95;
    };
    // The values 1 to 30: mean 15.5, and under the n - 1 divisor an sd of sqrt(30 × 31 / 12).
    std::vector<double> thirty;
    for (int i = 1; i <= 30; ++i) thirty.push_back(i);
    // sd of 1..30 = sqrt(30 * 31 / 12) = 8.8034; ci95 = 2.045 * 8.8034 / sqrt(30).
    const std::vector<Sample> samples = {
        {{0.25, 0.75}, 0.5, 0.353553, 12.706 * 0.353553 / std::sqrt(2.0)},
        {{1, 2, 3, 4, 5}, 3, 1.581139, 2.776 * 1.581139 / std::sqrt(5.0)},
        {thirty, 15.5, 8.803408, 2.045 * 8.803408 / std::sqrt(30.0)},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.values.size());
        const Summary sum = summarize(s.values);
        EXPECT_EQ(sum.n, s.values.size());
        EXPECT_NEAR(sum.mean, s.mean, 1e-9);
        EXPECT_NEAR(sum.sd, s.sd, 1e-5);
        EXPECT_NEAR(sum.ci95, s.ci95, 0.002);
        // Every sample is in ascending order, so the minimum is its first value and the maximum
        // its last.
        EXPECT_EQ(sum.min, s.values.front());
        EXPECT_EQ(sum.max, s.values.back());
    }
    const Summary one = summarize({0.7});
    EXPECT_EQ(one.mean, 0.7);
    // With one value n - 1 is 0, so the spread and the interval are NaN rather than zero, while
    // the mean still holds the value.
    EXPECT_TRUE(std::isnan(one.sd));
    EXPECT_TRUE(std::isnan(one.ci95));
    // An empty sample gives a Summary with n 0 and no exception.
    EXPECT_EQ(summarize({}).n, 0u);
}

// Welch's test against values worked out independently (the t density
// integrated numerically): equal spreads (df is then 2 (n - 1)), unequal
// spreads and sizes, and a difference well inside the spread.
TEST(SweepStats, WelchTestAgainstWorkedValues) {
    struct Case {
        std::vector<double> a, b;
        double difference, t, df, p;
    };
    // The difference is mean(b) − mean(a). In the first case both variances are 2.5, so the
    // standard error is √(2.5/5 + 2.5/5) = 1, t = 2 / 1 = 2 and df = 8.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5}, {3, 4, 5, 6, 7}, 2, 2.0, 8.0, 0.080516},
        {{10, 12, 14}, {20, 30, 40, 50, 60}, 28, 3.908034, 4.210190, 0.015796},
        {{0.9, 0.95, 1.0, 0.92}, {0.91, 0.97, 0.99, 0.93}, 0.0075, 0.264135, 5.825396, 0.800771},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const WelchTest w = welch(summarize(c.a), summarize(c.b));
        EXPECT_NEAR(w.difference, c.difference, 1e-9);
        EXPECT_NEAR(w.t, c.t, 1e-5);
        EXPECT_NEAR(w.df, c.df, 1e-5);
        EXPECT_NEAR(w.p, c.p, 1e-5);
        // The test is symmetric: swapping the sides turns only the sign.
        const WelchTest back = welch(summarize(c.b), summarize(c.a));
        EXPECT_NEAR(back.t, -c.t, 1e-5);
        // p must match to 1e-12, much tighter than the tolerance used against the worked values.
        EXPECT_NEAR(back.p, w.p, 1e-12);
    }
    // Without spread: equal means agree, different ones differ.
    EXPECT_EQ(welch(summarize({1, 1, 1}), summarize({1, 1})).p, 1.0);
    const WelchTest apart = welch(summarize({1, 1, 1}), summarize({2, 2}));
    EXPECT_EQ(apart.p, 0.0);
    // With zero spread and different means, p is exactly 0, and t takes the sign of b − a, here
    // positive.
    EXPECT_GT(apart.t, 0);
    // One run a side gives a difference but no test.
    const WelchTest thin = welch(summarize({1}), summarize({3, 4}));
    // The difference is still the gap of the means, 3.5 − 1 = 2.5, but one value gives no spread,
    // so p is NaN.
    EXPECT_EQ(thin.difference, 2.5);
    EXPECT_TRUE(std::isnan(thin.p));
    // A side with no values has no mean, so even the difference is NaN.
    EXPECT_TRUE(std::isnan(welch(summarize({}), summarize({1, 2})).difference));
}

// A synthetic metric: mean 0.8 with a spread of about 0.1, the same stream
// for every call.
std::vector<double> syntheticMetric(std::size_t n, double spread) {
    std::vector<double> v;
    // The fixed start makes each call give the same stream, so every case below sees the same
    // numbers.
    uint64_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, so this step is well defined however large the
        // state grows.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, and dividing by 2^53 gives the fraction noted.
        const double u = static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
        // A uniform value on [−1, 1) has sd 1/√3, so scaling by √3 makes the sd equal to `spread`
        // around 0.8.
        v.push_back(0.8 + spread * (2 * u - 1) * std::sqrt(3.0));
    }
    return v;
}

TEST(SweepStats, SeedsAutoStopsAtTheWidth) {
    struct Case {
        const char* what;
        double spread, width;
        int maxSeeds;
        bool byWidth;  // else by --max-seeds
    };
    const std::vector<Case> cases = {
        {"narrow enough after a few", 0.1, 0.2, 100, true},
        {"needs many", 0.1, 0.05, 100, true},
        {"never narrow enough", 0.1, 0.01, 12, false},
        {"no spread: stops at the first seeds", 0.0, 0.01, 100, true},
    };
    // 200 values are more than any case here can draw, since each caps its seeds at 100 or fewer.
    const std::vector<double> stream = syntheticMetric(200, 0.1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With no spread every value is 0.8, so the interval has width 0 from the first pair on.
        const std::vector<double> all = c.spread > 0 ? stream : std::vector<double>(200, 0.8);
        // The rule takes the wanted width, 3 and the case's seed cap, which bounds the number of
        // values checked below.
        AutoRule rule{c.width, 3, c.maxSeeds};
        std::vector<double> values;
        AutoStep step;
        int rounds = 0;
        // No run fails here, so the launched count passed is just `values.size()`. The round cap
        // ends the loop if a rule never stops, instead of leaving the test hanging.
        while (!(step = autoStep(values, static_cast<int>(values.size()), rule)).stop && ++rounds < 1000) {
            ASSERT_GE(step.more, 1);
            for (int k = 0; k < step.more; ++k) values.push_back(all[values.size()]);
        }
        ASSERT_TRUE(step.stop);
        const Summary s = summarize(values);
        EXPECT_LE(values.size(), static_cast<std::size_t>(c.maxSeeds));
        if (c.byWidth) {
            // `ci95` is a half-width, so the full interval, twice it, is what must fall below the
            // wanted width.
            EXPECT_LT(2 * s.ci95, c.width);
            EXPECT_NE(step.reason.find("CI width"), std::string::npos) << step.reason;
            // Not far past the first sample size whose interval is narrow enough.
            std::size_t first = 2;
            // This finds the smallest prefix of the stream whose interval is already narrow
            // enough. `autoStep` may add several seeds per step, but it must not go past twice
            // that size, or past 3 when that is larger.
            while (first < all.size() && !(2 * summarize({all.begin(), all.begin() + static_cast<long>(first)}).ci95 < c.width)) {
                ++first;
            }
            EXPECT_LE(values.size(), std::max<std::size_t>(3, 2 * first));
        } else {
            // When the width is never reached, the rule stops exactly at the cap with the interval
            // still too wide, and the reason names `--max-seeds`.
            EXPECT_EQ(values.size(), static_cast<std::size_t>(c.maxSeeds));
            EXPECT_GE(2 * s.ci95, c.width);
            EXPECT_NE(step.reason.find("--max-seeds 12"), std::string::npos) << step.reason;
        }
    }
    // Failed runs use up seeds: launched counts them, values do not.
    const AutoStep afterFailures = autoStep({0.5}, 20, AutoRule{0.1, 3, 20});
    EXPECT_TRUE(afterFailures.stop);
    EXPECT_NE(afterFailures.reason.find("too few"), std::string::npos) << afterFailures.reason;
}

}  // namespace
}  // namespace palaver::lab::sweep
