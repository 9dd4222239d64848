// One network's record of what the lab's rules dropped over a run: the
// kernel's log of the drops, bound at the run's zero before any rule can
// drop, and at the end the rules' own counter read against it. The
// networks of a run add up into one account (NetworkDrops::add), which
// drops.csv and the run record's "drops" report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/droplog.h"

namespace palaver::lab {

// What the rules of one network, or of several added up, dropped.
struct NetworkDrops {
    std::vector<DropRecord> records;      // the kernels' records, by time
    uint64_t overruns = 0;                // log messages the kernels could not queue
    std::optional<uint64_t> counted = 0;  // the rules' counters; none when one could not be read
    std::string counterError;             // why not
    bool recorded = true;                 // every network's log was open
    std::string reason;                   // why one was not

    // Takes in another network's drops: its records among these by time
    // (records of the same moment keep their order, these first), its
    // counter and overruns added; an unread counter or an unrecorded
    // network makes the whole so, with its reason.
    void add(const NetworkDrops& other);
    // The records minus the counted drops, where both are known (the
    // counter read, every network recorded); no value otherwise.
    std::optional<int64_t> difference() const;
};

class DropWatch {
public:
    // Binds the kernel's log of the rules' drops in the calling thread's
    // network namespace, its stamps counted from `zero`. "" when it
    // listens, else the reason, which the watch keeps (see explain).
    std::string open(std::chrono::steady_clock::time_point zero);
    // Why the drops are not recorded, where the log was never opened or
    // the reason open gave is to be told otherwise.
    void explain(std::string reason) { reason_ = std::move(reason); }
    bool listening() const { return log_ != nullptr; }
    // Whether open was tried or the watch explained why not.
    bool settled() const { return log_ != nullptr || !reason_.empty(); }
    // The nflog group the rules log their drops to: 0 while nothing listens.
    int logGroup() const { return log_ ? DropLogGroup : 0; }

    // Once no node sends any more: reads the rules' counter (0 where no
    // rule was ever loaded, `rulesLoaded` false), then closes the log and
    // takes its records. Later calls give the same account.
    const NetworkDrops& finish(bool rulesLoaded);

private:
    std::unique_ptr<DropLog> log_;
    std::string reason_;
    std::optional<NetworkDrops> finished_;
};

}  // namespace palaver::lab
