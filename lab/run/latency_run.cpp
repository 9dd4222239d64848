/*
 * Runs one network's latency: start adds the queue rule for RunQueue and starts a delay::Holder
 * over a map from each node's IPv4 endpoint to its index. That map comes either from the slots or
 * from the JSON text that holdDescription writes. While the run goes on, activity feeds the quiet
 * rule, and setDelays and change replace the model. At the end, beforeStop and finish read the
 * queue's and the rule's counters and take the rule out; early_ carries beforeStop's reading over
 * to finish. Each of the destructor, beforeStop and finish first ends the optional drill thread.
 * mergeHolds joins several ranks' accounts into one.
 */
#include "run/latency_run.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "delay/model_record.h"
#include "delay/queue_rule.h"

namespace palaver::lab {

// The drill thread is stopped first so that it cannot abandon the holder while the holder is being
// closed. After finish, holder_ is null, so nothing here runs twice.
LatencyRun::~LatencyRun() {
    endDrill();
    if (holder_) {
        holder_->close();
        delay::removeQueueRule(RunQueue);
    }
}

// Slot i's key, built from its host-order IP and port, maps to i. The first address that is not
// IPv4 returns a 1-based message (slot 0 gives "node 1's") before anything is put in place.
std::string LatencyRun::start(const std::vector<Slot>& slots, std::chrono::steady_clock::time_point zero,
                              std::shared_ptr<const delay::NetworkModel> model) {
    delay::NodeEndpoints endpoints;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        in_addr ip{};
        if (::inet_pton(AF_INET, slots[i].address.ip.c_str(), &ip) != 1) {
            return "node " + std::to_string(i + 1) + "'s address " + slots[i].address.ip + " is no IPv4 address";
        }
        endpoints[delay::endpointKey(ntohl(ip.s_addr), static_cast<uint16_t>(slots[i].address.port))] = i;
    }
    model_ = std::move(model);
    return startOver(std::move(endpoints), zero);
}

// Any missing key or wrong type throws from at() or get and becomes the returned reason. The rule
// is added only in startOver, so a failure here leaves nothing behind. Unlike slot ports, these
// ports are checked to be in 1..65535.
std::string LatencyRun::start(const std::string& description, std::chrono::steady_clock::time_point zero) {
    using Json = nlohmann::json;
    try {
        const Json d = Json::parse(description);
        const delay::RecordedModel recorded = delay::modelFromRecord(d.at("model"));
        const std::size_t nodes = d.at("nodes").get<std::size_t>();
        const delay::GroupMembers groups = d.at("groups").get<delay::GroupMembers>();
        delay::NodeEndpoints endpoints;
        const Json& ends = d.at("endpoints");
        if (!ends.is_array() || ends.size() != nodes) return "the description's endpoints are not one per node";
        for (std::size_t i = 0; i < nodes; ++i) {
            in_addr ip{};
            const std::string text = ends[i].at(0).get<std::string>();
            const int port = ends[i].at(1).get<int>();
            if (::inet_pton(AF_INET, text.c_str(), &ip) != 1 || port < 1 || port > 65535) {
                return "node " + std::to_string(i + 1) + "'s endpoint " + text + ":" + std::to_string(port) +
                       " is no IPv4 address and port";
            }
            endpoints[delay::endpointKey(ntohl(ip.s_addr), static_cast<uint16_t>(port))] = i;
        }
        model_ = std::make_shared<const delay::NetworkModel>(recorded.described, nodes, groups,
                                                             d.at("seed").get<uint64_t>(), recorded.points);
        return startOver(std::move(endpoints), zero);
    } catch (const std::exception& e) {
        return std::string("the holder's description is not whole: ") + e.what();
    }
}

// The rule goes in before the holder starts. If the holder fails to start, the rule is removed
// again. holder_ is set only on success, so started() stays false after a failure.
std::string LatencyRun::startOver(delay::NodeEndpoints endpoints, std::chrono::steady_clock::time_point zero) {
    if (std::string reason = delay::addQueueRule(RunQueue); !reason.empty()) return reason;
    auto holder = std::make_unique<delay::Holder>(RunQueue, zero, std::move(endpoints), model_);
    if (std::string reason = holder->start(); !reason.empty()) {
        delay::removeQueueRule(RunQueue);
        return reason;
    }
    holder_ = std::move(holder);
    startDrill(zero);
    return "";
}

// Returns 0 without a holder. For example, one datagram held across three calls adds 3, although
// received and released do not move, so the value keeps changing while anything is held.
uint64_t LatencyRun::activity() {
    if (!holder_) return 0;
    const delay::Holder::Progress p = holder_->progress();
    // A holder that no longer holds releases nothing more: what it kept is
    // lost, not on its way.
    if (p.held > 0 && holder_->holding()) ++looksWhileHeld_;
    return p.received + p.released + looksWhileHeld_;
}

// model_ keeps the latest model, so change() applies each new change on top of the ones before it.
void LatencyRun::setDelays(std::shared_ptr<const delay::NetworkModel> model) {
    model_ = model;
    if (holder_) holder_->setDelays(std::move(model));
}

// Fails without a model. A parse error or a record that is no change comes back as the reason, and
// the model is left as it was.
std::string LatencyRun::change(const std::string& text) {
    if (!model_) return "no holder was started";
    try {
        const nlohmann::json record = nlohmann::json::parse(text);
        setDelays(model_->changed(delay::changeFromRecord(record).change));
        return "";
    } catch (const std::exception& e) {
        return std::string("the latency change is not one: ") + e.what();
    }
}

namespace {

// The queue's and the rule's counters, then the rule taken out.
void readCountersAndRemoveRule(delay::HoldFacts& f) {
    // The counters are read before the rule is removed. A failed removal is only printed, not
    // returned.
    f.queue = delay::readQueueStats(RunQueue);
    f.ruleCount = delay::queueRuleCount(RunQueue, f.ruleError);
    const std::string removed = delay::removeQueueRule(RunQueue);
    if (!removed.empty()) std::fprintf(stderr, "palaver-lab: the queue rule stays in place: %s\n", removed.c_str());
}

}  // namespace

// Acts only when a holder exists but no longer holds. A holder that still holds is dealt with
// later, in finish.
void LatencyRun::beforeStop() {
    endDrill();
    if (!holder_ || holder_->holding()) return;
    std::fprintf(stderr, "palaver-lab: the holder stopped holding during the run; its rule is taken out so that the "
                         "nodes can stop\n");
    early_.emplace();
    readCountersAndRemoveRule(*early_);
}

// Returns default facts without a holder. When beforeStop already took the rule out, its reading
// is used; otherwise the holder first releases what is still held. The report is taken after
// close, and holder_ is reset so that the destructor does nothing more.
delay::HoldFacts LatencyRun::finish(double p99BoundMs) {
    endDrill();
    delay::HoldFacts f;
    if (!holder_) return f;
    if (early_) {
        f = *early_;
    } else {
        holder_->finish();
        readCountersAndRemoveRule(f);
    }
    f.p99BoundMs = p99BoundMs;
    holder_->close();
    f.report = holder_->report();
    holder_.reset();
    return f;
}

// No drill when the variable is unset or empty. The value must be a whole non-negative number:
// "250ms" stops strtoll at 'm' and is rejected.
void LatencyRun::startDrill(std::chrono::steady_clock::time_point zero) {
    const char* text = std::getenv("PALAVER_LAB_DRILL_HOLDER_DIES_MS");
    if (!text || !*text) return;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms < 0) {
        std::fprintf(stderr, "palaver-lab: PALAVER_LAB_DRILL_HOLDER_DIES_MS=%s is no whole number of ms; no drill\n",
                     text);
        return;
    }
    std::fprintf(stderr, "palaver-lab: drill: the holder is abandoned %lld ms into the run\n", ms);
    drill_ = std::thread([this, due = zero + std::chrono::milliseconds(ms)] {
        std::unique_lock<std::mutex> lock(drillMutex_);
        // wait_until returns true when endDrill set drillOver_ before the due time; the thread
        // then exits without abandoning the holder.
        if (drillWake_.wait_until(lock, due, [this] { return drillOver_; })) return;
        holder_->abandon();
    });
}

// The flag is set under the lock before notifying, so the waiting thread cannot miss it. A second
// call finds drill_ no longer joinable, so it is harmless.
void LatencyRun::endDrill() {
    {
        std::lock_guard<std::mutex> lock(drillMutex_);
        drillOver_ = true;
    }
    drillWake_.notify_all();
    if (drill_.joinable()) drill_.join();
}

// Writes the keys that start(description) reads. Endpoints are [ip, port] pairs in slot order, so
// entry i is node i.
std::string holdDescription(const Scenario& s, const delay::NetworkModel& model, const std::vector<Slot>& slots) {
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
    for (const Slot& slot : slots) endpoints.push_back({slot.address.ip, slot.address.port});
    return nlohmann::ordered_json{{"model", delay::modelRecord(s.latency, model.points())},
                                  {"nodes", slots.size()},
                                  {"groups", s.groupMembers()},
                                  {"seed", s.seed},
                                  {"endpoints", endpoints}}
        .dump();
}

std::string changeText(const delay::LatencyChange& change) {
    // "between" is the pair of group names, or an empty array when the change has no pair.
    nlohmann::ordered_json c = delay::linkRecord(change.link);
    c["between"] = change.between ? nlohmann::ordered_json{change.between->first, change.between->second}
                                  : nlohmann::ordered_json::array();
    c["ms"] = 0;
    return c.dump();
}

// An empty list gives default facts. The totals start from neutral values (realtime true, buffer
// INT32_MAX, forced true, rule count 0, queue present), so the first rank's values pass through
// min and and. For example, buffers of 212992 and 425984 give 212992. p99BoundMs is taken from the
// first rank.
delay::HoldFacts mergeHolds(const std::vector<std::pair<int, delay::HoldFacts>>& networks) {
    delay::HoldFacts all;
    if (networks.empty()) return all;
    all.p99BoundMs = networks.front().second.p99BoundMs;
    all.ruleCount = 0;
    all.queue.present = true;
    all.report.realtime = true;
    all.report.receiveBufferBytes = INT32_MAX;
    all.report.receiveBufferForced = true;
    auto named = [](int rank, const std::string& what) { return "rank " + std::to_string(rank) + ": " + what; };
    for (const auto& [rank, f] : networks) {
        const delay::HolderReport& r = f.report;
        delay::HolderReport& a = all.report;
        a.received += r.received;
        a.released += r.released;
        a.releasedAtStop += r.releasedAtStop;
        a.unplanned += r.unplanned;
        a.held += r.held;
        a.overruns += r.overruns;
        a.verdictErrors += r.verdictErrors;
        a.cpuUs += r.cpuUs;
        if (!r.realtime && a.realtime) {
            a.realtime = false;
            a.realtimeReason = named(rank, r.realtimeReason);
        }
        a.receiveBufferBytes = std::min(a.receiveBufferBytes, r.receiveBufferBytes);
        a.receiveBufferForced = a.receiveBufferForced && r.receiveBufferForced;
        if (!r.error.empty() && a.error.empty()) a.error = named(rank, r.error);
        a.records.insert(a.records.end(), r.records.begin(), r.records.end());
        // Once any rank lacks a rule count, the merged count stays absent with that rank's error;
        // later ranks do not bring it back.
        if (f.ruleCount && all.ruleCount) {
            *all.ruleCount += *f.ruleCount;
        } else if (all.ruleCount) {
            all.ruleCount.reset();
            all.ruleError = named(rank, f.ruleError);
        }
        // A rank whose queue read failed adds none of its numbers; only the first such error is
        // kept.
        if (!f.queue.error.empty()) {
            if (all.queue.error.empty()) all.queue.error = named(rank, f.queue.error);
        } else {
            all.queue.present = all.queue.present && f.queue.present;
            all.queue.held += f.queue.held;
            all.queue.dropped += f.queue.dropped;
            all.queue.userDropped += f.queue.userDropped;
        }
    }
    // A stable sort, so records with equal arrival times keep their ranks' order. Lateness is then
    // computed again over all the records.
    std::stable_sort(all.report.records.begin(), all.report.records.end(),
                     [](const delay::DatagramRecord& x, const delay::DatagramRecord& y) { return x.arrivalUs < y.arrivalUs; });
    all.report.lateness = delay::latenessOf(all.report.records);
    return all;
}

}  // namespace palaver::lab
