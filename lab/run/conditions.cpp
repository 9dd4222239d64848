/*
 * Keeps the loss, partition and heal steps applied so far as lists of settings, each keyed by an
 * unordered pair of groups, and turns them into drop rules or a JSON record. apply edits the lists
 * one step at a time. drops and state only read them, so they can be called between any two steps
 * to show what is in force at that point.
 */
#include "run/conditions.h"

#include <algorithm>

namespace palaver::lab {

// A Loss step with types edits the typed list, one with no groups sets the all-traffic loss, and
// one with groups edits the per-pair list. A percent of 0 removes an entry instead of storing it:
// loss 20 between [A, B], then loss 0 between [B, A], leaves no entry for that pair.
void NetworkConditions::apply(const ScenarioStep& step) {
    if (step.action == StepAction::Loss) {
        const LossFields& loss = step.get<LossFields>();
        const std::string a = loss.between.empty() ? std::string() : loss.between[0];
        const std::string b = loss.between.empty() ? std::string() : loss.between[1];
        if (!loss.types.empty()) {
            // The old entry for the same types and pair, in either order, is removed first, so
            // each (types, pair) has at most one entry.
            std::erase_if(lossTypes_, [&](const TypedLoss& l) { return l.types == loss.types && samePair(l.groups, a, b); });
            if (loss.percent > 0) lossTypes_.push_back({loss.types, {a, b}, loss.percent});
        } else if (loss.between.empty()) {
            lossAll_ = loss.percent;
        } else {
            std::erase_if(lossBetween_, [&](const auto& l) { return samePair(l.first, a, b); });
            if (loss.percent > 0) lossBetween_.push_back({{a, b}, loss.percent});
        }
    } else if (step.action == StepAction::Partition) {
        const std::vector<std::string>& groups = step.get<GroupPairFields>().groups;
        // Partitions are appended with no check for duplicates; one heal of the pair removes every
        // copy, because erase_if takes all matches.
        partitions_.push_back({groups[0], groups[1]});
    } else if (step.action == StepAction::Heal) {
        const std::vector<std::string>& groups = step.get<GroupPairFields>().groups;
        // A heal with no groups ends every partition at once.
        if (groups.empty()) {
            partitions_.clear();
        } else {
            std::erase_if(partitions_, [&](const Pair& p) { return samePair(p, groups[0], groups[1]); });
        }
    }
}

// Rules come out in a fixed order: partitions, then per-pair loss, then typed loss, with
// all-traffic loss last. For a partition [A, B] and a loss with a nonzero share between [A, C],
// the rules are A to B, B to A, A to C, C to A.
std::vector<DropRule> NetworkConditions::drops(const std::function<std::string(const std::string&)>& setOf) const {
    std::vector<DropRule> out;
    const auto bothWays = [&](const Pair& groups, int share, const char* tag, const std::string& types) {
        out.push_back(DropRule{setOf(groups.first), setOf(groups.second), share, tag, types});
        out.push_back(DropRule{setOf(groups.second), setOf(groups.first), share, tag, types});
    };
    // Partitions take the fixed share 10000 rather than one from dropShare.
    for (const Pair& p : partitions_) bothWays(p, 10000, "partition", "");
    for (const auto& [groups, percent] : lossBetween_) {
        const int share = dropShare(percent);
        if (share > 0) bothWays(groups, share, "loss", "");
    }
    for (const TypedLoss& l : lossTypes_) {
        const int share = dropShare(l.percent);
        if (share == 0) continue;
        // Typed loss with no groups gives a single rule with empty sets instead of a rule in each
        // direction.
        if (l.groups.first.empty()) {
            out.push_back(DropRule{"", "", share, "loss", l.types});
        } else {
            bothWays(l.groups, share, "loss", l.types);
        }
    }
    // An all-traffic loss whose dropShare is 0 yields no rule.
    if (dropShare(lossAll_) > 0) out.push_back(DropRule{"", "", dropShare(lossAll_), "loss", ""});
    return out;
}

// loss is always written, even at 0. The three lists leave out entries whose dropShare is 0, as
// drops does, so the record and the rules agree.
nlohmann::ordered_json NetworkConditions::state() const {
    using Json = nlohmann::ordered_json;
    Json state = Json{{"loss", lossAll_}, {"loss_between", Json::array()}, {"loss_types", Json::array()}, {"partitions", Json::array()}};
    for (const Pair& p : partitions_) state["partitions"].push_back(Json::array({p.first, p.second}));
    for (const auto& [groups, percent] : lossBetween_) {
        if (dropShare(percent) == 0) continue;
        state["loss_between"].push_back(Json{{"groups", Json::array({groups.first, groups.second})}, {"loss", percent}});
    }
    for (const TypedLoss& l : lossTypes_) {
        if (dropShare(l.percent) == 0) continue;
        Json entry{{"types", l.types}, {"loss", l.percent}};
        // groups appear only for typed loss between two groups.
        if (!l.groups.first.empty()) entry["groups"] = Json::array({l.groups.first, l.groups.second});
        state["loss_types"].push_back(entry);
    }
    return state;
}

}  // namespace palaver::lab
