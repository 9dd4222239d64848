// The step executor alone: a timeline played on nodes held in memory and on
// a clock whose sleeps only move its hands, so every wait ends the same way
// on every machine: joins given up by quiet or by their bound, lines that
// do not reach every node.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "run/timeline.h"
#include "test_support.h"

namespace palaver::lab {
namespace {

using palaver::test::TempDir;

class HandsClock : public RunClock {
public:
    HandsClock() : RunClock(TimePoint{}), now_(TimePoint{}) {}
    TimePoint now() const override { return now_; }
    void sleepFor(Duration span) override { now_ += span; }

private:
    TimePoint now_;
};

// What goes wrong with which node.
struct Faults {
    std::set<std::size_t> neverJoin;     // its join goes nowhere
    std::set<std::size_t> lostGreeting;  // it reaches the ring, its greeting never comes back
    std::set<std::size_t> deaf;          // it holds no line
};

// Nodes that join at once and hold every line at once, but for their
// faults; their traffic never moves, so the overlay is quiet once the quiet
// span has passed.
class MemoryNodes : public NodeHost {
public:
    MemoryNodes(std::size_t count, Faults faults) : faults_(std::move(faults)), joined_(count), alive_(count), typed_(count) {}
    int start(std::size_t i, const std::string&, int, const std::string&, uint32_t, int32_t& id, std::string&) override {
        alive_[i] = true;
        id = static_cast<int32_t>(i) + 1;
        return 0;
    }
    void join(std::size_t i, const std::string&, int) override { joined_[i] = !faults_.neverJoin.count(i); }
    int32_t type(std::size_t i, const std::string&) override { return ++typed_[i]; }
    void leaveRing(std::size_t) override {}
    void crash(std::size_t i) override { alive_[i] = false; }
    bool stop(std::size_t i) override {
        alive_[i] = false;
        return true;
    }
    void nudgeStop(std::size_t) override {}
    NodeCounters counters(std::size_t i, bool) const override {
        NodeCounters c;
        c.joinState = joined_[i] ? JoinedAsNewcomer : 0;
        c.chatSequence = typed_[i];
        c.running = alive_[i];
        return c;
    }
    uint64_t activity() const override { return 7; }
    bool holds(std::size_t i, const std::string&, int32_t sequence) const override {
        // sequence 0: the greeting of its own join.
        return sequence == 0 ? joined_[i] && !faults_.lostGreeting.count(i) : !faults_.deaf.count(i);
    }
    std::size_t memberCount(std::size_t) const override { return 0; }
    std::string table(std::size_t) const override { return ""; }
    std::optional<std::vector<AcceptStamp>> accepts() const override { return std::nullopt; }
    NodeSite site(std::size_t) const override { return {}; }

private:
    Faults faults_;
    std::vector<bool> joined_, alive_;
    std::vector<int32_t> typed_;
};

const char* Steps = R"(
[nodes]
count = 4
[timing]
join_timeout_ms = %d
quiet_ms = %d
[[step]]
do = "start"
[[step]]
do = "join"
[[step]]
name = "talk"
do = "lines"
count = 2
)";

struct Played {
    std::vector<Slot> slots;
    RunLog log;
};

Played play(int joinTimeoutMs, int quietMs, Faults faults) {
    char text[512];
    std::snprintf(text, sizeof text, Steps, joinTimeoutMs, quietMs);
    const Scenario s = parseScenario(text, "timeline");
    std::vector<Slot> slots(4);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].address = Address{"10.0.0." + std::to_string(i + 1), 5000};
    TempDir dir;
    HandsClock clock;
    MemoryNodes nodes(4, std::move(faults));
    Timeline t(s, dir.path(), clock, nodes, slots, std::nullopt, RunNetwork{});
    EXPECT_TRUE(t.play());
    return Played{t.slots(), t.log()};
}

TEST(RunTimeline, JoinsAndLinesOnMemoryNodes) {
    struct Case {
        const char* what;
        int joinTimeoutMs, quietMs;
        Faults faults;
        std::vector<JoinOutcome> joins;
        int32_t joinState;                   // node 3's
        std::vector<std::string> givenUpBy;  // node 3's, when its join failed
        int acceptedBy;                      // by each line
    };
    using J = JoinOutcome;
    const std::vector<Case> cases = {
        {"everyone joins and hears", 3000, 200, {}, {J::First, J::Joined, J::Joined, J::Joined}, 1, {}, 4},
        {"a join given up when quiet, long before its bound", 3000, 200, {{2}, {}, {}}, {J::First, J::Joined, J::Failed, J::Joined}, 0, {"quiet"}, 4},
        {"a join given up at its bound, before quiet", 300, 2000, {{2}, {}, {}}, {J::First, J::Joined, J::Failed, J::Joined}, 0, {"timeout"}, 4},
        {"in the ring without its greeting back", 3000, 200, {{}, {2}, {}}, {J::First, J::Joined, J::Failed, J::Joined}, 1, {"quiet"}, 4},
        {"a deaf node", 3000, 200, {{}, {}, {1}}, {J::First, J::Joined, J::Joined, J::Joined}, 1, {}, 3},
    };
    for (const Case& c : cases) {
        const Played p = play(c.joinTimeoutMs, c.quietMs, c.faults);
        for (std::size_t i = 0; i < p.slots.size(); ++i) {
            ASSERT_EQ(p.slots[i].lives.size(), 1u) << c.what;
            EXPECT_EQ(p.slots[i].lives[0].join, c.joins[i]) << c.what << ": node " << i + 1;
        }
        const Life& third = p.slots[2].lives[0];
        EXPECT_EQ(third.joinGivenUpBy, c.givenUpBy) << c.what;
        EXPECT_EQ(third.joinState, c.joinState) << c.what;
        // The bound is the join's own timeout, from the moment join was pressed.
        ASSERT_TRUE(third.joinStartMs && third.joinDeadlineMs) << c.what;
        EXPECT_EQ(*third.joinDeadlineMs - *third.joinStartMs, c.joinTimeoutMs) << c.what;
        if (third.join == J::Failed) {
            const int64_t waited = *third.joinGivenUpMs - *third.joinStartMs;
            EXPECT_GE(waited, std::min(c.joinTimeoutMs, c.quietMs)) << c.what;
            EXPECT_LE(waited, std::min(c.joinTimeoutMs, c.quietMs) + 10) << c.what;
        }
        ASSERT_EQ(p.log.lines.size(), 2u) << c.what;
        for (const auto& line : p.log.lines) {
            EXPECT_EQ(line["accepted_by"], c.acceptedBy) << c.what;
            EXPECT_EQ(line["live_nodes"], 4) << c.what;
            EXPECT_EQ(line["phase"], "talk") << c.what;
            EXPECT_FALSE(line["quiet_ms"].is_null()) << c.what;
        }
        EXPECT_EQ(p.log.steps.size(), 3u) << c.what;
        EXPECT_EQ(p.log.phases.size(), 3u) << c.what;
    }
}

}  // namespace
}  // namespace palaver::lab
