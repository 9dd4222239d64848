/*
 * Keeps one network's account of dropped datagrams and merges the accounts of several networks.
 * DropWatch::open binds the kernel's drop log. finish, called once sending stops, reads the rules'
 * counter, then closes the log and keeps the result for later calls.
 */
#include "net/drop_watch.h"

#include <algorithm>
#include <utility>

#include "net/rules.h"

namespace palaver::lab {

void NetworkDrops::add(const NetworkDrops& other) {
    records.insert(records.end(), other.records.begin(), other.records.end());
    // The sort is stable, so records with equal ms keep this account's records ahead of the
    // other's.
    std::stable_sort(records.begin(), records.end(), [](const DropRecord& a, const DropRecord& b) { return a.ms < b.ms; });
    overruns += other.overruns;
    // Once any part's counter is unread, the sum stays unread, because the else-if adds only while
    // both counters are known.
    if (!other.counted) {
        counted.reset();
        counterError = other.counterError;
    } else if (counted) {
        counted = *counted + *other.counted;
    }
    if (!other.recorded) {
        recorded = false;
        reason += (reason.empty() ? "" : "; ") + other.reason;
    }
}

std::optional<int64_t> NetworkDrops::difference() const {
    if (!counted || !recorded) return std::nullopt;
    // For example, 7 records against a count of 5 gives 2.
    return static_cast<int64_t>(records.size()) - static_cast<int64_t>(*counted);
}

std::string DropWatch::open(std::chrono::steady_clock::time_point zero) {
    log_ = std::make_unique<DropLog>(zero);
    reason_ = log_->open(DropLogGroup);
    // A failed open leaves no log, so listening() is false and logGroup() gives 0.
    if (!reason_.empty()) log_.reset();
    return reason_;
}

const NetworkDrops& DropWatch::finish(bool rulesLoaded) {
    if (finished_) return *finished_;
    NetworkDrops drops;
    // Read first: every drop it counts is already queued for the log,
    // which takes in all that is queued as it closes.
    drops.counted = rulesLoaded ? dropCounter(drops.counterError) : std::optional<uint64_t>(0);
    drops.recorded = log_ != nullptr;
    drops.reason = reason_;
    if (log_) {
        log_->close();
        drops.records = log_->records();
        drops.overruns = log_->overruns();
    }
    finished_ = std::move(drops);
    return *finished_;
}

}  // namespace palaver::lab
