// The simulator's nodes in virtual time: the socket queue with its service
// time and buffer limit, the delays between nodes and their order, a stop
// and a crash, and one seed giving one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_nodes.h"
#include "sim/sim_run.h"
#include "sim/virtual_clock.h"

namespace palaver::lab::sim {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "palaver-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ipOf(std::size_t i) { return "127.0.0." + std::to_string(i + 1); }

void startAll(SimNodes& nodes, std::size_t count, const fs::path& dir) {
    for (std::size_t i = 0; i < count; ++i) {
        int32_t id = 0;
        std::string error;
        ASSERT_EQ(nodes.start(i, ipOf(i), 5000, dir.string(), static_cast<uint32_t>(100 + i), id, error), 0) << error;
    }
}

// Each datagram's delay given by the test: `us[k]` for the k-th of a pair.
struct ScriptedDelays : delay::PairDelays {
    std::vector<int64_t> us;
    bool ordered = false;
    int64_t delayUs(std::size_t, std::size_t, uint64_t k) const override { return us[k % us.size()]; }
    bool inOrder() const override { return ordered; }
};

TEST(SimNodes, ABurstIsTakenInOneMillisecondApartAndWhatOverflowsTheBufferIsDropped) {
    Folder dir;
    SimNodes nodes(2, 1);
    startAll(nodes, 2, dir.path);
    for (int k = 0; k < 300; ++k) nodes.sendFrom(0, ipOf(1), 5000, "Z" + std::to_string(k));
    nodes.runUntil(0);
    EXPECT_EQ(nodes.counters(1, false).received, 1U) << "the first at once, then the pause";
    // 256 datagrams of this size fill the 208 KiB buffer behind the one
    // taken in; the 43 after them are dropped.
    EXPECT_EQ(nodes.bufferDrops(1), 43U);
    nodes.runUntil(ServiceUs - 1);
    EXPECT_EQ(nodes.counters(1, false).received, 1U);
    nodes.runUntil(ServiceUs);
    EXPECT_EQ(nodes.counters(1, false).received, 2U);
    nodes.runUntil(100 * ServiceUs);
    EXPECT_EQ(nodes.counters(1, false).received, 101U);
    nodes.runUntil(1000 * ServiceUs);
    EXPECT_EQ(nodes.counters(1, false).received, 257U);
    EXPECT_EQ(nodes.counters(1, true).cpuMs, 257) << "service time stands for CPU time";
    EXPECT_FALSE(nodes.pending());
    EXPECT_EQ(nodes.bufferDrops(0), 0U);
    // run.json's account of it, with one datagram to an address no node has.
    nodes.sendFrom(1, "127.0.0.200", 5000, "Znobody");
    nodes.sendFrom(0, ipOf(1), 5001, "Zport");
    const nlohmann::ordered_json counts = simCounts(nodes);
    EXPECT_EQ(counts["buffer_drops"], 43);
    EXPECT_EQ(counts["nodes_with_buffer_drops"], 1);
    EXPECT_EQ(counts["unaddressed"], 2);
    EXPECT_EQ(counts["socket_buffer_bytes"], SocketBufferBytes);
    // Taken in the order they were sent; the dropped ones are the last.
    // (A driven node's log is written out when it ends.)
    ASSERT_TRUE(nodes.stop(1));
    const std::string log = text(dir.path / (ipOf(1) + "@5000.txt"));
    EXPECT_TRUE(log.starts_with("Z0\nZ1\nZ2\n")) << log.substr(0, 40);
    EXPECT_NE(log.find("\nZ255\nZ256\n"), std::string::npos);
    EXPECT_EQ(log.find("Z257"), std::string::npos);
    EXPECT_EQ(datagramCharge(100), 832U);
    EXPECT_EQ(datagramCharge(198), 1280U);
    EXPECT_EQ(datagramCharge(20000), 20832U);
}

TEST(SimNodes, DelaysHoldEachDatagramAndJitterReordersUnlessInOrderIsAsked) {
    for (const bool ordered : {false, true}) {
        Folder dir;
        SimNodes nodes(2, 1);
        startAll(nodes, 2, dir.path);
        auto delays = std::make_shared<ScriptedDelays>();
        delays->us = {30000, 10000};  // the second overtakes the first
        delays->ordered = ordered;
        nodes.setDelays(delays);
        nodes.sendFrom(0, ipOf(1), 5000, "Zfirst");
        nodes.sendFrom(0, ipOf(1), 5000, "Zsecond");
        nodes.sendFrom(1, ipOf(1), 5000, "Zself");  // from itself: no delay
        nodes.runUntil(9999);
        EXPECT_EQ(nodes.counters(1, false).received, 1U);
        nodes.runUntil(40000);
        EXPECT_EQ(nodes.counters(1, false).received, 3U);
        ASSERT_TRUE(nodes.stop(1));
        const std::string log = text(dir.path / (ipOf(1) + "@5000.txt"));
        const std::string end = "\n" + composeStop() + "\nthread end";
        EXPECT_EQ(log, ordered ? "Zself\nZfirst\nZsecond" + end : "Zself\nZsecond\nZfirst" + end)
            << (ordered ? "in order" : "jitter");
    }
}

TEST(SimNodes, AStoppedOrCrashedNodeTakesNothingMoreIn) {
    Folder dir;
    SimNodes nodes(3, 1);
    startAll(nodes, 3, dir.path);
    VirtualClock clock(nodes);
    clock.sleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(clock.ms(), 5);

    ASSERT_TRUE(nodes.stop(1));
    EXPECT_FALSE(nodes.counters(1, false).running);
    EXPECT_NE(text(dir.path / ("status_" + ipOf(1) + "@5000.csv")).find("MY IP@PORT," + ipOf(1) + "@5000,"),
              std::string::npos);
    nodes.crash(2);
    nodes.sendFrom(0, ipOf(1), 5000, "Zlate");
    nodes.sendFrom(0, ipOf(2), 5000, "Zlate");
    nodes.sendFrom(0, "127.0.0.99", 5000, "Znobody");
    clock.sleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(nodes.counters(1, false).received, 1U) << "its stop only";
    EXPECT_EQ(nodes.counters(2, false).received, 0U);
    EXPECT_EQ(nodes.unaddressed(), 1U);
    EXPECT_TRUE(text(dir.path / (ipOf(2) + "@5000.txt")).empty()) << "a crash writes no last line";

    // A new life at the same address takes datagrams in again.
    int32_t id = 0;
    std::string error;
    ASSERT_EQ(nodes.start(2, ipOf(2), 5000, dir.path.string(), 9, id, error), 0) << error;
    EXPECT_EQ(nodes.start(0, ipOf(2), 5000, dir.path.string(), 9, id, error), 3) << "another node's address";
    nodes.sendFrom(0, ipOf(2), 5000, "Zagain");
    clock.sleepFor(std::chrono::milliseconds(1));
    EXPECT_EQ(nodes.counters(2, false).received, 1U);
}

// The stop is sent again until it finds room in a full queue; a node's new
// life takes its datagrams 1 ms apart, whatever pause its last life was in.
TEST(SimNodes, AStopGetsThroughAFullQueueAndANewLifeKeepsItsOwnPause) {
    Folder dir;
    SimNodes nodes(2, 1);
    startAll(nodes, 2, dir.path);
    for (int k = 0; k < 300; ++k) nodes.sendFrom(0, ipOf(1), 5000, "Z" + std::to_string(k));
    nodes.runUntil(0);
    ASSERT_EQ(nodes.bufferDrops(1), 43U);
    ASSERT_TRUE(nodes.stop(1));
    EXPECT_EQ(nodes.bufferDrops(1), 44U) << "the first stop found the queue full";
    EXPECT_GE(nodes.nowUs(), 257 * ServiceUs);
    EXPECT_TRUE(text(dir.path / (ipOf(1) + "@5000.txt")).ends_with("\nthread end"));

    nodes.sendFrom(0, ipOf(0), 5000, "Zbusy");  // the first node pauses until 1 ms after now
    nodes.runUntil(nodes.nowUs());
    nodes.crash(0);
    nodes.runUntil(nodes.nowUs() + ServiceUs / 2);
    int32_t id = 0;
    std::string error;
    ASSERT_EQ(nodes.start(0, ipOf(0), 5000, (dir.path / "life2").string(), 3, id, error), 4)
        << "no folder for its log: the life cannot start";
    fs::create_directories(dir.path / "life2");
    ASSERT_EQ(nodes.start(0, ipOf(0), 5000, (dir.path / "life2").string(), 3, id, error), 0) << error;
    const int64_t restarted = nodes.nowUs();
    nodes.sendFrom(1, ipOf(0), 5000, "Zone");
    nodes.sendFrom(1, ipOf(0), 5000, "Ztwo");
    nodes.runUntil(restarted);
    EXPECT_EQ(nodes.counters(0, false).received, 1U);
    nodes.runUntil(restarted + ServiceUs - 1);
    EXPECT_EQ(nodes.counters(0, false).received, 1U) << "the old life's pause ended nothing";
    nodes.runUntil(restarted + ServiceUs);
    EXPECT_EQ(nodes.counters(0, false).received, 2U);
}

// The rules as the kernel applies them: a node's datagrams to itself pass,
// a partition drops both ways between its sets and nothing within them, a
// type rule only its letters, a share about its part; each drop recorded as
// the kernel's log would record it; the draws fixed by the seed.
TEST(SimNodes, TheRulesDropWhatTheKernelWouldAndRecordEachDrop) {
    RuleSet rules;
    rules.own = {ipOf(0), ipOf(1), ipOf(2)};
    rules.sets = {{"a", {ipOf(0)}}, {"b", {ipOf(1), ipOf(2)}}};
    rules.drops = {{"a", "b", 10000, "partition", ""}, {"b", "a", 10000, "partition", ""}, {"", "", 10000, "loss", "S"}};
    Folder dir;
    SimNodes nodes(3, 1);
    startAll(nodes, 3, dir.path);
    nodes.setRules(rules);
    nodes.sendFrom(0, ipOf(1), 5000, "Zcut");
    nodes.sendFrom(2, ipOf(0), 5000, "Zcut");
    nodes.sendFrom(1, ipOf(2), 5000, "Zwithin");
    nodes.sendFrom(1, ipOf(2), 5000, composeChat(4, ipOf(1), 5000, 3, "a line"));
    nodes.sendFrom(1, ipOf(1), 5000, composeChat(4, ipOf(1), 5000, 4, "to itself"));
    nodes.sendFrom(1, ipOf(2), 5000, "");
    nodes.runUntil(10 * ServiceUs);
    EXPECT_EQ(nodes.counters(2, false).received, 2U) << "Zwithin and the empty one";
    ASSERT_TRUE(nodes.stop(1));
    EXPECT_NE(text(dir.path / (ipOf(1) + "@5000.txt")).find("to itself"), std::string::npos) << "its own chat line";
    EXPECT_EQ(nodes.counters(0, false).received, 0U);
    ASSERT_EQ(nodes.drops().size(), 3U);
    EXPECT_EQ(dropsCsvRow(nodes.drops()[0]), "0,partition,127.0.0.1@5000,127.0.0.2@5000,Z,0,,\n");
    EXPECT_EQ(nodes.drops()[1].rule, "partition");
    const DropRecord& chat = nodes.drops()[2];
    EXPECT_EQ(chat.rule, "loss");
    EXPECT_EQ(chat.type, 'S');
    EXPECT_EQ(chat.originator, "127.0.0.2@5000");
    EXPECT_EQ(chat.sequence, 3);
    EXPECT_EQ(chat.destinationIp, ipOf(2));

    // A share: the same seed draws the same drops, another seed others.
    const auto dropped = [&](uint64_t seed) {
        RuleSet half;
        half.drops = {{"", "", 5000, "loss", ""}};
        Folder d;
        SimNodes n(2, seed);
        startAll(n, 2, d.path);
        n.setRules(half);
        std::string pattern;
        for (int k = 0; k < 400; ++k) {
            const std::size_t before = n.drops().size();
            n.sendFrom(0, ipOf(1), 5000, "Z");
            pattern += n.drops().size() > before ? 'x' : '.';
        }
        return pattern;
    };
    const std::string one = dropped(1);
    EXPECT_EQ(dropped(1), one);
    EXPECT_NE(dropped(2), one);
    const auto share = std::count(one.begin(), one.end(), 'x');
    EXPECT_GT(share, 150);
    EXPECT_LT(share, 250);
}

// A small overlay built in virtual time: every join completes, a typed line
// reaches every node, and the same seeds give the same stamps, tables and
// logs in a second run.
struct Overlay {
    Folder dir;
    SimNodes nodes{8, 1};
    VirtualClock clock{nodes};
    void build(const std::shared_ptr<ScriptedDelays>& delays) {
        nodes.setDelays(delays);
        for (std::size_t i = 0; i < 8; ++i) {
            int32_t id = 0;
            std::string error;
            ASSERT_EQ(nodes.start(i, ipOf(i), 5000, dir.path.string(), static_cast<uint32_t>(7 * i + 1), id, error), 0);
            if (i > 0) nodes.join(i, ipOf(i - 1), 5000);
            clock.sleepFor(std::chrono::milliseconds(300));
        }
        nodes.type(3, "hello from four");
        clock.sleepFor(std::chrono::milliseconds(500));
    }
};

TEST(SimNodes, AnOverlayBuiltTwiceFromTheSameSeedsIsTheSame) {
    auto delays = std::make_shared<ScriptedDelays>();
    delays->us = {4000, 9000, 1000, 6500};
    Overlay a, b;
    a.build(delays);
    b.build(delays);
    ASSERT_FALSE(a.nodes.pending());
    // Every newcomer's greeting reached the first node.
    EXPECT_EQ(a.nodes.memberCount(0), 7U);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(a.nodes.holds(i, ipOf(3) + "@5000", 1)) << "node " << i + 1;
        EXPECT_EQ(a.nodes.table(i), b.nodes.table(i));
        EXPECT_EQ(text(a.dir.path / (ipOf(i) + "@5000.txt")), text(b.dir.path / (ipOf(i) + "@5000.txt")));
    }
    const auto stampsA = *a.nodes.accepts(), stampsB = *b.nodes.accepts();
    ASSERT_EQ(stampsA.size(), stampsB.size());
    for (std::size_t k = 0; k < stampsA.size(); ++k) {
        EXPECT_EQ(stampsA[k].ms, stampsB[k].ms);
        EXPECT_EQ(stampsA[k].node, stampsB[k].node);
        EXPECT_EQ(stampsA[k].originator, stampsB[k].originator);
    }
    // While a datagram is on its way the overlay is never quiet.
    a.nodes.sendFrom(0, ipOf(1), 5000, "Zslow");
    const uint64_t first = a.nodes.activity();
    EXPECT_NE(a.nodes.activity(), first);
    a.clock.sleepFor(std::chrono::seconds(1));
    const uint64_t settled = a.nodes.activity();
    EXPECT_EQ(a.nodes.activity(), settled);
}

}  // namespace
}  // namespace palaver::lab::sim
