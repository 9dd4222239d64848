// The verdict over plain records, without a run: each check's bounds at
// their edges, what it measures and says, and which health it reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "run/verdict.h"

namespace palaver::lab {
namespace {

using Json = nlohmann::ordered_json;

// Builds one expectation whose name is the check's own name; by default it has no step filter and
// reads the snapshot named "end".
Expectation expect(const std::string& check, std::optional<double> atLeast, std::optional<double> atMost,
                   std::vector<std::string> steps = {}, const std::string& snapshot = "end") {
    Expectation e;
    e.name = check;
    // Only names that checkNamed knows are passed here, since its result is dereferenced without a
    // test.
    e.check = *checkNamed(check);
    e.atLeast = atLeast;
    e.atMost = atMost;
    e.steps = std::move(steps);
    e.snapshot = snapshot;
    return e;
}

// A line record carrying only the three fields the delivery figure reads.
Json line(const std::string& phase, int acceptedBy, int liveNodes) {
    return Json{{"phase", phase}, {"accepted_by", acceptedBy}, {"live_nodes", liveNodes}};
}

// Every health record reports 4 live nodes and no unreachable pairs; only the ring, cycle,
// dangling and component fields vary between callers.
Json health(bool intact, int cycles, int dangling, int components) {
    return Json{{"live", 4}, {"ring_intact", intact}, {"ring_cycles", cycles}, {"dangling_next", dangling}, {"components", components}, {"unreachable_pairs", 0}};
}

// Lines of two steps: "a" reaches 3 of 4 (75 %) and 4 of 4; "b" 1 of 2 (50 %).
VerdictFacts facts() {
    VerdictFacts f;
    f.lines = Json::array({line("a", 3, 4), line("a", 4, 4), line("b", 1, 2)});
    // Three joins tried (the first node's is none of them), two joined.
    f.joins = {JoinOutcome::First, JoinOutcome::Joined, JoinOutcome::Failed, JoinOutcome::Joined, JoinOutcome::None};
    // The one snapshot, "cut", has a broken ring with 2 cycles, 1 dangling next and 2 components;
    // the end's health is intact, with one cycle, no dangling next and one component.
    f.snapshots = Json::array({Json{{"name", "cut"}, {"health", health(false, 2, 1, 2)}}});
    f.endHealth = health(true, 1, 0, 1);
    return f;
}

TEST(RunVerdictChecks, EachCheckAtItsBounds) {
    // 200/3 is 66.666…, exactly the 2-of-3 join share, so a lower bound of that value sits on the
    // measured figure and passes; both are printed rounded to 66.7.
    const double third = 200.0 / 3;
    struct Case {
        const char* what;
        Expectation e;
        bool pass;
        std::string expected;
        std::string measured;
    };
    // Worked figures from facts(): over all steps the lowest line is b's 1 of 2, 50 %; a bound of
    // 50 + 5e-10 still passes, so the comparison has at least that much slack, while 50.001 fails;
    // step "a" alone has lowest 3 of 4, 75 %, over 2 lines; step "c" has no lines, so it fails
    // even against 0.
    const std::vector<Case> cases = {
        {"delivery at its lower bound", expect("delivery", 50, std::nullopt), true, "every line >= 50.0 % of the live nodes", "lowest 50.0 % over 3 lines"},
        {"delivery within the slack of its bound", expect("delivery", 50 + 5e-10, std::nullopt), true, "every line >= 50.0 % of the live nodes", "lowest 50.0 % over 3 lines"},
        {"delivery just under it", expect("delivery", 50.001, std::nullopt), false, "every line >= 50.0 % of the live nodes", "lowest 50.0 % over 3 lines"},
        {"delivery of one step", expect("delivery", 75, std::nullopt, {"a"}), true, "every line >= 75.0 % of the live nodes", "lowest 75.0 % over 2 lines"},
        {"delivery of steps without lines", expect("delivery", 0, std::nullopt, {"c"}), false, "every line >= 0.0 % of the live nodes", "nothing to measure"},
        {"delivery at its upper bound", expect("delivery", std::nullopt, 50), true, "every line <= 50.0 % of the live nodes", "lowest 50.0 % over 3 lines"},
        {"delivery within both", expect("delivery", 50, 75), true, "every line 50.0 % to 75.0 % of the live nodes", "lowest 50.0 % over 3 lines"},
        {"joins at a share with slack", expect("joins", third, std::nullopt), true, ">= 66.7 % of the joins completed", "66.7 % (2 of 3)"},
        {"joins above their upper bound", expect("joins", std::nullopt, 66.6), false, "<= 66.6 % of the joins completed", "66.7 % (2 of 3)"},
        {"ring at the end", expect("ring", std::nullopt, std::nullopt), true, "ring intact at end", "intact"},
        {"ring at a snapshot", expect("ring", std::nullopt, std::nullopt, {}, "cut"), false, "ring intact at cut", "broken (2 cycles, 1 dangling next)"},
        {"ring at a snapshot never taken", expect("ring", std::nullopt, std::nullopt, {}, "later"), false, "ring intact at later", "nothing to measure"},
        {"components at most, at the edge", expect("components", std::nullopt, 2, {}, "cut"), true, "components <= 2 at cut", "2"},
        {"components at most, over it", expect("components", std::nullopt, 1, {}, "cut"), false, "components <= 1 at cut", "2"},
        {"dangling next between bounds", expect("dangling_next", 1, 1, {}, "cut"), true, "dangling_next 1 to 1 at cut", "1"},
        {"dangling next at the end", expect("dangling_next", std::nullopt, 0), true, "dangling_next <= 0 at end", "0"},
    };
    for (const Case& c : cases) {
        // Each case is judged alone against fresh facts, so the verdict's passed must equal that
        // one check's pass.
        const Json v = verdict({c.e}, facts());
        ASSERT_EQ(v["checks"].size(), 1u) << c.what;
        const Json& check = v["checks"][0];
        EXPECT_EQ(check["pass"], c.pass) << c.what;
        EXPECT_EQ(v["passed"], c.pass) << c.what;
        EXPECT_EQ(check["expected"], c.expected) << c.what;
        EXPECT_EQ(check["measured"], c.measured) << c.what;
        // A value only where something was measured.
        EXPECT_EQ(check.contains("value"), c.measured != "nothing to measure") << c.what;
    }
}

TEST(RunVerdictChecks, NothingToMeasure) {
    const VerdictFacts none;  // no lines, no joins, no health at all
    // All four checks fail with nothing to measure, even where the lower bound is 0, because an
    // empty record gives no figure at all.
    const Json v = verdict({expect("delivery", 0, std::nullopt), expect("joins", 0, std::nullopt), expect("ring", std::nullopt, std::nullopt), expect("components", 0, std::nullopt)}, none);
    EXPECT_EQ(v["passed"], false);
    for (const Json& c : v["checks"]) {
        EXPECT_EQ(c["measured"], "nothing to measure") << c;
        EXPECT_EQ(c["pass"], false) << c;
        EXPECT_FALSE(c.contains("value")) << c;
    }
    // No expectations: passed.
    EXPECT_EQ(verdict({}, none)["passed"], true);
}

TEST(RunVerdictChecks, OneFailedCheckFailsTheVerdict) {
    // The ring is intact at the end, but joins stop at 2 of 3, short of 100 %, so the whole
    // verdict fails.
    const Json v = verdict({expect("ring", std::nullopt, std::nullopt), expect("joins", 100, std::nullopt)}, facts());
    EXPECT_EQ(v["checks"][0]["pass"], true);
    EXPECT_EQ(v["checks"][1]["pass"], false);
    EXPECT_EQ(v["passed"], false);
    // The record's fields in run.json's order.
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so items() yields the keys in the order verdict wrote
    // them.
    for (const auto& [key, value] : v["checks"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "check", "expected", "value", "measured", "pass"}));
}

TEST(RunVerdictChecks, FiguresAlone) {
    const VerdictFacts f = facts();
    // No lines give an empty figure rather than a lowest of zero.
    EXPECT_FALSE(lowestDelivery(Json::array(), {}));
    // A step filter naming a step with no lines, "x", adds nothing; only b's single line, 1 of 2,
    // is counted.
    const auto b = lowestDelivery(f.lines, {"b", "x"});
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->lowest, 50.0);
    EXPECT_EQ(b->lines, 1u);
    // A line typed when no node was live counts against one node.
    const auto lone = lowestDelivery(Json::array({line("a", 0, 0)}), {});
    ASSERT_TRUE(lone);
    EXPECT_DOUBLE_EQ(lone->lowest, 0.0);
    // Only Joined and Failed count as tried; First and None are left out, giving 2 joined of 3
    // tried.
    const JoinFigure j = joinFigure(f.joins);
    EXPECT_EQ(j.joined, 2);
    EXPECT_EQ(j.tried, 3);
    // A snapshot named "end" is read rather than the end's health.
    VerdictFacts named = f;
    // Its 3 ring cycles set it apart from the end health's 1, so the next line shows which record
    // was read.
    named.snapshots.push_back(Json{{"name", "end"}, {"health", health(false, 3, 0, 1)}});
    EXPECT_EQ((*healthAt(named, "end"))["ring_cycles"], 3);
    EXPECT_EQ((*healthAt(f, "end"))["ring_cycles"], 1);
    // An unknown snapshot name gives a null pointer, which the checks report as nothing to
    // measure.
    EXPECT_EQ(healthAt(f, "nowhere"), nullptr);
}

TEST(RunVerdictChecks, HighestLossOnAllTraffic) {
    Scenario s;
    // The 20 % loss names no nodes and so covers all traffic; the 80 % loss is limited to nodes a
    // and b and is not counted, so the highest is 20. A scenario with no steps gives 0.
    ScenarioStep all = makeStep("all", StepAction::Loss);
    all.get<LossFields>().percent = 20;
    ScenarioStep between = makeStep("between", StepAction::Loss);
    between.get<LossFields>() = LossFields{80, {"a", "b"}, ""};
    s.steps = {all, between, makeStep("lines", StepAction::Lines)};
    EXPECT_DOUBLE_EQ(highestLoss(s), 20);
    EXPECT_DOUBLE_EQ(highestLoss(Scenario{}), 0);
}

}  // namespace
}  // namespace palaver::lab
