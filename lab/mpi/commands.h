// The collective commands of palaver-lab-mpi: rank 0 broadcasts one, every
// serving rank takes it between requests and joins the collective that
// carries it out. Both sides of each are here, so that they stay one
// sequence of MPI calls.
#pragma once

#include <mpi.h>

#include <array>
#include <cstdint>
#include <vector>

#include "run/nodes.h"

namespace palaver::lab::mpi {

// What rank 0 broadcasts to the serving ranks.
enum class Command : int64_t {
    Activity = 1,
    Quit = 2,
    Usage = 3,  // every rank's CPU time and peak memory, gathered on rank 0
};

// Rank 0: broadcasts `command` (with one rank, nobody listens: nothing).
void announce(MPI_Comm comm, int ranks, Command command);

// Rank 0: tells every serving rank that the run is over.
void quitServing(MPI_Comm comm);

// What each rank gives of itself in a Usage gather: CPU ms, peak RSS KiB,
// the cores it may run on, its host's cores.
constexpr int UsageFigures = 4;
using UsageRow = std::array<int64_t, UsageFigures>;
UsageRow usageRow(const ProcessUsage& usage);

// Rank 0, after announcing Usage: every rank's row, by rank (its own
// first). A serving rank that took Usage: gives its own.
std::vector<UsageRow> gatherUsageRows(MPI_Comm comm, int ranks);
void giveUsageRow(MPI_Comm comm);

// Rank 0, after announcing Activity: the sum of every rank's `mine`. A
// serving rank that took Activity: adds its own.
uint64_t sumActivity(MPI_Comm comm, uint64_t mine);
void addActivity(MPI_Comm comm, uint64_t mine);

}  // namespace palaver::lab::mpi
