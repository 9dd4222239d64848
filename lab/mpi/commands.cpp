// Both sides of each collective command: rank 0 announces and collects,
// the serving ranks give their part.
#include "mpi/commands.h"

#include <cstddef>

#include "mpi/channel.h"

namespace palaver::lab::mpi {

void announce(MPI_Comm comm, int ranks, Command command) {
    // With one rank, no collective starts.
    if (ranks <= 1) return;
    // Sent as MPI_INT64_T, so serving ranks must receive into the same width.
    auto value = static_cast<int64_t>(command);
    MPI_Request request;
    // Nonblocking, so that patiently can sleep instead of spinning in MPI's blocking call.
    MPI_Ibcast(&value, 1, MPI_INT64_T, 0, comm, &request);
    patiently(request);
}

void quitServing(MPI_Comm comm) {
    int ranks = 1;
    MPI_Comm_size(comm, &ranks);
    announce(comm, ranks, Command::Quit);
}

UsageRow usageRow(const ProcessUsage& usage) { return {usage.cpuMs, usage.peakRssKib, usage.cpus, usage.hostCpus}; }

std::vector<UsageRow> gatherUsageRows(MPI_Comm comm, int ranks) {
    const UsageRow own = usageRow(ownUsage());
    // A count below 1 still gets one row, so the root's receive buffer is never empty.
    std::vector<UsageRow> rows(static_cast<std::size_t>(ranks < 1 ? 1 : ranks));
    // The rows lie in one block, figure after figure, as MPI writes them.
    static_assert(sizeof(UsageRow) == UsageFigures * sizeof(int64_t));
    // MPI_Gather places rows by rank, so rank 0's own row comes first.
    MPI_Gather(own.data(), UsageFigures, MPI_INT64_T, rows.data(), UsageFigures, MPI_INT64_T, 0, comm);
    return rows;
}

void giveUsageRow(MPI_Comm comm) {
    const UsageRow own = usageRow(ownUsage());
    // The receive buffer counts only at the root, so nullptr here.
    MPI_Gather(own.data(), UsageFigures, MPI_INT64_T, nullptr, UsageFigures, MPI_INT64_T, 0, comm);
}

uint64_t sumActivity(MPI_Comm comm, uint64_t mine) {
    uint64_t total = 0;
    MPI_Request request;
    // total holds the sum only on rank 0.
    MPI_Ireduce(&mine, &total, 1, MPI_UINT64_T, MPI_SUM, 0, comm, &request);
    patiently(request);
    return total;
}

void addActivity(MPI_Comm comm, uint64_t mine) {
    MPI_Request request;
    // The result buffer counts only at the root.
    MPI_Ireduce(&mine, nullptr, 1, MPI_UINT64_T, MPI_SUM, 0, comm, &request);
    patiently(request);
}

}  // namespace palaver::lab::mpi
