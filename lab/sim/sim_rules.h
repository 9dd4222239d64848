// The lab's loss and partition rules (net/rules.h) in the simulator: each
// datagram between two nodes goes through them as the kernel sends it
// through the nodes' input hook. A node's datagrams to itself pass; then the
// drop rules in order, each matching the source and destination sets, the
// type letter (the first byte of the datagram; an empty one has none) and
// its share, drawn for the datagrams that match the rest. The first rule
// that drops the datagram names the drop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/droplog.h"
#include "net/rules.h"

namespace palaver::lab::sim {

class SimRules {
public:
    SimRules() = default;  // drops nothing
    explicit SimRules(const RuleSet& rules);

    // The tag of the rule that drops a datagram of `payload` from
    // fromIp:fromPort to toIp:toPort, its shares drawn from `random`; no
    // value when it passes.
    std::optional<std::string> dropBy(const std::string& fromIp, int fromPort, const std::string& toIp, int toPort,
                                      std::string_view payload, std::mt19937_64& random) const;

private:
    std::string key(const std::string& ip, int port) const { return ruleAddress(ip, port, byPort_); }

    bool byPort_ = false;
    std::set<std::string> own_;
    std::map<std::string, std::set<std::string>> sets_;
    std::vector<DropRule> drops_;
};

// The drop record the kernel's log would give for that datagram.
DropRecord simDropRecord(int64_t ms, const std::string& rule, const std::string& fromIp, int fromPort,
                         const std::string& toIp, int toPort, std::string_view payload);

}  // namespace palaver::lab::sim
