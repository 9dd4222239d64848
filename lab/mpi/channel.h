// The point-to-point messages between palaver-lab-mpi's ranks: their tags,
// sending one, receiving one with its length bounded and its contents
// checked, and waiting on another rank without taking a core from the
// nodes' receive threads.
#pragma once

#include <mpi.h>

#include <functional>
#include <optional>
#include <string>

#include "mpi/message.h"

namespace palaver::lab::mpi {

// Point-to-point tags; the collective commands travel by broadcast
// (commands.h).
constexpr int RequestTag = 11;
constexpr int ReplyTag = 12;
constexpr int FileTag = 13;

void send(MPI_Comm comm, int dest, int tag, const Message& m);

// An empty reply, and one that says the request could not be carried out.
Message reply();
Message failure(const std::string& reason);

// Waits until `done` holds, or the request has completed: spinning for a
// moment (a reply usually comes within tens of microseconds), then in
// short sleeps, so that a rank waiting on another does not take a core
// from the nodes' receive threads (MPI's own blocking calls spin).
void patiently(const std::function<bool()>& done);
// Written here, beside its callers, so that the static checks see each
// nonblocking call's request end in MPI_Wait.
inline void patiently(MPI_Request& request) {
    patiently([&] {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        return done != 0;
    });
    // Complete already (MPI_Test has freed it): returns at once.
    MPI_Wait(&request, MPI_STATUS_IGNORE);
}

// Receives one message from `source` with `tag`, its length bounded and its
// contents checked; no value and the reason in `error` otherwise.
std::optional<Message> receive(MPI_Comm comm, int source, int tag, std::string& error);

}  // namespace palaver::lab::mpi
