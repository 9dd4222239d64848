// Runs with distance between the nodes, checked from the files they leave:
// the hold record (holds.csv, run.json's latency), the acceptances and the
// verdict. Nothing here times the run: every check is a bound the holder
// guarantees, or a count the records must agree on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "analyze/analyze_model.h"
#include "run/latency_run.h"
#include "run_support.h"

namespace palaver::lab::test {
namespace {

// One row of holds.csv, with times in microseconds. An empty release cell reads as -1, and an
// empty type cell as 0.
struct Hold {
    int from = 0, to = 0;  // node numbers, 0 for no node
    char type = 0;
    bool planned = false;
    int64_t delayUs = 0, arrivalUs = 0, dueUs = 0, releaseUs = -1;
    bool atStop = false;
};

// Checks the header, then splits each row on commas. A row that does not give nine cells is
// reported as a failure and skipped, and a non-numeric time makes stoll throw.
std::vector<Hold> readHolds(const fs::path& dir) {
    std::istringstream in(readFile(dir / "holds.csv").value_or(""));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "from,to,type,planned,delay_us,arrival_us,due_us,release_us,at_stop");
    std::vector<Hold> holds;
    while (std::getline(in, line)) {
        std::vector<std::string> c;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) c.push_back(cell);
        // getline drops a field that is empty at the end of the line, so an empty last cell is put
        // back. "1,2," thus gives three cells, not two.
        if (line.back() == ',') c.emplace_back();
        if (c.size() != 9) {
            ADD_FAILURE() << "holds.csv row " << line;
            continue;
        }
        Hold h;
        h.from = c[0].empty() ? 0 : std::stoi(c[0]);
        h.to = c[1].empty() ? 0 : std::stoi(c[1]);
        h.type = c[2].empty() ? 0 : c[2][0];
        h.planned = c[3] == "1";
        h.delayUs = std::stoll(c[4]);
        h.arrivalUs = std::stoll(c[5]);
        h.dueUs = std::stoll(c[6]);
        h.releaseUs = c[7].empty() ? -1 : std::stoll(c[7]);
        h.atStop = c[8] == "1";
        holds.push_back(h);
    }
    return holds;
}

// The holder's account agrees with the rule's counter and holds.csv.
void expectSoundAccount(const nlohmann::json& run, const std::vector<Hold>& holds) {
    const nlohmann::json& h = run["latency"]["holder"];
    EXPECT_TRUE(h["valid"].get<bool>()) << h.dump();
    EXPECT_TRUE(run["verdict"]["valid"].get<bool>());
    EXPECT_EQ(h["received"], h["rule_counted"]);
    EXPECT_EQ(h["received"], h["released"]);
    EXPECT_EQ(h["unreleased"], 0);
    EXPECT_EQ(h["received"].get<std::size_t>(), holds.size());
    for (const Hold& x : holds) {
        EXPECT_GE(x.releaseUs, 0);
        if (!x.atStop) {
            EXPECT_GE(x.releaseUs, x.dueUs);
        }
        EXPECT_GE(x.dueUs, x.arrivalUs + x.delayUs);
    }
}

// The tests check what the holder guarantees, not how late it was on a busy
// machine: their runs allow any lateness.
const std::string AnyLateness = "lateness_p99_ms = 60000\n";

// A file of the scenario that the run flags `flags` stand for, with `latency`.
fs::path flagsScenario(const TempDir& dir, const std::string& latency,
                       std::vector<std::string> flags = {"--nodes", "6", "--lines", "3", Quiet, QuietMs}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--print-scenario");
    const Finished printed = runLab(args, dir);
    EXPECT_EQ(printed.status, 0) << printed.err;
    const fs::path file = dir.path() / "flags.toml";
    std::ofstream(file) << printed.out << "\n[latency]\n"
                        << latency << AnyLateness;
    return file;
}

// With 30 ms for every pair, a planned hold of a node's datagram to itself takes 0 µs and every
// other takes 30000 µs.
TEST(LatencyRun, EveryCopyTakesAtLeastItsHopsTimesTheLatency) {
    TempDir dir;
    const fs::path out = dir.path() / "run";
    const Finished r = runLab({"run", flagsScenario(dir, "ms = 30\n").string(), "--out", out.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json run = runRecord(out);
    const std::vector<Hold> holds = readHolds(out);
    expectSoundAccount(run, holds);
    ASSERT_FALSE(holds.empty());
    for (const Hold& x : holds) {
        EXPECT_TRUE(x.planned);
        EXPECT_EQ(x.delayUs, x.from == x.to ? 0 : 30000) << x.from << " -> " << x.to;
        if (!x.atStop) {
            EXPECT_EQ(x.dueUs, x.arrivalUs + x.delayUs);
        }
    }

    // accepts.csv: each line's own copy at its originator sets the hop base
    // and the start; every other copy came at least hops x 30 ms later
    // (whole-ms stamps: 1 ms less).
    std::istringstream in(readFile(out / "accepts.csv").value_or(""));
    std::string row;
    std::getline(in, row);
    // Keyed by (originator, sequence): the TTL and ms of the row where the accepting node is the
    // originator itself.
    std::map<std::pair<std::string, std::string>, std::pair<int, int64_t>> own;  // line -> ttl, ms
    std::vector<std::tuple<std::string, std::string, int, int64_t>> others;
    while (std::getline(in, row)) {
        std::vector<std::string> c;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) c.push_back(cell);
        ASSERT_EQ(c.size(), 6u) << row;
        const auto key = std::make_pair(c[2], c[3]);
        if (c[0] == c[2]) {
            own[key] = {std::stoi(c[4]), std::stoll(c[5])};
        } else {
            others.emplace_back(c[2], c[3], std::stoi(c[4]), std::stoll(c[5]));
        }
    }
    // Node k's greeting reaches the k - 1 before it, each line the 5 others.
    EXPECT_EQ(others.size(), (1u + 2u + 3u + 4u + 5u) + 3u * 5u);
    int beyondOneHop = 0;
    for (const auto& [originator, sequence, ttl, ms] : others) {
        const auto base = own.find({originator, sequence});
        ASSERT_NE(base, own.end()) << originator << " " << sequence;
        // Hops are this copy's TTL less the TTL at the originator. A copy two hops out must arrive
        // at least 2 × 30 - 1 = 59 ms after the start.
        const int hops = ttl - base->second.first;
        ASSERT_GE(hops, 1);
        beyondOneHop += hops > 1;
        EXPECT_GE(ms - base->second.second, 30 * hops - 1) << originator << " " << sequence << " " << hops;
    }
    // Makes sure the multi-hop bound was exercised, not only single links.
    EXPECT_GT(beyondOneHop, 0) << "some copy crossed more than one link";

    // The analysis reads the model and the hold record back: the lateness
    // of holds.csv by the holder's rule is run.json's, and with one latency
    // for every pair the fastest path is the shortest one times 30 ms.
    const Analysis a = analyzeRun(loadRun({out.string()}));
    ASSERT_TRUE(a.distance.present);
    EXPECT_EQ(a.distance.model.described.base.ms, 30);
    EXPECT_EQ(a.distance.held, holds.size());
    const nlohmann::json& late = run["latency"]["holder"]["lateness_us"];
    EXPECT_EQ(a.distance.lateness.count, late["count"].get<std::size_t>());
    EXPECT_EQ(a.distance.lateness.p99Us, late["p99"].get<int64_t>());
    EXPECT_EQ(a.distance.lateness.maxUs, late["max"].get<int64_t>());
    std::size_t paths = 0;
    // Only typed lines have timed paths. For each timed node, its acceptance gives the shortest
    // hop count, which sets the expected path time; a negative count gives -1.
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        ASSERT_EQ(t.timedPathMs.size(), t.timedNodes.size());
        for (std::size_t i = 0; i < t.timedPathMs.size(); ++i) {
            const auto at = std::find_if(t.accepts.begin(), t.accepts.end(),
                                         [&](const auto& acc) { return acc.first == t.timedNodes[i]; });
            ASSERT_NE(at, t.accepts.end());
            const int shortest = t.shortest[static_cast<std::size_t>(at - t.accepts.begin())];
            EXPECT_DOUBLE_EQ(t.timedPathMs[i], shortest < 0 ? -1.0 : 30.0 * shortest);
            EXPECT_GE(static_cast<double>(t.timedAccepts[i].second), t.timedPathMs[i] - 1);
            paths += t.timedPathMs[i] > 0;
        }
    }
    // Each of the 3 lines has a timed path to each of its 5 other nodes, so 15 paths. extraMs has
    // 3 × 6 = 18 entries, one per line and node.
    EXPECT_EQ(paths, 3u * 5u);
    EXPECT_EQ(a.distance.extraMs.size(), 3u * 6u);
    EXPECT_EQ(a.distance.beforePath, 0u);
}

// Another network's holder starts from a description: one that is not
// whole is refused before any rule is put in place, with its reason.
TEST(LatencyRun, AHoldersDescriptionThatIsNotWholeIsRefused) {
    const std::string model = R"({"latency_ms": 5, "jitter_ms": 0, "jitter": "uniform", "between": []})";
    // Wraps a fixed model with the given endpoints and node count into a holder description.
    auto description = [&](const std::string& endpoints, const std::string& nodes) {
        return R"({"model": )" + model + R"(, "nodes": )" + nodes + R"(, "groups": {}, "seed": 1, "endpoints": )" +
               endpoints + "}";
    };
    struct Case {
        std::string text, reason;
    };
    // Each case breaks one thing: truncated JSON, one or three endpoints for two nodes, an address
    // that is not IPv4, port 70000 beyond 65535, and a model without latency_ms. Only the reason's
    // start is compared, so more may follow it.
    const std::vector<Case> cases = {
        {"{", "the holder's description is not whole"},
        {description(R"([["127.0.0.1", 5000]])", "2"), "the description's endpoints are not one per node"},
        {description(R"([["127.0.0.1", 5000], ["127.0.0.2", 5000], ["127.0.0.3", 5000]])", "2"),
         "the description's endpoints are not one per node"},
        {description(R"([["127.0.0.1", 5000], ["127.0.0.x", 5000]])", "2"),
         "node 2's endpoint 127.0.0.x:5000 is no IPv4 address and port"},
        {description(R"([["127.0.0.1", 5000], ["127.0.0.2", 70000]])", "2"),
         "node 2's endpoint 127.0.0.2:70000 is no IPv4 address and port"},
        {R"({"model": {"jitter": "uniform"}, "nodes": 1, "groups": {}, "seed": 1, "endpoints": [["127.0.0.1", 1]]})",
         "the holder's description is not whole: the latency record has no 'latency_ms'"},
    };
    for (const Case& c : cases) {
        LatencyRun run;
        const std::string reason = run.start(c.text, std::chrono::steady_clock::now());
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << c.text;
        // A refused description leaves no holder, so a later change is turned away as well.
        EXPECT_FALSE(run.started());
        EXPECT_EQ(run.change(R"({"latency_ms": 1, "ms": 0})"), "no holder was started");
    }
}

// Coordinates drawn from the seed: run.json records every node's place,
// the report draws the same places, and no delivery comes sooner than its
// fastest path's latency under them.
TEST(LatencyRun, ThePlacesDrawnAreThePlacesReportedAndTheDeliveriesFollowThem) {
    TempDir dir;
    const fs::path out = dir.path() / "run";
    // Nodes placed on a plane of 100 with 0.3 ms per unit of distance, over a base of 2 ms.
    const Finished r = runLab(
        {"run", flagsScenario(dir, "ms = 2\ncoordinates = { plane = 100, factor_ms = 0.3 }\n").string(), "--out",
         out.string()},
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json points = runRecord(out)["latency"]["model"]["points"];
    ASSERT_EQ(points.size(), 6u);
    const fs::path report = dir.path() / "report";
    const Finished analysed = runLab({"analyze", out.string(), "--out", report.string()}, dir);
    ASSERT_EQ(analysed.status, 0) << analysed.err;
    std::istringstream in(readFile(report / "points.csv").value_or(""));
    std::string row;
    std::getline(in, row);
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_TRUE(std::getline(in, row)) << i;
        std::vector<double> cells;
        std::istringstream fields(row);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(std::stod(cell));
        ASSERT_EQ(cells.size(), 4u) << row;
        // The first three cells match the node's point in run.json within 0.001, and the fourth is
        // its node number from 1.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(cells[k], points[i][k].get<double>(), 0.001) << row;
        EXPECT_EQ(cells[3], static_cast<double>(i + 1));
    }
    const nlohmann::json summary = nlohmann::json::parse(readFile(report / "summary.json").value_or("{}"));
    EXPECT_GT(summary["latency"]["timed_paths"].get<int>(), 0);
    EXPECT_EQ(summary["latency"]["before_path"], 0) << summary["latency"].dump();
    EXPECT_NE(readFile(report / "report.html").value_or("").find("points.svg"), std::string::npos);
}

// The flags stand for the same [latency] as a file: the latency, its jitter
// and the lateness bound; a bound of 0 is refused on one line.
TEST(LatencyRun, TheFlagsStandForTheLatencySection) {
    TempDir dir;
    const Finished printed =
        runLab({"run", "--nodes", "4", "--latency", "20", "--jitter", "2", "--lateness-p99", "5", "--print-scenario"},
               dir);
    ASSERT_EQ(printed.status, 0) << printed.err;
    // If "[latency]" is missing, find gives npos, the min turns that into the text's size, and
    // substr returns "" instead of throwing.
    const std::string latency = printed.out.substr(std::min(printed.out.find("[latency]"), printed.out.size()));
    EXPECT_NE(latency.find("ms = 20.0\n"), std::string::npos) << printed.out;
    EXPECT_NE(latency.find("jitter_ms = 2.0\n"), std::string::npos) << printed.out;
    EXPECT_NE(latency.find("lateness_p99_ms = 5.0\n"), std::string::npos) << printed.out;
    const Finished zero = runLab({"run", "--nodes", "4", "--latency", "20", "--lateness-p99", "0", "--print-scenario"}, dir);
    // A lateness bound of 0 ends the run with status 2 and a single line of error naming the flag.
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--lateness-p99"), std::string::npos) << zero.err;
    EXPECT_EQ(std::count(zero.err.begin(), zero.err.end(), '\n'), 1) << zero.err;
}

// Lines typed once every datagram takes 20 s, in a run that gives up on
// their flood after 1 s: the copies still held at the stop are each miss's
// cause, and the report says so.
TEST(LatencyRun, ACopyHeldWhenTheRunStoppedIsTheMissesCause) {
    TempDir dir;
    const fs::path out = dir.path() / "run";
    const Finished printed = runLab({"run", "--nodes", "4", "--lines", "2", "--print-scenario"}, dir);
    ASSERT_EQ(printed.status, 0) << printed.err;
    std::string text = printed.out;
    const std::string settle = "settle_timeout_ms = ", lines = "[[step]]\nname = \"lines\"";
    ASSERT_NE(text.find(settle), std::string::npos);
    ASSERT_NE(text.find(lines), std::string::npos);
    // Replaces the rest of the settle line with 1000, so the flood is given up after 1 s.
    text.replace(text.find(settle), text.find('\n', text.find(settle)) - text.find(settle), settle + "1000");
    // The latency step goes in ahead of the lines step, so every line is typed under 20 s per
    // datagram.
    text.insert(text.find(lines), "[[step]]\nname = \"far\"\ndo = \"latency\"\nms = 20000\n\n");
    const fs::path file = dir.path() / "far.toml";
    std::ofstream(file) << text << "\n[latency]\nms = 10\n"
                        << AnyLateness;
    const Finished r = runLab({"run", file.string(), "--out", out.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;  // a valid run: no check asks the lines to arrive
    const nlohmann::json run = runRecord(out);
    EXPECT_TRUE(run["verdict"]["valid"].get<bool>());
    ASSERT_EQ(run["latency"]["changes"].size(), 1u);

    const Analysis a = analyzeRun(loadRun({out.string()}));
    EXPECT_EQ(a.distance.changes.at(0).step, "far");
    EXPECT_EQ(a.distance.changes.at(0).change.link.ms, 20000);
    std::size_t atStop = 0;
    for (const Hold& x : readHolds(out)) atStop += x.atStop;
    EXPECT_EQ(a.distance.releasedAtStop, atStop);
    EXPECT_GT(atStop, 0u);
    // Two lines, each missed by the 3 nodes other than its originator.
    ASSERT_EQ(a.misses.size(), 2u * 3u);
    for (const Miss& m : a.misses) {
        EXPECT_EQ(m.cause, "held") << m.detail;
        EXPECT_NE(m.detail.find("let through only as the run stopped"), std::string::npos) << m.detail;
    }
    const fs::path report = dir.path() / "report";
    const Finished analysed = runLab({"analyze", out.string(), "--out", report.string()}, dir);
    ASSERT_EQ(analysed.status, 0) << analysed.err;
    const std::string page = readFile(report / "report.html").value_or("");
    EXPECT_NE(page.find("Distance between the nodes"), std::string::npos);
    EXPECT_NE(page.find("<td>far</td><td>every pair</td><td>20000.0 ms</td>"), std::string::npos);
    const nlohmann::json summary = nlohmann::json::parse(readFile(report / "summary.json").value_or("{}"));
    EXPECT_EQ(summary["latency"]["released_at_stop"].get<std::size_t>(), atStop);

    // A row that is not what the holder writes stops the analysis at its place.
    const std::size_t rows = readHolds(out).size();
    std::ofstream(out / "holds.csv", std::ios::app) << "1,2,S,1,soon,0,0,,0\n";
    const Finished bad = runLab({"analyze", out.string(), "--out", (dir.path() / "bad").string()}, dir);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("holds.csv:" + std::to_string(rows + 2) + ": "), std::string::npos) << bad.err;
}

TEST(LatencyRun, ADatagramOnItsWayKeepsTheOverlayFromBeingQuiet) {
    // Every datagram takes three times the quiet span: the lab must not take
    // the time a datagram is held for the end of a join or a flood.
    TempDir dir;
    const fs::path out = dir.path() / "run";
    // A latency of 150 ms against a quiet span of 50 ms, with a join timeout long enough for the
    // held datagrams.
    const Finished r =
        runLab({"run",
                flagsScenario(dir, "ms = 150\n", {"--nodes", "4", "--lines", "3", "--quiet", "50", "--join-timeout", "30000"}).string(),
                "--out", out.string()},
               dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json run = runRecord(out);
    int joined = 0;
    for (const auto& node : run["nodes"]) joined += node["join"] == "joined";
    // Three of the four nodes count as "joined"; each line must still reach every node alive at
    // its time.
    EXPECT_EQ(joined, 3);
    ASSERT_EQ(run["lines"].size(), 3u);
    for (const auto& line : run["lines"]) EXPECT_EQ(line["accepted_by"], line["live_nodes"]) << line.dump();
}

// Group a holds nodes 1-3 and b the rest. Every pair starts at 10 ms, and the step "far" raises
// only a-b pairs to 60 ms.
const char* const ChangeScenario = R"(
[nodes]
count = 6
[timing]
quiet_ms = 500
[[group]]
name = "a"
first = 1
last = 3
[[group]]
name = "b"
rest = true
[latency]
ms = 10
lateness_p99_ms = 60000
[[step]]
do = "start"
[[step]]
do = "join"
[[step]]
name = "far"
do = "latency"
ms = 60
between = ["a", "b"]
when = "quiet"
within = 20
[[step]]
do = "lines"
count = 3
)";

TEST(LatencyRun, AChangeDuringTheRunShowsInTheHoldRecordFromItsTime) {
    TempDir dir;
    const fs::path file = dir.path() / "change.toml";
    {
        std::ofstream(file) << ChangeScenario;
    }
    const fs::path out = dir.path() / "run";
    const Finished r = runLab({"run", file.string(), "--out", out.string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json run = runRecord(out);
    const std::vector<Hold> holds = readHolds(out);
    expectSoundAccount(run, holds);
    const nlohmann::json& changes = run["latency"]["changes"];
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["step"], "far");
    EXPECT_EQ(changes[0]["latency_ms"], 60.0);
    EXPECT_EQ(changes[0]["between"], nlohmann::json({"a", "b"}));
    int64_t stepStart = -1;
    for (const auto& st : run["steps"]) {
        if (st["name"] == "far") stepStart = st["action_ms"].get<int64_t>();
    }
    ASSERT_GE(stepStart, 0);
    // The change takes effect somewhere between the step's start and its recorded ms. Arrivals in
    // that window are left unchecked, while arrivals before the step or at least 1 ms after the
    // change must show the old or the new delay.
    const int64_t changedMs = changes[0]["ms"].get<int64_t>();
    ASSERT_GE(changedMs, stepStart);
    int before = 0, after = 0;
    for (const Hold& x : holds) {
        if (x.from == x.to) continue;
        // Group a is nodes 1-3, so a pair crosses when exactly one end is 3 or less.
        const bool across = (x.from <= 3) != (x.to <= 3);
        if (x.arrivalUs < stepStart * 1000) {
            EXPECT_EQ(x.delayUs, 10000) << x.from << " -> " << x.to;
            ++before;
        } else if (x.arrivalUs >= (changedMs + 1) * 1000) {
            EXPECT_EQ(x.delayUs, across ? 60000 : 10000) << x.from << " -> " << x.to;
            after += across;
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(after, 0) << "lines crossed between the groups after the change";
}

// Per ordered pair, the holds in arrival order.
std::map<std::pair<int, int>, std::vector<Hold>> byPair(const std::vector<Hold>& holds) {
    std::map<std::pair<int, int>, std::vector<Hold>> pairs;
    for (const Hold& x : holds) {
        if (x.planned && x.from != x.to) pairs[{x.from, x.to}].push_back(x);
    }
    return pairs;
}

// Counts neighbours in a pair's list whose later datagram was released before the earlier one.
int reorders(const std::map<std::pair<int, int>, std::vector<Hold>>& pairs) {
    int n = 0;
    for (const auto& [pair, list] : pairs) {
        for (std::size_t k = 1; k < list.size(); ++k) n += list[k].releaseUs < list[k - 1].releaseUs;
    }
    return n;
}

TEST(LatencyRun, JitterReordersAPairsDatagramsUnlessOrderIsAskedAndDrawsFollowTheSeed) {
    TempDir dir;
    const fs::path file = dir.path() / "jitter.toml";
    {
        // With seed 4, five nodes and 20 ms ± 19 ms, thirty lines typed at 100 a second are close
        // enough for draws to cross.
        std::ofstream(file) << "seed = 4\n[nodes]\ncount = 5\n[timing]\nquiet_ms = 500\n"
                               "[latency]\nms = 20\njitter_ms = 19\n" +
                                   AnyLateness +
                                   "[[step]]\ndo = \"start\"\n[[step]]\ndo = \"join\"\n"
                                   "[[step]]\ndo = \"lines\"\ncount = 30\nrate = 100\nwhen = \"quiet\"\nwithin = 20\n";
    }
    std::vector<std::map<std::pair<int, int>, std::vector<Hold>>> runs;
    for (const char* order : {"latency.in_order=false", "latency.in_order=true"}) {
        SCOPED_TRACE(order);
        // Each run gets its own folder, run-0 and run-1, named by the number of runs so far.
        const fs::path out = dir.path() / (std::string("run-") + std::to_string(runs.size()));
        const Finished r = runLab({"run", file.string(), "--set", order, "--out", out.string()}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Hold> holds = readHolds(out);
        expectSoundAccount(runRecord(out), holds);
        runs.push_back(byPair(holds));
    }
    EXPECT_GT(reorders(runs[0]), 0) << "jitter of +-19 ms on datagrams 10 ms apart";
    EXPECT_EQ(reorders(runs[1]), 0);
    for (const auto& [pair, list] : runs[1]) {
        // With in_order set, a pair's due times never go backwards, which is why none of its
        // releases cross.
        for (std::size_t k = 1; k < list.size(); ++k) EXPECT_GE(list[k].dueUs, list[k - 1].dueUs);
    }
    // The k-th datagram of a pair drew the same delay in both runs.
    int compared = 0;
    // The delays depend on the seed and on a datagram's place in its pair, not on in_order. More
    // than 100 datagrams must be compared for this to count.
    for (const auto& [pair, list] : runs[0]) {
        const auto other = runs[1].find(pair);
        if (other == runs[1].end()) continue;
        for (std::size_t k = 0; k < std::min(list.size(), other->second.size()); ++k) {
            EXPECT_EQ(list[k].delayUs, other->second[k].delayUs) << pair.first << " -> " << pair.second << " #" << k;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100);
}

TEST(LatencyRun, AHolderThatDiesMarksTheRunInvalidAndNoResultIsGiven) {
    TempDir dir;
    const fs::path out = dir.path() / "run";
    const fs::path file = flagsScenario(dir, "ms = 20\n");
    ::setenv("PALAVER_LAB_DRILL_HOLDER_DIES_MS", "1500", 1);
    // The drill makes the holder die 1500 ms into the run. The variable is cleared right after, so
    // the runs of later tests do not inherit it.
    const Finished r = runLab({"run", file.string(), "--out", out.string()}, dir);
    ::unsetenv("PALAVER_LAB_DRILL_HOLDER_DIES_MS");
    EXPECT_EQ(r.status, 3) << r.err;
    const nlohmann::json run = runRecord(out);
    EXPECT_FALSE(run["verdict"]["valid"].get<bool>());
    const nlohmann::json& h = run["latency"]["holder"];
    EXPECT_FALSE(h["valid"].get<bool>());
    EXPECT_EQ(h["invalid_reasons"], run["verdict"]["invalid_reasons"]);
    ASSERT_TRUE(h["rule_counted"].is_number()) << h.dump();
    // Datagrams the rule counted after the holder died were never released, so the counter exceeds
    // the released count.
    EXPECT_GT(h["rule_counted"].get<uint64_t>(), h["released"].get<uint64_t>());
    bool unseen = false;
    for (const auto& reason : h["invalid_reasons"]) unseen |= reason.get<std::string>().find("never seen by the holder") != std::string::npos;
    EXPECT_TRUE(unseen) << h.dump();
    // The run's last words say why it is no result.
    const std::string err = r.err.substr(0, r.err.find_last_not_of('\n') + 1);
    EXPECT_NE(err.substr(err.rfind('\n') + 1).find("palaver-lab: run invalid: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("the run is INVALID"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace palaver::lab::test
