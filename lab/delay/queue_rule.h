// The rule that hands every UDP datagram arriving in the lab's network
// namespace to a netfilter queue, where the latency holder (holder.h) keeps
// it for its delay. It sits in the INPUT chain of iptables' security table
// (through iptables-nft), which runs after the lab's drop chain: a datagram
// the loss or partition rules drop is never held. It has no bypass: with
// nobody bound to the queue the kernel drops what it would have queued, so a
// dead holder shows as loss, never as traffic without its delay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace palaver::lab::delay {

// Inserts the rule for `queue` (0 to 65535) first in the security table's
// INPUT chain of the calling process's network namespace and confirms it in
// the listing. "" on success, else a one-line reason.
std::string addQueueRule(int queue);

// The packets the rule for `queue` has handed to the queue (or dropped for
// want of a listener). No value, and the reason in `error`, when there is no
// such rule or the listing cannot be read.
std::optional<uint64_t> queueRuleCount(int queue, std::string& error);

// The packet counter of the first rule for `queue` in the listing of
// `iptables-nft -t security -L INPUT -v -x -n`; no value when it holds none.
std::optional<uint64_t> readQueueRuleCount(const std::string& listing, int queue);

// Takes the rule for `queue` out. "" on success or when there is none, else
// the reason.
std::string removeQueueRule(int queue);

// One queue's line of /proc/net/netfilter/nfnetlink_queue.
struct QueueStats {
    // Why the listing could not be read: in a user namespace of its own the
    // lab may not (the file belongs to the system's root), and then knows
    // nothing of the queue from it.
    std::string error;
    bool present = false;      // the queue is bound by a listener
    uint64_t held = 0;         // queue_total: packets waiting for their verdict
    uint64_t dropped = 0;      // queue_dropped: refused because the queue was full
    uint64_t userDropped = 0;  // user_dropped: lost on the way to the listener's socket
    uint64_t idSequence = 0;   // the last packet id handed out
};

// Reads `queue`'s line from the kernel's listing, in the calling process's
// network namespace.
QueueStats readQueueStats(int queue);

// The same from the listing's text (one line per bound queue).
QueueStats parseQueueStats(const std::string& text, int queue);

}  // namespace palaver::lab::delay
