// The one-way delays the holder gives the datagrams between two nodes: the
// network model's side of the latency holder (holder.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace palaver::lab::delay {

// What the holder asks of the network model: one datagram's one-way delay.
class PairDelays {
public:
    virtual ~PairDelays() = default;
    // The one-way delay in µs (>= 0) of the `sequence`-th datagram (counted from 0 per ordered pair)
    // from node `from` to node `to` (node indices from 0).
    virtual int64_t delayUs(std::size_t from, std::size_t to, uint64_t sequence) const = 0;
    // Whether a pair's datagrams must leave in the order they came (a due time never before the
    // previous datagram's of that pair).
    virtual bool inOrder() const = 0;
};

}  // namespace palaver::lab::delay
