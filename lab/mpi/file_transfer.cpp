// Sending a serving rank's staged files to rank 0, and writing them into
// the run folder there.
#include "mpi/file_transfer.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "mpi/channel.h"
#include "mpi/gather.h"

namespace palaver::lab::mpi {

namespace {

// Pieces of a file in one message: well under the bound of a message.
constexpr std::size_t FilePiece = std::size_t{16} << 20;

// Sends one file in pieces as `staged`; "" or what went wrong.
std::string sendFile(MPI_Comm comm, const std::filesystem::path& path, const std::string& staged) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return "cannot read " + path.string();
    std::size_t at = 0;
    do {
        Message m;
        m.op = Op::File;
        m.values[0] = static_cast<int64_t>(at);
        m.texts = {staged, content.substr(at, FilePiece)};
        send(comm, 0, FileTag, m);
        at += FilePiece;
    } while (at < content.size());
    return "";
}

// Writes one piece of a rank's file into the run folder; "" or what went
// wrong. A file's first piece (at byte 0) starts it afresh and counts it.
std::string takePiece(const Message& m, int rank, const std::filesystem::path& runFolder, std::size_t& files) {
    if (m.op != Op::File || m.texts.size() != 2 || m.values[0] < 0) {
        return "rank " + std::to_string(rank) + " sent a message that is no file";
    }
    const auto target = gatheredTarget(runFolder, m.texts[0]);
    if (!target) return "rank " + std::to_string(rank) + " sent " + m.texts[0] + ", which is outside the run folder";
    std::error_code ec;
    std::filesystem::create_directories(target->parent_path(), ec);
    std::ofstream out(*target, std::ios::binary | (m.values[0] == 0 ? std::ios::trunc : std::ios::app));
    out << m.texts[1];
    if (m.values[0] == 0) ++files;
    return out ? "" : "cannot write " + target->string();
}

}  // namespace

void sendFiles(MPI_Comm comm, const std::filesystem::path& staging) {
    std::string problem;
    int64_t sent = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string failed = sendFile(comm, it->path(), it->path().lexically_relative(staging).string());
        if (!failed.empty()) {
            problem = failed;
            continue;
        }
        ++sent;
    }
    if (ec) problem = "cannot walk " + staging.string() + ": " + ec.message();
    Message done;
    done.op = Op::FilesDone;
    done.values[0] = sent;
    done.texts = {problem};
    send(comm, 0, FileTag, done);
}

std::string gatherFiles(MPI_Comm comm, const std::filesystem::path& runFolder, std::size_t& files) {
    int ranks = 1;
    MPI_Comm_size(comm, &ranks);
    std::string problems;
    auto note = [&](const std::string& what) {
        if (!what.empty()) problems += (problems.empty() ? "" : "; ") + what;
    };
    for (int r = 1; r < ranks; ++r) {
        for (;;) {
            std::string error;
            const auto m = receive(comm, r, FileTag, error);
            if (!m) {
                note("rank " + std::to_string(r) + ": " + error);
                continue;
            }
            if (m->op == Op::FilesDone) {
                if (!m->texts.empty() && !m->texts[0].empty()) note("rank " + std::to_string(r) + ": " + m->texts[0]);
                break;
            }
            note(takePiece(*m, r, runFolder, files));
        }
    }
    return problems;
}

}  // namespace palaver::lab::mpi
