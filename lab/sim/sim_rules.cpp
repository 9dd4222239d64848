/*
 * Decides, for each simulated datagram, whether the lab's loss and partition rules drop it, and
 * builds the record the kernel's drop log would give. The constructor copies the rules into
 * address sets. `dropBy` compares the sender's and receiver's `ruleAddress` keys against those
 * sets. `simDropRecord` builds a raw IPv4/UDP packet and hands it to the same `parseDroppedPacket`
 * that real drops go through.
 */
#include "sim/sim_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "datagram.h"

namespace palaver::lab::sim {

SimRules::SimRules(const RuleSet& rules) : byPort_(rules.byPort), drops_(rules.drops) {
    own_.insert(rules.own.begin(), rules.own.end());
    // Sets with the same name are merged into one.
    for (const AddressSet& s : rules.sets) sets_[s.name].insert(s.ips.begin(), s.ips.end());
}

std::optional<std::string> SimRules::dropBy(const std::string& fromIp, int fromPort, const std::string& toIp,
                                            int toPort, std::string_view payload, std::mt19937_64& random) const {
    const std::string from = key(fromIp, fromPort), to = key(toIp, toPort);
    // A datagram to its own address passes only when that address is listed as own.
    if (from == to && own_.contains(from)) return std::nullopt;
    const auto inSet = [this](const std::string& name, const std::string& address) {
        // An empty set name matches any address; a name with no set matches none.
        if (name.empty()) return true;
        const auto s = sets_.find(name);
        return s != sets_.end() && s->second.contains(address);
    };
    for (const DropRule& d : drops_) {
        if (!inSet(d.from, from) || !inSet(d.to, to)) continue;
        // An empty type list matches any datagram; an empty datagram never matches a non-empty
        // one.
        if (!d.types.empty() && (payload.empty() || d.types.find(payload.front()) == std::string::npos)) continue;
        // Shares are in ten-thousandths: 2500 drops draws 0..2499, about a quarter. A share of
        // 10000 or more drops without a draw, and no draw is made for datagrams that failed the
        // earlier tests.
        if (d.share < 10000 && static_cast<int>(random() % 10000) >= d.share) continue;
        return d.tag;
    }
    return std::nullopt;
}

DropRecord simDropRecord(int64_t ms, const std::string& rule, const std::string& fromIp, int fromPort,
                         const std::string& toIp, int toPort, std::string_view payload) {
    // The packet as the kernel logs it: an IPv4 header of 20 bytes, the UDP
    // header, the datagram (as much of it as a node would read).
    const std::size_t length = std::min(payload.size(), MaxReceive);
    // 28 bytes of headers: 20 for IPv4 and 8 for UDP, all zero unless set below.
    std::vector<unsigned char> packet(28 + length, 0);
    packet[0] = 0x45;
    packet[9] = 17;
    ::inet_pton(AF_INET, fromIp.c_str(), &packet[12]);
    ::inet_pton(AF_INET, toIp.c_str(), &packet[16]);
    // The source and destination ports, high byte first, at the start of the UDP header.
    packet[20] = static_cast<unsigned char>((fromPort >> 8) & 0xff);
    packet[21] = static_cast<unsigned char>(fromPort & 0xff);
    packet[22] = static_cast<unsigned char>((toPort >> 8) & 0xff);
    packet[23] = static_cast<unsigned char>(toPort & 0xff);
    // Skipped for an empty payload, where &packet[28] would be past the end.
    if (length > 0) std::memcpy(&packet[28], payload.data(), length);
    return parseDroppedPacket(packet.data(), packet.size(), ms, rule);
}

}  // namespace palaver::lab::sim
