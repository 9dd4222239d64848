// Both sides of setting a serving rank's clock against rank 0's.
#include "mpi/clock_sync.h"

#include "mpi/channel.h"

namespace palaver::lab::mpi {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The rank's clock read between two readings of this one: the exchange
// with the shortest round trip places it best (its reading lies somewhere
// in that trip; the middle is taken, half the trip is the error bound).
ClockSetting setClock(const std::function<Message(const Message&)>& ask, std::chrono::steady_clock::time_point start) {
    constexpr int Exchanges = 16;
    int64_t bestTrip = -1;
    int64_t offset = 0;
    Message q;
    q.op = Op::Clock;
    for (int k = 0; k < Exchanges; ++k) {
        const int64_t before = nowNs();
        const Message r = ask(q);
        const int64_t after = nowNs();
        if (bestTrip < 0 || after - before < bestTrip) {
            bestTrip = after - before;
            offset = before + (after - before) / 2 - r.values[0];
        }
    }
    Message zero;
    zero.op = Op::Zero;
    zero.values[0] = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() - offset;
    ask(zero);
    return ClockSetting{offset / 1000, (bestTrip + 1999) / 2000};
}

Message clockReading() {
    Message r = reply();
    r.values[0] = nowNs();
    return r;
}

std::chrono::steady_clock::time_point zeroOf(const Message& request) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(request.values[0])));
}

}  // namespace palaver::lab::mpi
