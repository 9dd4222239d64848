// A serving rank's clock set against rank 0's: rank 0 reads the rank's
// steady clock a few times between two readings of its own, keeps the
// offset of the exchange with the shortest round trip, and tells the rank
// the run's zero on its own clock, so that the rank's stamps (acceptances,
// drops) count from the same moment as rank 0's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "mpi/message.h"

namespace palaver::lab::mpi {

// This process's steady clock, in ns.
int64_t nowNs();

// Where a rank's clock stands against this one.
struct ClockSetting {
    int64_t offsetUs = 0;  // this clock minus the rank's
    int64_t errorUs = 0;   // half the round trip of the best exchange, rounded up
};

// Rank 0: sets a rank's clock through `ask` (a request to that rank and its
// reply) and tells it `start`, the run's zero on this clock.
ClockSetting setClock(const std::function<Message(const Message&)>& ask, std::chrono::steady_clock::time_point start);

// The serving rank's side: the reply to Op::Clock, and the run's zero an
// Op::Zero request gives on this rank's clock.
Message clockReading();
std::chrono::steady_clock::time_point zeroOf(const Message& request);

}  // namespace palaver::lab::mpi
