// From the network state a run's loss, partition and heal steps have left
// to the rules that put it in force: a pure function, so that what each
// change loads can be checked without nodes or nftables.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/rules.h"
#include "run/conditions.h"
#include "run/run.h"
#include "run/scenario.h"

namespace palaver::lab {

// The network the rules go into.
struct NetworkPlace {
    // Shared with other traffic than the nodes' ("shared"): every rule is
    // kept to datagrams between two nodes (the set "nodes").
    bool shared = false;
    int logGroup = 0;  // the nflog group of the drops; 0: not logged
};

// The rules for `conditions` over the nodes at `addresses` (node i's at
// [i]) in `groups` (their members by node index). `made`: the address sets
// of the plans before, which stay in the table (emptied and refilled) once
// made; the new ones follow them in the rules' sets.
RuleSet planNetwork(const NetworkConditions& conditions, const std::vector<Address>& addresses,
                    const std::vector<ScenarioGroup>& groups, const NetworkPlace& place,
                    const std::vector<AddressSet>& made);

// run.json's record of a change to `conditions`, put in force with `rules`
// at `ms` by step `step`.
nlohmann::ordered_json networkChangeRecord(const NetworkConditions& conditions, const RuleSet& rules, int64_t ms,
                                           const std::string& step);

}  // namespace palaver::lab
