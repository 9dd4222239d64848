// The account of a run's holding: what the holder saw and released, what the
// queue rule and the kernel's queue counted, and whether the run can be
// trusted. A run whose holder lost a datagram, left one unreleased, or
// released them later than the bound allows measured something else than
// its latency: it is marked invalid, with each reason, never reported as a
// result.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "delay/holder.h"
#include "delay/queue_rule.h"

namespace palaver::lab::delay {

struct HoldFacts {
    HolderReport report;
    std::optional<uint64_t> ruleCount;  // the queue rule's packets; none when unread
    std::string ruleError;              // why it could not be read
    QueueStats queue;                   // read while the holder was still bound
    double p99BoundMs = 1;              // the lateness allowed at the 99th percentile
};

struct HoldCheck {
    bool valid = true;
    std::vector<std::string> reasons;  // each one line, why the run is not valid
};

HoldCheck checkHold(const HoldFacts& facts);

// run.json's "holder" record: the counts, the lateness, the holder's
// thread, the rule's and the queue's counters, and the check.
nlohmann::ordered_json holderRecord(const HoldFacts& facts, const HoldCheck& check);

// holds.csv: one row per datagram the holder took, in arrival order, its
// nodes by number (from 1; "" for an end that is no node), its times in µs
// since the run's zero ("" for a release that never came).
extern const char* const HoldsColumns[9];
std::string holdsCsv(const std::vector<DatagramRecord>& records);

}  // namespace palaver::lab::delay
