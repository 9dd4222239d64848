// A loss, partition or heal step made in memory, for the tests of what the
// network conditions and their rules make of a sequence of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run/actions.h"
#include "run/scenario.h"

namespace palaver::lab {

// `groups`: a loss's two groups (between), or a partition's or heal's.
inline ScenarioStep networkStep(const std::string& action, std::vector<std::string> groups = {}, double percent = 0,
                                const std::string& types = "") {
    ScenarioStep s = makeStep(action, actionNamed(action)->action);
    if (action == "loss") {
        s.get<LossFields>() = LossFields{percent, std::move(groups), types};
    } else {
        s.get<GroupPairFields>().groups = std::move(groups);
    }
    return s;
}

}  // namespace palaver::lab
