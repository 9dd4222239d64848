/*
 * Plays a scenario's steps one after another against the node host, and fills the run's log with
 * each step, phase, line, snapshot, network change, latency change and churn session. Each step
 * first waits for its trigger and then runs its action's handler. Every wait goes through pump,
 * which runs the background work: pending joins and typed lines are watched until they are
 * through, periodic snapshots are taken, and churn events that are due are run. Contacts, typists
 * and churn each draw from their own generator, seeded from the run's seed. Progress keeps one
 * self-overwriting counter line on stderr, and only when stderr is a terminal.
 */
#include "run/timeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "analyze/analyze_model.h"
#include "delay/model_record.h"
#include "run/churn.h"
#include "run/latency_fields.h"
#include "run/network_plan.h"
#include "run/record_json.h"
#include "run/seeds.h"

namespace palaver::lab {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Items must not be empty, because size() - 1 would wrap. Each caller checks for that before it
// draws.
template <typename T>
const T& drawFrom(const std::vector<T>& items, std::mt19937_64& random) {
    std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
    return items[pick(random)];
}

}  // namespace

// Whether stderr is a terminal is decided once here. When it is not, show prints nothing.
Progress::Progress(const RunClock& clock) : clock_(clock), tty_(::isatty(STDERR_FILENO) == 1) {}

void Progress::show(const std::string& phase, std::size_t done, std::size_t all) {
    if (!tty_) return;
    const auto now = clock_.now();
    // Redraws are limited to one every 100 ms, but the final count (done == all) is always drawn.
    // For example, 3 / 50 at 40 ms after the last draw is skipped, while 50 / 50 is printed at
    // once.
    if (shown_ && done != all && now - last_ < milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // The carriage return and the erase-line sequence make each count overwrite the one before it
    // on the same line.
    std::fprintf(stderr, "\r\033[K%s %zu / %zu", phase.c_str(), done, all);
    std::fflush(stderr);
}

// Erases the counter line only if something was drawn, so that nothing is erased when stderr is
// not a terminal.
void Progress::clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

// Each generator is seeded with its own Choice, so a different number of draws of one kind does
// not shift the draws of another kind. The delay model covers all of the scenario's nodes and
// groups. changeLatency later replaces it as a whole.
Timeline::Timeline(const Scenario& scenario, std::filesystem::path out, RunClock& clock, NodeHost& nodes,
                   std::vector<Slot> slots, std::optional<Address> contact, RunNetwork network)
    : s_(scenario),
      out_(std::move(out)),
      clock_(clock),
      nodes_(nodes),
      slots_(std::move(slots)),
      contact_(std::move(contact)),
      network_(std::move(network)),
      contacts_(generatorFor(s_.seed, Choice::Contacts)),
      typists_(generatorFor(s_.seed, Choice::Typists)),
      churn_(generatorFor(s_.seed, Choice::Churn)),
      progress_(clock),
      delays_(std::make_shared<const delay::NetworkModel>(s_.latency, static_cast<std::size_t>(s_.nodes),
                                                          s_.groupMembers(), s_.seed, s_.coordinates)) {}

// ---------------------------------------------------------------------------
// Steps

bool Timeline::play() {
    // Stops at the first step whose action fails, and then returns false without waiting for the
    // joins and lines that are still pending.
    for (std::size_t k = 0; k < s_.steps.size(); ++k) {
        if (!playStep(k)) return false;
    }
    // Whatever is still being watched, before the end's look at the tables.
    waitJoins();
    waitLines();
    return true;
}

bool Timeline::playStep(std::size_t k) {
    const ScenarioStep& step = s_.steps[k];
    // A periodic snapshot whose `until` names this step is dropped before the step waits. Its last
    // copy is therefore the one taken before this step began.
    std::erase_if(periodic_, [&](const PeriodicSnapshot& p) { return p.until == step.name; });
    beginPhase(step.name);
    const ActionInfo& action = actionInfo(step.action);
    Json record = Json{{"name", step.name}, {"do", action.name}};
    if (action.takesGroup) record["group"] = step.group;
    // start_ms marks the start of the trigger's wait, action_ms the end of that wait, and end_ms
    // the end of the action. end_ms also becomes previousEnd_, which the next step's After trigger
    // counts from.
    record["start_ms"] = ms();
    waitTrigger(step, record);
    record["action_ms"] = ms();
    const bool done = action.run(*this, step, k, record);
    previousEnd_ = ms();
    record["end_ms"] = previousEnd_;
    log_.steps.push_back(record);
    endPhase();
    return done;
}

// After counts from the previous step's end, and At counts from the start of the run. For example,
// with a previous end at 4200 ms, "after 1000" waits until 5200. "At 1000" at that same moment
// does not wait at all.
void Timeline::waitTrigger(const ScenarioStep& step, Json& record) {
    switch (step.trigger.kind) {
    case Trigger::Kind::After:
        waitUntil(previousEnd_ + step.trigger.ms);
        break;
    case Trigger::Kind::At:
        waitUntil(step.trigger.ms);
        break;
    case Trigger::Kind::Quiet:
        record["waited"] = waitQuiet(step.trigger.withinMs) ? "quiet" : "bound";
        break;
    case Trigger::Kind::Members: {
        const bool reached = waitMembers(step.trigger);
        record["waited"] = reached ? "members" : "bound";
        // log_.hold is overwritten by each Members trigger, so only the last such wait is kept.
        log_.hold = Json{{"members", step.trigger.members}, {"reached", reached}, {"end_ms", ms()}};
        break;
    }
    }
}

void Timeline::beginPhase(const std::string& name) { phase_ = Json{{"name", name}, {"start_ms", ms()}}; }

// RUSAGE_SELF covers the whole process and RUSAGE_THREAD only the calling thread, which is the
// lab's own thread. On Linux, ru_maxrss is given in KiB.
void Timeline::endPhase() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    rusage own{};
    ::getrusage(RUSAGE_THREAD, &own);
    phase_["end_ms"] = ms();
    phase_["cpu_ms"] = rusageCpuMs(usage);
    phase_["peak_rss_kib"] = usage.ru_maxrss;
    phase_["lab_thread_cpu_ms"] = rusageCpuMs(own);
    // Where other processes hold nodes: each one's CPU time and peak memory
    // so far, read at the same moment.
    const std::vector<ProcessUsage> processes = nodes_.processes();
    if (!processes.empty()) {
        Json ranks = Json::array();
        for (const ProcessUsage& p : processes) {
            ranks.push_back(Json{{"rank", p.rank}, {"cpu_ms", p.cpuMs}, {"peak_rss_kib", p.peakRssKib}});
        }
        phase_["ranks"] = ranks;
    }
    // The machine's 1-minute load average at the phase's end: what else
    // competed with the nodes for the cores (timing figures such as the hop
    // count of a line's first copy depend on it).
    double load[1] = {0};
    // getloadavg returns how many samples it filled in. The figure is recorded only when it filled
    // in the one that was asked for.
    if (::getloadavg(load, 1) == 1) phase_["load_average"] = load[0];
    log_.phases.push_back(phase_);
    progress_.clear();
}

void Timeline::lookAtEnd() {
    // Takes the end health without writing tables. The "end" rows come below.
    log_.endHealth = health("end", "", false);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        for (const Life& life : slots_[i].lives) {
            // A live life reads its counters now. An ended life uses the counters saved when it
            // ended, so each life of each slot gets an "end" row.
            const std::optional<NodeCounters> c = life.fate == Fate::Alive ? nodes_.counters(i, true) : life.last;
            load_.add("end", i, life.number, slots_[i].address.key(), c);
        }
    }
}

void Timeline::stopAll() {
    // With no churn events and no periodic snapshots left, the final pump below runs neither of
    // them.
    events_.clear();
    periodic_.clear();
    const std::vector<std::size_t> nodes = live();
    // One stop datagram to each first, so that the threads end side by side.
    for (std::size_t i : nodes) nodes_.nudgeStop(i);
    std::size_t done = 0;
    for (std::size_t i : nodes) {
        // stopForced is set when the node host reports that the node did not stop on its own.
        slots_[i].lives.back().stopForced = !nodes_.stop(i);
        progress_.show("stop", ++done, nodes.size());
    }
    // Joins still pending end with the nodes; the lines' watches close.
    joins_.clear();
    pump();
}

// ---------------------------------------------------------------------------
// Waits and the background

// The background: joins and lines watched until they are through, periodic
// snapshots and churn events that are due. Not re-entered from the actions
// it runs.
void Timeline::pump() {
    if (pumping_) return;
    pumping_ = true;
    // Activity is read once, so that every join and line in this pass is judged against the same
    // reading.
    const uint64_t now = activity();
    std::erase_if(joins_, [&](PendingJoin& p) { return pumpJoin(p, now); });
    std::erase_if(watches_, [&](LineWatch& w) { return pumpLine(w, now); });
    pumpSnapshots();
    // events_ is kept sorted by due time by startChurn, so the front is the earliest event. The
    // event is copied before it is erased. The loop checks the clock again, so events that fall
    // due while one of them runs are also run in this pass.
    while (!events_.empty() && events_.front().dueMs <= ms()) {
        const ChurnEvent e = events_.front();
        events_.erase(events_.begin());
        runChurnEvent(e);
    }
    pumping_ = false;
}

// One look at a pending join; true once it is through (joined or failed).
bool Timeline::pumpJoin(PendingJoin& p, uint64_t now) {
    Slot& slot = slots_[p.slot];
    Life& life = slot.lives.back();
    // A life that ended while its join was pending is given up with the reason "ended".
    if (life.fate != Fate::Alive) {
        life.join = JoinOutcome::Failed;
        life.joinGivenUpMs = ms();
        life.joinGivenUpBy = {"ended"};
        return true;
    }
    const NodeCounters c = nodes_.counters(p.slot, false);
    // A join counts as through only when the node reports JoinedAsNewcomer and also holds its own
    // greeting, which is the chat sequence read when the join was pressed.
    if (c.joinState == JoinedAsNewcomer && nodes_.holds(p.slot, slot.address.key(), life.greeting)) {
        life.joinEndMs = ms();
        life.join = JoinOutcome::Joined;
        life.joinState = c.joinState;
        slot.inOverlay = true;
        return true;
    }
    // Quiet and timeout can both be true, in which case both reasons are recorded.
    const bool quiet = p.watch.quiet(now, clock_.now(), quietSpan());
    const bool late = clock_.now() >= p.deadline;
    if (quiet || late) {
        life.join = JoinOutcome::Failed;
        life.joinGivenUpMs = ms();
        if (quiet) life.joinGivenUpBy.push_back("quiet");
        if (late) life.joinGivenUpBy.push_back("timeout");
        life.joinState = c.joinState;
        return true;
    }
    return false;
}

// One look at a typed line's spread; true once it is through (quiet or
// past its bound), with its record filled in.
bool Timeline::pumpLine(LineWatch& w, uint64_t now) {
    for (std::size_t j = 0; j < w.live.size(); ++j) {
        // Only the nodes that were live when the line was typed are counted, and each of them at
        // most once, on its first holding. A node that has ended since then is skipped and does
        // not count.
        if (w.accepted[j] || !slots_[w.live[j]].alive() ||
            !nodes_.holds(w.live[j], w.originator, w.sequence)) {
            continue;
        }
        w.accepted[j] = 1;
        w.lastAccept = ms();
        ++w.acceptedBy;
    }
    const bool quiet = w.watch.quiet(now, clock_.now(), quietSpan());
    if (!quiet && clock_.now() < w.deadline) return false;
    Json& line = log_.lines[w.record];
    line["last_accept_ms"] = orNull(w.lastAccept);
    line["accepted_by"] = w.acceptedBy;
    // quiet_ms stays null when the watch ended at its deadline rather than in quiet.
    line["quiet_ms"] = quiet ? Json(ms()) : Json(nullptr);
    return true;
}

void Timeline::pumpSnapshots() {
    for (PeriodicSnapshot& p : periodic_) {
        if (ms() < p.nextMs) continue;
        ++p.taken;
        // Copies are numbered from 1, for example "hourly-1" and "hourly-2", and each copy gets
        // its own tables folder.
        takeSnapshot(p.name + "-" + std::to_string(p.taken), p.name + "-" + std::to_string(p.taken));
        p.nextMs += p.everyMs;
        // If the run fell more than one period behind, the next copy is scheduled from now rather
        // than catching up. For example, with every = 1000, next = 5000 and a copy taken at 7300,
        // next becomes 6000, which is still due, so it is moved to 8300.
        if (p.nextMs <= ms()) p.nextMs = ms() + p.everyMs;
    }
}

void Timeline::pause() {
    pump();
    clock_.sleepFor(milliseconds(2));
}

// Returns true once activity has stayed unchanged for the quiet span, and false when the bound
// runs out first. The watch starts from the activity at the moment of the call.
bool Timeline::waitQuiet(int64_t boundMs) {
    QuietWatch watch(activity(), clock_.now());
    const auto deadline = clock_.now() + milliseconds(boundMs);
    for (;;) {
        pump();
        if (watch.quiet(activity(), clock_.now(), quietSpan())) return true;
        if (clock_.now() >= deadline) return false;
        clock_.sleepFor(milliseconds(2));
    }
}

std::vector<std::size_t> Timeline::liveOf(const std::string& group) const {
    std::vector<std::size_t> out;
    // An unknown group yields no nodes.
    if (const ScenarioGroup* g = s_.group(group)) {
        for (std::size_t i : g->members) {
            if (slots_[i].alive()) out.push_back(i);
        }
    }
    return out;
}

bool Timeline::waitMembers(const Trigger& t) {
    std::printf("palaver-lab: holding until every live node of %s lists %d members\n", t.group.c_str(), t.members);
    std::fflush(stdout);
    const auto deadline = clock_.now() + milliseconds(t.withinMs);
    for (;;) {
        const std::vector<std::size_t> nodes = liveOf(t.group);
        // A group with no live node satisfies the condition at once, because all_of is true on an
        // empty range.
        if (std::all_of(nodes.begin(), nodes.end(), [&](std::size_t i) {
                return nodes_.memberCount(i) >= static_cast<std::size_t>(t.members);
            })) {
            return true;
        }
        if (clock_.now() >= deadline) return false;
        clock_.sleepFor(milliseconds(3));
        pump();
    }
}

void Timeline::waitUntil(int64_t whenMs) {
    while (ms() < whenMs) pause();
}

void Timeline::waitJoins() {
    while (!joins_.empty()) pause();
}

void Timeline::waitLines() {
    while (!watches_.empty()) pause();
}

// ---------------------------------------------------------------------------
// Start, join, restart

bool Timeline::startGroup(const ScenarioStep& step, Json& record) {
    std::size_t done = 0;
    const ScenarioGroup* g = s_.group(step.group);
    for (std::size_t i : g->members) {
        // Slots that already had a life are skipped, so start only starts nodes that never ran.
        // The starting stops at the first node that fails to start.
        if (!slots_[i].lives.empty()) continue;
        if (!startLife(i, record)) return false;
        progress_.show(step.name, ++done, g->members.size());
    }
    record["started"] = done;
    return true;
}

bool Timeline::startLife(std::size_t i, Json& record) {
    Slot& slot = slots_[i];
    Life life;
    // Lives are numbered from 1. Every life after the first writes into its own "lifeN" folder.
    life.number = static_cast<int>(slot.lives.size()) + 1;
    if (life.number > 1) life.dir = "life" + std::to_string(life.number);
    const std::filesystem::path dir = out_ / life.dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string error;
    // splitMix mixes the run's seed, the slot and the life number, so each node and each of its
    // lives gets its own 32-bit seed, and the same run seed gives the same seeds again.
    const auto seed = static_cast<uint32_t>(splitMix(s_.seed * 1000003ull + i + 1000000007ull * (life.number - 1)));
    if (nodes_.start(i, slot.address.ip, slot.address.port, dir.string(), seed, life.id, error) != 0) {
        progress_.clear();
        std::fprintf(stderr, "palaver-lab: cannot start node %zu on %s: %s\n", i + 1, slot.address.key().c_str(),
                     error.c_str());
        record["error"] = error;
        return false;
    }
    life.startedMs = ms();
    // A new life must join again before it counts as in the overlay or can be drawn as a contact.
    slot.inOverlay = false;
    slot.lives.push_back(life);
    return true;
}

std::optional<Address> Timeline::drawContact() {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].alive() && slots_[i].inOverlay) members.push_back(i);
    }
    // When no live node is in the overlay, the outside contact is returned, and it may be empty.
    if (members.empty()) return contact_;
    return slots_[drawFrom(members, contacts_)].address;
}

void Timeline::pressJoin(std::size_t i, const Address& contact) {
    Slot& slot = slots_[i];
    Life& life = slot.lives.back();
    life.contact = contact.key();
    // The node's chat sequence before the join is its greeting. pumpJoin waits until the node
    // holds that greeting.
    life.greeting = nodes_.counters(i, false).chatSequence;
    // The start and the deadline from one reading of the clock, so that
    // run.json's two times are exactly the timeout apart.
    const RunClock::TimePoint started = clock_.now();
    life.joinStartMs = clock_.msAt(started);
    nodes_.join(i, contact.ip, contact.port);
    joins_.push_back(PendingJoin{i, QuietWatch(activity(), clock_.now()), started + milliseconds(s_.joinTimeoutMs)});
    life.joinDeadlineMs = clock_.msAt(joins_.back().deadline);
}

// The newcomers of the group: its live nodes not yet in the overlay. When
// no node is in the overlay and there is no outside contact, the first of
// them starts the overlay.
void Timeline::joinGroup(const ScenarioStep& step, const JoinFields& join, Json& record) {
    std::vector<std::size_t> newcomers;
    for (std::size_t i : liveOf(step.group)) {
        if (!slots_[i].inOverlay) newcomers.push_back(i);
    }
    if (!newcomers.empty() && !drawContact()) {
        Slot& first = slots_[newcomers.front()];
        Life& life = first.lives.back();
        // The node that starts the overlay gets a join of zero length at its own start time. It is
        // not counted in "joined" below.
        life.join = JoinOutcome::First;
        life.joinStartMs = life.startedMs;
        life.joinEndMs = life.startedMs;
        first.inOverlay = true;
        newcomers.erase(newcomers.begin());
    }
    record["newcomers"] = newcomers.size();
    pressJoins(step, join, newcomers);
    int joined = 0;
    // Only joins that are through as Joined are counted. Joins that are still pending after the
    // press have all been waited out by pressJoins.
    for (std::size_t i : newcomers) joined += slots_[i].lives.back().join == JoinOutcome::Joined;
    record["joined"] = joined;
}

// All at once (burst), at a rate, or each after the one before is through.
void Timeline::pressJoins(const ScenarioStep& step, const JoinFields& join, const std::vector<std::size_t>& newcomers) {
    if (join.mode == JoinFields::Mode::Burst) {
        // A burst draws one contact for all of its newcomers. If there is no contact, no join is
        // pressed.
        if (const auto contact = drawContact()) {
            for (std::size_t i : newcomers) pressJoin(i, *contact);
        }
        waitJoins();
    } else if (join.mode == JoinFields::Mode::Rate) {
        const int64_t begin = ms();
        for (std::size_t k = 0; k < newcomers.size(); ++k) {
            // The k-th join is pressed at begin + k·1000/rate ms. For example, at rate 4 the joins
            // go at 0, 250 and 500 ms. Each join draws its own contact, so it may use a node that
            // joined before it.
            waitUntil(begin + std::llround(static_cast<double>(k) * 1000.0 / join.rate));
            if (const auto contact = drawContact()) pressJoin(newcomers[k], *contact);
            progress_.show(step.name, k + 1, newcomers.size());
        }
        waitJoins();
    } else {
        for (std::size_t k = 0; k < newcomers.size(); ++k) {
            if (const auto contact = drawContact()) pressJoin(newcomers[k], *contact);
            // One by one: each join must be through (joined or failed) before the next newcomer
            // draws its contact.
            waitJoins();
            progress_.show(step.name, k + 1, newcomers.size());
        }
    }
}

// Crashed or left nodes of the group come back as new nodes at the same
// address and join through a contact drawn from the overlay.
void Timeline::restart(const ScenarioStep& step, const CountFields& count, Json& record) {
    std::vector<std::size_t> ended;
    if (const ScenarioGroup* g = s_.group(step.group)) {
        for (std::size_t i : g->members) {
            if (!slots_[i].lives.empty() && !slots_[i].alive()) ended.push_back(i);
        }
    }
    // A count above zero keeps only the first ended nodes in the group's order. Zero restarts
    // every ended node.
    if (count.count > 0 && ended.size() > static_cast<std::size_t>(count.count)) {
        ended.resize(static_cast<std::size_t>(count.count));
    }
    Json restarted = Json::array();
    for (std::size_t i : ended) {
        // A node that fails to start is skipped. The failure is still written into the record by
        // startLife.
        if (!startLife(i, record)) continue;
        restarted.push_back(slots_[i].address.key());
        // Each restarted node joins and is waited out before the next node is started.
        if (const auto contact = drawContact()) {
            pressJoin(i, *contact);
            waitJoins();
        }
    }
    record["restarted"] = restarted;
}

// ---------------------------------------------------------------------------
// Lines

void Timeline::typeOne(std::size_t typist, const std::string& step) {
    // The nodes live at typing time are the ones the line is expected to reach. pumpLine counts
    // only these.
    const std::vector<std::size_t> everyone = live();
    Slot& slot = slots_[typist];
    // lineNumber_ runs across the whole run, so each line's text is unique.
    const std::string text = "line " + std::to_string(++lineNumber_) + " from " + slot.address.key();
    const int64_t typed = ms();
    const int32_t sequence = nodes_.type(typist, text);
    log_.lines.push_back(Json{{"originator", slot.address.key()},
                              {"sequence", sequence},
                              {"text", text},
                              {"phase", step},
                              {"typed_ms", typed},
                              {"last_accept_ms", nullptr},
                              {"accepted_by", 0},
                              {"live_nodes", everyone.size()},
                              {"quiet_ms", nullptr},
                              {"life", slot.lives.back().number}});
    // The watch holds the index of the line's record, so that pumpLine can fill that record in
    // when the line is through.
    watches_.push_back(LineWatch{log_.lines.size() - 1, slot.address.key(), sequence, everyone,
                                 std::vector<char>(everyone.size(), 0), 0, std::nullopt, QuietWatch(activity(), clock_.now()),
                                 clock_.now() + milliseconds(s_.settleTimeoutMs)});
}

// Each line at a live node of the group drawn with the seed; without a
// rate, each line is followed by the overlay's quiet before the next.
void Timeline::typeLines(const ScenarioStep& step, const LinesFields& lines, Json& record) {
    const int64_t begin = ms();
    int typed = 0;
    for (int k = 0; k < lines.count; ++k) {
        // With a rate, the k-th line waits until begin + k·1000/rate ms. For example, at rate 2
        // the lines go at 0, 500 and 1000 ms.
        if (lines.rate > 0) waitUntil(begin + std::llround(static_cast<double>(k) * 1000.0 / lines.rate));
        const std::vector<std::size_t> typists = liveOf(step.group);
        // Typing stops early once the group has no live node. "typed" then counts only the lines
        // that were actually typed.
        if (typists.empty()) break;
        typeOne(drawFrom(typists, typists_), step.name);
        ++typed;
        if (lines.rate <= 0) waitLines();
        progress_.show(step.name, static_cast<std::size_t>(k) + 1, static_cast<std::size_t>(lines.count));
    }
    // The step ends only when every line it typed is through.
    waitLines();
    record["typed"] = typed;
}

// ---------------------------------------------------------------------------
// Leaves and crashes

void Timeline::endLife(std::size_t i, Fate fate, bool settle) {
    Life& life = slots_[i].lives.back();
    life.fateMs = ms();
    life.fate = fate;
    // The node leaves the overlay set before anything else, so that drawContact no longer picks
    // it.
    slots_[i].inOverlay = false;
    if (fate == Fate::Left) {
        // A leave sends the ring notices and then stops the node. The counters are saved after the
        // stop so that they include the leave's own traffic.
        nodes_.leaveRing(i);
        life.stopForced = !nodes_.stop(i);
        life.last = nodes_.counters(i, true);
        if (settle) waitQuiet(s_.settleTimeoutMs);
    } else {
        // A crash gives no notices. The counters are read right after the crash.
        nodes_.crash(i);
        life.last = nodes_.counters(i, true);
    }
}

// Leaves first, one at a time, each as the disconnect button does it (the
// two notices, then the stop) and each followed by quiet; then the crashes.
void Timeline::depart(const ScenarioStep& step, const Departures& departures, Json& record) {
    std::vector<std::size_t> order = liveOf(step.group);
    // The order is shuffled with the churn generator, so which nodes depart depends only on the
    // seed and the earlier churn draws.
    std::shuffle(order.begin(), order.end(), churn_);
    auto howMany = [&](const CountFields& c) -> std::size_t {
        // A share is of the live nodes and rounds to the nearest node, with halves going up. For
        // example, 25 % of 10 gives llround(2.5) = 3.
        if (c.share) return static_cast<std::size_t>(std::llround(*c.share / 100.0 * static_cast<double>(order.size())));
        return static_cast<std::size_t>(c.count);
    };
    std::size_t leaves = howMany(departures.leave);
    std::size_t crashes = howMany(departures.crash);
    leaves = std::min(leaves, order.size());
    // Leaves are capped at the live count and crashes at what remains. For example, with 10 live
    // nodes, leave 8 and crash 5 become 8 leaves and 2 crashes.
    crashes = std::min(crashes, order.size() - leaves);
    Json left = Json::array();
    Json crashed = Json::array();
    for (std::size_t k = 0; k < leaves + crashes; ++k) {
        const bool leave = k < leaves;
        endLife(order[k], leave ? Fate::Left : Fate::Crashed, leave);
        (leave ? left : crashed).push_back(slots_[order[k]].address.key());
        progress_.show(step.name, k + 1, leaves + crashes);
    }
    // One settle after all departures, which lets the crashes' effects spread before the step
    // ends.
    waitQuiet(s_.settleTimeoutMs);
    record["left"] = left;
    record["crashed"] = crashed;
}

// ---------------------------------------------------------------------------
// Network: plan, apply, record

bool Timeline::changeNetwork(const ScenarioStep& step, Json& record) {
    // Conditions accumulate, so each ruleset is planned from every loss and partition step so far,
    // not only from this one.
    conditions_.apply(step);
    std::vector<Address> addresses;
    for (const Slot& slot : slots_) addresses.push_back(slot.address);
    const NetworkPlace place{network_.kind == "shared", network_.dropsLogged ? DropLogGroup : 0};
    const RuleSet rules = planNetwork(conditions_, addresses, s_.groups, place, sets_);
    // The planned sets are kept even when loading them fails, and the next plan starts from them.
    sets_ = rules.sets;
    // When a rule sink is set, it takes the place of loading the ruleset here.
    std::string reason = ruleSink_ ? ruleSink_(rules) : applyRuleset(rules);
    rulesLoaded_ = rulesLoaded_ || reason.empty();
    // The ranks in other processes get the rules only after the local load has succeeded. Either
    // failure fails the step, which ends the play.
    if (reason.empty()) reason = nodes_.applyRulesElsewhere(rules);
    const int64_t when = ms();
    if (!reason.empty()) {
        progress_.clear();
        std::fprintf(stderr, "palaver-lab: step '%s' (%s): %s\n", step.name.c_str(), actionName(step.action),
                     reason.c_str());
        record["error"] = reason;
        return false;
    }
    const Json state = networkChangeRecord(conditions_, rules, when, step.name);
    log_.networkChanges.push_back(state);
    record["network"] = state;
    return true;
}

bool Timeline::changeLatency(const ScenarioStep& step, const LatencyFields& latency, Json& record) {
    delay::LatencyChange change{latency.link, std::nullopt};
    // With two groups only the pairs between them change. Otherwise every pair changes.
    if (latency.between.size() == 2) change.between = std::make_pair(latency.between[0], latency.between[1]);
    delays_ = delays_->changed(change);
    // The model is replaced even without a delay sink. In that case the change is only recorded.
    const std::string reason = delaySink_ ? delaySink_(delays_, change) : "";
    const int64_t when = ms();
    if (!reason.empty()) {
        progress_.clear();
        std::fprintf(stderr, "palaver-lab: step '%s' (latency): %s\n", step.name.c_str(), reason.c_str());
        record["error"] = reason;
        return false;
    }
    Json c = delay::linkRecord(latency.link);
    c["between"] = latency.between;
    c["ms"] = when;
    c["step"] = step.name;
    log_.latencyChanges.push_back(c);
    record["latency"] = c;
    return true;
}

// ---------------------------------------------------------------------------
// Snapshots

// A snapshot now, or one every `every` seconds from now on.
void Timeline::snapshot(const ScenarioStep& step, const SnapshotFields& snapshot) {
    if (snapshot.everyS > 0) {
        const auto every = static_cast<int64_t>(std::llround(snapshot.everyS * 1000));
        // The first copy is due at once, and the pump below takes it as "<name>-1".
        periodic_.push_back(PeriodicSnapshot{step.snapshotName(), snapshot.until, every, ms(), 0});
        pump();
    } else {
        takeSnapshot(step.snapshotName(), step.snapshotName());
    }
}

// The live nodes' tables: written into tables/<dirName>/ when `write`, and
// summed up as the overlay's health.
Json Timeline::health(const std::string& name, const std::string& dirName, bool write) {
    const std::filesystem::path dir = out_ / "tables" / dirName;
    std::error_code ec;
    if (write) std::filesystem::create_directories(dir, ec);
    Snapshot snap;
    snap.name = name;
    // Reports that cannot be written are counted and reported in one line, and they do not stop
    // the snapshot.
    int unwritten = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].alive()) continue;
        const std::string text = nodes_.table(i);
        if (write) {
            std::ofstream file(dir / ("status_" + slots_[i].address.key() + ".csv"), std::ios::binary);
            file << text;
            unwritten += !file.good();
        }
        // A report that does not parse is left out of the topology summary.
        if (auto t = parseStatusReport(text)) snap.tables[slots_[i].address.key()] = *t;
    }
    if (unwritten) {
        std::fprintf(stderr, "palaver-lab: %d status reports could not be written into %s\n", unwritten, dir.c_str());
    }
    const TopologySummary t = summarizeTopology(snap);
    return Json{{"live", t.live},
                {"ring_intact", t.ringIntact},
                {"ring_cycles", t.ringCycles},
                {"dangling_next", t.danglingNext},
                {"components", t.components},
                {"unreachable_pairs", t.unreachablePairs}};
}

void Timeline::takeSnapshot(const std::string& name, const std::string& dirName) {
    // The time is read before the tables, so "ms" marks the snapshot's start.
    const int64_t when = ms();
    Json h = health(name, dirName, true);
    loadRows(name);
    log_.snapshots.push_back(Json{{"name", name}, {"dir", "tables/" + dirName}, {"ms", when}, {"health", h}});
}

void Timeline::loadRows(const std::string& snapshot) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].alive()) continue;
        load_.add(snapshot, i, slots_[i].lives.back().number, slots_[i].address.key(), nodes_.counters(i, true));
    }
}

// ---------------------------------------------------------------------------
// Churn models

void Timeline::startChurn(const ScenarioStep& step, const ChurnModel& m, std::size_t index, Json& record) {
    const ScenarioGroup* g = s_.group(step.group);
    // The step's index is mixed into the draw, so two churn steps with the same model get
    // different schedules.
    const std::vector<ChurnSession> schedule = drawChurnSchedule(m, g->members, s_.seed, static_cast<uint32_t>(index));
    const int64_t begin = ms();
    Json sessions = Json::array();
    const std::size_t churn = log_.churns.size();
    for (const ChurnSession& c : schedule) {
        sessions.push_back(Json{{"node", slots_[c.node].address.key()},
                                {"start_ms", c.startMs},
                                {"length_ms", c.lengthMs},
                                {"end", c.end.empty() ? Json(nullptr) : Json(c.end)},
                                {"rejoin_ms", orNull(c.rejoinMs)}});
        if (!c.end.empty()) {
            // An end falls due at begin + start + length. For example, begin 10000, start 0 and
            // length 4200 give 14200 ms.
            events_.push_back(ChurnEvent{begin + c.startMs + c.lengthMs, c.node, c.end, churn});
        }
        if (c.rejoinMs) events_.push_back(ChurnEvent{begin + *c.rejoinMs, c.node, "rejoin", churn});
    }
    // A stable sort keeps events that fall due at the same moment in the order they were added.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const ChurnEvent& a, const ChurnEvent& b) { return a.dueMs < b.dueMs; });
    log_.churns.push_back(Json{{"step", step.name},
                               {"group", step.group},
                               {"model", distributionName(m.distribution)},
                               {"mean_s", m.meanS},
                               {"shape", m.shape},
                               {"crash_share", m.crashShare},
                               {"rejoin", m.rejoin},
                               {"pause_s", m.pauseS},
                               {"duration_s", m.durationS},
                               {"begin_ms", begin},
                               {"sessions", sessions},
                               {"events", Json::array()}});
    record["sessions"] = sessions.size();
}

void Timeline::runChurnEvent(const ChurnEvent& e) {
    Slot& slot = slots_[e.slot];
    std::string done = "skipped";
    if (e.what == "rejoin") {
        // A rejoin applies only to a slot that has had a life and is not alive now. Otherwise it
        // is logged as "skipped".
        if (!slot.lives.empty() && !slot.alive()) {
            Json ignored;
            // A start failure is written into a throwaway record, and the event stays "skipped".
            if (startLife(e.slot, ignored)) {
                done = "rejoined";
                // The rejoin's join is not waited out here. The pump watches it like any other
                // pending join.
                if (const auto contact = drawContact()) pressJoin(e.slot, *contact);
            }
        }
    } else if (slot.alive()) {
        // Joins still pending for this node end as failed when the pump next looks.
        endLife(e.slot, e.what == "crash" ? Fate::Crashed : Fate::Left, false);
        // A node that already ended, for example in a depart step, is left alone and its event is
        // logged as "skipped".
        done = e.what == "crash" ? "crashed" : "left";
    }
    log_.churns[e.churn]["events"].push_back(
        Json{{"ms", ms()}, {"due_ms", e.dueMs}, {"node", slot.address.key()}, {"event", e.what}, {"done", done}});
}

}  // namespace palaver::lab
