/*
 * Builds the nftables script for the lab's table and loads it through nft. It then lists the table
 * as JSON and checks it back against what was asked. rulesetScript writes a pass rule for each
 * node's datagrams to itself, followed by one counted drop rule per DropRule built by ruleText.
 * confirmRuleset reduces each listed rule to a SeenRule with readRule and each set to element
 * strings with readElements, then compares them. Other functions read the shared drop counter,
 * probe whether the table may be made, and delete it. Every failure comes back as a message,
 * success as an empty string.
 */
#include "net/rules.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "process.h"

namespace palaver::lab {

namespace {

using Json = nlohmann::json;

constexpr const char* Table = "palaver_lab";
constexpr int UdpProtocol = 17;

std::string firstLine(const std::string& text) {
    // When there is no newline, find gives npos and the whole text is taken.
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "no message" : line;
}

// For example, from "a" without ports, share 2500 and logGroup 0 gives "meta l4proto udp ip saddr
// @a numgen random mod 10000 < 2500", then the counter and drop. That drops about a quarter of the
// matching datagrams.
std::string ruleText(const DropRule& d, int logGroup, bool byPort) {
    std::string text = "meta l4proto udp";
    if (!d.from.empty()) text += std::string(byPort ? " ip saddr . udp sport @" : " ip saddr @") + d.from;
    if (!d.to.empty()) text += std::string(byPort ? " ip daddr . udp dport @" : " ip daddr @") + d.to;
    if (!d.types.empty()) {
        // The datagram's type letter: the first byte behind the UDP header.
        text += " @th,64,8 {";
        for (std::size_t i = 0; i < d.types.size(); ++i) {
            char hex[8];
            // Each entry is at most ", 0xff", which is seven bytes with the terminator, so hex[8]
            // is enough.
            std::snprintf(hex, sizeof hex, "%s0x%02x", i ? ", " : " ", static_cast<unsigned char>(d.types[i]));
            text += hex;
        }
        text += " }";
    }
    // A share of 10000 or more drops every match, so no numgen term is written; confirmRuleset
    // expects the same.
    if (d.share < 10000) text += " numgen random mod 10000 < " + std::to_string(d.share);
    text += std::string(" counter name \"") + DropCounter + "\"";
    // There is no log term when no group listens (logGroup 0), so such drops are only counted.
    if (logGroup > 0) text += " log prefix \"" + d.tag + "\" group " + std::to_string(logGroup);
    return text + " drop";
}

// One rule of the listing reduced to what it means.
struct SeenRule {
    // readRule fills these fields, and confirmRuleset accepts a rule only when each field agrees
    // with what ruleText would write.
    bool udp = false;
    bool ownPair = false;  // ip saddr . ip daddr @own (with the ports: ownPorts)
    std::string from, to;
    bool ownPorts = false, fromPorts = false, toPorts = false;  // matched with the UDP ports
    std::set<char> types;                                       // @th,64,8 matched against these bytes
    int64_t share = -1;                                         // the numgen threshold; -1 without one
    // Holds "accept" or "drop", and stays empty when the rule has no verdict.
    std::string verdict;
    bool counted = false;  // counts in the drop counter
    int64_t logGroup = 0;  // 0: not logged
    std::string logPrefix;
    // Any nonzero count makes confirmRuleset reject the rule.
    int unknown = 0;  // expressions of another kind
};

bool isUdp(const Json& right) {
    // nft may list the protocol by its name or by its number, 17.
    if (right.is_number_integer()) return right.get<int64_t>() == UdpProtocol;
    return right.is_string() && right.get<std::string>() == "udp";
}

bool isPayload(const Json& j, const char* field, const char* protocol = "ip") {
    // value() with a default makes a missing key compare as empty, so it never matches.
    return j.is_object() && j.contains("payload") && j["payload"].value("protocol", "") == protocol &&
           j["payload"].value("field", "") == field;
}

// A concatenation of payload fields: {protocol, field} in order.
bool isConcat(const Json& left, const std::vector<std::pair<const char*, const char*>>& fields) {
    // The count must match exactly, so a longer concatenation with the same start is not taken.
    if (!left.is_object() || !left.contains("concat") || !left["concat"].is_array() ||
        left["concat"].size() != fields.size()) {
        return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!isPayload(left["concat"][i], fields[i].second, fields[i].first)) return false;
    }
    return true;
}

std::string setReference(const Json& right) {
    if (!right.is_string()) return "";
    const std::string s = right.get<std::string>();
    // Only "@name" with a nonempty name counts. Anything else gives "", which equals a DropRule's
    // empty from or to.
    return s.size() > 1 && s[0] == '@' ? s.substr(1) : "";
}

SeenRule readRule(const Json& expressions) {
    SeenRule r;
    // Expressions are classified one at a time; a later expression of the same kind overwrites an
    // earlier one.
    for (const Json& e : expressions) {
        if (e.contains("accept")) {
            r.verdict = "accept";
        } else if (e.contains("drop")) {
            r.verdict = "drop";
        } else if (e.contains("counter") && e["counter"].is_string() &&
                   e["counter"].get<std::string>() == DropCounter) {
            r.counted = true;
        } else if (e.contains("log") && e["log"].is_object() && e["log"].value("group", Json()).is_number_integer()) {
            r.logGroup = e["log"]["group"].get<int64_t>();
            r.logPrefix = e["log"].value("prefix", "");
        } else if (e.contains("match")) {
            const Json& m = e["match"];
            const Json& left = m.value("left", Json());
            const Json& right = m.value("right", Json());
            const std::string op = m.value("op", "");
            if (op == "==" && left.is_object() && left.contains("meta") && left["meta"].value("key", "") == "l4proto") {
                r.udp = isUdp(right);
            } else if (op == "==" && left.is_object() && left.contains("payload") &&
                       left["payload"].value("base", "") == "th" && left["payload"].value("offset", -1) == 64 &&
                       left["payload"].value("len", -1) == 8) {
                // A single value is wrapped in an array so that one loop handles both forms.
                const Json values = right.is_object() && right.contains("set") ? right["set"] : Json::array({right});
                for (const Json& v : values) {
                    // Values outside 1..255 are not kept but counted as unknown, so such a rule
                    // fails the check.
                    if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() < 256) {
                        r.types.insert(static_cast<char>(v.get<int64_t>()));
                    } else {
                        ++r.unknown;
                    }
                }
            } else if (op == "==" && isPayload(left, "saddr")) {
                r.from = setReference(right);
            } else if (op == "==" && isPayload(left, "daddr")) {
                r.to = setReference(right);
            } else if (op == "==" && isConcat(left, {{"ip", "saddr"}, {"udp", "sport"}})) {
                r.from = setReference(right);
                r.fromPorts = true;
                r.udp = true;  // a match on the UDP ports holds only UDP (nft lists no l4proto match then)
            } else if (op == "==" && isConcat(left, {{"ip", "daddr"}, {"udp", "dport"}})) {
                r.to = setReference(right);
                r.toPorts = true;
                r.udp = true;  // a match on the UDP ports holds only UDP (nft lists no l4proto match then)
            } else if (op == "==" && isConcat(left, {{"ip", "saddr"}, {"ip", "daddr"}})) {
                r.ownPair = setReference(right) == "own";
            } else if (op == "==" &&
                       isConcat(left, {{"ip", "saddr"}, {"udp", "sport"}, {"ip", "daddr"}, {"udp", "dport"}})) {
                r.ownPair = setReference(right) == "own";
                r.ownPorts = true;
                r.udp = true;  // a match on the UDP ports holds only UDP (nft lists no l4proto match then)
            } else if (op == "<" && left.is_object() && left.contains("numgen") &&
                       left["numgen"].value("mode", "") == "random" && left["numgen"].value("mod", 0) == 10000 &&
                       left["numgen"].value("offset", 0) == 0 && right.is_number_integer()) {
                // The threshold is taken only with mod 10000 and offset 0, the form ruleText
                // writes; any other numgen match counts as unknown.
                r.share = right.get<int64_t>();
            } else {
                ++r.unknown;
            }
        } else {
            ++r.unknown;
        }
    }
    return r;
}

// A set's elements as text: "a" or "a . b".
std::multiset<std::string> readElements(const Json& set) {
    // nft lists elements either bare or wrapped as {elem:{val:...}}. Concatenations are joined
    // with " . " so they compare equal to the strings rulesetScript wrote, and the multiset keeps
    // duplicates.
    std::multiset<std::string> out;
    for (const Json& e : set.value("elem", Json::array())) {
        const Json& v = e.is_object() && e.contains("elem") ? e["elem"].value("val", Json()) : e;
        if (v.is_string()) {
            out.insert(v.get<std::string>());
        } else if (v.is_object() && v.contains("concat")) {
            std::string joined;
            for (const Json& part : v["concat"]) {
                joined += joined.empty() ? "" : " . ";
                // Parts that are not strings, such as a port number, are dumped, so 5000 becomes
                // "5000" just as ruleAddress writes it.
                joined += part.is_string() ? part.get<std::string>() : part.dump();
            }
            out.insert(joined);
        } else {
            out.insert(v.dump());
        }
    }
    return out;
}

}  // namespace

std::string ruleAddress(const std::string& ip, int port, bool byPort) {
    // For example, ip "x" with port 5000 and byPort true gives "x . 5000"; without byPort the port
    // is left out.
    return byPort ? ip + " . " + std::to_string(port) : ip;
}

int dropShare(double percent) {
    // Converts percent to ten-thousandths and clamps it: 2.5 gives 250, 150 gives 10000 and -3
    // gives 0.
    const long long share = std::llround(percent * 100.0);
    return static_cast<int>(std::max(0LL, std::min(10000LL, share)));
}

namespace {

std::string elementsLine(const std::vector<std::string>& items) {
    // An empty list writes no elements line, which leaves the set declared but empty.
    if (items.empty()) return "";
    std::string text = "        elements = {";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : " ") + items[i];
    return text + " }\n";
}

}  // namespace

std::string rulesetScript(const RuleSet& rules) {
    // The first block adds whatever is missing (nothing, once the table
    // exists); the flushes empty the chain and the sets; the last block fills
    // them. nft -f applies the whole script as one transaction, and the drop
    // counter, an object of the table, keeps its count through it.
    const std::string table = std::string("table ip ") + Table;
    // With byPort, each address is an IPv4 address plus a UDP port, so the set types and the pass
    // rule match on both.
    const std::string address = rules.byPort ? "ipv4_addr . inet_service" : "ipv4_addr";
    const std::string ownType = "        type " + address + " . " + address + "\n";
    const std::string setType = "        type " + address + "\n";
    // The first block declares the counter, the set own, each named set and the input chain with
    // an accept policy, all without contents.
    std::string text = table + " {\n    counter " + DropCounter + " {\n    }\n";
    text += "    set own {\n" + ownType + "    }\n";
    for (const AddressSet& s : rules.sets) text += "    set " + s.name + " {\n" + setType + "    }\n";
    text += "    chain input {\n        type filter hook input priority filter; policy accept;\n    }\n}\n";
    text += std::string("flush chain ip ") + Table + " input\n";
    text += std::string("flush set ip ") + Table + " own\n";
    for (const AddressSet& s : rules.sets) text += std::string("flush set ip ") + Table + " " + s.name + "\n";
    text += table + " {\n";
    text += "    set own {\n" + ownType;
    // own pairs each node's address with itself, so the pass rule accepts only the datagrams a
    // node sends to itself.
    std::vector<std::string> pairs;
    for (const std::string& ip : rules.own) {
        std::string pair = ip;
        pair += " . ";
        pair += ip;
        pairs.push_back(std::move(pair));
    }
    text += elementsLine(pairs) + "    }\n";
    for (const AddressSet& s : rules.sets) {
        text += "    set " + s.name + " {\n" + setType + elementsLine(s.ips) + "    }\n";
    }
    // The pass rule comes first so that a node's own datagrams never reach a drop rule;
    // confirmRuleset checks that it sits at position 0.
    text += rules.byPort ? "    chain input {\n        meta l4proto udp ip saddr . udp sport . ip daddr . udp dport @own accept\n"
                         : "    chain input {\n        meta l4proto udp ip saddr . ip daddr @own accept\n";
    // The drop rules keep the order of rules.drops, which confirmRuleset compares one to one.
    for (const DropRule& d : rules.drops) text += "        " + ruleText(d, rules.logGroup, rules.byPort) + "\n";
    text += "    }\n}\n";
    return text;
}

std::string confirmRuleset(const std::string& text, const RuleSet& rules) {
    // Parsing without exceptions yields a discarded value on bad JSON, which is tested just below.
    const Json listing = Json::parse(text, nullptr, false);
    if (listing.is_discarded() || !listing.is_object() || !listing.contains("nftables") ||
        !listing["nftables"].is_array()) {
        return "nft's listing is not the JSON it should be: " + firstLine(text);
    }
    std::map<std::string, std::multiset<std::string>> sets;
    std::vector<SeenRule> seen;
    bool chain = false;
    for (const Json& item : listing["nftables"]) {
        if (item.contains("set") && item["set"].value("table", "") == Table) {
            // Sets are keyed by name, so a second listing under the same name replaces the first.
            sets[item["set"].value("name", "")] = readElements(item["set"]);
        } else if (item.contains("chain") && item["chain"].value("table", "") == Table) {
            const Json& c = item["chain"];
            // Each chain of the table that is listed resets the flag, so the last one listed
            // decides it.
            chain = c.value("name", "") == "input" && c.value("hook", "") == "input" && c.value("type", "") == "filter" &&
                    c.value("policy", "") == "accept";
        } else if (item.contains("rule") && item["rule"].value("table", "") == Table &&
                   item["rule"].value("chain", "") == "input") {
            // Rules are kept in listing order, which is the order nft evaluates them.
            seen.push_back(readRule(item["rule"].value("expr", Json::array())));
        }
    }
    if (!chain) return "no input chain with an accept policy in table " + std::string(Table);
    std::multiset<std::string> own;
    for (const std::string& ip : rules.own) {
        std::string pair = ip;
        pair += " . ";
        pair += ip;
        own.insert(pair);
    }
    // operator[] adds an empty own entry when the set is missing, so the comparison then fails
    // unless rules.own is empty.
    if (sets["own"] != own) return "the set own does not hold each node's address pair";
    for (const AddressSet& s : rules.sets) {
        // count is tested first, so a missing name is not inserted into sets.
        if (!sets.count(s.name) || sets[s.name] != std::multiset<std::string>(s.ips.begin(), s.ips.end())) {
            return "the set " + s.name + " does not hold its " + std::to_string(s.ips.size()) + " addresses";
        }
    }
    // Every expected set has matched by this point, so any extra entry is a set the lab did not
    // declare.
    if (sets.size() != rules.sets.size() + 1) return "the table holds sets the lab did not make";
    // The chain should hold one pass rule plus one rule for each drop.
    if (seen.size() != rules.drops.size() + 1) {
        return "the input chain holds " + std::to_string(seen.size()) + " rules, not " +
               std::to_string(rules.drops.size() + 1);
    }
    const SeenRule& first = seen[0];
    if (!first.udp || !first.ownPair || first.ownPorts != rules.byPort || first.verdict != "accept" || first.unknown ||
        first.share >= 0 ||
        !first.types.empty() ||
        first.counted || first.logGroup != 0 ||
        !first.from.empty() || !first.to.empty()) {
        return "the first rule is not the pass for a node's datagrams to itself";
    }
    for (std::size_t i = 0; i < rules.drops.size(); ++i) {
        const DropRule& want = rules.drops[i];
        const SeenRule& r = seen[i + 1];
        // A full share is written without numgen, so the listing then holds no threshold, which
        // readRule leaves as -1.
        const int64_t share = want.share < 10000 ? want.share : -1;
        // With a group set, the rule must log to that group under the DropRule's tag; without one,
        // it must not log.
        const bool logged = rules.logGroup > 0 ? r.logGroup == rules.logGroup && r.logPrefix == want.tag : r.logGroup == 0;
        // The port flags are checked only for the sides that the DropRule filters on.
        const bool ports = (want.from.empty() || r.fromPorts == rules.byPort) && (want.to.empty() || r.toPorts == rules.byPort);
        if (!r.udp || r.ownPair || !ports || r.verdict != "drop" || r.unknown || r.from != want.from || r.to != want.to ||
            r.types != std::set<char>(want.types.begin(), want.types.end()) || r.share != share || !r.counted ||
            !logged) {
            // Rules are numbered from 1 with the pass rule first, so drop i is rule i+2.
            return "rule " + std::to_string(i + 2) + " is not '" + ruleText(want, rules.logGroup, rules.byPort) + "'";
        }
    }
    return "";
}

std::optional<uint64_t> readDropCounter(const std::string& text) {
    const Json listing = Json::parse(text, nullptr, false);
    if (listing.is_discarded() || !listing.is_object() || !listing.contains("nftables") ||
        !listing["nftables"].is_array()) {
        return std::nullopt;
    }
    for (const Json& item : listing["nftables"]) {
        // The loop returns the first counter of the table with the drop counter's name whose
        // packets value is a nonnegative integer.
        if (!item.is_object() || !item.contains("counter") || !item["counter"].is_object()) continue;
        const Json& c = item["counter"];
        if (c.value("table", "") != Table || c.value("name", "") != DropCounter) continue;
        const Json packets = c.value("packets", Json());
        if (packets.is_number_unsigned() || (packets.is_number_integer() && packets.get<int64_t>() >= 0)) {
            return packets.get<uint64_t>();
        }
    }
    return std::nullopt;
}

// reason is set only on failure, just before no value is returned.
std::optional<uint64_t> dropCounter(std::string& reason) {
    const std::string nft = nftProgram();
    if (nft.empty()) {
        reason = "the nft program is missing (Debian package nftables)";
        return std::nullopt;
    }
    // -j asks nft for the JSON listing that readDropCounter parses.
    ProgramResult list = runProgram({nft, "-j", "list", "counter", "ip", Table, DropCounter});
    if (list.status != 0) {
        reason = "nft cannot list the drop counter: " + firstLine(list.output);
        return std::nullopt;
    }
    auto packets = readDropCounter(list.output);
    if (!packets) reason = "nft's listing holds no drop counter: " + firstLine(list.output);
    return packets;
}

std::string nftProgram() { return findSystemProgram("nft"); }

std::string applyRuleset(const RuleSet& rules) {
    const std::string nft = nftProgram();
    if (nft.empty()) return "the nft program is missing (Debian package nftables)";
    // With "-f -", nft reads the script from standard input and applies it as one transaction.
    ProgramResult load = runProgram({nft, "-f", "-"}, rulesetScript(rules));
    if (load.status != 0) return "nft refused the rules: " + firstLine(load.output);
    // Once the load has succeeded, the table is listed again to confirm that the rules are as they
    // were written.
    ProgramResult list = runProgram({nft, "-j", "list", "table", "ip", Table});
    if (list.status != 0) return "nft cannot list the rules it loaded: " + firstLine(list.output);
    const std::string reason = confirmRuleset(list.output, rules);
    return reason.empty() ? "" : "the rules are not in place after nft loaded them: " + reason;
}

// Refuses when the table already exists. Otherwise it loads a default RuleSet and removes it
// again, so a missing nft or missing rights show up before a run.
std::string checkRulesMayGoHere() {
    const std::string nft = nftProgram();
    if (nft.empty()) return "the nft program is missing (Debian package nftables)";
    if (runProgram({nft, "list", "table", "ip", Table}).status == 0) {
        return std::string("a table ip ") + Table + " is there already (another run's, or one that stopped early: " +
               "nft delete table ip " + Table + " takes it out)";
    }
    std::string reason = applyRuleset(RuleSet{});
    if (!reason.empty()) return reason;
    return removeRuleset();
}

std::string removeRuleset() {
    const std::string nft = nftProgram();
    if (nft.empty()) return "the nft program is missing (Debian package nftables)";
    // A missing table is not an error, so removal can run more than once.
    if (runProgram({nft, "list", "table", "ip", Table}).status != 0) return "";
    ProgramResult removed = runProgram({nft, "delete", "table", "ip", Table});
    return removed.status == 0 ? "" : "nft cannot take the table out: " + firstLine(removed.output);
}

void takeRulesOut(const char* program) {
    const std::string reason = removeRuleset();
    // A failure is only reported on stderr, and the caller carries on.
    if (!reason.empty()) std::fprintf(stderr, "%s: the loss rules stay in place: %s\n", program, reason.c_str());
}

}  // namespace palaver::lab
