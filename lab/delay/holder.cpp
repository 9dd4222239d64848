/*
 * Delays datagrams travelling between the lab's nodes. A Holder binds a netfilter queue over
 * netlink, and its own thread receives each queued IPv4 UDP packet. For each packet it finds the
 * nodes at both ends, asks PairDelays for that pair's delay and keeps the kernel id in a min-heap
 * by due time, sending an accept verdict once the packet is due. The lab calls start first and
 * ends with close or abandon; in between it may swap delays, read progress or call finish to
 * release everything at once. counts_, records_, delays_ and state_ are shared under mutex_, while
 * heap_, pairs_ and the verdict batch belong to the thread.
 */
#include "delay/holder.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace palaver::lab::delay {

namespace {

// IPv4 header bounds in bytes: the IHL field counts 32-bit words, from 5 to 15.
constexpr std::size_t IpHeaderMin = 20;
constexpr std::size_t IpHeaderMax = 60;
constexpr std::size_t UdpHeader = 8;
constexpr unsigned char UdpProtocol = 17;
// The copy of each queued packet: the longest IPv4 header, the UDP header
// and the datagram's type letter.
constexpr int CopyRange = static_cast<int>(IpHeaderMax + UdpHeader + 1);
// Packets the kernel keeps waiting for their verdicts before it drops.
constexpr uint32_t QueueLength = 1u << 20;
// The socket's receive buffer: seconds of traffic at the rates the lab
// reaches while the thread is kept off the processor.
constexpr int ReceiveBuffer = 16 << 20;
// recvmmsg's slots: one queued packet's message each (about 200 bytes).
constexpr std::size_t Slots = 64;
constexpr std::size_t SlotBytes = 2048;
// Packets taken in before the due ones are released again (a few hundred
// µs of work at most).
constexpr std::size_t ReceiveRound = 256;
// Verdicts per send; the batch's buffer is twice its limit.
constexpr std::size_t BatchLimit = 32 << 10;
// No delay is longer than a day; larger ones are taken as that.
constexpr int64_t LongestDelayUs = 86'400'000'000;
constexpr int RealtimePriority = 10;

uint32_t readIp(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t readPort(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Rounds nanoseconds up to whole microseconds in both signs: 1500 ns gives 2 µs, -1500 ns gives -1
// µs, and 1000 ns stays 1.
int64_t ceilUs(int64_t ns) { return ns >= 0 ? (ns + 999) / 1000 : -((-ns) / 1000); }

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Accepts only a version 4 header of at least 20 bytes that carries UDP, with the whole UDP header
// inside the copy. type is set only when the copy, the IP total length and the UDP length all
// leave room for one byte of payload.
std::optional<QueuedPacket> parseQueuedPacket(const unsigned char* packet, std::size_t length) {
    if (packet == nullptr || length < IpHeaderMin || (packet[0] >> 4) != 4) return std::nullopt;
    // IHL times four: 0x45 gives 20 bytes; a value below 5 is rejected on the next line.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < IpHeaderMin || packet[9] != UdpProtocol || length < header + UdpHeader) return std::nullopt;
    // A fragment after the first carries no UDP header where one would be.
    if (((packet[6] & 0x1f) | packet[7]) != 0) return std::nullopt;
    QueuedPacket p;
    p.sourceIp = readIp(packet + 12);
    p.destinationIp = readIp(packet + 16);
    p.sourcePort = readPort(packet + header);
    p.destinationPort = readPort(packet + header + 2);
    // The datagram's length according to the IP header, which can exceed what was copied
    // (CopyRange bytes at most).
    const std::size_t total = (static_cast<std::size_t>(packet[2]) << 8) | packet[3];
    const std::size_t udpLength = (static_cast<std::size_t>(packet[header + 4]) << 8) | packet[header + 5];
    if (length > header + UdpHeader && total > header + UdpHeader && udpLength > UdpHeader) {
        p.type = static_cast<char>(packet[header + UdpHeader]);
    }
    return p;
}

// Lateness is release minus due, counted only for planned datagrams released at or after their due
// time. Those let go early at stop (released before due) and those never released are left out.
Lateness latenessOf(const std::vector<DatagramRecord>& records) {
    std::vector<int64_t> late;
    for (const DatagramRecord& r : records) {
        if (r.planned && r.releaseUs >= 0 && r.releaseUs >= r.dueUs) late.push_back(r.releaseUs - r.dueUs);
    }
    Lateness l;
    l.count = late.size();
    if (late.empty()) return l;
    std::sort(late.begin(), late.end());
    // Nearest rank: the smallest value with at least that share at or below it.
    auto rank = [&](double share) {
        // Example: 200 samples give k = ceil(198) = 198 for p99, the 198th smallest. One sample
        // gives k = 1 for any share, and k is kept within 1..size.
        const auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(late.size())));
        return late[std::min(late.size(), std::max<std::size_t>(k, 1)) - 1];
    };
    l.medianUs = rank(0.5);
    l.p99Us = rank(0.99);
    l.maxUs = late.back();
    return l;
}

// One held packet: the kernel id its verdict needs, and the index of its record so the release can
// fill in that record's release time.
struct Holder::Held {
    int64_t dueUs;
    uint64_t index;  // in records_
    uint32_t id;     // the kernel's packet id
    // A min-heap by due, and by arrival among equal dues.
    bool operator<(const Held& o) const { return dueUs != o.dueUs ? dueUs > o.dueUs : index > o.index; }
};

Holder::Holder(int queue, std::chrono::steady_clock::time_point zero, NodeEndpoints nodes,
               std::shared_ptr<const PairDelays> delays)
    : queue_(queue), zero_(zero), nodes_(std::move(nodes)), delays_(std::move(delays)) {}

Holder::~Holder() { close(); }

int64_t Holder::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - zero_).count();
}

namespace {

// Sends one configuration message with an acknowledgement asked for and
// reads the answer. "" when the kernel took it.
std::string configure(mnl_socket* nl, nlmsghdr* nlh, unsigned int portId, std::vector<char>& buffer,
                      const std::string& what) {
    // The acknowledgement makes the kernel answer even on success, so the single receive below has
    // a reply to read. mnl_cb_run matches it by sequence and port id and turns an error answer
    // into a negative return with errno set.
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = static_cast<uint32_t>(::time(nullptr));
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return systemError(what);
    const uint32_t seq = nlh->nlmsg_seq;
    const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
    if (n < 0) return systemError(what);
    if (mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, portId, nullptr, nullptr) < 0) return systemError(what);
    return "";
}

}  // namespace

// Returns a reason and stays unstarted when it is already started, the queue number is outside
// 0..65535, there are no delays, or any netlink or eventfd step fails. Any socket already opened
// is closed again on those failures. Success ends with the thread running.
std::string Holder::start() {
    if (socket_) return "the holder of queue " + std::to_string(queue_) + " is started already";
    if (queue_ < 0 || queue_ > 65535) return "queue number " + std::to_string(queue_) + " is not between 0 and 65535";
    if (!delays_) return "the holder has no delays";
    mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
    if (!nl) return systemError("opening a netfilter netlink socket");
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 2);
    std::string reason;
    // From here on, each step runs only while reason is empty, so the first failure is the one
    // returned.
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) reason = systemError("binding the netlink socket");
    const unsigned int portId = mnl_socket_get_portid(nl);
    const auto queue = static_cast<uint32_t>(queue_);
    const std::string name = "queue " + std::to_string(queue_);
    if (reason.empty()) {
        nlmsghdr* nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
        // EBUSY: another listener has the queue.
        reason = configure(nl, nlh, portId, buffer, "binding " + name);
    }
    if (reason.empty()) {
        nlmsghdr* nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, CopyRange);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, QueueLength);
        reason = configure(nl, nlh, portId, buffer, "setting the copy range and length of " + name);
    }
    // The eventfd lets finish, stop and wake interrupt the thread's ppoll; it is non-blocking, so
    // draining it does not stall.
    wake_ = reason.empty() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (reason.empty() && wake_ < 0) reason = systemError("eventfd");
    if (!reason.empty()) {
        mnl_socket_close(nl);
        return reason;
    }
    // Forced past the system's limit where the lab may; else up to it.
    const int fd = mnl_socket_get_fd(nl);
    bool forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBuffer, sizeof ReceiveBuffer) == 0;
    if (!forced) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    int bytes = 0;
    socklen_t size = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size);

    socket_ = nl;
    receiveBuffer_.assign(Slots * SlotBytes, 0);
    verdictBuffer_.assign(BatchLimit * 2, 0);
    batch_ = mnl_nlmsg_batch_start(verdictBuffer_.data(), BatchLimit);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        counts_.receiveBufferBytes = bytes;
        counts_.receiveBufferForced = forced;
    }
    // The thread starts at normal priority and is raised afterwards. counts_ is written under the
    // lock because the thread may already be using it.
    thread_ = std::thread([this] { run(); });
    sched_param param{};
    param.sched_priority = RealtimePriority;
    // A refusal does not fail start: the run goes on, and run.json carries realtime false with the
    // reason.
    const int rc = ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
    std::lock_guard<std::mutex> guard(mutex_);
    counts_.realtime = rc == 0;
    if (rc != 0) {
        counts_.realtimeReason = std::string("SCHED_FIFO refused: ") + std::strerror(rc) +
                                 " (it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of " +
                                 std::to_string(RealtimePriority) + ")";
    }
    return "";
}

// A null pointer is ignored, so the holder keeps its delays. The thread picks up new ones at its
// next receive round, and packets already held keep their due times.
void Holder::setDelays(std::shared_ptr<const PairDelays> delays) {
    if (!delays) return;
    std::lock_guard<std::mutex> guard(mutex_);
    delays_ = std::move(delays);
}

void Holder::wake() {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Only a running holder moves to Finishing, so an earlier close or abandon is not undone. The call
// does not wait for the thread.
void Holder::finish() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (state_ == State::Running) state_ = State::Finishing;
    }
    wake();
}

// Sets the given state, wakes the thread and joins it, then releases the socket, the eventfd and
// the batch. A second call finds nothing to join or close.
void Holder::stop(State how) {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            state_ = how;
        }
        wake();
        thread_.join();
    }
    if (socket_) mnl_socket_close(static_cast<mnl_socket*>(socket_));
    if (wake_ >= 0) ::close(wake_);
    socket_ = nullptr;
    wake_ = -1;
    if (batch_) mnl_nlmsg_batch_stop(static_cast<mnl_nlmsg_batch*>(batch_));
    batch_ = nullptr;
}

// Closing lets the thread make one more pass that releases every held packet before it exits.
void Holder::close() { stop(State::Closing); }

Holder::Progress Holder::progress() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return Progress{counts_.received, counts_.released, counts_.held};
}

bool Holder::holding() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return (state_ == State::Running || state_ == State::Finishing) && counts_.error.empty();
}

// Abandoning ends the thread at the top of its loop, before any further release or verdict.
void Holder::abandon() { stop(State::Abandoning); }

// Keeps the first error only; holding() turns false from then on, and the report carries the
// error.
void Holder::failed(const std::string& reason) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (counts_.error.empty()) counts_.error = reason;
}

void Holder::run() {
    // Wakes at the due time itself, not up to 50 µs later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int fd = mnl_socket_get_fd(static_cast<mnl_socket*>(socket_));
    for (;;) {
        State state;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            state = state_;
        }
        if (state == State::Abandoning) return;
        const bool finishing = state != State::Running;
        // Each pass takes what is queued, releases what is due (everything once finishing or
        // closing), sends the verdicts and notes the thread's CPU time.
        const bool healthy = receive();
        releaseDue(nowNs(), finishing);
        sendVerdicts();
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_.cpuUs = static_cast<int64_t>(cpu.tv_sec) * 1'000'000 + cpu.tv_nsec / 1000;
        }
        // A Closing pass has already released every held packet above. A receive failure also ends
        // the thread, after what was due went out.
        if (state == State::Closing || !healthy) return;

        // Sleeps until the next due time, a packet or a word from the lab.
        timespec wait{};
        timespec* timeout = nullptr;
        if (!heap_.empty()) {
            // Nanoseconds until the earliest due time, at least 0; with nothing held the timeout
            // stays null and ppoll waits only for a packet or a wake. Example: due at 2000 µs with
            // now at 1 500 000 ns waits 500 000 ns.
            const int64_t left = std::max<int64_t>(0, heap_.front().dueUs * 1000 - nowNs());
            wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
            timeout = &wait;
        }
        pollfd waits[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::ppoll(waits, 2, timeout, nullptr) < 0 && errno != EINTR) {
            failed(systemError("ppoll"));
            return;
        }
        if (waits[1].revents) {
            uint64_t words = 0;
            while (::read(wake_, &words, sizeof words) < 0 && errno == EINTR) {
            }
        }
    }
}

bool Holder::receive() {
    auto* nl = static_cast<mnl_socket*>(socket_);
    const int fd = mnl_socket_get_fd(nl);
    std::shared_ptr<const PairDelays> delays;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The pointer is copied under the lock, so setDelays can swap it while this round keeps
        // the old table alive until it ends.
        delays = delays_;
    }
    mmsghdr messages[Slots];
    iovec parts[Slots];
    std::vector<DatagramRecord> fresh;
    uint64_t overruns = 0, verdictErrors = 0;
    bool healthy = true;
    // Takes up to ReceiveRound messages (four full batches of 64 slots) before returning, so a
    // long burst does not hold back due releases.
    for (std::size_t taken = 0; taken < ReceiveRound;) {
        for (std::size_t i = 0; i < Slots; ++i) {
            parts[i] = {receiveBuffer_.data() + i * SlotBytes, SlotBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, messages, Slots, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // ENOBUFS means the socket's receive buffer overflowed and the kernel lost at least
            // one queued packet. It is counted as an overrun and receiving goes on.
            if (errno == ENOBUFS) {
                ++overruns;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                failed(systemError("receiving from the queue"));
                healthy = false;
            }
            break;
        }
        const int64_t arrival = ceilUs(nowNs());
        for (int i = 0; i < n; ++i) {
            const auto* start = reinterpret_cast<const nlmsghdr*>(receiveBuffer_.data() + static_cast<std::size_t>(i) * SlotBytes);
            int left = static_cast<int>(messages[i].msg_len);
            for (const nlmsghdr* nlh = start; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
                if (nlh->nlmsg_type == NLMSG_ERROR) {
                    // Only refusals come back: no verdict asks for an acknowledgement.
                    const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
                    if (nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(nlmsgerr)) && e->error != 0) ++verdictErrors;
                } else if (nlh->nlmsg_type == ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) {
                    takePacket(nlh, arrival, *delays, fresh);
                }
            }
        }
        taken += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < Slots) break;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Records go into records_ in the order takePacket numbered them with recordCount_, so each
    // Held index points at its own record.
    counts_.received += fresh.size();
    counts_.unplanned += static_cast<uint64_t>(
        std::count_if(fresh.begin(), fresh.end(), [](const DatagramRecord& r) { return !r.planned; }));
    counts_.overruns += overruns;
    counts_.verdictErrors += verdictErrors;
    records_.insert(records_.end(), fresh.begin(), fresh.end());
    counts_.held = heap_.size();
    return healthy;
}

void Holder::takePacket(const void* message, int64_t nowUs, const PairDelays& delays,
                        std::vector<DatagramRecord>& fresh) {
    const auto* nlh = static_cast<const nlmsghdr*>(message);
    nlattr* attr[NFQA_MAX + 1] = {};
    // A message without a packet header attribute is left out of the account: no record, no heap
    // entry and no verdict.
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] ||
        mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) {
        return;  // no packet id: nothing to give a verdict to
    }
    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    const uint32_t id = ntohl(header->packet_id);
    std::optional<QueuedPacket> packet;
    if (attr[NFQA_PAYLOAD]) {
        packet = parseQueuedPacket(static_cast<const unsigned char*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                                   mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
    }
    // A packet that cannot be parsed, or whose two ends are not both known nodes, is due at
    // arrival and stays unplanned, so the next release pass lets it go.
    DatagramRecord r;
    r.arrivalUs = nowUs;
    r.dueUs = nowUs;
    if (packet) {
        r.type = packet->type;
        const auto from = nodes_.find(endpointKey(packet->sourceIp, packet->sourcePort));
        const auto to = nodes_.find(endpointKey(packet->destinationIp, packet->destinationPort));
        if (from != nodes_.end()) r.from = static_cast<uint32_t>(from->second);
        if (to != nodes_.end()) r.to = static_cast<uint32_t>(to->second);
        if (from != nodes_.end() && to != nodes_.end()) {
            // Kept per ordered pair (from in the high 32 bits, to in the low 32): sequence counts
            // that pair's datagrams for delayUs, and lastDueUs holds its latest due time.
            Pair& pair = pairs_[(static_cast<uint64_t>(from->second) << 32) | (to->second & 0xffffffffu)];
            r.planned = true;
            // Delays are clamped to 0..one day, so a negative value holds nothing.
            r.delayUs = std::clamp<int64_t>(delays.delayUs(from->second, to->second, pair.sequence++), 0,
                                            LongestDelayUs);
            r.dueUs = nowUs + r.delayUs;
            // In order: a due time never falls before the pair's previous one, so 1500 followed by
            // a computed 1200 becomes 1500. The heap's tie order then keeps the pair's datagrams
            // in arrival order.
            if (delays.inOrder()) r.dueUs = std::max(r.dueUs, pair.lastDueUs);
            pair.lastDueUs = r.dueUs;
        }
    }
    // While the holder finishes, releaseDue lets it go at once and marks it.
    heap_.push_back({r.dueUs, recordCount_++, id});
    std::push_heap(heap_.begin(), heap_.end());
    fresh.push_back(r);
}

void Holder::releaseDue(int64_t nowNs, bool all) {
    if (heap_.empty()) return;
    const int64_t now = ceilUs(nowNs);
    struct Release {
        uint64_t index;
        bool atStop;
    };
    std::vector<Release> released;
    // With all set, packets go out whatever their due time; atStop marks those whose due time
    // still lay in the future.
    while (!heap_.empty() && (all || heap_.front().dueUs * 1000 <= nowNs)) {
        const Held h = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
        addVerdict(h.id);
        released.push_back({h.index, h.dueUs * 1000 > nowNs});
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Release& r : released) {
        DatagramRecord& record = records_[r.index];
        record.releaseUs = now;
        record.atStop = r.atStop;
        ++counts_.released;
        if (r.atStop) ++counts_.releasedAtStop;
    }
    counts_.held = heap_.size();
}

void Holder::addVerdict(uint32_t id) {
    auto* b = static_cast<mnl_nlmsg_batch*>(batch_);
    nlmsghdr* nlh = nfq_nlmsg_put(static_cast<char*>(mnl_nlmsg_batch_current(b)), NFQNL_MSG_VERDICT,
                                  static_cast<uint32_t>(queue_));
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), NF_ACCEPT);
    if (!mnl_nlmsg_batch_next(b)) {
        // Full: out with what came before this one, which moves to the front.
        if (mnl_socket_sendto(static_cast<mnl_socket*>(socket_), mnl_nlmsg_batch_head(b), mnl_nlmsg_batch_size(b)) < 0) {
            failed(systemError("sending verdicts"));
        }
        mnl_nlmsg_batch_reset(b);
    }
}

void Holder::sendVerdicts() {
    auto* b = static_cast<mnl_nlmsg_batch*>(batch_);
    if (mnl_nlmsg_batch_is_empty(b)) return;
    if (mnl_socket_sendto(static_cast<mnl_socket*>(socket_), mnl_nlmsg_batch_head(b), mnl_nlmsg_batch_size(b)) < 0) {
        failed(systemError("sending verdicts"));
    }
    mnl_nlmsg_batch_reset(b);
}

// The copy is taken under the lock; the lateness figures are then computed from the copy outside
// it.
HolderReport Holder::report() const {
    HolderReport r;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        r = counts_;
        r.records.assign(records_.begin(), records_.end());
    }
    r.lateness = latenessOf(r.records);
    return r;
}

}  // namespace palaver::lab::delay
