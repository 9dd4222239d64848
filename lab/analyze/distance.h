// Distance between the nodes, as the analyzer reads it back: the network
// model run.json recorded (and its changes), the hold record of holds.csv,
// and each accepted copy's fastest path through the overlay under that
// model, against which its delivery time is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyze/analyze_model.h"
#include "delay/holder.h"
#include "delay/model.h"
#include "delay/model_record.h"

namespace palaver::lab {

// The run's network model at any moment: the start's, then each change
// from its time on.
class RecordedNetwork {
public:
    // No value for a run without a latency record. Throws AnalyzeError for
    // a record the run would not write.
    static std::optional<RecordedNetwork> of(const RunData& r);

    const delay::RecordedModel& start() const { return start_; }
    const std::vector<delay::RecordedChange>& changes() const { return changes_; }
    // The model in force at `ms` (the start's without a time).
    const delay::NetworkModel& at(std::optional<int64_t> ms) const;
    // The latency (ms, without jitter) from one node to another, by their
    // addresses at `ms`; no value for an address that is no node of the run.
    std::optional<double> latencyMs(const std::string& from, const std::string& to, std::optional<int64_t> ms) const;
    // The run's node (from 0) at an address.
    std::optional<std::size_t> nodeAt(const std::string& address) const;

private:
    delay::RecordedModel start_;
    std::vector<delay::RecordedChange> changes_;
    std::vector<std::pair<int64_t, std::shared_ptr<const delay::NetworkModel>>> models_;  // by time
    std::map<std::string, std::size_t> nodes_;                                            // address -> node
};

// The latency sum of the fastest path (Dijkstra over the snapshot's links,
// each weighted by its latency at `ms`) from `source` to every vertex of
// `g`; -1 where none leads.
std::vector<double> fastestPathsMs(const Graph& g, int source, const RecordedNetwork& net, std::optional<int64_t> ms);

// Works out Analysis::distance (called by analyzeRun).
DistanceFigures distanceFigures(const Analysis& a, const std::optional<RecordedNetwork>& net);

// The chat copies the holder gave a delay, by the node they went to, in
// the order it took them: what heldCopyDetail looks through, built once a run.
class HeldChatCopies {
public:
    explicit HeldChatCopies(const RunData& r);
    // Indices into r.holds of the copies toward node `to` (from 0) taken at
    // or after `fromUs` and, with a value, before `untilUs`.
    std::span<const std::size_t> toward(uint32_t to, int64_t fromUs, std::optional<int64_t> untilUs) const;

private:
    const RunData& run_;
    std::vector<std::vector<std::size_t>> byNode_;
};

// Whether a typed line's copy toward a node was still held when the node
// ended or the run stopped: a chat datagram toward this life that the
// holder took after the line was typed (and before the next line was,
// `nextTypedMs`, since holds.csv does not say which line a copy carries)
// and let through only at the stop, after the node's end, or never. Its
// one-line account; "" when there was none.
std::string heldCopyDetail(const RunData& r, const HeldChatCopies& copies, const NodeInfo& n,
                           std::optional<int64_t> typedMs, std::optional<int64_t> nextTypedMs);

}  // namespace palaver::lab
