/*
 * Judges whether a run's holding can be trusted, then writes it down. checkHold turns the holder's
 * report, the queue rule's counter and the kernel queue's counters into a validity flag, with one
 * reason per failed test. holderRecord lays out the same facts and that check as run.json's holder
 * object, so checkHold's result is needed first. holdsCsv writes one row per recorded datagram.
 */
#include "delay/hold_account.h"

#include <cmath>
#include <cstdio>

namespace palaver::lab::delay {

HoldCheck checkHold(const HoldFacts& f) {
    HoldCheck c;
    // Every failing test adds its reason and none stops the check, so a run can carry several
    // reasons.
    auto invalid = [&](std::string reason) {
        c.valid = false;
        c.reasons.push_back(std::move(reason));
    };
    const HolderReport& r = f.report;
    if (!r.error.empty()) invalid("the holder stopped during the run: " + r.error);
    if (r.overruns > 0) {
        invalid("the kernel could not hand the holder datagrams " + std::to_string(r.overruns) +
                " times (each time at least one was lost)");
    }
    if (r.verdictErrors > 0) invalid("the kernel refused " + std::to_string(r.verdictErrors) + " of the holder's releases");
    // Received minus released, floored at zero. 10 received and 7 released give 3, while 10
    // received and 12 released give 0 rather than a wrapped unsigned value.
    const uint64_t unreleased = r.received - std::min(r.received, r.released);
    if (unreleased > 0) invalid("held and never released: " + std::to_string(unreleased) + " datagram(s)");
    if (!f.ruleCount) {
        invalid("the queue rule's counter could not be read (" + f.ruleError + ")");
    } else if (*f.ruleCount > r.received) {
        invalid("taken by the queue rule and never seen by the holder: " + std::to_string(*f.ruleCount - r.received) +
                " datagram(s)");
    }
    // Counters that could not be read (an error text) add no reason here; only counters that were
    // read and show a drop do.
    if (f.queue.error.empty() && (f.queue.dropped > 0 || f.queue.userDropped > 0)) {
        invalid("dropped by the kernel's queue: " + std::to_string(f.queue.dropped + f.queue.userDropped) +
                " datagram(s)");
    }
    const double p99Ms = static_cast<double>(r.lateness.p99Us) / 1000.0;
    // With no lateness sample the bound is not checked. Otherwise, with the default bound of 1 ms,
    // a p99 of 1500 µs becomes 1.5 ms and fails.
    if (r.lateness.count > 0 && p99Ms > f.p99BoundMs) {
        char text[160];
        std::snprintf(text, sizeof text, "the releases' lateness at the 99th percentile, %.3f ms, is above the bound %g ms",
                      p99Ms, f.p99BoundMs);
        invalid(text);
    }
    return c;
}

nlohmann::ordered_json holderRecord(const HoldFacts& f, const HoldCheck& c) {
    const HolderReport& r = f.report;
    using Json = nlohmann::ordered_json;
    // An unread rule count is written as JSON null, not as 0.
    auto orNull = [](const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
    Json queue = f.queue.error.empty()
                     ? Json{{"present", f.queue.present}, {"dropped", f.queue.dropped}, {"user_dropped", f.queue.userDropped}}
                     : Json{{"error", f.queue.error}};
    return Json{{"file", "holds.csv"},
                {"received", r.received},
                {"released", r.released},
                {"released_at_stop", r.releasedAtStop},
                {"unplanned", r.unplanned},
                {"unreleased", r.received - std::min(r.received, r.released)},
                {"lateness_us", {{"count", r.lateness.count}, {"median", r.lateness.medianUs}, {"p99", r.lateness.p99Us}, {"max", r.lateness.maxUs}}},
                {"lateness_p99_bound_ms", f.p99BoundMs},
                {"rule_counted", orNull(f.ruleCount)},
                {"rule_error", f.ruleError},
                {"queue", queue},
                {"overruns", r.overruns},
                {"verdict_errors", r.verdictErrors},
                {"realtime", r.realtime},
                {"realtime_reason", r.realtimeReason},
                {"receive_buffer_bytes", r.receiveBufferBytes},
                {"receive_buffer_forced", r.receiveBufferForced},
                {"cpu_ms", r.cpuUs / 1000},
                {"error", r.error},
                {"valid", c.valid},
                {"invalid_reasons", c.reasons}};
}

const char* const HoldsColumns[9] = {"from", "to", "type", "planned", "delay_us",
                                     "arrival_us", "due_us", "release_us", "at_stop"};

std::string holdsCsv(const std::vector<DatagramRecord>& records) {
    std::string text;
    for (const char* c : HoldsColumns) text += (text.empty() ? "" : ",") + std::string(c);
    text += "\n";
    // Node indices are 0-based and written from 1 (index 0 becomes "1"); NoNode gives an empty
    // field.
    auto node = [](uint32_t n) { return n == NoNode ? std::string() : std::to_string(static_cast<uint64_t>(n) + 1); };
    for (const DatagramRecord& r : records) {
        // The type letter is the datagram's first byte: anything but a
        // letter stays out of the file.
        const bool letter = (r.type >= 'A' && r.type <= 'Z') || (r.type >= 'a' && r.type <= 'z');
        text += node(r.from) + "," + node(r.to) + "," + (letter ? std::string(1, r.type) : std::string()) + "," +
                (r.planned ? "1" : "0") + "," + std::to_string(r.delayUs) + "," + std::to_string(r.arrivalUs) + "," +
                std::to_string(r.dueUs) + "," + (r.releaseUs >= 0 ? std::to_string(r.releaseUs) : std::string()) +
                "," + (r.atStop ? "1" : "0") + "\n";
    }
    return text;
}

}  // namespace palaver::lab::delay
