// One message from one rank to another: sent whole, received within the
// bound of a message, waited for without spinning for long.
#include "mpi/channel.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace palaver::lab::mpi {

void send(MPI_Comm comm, int dest, int tag, const Message& m) {
    const std::vector<char> bytes = encode(m);
    MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, dest, tag, comm);
}

Message reply() {
    Message m;
    m.op = Op::Reply;
    return m;
}

Message failure(const std::string& reason) {
    Message m;
    m.op = Op::Error;
    m.texts.push_back(reason);
    return m;
}

void patiently(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start < std::chrono::microseconds(50)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

std::optional<Message> receive(MPI_Comm comm, int source, int tag, std::string& error) {
    MPI_Status status;
    patiently([&] {
        int waiting = 0;
        MPI_Iprobe(source, tag, comm, &waiting, &status);
        return waiting != 0;
    });
    int size = 0;
    MPI_Get_count(&status, MPI_BYTE, &size);
    if (size < 0 || static_cast<std::size_t>(size) > MaxMessageBytes) {
        // Taken off the queue without being kept, so that the next one can
        // come: into room of its own size, freed at once. A shorter receive
        // is not safe: MPI's TCP transport writes the whole message into
        // the buffer it is given, past its end.
        std::vector<char> discarded(static_cast<std::size_t>(std::max(size, 0)));
        MPI_Recv(discarded.data(), std::max(size, 0), MPI_BYTE, status.MPI_SOURCE, tag, comm, MPI_STATUS_IGNORE);
        error = "a message of " + std::to_string(size) + " bytes is past the bound";
        return std::nullopt;
    }
    std::vector<char> bytes(static_cast<std::size_t>(size));
    MPI_Recv(bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, tag, comm, MPI_STATUS_IGNORE);
    return decode(bytes.data(), bytes.size(), error);
}

}  // namespace palaver::lab::mpi
