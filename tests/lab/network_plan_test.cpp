// The rules each network change loads, planned without nft: the sets the
// groups are made into (once, and kept), the rules kept to the nodes on a
// shared network, nodes told apart by port where they share an address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rules.h"
#include "network_step_support.h"
#include "run/conditions.h"
#include "run/network_plan.h"

namespace palaver::lab {
namespace {

// Members are node indices counted from 0, so a group's index i is the i-th entry of the address
// list handed to planNetwork.
ScenarioGroup group(const std::string& name, std::vector<std::size_t> members) {
    ScenarioGroup g;
    g.name = name;
    g.members = std::move(members);
    return g;
}

// Four nodes: all, a = {1, 2}, b = {3, 4}.
const std::vector<ScenarioGroup> Groups = {group("all", {0, 1, 2, 3}), group("a", {0, 1}), group("b", {2, 3})};

// Four addresses on four IPs but one port, so no two nodes share an IP and the plan needs no ports
// in its rules.
std::vector<Address> distinct() {
    return {{"10.0.0.1", 5000}, {"10.0.0.2", 5000}, {"10.0.0.3", 5000}, {"10.0.0.4", 5000}};
}

// Each drop becomes "from>to share tag types;". A rule on all traffic has empty ends and reads ">
// 2500 loss ;". The expected strings show share at 100 times the percent: 25% gives 2500, and a
// partition 10000.
std::string rulesText(const RuleSet& r) {
    std::string text;
    for (const DropRule& d : r.drops) {
        text += d.from + ">" + d.to + " " + std::to_string(d.share) + " " + d.tag + " " + d.types + ";";
    }
    return text;
}

// Each set becomes name{ip ip }. Every address keeps its trailing space, so an empty set still
// reads name{}.
std::string setsText(const RuleSet& r) {
    std::string text;
    for (const AddressSet& s : r.sets) {
        text += s.name + "{";
        for (const std::string& ip : s.ips) text += ip + " ";
        text += "}";
    }
    return text;
}

// Plays the steps, planning after each as the executor does (the sets of
// one plan handed to the next); the last plan.
RuleSet playAndPlan(const std::vector<ScenarioStep>& steps, const std::vector<Address>& addresses,
                    const NetworkPlace& place) {
    // The conditions add up over the steps, as each apply changes what is in force.
    NetworkConditions c;
    std::vector<AddressSet> made;
    RuleSet plan;
    for (const ScenarioStep& s : steps) {
        c.apply(s);
        // The plan is made again from the whole of what is in force after each step, not from the
        // step alone.
        plan = planNetwork(c, addresses, Groups, place, made);
        // Handing on the sets made so far lets the next plan keep them, even when no rule uses
        // them any more, and lets it skip making them again. "a healed partition keeps its sets"
        // and "a set made once" depend on this.
        made = plan.sets;
    }
    return plan;
}

// Each case plays its steps on the four distinct addresses. It compares the last plan's rules and
// sets as text, and checks that no case needs ports and that own lists every node.
TEST(RunNetworkPlan, RulesAndSetsOfEachChange) {
    struct Case {
        const char* what;
        std::vector<ScenarioStep> steps;
        bool shared;
        std::string rules;
        std::string sets;
    };
    // The expected names are g plus the group's index in Groups, so "all" is g0, a is g1 and b is
    // g2, whatever order a step names them in.
    const std::string a = "g1{10.0.0.1 10.0.0.2 }", b = "g2{10.0.0.3 10.0.0.4 }";
    const std::string nodes = "nodes{10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 }";
    // In "sets follow in the order first used", the rules list the partition before the older
    // loss, while the sets keep the order they were made in: g0 and g2 for the loss, then g1.
    const std::vector<Case> cases = {
        {"loss on all traffic needs no set", {networkStep("loss", {}, 25)}, false, "> 2500 loss ;", ""},
        {"loss between two groups, both ways", {networkStep("loss", {"a", "b"}, 10)}, false, "g1>g2 1000 loss ;g2>g1 1000 loss ;", a + b},
        {"typed loss everywhere", {networkStep("loss", {}, 50, "J")}, false, "> 5000 loss J;", ""},
        {"typed loss between groups", {networkStep("loss", {"b", "a"}, 50, "JA")}, false, "g2>g1 5000 loss JA;g1>g2 5000 loss JA;", b + a},
        {"a partition", {networkStep("partition", {"a", "b"})}, false, "g1>g2 10000 partition ;g2>g1 10000 partition ;", a + b},
        {"a healed partition keeps its sets, emptied of rules", {networkStep("partition", {"a", "b"}), networkStep("heal")}, false, "", a + b},
        {"a set made once is not made again", {networkStep("partition", {"a", "b"}), networkStep("heal"), networkStep("loss", {"b", "a"}, 5)}, false, "g2>g1 500 loss ;g1>g2 500 loss ;", a + b},
        {"sets follow in the order first used", {networkStep("loss", {"all", "b"}, 5), networkStep("partition", {"a", "b"})}, false, "g1>g2 10000 partition ;g2>g1 10000 partition ;g0>g2 500 loss ;g2>g0 500 loss ;", "g0{10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 }" + b + a},
        {"shared: loss on all traffic kept to the nodes", {networkStep("loss", {}, 25)}, true, "nodes>nodes 2500 loss ;", nodes},
        {"shared: typed loss kept to the nodes", {networkStep("loss", {}, 25, "C")}, true, "nodes>nodes 2500 loss C;", nodes},
        {"shared: rules between groups keep their sets", {networkStep("partition", {"a", "b"})}, true, "g1>g2 10000 partition ;g2>g1 10000 partition ;", nodes + a + b},
        {"shared: the nodes' set made once", {networkStep("loss", {}, 25), networkStep("loss", {}, 0), networkStep("loss", {}, 5)}, true, "nodes>nodes 500 loss ;", nodes},
        {"no loss left: no rule", {networkStep("loss", {}, 25), networkStep("loss", {}, 0)}, false, "", ""},
    };
    for (const Case& c : cases) {
        // The second field of NetworkPlace is the log group, left at 0 here.
        const RuleSet plan = playAndPlan(c.steps, distinct(), NetworkPlace{c.shared, 0});
        EXPECT_EQ(rulesText(plan), c.rules) << c.what;
        EXPECT_EQ(setsText(plan), c.sets) << c.what;
        EXPECT_FALSE(plan.byPort) << c.what;
        // own is every node's address in node order, even when the plan has no rule or set.
        EXPECT_EQ(plan.own, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})) << c.what;
    }
}

// Two nodes on each IP differ only by port, so the rules must match IP and port together.
TEST(RunNetworkPlan, NodesSharingAnAddressAreToldApartByPort) {
    const std::vector<Address> addresses = {{"10.0.0.1", 5000}, {"10.0.0.1", 5001}, {"10.0.0.2", 5000}, {"10.0.0.2", 5001}};
    // The sets come out as nodes, then a, then b. The nodes set is made first because the network
    // is shared.
    const RuleSet plan = playAndPlan({networkStep("partition", {"a", "b"})}, addresses, NetworkPlace{true, 0});
    EXPECT_TRUE(plan.byPort);
    // Every own entry is in ruleAddress's port form, and the sets are built from these same
    // strings.
    EXPECT_EQ(plan.own, (std::vector<std::string>{ruleAddress("10.0.0.1", 5000, true), ruleAddress("10.0.0.1", 5001, true),
                                                  ruleAddress("10.0.0.2", 5000, true), ruleAddress("10.0.0.2", 5001, true)}));
    ASSERT_EQ(plan.sets.size(), 3u);
    EXPECT_EQ(plan.sets[0].name, "nodes");
    EXPECT_EQ(plan.sets[0].ips, plan.own);
    // Group a's members {0, 1} pick the first two own entries, the two ports of 10.0.0.1.
    EXPECT_EQ(plan.sets[1].ips, (std::vector<std::string>{plan.own[0], plan.own[1]}));
    EXPECT_EQ(plan.sets[2].ips, (std::vector<std::string>{plan.own[2], plan.own[3]}));
}

// A partition plus a loss on all traffic gives three drops: two for the partition, one each way,
// and one for the loss.
TEST(RunNetworkPlan, LogGroupAndRecord) {
    NetworkConditions c;
    c.apply(networkStep("partition", {"a", "b"}));
    c.apply(networkStep("loss", {}, 12.5));
    // The log group is taken from the place as given: 7 stays 7 and 0 stays 0.
    const RuleSet logged = planNetwork(c, distinct(), Groups, NetworkPlace{false, 7}, {});
    EXPECT_EQ(logged.logGroup, 7);
    EXPECT_EQ(planNetwork(c, distinct(), Groups, NetworkPlace{false, 0}, {}).logGroup, 0);
    // The record: what is in force, then when, by which step, how many rules.
    const auto record = networkChangeRecord(c, logged, 1234, "cut");
    // The record keeps the 12.5 unrounded. "rules" counts the drops of the plan passed in, three
    // here.
    EXPECT_EQ(record.dump(),
              R"({"loss":12.5,"loss_between":[],"loss_types":[],"partitions":[["a","b"]],)"
              R"("ms":1234,"step":"cut","rules":3,"confirmed":true})");
}

}  // namespace
}  // namespace palaver::lab
