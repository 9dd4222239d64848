/*
 * Backs SteadyRunClock with the machine's steady clock and real sleeps that block the calling
 * thread.
 */
#include "run/clock.h"

#include <thread>

namespace palaver::lab {

RunClock::TimePoint SteadyRunClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyRunClock::sleepFor(Duration span) { std::this_thread::sleep_for(span); }

}  // namespace palaver::lab
