// What the step executor knows of each node: its address and its lives, one
// per start, with their join and their fate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/nodes.h"
#include "run/run.h"

namespace palaver::lab {

// How a life came into the overlay: not yet (none), as the one that began
// it (first), through a completed join, or not at all (failed).
enum class JoinOutcome { None,
                         First,
                         Joined,
                         Failed };
// How a life ended: not yet (alive), by the disconnect button, by a crash.
enum class Fate { Alive,
                  Left,
                  Crashed };

// run.json's words for them.
inline const char* joinText(JoinOutcome join) {
    switch (join) {
    case JoinOutcome::First: return "first";
    case JoinOutcome::Joined: return "joined";
    case JoinOutcome::Failed: return "failed";
    case JoinOutcome::None: break;
    }
    return "none";
}
inline const char* fateText(Fate fate) {
    switch (fate) {
    case Fate::Left: return "left";
    case Fate::Crashed: return "crashed";
    case Fate::Alive: break;
    }
    return "alive";
}

// One life of a node: from its start to its leave or crash (or the end of
// the run). A restarted node begins a new life at the same address, with a
// fresh identity and its files in a folder of their own.
struct Life {
    int number = 1;
    std::string dir;  // relative to the run folder: "" for the first life, "life2", ...
    int32_t id = 0;
    std::string contact;
    std::optional<int64_t> startedMs, joinStartMs, joinEndMs, joinGivenUpMs, fateMs;
    std::optional<int64_t> joinDeadlineMs;   // when the join's time runs out
    std::vector<std::string> joinGivenUpBy;  // what held when a failed join was given up
    JoinOutcome join = JoinOutcome::None;
    int32_t joinState = 0;
    int32_t greeting = 0;
    Fate fate = Fate::Alive;
    bool stopForced = false;
    // Its counters once it had ended (left or crashed).
    std::optional<NodeCounters> last;
};

struct Slot {
    Address address;
    std::vector<Life> lives;
    bool inOverlay = false;
    bool alive() const { return !lives.empty() && lives.back().fate == Fate::Alive; }
};

}  // namespace palaver::lab
