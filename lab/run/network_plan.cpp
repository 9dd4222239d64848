/*
 * Turns a network state into the rules that enforce it. planNetwork starts from the address sets
 * earlier plans made, decides whether rule addresses need ports, and lists each node's own
 * address. It then lets the conditions build their drop rules through a callback that makes one
 * address set per named scenario group on first use. On a shared network it adds a set of all
 * nodes and narrows every open side of a drop to that set. networkChangeRecord writes the
 * conditions' state with the time, the step, the rule count and a confirmed flag.
 */
#include "run/network_plan.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace palaver::lab {

namespace {

// Linear search by name, so a set made by an earlier plan or earlier in this one is never appended
// twice.
bool hasSet(const std::vector<AddressSet>& sets, const std::string& name) {
    return std::any_of(sets.begin(), sets.end(), [&](const AddressSet& a) { return a.name == name; });
}

}  // namespace

RuleSet planNetwork(const NetworkConditions& conditions, const std::vector<Address>& addresses,
                    const std::vector<ScenarioGroup>& groups, const NetworkPlace& place,
                    const std::vector<AddressSet>& made) {
    RuleSet rules;
    rules.sets = made;
    // Nodes that share an address (a host plan over several processes) are
    // told apart by their ports too.
    std::set<std::string> ips;
    for (const Address& a : addresses) ips.insert(a.ip);
    rules.byPort = ips.size() < addresses.size();
    const auto ruleAddressOf = [&](std::size_t i) {
        return ruleAddress(addresses[i].ip, addresses[i].port, rules.byPort);
    };
    for (std::size_t i = 0; i < addresses.size(); ++i) rules.own.push_back(ruleAddressOf(i));
    rules.logGroup = place.logGroup;
    // The set's name comes from the group's index, not its name: the third group is "g2". The name
    // stays the same across plans, so a set made once is found again. An unknown group throws
    // logic_error.
    auto setOf = [&](const std::string& group) {
        std::size_t index = 0;
        while (index < groups.size() && groups[index].name != group) ++index;
        if (index == groups.size()) throw std::logic_error("no group " + group + " for the network rules");
        std::string name = "g" + std::to_string(index);
        if (!hasSet(rules.sets, name)) {
            AddressSet a{name, {}};
            for (std::size_t i : groups[index].members) a.ips.push_back(ruleAddressOf(i));
            rules.sets.push_back(a);
        }
        return name;
    };
    if (place.shared && !hasSet(rules.sets, "nodes")) {
        // The network may carry other traffic than the nodes': every rule
        // is kept to datagrams between two nodes.
        AddressSet all{"nodes", {}};
        for (std::size_t i = 0; i < addresses.size(); ++i) all.ips.push_back(ruleAddressOf(i));
        rules.sets.push_back(all);
    }
    // Only the groups the drop rules name get a set, since setOf is what creates them.
    rules.drops = conditions.drops(setOf);
    if (place.shared) {
        for (DropRule& d : rules.drops) {
            // An empty side matches any address; on a shared network it is narrowed to the nodes.
            if (d.from.empty()) d.from = "nodes";
            if (d.to.empty()) d.to = "nodes";
        }
    }
    return rules;
}

nlohmann::ordered_json networkChangeRecord(const NetworkConditions& conditions, const RuleSet& rules, int64_t ms,
                                           const std::string& step) {
    nlohmann::ordered_json state = conditions.state();
    state["ms"] = ms;
    state["step"] = step;
    state["rules"] = rules.drops.size();
    state["confirmed"] = true;
    return state;
}

}  // namespace palaver::lab
