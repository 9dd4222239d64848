#include "run/latency_run.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "delay/queue_rule.h"

namespace palaver::lab {

LatencyRun::~LatencyRun() {
    endDrill();
    if (holder_) {
        holder_->close();
        delay::removeQueueRule(RunQueue);
    }
}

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
    if (std::string reason = delay::addQueueRule(RunQueue); !reason.empty()) return reason;
    auto holder = std::make_unique<delay::Holder>(RunQueue, zero, std::move(endpoints), std::move(model));
    if (std::string reason = holder->start(); !reason.empty()) {
        delay::removeQueueRule(RunQueue);
        return reason;
    }
    holder_ = std::move(holder);
    startDrill(zero);
    return "";
}

uint64_t LatencyRun::activity() {
    if (!holder_) return 0;
    const delay::Holder::Progress p = holder_->progress();
    // A holder that no longer holds releases nothing more: what it kept is
    // lost, not on its way.
    if (p.held > 0 && holder_->holding()) ++looksWhileHeld_;
    return p.received + p.released + looksWhileHeld_;
}

void LatencyRun::setDelays(std::shared_ptr<const delay::NetworkModel> model) {
    if (holder_) holder_->setDelays(std::move(model));
}

namespace {

// The queue's and the rule's counters, then the rule taken out.
void readCountersAndRemoveRule(delay::HoldFacts& f) {
    f.queue = delay::readQueueStats(RunQueue);
    f.ruleCount = delay::queueRuleCount(RunQueue, f.ruleError);
    const std::string removed = delay::removeQueueRule(RunQueue);
    if (!removed.empty()) std::fprintf(stderr, "palaver-lab: the queue rule stays in place: %s\n", removed.c_str());
}

}  // namespace

void LatencyRun::beforeStop() {
    endDrill();
    if (!holder_ || holder_->holding()) return;
    std::fprintf(stderr, "palaver-lab: the holder stopped holding during the run; its rule is taken out so that the "
                         "nodes can stop\n");
    early_.emplace();
    readCountersAndRemoveRule(*early_);
}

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
        if (drillWake_.wait_until(lock, due, [this] { return drillOver_; })) return;
        holder_->abandon();
    });
}

void LatencyRun::endDrill() {
    {
        std::lock_guard<std::mutex> lock(drillMutex_);
        drillOver_ = true;
    }
    drillWake_.notify_all();
    if (drill_.joinable()) drill_.join();
}

}  // namespace palaver::lab
