// The network model: which latency and jitter each pair of nodes has, how a
// datagram's delay is drawn, and how a scenario file describes all of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyze/distance.h"
#include "delay/model.h"
#include "delay/model_record.h"
#include "run/run.h"
#include "run/scenario.h"

namespace palaver::lab::delay {
namespace {

namespace fs = std::filesystem;

// Averages the delays of datagrams 0 to draws-1 from one node to another and turns the
// microseconds into milliseconds; callers pass draws above zero. Since each draw depends only on
// seed, pair and datagram index, the same call always gives the same mean.
double meanDelayMs(const NetworkModel& m, std::size_t from, std::size_t to, int draws) {
    double sum = 0;
    for (int k = 0; k < draws; ++k) sum += static_cast<double>(m.delayUs(from, to, static_cast<uint64_t>(k)));
    return sum / draws / 1000.0;
}

// Groups overlap here: index 1 is in both a and c, and index 4 is in no group. Each pair is
// matched against every entry in list order, so a later entry overrides an earlier one.
TEST(DelayModel, EachPairTakesTheLastEntryThatNamesItAndTheBaseOtherwise) {
    ModelDescription described;
    described.base = {5, 0};
    described.between = {{"a", "b", {40, 0}}, {"b", "b", {2, 0}}, {"c", "a", {90, 0}}};
    const GroupMembers groups = {{"a", {0, 1}}, {"b", {2, 3}}, {"c", {1}}};
    // Five nodes and seed 7; jitter is 0 throughout, so every delay equals the link's latency
    // exactly.
    const NetworkModel m(described, 5, groups, 7);
    EXPECT_EQ(m.link(0, 2).ms, 40);  // a -> b
    EXPECT_EQ(m.link(3, 0).ms, 40);  // b -> a: both ways
    EXPECT_EQ(m.link(2, 3).ms, 2);   // inside b
    // Trace for (1, 0): a-b needs one end in b and neither is; b-b needs both in b; c-a matches
    // because 1 is in c and 0 is in a, giving 90.
    EXPECT_EQ(m.link(1, 0).ms, 90);  // node 2 is in a and c: the later entry
    EXPECT_EQ(m.link(0, 1).ms, 90);
    EXPECT_EQ(m.link(0, 4).ms, 5);  // node 5 is in no group
    // link() still reports the base for a node with itself, while delayUs for that pair gives 0,
    // as the next checks show.
    EXPECT_EQ(m.link(4, 4).ms, 5);
    EXPECT_EQ(m.delayUs(0, 2, 0), 40000);
    EXPECT_EQ(m.delayUs(2, 2, 0), 0) << "a node's datagrams to itself cross no link";
    ModelDescription unknown;
    unknown.between = {{"a", "zz", {}}};
    // A between entry that names a group absent from the members is refused when the model is
    // built, not when a delay is drawn.
    EXPECT_THROW(NetworkModel(unknown, 5, groups, 7), std::invalid_argument);
}

// Delays must be a pure function of seed, ordered pair and datagram index, so the same run can be
// replayed and analysed later.
TEST(DelayModel, DrawsDependOnTheSeedThePairAndTheDatagramOnly) {
    ModelDescription described;
    described.base = {20, 8, Jitter::Normal};
    // An empty group list leaves every pair on the base link.
    const NetworkModel one(described, 4, {}, 11);
    const NetworkModel same(described, 4, {}, 11);
    const NetworkModel other(described, 4, {}, 12);
    // Asked in another order, the k-th datagram of a pair gets the same delay.
    std::vector<int64_t> forward, backward;
    for (uint64_t k = 0; k < 50; ++k) forward.push_back(one.delayUs(1, 2, k));
    // Counts k down from 49 to 0 on a second model with the same seed; reversing the result must
    // give the forward list back, which shows no state carries from one call to the next.
    for (uint64_t k = 50; k-- > 0;) backward.push_back(same.delayUs(1, 2, k));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    // The thresholds allow a few chance equal draws in 50, since delays are whole microseconds;
    // distinct compares only 49 neighbouring pairs because k = 0 has no predecessor.
    int differ = 0, pairsDiffer = 0, distinct = 0;
    for (uint64_t k = 0; k < 50; ++k) {
        differ += one.delayUs(1, 2, k) != other.delayUs(1, 2, k);
        pairsDiffer += one.delayUs(1, 2, k) != one.delayUs(2, 1, k);
        distinct += k > 0 && forward[k] != forward[k - 1];
    }
    EXPECT_GT(differ, 45) << "another seed, other draws";
    EXPECT_GT(pairsDiffer, 45) << "each direction draws its own";
    EXPECT_GT(distinct, 45) << "each datagram draws anew";
}

// Draws 20000 delays per distribution so that ranges and means can be checked to tight bounds.
TEST(DelayModel, JitterFollowsItsDistributionAndTheDelayNeverGoesBelowZero) {
    const int n = 20000;
    ModelDescription uniform;
    uniform.base = {10, 4, Jitter::Uniform};
    const NetworkModel u(uniform, 2, {}, 3);
    // low starts at the largest int64 value so that the first draw always replaces it.
    int64_t low = INT64_MAX, high = 0;
    for (int k = 0; k < n; ++k) {
        const int64_t d = u.delayUs(0, 1, static_cast<uint64_t>(k));
        low = std::min(low, d);
        high = std::max(high, d);
    }
    // Uniform jitter of 4 around 10 ms bounds each delay to 6000 to 14000 microseconds.
    EXPECT_GE(low, 6000);
    EXPECT_LE(high, 14000);
    // Over 20000 draws both ends of the range should be reached within 100 microseconds, so a
    // narrowed range would fail here.
    EXPECT_LT(low, 6100);  // the whole range is drawn
    EXPECT_GT(high, 13900);
    EXPECT_NEAR(meanDelayMs(u, 0, 1, n), 10, 0.1);

    ModelDescription normal;
    normal.base = {10, 4, Jitter::Normal};
    // The normal distribution is checked only through its mean, with a slightly looser tolerance
    // than the uniform one.
    EXPECT_NEAR(meanDelayMs(NetworkModel(normal, 2, {}, 3), 0, 1, n), 10, 0.15);

    // Pareto: never below the latency, the extra's mean is the jitter, and
    // its tail is long.
    ModelDescription pareto;
    // The fourth field is the Pareto shape, 2.5 here; only Pareto jitter reads it.
    pareto.base = {10, 4, Jitter::Pareto, 2.5};
    const NetworkModel p(pareto, 2, {}, 3);
    int64_t least = INT64_MAX, most = 0;
    for (int k = 0; k < n; ++k) {
        least = std::min(least, p.delayUs(0, 1, static_cast<uint64_t>(k)));
        most = std::max(most, p.delayUs(0, 1, static_cast<uint64_t>(k)));
    }
    EXPECT_GE(least, 10000);
    // Some draw must exceed the latency by more than ten times the jitter, that is above 50000
    // microseconds, to show a long tail.
    EXPECT_GT(most, 10000 + 10 * 4000);
    // Latency 10 plus a mean extra of 4 gives an expected mean of 14 ms.
    EXPECT_NEAR(meanDelayMs(p, 0, 1, n), 14, 0.4);

    // A jitter wider than the latency is cut at 0, never negative.
    ModelDescription wide;
    // With 1 ms latency against 30 ms of normal jitter many draws fall below zero; these are
    // clamped to 0, so more than a quarter of 2000 draws should be exactly 0.
    wide.base = {1, 30, Jitter::Normal};
    const NetworkModel w(wide, 2, {}, 3);
    int zeros = 0;
    for (int k = 0; k < 2000; ++k) {
        const int64_t d = w.delayUs(0, 1, static_cast<uint64_t>(k));
        ASSERT_GE(d, 0);
        zeros += d == 0;
    }
    EXPECT_GT(zeros, 500);
}

// With coordinates, a link is the base latency plus factorMs times the planar distance plus both
// nodes' heights.
TEST(DelayModel, CoordinatesGiveDistancePlusHeightsAndAreDrawnFromTheSeed) {
    ModelDescription file;
    file.base.ms = 2;
    file.place = ModelDescription::Place::File;
    file.factorMs = 0.5;
    const std::vector<Point> points = {{0, 0, 1}, {30, 40, 3}, {0, 0, 0}};
    const NetworkModel m(file, 3, {}, 1, points);
    // Trace: points 0 and 1 are 50 apart (30, 40, 50 triangle), heights 1 and 3, so 2 + 0.5 * 54 =
    // 29 ms.
    EXPECT_DOUBLE_EQ(m.link(0, 1).ms, 2 + 0.5 * (50 + 1 + 3));
    EXPECT_DOUBLE_EQ(m.link(1, 0).ms, m.link(0, 1).ms);
    // Same x and y, so distance 0; heights 1 and 0 give 2 + 0.5 * 1 = 2.5 ms.
    EXPECT_DOUBLE_EQ(m.link(0, 2).ms, 2 + 0.5 * 1);
    // Four nodes but only three points: a coordinate list of the wrong length is refused.
    EXPECT_THROW(NetworkModel(file, 4, {}, 1, points), std::invalid_argument);

    ModelDescription plane;
    plane.place = ModelDescription::Place::Plane;
    plane.side = 100;
    // Plane places nodes at points drawn from the seed inside a square of the given side: seed 9
    // twice must agree, seed 10 must not.
    const NetworkModel a(plane, 50, {}, 9), b(plane, 50, {}, 9), c(plane, 50, {}, 10);
    EXPECT_EQ(a.points(), b.points());
    EXPECT_NE(a.points(), c.points());
    for (const Point& p : a.points()) {
        EXPECT_TRUE(p.x >= 0 && p.x <= 100 && p.y >= 0 && p.y <= 100) << p.x << " " << p.y;
    }

    ModelDescription regions;
    regions.place = ModelDescription::Place::Regions;
    // Each region is a name, a centre x and y, and a radius; nodes of the group named by a region
    // are placed within that radius of its centre.
    regions.regions = {{"west", 0, 0, 10}, {"east", 1000, 0, 5}};
    const GroupMembers groups = {{"west", {0, 1, 2}}, {"east", {3, 4}}};
    const NetworkModel r(regions, 5, groups, 4);
    for (std::size_t i = 0; i < 5; ++i) {
        const Point& p = r.points()[i];
        const double cx = i < 3 ? 0 : 1000;
        EXPECT_LE(std::hypot(p.x - cx, p.y), i < 3 ? 10 : 5) << i;
    }
    // The centres are 1000 apart and the radii 10 and 5, so any west-east distance is at least
    // 985.
    EXPECT_GT(r.link(0, 3).ms, 980);
    // Two west nodes are at most 20 apart, twice the radius; the small margin absorbs
    // floating-point error.
    EXPECT_LT(r.link(0, 1).ms, 20.0001);
    // A sixth node belongs to no region's group, so it cannot be placed and construction fails.
    EXPECT_THROW(NetworkModel(regions, 6, groups, 4), std::invalid_argument) << "node 6 sits in no region";
}

// changed() returns a new model and leaves its source untouched; a change with two groups touches
// only the pairs between them, a change with none replaces every pair.
TEST(DelayModel, AChangeReplacesEveryPairOrAddsOneBetweenTwoGroups) {
    ModelDescription described;
    described.base = {10, 0};
    described.place = ModelDescription::Place::Plane;
    described.between = {{"a", "b", {70, 0}}};
    described.inOrder = true;
    const GroupMembers groups = {{"a", {0}}, {"b", {1}}, {"c", {2}}};
    const auto start = std::make_shared<const NetworkModel>(described, 3, groups, 1);
    // The change sets 300 ms between c and a in both directions; the a-b entry of 70 stays.
    const auto cut = start->changed({{300, 0}, std::make_pair(std::string("c"), std::string("a"))});
    EXPECT_EQ(cut->link(2, 0).ms, 300);
    EXPECT_EQ(cut->link(0, 1).ms, 70);
    // The start model places nodes on a plane, so its c-a link comes from coordinates and is
    // symmetric, never the 300 of the change.
    EXPECT_EQ(start->link(2, 0).ms, start->link(0, 2).ms) << "the model it came from stays as it was";
    EXPECT_NE(start->link(2, 0).ms, 300);
    const auto flat = cut->changed({{25, 5, Jitter::Normal}, std::nullopt});
    for (std::size_t i = 0; i < 3; ++i) {
        // The nullopt change covers every pair, a node with itself included, with latency, jitter
        // and kind all replaced.
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(flat->link(i, j), (LinkDelay{25, 5, Jitter::Normal})) << i << j;
    }
    EXPECT_TRUE(flat->inOrder());
    // A change naming an unknown group is refused like an unknown group in the description.
    EXPECT_THROW(flat->changed({{1, 0}, std::make_pair(std::string("a"), std::string("nowhere"))}),
                 std::invalid_argument);
}

// What run.json records of a model reads back as the same model: every
// pair's link, before and after a recorded change; a record the run would
// not write is refused with the key it lacks.
TEST(DelayModelRecord, ReadsBackTheModelItWrote) {
    // Sets every field the record carries, with values away from their defaults, so that a dropped
    // field would show up as a mismatch.
    ModelDescription described;
    described.base = {4, 1.5, Jitter::Pareto, 3};
    described.place = ModelDescription::Place::Regions;
    described.regions = {{"west", 0, 0, 10}, {"east", 500, 0, 20}};
    described.factorMs = 0.25;
    described.between = {{"west", "east", {90, 2, Jitter::Normal}}};
    described.inOrder = true;
    described.latenessP99Ms = 3;
    const GroupMembers groups = {{"west", {0, 1, 2}}, {"east", {3, 4}}};
    const NetworkModel written(described, 5, groups, 7);
    // Dumping to text and parsing again checks that the record survives being written to and read
    // from a file, not just copied in memory.
    const nlohmann::json record = nlohmann::json::parse(modelRecord(described, written.points()).dump());
    const RecordedModel back = modelFromRecord(record);
    EXPECT_EQ(back.points, written.points());
    EXPECT_EQ(back.described.base, described.base);
    EXPECT_EQ(back.described.between, described.between);
    EXPECT_TRUE(back.described.inOrder);
    EXPECT_EQ(back.described.latenessP99Ms, 3);
    // The rebuilt model takes its points from the record instead of drawing them, so region
    // placements must match exactly.
    const NetworkModel read(back.described, 5, groups, 7, back.points);
    auto sameLinks = [](const NetworkModel& x, const NetworkModel& y) {
        for (std::size_t i = 0; i < 5; ++i) {
            for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(x.link(i, j), y.link(i, j)) << i << " -> " << j;
        }
    };
    sameLinks(written, read);

    // A recorded change as run.json holds it: the new link, the group pair, the time in ms and the
    // step's name.
    const nlohmann::json step = {{"latency_ms", 200}, {"jitter_ms", 0}, {"jitter", "uniform"}, {"between", {"east", "east"}}, {"ms", 1234}, {"step", "slow_east"}};
    const RecordedChange change = changeFromRecord(step);
    EXPECT_EQ(change.ms, 1234);
    EXPECT_EQ(change.step, "slow_east");
    // Applying the same change to the written and to the read model must give equal links for all
    // 25 pairs.
    sameLinks(*written.changed({{200, 0}, std::make_pair(std::string("east"), std::string("east"))}),
              *read.changed(change.change));
    // Indices 3 and 4 are both east, so the east-east change reaches them.
    EXPECT_EQ(read.changed(change.change)->link(3, 4).ms, 200);
    // Between two different groups: the pairs across, both ways, and no other.
    const RecordedChange across = changeFromRecord({{"latency_ms", 300}, {"between", {"west", "east"}}, {"ms", 1}});
    ASSERT_TRUE(across.change.between.has_value());
    EXPECT_EQ(*across.change.between, std::make_pair(std::string("west"), std::string("east")));
    const auto cut = read.changed(across.change);
    EXPECT_EQ(cut->link(0, 3).ms, 300);
    EXPECT_EQ(cut->link(4, 1).ms, 300);
    // A pair inside west is outside a west-east change and keeps the link it had.
    EXPECT_EQ(cut->link(0, 1), read.link(0, 1));

    // Dropping any one of these keys must be refused with the record's own error type.
    for (const char* key : {"latency_ms", "points", "factor_ms"}) {
        nlohmann::json broken = record;
        broken.erase(key);
        EXPECT_THROW(modelFromRecord(broken), ModelRecordError) << key;
    }
    nlohmann::json broken = record;
    broken["jitter"] = "gauss";
    EXPECT_THROW(modelFromRecord(broken), ModelRecordError);
    broken = record;
    // A between entry naming one group instead of two is refused.
    broken["between"][0]["between"] = {"west"};
    EXPECT_THROW(modelFromRecord(broken), ModelRecordError);
    broken = record;
    // A point with two numbers instead of x, y and height is refused.
    broken["points"][1] = {1, 2};
    EXPECT_THROW(modelFromRecord(broken), ModelRecordError);
    broken = step;
    // A negative latency in a recorded change is refused.
    broken["latency_ms"] = -5;
    EXPECT_THROW(changeFromRecord(broken), ModelRecordError);
}

// The analyzer's model of a run at each moment: the start's until a
// change's time, the change's from it on; and the fastest path through the
// overlay's links under it, which may take more hops than the shortest.
TEST(DelayModelRecord, TheAnalyzerTakesEachModelFromItsTimeAndTheFastestPath) {
    RunData r;
    for (const char* address : {"10.0.0.1@1", "10.0.0.2@1", "10.0.0.3@1"}) {
        NodeInfo n;
        n.address = address;
        // Node numbers run from 1 in the order the nodes are added.
        n.number = static_cast<int>(r.nodes.size()) + 1;
        r.nodes.push_back(n);
    }
    // The group ends holds the first and third nodes, so only their pair gets the 100 ms entry.
    r.groups = {{"ends", {"10.0.0.1@1", "10.0.0.3@1"}}};
    r.parameters = {{"nodes", 3}};
    r.seed = 1;
    ModelDescription described;
    described.base = {10, 0};
    described.between = {{"ends", "ends", {100, 0}}};
    r.latency = {{"model", nlohmann::json::parse(modelRecord(described, {}).dump())},
                 {"changes", {{{"latency_ms", 50}, {"between", nlohmann::json::array()}, {"ms", 1000}, {"step", "slow"}}}}};
    const auto net = lab::RecordedNetwork::of(r);
    ASSERT_TRUE(net.has_value());
    // With no time given, the start model answers.
    EXPECT_EQ(net->latencyMs("10.0.0.1@1", "10.0.0.2@1", std::nullopt), 10);
    // At 999 ms the change has not yet applied; from 1000 ms on it has.
    EXPECT_EQ(net->latencyMs("10.0.0.1@1", "10.0.0.2@1", 999), 10);
    EXPECT_EQ(net->latencyMs("10.0.0.1@1", "10.0.0.3@1", 999), 100);
    EXPECT_EQ(net->latencyMs("10.0.0.1@1", "10.0.0.3@1", 1000), 50);
    // A node to itself is always 0, as with delayUs.
    EXPECT_EQ(net->latencyMs("10.0.0.2@1", "10.0.0.2@1", 0), 0);
    // An address that is not among the run's nodes gives no latency rather than an error.
    EXPECT_FALSE(net->latencyMs("10.0.0.9@1", "10.0.0.2@1", 0).has_value());

    lab::Graph g;
    // Edges: a to b, a to c, b to c; the result vector is indexed by vertex.
    const int a = g.vertex("10.0.0.1@1"), b = g.vertex("10.0.0.2@1"), c = g.vertex("10.0.0.3@1");
    g.out[static_cast<std::size_t>(a)] = {b, c};
    g.out[static_cast<std::size_t>(b)] = {c};
    // At time 0, a to c directly costs 100 ms, but a to b to c costs 10 + 10 = 20 ms, so the
    // longer path wins.
    EXPECT_EQ(lab::fastestPathsMs(g, a, *net, 0), (std::vector<double>{0, 10, 20})) << "two hops beat the direct 100 ms";
    // After the change every link is 50 ms, so the direct a to c hop beats 100 ms through b.
    EXPECT_EQ(lab::fastestPathsMs(g, a, *net, 2000), (std::vector<double>{0, 50, 50}));
    // c has no outgoing edges, so a and b are unreachable and reported as -1.
    EXPECT_EQ(lab::fastestPathsMs(g, c, *net, 0), (std::vector<double>{-1, -1, 0})) << "no link leads back";

    r.latency["changes"][0]["jitter"] = "gauss";
    // An unknown jitter kind inside a change makes loading the run fail with the analyzer's error.
    EXPECT_THROW(lab::RecordedNetwork::of(r), lab::AnalyzeError);
    r.latency = nullptr;
    // A run with no latency record has no network model at all.
    EXPECT_FALSE(lab::RecordedNetwork::of(r).has_value());
}

// A missed line's held copy is looked for among the chat copies toward that
// node taken from the line's typing up to (not including) the next line's,
// within the node's life; the first one not let through in time is named.
TEST(DelayModelRecord, AHeldCopyIsTheLinesOwnToThatLife) {
    RunData r;
    r.hasHoldFile = true;
    for (int i = 1; i <= 3; ++i) {
        NodeInfo n;
        n.number = i;
        r.nodes.push_back(n);
    }
    // Builds one held datagram; its due time is 20 ms after arrival, and a negative release time
    // is stored as -1, meaning never let through.
    const auto copy = [](uint32_t from, uint32_t to, char type, int64_t arrivalMs, int64_t releaseMs, bool atStop) {
        delay::DatagramRecord d;
        d.from = from;
        d.to = to;
        d.type = type;
        d.planned = true;
        d.atStop = atStop;
        d.arrivalUs = arrivalMs * 1000;
        d.dueUs = d.arrivalUs + 20000;
        d.releaseUs = releaseMs < 0 ? -1 : releaseMs * 1000;
        return d;
    };
    // Out of arrival order on purpose: holds.csv is in the order of release.
    r.holds = {copy(0, 1, 'S', 2000, 2020, false),   // the next line's, in time
               copy(0, 1, 'S', 1999, -1, false),     // this line's, never let through
               copy(0, 1, 'S', 999, -1, false),      // before the line was typed
               copy(0, 2, 'S', 1500, 9000, true),    // toward node 3, let through at the stop
               copy(0, 1, 'G', 1200, -1, false),     // not a chat copy
               copy(2, 1, 'S', 1000, 1020, false)};  // this line's, in time
    // Windows are given in microseconds and match the copy's destination index, with the start
    // included and the end excluded.
    const lab::HeldChatCopies copies(r);
    // Toward index 1 between 1000 and 2000 ms: the chat copies at 1999 and 1000 count; 2000 is at
    // the excluded end, 999 is before, and the G copy is no chat copy.
    EXPECT_EQ(copies.toward(1, 1000000, 2000000).size(), 2U);
    // With no end, the copy at 2000 ms also counts, giving three.
    EXPECT_EQ(copies.toward(1, 1000000, std::nullopt).size(), 3U);
    EXPECT_TRUE(copies.toward(7, 0, std::nullopt).empty());

    // The copy at 1000 ms from index 2 was released at 1020 ms, its due time, so it is in time;
    // the first copy not in time is the one at 1999 ms.
    const std::string detail = lab::heldCopyDetail(r, copies, r.nodes[1], 1000, 2000);
    EXPECT_NE(detail.find("taken by the holder at 1999 ms"), std::string::npos) << detail;
    EXPECT_NE(detail.find("was never let through"), std::string::npos) << detail;
    // Toward index 2, the copy was let through at 9000 ms only because the run stopped.
    EXPECT_NE(lab::heldCopyDetail(r, copies, r.nodes[2], 1000, 2000).find("only as the run stopped, at 9000 ms"),
              std::string::npos);
    // An end of 1999 ms leaves only the in-time copy, so there is nothing to report.
    EXPECT_EQ(lab::heldCopyDetail(r, copies, r.nodes[1], 1000, 1999), "") << "the copy at 1999 ms is the next line's";
    EXPECT_EQ(lab::heldCopyDetail(r, copies, r.nodes[0], 1000, std::nullopt), "");

    // A copy taken after the life ended is not its own; one taken before and
    // let through after the end is.
    r.nodes[1].fateMs = 1500;
    r.nodes[1].state = "crashed";
    EXPECT_EQ(lab::heldCopyDetail(r, copies, r.nodes[1], 1000, 2000), "");
    // The copy taken at 1000 ms is now released at 1600 ms, after the crash at 1500 ms, and
    // becomes the one named.
    r.holds[5].releaseUs = 1600 * 1000;
    EXPECT_NE(lab::heldCopyDetail(r, copies, r.nodes[1], 1000, 2000).find("after the node crashed at 1500 ms"),
              std::string::npos);
}

// A scratch file removed when the object goes out of scope; the name joins the test run's random
// seed with the object's address so files alive at the same time get different names.
struct TempFile {
    fs::path path;
    explicit TempFile(const std::string& text)
        : path(fs::temp_directory_path() / ("palaver-coords-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt")) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before anything reads it.
        std::ofstream(path) << text;
    }
    ~TempFile() { fs::remove(path); }
};

TEST(DelayModel, ACoordinatesFileIsReadWholeOrRefusedAtItsPlace) {
    // Shows what the reader accepts: a comment line, a blank line, a trailing comment and exponent
    // notation (4e1 reads as 40).
    TempFile good("# x y height\n1 2 0.5\n\n-3.5 4e1 0 # node 2\n");
    EXPECT_EQ(readCoordinates(good.path.string(), 2), (std::vector<Point>{{1, 2, 0.5}, {-3.5, 40, 0}}));
    struct Case {
        std::string text;
        std::size_t nodes;
        // Each fault is the path followed by line and column, then the message; a count mismatch
        // has no position.
        std::string fault;  // after "FILE"
    };
    // Columns point at the offending text: "x" starts at column 3, a missing height at column 4
    // just past "1 2", the extra 4 at column 7, and an extra line at column 1.
    const std::vector<Case> cases = {
        {"1 2 3\n1 x 3\n", 2, ":2:3: \"x\" is no number"},
        {"1 2\n", 1, ":1:4: a line holds x, y and height"},
        {"1 2 3 4\n", 1, ":1:7: a line holds x, y and height, nothing more"},
        {"1 2 -1\n", 1, ":1:5: a height is never below 0"},
        {"1 2 3\n4 5 6\n", 1, ":2:1: node 2 is outside the run, which has 1 nodes"},
        {"1 2 3\n", 2, ": gives 1 nodes, the run has 2"},
        {"1 2 nan\n", 1, ":1:5: \"nan\" is no number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempFile f(c.text);
        try {
            readCoordinates(f.path.string(), c.nodes);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The whole message must equal the path plus the expected text, not merely contain it.
            EXPECT_EQ(std::string(e.what()), f.path.string() + c.fault);
        }
    }
}

const std::string Groups = "[nodes]\ncount = 6\n[[group]]\nname = \"eu\"\nfirst = 1\nlast = 3\n"
                           "[[group]]\nname = \"us\"\nrest = true\n";

TEST(DelayScenario, TheLatencyTableReadsAndWritesBackTheSameModel) {
    const Scenario s = parseScenario(Groups + R"(
[latency]
ms = 5
jitter_ms = 1.5
jitter = "normal"
in_order = true

[[latency.between]]
groups = ["eu", "us"]
ms = 80
jitter_ms = 10
jitter = "pareto"
shape = 1.8

[latency.coordinates]
factor_ms = 0.25

[[latency.coordinates.region]]
group = "eu"
x = 10
y = 20
radius = 5

[[latency.coordinates.region]]
group = "us"
x = 400
radius = 30

[[step]]
do = "latency"
ms = 300
between = ["us", "eu"]
)",
                                     "t.toml");
    EXPECT_EQ(s.latency.base, (LinkDelay{5, 1.5, Jitter::Normal}));
    EXPECT_TRUE(s.latency.inOrder);
    ASSERT_EQ(s.latency.between.size(), 1u);
    EXPECT_EQ(s.latency.between[0].link, (LinkDelay{80, 10, Jitter::Pareto, 1.8}));
    EXPECT_EQ(s.latency.place, ModelDescription::Place::Regions);
    ASSERT_EQ(s.latency.regions.size(), 2u);
    // The us region gives no y, which reads as 0.
    EXPECT_EQ(s.latency.regions[1], (ModelDescription::Region{"us", 400, 0, 30}));
    EXPECT_DOUBLE_EQ(s.latency.factorMs, 0.25);
    // A latency model needs the holder but no network rules.
    EXPECT_TRUE(s.needsHolder());
    EXPECT_FALSE(s.needsNetworkRules());
    // Writing the scenario and parsing it again must give the same model, and writing that again
    // the same text.
    const Scenario again = parseScenario(scenarioToml(s), "t.toml");
    EXPECT_EQ(again.latency, s.latency);
    EXPECT_EQ(scenarioToml(again), scenarioToml(s));
    ASSERT_EQ(again.steps.size(), 1u);
    // The step keeps its 300 ms link across the round trip.
    EXPECT_EQ(again.steps[0].get<LatencyFields>().link.ms, 300);

    // A plain scenario has no model, needs no holder and writes no table.
    const Scenario plain = parseScenario(Groups, "t.toml");
    // A scenario without a latency table needs no holder and writes none back.
    EXPECT_FALSE(plain.needsHolder());
    EXPECT_EQ(scenarioToml(plain).find("[latency]"), std::string::npos);
}

TEST(DelayScenario, ACoordinatesFileIsFoundBesideTheScenarioAndItsFaultsKeepTheirPlace) {
    // The directory name carries the process id so parallel test runs do not share files.
    const fs::path dir = fs::temp_directory_path() / ("palaver-delay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Six lines for the six nodes; node 1 is at height 1 and node 2 lies 5 from it on the plane.
    std::ofstream(dir / "c.txt") << "0 0 1\n3 4 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n";
    std::ofstream(dir / "bad.txt") << "0 0 1\n";
    const std::string head = Groups + "[latency]\nms = 1\n[latency.coordinates]\n";
    // The file name is resolved against the directory of the scenario file, not the working
    // directory.
    const Scenario s = parseScenario(head + "file = \"c.txt\"\n", (dir / "s.toml").string());
    ASSERT_EQ(s.coordinates.size(), 6u);
    const NetworkModel m(s.latency, 6, s.groupMembers(), s.seed, s.coordinates);
    // factor_ms is not given, and the expected 1 + 5 + 1 shows a factor of 1: base 1, distance 5,
    // heights 1 and 0.
    EXPECT_DOUBLE_EQ(m.link(0, 1).ms, 1 + 5 + 1);
    // Written back with its whole path, it reads back from anywhere.
    EXPECT_EQ(parseScenario(scenarioToml(s), "elsewhere.toml").coordinates, s.coordinates);
    try {
        // bad.txt has one point but the run has six nodes.
        parseScenario(head + "file = \"bad.txt\"\n", (dir / "s.toml").string());
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find((dir / "s.toml").string() + ":13:8: "), std::string::npos) << text;
        EXPECT_NE(text.find("gives 1 nodes, the run has 6"), std::string::npos) << text;
    }
    fs::remove_all(dir);
}

TEST(DelayScenario, BadValuesAreRefusedWithFileLineAndColumn) {
    struct Case {
        std::string text;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"[latency]\nms = -1\n", "t.toml:11:6: 'ms' is -1 ms, out of the range 0 ms to 60000 ms"},
        {"[latency]\nms = \"20\"\n", "t.toml:11:6: 'ms' must be a number"},
        {"[latency]\njitter_ms = 2\njitter = \"gauss\"\n", "t.toml:12:10: jitter must be \"uniform\", \"normal\" or \"pareto\""},
        {"[latency]\nshape = 2\n", "t.toml:11:9: 'shape' goes with jitter = \"pareto\""},
        {"[latency]\njitter = \"pareto\"\nshape = 1\n", "t.toml:12:9: a Pareto shape must be above 1"},
        {"[latency]\nspeed = 1\n", "t.toml:11:1: unknown key 'speed' in [latency]"},
        {"[[latency.between]]\ngroups = [\"eu\", \"asia\"]\nms = 3\n", "t.toml:11:10: no group is named 'asia'"},
        {"[[latency.between]]\ngroups = [\"eu\", \"us\"]\n", "t.toml:10:1: needs ms, the one-way latency"},
        {"[latency.coordinates]\nplane = 10\nfile = \"x\"\n",
         "t.toml:10:1: [latency.coordinates] needs exactly one of plane, region, file"},
        {"[latency.coordinates]\nplane = 0\n", "t.toml:11:9: a plane's side is above 0"},
        {"[[latency.coordinates.region]]\ngroup = \"eu\"\n", "t.toml:10:1: node 4 is in none of the regions' groups"},
        {"[[step]]\ndo = \"latency\"\njitter_ms = 3\n", "t.toml:10:1: needs ms, the one-way latency"},
        {"[[step]]\ndo = \"latency\"\nms = 3\nbetween = [\"eu\", \"mars\"]\n",
         "t.toml:13:11: step 'latency_1' names the unknown group 'mars'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseScenario(Groups + c.text, "t.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.fault.size()), c.fault);
        }
    }
    // The nodes on the host's network, or joining through a contact there:
    // no holder can reach them.
    for (const std::string& nodes : {std::string("host_network = true\n"), std::string("contact = \"127.0.0.1:4000\"\n")})
        for (const std::string& tail : {std::string("[latency]\nms = 5\n"), std::string("[[step]]\ndo = \"latency\"\nms = 5\n")}) {
            try {
                parseScenario("[nodes]\ncount = 3\n" + nodes + tail, "t.toml");
                ADD_FAILURE() << nodes << tail;
            } catch (const ScenarioError& e) {
                EXPECT_NE(std::string(e.what()).find("needs the nodes' private network"), std::string::npos) << e.what();
            }
        }
}

// The example of two regions and a slowed link between them reads as it says.
TEST(DelayScenario, TheRegionsExampleHoldsItsMatrixAndItsChange) {
    // Loads an example scenario shipped with the sources, so a change to that file that breaks its
    // meaning fails here.
    const Scenario s = loadScenario(std::string(PALAVER_SOURCE_DIR) + "/lab/scenarios/latency-regions.toml");
    const GroupMembers groups = s.groupMembers();
    const NetworkModel m(s.latency, static_cast<std::size_t>(s.nodes), groups, s.seed);
    // Pairs within nodes 0 to 7 and within nodes 8 to 15 keep the base of 5 ms; pairs across get
    // the 80 ms normal link.
    EXPECT_EQ(m.link(0, 7).ms, 5);
    EXPECT_EQ(m.link(8, 15).ms, 5);
    EXPECT_EQ(m.link(0, 8), (LinkDelay{80, 10, Jitter::Normal}));
    EXPECT_EQ(m.link(15, 7), (LinkDelay{80, 10, Jitter::Normal}));
    const auto step = std::find_if(s.steps.begin(), s.steps.end(), [](const ScenarioStep& st) { return st.name == "slow_link"; });
    ASSERT_NE(step, s.steps.end());
    // The step's fields hold one of several kinds; get_if is null unless this step is a latency
    // change.
    const auto* change = std::get_if<LatencyFields>(&step->fields);
    ASSERT_NE(change, nullptr);
    // The step's between list must name two groups, which become the pair the change applies to.
    const auto slow = m.changed({change->link, std::make_pair(change->between.at(0), change->between.at(1))});
    EXPECT_EQ(slow->link(3, 12), (LinkDelay{200, 40, Jitter::Pareto, 2.5}));
    // A pair within one side keeps its 5 ms after the change.
    EXPECT_EQ(slow->link(3, 4).ms, 5);
}

// The command-line latency and jitter flags become a scenario whose base link uses uniform jitter.
TEST(DelayScenario, TheFlagsStandForEveryPairsLatencyAndUniformJitter) {
    RunOptions o;
    o.latencyMs = 20;
    o.jitterMs = 5;
    const Scenario s = scenarioFromOptions(o);
    EXPECT_EQ(s.latency.base, (LinkDelay{20, 5, Jitter::Uniform}));
    EXPECT_TRUE(s.needsHolder());
    // Default options set no latency, so no holder is needed.
    EXPECT_FALSE(scenarioFromOptions(RunOptions{}).needsHolder());
    // The scenario built from flags writes a latency table that parses back to the same model.
    EXPECT_EQ(parseScenario(scenarioToml(s), "t.toml").latency, s.latency);
}

}  // namespace
}  // namespace palaver::lab::delay
