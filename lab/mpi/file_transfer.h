// A serving rank's files brought to rank 0 at the end of a run, where the
// ranks share no filesystem (see gather.h for where they are staged and
// where they may go): each file in pieces well under the bound of a
// message, then one closing message with the count and what went wrong.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace palaver::lab::mpi {

// A serving rank, after the quit: sends every file under `staging` to
// rank 0, then the closing message.
void sendFiles(MPI_Comm comm, const std::filesystem::path& staging);

// Rank 0, after the quit: takes in every serving rank's files and writes
// them into the run folder; counts them in `files`. Returns "" or what
// went wrong (a file outside the run folder is refused, not written).
std::string gatherFiles(MPI_Comm comm, const std::filesystem::path& runFolder, std::size_t& files);

}  // namespace palaver::lab::mpi
