// The step executor's clock in virtual time: its sleeps let the simulated
// nodes' events happen instead of the machine's time pass.
#pragma once

#include <chrono>

#include "run/clock.h"
#include "sim/sim_nodes.h"

namespace palaver::lab::sim {

class VirtualClock : public RunClock {
public:
    // Virtual time 0 of `nodes` is the run's zero, a fixed point of the
    // clock's scale (the same in every run, so nothing depends on when the
    // run was made).
    explicit VirtualClock(SimNodes& nodes) : RunClock(TimePoint{}), nodes_(nodes) {}
    TimePoint now() const override { return zero() + std::chrono::microseconds(nodes_.nowUs()); }
    void sleepFor(Duration span) override {
        nodes_.runUntil(nodes_.nowUs() + std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    }

private:
    SimNodes& nodes_;
};

}  // namespace palaver::lab::sim
