// palaver-lab-mpi: one run's nodes spread over the ranks of an MPI job.
// Rank 0 runs the step executor as palaver-lab run does, on RankNodes: its
// own block of nodes in this process, every other node a request to the
// rank that holds it and that rank's reply (rank_proxy.cpp). The other
// ranks serve their blocks until rank 0 says the run is over (serve.cpp).
// Between them: messages (channel.h), collective commands (commands.h),
// clocks (clock_sync.h) and, at the end, files (file_transfer.h).
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mpi/channel.h"
#include "mpi/commands.h"
#include "mpi/file_transfer.h"
#include "mpi/message.h"
#include "run/nodes.h"

namespace palaver::lab::mpi {

class RankNodes : public NodeHost {
public:
    // `hosts`: each rank's host name, by rank. `start` is the run's zero on
    // this rank's clock: every serving rank's clock is set against it by a
    // few round trips, and its stamps are taken from the same zero.
    // `ruleHolders`: the serving ranks that load the loss and partition
    // rules, and hold the datagrams for their latency, in networks of their
    // own (the lowest rank of each network other than rank 0's).
    RankNodes(std::size_t count, MPI_Comm comm, std::vector<std::string> hosts,
              std::chrono::steady_clock::time_point start, std::vector<int> ruleHolders = {});
    int start(std::size_t i, const std::string& ip, int port, const std::string& dir, uint32_t seed, int32_t& id,
              std::string& error) override;
    void join(std::size_t i, const std::string& ip, int port) override;
    int32_t type(std::size_t i, const std::string& text) override;
    void leaveRing(std::size_t i) override;
    void crash(std::size_t i) override;
    bool stop(std::size_t i) override;
    void nudgeStop(std::size_t i) override;
    NodeCounters counters(std::size_t i, bool withCpu) const override;
    uint64_t activity() const override;
    bool holds(std::size_t i, const std::string& originator, int32_t sequence) const override;
    std::size_t memberCount(std::size_t i) const override;
    std::string table(std::size_t i) const override;
    NodeSite site(std::size_t i) const override;
    std::optional<std::vector<AcceptStamp>> accepts() const override;
    std::vector<ProcessUsage> processes() const override;
    std::string applyRulesElsewhere(const RuleSet& rules) override;
    DropTally dropsElsewhere() override;
    std::string holdElsewhere(const std::string& description) override;
    std::string changeDelaysElsewhere(const std::string& change) override;
    std::vector<std::pair<int, delay::HoldFacts>> holdsElsewhere() override;

private:
    int rankOf(std::size_t i) const;
    // What processes() gives; also called from the constructor.
    std::vector<ProcessUsage> gatherUsage() const;
    // Sends `request` to `rank` and returns its reply; throws
    // std::runtime_error when the rank could not carry it out.
    Message callRank(int rank, const Message& request) const;
    // Sets `rank`'s clock against this one and tells it the run's zero.
    void setClock(int rank, std::chrono::steady_clock::time_point start);
    // Sends one request with `text` to every serving rank that holds for
    // its network: "" when each carried it out, else the first one's reason.
    std::string askEveryHolder(Op op, const std::string& text);
    // Sends the request for node i to its rank and returns the reply; throws
    // std::runtime_error when the rank could not carry it out.
    Message call(std::size_t i, Message request) const;

    std::size_t count_;
    MPI_Comm comm_;
    int ranks_;
    std::vector<std::string> hosts_;
    std::vector<int> ruleHolders_;
    std::vector<int64_t> clockOffsetUs_;  // by rank: this clock minus the rank's
    std::vector<int64_t> clockErrorUs_;
    LocalNodes own_;
};

// A serving rank (not 0): carries out rank 0's requests on its block of
// `count` nodes until rank 0 says quit (serve.cpp). With a `staging` folder
// its nodes write there (see gather.h), and after the quit it sends their
// files to rank 0 (file_transfer.h) and removes the folder. `holdsRules`:
// it loads the loss and partition rules into its network (and records
// their drops there), and takes them out at the end. Returns 0, or 1 when
// a collective failed.
int serve(std::size_t count, MPI_Comm comm, const std::filesystem::path& staging, bool holdsRules = false);

}  // namespace palaver::lab::mpi
