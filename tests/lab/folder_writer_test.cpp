// The run folder's own files written from plain data: accepts.csv's
// originators kept to plain words, load.csv's empty columns, drops.csv's
// check against the rules' counter and run.json's fields in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/folder_writer.h"
#include "test_support.h"

namespace palaver::lab {
namespace {

using Json = nlohmann::ordered_json;
using palaver::test::readFile;
using palaver::test::TempDir;

// Life 1, sequence 7 and TTL 3 are fixed, so a row's varying columns are ms, the node name picked
// by index from the names passed to acceptsCsv, and the originator.
AcceptStamp stamp(int64_t ms, std::size_t node, const std::string& originator) {
    return AcceptStamp{ms, node, 1, originator, 7, 3};
}

TEST(RunFolderWriter, AcceptsCsvKeepsOriginatorsToPlainWords) {
    struct Case {
        const char* what;
        std::string originator;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"an address", "10.0.0.1:5000", "10.0.0.1:5000"},
        {"a comma would add a column", "a,b", "a?b"},
        {"a quote would open a field", "a\"b", "a?b"},
        {"a line break would add a row", "a\nb\r", "a?b?"},
        {"blanks and control bytes", std::string("a b\0\t", 5), "a?b??"},
        {"bytes past ASCII", "\xc3\xa9t\x7f", "??t?"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        // Node index 1 selects "n2" from the names, and the row's last column is the stamp's 5 ms.
        EXPECT_EQ(acceptsCsv({stamp(5, 1, c.originator)}, {"n1", "n2"}),
                  "node,life,originator,sequence,ttl,ms\nn2,1," + c.written + ",7,3,5\n")
            << c.what;
    }
}

TEST(RunFolderWriter, AcceptsCsvInTimeOrderStableAmongEqualStamps) {
    // Rows are ordered by ms; among equal stamps the input order holds: at 4 ms "a" comes before
    // "b", and at 9 ms "c" before "d".
    const std::string text = acceptsCsv({stamp(9, 0, "c"), stamp(4, 1, "a"), stamp(9, 1, "d"), stamp(4, 0, "b")}, {"x", "y"});
    EXPECT_EQ(text, "node,life,originator,sequence,ttl,ms\ny,1,a,7,3,4\nx,1,b,7,3,4\nx,1,c,7,3,9\ny,1,d,7,3,9\n");
}

TEST(RunFolderWriter, AcceptsWithoutStampsLeavesNoFile) {
    TempDir dir;
    // With no stamps at all, the record says nothing was recorded and no file is left behind,
    // unlike an empty list, which would still be a recording.
    const Json none = writeAccepts(dir.path(), std::nullopt, {"x"});
    EXPECT_EQ(none["recorded"], false);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "accepts.csv"));
    const Json some = writeAccepts(dir.path(), std::vector<AcceptStamp>{stamp(1, 0, "o")}, {"x"});
    // The record keeps its keys in the order file, rows, which ordered_json makes visible in
    // dump().
    EXPECT_EQ(some.dump(), R"({"file":"accepts.csv","rows":1})");
    EXPECT_EQ(readFile(dir.path() / "accepts.csv").value_or(""), "node,life,originator,sequence,ttl,ms\nx,1,o,7,3,1\n");
}

// The node column is the index plus one (0 → 1, 2 → 3, 3 → 4). A cpuMs of -1 leaves only cpu_ms
// empty, and counters that are nullopt leave sent, received and cpu_ms all empty.
TEST(RunFolderWriter, LoadCsvRows) {
    NodeCounters read;
    read.sent = 12;
    read.received = 34;
    read.cpuMs = 0;
    NodeCounters unread = read;
    unread.cpuMs = -1;
    LoadCsv load;
    load.add("s1", 0, 1, "10.0.0.1:5000", read);
    load.add("end", 2, 2, "10.0.0.3:5000", unread);
    load.add("end", 3, 1, "10.0.0.4:5000", std::nullopt);
    // Nodes from 1 as run.json numbers them; a CPU time of 0 ms is a reading.
    EXPECT_EQ(load.text(),
              "snapshot,node,life,address,sent,received,cpu_ms\n"
              "s1,1,1,10.0.0.1:5000,12,34,0\n"
              "end,3,2,10.0.0.3:5000,12,34,\n"
              "end,4,1,10.0.0.4:5000,,,\n");
    TempDir dir;
    // write() reports the file it wrote and its three rows.
    EXPECT_EQ(load.write(dir.path()).dump(), R"({"file":"load.csv","rows":3})");
    EXPECT_EQ(readFile(dir.path() / "load.csv").value_or(""), load.text());
}

TEST(RunFolderWriter, DropsRecordChecksTheCounter) {
    DropRecord r;
    r.ms = 3;
    r.rule = "loss";
    struct Case {
        const char* what;
        DropTotals totals;
        Json counted;
        Json difference;
        Json group;
        std::string warning;  // on standard error, a part of it
    };
    // records, overruns, counted, counter error, recorded, reason; networks
    DropTotals same{{{r, r}, 0, 2, "", true, ""}, 1};
    DropTotals fewer{{{r}, 5, 3, "", true, ""}, 2};
    DropTotals unknown{{{r}, 0, std::nullopt, "no nft", true, ""}, 1};
    DropTotals unlogged{{{}, 0, 4, "", false, "no log"}, 1};
    // same: 2 logged, 2 counted, difference 0 and no warning. fewer: 1 logged, 3 counted, -2, and
    // the warning cites the 5 overruns. unknown: counted and difference are null, and the warning
    // says the file is unchecked. unlogged: the count of 4 stays, but difference and group are
    // null, since no log group held the drops.
    const std::vector<Case> cases = {
        {"as many logged as counted", same, 2, 0, DropLogGroup, ""},
        {"fewer logged than counted", fewer, 3, -2, DropLogGroup, "drops.csv holds 1 dropped datagrams but the rules counted 3 (-2; 5 times"},
        {"counter unknown", unknown, nullptr, nullptr, DropLogGroup, "cannot be read (no nft): drops.csv is unchecked"},
        {"drops not logged", unlogged, 4, nullptr, nullptr, "the rules dropped 4 datagrams that drops.csv cannot list (no log)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The warnings go to standard error, so it is captured around writeDrops alone.
        testing::internal::CaptureStderr();
        const Json record = writeDrops(dir.path(), c.totals);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(record["counted"], c.counted) << c.what;
        EXPECT_EQ(record["difference"], c.difference) << c.what;
        EXPECT_EQ(record["group"], c.group) << c.what;
        EXPECT_EQ(record["logged"], c.totals.drops.records.size()) << c.what;
        EXPECT_EQ(record["networks"], c.totals.networks) << c.what;
        if (c.warning.empty()) {
            EXPECT_EQ(err, "") << c.what;
        } else {
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
        }
        const std::string csv = readFile(dir.path() / "drops.csv").value_or("");
        // drops.csv is written in every case, with its header even when nothing was logged. The
        // cases hold at most two records, each equal to `r`, so the expected text is built from
        // zero, one or two copies of r's row.
        EXPECT_EQ(csv, dropsCsvHeader() + std::string(c.totals.drops.records.empty() ? "" : dropsCsvRow(r)) +
                           (c.totals.drops.records.size() > 1 ? dropsCsvRow(r) : ""))
            << c.what;
    }
}

// runJson returns an ordered_json, so the order of its top-level keys is part of what is checked.
TEST(RunFolderWriter, RunJsonFieldsInOrder) {
    Scenario s;
    s.nodes = 2;
    ScenarioGroup all;
    all.name = "all";
    all.members = {0, 1};
    s.groups = {all};
    RunRecord r;
    r.network = "namespace";
    r.slots.resize(2);
    r.slots[0].address = Address{"10.0.0.1", 5000};
    r.slots[1].address = Address{"10.0.0.2", 5000};
    Life first;
    first.join = JoinOutcome::First;
    Life crashed;
    crashed.join = JoinOutcome::Failed;
    crashed.fate = Fate::Crashed;
    Life second;
    second.number = 2;
    second.dir = "life2";
    r.slots[1].lives = {crashed, second};
    r.slots[0].lives = {first};
    r.sites = {NodeSite{0, "h"}, NodeSite{1, "k"}};
    r.endMs = 99;
    const Json j = runJson(s, r);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"lab_version", "mode", "command_line", "seed", "parameters", "scenario", "groups", "nodes", "lines", "phases", "steps", "snapshots", "network_changes", "churn", "end_health", "drops", "accepts", "load", "verdict", "hold", "end_ms"}));
    // Group members are slot indexes, written as their addresses in "address@port" form.
    EXPECT_EQ(j["groups"].dump(), R"({"all":["10.0.0.1@5000","10.0.0.2@5000"]})");
    // One entry per life, across slots in order: the single life of slot 0, then the crashed life
    // and the second life of slot 1.
    ASSERT_EQ(j["nodes"].size(), 3u);
    EXPECT_EQ(j["nodes"][0]["join"], "first");
    EXPECT_EQ(j["nodes"][0]["fate"], "alive");
    EXPECT_EQ(j["nodes"][1]["join"], "failed");
    EXPECT_EQ(j["nodes"][1]["fate"], "crashed");
    // Slot 1 is node 2 (numbered from 1), and its host comes from the site recorded for index 1.
    EXPECT_EQ(j["nodes"][1]["node"], 2);
    EXPECT_EQ(j["nodes"][1]["host"], "k");
    EXPECT_EQ(j["nodes"][2]["join"], "none");
    EXPECT_EQ(j["nodes"][2]["life"], 2);
    // A later life's log and closing report lie in its own folder, named after its address.
    EXPECT_EQ(j["nodes"][2]["log"], "life2/10.0.0.2@5000.txt");
    EXPECT_EQ(j["nodes"][2]["closing_report"], "life2/status_10.0.0.2@5000.csv");
    EXPECT_EQ(j["parameters"]["network"], "namespace");
    EXPECT_EQ(j["end_ms"], 99);
    // Ranks only where other processes held nodes.
    r.processes = {ProcessUsage{}};
    const Json ranked = runJson(s, r);
    EXPECT_TRUE(ranked.contains("ranks"));
    EXPECT_FALSE(j.contains("ranks"));
}

}  // namespace
}  // namespace palaver::lab
