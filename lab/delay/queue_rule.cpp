/*
 * Installs, checks and removes an iptables-nft rule in the security table's INPUT chain that sends
 * UDP to an NFQUEUE number, and reads the kernel's per-queue statistics. addQueueRule inserts the
 * rule, then confirms it through queueRuleCount, which lists the chain with exact counters and
 * parses the listing with readQueueRuleCount. removeQueueRule checks with -C before deleting. The
 * string-returning functions give "" on success and a one-line reason otherwise. parseQueueStats
 * picks one queue's line out of the nfnetlink_queue text that readQueueStats loads.
 */
#include "delay/queue_rule.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "process.h"

namespace palaver::lab::delay {

namespace {

std::string firstLine(const std::string& text) {
    const std::size_t end = text.find('\n');
    // Keeps the reasons to one line; text without a newline comes back whole.
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string iptablesProgram() { return findSystemProgram("iptables-nft"); }

constexpr const char* Missing = "the iptables-nft program is missing (Debian package iptables)";

// NFQUEUE numbers are 16-bit.
bool validQueue(int queue) { return queue >= 0 && queue <= 65535; }

std::string badQueue(int queue) { return "queue number " + std::to_string(queue) + " is not between 0 and 65535"; }

// The rule's arguments after the command (-I INPUT 1, -D INPUT, -C INPUT).
std::vector<std::string> ruleCommand(const std::string& program, std::vector<std::string> command, int queue) {
    // Queue 3 with {"-I", "INPUT", "1"} gives: program -t security -I INPUT 1 -p udp -j NFQUEUE
    // --queue-num 3. Building -I, -C and -D from one place keeps the match identical, so -C and -D
    // find the rule -I inserted.
    std::vector<std::string> args = {program, "-t", "security"};
    args.insert(args.end(), command.begin(), command.end());
    for (const char* a : {"-p", "udp", "-j", "NFQUEUE", "--queue-num"}) args.emplace_back(a);
    args.push_back(std::to_string(queue));
    return args;
}

}  // namespace

std::string addQueueRule(int queue) {
    if (!validQueue(queue)) return badQueue(queue);
    const std::string program = iptablesProgram();
    if (program.empty()) return Missing;
    // Position 1 puts the rule ahead of every other rule in the chain.
    const ProgramResult added = runProgram(ruleCommand(program, {"-I", "INPUT", "1"}, queue));
    if (added.status != 0) return "iptables-nft refused the queue rule: " + firstLine(added.output);
    std::string error;
    // Only the presence of a count is tested, so a fresh rule with count 0 passes.
    if (!queueRuleCount(queue, error)) return "the queue rule is not in place after iptables-nft added it: " + error;
    return "";
}

std::optional<uint64_t> readQueueRuleCount(const std::string& listing, int queue) {
    // Rows: pkts bytes target prot opt in out source destination [match text],
    // the queue rule's match text ending in "NFQUEUE num Q" (and "bypass" on
    // a rule that is not the lab's).
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        // Exactly twelve words are required, so a rule with extra match text (bypass, an
        // interface, an address) is skipped. The protocol may print as udp or as 17.
        if (w.size() != 12 || w[2] != "NFQUEUE" || (w[3] != "udp" && w[3] != "17") || w[7] != "0.0.0.0/0" ||
            w[8] != "0.0.0.0/0" || w[9] != "NFQUEUE" || w[10] != "num" || w[11] != std::to_string(queue)) {
            continue;
        }
        // An all-digit counter of at most 19 digits stays below 2^64, so stoull cannot overflow or
        // throw.
        if (w[0].empty() || w[0].find_first_not_of("0123456789") != std::string::npos || w[0].size() > 19) continue;
        return std::stoull(w[0]);
    }
    return std::nullopt;
}

std::optional<uint64_t> queueRuleCount(int queue, std::string& error) {
    if (!validQueue(queue)) {
        error = badQueue(queue);
        return std::nullopt;
    }
    const std::string program = iptablesProgram();
    if (program.empty()) {
        error = Missing;
        return std::nullopt;
    }
    // -v adds the counter columns, -x prints them in full rather than with K or M suffixes, and -n
    // keeps the addresses numeric, as the parser expects.
    const ProgramResult list = runProgram({program, "-t", "security", "-L", "INPUT", "-v", "-x", "-n"});
    if (list.status != 0) {
        error = "iptables-nft cannot list the security table: " + firstLine(list.output);
        return std::nullopt;
    }
    auto count = readQueueRuleCount(list.output, queue);
    if (!count) error = "no rule hands UDP to queue " + std::to_string(queue) + " in the security table's INPUT chain";
    return count;
}

std::string removeQueueRule(int queue) {
    if (!validQueue(queue)) return badQueue(queue);
    const std::string program = iptablesProgram();
    if (program.empty()) return Missing;
    // A failed check is taken as no rule, and returns success without deleting anything.
    if (runProgram(ruleCommand(program, {"-C", "INPUT"}, queue)).status != 0) return "";
    const ProgramResult removed = runProgram(ruleCommand(program, {"-D", "INPUT"}, queue));
    return removed.status == 0 ? "" : "iptables-nft cannot take the queue rule out: " + firstLine(removed.output);
}

QueueStats parseQueueStats(const std::string& text, int queue) {
    // queue_number peer_portid queue_total copy_mode copy_range queue_dropped
    // user_dropped id_sequence 1
    QueueStats stats;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // Exactly nine unsigned fields are needed; a line that is shorter or has a non-numeric
        // word fails whole.
        uint64_t f[9] = {};
        bool whole = true;
        for (uint64_t& v : f) whole = whole && static_cast<bool>(words >> v);
        std::string more;
        // A tenth word also rejects the line, as does a first field other than queue.
        if (!whole || (words >> more) || f[0] != static_cast<uint64_t>(queue)) continue;
        stats.present = true;
        stats.held = f[2];
        stats.dropped = f[5];
        stats.userDropped = f[6];
        stats.idSequence = f[7];
        return stats;
    }
    // No matching line gives present false and an empty error: the queue is simply not bound.
    return stats;
}

QueueStats readQueueStats(int queue) {
    constexpr const char* Path = "/proc/net/netfilter/nfnetlink_queue";
    std::ifstream file(Path);
    if (!file) {
        QueueStats none;
        // errno still holds the reason the open failed.
        none.error = std::string("cannot read ") + Path + ": " + std::strerror(errno);
        return none;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parseQueueStats(text, queue);
}

}  // namespace palaver::lab::delay
