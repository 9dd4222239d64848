// A serving rank (not 0): carries out rank 0's requests on its own block of
// nodes, and on its network's loss and partition rules and latency holder
// where it holds them, and joins rank 0's collective commands, until rank 0
// says quit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "mpi/channel.h"
#include "mpi/clock_sync.h"
#include "mpi/commands.h"
#include "mpi/file_transfer.h"
#include "mpi/gather.h"
#include "mpi/ranks.h"
#include "mpi/spread.h"
#include "net/drop_watch.h"
#include "net/network.h"
#include "net/rules.h"
#include "run/latency_run.h"

namespace palaver::lab::mpi {

namespace {

// The loss and partition rules of a rank that holds them for its network:
// its own record of their drops, stamped from the run's zero.
struct RankRules {
    DropWatch drops;
    bool loaded = false;
};

class Server {
public:
    Server(std::size_t count, MPI_Comm comm, int rank, int ranks, std::filesystem::path staging, bool holdsRules);
    // The network outlives the run: the rules go out with the server,
    // before its log and nodes end.
    ~Server() {
        if (rules_) takeRulesOut("palaver-lab-mpi");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until rank 0 says quit; 0, or 1 on a command it does not know.
    int run();

private:
    // Carries out rank 0's requests until its next collective command
    // comes, and returns that command.
    int64_t nextCommand();
    // After the quit: with a staging folder, the nodes' files to rank 0.
    int quit();

    // Carries out one request on this rank's own nodes (or its network's
    // rules, when it holds them).
    Message carryOut(const Message& q);
    Message onNode(std::size_t i, const Message& q);
    // With a staging folder, the node writes there instead of into the
    // run folder.
    Message startNode(std::size_t i, const Message& q);
    Message setZero(const Message& q);
    Message accepts(const Message& q);
    Message loadRules(const Message& q);
    Message drops(const Message& q);
    Message hold(const Message& q);
    Message changeDelays(const Message& q);
    Message holdEnd(const Message& q);

    std::size_t count_;
    MPI_Comm comm_;
    int rank_;
    int ranks_;
    std::filesystem::path staging_;
    std::unique_ptr<LocalNodes> nodes_;
    // Declared after the nodes: ends first.
    std::unique_ptr<RankRules> rules_;
    // The network's latency holder, once rank 0 asked for one; and its
    // records and account once the nodes stopped.
    std::unique_ptr<LatencyRun> latency_;
    std::optional<delay::HoldFacts> held_;
    std::chrono::steady_clock::time_point zero_{};
    std::chrono::steady_clock::time_point lastWork_ = std::chrono::steady_clock::now();
};

Server::Server(std::size_t count, MPI_Comm comm, int rank, int ranks, std::filesystem::path staging, bool holdsRules)
    : count_(count),
      comm_(comm),
      rank_(rank),
      ranks_(ranks),
      staging_(std::move(staging)),
      // Stamps count from the run's zero, which rank 0 sets on this rank's
      // clock before any node starts (Op::Zero); until then, from the
      // clock's own epoch, so that a stamp taken without it stands out.
      nodes_(std::make_unique<LocalNodes>(count, std::chrono::steady_clock::time_point{})),
      rules_(holdsRules ? std::make_unique<RankRules>() : nullptr) {}

int Server::run() {
    for (;;) {
        const int64_t command = nextCommand();
        if (command == static_cast<int64_t>(Command::Quit)) return quit();
        if (command == static_cast<int64_t>(Command::Usage)) {
            giveUsageRow(comm_);
            continue;
        }
        if (command != static_cast<int64_t>(Command::Activity)) {
            std::fprintf(stderr, "palaver-lab-mpi: rank %d: unknown command %lld from rank 0\n", rank_,
                         static_cast<long long>(command));
            return 1;
        }
        // A datagram on its way in this network's holder is activity too.
        addActivity(comm_, nodes_->activity() + (latency_ ? latency_->activity() : 0));
    }
}

// Busy for a moment after each request (the executor's requests come in
// runs, each one a round trip after the last), then short sleeps while
// rank 0 has nothing to ask. The moment is kept short: rank 0 polls the
// overlay every 2 ms, and a rank that stayed busy between its polls would
// take a core from the nodes' receive threads.
int64_t Server::nextCommand() {
    int64_t command = 0;
    MPI_Request collective;
    MPI_Ibcast(&command, 1, MPI_INT64_T, 0, comm_, &collective);
    for (int done = 0;;) {
        MPI_Test(&collective, &done, MPI_STATUS_IGNORE);
        if (done) break;
        int waiting = 0;
        MPI_Iprobe(0, RequestTag, comm_, &waiting, MPI_STATUS_IGNORE);
        if (waiting) {
            std::string error;
            const auto q = receive(comm_, 0, RequestTag, error);
            send(comm_, 0, ReplyTag, q ? carryOut(*q) : failure(error));
            lastWork_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastWork_ < std::chrono::microseconds(100)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    MPI_Wait(&collective, MPI_STATUS_IGNORE);  // done already: returns at once
    lastWork_ = std::chrono::steady_clock::now();
    return command;
}

int Server::quit() {
    if (staging_.empty()) return 0;
    // Every node's files closed before they travel.
    nodes_.reset();
    sendFiles(comm_, staging_);
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    return 0;
}

Message Server::carryOut(const Message& q) {
    // Requests to the rank rather than to one of its nodes.
    switch (q.op) {
    case Op::Rules: return loadRules(q);
    case Op::Drops: return drops(q);
    case Op::Hold: return hold(q);
    case Op::Delays: return changeDelays(q);
    case Op::HoldEnd: return holdEnd(q);
    case Op::Clock: return clockReading();
    case Op::Zero: return setZero(q);
    case Op::Accepts: return accepts(q);
    default: break;
    }
    const auto i = static_cast<std::size_t>(q.node);
    if (i >= count_ || rankOfNode(i, count_, ranks_) != rank_) {
        return failure("node " + std::to_string(i + 1) + " is not held by rank " + std::to_string(rank_));
    }
    return onNode(i, q);
}

Message Server::onNode(std::size_t i, const Message& q) {
    LocalNodes& nodes = *nodes_;
    Message r = reply();
    const auto needTexts = [&](std::size_t n) { return q.texts.size() == n; };
    switch (q.op) {
    case Op::Start:
        return startNode(i, q);
    case Op::Join:
        if (!needTexts(1)) return failure("join: wants the contact's address");
        nodes.join(i, q.texts[0], static_cast<int>(q.values[0]));
        return r;
    case Op::Type:
        if (!needTexts(1)) return failure("type: wants the line");
        r.values[0] = nodes.type(i, q.texts[0]);
        return r;
    case Op::LeaveRing:
        nodes.leaveRing(i);
        return r;
    case Op::Crash:
        nodes.crash(i);
        return r;
    case Op::Stop:
        r.values[0] = nodes.stop(i) ? 1 : 0;
        return r;
    case Op::NudgeStop:
        nodes.nudgeStop(i);
        return r;
    case Op::Counters: {
        const NodeCounters c = nodes.counters(i, q.values[0] != 0);
        r.values = {static_cast<int64_t>(c.sent), static_cast<int64_t>(c.received), c.joinState, c.chatSequence,
                    c.running ? 1 : 0, c.cpuMs};
        return r;
    }
    case Op::Holds:
        if (!needTexts(1)) return failure("holds: wants the originator");
        r.values[0] = nodes.holds(i, q.texts[0], static_cast<int32_t>(q.values[0])) ? 1 : 0;
        return r;
    case Op::MemberCount:
        r.values[0] = static_cast<int64_t>(nodes.memberCount(i));
        return r;
    case Op::Table:
        r.texts.push_back(nodes.table(i));
        return r;
    default:
        return failure("a reply is not a request");
    }
}

Message Server::startNode(std::size_t i, const Message& q) {
    if (q.texts.size() != 2) return failure("start: wants an address and a folder");
    std::string dir = q.texts[1];
    if (!staging_.empty()) {
        const std::filesystem::path local = stagedFolder(staging_, dir);
        std::error_code ec;
        std::filesystem::create_directories(local, ec);
        if (ec) return failure("start: cannot make " + local.string() + ": " + ec.message());
        dir = local.string();
    }
    Message r = reply();
    int32_t id = 0;
    std::string error;
    r.values[0] = nodes_->start(i, q.texts[0], static_cast<int>(q.values[0]), dir, static_cast<uint32_t>(q.values[1]),
                                id, error);
    r.values[1] = id;
    r.texts.push_back(error);
    return r;
}

Message Server::setZero(const Message& q) {
    const std::chrono::steady_clock::time_point zero = zeroOf(q);
    zero_ = zero;
    nodes_->setZero(zero);
    if (rules_ && !rules_->drops.settled()) {
        // Bound before any rule drops, its stamps from the run's zero.
        const std::string reason = rules_->drops.open(zero);
        if (!reason.empty()) rules_->drops.explain("rank " + std::to_string(rank_) + ": " + reason);
    }
    return reply();
}

Message Server::accepts(const Message& q) {
    const std::vector<AcceptStamp> stamps = nodes_->accepts().value_or(std::vector<AcceptStamp>{});
    const auto from = static_cast<std::size_t>(std::max<int64_t>(0, q.values[0]));
    Message r = reply();
    r.values[0] = static_cast<int64_t>(stamps.size());
    r.texts.push_back(encodeAccepts(stamps, from, AcceptsPerReply));
    return r;
}

Message Server::loadRules(const Message& q) {
    if (!rules_) return failure("rank " + std::to_string(rank_) + " holds no rules for its network");
    std::string error;
    const auto set = q.texts.size() == 1 ? decodeRules(q.texts[0], error) : std::nullopt;
    if (!set) return failure("rules: " + (error.empty() ? std::string("wants the rules") : error));
    RuleSet local = *set;
    // Logged only where this rank's log listens.
    if (!rules_->drops.listening()) local.logGroup = 0;
    const std::string reason = applyRuleset(local);
    rules_->loaded = rules_->loaded || reason.empty();
    Message r = reply();
    r.texts.push_back(reason);
    return r;
}

// The first request ends the log (no rule drops any more); the later ones
// take the rest of its records.
Message Server::drops(const Message& q) {
    if (!rules_) return failure("rank " + std::to_string(rank_) + " holds no rules for its network");
    const NetworkDrops& d = rules_->drops.finish(rules_->loaded);
    const auto from = static_cast<std::size_t>(std::max<int64_t>(0, q.values[0]));
    Message r = reply();
    r.values = {static_cast<int64_t>(d.records.size()),
                d.counted ? static_cast<int64_t>(*d.counted) : -1,
                static_cast<int64_t>(d.overruns),
                rules_->drops.listening() ? 1 : 0,
                0,
                0};
    r.texts = {encodeDrops(d.records, from, AcceptsPerReply), d.counterError, d.reason};
    return r;
}

Message Server::hold(const Message& q) {
    if (!rules_) return failure("rank " + std::to_string(rank_) + " holds nothing for its network");
    if (q.texts.size() != 1) return failure("hold: wants the holder's description");
    Message r = reply();
    if (latency_) {
        r.texts.push_back("rank " + std::to_string(rank_) + " holds already");
        return r;
    }
    auto latency = std::make_unique<LatencyRun>();
    // The holder's stamps count from the run's zero, as the drops' do.
    std::string reason = latency->start(q.texts[0], zero_);
    if (reason.empty()) latency_ = std::move(latency);
    r.texts.push_back(reason);
    return r;
}

Message Server::changeDelays(const Message& q) {
    if (!latency_) return failure("rank " + std::to_string(rank_) + " holds no datagrams");
    if (q.texts.size() != 1) return failure("delays: wants the change");
    Message r = reply();
    r.texts.push_back(latency_->change(q.texts[0]));
    return r;
}

// The first request lets go of what is held and stops the holder; the
// later ones take the rest of its records.
Message Server::holdEnd(const Message& q) {
    if (!latency_) return failure("rank " + std::to_string(rank_) + " holds no datagrams");
    if (!held_) {
        latency_->beforeStop();
        held_ = latency_->finish(1);
    }
    const std::vector<delay::DatagramRecord>& records = held_->report.records;
    const auto from = static_cast<std::size_t>(std::max<int64_t>(0, q.values[0]));
    Message r = reply();
    r.values[0] = static_cast<int64_t>(records.size());
    r.texts = {encodeHolds(records, from, AcceptsPerReply), encodeHoldFacts(*held_)};
    return r;
}

}  // namespace

int serve(std::size_t count, MPI_Comm comm, const std::filesystem::path& staging, bool holdsRules) {
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    const std::size_t own = firstNodeOf(rank + 1, count, ranks) - firstNodeOf(rank, count, ranks);
    const std::string limit = raiseFileLimitForNodes(own);
    if (!limit.empty()) std::fprintf(stderr, "palaver-lab-mpi: rank %d: %s\n", rank, limit.c_str());
    Server server(count, comm, rank, ranks, staging, holdsRules);
    return server.run();
}

}  // namespace palaver::lab::mpi
