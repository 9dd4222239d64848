// The nodes of a run in virtual time: each one the node library's Node,
// driven without its socket and receive thread (Node::startDriven), its
// datagrams carried by a discrete-event loop of this process.
//
// Time is an integer count of µs from the run's zero. A send happens at the
// current time; the datagram reaches its destination after the one-way delay
// the network model gives its pair (none between a node and itself, and
// none without a model). There it waits in the node's socket queue, as in
// the kernel's: the node takes one datagram in, then spends the receive
// loop's 1 ms pause (ServiceUs) before it takes the next. A datagram that
// finds the queue's bytes at the socket's buffer limit is dropped and
// counted, as the kernel drops it.
//
// Order of events: by time, and events at the same µs in the order they
// were scheduled (a sequence number that only grows). Nothing depends on
// addresses or hash order, so one seed gives one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delay/pair_delay.h"
#include "run/nodes.h"
#include "sim/sim_rules.h"

namespace palaver::lab::sim {

// The receive loop's pause after each datagram: a node's service time.
constexpr int64_t ServiceUs = 1000;
// A node's socket receive buffer: Linux's net.core.rmem_default, which the
// node leaves as it is.
constexpr std::size_t SocketBufferBytes = 212992;
// What one queued UDP datagram of `payload` bytes counts against that
// buffer on loopback: the kernel's truesize, as Linux 6 on x86-64 charges it.
std::size_t datagramCharge(std::size_t payload);

class SimNodes : public NodeHost {
public:
    // `seed`: of the draws of the rules' shares.
    SimNodes(std::size_t count, uint64_t seed);
    ~SimNodes() override;

    // --- virtual time ------------------------------------------------------
    int64_t nowUs() const { return nowUs_; }
    // Every event due up to and including `us`; then the time is `us` (never
    // earlier than it was).
    void runUntil(int64_t us);
    // Whether an event is waiting.
    bool pending() const { return !events_.empty(); }
    // The one-way delays between nodes (none: every datagram arrives at
    // once). Takes effect for the datagrams sent from now on.
    void setDelays(std::shared_ptr<const delay::PairDelays> delays) { delays_ = std::move(delays); }
    // The loss and partition rules, in force for the datagrams sent from
    // now on (they replace the ones before).
    void setRules(const RuleSet& rules) { rules_ = SimRules(rules); }

    // A datagram from node `from`'s address to ip:port, sent now: what any
    // socket at that address could send (a node's own sends come this way).
    void sendFrom(std::size_t from, const std::string& ip, int32_t port, std::string_view bytes) {
        send(from, ip, port, bytes);
    }

    // --- what the kernel would count --------------------------------------
    std::size_t size() const { return slots_.size(); }
    // Datagrams node i's socket dropped because its buffer was full.
    uint64_t bufferDrops(std::size_t i) const { return slots_[i].bufferDrops; }
    // Datagrams sent to an address no node has (the kernel lets them go).
    uint64_t unaddressed() const { return unaddressed_; }
    // What the rules dropped, as the kernel's log records it, by time.
    const std::vector<DropRecord>& drops() const { return drops_; }

    // --- NodeHost ------------------------------------------------------------
    int start(std::size_t i, const std::string& ip, int port, const std::string& dir, uint32_t seed, int32_t& id,
              std::string& error) override;
    void join(std::size_t i, const std::string& ip, int port) override;
    int32_t type(std::size_t i, const std::string& text) override;
    void leaveRing(std::size_t i) override;
    void crash(std::size_t i) override;
    // Sends the stop (unless nudgeStop did), again every 100 ms, and lets
    // virtual time run until the node has taken it in (up to 10 s of it;
    // then it is crashed instead).
    bool stop(std::size_t i) override;
    void nudgeStop(std::size_t i) override;
    // cpuMs: the node's service time so far (1 ms per datagram taken in).
    NodeCounters counters(std::size_t i, bool withCpu) const override;
    // The nodes' sends and receives, every life's; and, while any datagram
    // is on its way or waiting in a queue, one more at each look, so that
    // the overlay is never quiet with a datagram still to arrive.
    uint64_t activity() const override;
    bool holds(std::size_t i, const std::string& originator, int32_t sequence) const override;
    std::size_t memberCount(std::size_t i) const override;
    std::string table(std::size_t i) const override;
    std::optional<std::vector<AcceptStamp>> accepts() const override { return accepts_; }
    NodeSite site(std::size_t i) const override;

private:
    struct Datagram {
        std::size_t to = 0;
        uint32_t fromAddress = 0;  // network order, as in a sockaddr_in
        uint16_t fromPort = 0;
        std::string bytes;
    };
    struct Event {
        int64_t us = 0;
        uint64_t sequence = 0;
        enum class Kind { Arrive,
                          Free } kind = Kind::Arrive;
        std::size_t node = 0;  // Free: the node whose pause ends
        int life = 0;          // Free: the life that paused
        std::shared_ptr<Datagram> datagram;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.us != b.us ? a.us > b.us : a.sequence > b.sequence;
        }
    };
    struct Slot {
        std::unique_ptr<Node> node;
        int life = 0;
        std::string address;  // "ip:port", where datagrams reach it
        std::string ipText;
        int portNumber = 0;
        uint32_t ip = 0;  // network order
        uint16_t port = 0;
        std::deque<std::shared_ptr<Datagram>> queue;  // its socket's
        std::size_t queuedBytes = 0;                  // their charge
        bool busy = false;                            // in its pause
        bool stopSent = false;                        // its stop is on its way
        uint64_t bufferDrops = 0;
    };

    void schedule(Event e);
    void send(std::size_t from, const std::string& ip, int32_t port, std::string_view text);
    void arrive(const std::shared_ptr<Datagram>& d);
    // Node i takes in the first datagram of its queue, if it is free.
    void serve(std::size_t i);
    void stamp(std::size_t i, int life, std::string_view originator, int32_t sequence, int32_t ttl);

    int64_t nowUs_ = 0;
    uint64_t nextSequence_ = 0;
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    std::vector<Slot> slots_;
    // A socket address (IPv4 in network order, port) as one number.
    static uint64_t addressKey(uint32_t ip, int port);

    std::unordered_map<uint64_t, std::size_t> byAddress_;  // which node is at an address
    std::shared_ptr<const delay::PairDelays> delays_;
    SimRules rules_;
    std::mt19937_64 random_;
    std::vector<DropRecord> drops_;
    // Per ordered pair (from * count + to): the datagrams sent so far and
    // the last one's arrival.
    std::unordered_map<uint64_t, std::pair<uint64_t, int64_t>> pairs_;
    std::vector<AcceptStamp> accepts_;
    uint64_t retired_ = 0;
    uint64_t unaddressed_ = 0;
    mutable uint64_t looksWhilePending_ = 0;
};

}  // namespace palaver::lab::sim
