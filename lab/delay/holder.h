// The latency holder: a thread of the lab process bound to the netfilter
// queue that the queue rule (queue_rule.h) feeds with every UDP datagram
// arriving in the lab's network namespace. It keeps each datagram between
// two nodes for the one-way delay the network model gives it (PairDelays)
// and then lets the kernel deliver it, by its packet id; whatever is no
// datagram between two nodes it lets through at once. It records every
// datagram's times, in µs since the run's zero, for the run's checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delay/pair_delay.h"

namespace palaver::lab::delay {

// A node's endpoint as the holder looks it up: its IPv4 address in host
// order and its UDP port.
constexpr uint64_t endpointKey(uint32_t ip, uint16_t port) { return (static_cast<uint64_t>(ip) << 16) | port; }

// Node index by endpointKey.
using NodeEndpoints = std::unordered_map<uint64_t, std::size_t>;

// What the holder reads of a queued packet: the copy of its first bytes.
struct QueuedPacket {
    uint32_t sourceIp = 0, destinationIp = 0;  // host order
    uint16_t sourcePort = 0, destinationPort = 0;
    char type = '\0';  // the datagram's first byte; '\0' when it has none
};

// Takes the IPv4 and UDP headers and the first payload byte apart, every
// field read inside `length`. No value for anything else: no IPv4, no UDP,
// headers cut short.
std::optional<QueuedPacket> parseQueuedPacket(const unsigned char* packet, std::size_t length);

// The node mark of a datagram whose endpoint is no node.
constexpr uint32_t NoNode = UINT32_MAX;

struct DatagramRecord {
    uint32_t from = NoNode, to = NoNode;  // node indices
    char type = '\0';
    bool planned = false;    // between two nodes, given a delay; else let through at once
    bool atStop = false;     // released before its due because the holder was finishing
    int64_t delayUs = 0;     // what PairDelays gave it
    int64_t arrivalUs = 0;   // when the holder read it
    int64_t dueUs = 0;       // arrival + delay, or later to keep its pair's order
    int64_t releaseUs = -1;  // when its verdict went out; -1 while held (or when abandoned)
};

struct Lateness {
    std::size_t count = 0;  // planned datagrams released at or after their due
    int64_t medianUs = 0, p99Us = 0, maxUs = 0;
};

struct HolderReport {
    uint64_t received = 0;
    uint64_t released = 0;
    uint64_t releasedAtStop = 0;          // released before their due by finish()
    uint64_t unplanned = 0;               // let through at once: no node at an end, or no UDP datagram
    uint64_t held = 0;                    // still waiting for their due
    Lateness lateness;                    // release - due
    uint64_t overruns = 0;                // ENOBUFS: packets the kernel could not hand over (lost)
    uint64_t verdictErrors = 0;           // verdicts the kernel refused
    bool realtime = false;                // SCHED_FIFO granted to the thread
    std::string realtimeReason;           // why not, when it was not
    int receiveBufferBytes = 0;           // the socket's receive buffer as the kernel reports it
    bool receiveBufferForced = false;     // SO_RCVBUFFORCE took (else SO_RCVBUF, capped by rmem_max)
    int64_t cpuUs = 0;                    // the thread's CPU time so far
    std::string error;                    // why the thread stopped early, if it did
    std::vector<DatagramRecord> records;  // in arrival order
};

// Median, 99th percentile and maximum of release - due over the planned
// datagrams released at or after their due.
Lateness latenessOf(const std::vector<DatagramRecord>& records);

class Holder {
public:
    Holder(int queue, std::chrono::steady_clock::time_point zero, NodeEndpoints nodes,
           std::shared_ptr<const PairDelays> delays);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Binds the queue in the calling thread's network namespace and starts
    // the holding thread. "" on success, else a one-line reason.
    std::string start();

    // The delays of datagrams that arrive from now on; held ones keep their due.
    void setDelays(std::shared_ptr<const PairDelays> delays);

    // Releases everything held at once, and from then on whatever arrives.
    // The lab calls it once its nodes stopped, then takes the queue rule
    // out, then calls close().
    void finish();
    // Stops the thread and closes the socket, after releasing what is still
    // held (as finish does).
    void close();
    // Stops the thread and closes the socket without releasing anything, as
    // a crashed holder would: the kernel drops what was held and, with the
    // rule still in place, everything after it.
    void abandon();

    HolderReport report() const;
    // The counts so far, without the records.
    struct Progress {
        uint64_t received = 0, released = 0, held = 0;
    };
    Progress progress() const;
    // Whether it still holds and releases (once started): neither closed nor
    // abandoned, nor stopped by an error.
    bool holding() const;

private:
    enum class State { Running,
                       Finishing,
                       Closing,
                       Abandoning };
    struct Held;
    struct Pair {
        uint64_t sequence = 0;
        int64_t lastDueUs = 0;
    };

    void run();
    void stop(State how);
    void wake();
    // Takes every packet waiting on the socket; false on a socket error.
    bool receive();
    // One queued packet's message: its record and its place in the heap.
    void takePacket(const void* message, int64_t nowUs, const PairDelays& delays,
                    std::vector<DatagramRecord>& fresh);
    // Releases the held packets due by `nowNs` (every one with `all`).
    void releaseDue(int64_t nowNs, bool all);
    void addVerdict(uint32_t id);
    void sendVerdicts();
    void failed(const std::string& reason);
    int64_t nowNs() const;

    const int queue_;
    const std::chrono::steady_clock::time_point zero_;
    const NodeEndpoints nodes_;

    // The thread's own: the socket, the held packets, the pairs' counters.
    void* socket_ = nullptr;  // mnl_socket
    int wake_ = -1;           // eventfd
    std::thread thread_;
    std::vector<Held> heap_;
    std::unordered_map<uint64_t, Pair> pairs_;
    std::vector<char> receiveBuffer_, verdictBuffer_;
    void* batch_ = nullptr;     // mnl_nlmsg_batch
    uint64_t recordCount_ = 0;  // records_'s length, as the thread knows it

    mutable std::mutex mutex_;  // guards everything below
    State state_ = State::Running;
    std::shared_ptr<const PairDelays> delays_;
    HolderReport counts_;  // records and lateness left empty: report() fills them
    // A deque: growing never copies what is there, which under the lock
    // would hold the thread up for milliseconds in long runs.
    std::deque<DatagramRecord> records_;
};

}  // namespace palaver::lab::delay
