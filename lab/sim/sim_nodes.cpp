/*
 * Runs the nodes' datagrams through a discrete-event loop in virtual time. `send` checks an
 * address and the drop rules, adds the pair's delay and schedules an Arrive event. `runUntil` pops
 * events by time, then by sequence. `arrive` charges the datagram against the socket buffer and
 * queues it. `serve` hands the queue's front to `Node::takeIn` and schedules a Free event
 * ServiceUs later, which calls `serve` again. `start` builds a new Node life per slot whose hooks
 * call back into `send` and `stamp`, and `stop` keeps resending the stop datagram while it
 * advances time.
 */
#include "sim/sim_nodes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace palaver::lab::sim {

namespace {
// Virtual time `stop` waits for a node to end before it crashes it instead.
constexpr int64_t StopLimitUs = 10'000'000;
// Gap between repeated stop datagrams, so a stop that found the queue full is tried again.
constexpr int64_t StopAgainUs = 100'000;
}  // namespace

// The first step whose upTo is at least the payload gives the charge: 500 bytes passes 197 and
// stops at 645, giving 1280. Past 16004 the charge is the payload plus 832, so 20000 bytes gives
// 20832.
std::size_t datagramCharge(std::size_t payload) {
    // The steps of the kernel's allocation, read off SO_MEMINFO for each
    // payload size; from 16005 bytes on the payload lies in page fragments.
    struct Step {
        std::size_t upTo, charge;
    };
    static constexpr Step steps[] = {{197, 832}, {645, 1280}, {1669, 2304}, {3717, 4352}, {7813, 8448}, {16004, 16640}};
    for (const Step& s : steps) {
        if (payload <= s.upTo) return s.charge;
    }
    return payload + 832;
}

uint64_t SimNodes::addressKey(uint32_t ip, int port) {
    // The IPv4 address takes the bits above the low 16 and the port fills the low 16, so distinct
    // pairs give distinct keys while the port is within 0..65535, which both callers check first.
    return static_cast<uint64_t>(ip) << 16 | static_cast<uint16_t>(port);
}

// One default Slot per node; `random_` feeds only the rules' share draws.
SimNodes::SimNodes(std::size_t count, uint64_t seed) : slots_(count), random_(seed) {}

SimNodes::~SimNodes() {
    // The nodes go before what their hooks write into.
    for (Slot& s : slots_) s.node.reset();
}

void SimNodes::schedule(Event e) {
    // The growing sequence is what `Later` breaks ties with: events at the same µs pop in the
    // order they were scheduled, which keeps one seed to one run.
    e.sequence = nextSequence_++;
    events_.push(std::move(e));
}

void SimNodes::runUntil(int64_t us) {
    // Inclusive bound: events due exactly at `us` run, and so do events that handlers schedule at
    // or before `us` during this call, such as a zero-delay arrival.
    while (!events_.empty() && events_.top().us <= us) {
        // Copied before the pop, because the handlers below may push new events.
        Event e = events_.top();
        events_.pop();
        // Time never moves backwards, even for an event scheduled behind the current time.
        nowUs_ = std::max(nowUs_, e.us);
        if (e.kind == Event::Kind::Arrive) {
            arrive(e.datagram);
        } else if (e.life == slots_[e.node].life) {
            // The pause of an earlier life ends nothing of this one's.
            slots_[e.node].busy = false;
            serve(e.node);
        }
    }
    // With nothing left to run before `us`, time still moves up to `us`.
    nowUs_ = std::max(nowUs_, us);
}

void SimNodes::send(std::size_t from, const std::string& ip, int32_t port, std::string_view text) {
    // A bad port or text that is not IPv4 gives the end iterator, so it is counted as unaddressed,
    // like an address no node holds.
    in_addr a{};
    const auto to = port > 0 && port <= 65535 && ::inet_pton(AF_INET, ip.c_str(), &a) == 1
                        ? byAddress_.find(addressKey(a.s_addr, port))
                        : byAddress_.end();
    if (to == byAddress_.end()) {
        ++unaddressed_;
        return;
    }
    const Slot& source = slots_[from];
    // A dropped datagram is only recorded, in ms of virtual time, and is never scheduled.
    if (const auto rule = rules_.dropBy(source.ipText, source.portNumber, ip, port, text, random_)) {
        drops_.push_back(simDropRecord(nowUs_ / 1000, *rule, source.ipText, source.portNumber, ip, port, text));
        return;
    }
    auto d = std::make_shared<Datagram>();
    d->to = to->second;
    d->fromAddress = slots_[from].ip;
    d->fromPort = slots_[from].port;
    d->bytes = std::string(text);
    int64_t arrival = nowUs_;
    // Delay applies only with a model and between two different nodes. The pair key is from × size
    // + to: with 10 nodes, 2 to 7 is 27. `count` passes the datagram's index on that pair (0 for
    // the first). In order, an arrival is held back to the pair's last arrival so it never
    // overtakes it; negative delays count as 0.
    if (delays_ && d->to != from) {
        auto& [count, last] = pairs_[static_cast<uint64_t>(from) * slots_.size() + d->to];
        arrival += std::max<int64_t>(0, delays_->delayUs(from, d->to, count));
        if (delays_->inOrder()) arrival = std::max(arrival, last);
        last = arrival;
        ++count;
    }
    Event e;
    e.us = arrival;
    e.kind = Event::Kind::Arrive;
    e.datagram = std::move(d);
    schedule(std::move(e));
}

void SimNodes::arrive(const std::shared_ptr<Datagram>& d) {
    Slot& s = slots_[d->to];
    // A node that is not running has no socket: the datagram is lost, as
    // the kernel loses one for a port no socket is bound to.
    if (!s.node || !s.node->ReceiverAlive.load()) return;
    const std::size_t charge = datagramCharge(d->bytes.size());
    // An empty queue always takes the datagram, even one charged above the buffer. Otherwise it is
    // dropped when the sum would pass 212992: at 2304 per datagram (1000-byte payloads), 92 fit
    // (211968) and the 93rd would make 214272.
    if (!s.queue.empty() && s.queuedBytes + charge > SocketBufferBytes) {
        ++s.bufferDrops;
        return;
    }
    s.queue.push_back(d);
    s.queuedBytes += charge;
    // Does nothing while the node is in its pause; the Free event will call `serve` again.
    serve(d->to);
}

void SimNodes::serve(std::size_t i) {
    Slot& s = slots_[i];
    // Busy means the node is in its pause.
    if (s.busy || s.queue.empty()) return;
    const std::shared_ptr<Datagram> d = s.queue.front();
    s.queue.pop_front();
    // The charge depends only on the size, so this removes exactly what `arrive` added.
    s.queuedBytes -= datagramCharge(d->bytes.size());
    // The node has ended since the datagram was queued, so nothing waiting can be taken in.
    if (!s.node || !s.node->ReceiverAlive.load()) {
        s.queue.clear();
        s.queuedBytes = 0;
        return;
    }
    // `fromAddress` and `fromPort` are already in network order, so they go into the sockaddr as
    // they are.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = d->fromAddress;
    source.sin_port = d->fromPort;
    // The node may send while it takes the datagram in: those sends happen
    // now, and its pause starts after them.
    const bool receiving = s.node->takeIn(d->bytes, source);
    // When takeIn reports the node no longer receives, the rest of the queue is discarded and no
    // pause is scheduled.
    if (!receiving) {
        s.queue.clear();
        s.queuedBytes = 0;
        return;
    }
    // The Free event carries the life, so after a restart an old pause is ignored in `runUntil`.
    s.busy = true;
    Event e;
    e.us = nowUs_ + ServiceUs;
    e.kind = Event::Kind::Free;
    e.node = i;
    e.life = s.life;
    schedule(std::move(e));
}

void SimNodes::stamp(std::size_t i, int life, std::string_view originator, int32_t sequence, int32_t ttl) {
    // The time is in ms; the originator is cut to AddressFieldWidth + 1 characters.
    accepts_.push_back(AcceptStamp{nowUs_ / 1000, i, life, std::string(originator.substr(0, AddressFieldWidth + 1)),
                                   sequence, ttl});
}

int SimNodes::start(std::size_t i, const std::string& ip, int port, const std::string& dir, uint32_t seed, int32_t& id,
                    std::string& error) {
    Slot& s = slots_[i];
    sockaddr_in a{};
    // Checked before the slot is touched, so an error leaves the previous life as it was.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        error = "not an IPv4 address and port: " + ip + ":" + std::to_string(port);
        return 3;
    }
    const std::string address = ip + ":" + std::to_string(port);
    const uint64_t key = addressKey(a.sin_addr.s_addr, port);
    const auto taken = byAddress_.find(key);
    // A slot may take its own address again on a new life, but never another node's.
    if (taken != byAddress_.end() && taken->second != i) {
        error = "the address is another node's: " + address;
        return 3;
    }
    if (s.node) {
        // A new life: the old node has ended (left or crashed); its counts
        // stay in the overlay's activity.
        retired_ += s.node->SentCount.load() + s.node->ReceivedCount.load();
        s.node.reset();
    }
    // A fresh socket: datagrams queued for the old life, its pause and its stop are gone. Arrivals
    // already in flight still land in the new queue.
    s.queue.clear();
    s.queuedBytes = 0;
    s.stopSent = false;
    s.busy = false;
    s.node = std::make_unique<Node>();
    Node& node = *s.node;
    copyField(node.NodeName, "lab");
    node.LogFlag = 1;
    node.setFileDirectory(dir);
    // The new life number is captured in the hook now; `s.life` takes it only once the start has
    // succeeded.
    const int life = s.life + 1;
    node.setAcceptHook([this, i, life](std::string_view originator, int32_t sequence, int32_t ttl) {
        stamp(i, life, originator, sequence, ttl);
    });
    node.setSendHook([this, i](const std::string& toIp, int32_t toPort, std::string_view text) {
        send(i, toIp, toPort, text);
    });
    node.initialise(seed);
    // The address fields and map entry are set before `startDriven`, because the send hook reads
    // this slot's ip and port.
    s.address = address;
    s.ipText = ip;
    s.portNumber = port;
    s.ip = a.sin_addr.s_addr;
    s.port = htons(static_cast<uint16_t>(port));
    byAddress_[key] = i;
    const int result = node.startDriven(ip, port);
    if (result != 0) {
        error = "the node could not start (" + std::to_string(result) + ")";
        return result;
    }
    // Exit status 4 means the node started but its receiver is not alive.
    if (!node.ReceiverAlive.load()) {
        error = "its datagram log cannot be written in " + dir;
        return 4;
    }
    s.life = life;
    // The id is read under the node's lock.
    auto guard = node.lock();
    id = node.state().self.id;
    return 0;
}

// These calls need the slot to hold a node; they pass straight through to it.
void SimNodes::join(std::size_t i, const std::string& ip, int port) { slots_[i].node->requestJoin(ip, port); }

int32_t SimNodes::type(std::size_t i, const std::string& text) { return slots_[i].node->sendOwnChat(text); }

void SimNodes::leaveRing(std::size_t i) { slots_[i].node->leaveRing(); }

void SimNodes::crash(std::size_t i) {
    Slot& s = slots_[i];
    // Datagrams queued for the crashed node are discarded with it.
    s.node->crash();
    s.queue.clear();
    s.queuedBytes = 0;
}

bool SimNodes::stop(std::size_t i) {
    Node& node = *slots_[i].node;
    // As the real shutdown: the stop datagram again every 100 ms (one may
    // find the node's queue full) until the node has ended, for 10 s at most.
    const int64_t limit = nowUs_ + StopLimitUs;
    // If `nudgeStop` already sent the stop, the first resend waits 100 ms; otherwise it goes now.
    int64_t again = slots_[i].stopSent ? nowUs_ + StopAgainUs : nowUs_;
    // Each turn runs time to the nearest of the next resend, the limit and the next event. Since
    // `again` always lies ahead after a send, time keeps advancing, and at most about 100 stops go
    // out before the 10 s crash.
    while (node.ReceiverAlive.load()) {
        if (nowUs_ >= limit) {
            crash(i);
            return false;
        }
        if (nowUs_ >= again) {
            nudgeStop(i);
            again = nowUs_ + StopAgainUs;
        }
        int64_t next = std::min(again, limit);
        if (!events_.empty()) next = std::min(next, events_.top().us);
        runUntil(next);
    }
    return true;
}

void SimNodes::nudgeStop(std::size_t i) {
    slots_[i].stopSent = true;
    slots_[i].node->sendStop();
}

NodeCounters SimNodes::counters(std::size_t i, bool withCpu) const {
    const Slot& s = slots_[i];
    if (!s.node) return NodeCounters{};
    const Node& n = *s.node;
    NodeCounters c = nodeCounters(n);
    // Service time at 1000 µs per datagram received: 250 datagrams give 250 ms.
    if (withCpu) c.cpuMs = static_cast<int64_t>(n.ReceivedCount.load()) * ServiceUs / 1000;
    return c;
}

uint64_t SimNodes::activity() const {
    uint64_t total = retired_;
    for (const Slot& s : slots_) {
        if (s.node) total += s.node->SentCount.load() + s.node->ReceivedCount.load();
    }
    // While any event is pending, each call counts one more, so two looks in a row never see the
    // same total.
    if (!events_.empty()) ++looksWhilePending_;
    return total + looksWhilePending_;
}

bool SimNodes::holds(std::size_t i, const std::string& originator, int32_t sequence) const {
    return memberHolds(*slots_[i].node, originator, sequence);
}

std::size_t SimNodes::memberCount(std::size_t i) const { return memberTotal(*slots_[i].node); }

std::string SimNodes::table(std::size_t i) const { return slots_[i].node->statusReportText(); }

// Every simulated node reports the same site: 0 and this host's name.
NodeSite SimNodes::site(std::size_t /*i*/) const { return NodeSite{0, hostName()}; }

}  // namespace palaver::lab::sim
