// Rank 0's side of palaver-lab-mpi: RankNodes, the node host that keeps
// its own block of nodes in this process and turns every call on another
// rank's node into a request to that rank and its reply.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "mpi/clock_sync.h"
#include "mpi/ranks.h"
#include "mpi/spread.h"
#include "net/drop_watch.h"

namespace palaver::lab::mpi {

// The body's order matters: the clock vectors are sized only once MPI_Comm_size has given the real
// rank count, every serving rank's clock is set before any node starts, and the usage gather is a
// collective that every rank must already be waiting to join.
RankNodes::RankNodes(std::size_t count, MPI_Comm comm, std::vector<std::string> hosts,
                     std::chrono::steady_clock::time_point start, std::vector<int> ruleHolders)
    : count_(count),
      comm_(comm),
      ranks_(1),
      hosts_(std::move(hosts)),
      ruleHolders_(std::move(ruleHolders)),
      own_(count, start) {
    MPI_Comm_size(comm_, &ranks_);
    // Indexed by rank; entry 0, this rank's own, stays 0 because this clock is the one the others
    // are measured against.
    clockOffsetUs_.assign(static_cast<std::size_t>(ranks_), 0);
    clockErrorUs_.assign(static_cast<std::size_t>(ranks_), 0);
    // One rank after another, by request and reply round trips, so each serving rank must already
    // be taking requests; rank 0 is skipped.
    for (int r = 1; r < ranks_; ++r) setClock(r, start);
    // A launcher that binds each rank to a core (mpirun does by default for
    // up to two ranks) leaves all of a rank's receive threads one core.
    for (const ProcessUsage& p : gatherUsage()) {
        // A core count of 0 gives no warning.
        if (p.cpus > 0 && p.cpus < p.hostCpus) {
            std::fprintf(stderr,
                         "palaver-lab-mpi: rank %d on host %s may run on %d of its %d cores, which all its nodes' "
                         "receive threads share (mpirun --bind-to none lets them use every core)\n",
                         p.rank, p.host.c_str(), p.cpus, p.hostCpus);
        }
    }
}

// The same spreading that Server::carryOut checks each request against, so both sides agree on
// which rank holds node i.
int RankNodes::rankOf(std::size_t i) const { return rankOfNode(i, count_, ranks_); }

void RankNodes::setClock(int rank, std::chrono::steady_clock::time_point start) {
    // The clock exchange goes through callRank, so an Error reply or a reply that is not a whole
    // message throws here and ends the construction.
    const ClockSetting set = mpi::setClock([&](const Message& q) { return callRank(rank, q); }, start);
    clockOffsetUs_[static_cast<std::size_t>(rank)] = set.offsetUs;
    clockErrorUs_[static_cast<std::size_t>(rank)] = set.errorUs;
}

namespace {

// A rank's records of `op` (stamps, drops), fetched in pieces: each request
// asks from the count so far, each reply gives the total and the next
// piece in text 0 of its `texts`, for `decode`. `first` sees the first
// reply.
template <typename Record, typename Ask, typename Decode, typename First>
std::vector<Record> fetchPieces(int rank, Op op, std::size_t texts, const char* what, Ask ask, Decode decode,
                                First first) {
    // Pieces are appended in order; each request's values[0] is the count already decoded. For
    // example, a total of 250000 with AcceptsPerReply 100000 takes requests from 0, 100000 and
    // 200000.
    std::vector<Record> theirs;
    int64_t total = 0;
    do {
        Message q;
        q.op = op;
        q.values[0] = static_cast<int64_t>(theirs.size());
        const Message answer = ask(q);
        // Only the first request asks from 0, since `theirs` only grows; `first` sees that reply
        // before its text count is checked below.
        if (q.values[0] == 0) first(answer);
        total = answer.values[0];
        std::string error;
        const std::size_t before = theirs.size();
        // The text count is checked before text 0 is read; a partly decoded piece still throws.
        if (answer.texts.size() != texts || !decode(answer.texts[0], theirs, error)) {
            throw std::runtime_error("rank " + std::to_string(rank) + " sent " + what + " that are not whole: " + error);
        }
        // A reply that adds nothing while records remain would loop forever, so it throws instead.
        if (theirs.size() == before && static_cast<int64_t>(theirs.size()) < total) {
            throw std::runtime_error("rank " + std::to_string(rank) + " sent none of the " + std::to_string(total) +
                                     " " + what + " it holds");
        }
    } while (static_cast<int64_t>(theirs.size()) < total);
    return theirs;
}

}  // namespace

// Rank 0's own stamps and every serving rank's, fetched in pieces. A stamp
// of a node the rank does not hold is refused with the rest of that rank's.
std::optional<std::vector<AcceptStamp>> RankNodes::accepts() const {
    // An absent list from this rank counts as none, so this method always returns a value.
    std::vector<AcceptStamp> all = own_.accepts().value_or(std::vector<AcceptStamp>{});
    for (int r = 1; r < ranks_; ++r) {
        const std::vector<AcceptStamp> theirs = fetchPieces<AcceptStamp>(
            r, Op::Accepts, 1, "acceptance stamps", [&](const Message& q) { return callRank(r, q); }, decodeAccepts,
            [](const Message&) {});
        for (const AcceptStamp& a : theirs) {
            // The bound is checked first so that rankOf never sees a node past the run; the
            // message numbers nodes from 1.
            if (a.node >= count_ || rankOf(a.node) != r) {
                throw std::runtime_error("rank " + std::to_string(r) + " sent a stamp of node " +
                                         std::to_string(a.node + 1) + ", which it does not hold");
            }
        }
        all.insert(all.end(), theirs.begin(), theirs.end());
    }
    return all;
}

// Every other network's rank that holds for it takes the same request; the
// first that cannot carry it out names itself and its host.
std::string RankNodes::askEveryHolder(Op op, const std::string& text) {
    Message q;
    q.op = op;
    q.texts = {text};
    // Holders are asked in ruleHolders_ order, and the first refusal returns at once: the holders
    // before it have carried the request out, and those after it were never asked.
    for (int r : ruleHolders_) {
        const Message answer = callRank(r, q);
        // An empty text list or an empty text 0 both count as carried out.
        if (!answer.texts.empty() && !answer.texts[0].empty()) {
            return "rank " + std::to_string(r) + " on host " + hosts_[static_cast<std::size_t>(r)] + ": " +
                   answer.texts[0];
        }
    }
    return "";
}

std::string RankNodes::applyRulesElsewhere(const RuleSet& rules) { return askEveryHolder(Op::Rules, encodeRules(rules)); }

// The first reply of each holder carries its counter, overruns and whether
// it recorded at all.
DropTally RankNodes::dropsElsewhere() {
    DropTally tally;
    for (int r : ruleHolders_) {
        // Counted before the fetch; a holder whose fetch throws ends the whole tally.
        ++tally.networks;
        NetworkDrops theirs;
        const auto first = [&](const Message& answer) {
            // A negative counter marks it unread; its reason is in text 1.
            if (answer.values[1] < 0) {
                theirs.counted.reset();
                // The sizes are guarded because `first` runs before fetchPieces checks for three
                // texts.
                theirs.counterError = "rank " + std::to_string(r) + ": " +
                                      (answer.texts.size() > 1 ? answer.texts[1] : std::string("no reason"));
            } else {
                theirs.counted = static_cast<uint64_t>(answer.values[1]);
            }
            // A negative overrun count is taken as 0.
            theirs.overruns = static_cast<uint64_t>(std::max<int64_t>(0, answer.values[2]));
            theirs.recorded = answer.values[3] != 0;
            theirs.reason = answer.texts.size() > 2 ? answer.texts[2] : "rank " + std::to_string(r);
        };
        theirs.records = fetchPieces<DropRecord>(
            r, Op::Drops, 3, "drop records", [&](const Message& q) { return callRank(r, q); }, decodeDrops, first);
        tally.add(theirs);
    }
    return tally;
}

std::string RankNodes::holdElsewhere(const std::string& description) { return askEveryHolder(Op::Hold, description); }

std::string RankNodes::changeDelaysElsewhere(const std::string& change) { return askEveryHolder(Op::Delays, change); }

// The first reply of each holder carries its account.
std::vector<std::pair<int, delay::HoldFacts>> RankNodes::holdsElsewhere() {
    std::vector<std::pair<int, delay::HoldFacts>> all;
    for (int r : ruleHolders_) {
        delay::HoldFacts facts;
        const auto first = [&](const Message& answer) {
            std::string error;
            // Anything but exactly two texts gives no account, with an empty reason.
            const auto decoded = answer.texts.size() == 2 ? decodeHoldFacts(answer.texts[1], error) : std::nullopt;
            if (!decoded) throw std::runtime_error("rank " + std::to_string(r) + " sent no account of its holder: " + error);
            facts = *decoded;
        };
        std::vector<delay::DatagramRecord> records = fetchPieces<delay::DatagramRecord>(
            r, Op::HoldEnd, 2, "hold records", [&](const Message& q) { return callRank(r, q); }, decodeHolds, first);
        for (const delay::DatagramRecord& d : records) {
            // delay::NoNode stands for no node at either end; any other end must be a node of this
            // run.
            if ((d.from != delay::NoNode && d.from >= count_) || (d.to != delay::NoNode && d.to >= count_)) {
                throw std::runtime_error("rank " + std::to_string(r) + " sent a hold record of a node the run does not have");
            }
        }
        // The account travels without its records, so they are put back here and the lateness is
        // worked out from them on this rank.
        facts.report.records = std::move(records);
        facts.report.lateness = delay::latenessOf(facts.report.records);
        all.emplace_back(r, std::move(facts));
    }
    return all;
}

std::vector<ProcessUsage> RankNodes::processes() const { return gatherUsage(); }

// Every rank's CPU time and peak memory in one gather.
std::vector<ProcessUsage> RankNodes::gatherUsage() const {
    // The serving ranks wait for each command in a broadcast (Server::nextCommand), so the
    // announcement has to come first; only then do they all give their rows.
    announce(comm_, ranks_, Command::Usage);
    const std::vector<UsageRow> rows = gatherUsageRows(comm_, ranks_);
    std::vector<ProcessUsage> out;
    for (int r = 0; r < ranks_; ++r) {
        const auto k = static_cast<std::size_t>(r);
        ProcessUsage u;
        u.rank = r;
        // A rank with no known host gets an empty name.
        u.host = k < hosts_.size() ? hosts_[k] : "";
        // The rank's block size: its own first node subtracted from the next rank's.
        u.nodes = firstNodeOf(r + 1, count_, ranks_) - firstNodeOf(r, count_, ranks_);
        u.cpuMs = rows[k][0];
        u.peakRssKib = rows[k][1];
        u.cpus = static_cast<int>(rows[k][2]);
        u.hostCpus = static_cast<int>(rows[k][3]);
        u.clockOffsetUs = clockOffsetUs_[k];
        u.clockErrorUs = clockErrorUs_[k];
        out.push_back(u);
    }
    return out;
}

Message RankNodes::call(std::size_t i, Message request) const {
    // The node is written into every request here; the serving rank refuses a node it does not
    // hold.
    request.node = static_cast<int32_t>(i);
    return callRank(rankOf(i), request);
}

// A blocking send, then a wait for the reply with ReplyTag from that same rank: there is only one
// request at a time per call.
Message RankNodes::callRank(int rank, const Message& request) const {
    send(comm_, rank, RequestTag, request);
    std::string error;
    const auto answer = receive(comm_, rank, ReplyTag, error);
    if (!answer) throw std::runtime_error("rank " + std::to_string(rank) + " answered badly: " + error);
    // An Error reply becomes an exception, with text 0 as its reason when there is one.
    if (answer->op == Op::Error) {
        throw std::runtime_error("rank " + std::to_string(rank) + ": " +
                                 (answer->texts.empty() ? std::string("no reason") : answer->texts[0]));
    }
    return *answer;
}

int RankNodes::start(std::size_t i, const std::string& ip, int port, const std::string& dir, uint32_t seed,
                     int32_t& id, std::string& error) {
    // Nodes of rank 0's own block never leave this process.
    if (rankOf(i) == 0) return own_.start(i, ip, port, dir, seed, id, error);
    Message q;
    q.op = Op::Start;
    q.values[0] = port;
    // The 32-bit seed fits a 64-bit value without loss, and the serving side casts it back.
    q.values[1] = seed;
    q.texts = {ip, dir};
    const Message r = call(i, q);
    // As on this rank: the identity only of a node that started.
    if (r.values[0] == 0) id = static_cast<int32_t>(r.values[1]);
    // The reason is taken whenever the reply has a text, even when it is empty.
    if (!r.texts.empty()) error = r.texts[0];
    // values[0] is the start's result; 0 means the node started.
    return static_cast<int>(r.values[0]);
}

void RankNodes::join(std::size_t i, const std::string& ip, int port) {
    if (rankOf(i) == 0) return own_.join(i, ip, port);
    Message q;
    q.op = Op::Join;
    q.values[0] = port;
    q.texts = {ip};
    call(i, q);
}

int32_t RankNodes::type(std::size_t i, const std::string& text) {
    if (rankOf(i) == 0) return own_.type(i, text);
    Message q;
    q.op = Op::Type;
    q.texts = {text};
    return static_cast<int32_t>(call(i, q).values[0]);
}

void RankNodes::leaveRing(std::size_t i) {
    if (rankOf(i) == 0) return own_.leaveRing(i);
    Message q;
    q.op = Op::LeaveRing;
    call(i, q);
}

void RankNodes::crash(std::size_t i) {
    if (rankOf(i) == 0) return own_.crash(i);
    Message q;
    q.op = Op::Crash;
    call(i, q);
}

bool RankNodes::stop(std::size_t i) {
    if (rankOf(i) == 0) return own_.stop(i);
    Message q;
    q.op = Op::Stop;
    return call(i, q).values[0] != 0;
}

void RankNodes::nudgeStop(std::size_t i) {
    if (rankOf(i) == 0) return own_.nudgeStop(i);
    Message q;
    q.op = Op::NudgeStop;
    call(i, q);
}

NodeCounters RankNodes::counters(std::size_t i, bool withCpu) const {
    if (rankOf(i) == 0) return own_.counters(i, withCpu);
    Message q;
    q.op = Op::Counters;
    // A flag travels as 0 or 1.
    q.values[0] = withCpu ? 1 : 0;
    const Message r = call(i, q);
    NodeCounters c;
    // The value order matches the serving side's Counters reply: sent, received, join state, chat
    // sequence, running and CPU ms.
    c.sent = static_cast<uint64_t>(r.values[0]);
    c.received = static_cast<uint64_t>(r.values[1]);
    c.joinState = static_cast<int32_t>(r.values[2]);
    c.chatSequence = static_cast<int32_t>(r.values[3]);
    c.running = r.values[4] != 0;
    c.cpuMs = r.values[5];
    return c;
}

// Every rank's own sum, added up by one reduction.
uint64_t RankNodes::activity() const {
    const uint64_t mine = own_.activity();
    // With no other ranks there is nothing to announce and no one to join the reduction.
    if (ranks_ == 1) return mine;
    announce(comm_, ranks_, Command::Activity);
    // Each serving rank adds its nodes' activity and, when it has a latency holder, the datagrams
    // held in it.
    return sumActivity(comm_, mine);
}

bool RankNodes::holds(std::size_t i, const std::string& originator, int32_t sequence) const {
    if (rankOf(i) == 0) return own_.holds(i, originator, sequence);
    Message q;
    q.op = Op::Holds;
    // The sequence goes in values[0] and the originator in text 0, the layout Server::onNode
    // checks.
    q.values[0] = sequence;
    q.texts = {originator};
    return call(i, q).values[0] != 0;
}

std::size_t RankNodes::memberCount(std::size_t i) const {
    if (rankOf(i) == 0) return own_.memberCount(i);
    Message q;
    q.op = Op::MemberCount;
    return static_cast<std::size_t>(call(i, q).values[0]);
}

std::string RankNodes::table(std::size_t i) const {
    if (rankOf(i) == 0) return own_.table(i);
    Message q;
    q.op = Op::Table;
    const Message r = call(i, q);
    // A reply without a text reads as an empty table.
    return r.texts.empty() ? std::string() : r.texts[0];
}

NodeSite RankNodes::site(std::size_t i) const {
    // Worked out on this rank alone, with no request; the host is empty when the rank has no known
    // name.
    const int rank = rankOf(i);
    return NodeSite{rank, static_cast<std::size_t>(rank) < hosts_.size() ? hosts_[static_cast<std::size_t>(rank)] : ""};
}

}  // namespace palaver::lab::mpi
