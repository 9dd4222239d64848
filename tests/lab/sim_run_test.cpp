// palaver-lab sim over a small scenario (a dozen nodes, loss on one type, a
// partition and its heal): run twice it leaves the same folder, file for
// file, apart from what the computer took; run on real nodes it reaches the
// same verdict and the same figures that the topology alone decides. (With
// every walk step lost no join completes, in either mode: each newcomer
// reaches the ring but its greeting never comes back.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "run_support.h"

namespace palaver::lab::test {
namespace {

using json = nlohmann::json;

const char* const SmallScenario = R"(seed = 4
[nodes]
count = 12
first_address = "127.66.0.1"
[[group]]
name = "west"
first = 1
last = 6
[[group]]
name = "east"
rest = true
[[step]]
name = "start"
do = "start"
[[step]]
name = "no_walks"
do = "loss"
percent = 100
types = "L"
[[step]]
name = "build"
do = "join"
[[step]]
name = "before"
do = "lines"
count = 2
when = "quiet"
within = 20
[[step]]
name = "cut"
do = "partition"
groups = ["west", "east"]
[[step]]
name = "during"
do = "lines"
count = 2
when = "quiet"
within = 20
[[step]]
name = "heal"
do = "heal"
[[step]]
name = "after"
do = "lines"
count = 2
when = "quiet"
within = 20
[[expect]]
name = "before reaches all"
check = "delivery"
steps = ["before"]
at_least = 100
[[expect]]
name = "during stays on its side"
check = "delivery"
steps = ["during"]
at_most = 50
[[expect]]
name = "after reaches all"
check = "delivery"
steps = ["after"]
at_least = 100
[[expect]]
name = "every join completed"
check = "joins"
at_least = 100
)";

// Every file of a folder by its path inside it.
std::map<std::string, std::string> filesOf(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readFile(e.path()).value_or("");
    }
    return files;
}

// run.json without what the computer took (its one place) and where the run
// was asked to go.
json withoutTheComputer(json r) {
    EXPECT_TRUE(r.contains("computer"));
    EXPECT_FALSE(r["phases"][0].contains("cpu_ms")) << "kept apart";
    r.erase("computer");
    r.erase("command_line");
    return r;
}

TEST(Sim, TheSameScenarioAndSeedGiveTheSameFolderAndTheVerdictOfRealNodes) {
    TempDir logs;
    const fs::path file = logs / "small.toml";
    std::ofstream(file) << SmallScenario;
    const Finished a = runLab({"sim", file.string(), "--out", (logs / "a").string()}, logs, "a");
    const Finished b = runLab({"sim", file.string(), "--out", (logs / "b").string()}, logs, "b");
    ASSERT_EQ(a.status, 1) << a.out << a.err;
    ASSERT_EQ(b.status, 1) << b.out << b.err;
    EXPECT_NE(a.out.find("palaver-lab sim: 12 nodes on a simulated network"), std::string::npos) << a.out;

    std::map<std::string, std::string> fa = filesOf(logs / "a"), fb = filesOf(logs / "b");
    ASSERT_TRUE(fa.contains("run.json"));
    EXPECT_EQ(withoutTheComputer(json::parse(fa["run.json"])), withoutTheComputer(json::parse(fb["run.json"])));
    fa.erase("run.json");
    fb.erase("run.json");
    EXPECT_EQ(fa.size(), 2 * 12 + 3U) << "each node's log and closing report, drops.csv, accepts.csv, load.csv";
    EXPECT_EQ(fa, fb);

    const json sim = runRecord(logs / "a");
    EXPECT_EQ(sim["mode"], "sim");
    EXPECT_GT(sim["drops"]["logged"].get<int>(), 0) << "the walks' loss and the partition dropped datagrams";
    EXPECT_EQ(sim["drops"]["logged"], sim["drops"]["counted"]);
    const std::string drops = fa["drops.csv"];
    EXPECT_NE(drops.find(",partition,"), std::string::npos);
    EXPECT_NE(drops.find(",loss,"), std::string::npos);

    // The analyzer reads the folder, what the computer took included.
    const Finished analyzed =
        runLab({"analyze", (logs / "a").string(), "--out", (logs / "report").string(), "--no-pictures"}, logs, "analyze");
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    const std::string phases = readFile(logs / "report" / "phases.csv").value_or("");
    const json took = sim["computer"]["phases"][0];
    EXPECT_NE(phases.find("start,0,0,0," + took["cpu_ms"].dump() + "," + took["peak_rss_kib"].dump()), std::string::npos)
        << phases;

    // The same file on real nodes, in a private network namespace.
    const Finished real = runLab({"run", file.string(), "--out", (logs / "real").string()}, logs, "real");
    ASSERT_EQ(real.status, 1) << real.out << real.err;
    const json r = runRecord(logs / "real");
    EXPECT_EQ(r["mode"], "real");
    ASSERT_EQ(sim["verdict"]["checks"].size(), r["verdict"]["checks"].size());
    for (std::size_t k = 0; k < r["verdict"]["checks"].size(); ++k) {
        EXPECT_EQ(sim["verdict"]["checks"][k]["pass"], r["verdict"]["checks"][k]["pass"]) << r["verdict"]["checks"][k];
        EXPECT_EQ(sim["verdict"]["checks"][k]["measured"], r["verdict"]["checks"][k]["measured"])
            << "delivery shares and joins are the topology's";
    }
    EXPECT_EQ(sim["lines"].size(), r["lines"].size());
}

TEST(Sim, WhatOnlyRealNodesCanDoIsRefused) {
    TempDir logs;
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--contact", "127.0.0.1:5000"},
                                                  std::vector<std::string>{"--host-network"}}) {
        std::vector<std::string> args{"sim", "--nodes", "3", "--out", (logs / "x").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Finished f = runLab(args, logs);
        EXPECT_EQ(f.status, 2) << f.err;
        EXPECT_NE(f.err.find("palaver-lab sim:"), std::string::npos) << f.err;
        EXPECT_FALSE(fs::exists(logs / "x" / "run.json"));
    }
}

}  // namespace
}  // namespace palaver::lab::test
