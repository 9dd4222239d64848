// The latency holder's capacity: in a network namespace of its own, with
// the queue rule in place, eight nodes' sockets on 127.0.0.x send each
// other datagrams at a paced rate for a few seconds, each held 1 to 3 ms
// (varying per datagram, so that the holder's heap reorders them). Rates
// double until datagrams are lost or the sender falls behind; for each:
// what was sent, taken by the holder, delivered, lost and where, the
// holder's lateness (release - due) and its thread's CPU per datagram.
//
//   palaver_holder_bench [seconds per rate] [first rate] [last rate]
//
// Output: a Markdown section on stdout. Run as root (or with a user
// namespace of its own, where SCHED_FIFO and the forced buffer are refused).
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "delay/holder.h"
#include "delay/queue_rule.h"
#include "net/network.h"

namespace {

using namespace palaver::bench;
using namespace palaver::lab::delay;

constexpr int Queue = 7;
constexpr int Nodes = 8;
constexpr int FirstPort = 5001;

// 1 ms plus up to 2 ms, spread over each pair's datagrams.
class Spread : public PairDelays {
public:
    int64_t delayUs(std::size_t, std::size_t, uint64_t sequence) const override {
        return 1000 + static_cast<int64_t>((sequence * 7919) % 2000);
    }
    bool inOrder() const override { return false; }
};

std::string nodeIp(int i) { return "127.0.0." + std::to_string(10 + i); }

struct Row {
    int rate = 0;
    double sentRate = 0;
    uint64_t sent = 0, delivered = 0;
    HolderReport report;
    QueueStats stats;
    uint64_t ruleCount = 0;
};

int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Row measure(int rate, double seconds, const std::vector<int>& fds) {
    Row row;
    row.rate = rate;
    NodeEndpoints nodes;
    for (int i = 0; i < Nodes; ++i) {
        const sockaddr_in a = makeSockaddr(nodeIp(i), FirstPort + i);
        nodes[endpointKey(ntohl(a.sin_addr.s_addr), static_cast<uint16_t>(FirstPort + i))] = static_cast<std::size_t>(i);
    }
    std::string error;
    const uint64_t countBefore = queueRuleCount(Queue, error).value_or(0);
    Holder holder(Queue, Clock::now(), nodes, std::make_shared<Spread>());
    const std::string reason = holder.start();
    if (!reason.empty()) {
        std::fprintf(stderr, "holder: %s\n", reason.c_str());
        std::exit(1);
    }

    std::atomic<bool> sending{true};
    std::atomic<uint64_t> delivered{0};
    std::thread receiver([&] {
        std::vector<pollfd> waits(fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i) waits[i] = {fds[i], POLLIN, 0};
        char buffer[256];
        int idleMs = 0;
        // Until the sender stopped and nothing came for 200 ms (the longest
        // delay is 3 ms).
        while (sending || idleMs < 200) {
            const int n = ::poll(waits.data(), waits.size(), 10);
            if (n <= 0) {
                idleMs += sending ? 0 : 10;
                continue;
            }
            idleMs = 0;
            for (const pollfd& w : waits) {
                if (!(w.revents & POLLIN)) continue;
                while (::recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++delivered;
            }
        }
    });

    // Paced per millisecond: the datagrams due by each tick go out together.
    std::string payload = "C" + std::string(40, 'x');
    iovec part{payload.data(), payload.size()};
    std::vector<std::vector<mmsghdr>> batches(Nodes);
    std::vector<sockaddr_in> to(Nodes);
    for (int i = 0; i < Nodes; ++i) to[static_cast<std::size_t>(i)] = makeSockaddr(nodeIp(i), FirstPort + i);
    const int64_t start = nowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    uint64_t sent = 0;
    for (int64_t tick = start; tick < end; tick += 1'000'000) {
        timespec at{static_cast<time_t>(tick / 1'000'000'000), static_cast<long>(tick % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        const auto due = static_cast<uint64_t>(static_cast<double>(tick - start + 1'000'000) * rate / 1e9);
        // One sendmmsg per source node and tick, so that the sender's
        // system calls do not set the ceiling.
        for (auto& b : batches) b.clear();
        for (; sent < due; ++sent) {
            const auto from = static_cast<std::size_t>(sent % Nodes);
            const std::size_t hop = 1 + (sent / Nodes) % (Nodes - 1);
            mmsghdr m{};
            m.msg_hdr.msg_name = &to[(from + hop) % Nodes];
            m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            m.msg_hdr.msg_iov = &part;
            m.msg_hdr.msg_iovlen = 1;
            batches[from].push_back(m);
        }
        for (std::size_t from = 0; from < Nodes; ++from) {
            for (std::size_t done = 0; done < batches[from].size();) {
                const int n = ::sendmmsg(fds[from], batches[from].data() + done,
                                         static_cast<unsigned>(batches[from].size() - done), 0);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
    }
    row.sentRate = static_cast<double>(sent) / (static_cast<double>(nowNs() - start) / 1e9);
    sending = false;
    receiver.join();
    row.sent = sent;
    row.delivered = delivered;
    row.stats = readQueueStats(Queue);
    row.ruleCount = queueRuleCount(Queue, error).value_or(0) - countBefore;
    holder.finish();
    row.report = holder.report();
    holder.close();
    return row;
}

std::size_t lateOver(const HolderReport& r, int64_t us) {
    std::size_t n = 0;
    for (const DatagramRecord& d : r.records) n += d.planned && !d.atStop && d.releaseUs - d.dueUs > us;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int first = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int last = argc > 3 ? std::atoi(argv[3]) : 320000;
    if (seconds <= 0 || first <= 0 || last < first) {
        std::fprintf(stderr, "usage: palaver_holder_bench [seconds per rate > 0] [first rate > 0] [last rate]\n");
        return 2;
    }
    std::string reason = palaver::lab::enterPrivateNetwork();
    if (reason.empty()) reason = addQueueRule(Queue);
    if (!reason.empty()) {
        std::fprintf(stderr, "palaver_holder_bench: %s\n", reason.c_str());
        return 1;
    }
    std::vector<int> fds;
    for (int i = 0; i < Nodes; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        const sockaddr_in a = makeSockaddr(nodeIp(i), FirstPort + i);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "palaver_holder_bench: cannot bind %s\n", nodeIp(i).c_str());
            return 1;
        }
        fds.push_back(fd);
    }

    std::printf("## Latency holder\n\n");
    std::printf("%d nodes on 127.0.0.x, paced sends for %.1f s per rate, each datagram held 1 to 3 ms. Lost: sent - "
                "delivered; the queue's drops (full), the socket's (ENOBUFS) and the kernel's user drops say where. "
                "Lateness: release - due over the datagrams released by time. CPU: the holder thread's, per "
                "datagram.\n\n",
                Nodes, seconds);
    bool firstRow = true;
    std::printf("| rate asked /s | sent /s | sent | delivered | lost | queue full | socket full (ENOBUFS) | lateness median µs | "
                "p99 µs | max µs | over 1 ms late | holder CPU µs/datagram |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::string notes;
    for (int rate = first; rate <= last; rate *= 2) {
        const Row r = measure(rate, seconds, fds);
        if (firstRow) {
            notes = "- Holder: " + std::string(r.report.realtime ? "SCHED_FIFO granted" : r.report.realtimeReason) +
                    "; receive buffer " + std::to_string(r.report.receiveBufferBytes) + " bytes (" +
                    (r.report.receiveBufferForced ? "forced" : "not forced") + ")\n";
            firstRow = false;
        }
        const uint64_t lost = r.sent > r.delivered ? r.sent - r.delivered : 0;
        // Unreadable in a user namespace: then the queue's own figures are unknown.
        const std::string queueFull = r.stats.error.empty() ? std::to_string(r.stats.dropped) : "?";
        const std::string userDropped = r.stats.error.empty() ? std::to_string(r.stats.userDropped) : "?";
        const double cpu = r.report.received ? static_cast<double>(r.report.cpuUs) / r.report.received : 0.0;
        std::printf("| %d | %.0f | %llu | %llu | %llu | %s | %s (%llu) | %lld | %lld | %lld | %zu | %.2f |\n", r.rate, r.sentRate,
                    static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.delivered),
                    static_cast<unsigned long long>(lost), queueFull.c_str(), userDropped.c_str(),
                    static_cast<unsigned long long>(r.report.overruns),
                    static_cast<long long>(r.report.lateness.medianUs), static_cast<long long>(r.report.lateness.p99Us),
                    static_cast<long long>(r.report.lateness.maxUs), lateOver(r.report, 1000), cpu);
        std::fflush(stdout);
        if (!r.report.error.empty()) notes += "- At " + std::to_string(rate) + "/s the holder stopped: " + r.report.error + "\n";
        if (r.ruleCount != r.report.received) {
            notes += "- At " + std::to_string(rate) + "/s the rule counted " + std::to_string(r.ruleCount) +
                     ", the holder received " + std::to_string(r.report.received) + "\n";
        }
        if (lost > 0 || r.sentRate < 0.9 * rate) break;
    }
    std::printf("\n%s\n", notes.c_str());
    removeQueueRule(Queue);
    return 0;
}
