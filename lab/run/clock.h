// The clock the step executor runs on: the run's current time and its
// sleeps. The executor reads no other clock, so that what it drives may run
// in another time than the machine's.
#pragma once

#include <chrono>
#include <cstdint>

namespace palaver::lab {

class RunClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~RunClock() = default;
    // The current time (on the same scale as the run's zero).
    virtual TimePoint now() const = 0;
    // Lets `span` pass.
    virtual void sleepFor(Duration span) = 0;

    // The run's zero: the time its ms count from.
    TimePoint zero() const { return zero_; }
    // Whole ms from the run's zero to `when`, and to now.
    int64_t msAt(TimePoint when) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(when - zero_).count();
    }
    int64_t ms() const { return msAt(now()); }

protected:
    explicit RunClock(TimePoint zero) : zero_(zero) {}

private:
    TimePoint zero_;
};

// The machine's steady clock and real sleeps; the run's zero is the moment
// it is made.
class SteadyRunClock : public RunClock {
public:
    SteadyRunClock() : RunClock(std::chrono::steady_clock::now()) {}
    TimePoint now() const override;
    void sleepFor(Duration span) override;
};

}  // namespace palaver::lab
