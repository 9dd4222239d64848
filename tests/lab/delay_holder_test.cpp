// The latency holder on a real netfilter queue: each test runs in a child
// in a network namespace of its own with the queue rule in place, sends
// datagrams between sockets on 127/8 and writes what it found wrong (or
// "done") to a file that the parent reads. The checks read the holder's
// records and the kernel's counters after a quiet state, never a clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "delay/hold_account.h"
#include "delay/holder.h"
#include "delay/queue_rule.h"
#include "net/network.h"
#include "test_support.h"

namespace palaver::lab::delay {
namespace {

using Clock = std::chrono::steady_clock;
// The netfilter queue number shared by the rule each child installs and by every holder; the
// kernel's counters are read for this number.
constexpr int Queue = 7;

// Delays every datagram of every pair by the same amount, with no ordering promise.
class Fixed : public PairDelays {
public:
    explicit Fixed(int64_t us) : us_(us) {}
    int64_t delayUs(std::size_t, std::size_t, uint64_t) const override { return us_; }
    bool inOrder() const override { return false; }

private:
    int64_t us_;
};

// The first datagram of every pair waits 2 s, the second none.
class FirstWaits : public PairDelays {
public:
    explicit FirstWaits(bool ordered) : ordered_(ordered) {}
    // Any sequence other than 0 gets no delay, not only the second.
    int64_t delayUs(std::size_t, std::size_t, uint64_t sequence) const override {
        return sequence == 0 ? 2'000'000 : 0;
    }
    // Chosen by the constructor, which lets a test swap unordered for ordered delays through
    // setDelays.
    bool inOrder() const override { return ordered_; }

private:
    bool ordered_;
};

sockaddr_in endpoint(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// endpointKey takes the address in host byte order, hence ntohl; keys built this way map endpoints
// to node indices in each Holder.
uint64_t key(const char* ip, int port) {
    const sockaddr_in a = endpoint(ip, port);
    return endpointKey(ntohl(a.sin_addr.s_addr), static_cast<uint16_t>(port));
}

// A UDP socket bound to ip:port, or -1 when the bind fails.
int bound(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = endpoint(ip, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

void sendTo(int fd, const char* ip, int port, const std::string& payload) {
    const sockaddr_in to = endpoint(ip, port);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The next datagram on `fd` within 20 s; "" when none came.
std::string receive(int fd) {
    // Blocks in poll for up to 20 s; at most 256 bytes are kept, and a failed recv or an empty
    // datagram also gives "".
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return "";
    char b[256];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : "";
}

// Polls `quiet` once a millisecond up to 20 000 times, so a condition that never holds costs about
// 20 s; returns at the first true.
bool waitFor(const std::function<bool()>& quiet) {
    for (int i = 0; i < 20'000; ++i) {
        if (quiet()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

uint64_t ruleCount() {
    std::string error;
    // UINT64_MAX stands for a counter that could not be read, which is how the tests see that the
    // rule is gone.
    return queueRuleCount(Queue, error).value_or(UINT64_MAX);
}

// What a child found wrong, one line each.
struct Findings {
    std::string text;
    // Empty text means every check passed; each failed check adds its description and a newline.
    void check(bool ok, const std::string& what) {
        if (!ok) text += what + "\n";
    }
};

// Runs `body` in a forked child in a private network namespace with the
// queue rule in place; `body` appends one line per failed check. The
// child's findings, or "done" when there were none.
std::string inNamespace(const std::function<void(Findings&)>& body) {
    // The temporary folder is made before the fork, so parent and child share its path.
    palaver::test::TempDir dir;
    const std::filesystem::path result = dir.path() / "result";
    // Expectations made in the forked child would never reach the parent's test runner, so the
    // child reports through the result file instead.
    const pid_t child = ::fork();
    if (child == 0) {
        // Each setup step runs only when everything before it succeeded, and a step's error text
        // becomes the finding.
        Findings found{enterPrivateNetwork()};
        if (found.text.empty()) found.text = addQueueRule(Queue);
        if (found.text.empty()) body(found);
        // _exit ends the child without running destructors, so the child's copy of the TempDir
        // does not delete the folder before the parent reads the result.
        std::ofstream(result) << (found.text.empty() ? "done" : found.text);
        ::_exit(0);
    }
    int status = 0;
    // A failed fork or wait gives "no child", and a child that died before writing gives "no
    // result"; either fails the comparison with "done".
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
    return palaver::test::readFile(result).value_or("no result");
}

TEST(DelayHolder, EveryDatagramWaitsItsFixedDelay) {
    EXPECT_EQ(inNamespace([](Findings& f) {
                  // k = 40 datagrams from node 0 to node 1, each held 30 ms.
                  const int k = 40;
                  const int a = bound("127.0.0.3", 5001), b = bound("127.0.0.4", 5002);
                  const Clock::time_point zero = Clock::now();
                  Holder holder(Queue, zero, {{key("127.0.0.3", 5001), 0}, {key("127.0.0.4", 5002), 1}},
                                std::make_shared<Fixed>(30'000));
                  f.text += holder.start();
                  Holder second(Queue, zero, {}, std::make_shared<Fixed>(0));
                  // Only one listener may bind a queue, so the second holder's start must report
                  // an error.
                  f.check(!second.start().empty(), "a second holder bound the same queue");
                  for (int i = 0; i < k; ++i) {
                      // The payload is the letter C followed by the send time in steady_clock
                      // ticks since zero; the receiver compares the gap with 30'000'000, which is
                      // 30 ms when a tick is a nanosecond.
                      const int64_t sent = (Clock::now() - zero).count();
                      sendTo(a, "127.0.0.4", 5002, "C" + std::to_string(sent));
                  }
                  for (int i = 0; i < k; ++i) {
                      const std::string got = receive(b);
                      const int64_t now = (Clock::now() - zero).count();
                      f.check(got.size() > 1 && now - std::stoll(got.substr(1)) >= 30'000'000,
                              "datagram " + std::to_string(i) + " came before 30 ms: '" + got + "'");
                  }
                  // Waiting until all 40 are released gives the quiet state in which the kernel's
                  // counters are read.
                  f.check(waitFor([&] { return holder.report().released == k; }), "not every datagram released");
                  const QueueStats stats = readQueueStats(Queue);
                  // Unreadable in a user namespace of the test's own (not root).
                  f.check(!stats.error.empty() ||
                              (stats.present && stats.held == 0 && stats.dropped == 0 && stats.idSequence == k),
                          "the kernel's queue line");
                  const HolderReport r = holder.report();
                  f.check(r.received == k && r.held == 0 && r.unplanned == 0 && r.releasedAtStop == 0, "counts");
                  f.check(r.lateness.count == k && r.overruns == 0 && r.verdictErrors == 0, "lateness or losses");
                  // Every packet the rule sent to the queue reached the holder.
                  f.check(ruleCount() == r.received, "the rule's counter is not the holder's received count");
                  for (const DatagramRecord& d : r.records) {
                      // dueUs is arrival plus the 30 000 µs delay, and no release came before its
                      // due.
                      f.check(d.planned && d.from == 0 && d.to == 1 && d.type == 'C' && d.delayUs == 30'000 &&
                                  d.dueUs == d.arrivalUs + 30'000 && d.releaseUs >= d.dueUs && !d.atStop,
                              "a record");
                  }
                  // Teardown in order: finish, remove the rule, close; afterwards neither the
                  // kernel's queue entry nor the rule may remain.
                  holder.finish();
                  f.text += removeQueueRule(Queue);
                  holder.close();
                  f.check(!stats.error.empty() || !readQueueStats(Queue).present, "the queue outlived the holder");
                  f.check(ruleCount() == UINT64_MAX, "the rule outlived its removal");
                  // Queue numbers are 16 bits, so 65536 must be refused with an error.
                  f.check(addQueueRule(65536) != "", "queue 65536 was taken");
              }),
              "done");
}

// Without in-order, a pair's second datagram (no delay) overtakes the
// first (2 s) whenever it came before the first's due; with in-order it
// never leaves before it. The holder switches from one to the other.
TEST(DelayHolder, APairKeepsItsOrderOnlyWhenAsked) {
    EXPECT_EQ(inNamespace([](Findings& f) {
                  const int a = bound("127.0.0.3", 5001), b = bound("127.0.0.4", 5002), c = bound("127.0.0.5", 5003);
                  // Three nodes: the pair 0 to 1 is sent under unordered delays, the pair 0 to 2
                  // under ordered ones.
                  Holder holder(Queue, Clock::now(),
                                {{key("127.0.0.3", 5001), 0}, {key("127.0.0.4", 5002), 1}, {key("127.0.0.5", 5003), 2}},
                                std::make_shared<FirstWaits>(false));
                  f.text += holder.start();
                  sendTo(a, "127.0.0.4", 5002, "0");
                  sendTo(a, "127.0.0.4", 5002, "1");
                  // Both datagrams of the first pair must be received, and so planned, before the
                  // delays change.
                  f.check(waitFor([&] { return holder.report().received == 2; }), "not received");
                  holder.setDelays(std::make_shared<FirstWaits>(true));
                  sendTo(a, "127.0.0.5", 5003, "0");
                  sendTo(a, "127.0.0.5", 5003, "1");
                  // The first receive at each socket gets whichever of its pair leaves first, the
                  // second receive the other.
                  std::string atB = receive(b), atC = receive(c);
                  atB += receive(b);
                  atC += receive(c);
                  f.check(waitFor([&] { return holder.report().released == 4; }), "not released");
                  // In the order the holder read them, which counts the pair's sequence.
                  const std::vector<DatagramRecord> r = holder.report().records;
                  f.check(r.size() == 4, "records");
                  if (r.size() != 4) return;
                  for (std::size_t i = 0; i < 4; ++i) {
                      // Records 0 and 1 go to node 1, records 2 and 3 to node 2, and each pair's
                      // first carries the 2 s delay.
                      f.check(r[i].to == (i < 2 ? 1u : 2u) && r[i].delayUs == (i % 2 ? 0 : 2'000'000),
                              "record " + std::to_string(i));
                  }
                  const std::string readAtB = {r[0].type, r[1].type}, readAtC = {r[2].type, r[3].type};
                  // Overtaking is checked only when the second arrived while the first still
                  // waited; otherwise it had nothing to pass.
                  if (r[1].arrivalUs < r[0].dueUs) {
                      f.check(r[1].releaseUs <= r[0].releaseUs && atB == std::string{r[1].type, r[0].type},
                              "the second did not overtake: " + atB);
                  }
                  // Under in-order the second's due and release are never before the first's, and
                  // C receives them in the order they were read.
                  f.check(r[3].dueUs >= r[2].dueUs && r[3].releaseUs >= r[2].releaseUs && atC == readAtC,
                          "in-order overtaken: " + atC);
                  // The first pair's reading order is the kernel's, so only the presence of both
                  // letters is required.
                  f.check(readAtB.find('0') != std::string::npos && readAtB.find('1') != std::string::npos,
                          "the records of the first pair");
                  holder.close();
              }),
              "done");
}

// A holder that dies holding datagrams: they are never delivered, nor is
// anything after them, and the rule counted more than the holder released.
TEST(DelayHolder, AnAbandonedHolderLosesWhatItHeldAndAllAfter) {
    EXPECT_EQ(inNamespace([](Findings& f) {
                  const int a = bound("127.0.0.3", 5001), b = bound("127.0.0.4", 5002);
                  Holder holder(Queue, Clock::now(), {{key("127.0.0.3", 5001), 0}, {key("127.0.0.4", 5002), 1}},
                                std::make_shared<Fixed>(60'000'000));
                  f.text += holder.start();
                  for (int i = 0; i < 5; ++i) sendTo(a, "127.0.0.4", 5002, "C");
                  f.check(waitFor([&] { return holder.report().held == 5; }), "not held");
                  const QueueStats stats = readQueueStats(Queue);
                  f.check(!stats.error.empty() || stats.held == 5, "the kernel's queue does not hold 5");
                  holder.abandon();
                  f.check(!stats.error.empty() || !readQueueStats(Queue).present, "the queue outlived the holder");
                  // Three more after the abandon: the rule still takes them, bringing its counter
                  // to 8, but no holder is left to release them.
                  for (int i = 0; i < 3; ++i) sendTo(a, "127.0.0.4", 5002, "C");
                  f.check(waitFor([] { return ruleCount() == 8; }), "the rule did not count 8");
                  pollfd p{b, POLLIN, 0};
                  f.check(::poll(&p, 1, 200) == 0, "a datagram got through");
                  const HolderReport r = holder.report();
                  f.check(r.released == 0 && r.held == 5 && ruleCount() > r.released, "counts");
                  for (const DatagramRecord& d : r.records) f.check(d.releaseUs == -1, "a record says released");
              }),
              "done");
}

// A 24-byte packet: an IPv4 header for UDP from 127.0.0.51 to 127.0.0.4
// with 4 bytes where the UDP header's 8 should be.
void sendShortPacket() {
    // With IPPROTO_RAW the buffer is sent as the whole IP packet, header included, so a truncated
    // UDP header reaches the queue as written.
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    unsigned char p[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 51, 127, 0, 0, 4, 0x13, 0x88, 0x13, 0x8a};
    const sockaddr_in to = endpoint("127.0.0.4", 5002);
    ::sendto(fd, p, sizeof p, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// What is no datagram between two nodes passes at once while a node's
// datagram waits a minute; finish() lets that one go early and marks it.
TEST(DelayHolder, WhatIsNoNodesDatagramPassesAtOnce) {
    EXPECT_EQ(inNamespace([](Findings& f) {
                  const int a = bound("127.0.0.3", 5001), b = bound("127.0.0.4", 5002);
                  // Two endpoints outside the holder's node map: one sends to node 1, the other
                  // receives from node 0.
                  const int stranger = bound("127.0.0.50", 6000), elsewhere = bound("127.0.0.60", 7000);
                  Holder holder(Queue, Clock::now(), {{key("127.0.0.3", 5001), 0}, {key("127.0.0.4", 5002), 1}},
                                std::make_shared<Fixed>(60'000'000));
                  f.text += holder.start();
                  sendTo(a, "127.0.0.4", 5002, "C");
                  sendTo(stranger, "127.0.0.4", 5002, "x");
                  sendTo(a, "127.0.0.60", 7000, "y");
                  sendShortPacket();
                  // The three unplanned datagrams pass while the node's C stays held for a minute.
                  f.check(receive(b) == "x" && receive(elsewhere) == "y", "the strangers' datagrams");
                  f.check(waitFor([&] { return holder.report().released == 3; }), "not released");
                  HolderReport r = holder.report();
                  // Four were read: one planned and held, three unplanned (from a stranger, to a
                  // stranger, and the short packet).
                  f.check(r.received == 4 && r.unplanned == 3 && r.held == 1, "counts");
                  // Without exactly four records byType could fall back to a default record, and
                  // the checks below would test nothing real.
                  if (r.records.size() != 4) return;
                  // By their letters: the order the kernel queued them in is its own.
                  auto byType = [&](char type) {
                      for (const DatagramRecord& d : r.records) {
                          if (d.type == type) return d;
                      }
                      return DatagramRecord{};
                  };
                  // The short packet has no payload letter to read, so its type is '\0'.
                  const DatagramRecord node = byType('C'), in = byType('x'), out = byType('y'), cut = byType('\0');
                  f.check(node.planned && node.releaseUs == -1, "the node's datagram");
                  f.check(!in.planned && in.from == NoNode && in.to == 1 && in.type == 'x', "from a stranger");
                  f.check(!out.planned && out.from == 0 && out.to == NoNode && out.type == 'y', "to a stranger");
                  f.check(!cut.planned && cut.from == NoNode && cut.to == NoNode && cut.type == '\0', "the short one");
                  for (const DatagramRecord* d : {&in, &out, &cut}) {
                      f.check(d->dueUs == d->arrivalUs && d->delayUs == 0 && d->releaseUs >= d->arrivalUs, "at once");
                  }
                  // finish releases what is held and passes later arrivals at once, so C and then
                  // D both reach b.
                  holder.finish();
                  f.check(receive(b) == "C", "finish did not release the held one");
                  sendTo(a, "127.0.0.4", 5002, "D");
                  f.check(receive(b) == "D", "an arrival after finish was not released");
                  f.check(waitFor([&] { return holder.report().released == 5; }), "not released after finish");
                  r = holder.report();
                  // C and D both left before their due, so both count as released at stop and
                  // neither enters the lateness; the rule saw all five.
                  f.check(r.releasedAtStop == 2 && r.lateness.count == 0 && ruleCount() == 5, "counts after finish");
                  for (const DatagramRecord& d : r.records) {
                      // A planned record here must be marked at stop and early, while unplanned
                      // records have planned and atStop both false.
                      f.check(d.planned == (d.atStop && d.releaseUs < d.dueUs), "marked at stop or not wrongly");
                  }
                  holder.close();
              }),
              "done");
}

// A pair's first datagram (60 s) waits in its delay until the test lets
// it go; the second takes 2 ms to plan and has no delay of its own.
class Gated : public PairDelays {
public:
    // Runs on the holder's thread: sequence 0 sets entered_ and then blocks until open(), so the
    // holder reads nothing else meanwhile; later sequences sleep 2 ms and return no delay.
    int64_t delayUs(std::size_t, std::size_t, uint64_t sequence) const override {
        if (sequence == 0) {
            entered_ = true;
            std::unique_lock<std::mutex> lock(mutex_);
            open_.wait(lock, [this] { return opened_; });
            return 60'000'000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    }
    bool inOrder() const override { return false; }
    bool entered() const { return entered_; }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = true;
        open_.notify_all();
    }

private:
    // Mutable because delayUs is const; entered_ is atomic since the holder's thread writes it and
    // the test's thread reads it, while opened_ is guarded by mutex_.
    mutable std::atomic<bool> entered_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable open_;
    bool opened_ = false;
};

// Once finishing, only what leaves before its due is marked at stop: a
// datagram already due when the holder let everything go was on time.
TEST(DelayHolder, FinishingMarksOnlyWhatLeavesBeforeItsDue) {
    EXPECT_EQ(inNamespace([](Findings& f) {
                  const int a = bound("127.0.0.3", 5001), b = bound("127.0.0.4", 5002);
                  auto gated = std::make_shared<Gated>();
                  Holder holder(Queue, Clock::now(), {{key("127.0.0.3", 5001), 0}, {key("127.0.0.4", 5002), 1}},
                                gated);
                  f.text += holder.start();
                  sendTo(a, "127.0.0.4", 5002, "A");
                  // A is now being planned, and the holder is blocked inside delayUs.
                  f.check(waitFor([&] { return gated->entered(); }), "the first was never planned");
                  // The holder is busy planning the first: the second waits in
                  // the kernel's queue until the finishing round takes it.
                  sendTo(a, "127.0.0.4", 5002, "B");
                  // finish comes before open, so when A's plan returns 60 s the holder is already
                  // finishing and lets A go early.
                  holder.finish();
                  gated->open();
                  // Arrival order is not checked, hence the sort.
                  std::string both = receive(b) + receive(b);
                  std::sort(both.begin(), both.end());
                  f.check(both == "AB", "not both released at the finish: " + both);
                  f.check(waitFor([&] { return holder.report().released == 2; }), "not released");
                  const HolderReport r = holder.report();
                  // A, released before its 60 s due, is at stop; B, planned with no delay, was
                  // already due, so it is on time and is the only entry in the lateness.
                  f.check(r.releasedAtStop == 1 && r.records.size() == 2, "counts");
                  if (r.records.size() == 2) {
                      f.check(r.records[0].type == 'A' && r.records[0].atStop && r.records[0].releaseUs < r.records[0].dueUs,
                              "the first, released early");
                      f.check(r.records[1].type == 'B' && !r.records[1].atStop && r.records[1].releaseUs >= r.records[1].dueUs,
                              "the second, released when due");
                  }
                  f.check(r.lateness.count == 1, "the on-time release is not in the lateness");
                  holder.close();
              }),
              "done");
}

std::vector<unsigned char> udpPacket(const std::string& payload, int optionWords = 0) {
    // An IPv4 header of 20 bytes plus optionWords four-byte words, zero-filled, with checksums
    // left 0.
    std::vector<unsigned char> p(static_cast<std::size_t>(20 + 4 * optionWords), 0);
    // Version 4 in the high nibble and the header length in words in the low.
    p[0] = static_cast<unsigned char>(0x40 | (5 + optionWords));
    // Total length covers the header, the 8-byte UDP header and the payload, stored big-endian in
    // bytes 2 and 3.
    const std::size_t total = p.size() + 8 + payload.size();
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[9] = 17;
    const unsigned char addresses[] = {10, 1, 2, 3, 10, 4, 5, 6};
    std::copy(addresses, addresses + 8, p.begin() + 12);
    // UDP header: source and destination ports, then the length 8 plus payload, and a zero
    // checksum.
    const unsigned char udp[] = {0x9c, 0x40, 0xc3, 0x51, 0, static_cast<unsigned char>(8 + payload.size()), 0, 0};
    p.insert(p.end(), udp, udp + 8);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST(DelayHolder, QueuedPacketsAreReadWithinTheirCopy) {
    const auto plain = udpPacket("S123"), options = udpPacket("L", 2), empty = udpPacket("");
    // 29 = 20-byte IP header + 8-byte UDP header + the one type letter.
    const auto p = parseQueuedPacket(plain.data(), 29);  // the copy ends at the type letter
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sourceIp, 0x0a010203u);
    EXPECT_EQ(p->destinationIp, 0x0a040506u);
    EXPECT_EQ(p->sourcePort, 40000);
    EXPECT_EQ(p->destinationPort, 50001);
    EXPECT_EQ(p->type, 'S');
    // With two option words the headers take 28 + 8 = 36 bytes, so the letter sits at index 36.
    EXPECT_EQ(parseQueuedPacket(options.data(), options.size())->type, 'L');
    EXPECT_EQ(parseQueuedPacket(options.data(), 36)->type, '\0');  // headers whole, letter cut off
    EXPECT_EQ(parseQueuedPacket(empty.data(), empty.size())->type, '\0');
    // At 35 bytes the UDP header is one byte short, which rejects the packet rather than giving an
    // empty type.
    EXPECT_FALSE(parseQueuedPacket(options.data(), 35));  // the UDP header cut
    EXPECT_FALSE(parseQueuedPacket(plain.data(), 19));
    auto other = plain;
    other[9] = 6;
    EXPECT_FALSE(parseQueuedPacket(other.data(), other.size()));
    other = plain;
    other[0] = 0x65;
    EXPECT_FALSE(parseQueuedPacket(other.data(), other.size()));
    other = plain;
    other[0] = 0x44;  // a header shorter than 20 bytes
    EXPECT_FALSE(parseQueuedPacket(other.data(), other.size()));
    other = plain;
    other[7] = 3;  // a later fragment
    EXPECT_FALSE(parseQueuedPacket(other.data(), other.size()));
}

TEST(DelayHolder, TheKernelsListingsAreReadForTheirOwnQueue) {
    // Queue 7 appears on three rules; the expected 15 is the plain UDP rule's count, not the
    // bypass rule's 13 or the protocol 6 rule's 14.
    const std::string listing =
        "Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n"
        "    pkts      bytes target     prot opt in     out     source               destination\n"
        "      12      400 NFQUEUE    udp  --  *      *       0.0.0.0/0            0.0.0.0/0            NFQUEUE num 8\n"
        "      13      400 NFQUEUE    17   --  *      *       0.0.0.0/0            0.0.0.0/0            NFQUEUE num 7 "
        "bypass\n"
        "      14      400 NFQUEUE    6    --  *      *       0.0.0.0/0            0.0.0.0/0            NFQUEUE num 7\n"
        "      15      400 NFQUEUE    17   --  *      *       0.0.0.0/0            0.0.0.0/0            NFQUEUE num 7\n";
    EXPECT_EQ(readQueueRuleCount(listing, 7), std::optional<uint64_t>(15));
    // The protocol may be written as udp or as 17; queue 8's udp rule counts 12.
    EXPECT_EQ(readQueueRuleCount(listing, 8), std::optional<uint64_t>(12));
    EXPECT_EQ(readQueueRuleCount(listing, 9), std::nullopt);

    // Fields as read for queue 17: held 3 is the third, dropped 4 the sixth, user-dropped 2 the
    // seventh, id sequence 250 the eighth.
    const std::string proc = "    7  31337     5 2 65535     0     0        9  1\n"
                             "   17  31338     3 2    69     4     2      250  1\n";
    const QueueStats s = parseQueueStats(proc, 17);
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.held, 3u);
    EXPECT_EQ(s.dropped, 4u);
    EXPECT_EQ(s.userDropped, 2u);
    EXPECT_EQ(s.idSequence, 250u);
    EXPECT_FALSE(parseQueueStats(proc, 1).present);
    // A line with too few fields is not taken as present.
    EXPECT_FALSE(parseQueueStats("   17  31338     3 2\n", 17).present);
}

TEST(DelayHolder, LatenessCountsOnlyPlannedDatagramsReleasedOnTime) {
    std::vector<DatagramRecord> records;
    // Lateness is the last field minus the one before it, 1 to 200 µs here; the record released at
    // stop, the one never released (-1) and the unplanned one are left out.
    for (int64_t late = 1; late <= 200; ++late) records.push_back({0, 1, 'C', true, false, 0, 0, 100, 100 + late});
    records.push_back({0, 1, 'C', true, true, 0, 0, 100, 50});         // at stop
    records.push_back({0, 1, 'C', true, false, 0, 0, 100, -1});        // held
    records.push_back({NoNode, 1, 'x', false, false, 0, 0, 0, 9999});  // unplanned
    const Lateness l = latenessOf(records);
    EXPECT_EQ(l.count, 200u);
    EXPECT_EQ(l.medianUs, 100);
    // Nearest rank over 200 values: the median is the 100th, 100, and the 99th percentile the
    // 198th, 198.
    EXPECT_EQ(l.p99Us, 198);
    EXPECT_EQ(l.maxUs, 200);
    EXPECT_EQ(latenessOf({}).count, 0u);
    // Nearest rank where the share falls between two: the median of seven
    // is the fourth, their 99th percentile the seventh.
    records.clear();
    for (int64_t late = 1; late <= 7; ++late) records.push_back({0, 1, 'C', true, false, 0, 0, 100, 100 + late});
    EXPECT_EQ(latenessOf(records).medianUs, 4);
    EXPECT_EQ(latenessOf(records).p99Us, 7);
}

// Each way a holding can fail makes the run invalid with its own reason;
// the bound is in ms and the lateness in µs.
TEST(HoldAccount, EachLossOrLatenessAboveTheBoundIsAReason) {
    HoldFacts f;
    // A sound holding: all 10 received were released and counted by the rule, and the p99 of 900
    // µs is under the default bound, which the message below shows as 1 ms.
    f.report.received = 10;
    f.report.released = 10;
    f.report.lateness = {10, 200, 900, 950};
    f.ruleCount = 10;
    f.queue.present = true;
    EXPECT_TRUE(checkHold(f).valid);

    HoldFacts late = f;
    // 5000 µs is reported as 5.000 ms against 1 ms; raising the bound to 6 ms makes the run valid
    // again.
    late.report.lateness.p99Us = 5'000;
    HoldCheck c = checkHold(late);
    ASSERT_EQ(c.reasons.size(), 1u);
    EXPECT_FALSE(c.valid);
    EXPECT_NE(c.reasons[0].find("5.000 ms, is above the bound 1 ms"), std::string::npos) << c.reasons[0];
    late.p99BoundMs = 6;
    EXPECT_TRUE(checkHold(late).valid);

    HoldFacts lost = f;
    // 10 received but 7 released leaves 3 held; the rule's 12 against 10 received leaves 2 unseen;
    // there is one kernel drop; the reasons come in that order.
    lost.report.released = 7;
    lost.ruleCount = 12;
    lost.queue.userDropped = 1;
    lost.ruleError = "";
    c = checkHold(lost);
    EXPECT_FALSE(c.valid);
    ASSERT_EQ(c.reasons.size(), 3u);
    EXPECT_EQ(c.reasons[0], "held and never released: 3 datagram(s)");
    EXPECT_EQ(c.reasons[1], "taken by the queue rule and never seen by the holder: 2 datagram(s)");
    EXPECT_EQ(c.reasons[2], "dropped by the kernel's queue: 1 datagram(s)");

    HoldFacts unread = f;
    // With no counter the reason quotes ruleError, and the record stores rule_counted as null
    // beside valid false.
    unread.ruleCount.reset();
    unread.ruleError = "no such rule";
    c = checkHold(unread);
    ASSERT_EQ(c.reasons.size(), 1u);
    EXPECT_EQ(c.reasons[0], "the queue rule's counter could not be read (no such rule)");
    const auto record = holderRecord(unread, c);
    EXPECT_TRUE(record["rule_counted"].is_null());
    EXPECT_FALSE(record["valid"].get<bool>());
}

}  // namespace
}  // namespace palaver::lab::delay
