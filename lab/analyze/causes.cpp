// Why a node missed a line and where a join broke off, from what the run
// left: the nodes' logs, the snapshots of their tables, run.json's times and
// the kernel's record of the datagrams its rules dropped (drops.csv).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyze/analyze_model.h"
#include "analyze/distance.h"

namespace palaver::lab {

const std::vector<std::string>& missCauses() {
    static const std::vector<std::string> causes = {"unexplained", "unknown", "dropped", "held", "partitioned",
                                                    "cut off", "ended", "joined later"};
    return causes;
}

const std::vector<std::string>& joinSteps() {
    static const std::vector<std::string> steps = {
        "join request", "join referral", "successor request", "successor accept", "predecessor request",
        "predecessor accept", "walk", "walk reply", "greeting", "none"};
    return steps;
}

namespace {

std::string ms(int64_t v) { return std::to_string(v) + " ms"; }

// Up to `most` names joined by ", ", with "and N more" for the rest.
std::string listed(const std::vector<std::string>& names, std::size_t most = 4) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > most) text += " and " + std::to_string(names.size() - most) + " more";
    return text;
}

// Whether the drops a run recorded can be trusted to hold every drop: a
// drops.csv was read and run.json does not say the log was off or lossy.
// `why` says what is missing otherwise.
bool dropsComplete(const RunData& r, std::string& why) {
    if (!r.hasDropFile) {
        why = "the folder has no drops.csv";
        return false;
    }
    if (r.drops.is_object()) {
        if (!r.drops.value("recorded", true)) {
            why = "the kernel's drops were not recorded (" + r.drops.value("reason", std::string("no reason given")) + ")";
            return false;
        }
        const auto overruns = r.drops.find("overruns");
        if (overruns != r.drops.end() && overruns->is_number() && overruns->get<double>() > 0) {
            why = "the drop log overran " + overruns->dump() + " times, losing rows";
            return false;
        }
        const auto difference = r.drops.find("difference");
        if (difference != r.drops.end() && difference->is_number() && difference->get<double>() != 0) {
            why = "drops.csv and the rules' counter differ by " + difference->dump();
            return false;
        }
    }
    return true;
}

// The lives of one address, in life order.
std::vector<std::size_t> livesOf(const RunData& r, const std::string& address) {
    std::vector<std::size_t> lives;
    auto last = r.nodeIndex.find(address);
    if (last == r.nodeIndex.end()) return lives;
    for (std::size_t i = last->second + 1; i-- > 0 && r.nodes[i].address == address;) lives.push_back(i);
    std::reverse(lives.begin(), lives.end());
    return lives;
}

// Whether a life had joined the overlay by `at`.
bool inOverlayAt(const NodeInfo& n, std::optional<int64_t> at) {
    if (n.join == "first" || n.join.empty()) return true;
    if (n.join != "joined") return false;
    return !at || !n.joinEndMs || *n.joinEndMs <= *at;
}

// The groups an address belongs to.
std::set<std::string> groupsOf(const RunData& r, const std::string& address) {
    std::set<std::string> in;
    for (const auto& [name, members] : r.groups) {
        if (std::find(members.begin(), members.end(), address) != members.end()) in.insert(name);
    }
    return in;
}

// The partitions in force at `at`: the network as its last change at or
// before that ms left it; nullptr before the first change.
const NetworkState* networkAt(const RunData& r, int64_t at) {
    const NetworkState* state = nullptr;
    for (const NetworkState& s : r.network) {
        if (s.ms <= at) state = &s;
    }
    return state;
}

// The partition in force at `at` that separates a and b, as "A | B"; "" for none.
std::string partitionBetween(const RunData& r, std::optional<int64_t> at, const std::string& a,
                             const std::string& b) {
    if (!at) return std::string();
    const NetworkState* state = networkAt(r, *at);
    if (!state) return std::string();
    const std::set<std::string> ga = groupsOf(r, a), gb = groupsOf(r, b);
    for (const auto& [x, y] : state->partitions) {
        if ((ga.count(x) && gb.count(y)) || (ga.count(y) && gb.count(x))) {
            std::string pair = x;
            pair += " | ";
            pair += y;
            return pair;
        }
    }
    return std::string();
}

// The ms a line's flood is over: the later of its last acceptance and the
// quiet after it; none when neither is known.
std::optional<int64_t> floodOver(const RunData& r, const Trace& t) {
    std::optional<int64_t> over = t.lastAcceptMs;
    for (const TypedLine& line : r.lines) {
        if (line.originator == t.originator && line.sequence == t.sequence && line.quietMs) {
            over = std::max(over.value_or(*line.quietMs), *line.quietMs);
        }
    }
    return over;
}

// Whether a life alive when its line was typed ended before the line's
// flood was over (the flood's last ms in).
bool endedInFlood(const NodeInfo& n, std::optional<int64_t> typed, std::optional<int64_t> over) {
    return n.fateMs && typed && (!over || *n.fateMs <= *over);
}

// Whether `ms` falls within a life: from its start to its end, both in.
bool withinLife(const NodeInfo& n, int64_t ms) {
    return (!n.startedMs || ms >= *n.startedMs) && (!n.fateMs || ms <= *n.fateMs);
}

// A join's span: from its start to the ms the lab gave it up, else to the
// life's end; both ends in.
struct JoinSpan {
    std::optional<int64_t> from, until;

    bool holds(int64_t ms) const { return (!from || ms >= *from) && (!until || ms <= *until); }
    // Whether a life ran at some time of the span.
    bool overlaps(const NodeInfo& p) const {
        return !((until && p.startedMs && *p.startedMs > *until) || (from && p.fateMs && *p.fateMs < *from));
    }
};

// The span of a life's join.
JoinSpan joinSpanOf(const NodeInfo& n) { return {n.joinStartMs, n.joinGivenUpMs ? n.joinGivenUpMs : n.fateMs}; }

// ---- misses -------------------------------------------------------------

// address -> the addresses whose next, back or random entries name it.
using PointedAt = std::map<std::string, std::vector<std::string>>;

// Who points at whom in each snapshot, worked out once per snapshot.
class PointedAtCache {
public:
    explicit PointedAtCache(const RunData& r) : r_(r) {}

    // nullptr when no snapshot of that name holds tables.
    const PointedAt* of(const std::string& snapshot) {
        auto cached = cache_.find(snapshot);
        if (cached != cache_.end()) return &cached->second;
        for (const Snapshot& s : r_.snapshots) {
            if (s.name != snapshot || s.tables.empty()) continue;
            auto& in = cache_[snapshot];
            for (const auto& [self, t] : s.tables) {
                std::set<std::string> targets{t.next, t.back};
                targets.insert(t.random.begin(), t.random.end());
                for (const std::string& target : targets) {
                    if (!target.empty() && target != self) in[target].push_back(self);
                }
            }
            return &in;
        }
        return nullptr;
    }

private:
    const RunData& r_;
    std::map<std::string, PointedAt> cache_;
};

// What the whole run tells about every cause.
struct CauseGrounds {
    bool dropsKnown = false;
    std::string dropGap;    // why the drops are not known
    bool impaired = false;  // the network dropped datagrams at some time
};

// Whether the drops are known, and whether the network dropped at all.
CauseGrounds causeGrounds(const RunData& r) {
    CauseGrounds g;
    g.dropsKnown = dropsComplete(r, g.dropGap);
    g.impaired = std::any_of(r.events.begin(), r.events.end(), [](const RunEvent& e) { return e.impaired; }) ||
                 (r.parameters.contains("loss") && r.parameters["loss"].is_number() &&
                  r.parameters["loss"].get<double>() > 0);
    return g;
}

// What keeps every miss of the run from being decided, if anything.
void noteMissLimits(Analysis& a, const CauseGrounds& g) {
    if (!a.run.hasRunJson) {
        a.causeLimits.push_back(
            "no run.json: when each node joined or ended, the partitions and the kernel's drops are not known, so a "
            "miss is explained only as cut off (from the closing reports), else unknown");
    } else if (!g.dropsKnown && g.impaired) {
        a.causeLimits.push_back("the network dropped datagrams but " + g.dropGap +
                                ", so a miss that no other cause explains is unknown rather than unexplained");
    }
}

// The drops of chat copies, by (originator, sequence).
using ChatDrops = std::map<std::pair<std::string, int32_t>, std::vector<std::size_t>>;

// The run's dropped chat copies, indexed into its drop records.
ChatDrops chatDropsOf(const RunData& r) {
    ChatDrops chatDrops;
    for (std::size_t i = 0; i < r.dropRecords.size(); ++i) {
        const DroppedDatagram& d = r.dropRecords[i];
        if (d.type == 'S' && d.sequence) chatDrops[{d.originator, *d.sequence}].push_back(i);
    }
    return chatDrops;
}

// The snapshot that says who pointed at whom for a line: the one its paths
// were taken in, else (no snapshot before the line) the first one after it.
std::string lineSnapshot(const RunData& r, const Trace& t) {
    std::string snapshot = t.snapshot;
    for (const Snapshot& s : r.snapshots) {
        if (snapshot.empty() && !s.tables.empty() && (!s.ms || !t.typedMs || *s.ms >= *t.typedMs)) {
            snapshot = s.name;
        }
    }
    return snapshot;
}

// What one typed line's misses are explained against.
struct LineFacts {
    std::size_t trace = 0;
    std::vector<char> accepted;                       // by life
    std::set<std::string> acceptedAt;                 // the addresses of the lives that accepted it
    std::optional<int64_t> over;                      // the end of its flood
    const std::vector<std::size_t>* drops = nullptr;  // its copies dropped
    std::optional<int64_t> nextTypedMs;               // when the next line was typed
    std::string snapshot;
    const PointedAt* in = nullptr;  // who pointed at whom in `snapshot`
};

// The facts of trace `ti`, a typed line.
LineFacts lineFacts(const RunData& r, const Trace& t, std::size_t ti, const ChatDrops& chatDrops,
                    PointedAtCache& pointedAt) {
    LineFacts line;
    line.trace = ti;
    line.accepted.assign(r.nodes.size(), 0);
    for (const auto& [node, hops] : t.accepts) line.accepted[node] = 1;
    for (const auto& [node, hops] : t.accepts) line.acceptedAt.insert(r.nodes[node].address);
    line.over = floodOver(r, t);
    if (t.typedMs) {
        for (const TypedLine& l : r.lines) {
            if (l.typedMs && *l.typedMs > *t.typedMs && (!line.nextTypedMs || *l.typedMs < *line.nextTypedMs)) {
                line.nextTypedMs = l.typedMs;
            }
        }
    }
    const auto lineDrops = chatDrops.find({t.originator, t.sequence});
    if (lineDrops != chatDrops.end()) line.drops = &lineDrops->second;
    line.snapshot = lineSnapshot(r, t);
    line.in = line.snapshot.empty() ? nullptr : pointedAt.of(line.snapshot);
    return line;
}

// The copies of a line dropped toward a life while it lived.
std::vector<std::size_t> dropsToward(const RunData& r, const LineFacts& line, const NodeInfo& n) {
    std::vector<std::size_t> found;
    if (!line.drops) return found;
    for (std::size_t di : *line.drops) {
        const DroppedDatagram& d = r.dropRecords[di];
        if (d.destination == n.address && withinLife(n, d.ms)) found.push_back(di);
    }
    return found;
}

// The nodes pointing at a node in the line's snapshot, by what each did.
struct Pointing {
    std::vector<std::string> senders;  // accepted the line
    std::vector<std::string> gone;     // no life of it was alive when the line was typed
    std::vector<std::string> missed;   // alive, and missed the line too
};

Pointing pointingAt(const RunData& r, const LineFacts& line, const std::string& address,
                    std::optional<int64_t> typed) {
    Pointing p;
    if (!line.in) return p;
    auto it = line.in->find(address);
    if (it == line.in->end()) return p;
    for (const std::string& peer : it->second) {
        if (line.acceptedAt.count(peer)) {
            p.senders.push_back(peer);
            continue;
        }
        bool living = !r.hasRunJson;
        for (std::size_t li : livesOf(r, peer)) living = living || r.nodes[li].aliveAt(typed);
        (living ? p.missed : p.gone).push_back(peer);
    }
    return p;
}

// "joined later": how far its join was when the line was typed.
std::string joinedLaterDetail(const NodeInfo& n, std::optional<int64_t> typed) {
    if (n.join == "failed") return "its join failed";
    if (n.joinEndMs && typed) {
        return "its join completed at " + ms(*n.joinEndMs) + ", " + ms(*n.joinEndMs - *typed) +
               " after the line was typed";
    }
    return "its join had not completed";
}

// "dropped": the copies dropped toward it, and the nodes that accepted the
// line and pointed at it with no drop of theirs recorded.
std::string droppedDetail(const RunData& r, const Miss& m, const std::vector<std::string>& senders) {
    std::vector<std::string> from;
    std::set<std::string> covered;
    for (std::size_t di : m.drops) {
        const DroppedDatagram& d = r.dropRecords[di];
        from.push_back(d.source + " at " + ms(d.ms) + " (" + d.rule + ")");
        covered.insert(d.source);
    }
    std::string detail = std::to_string(m.drops.size()) + (m.drops.size() == 1 ? " copy" : " copies") +
                         " dropped toward it: " + listed(from);
    std::vector<std::string> uncovered;
    for (const std::string& s : senders) {
        if (!covered.count(s)) uncovered.push_back(s);
    }
    if (!uncovered.empty()) {
        detail += "; no drop recorded from " + listed(uncovered) +
                  ", which pointed at it in the snapshot and accepted the line";
    }
    return detail;
}

// "cut off": what became of the nodes that pointed at it.
std::string cutOffDetail(const Pointing& p, const std::string& snapshot) {
    const std::size_t pointing = p.gone.size() + p.missed.size();
    if (pointing == 0) return "no node pointed at it in snapshot " + snapshot;
    std::string detail = "of the " + std::to_string(pointing) + " nodes pointing at it in snapshot " + snapshot +
                         ", " + std::to_string(p.gone.size()) + " had ended and " + std::to_string(p.missed.size()) +
                         " missed the line too";
    if (!p.missed.empty()) detail += " (" + listed(p.missed) + ")";
    return detail;
}

// No cause found: "unknown" when the folder lacks what would decide it,
// else "unexplained".
void setUndecided(Miss& m, const RunData& r, const CauseGrounds& g, bool snapshotKnown,
                  const std::vector<std::string>& senders) {
    std::vector<std::string> lacking;
    if (!r.hasRunJson) lacking.push_back("no run.json");
    if (!snapshotKnown) lacking.push_back("no snapshot of the tables for this line");
    if (r.hasRunJson && !g.dropsKnown && g.impaired) lacking.push_back(g.dropGap);
    m.cause = lacking.empty() ? "unexplained" : "unknown";
    m.detail = senders.empty() ? std::string("no node pointing at it is known")
                               : std::to_string(senders.size()) + " nodes pointing at it accepted the line (" +
                                     listed(senders) + ") and no drop toward it was recorded";
    if (!lacking.empty()) m.detail += "; " + listed(lacking);
}

// The one cause of a live node's miss of a line, the first that holds of:
// joined later, held, ended, partitioned, dropped, cut off; else undecided.
Miss explainMiss(const RunData& r, const CauseGrounds& g, const HeldChatCopies& heldCopies, const Trace& t,
                 const LineFacts& line, std::size_t ni) {
    const NodeInfo& n = r.nodes[ni];
    Miss m;
    m.trace = line.trace;
    m.node = ni;
    m.drops = dropsToward(r, line, n);
    const bool allPartition = !m.drops.empty() && std::all_of(m.drops.begin(), m.drops.end(), [&](std::size_t di) {
        return r.dropRecords[di].rule == "partition";
    });
    const std::string partition = partitionBetween(r, t.typedMs, t.originator, n.address);
    const Pointing p = pointingAt(r, line, n.address, t.typedMs);
    const std::string held = heldCopyDetail(r, heldCopies, n, t.typedMs, line.nextTypedMs);
    if (r.hasRunJson && !inOverlayAt(n, t.typedMs)) {
        m.cause = "joined later";
        m.detail = joinedLaterDetail(n, t.typedMs);
    } else if (!held.empty()) {
        m.cause = "held";
        m.detail = held;
    } else if (r.hasRunJson && endedInFlood(n, t.typedMs, line.over)) {
        m.cause = "ended";
        m.detail = "it " + n.state + " at " + ms(*n.fateMs) + ", " + ms(*n.fateMs - *t.typedMs) +
                   " after the line was typed";
    } else if (!partition.empty() || allPartition) {
        m.cause = "partitioned";
        m.detail = !partition.empty() ? "partition " + partition + " in force when the line was typed"
                                      : std::to_string(m.drops.size()) + " copies dropped by the partition";
    } else if (!m.drops.empty()) {
        m.cause = "dropped";
        m.detail = droppedDetail(r, m, p.senders);
    } else if (line.in && p.senders.empty()) {
        m.cause = "cut off";
        m.detail = cutOffDetail(p, line.snapshot);
    } else {
        setUndecided(m, r, g, line.in != nullptr, p.senders);
    }
    return m;
}

// ---- failed joins ---------------------------------------------------------

// Whether an address's logs (any life) show a datagram of `type` carrying
// `carried` ("" for any).
bool received(const RunData& r, const std::string& address, char type, const std::string& carried) {
    for (std::size_t li : livesOf(r, address)) {
        auto it = r.nodes[li].handshake.find(type);
        if (it == r.nodes[li].handshake.end()) continue;
        if (carried.empty() || std::find(it->second.begin(), it->second.end(), carried) != it->second.end()) {
            return true;
        }
    }
    return false;
}

// "ADDRESS crashed at T" when no life of the address was running at
// `until`; "" when one was.
std::string endedBy(const RunData& r, const std::string& address, std::optional<int64_t> until) {
    const std::vector<std::size_t> lives = livesOf(r, address);
    if (lives.empty()) return address + " is no node of the run";
    for (std::size_t li : lives) {
        if (r.nodes[li].aliveAt(until)) return std::string();
    }
    // The life that had begun by then.
    const NodeInfo* last = &r.nodes[lives.front()];
    for (std::size_t li : lives) {
        if (!until || !r.nodes[li].startedMs || *r.nodes[li].startedMs <= *until) last = &r.nodes[li];
    }
    return address + " " + last->state + (last->fateMs ? " at " + ms(*last->fateMs) : std::string());
}

struct Step {
    const char* name;
    char type;
    std::string sender, receiver;  // "" where any will do
    bool happened;
};

// The steps of a newcomer's join in their order, each with whether the
// logs show that it happened.
std::vector<Step> joinStepsOf(const RunData& r, const NodeInfo& n) {
    const std::string& w = n.address;
    const std::string& c = n.contact;
    auto own = [&](char type) {
        auto it = n.handshake.find(type);
        return it == n.handshake.end() ? std::vector<std::string>() : it->second;
    };
    const std::vector<std::string> referral = own('n');
    const std::string successor = referral.empty() ? std::string() : referral.front();
    return {
        {"join request", 'N', w, c, received(r, c, 'N', w)},
        {"join referral", 'n', c, w, !referral.empty()},
        {"successor request", 'X', w, successor, !successor.empty() && received(r, successor, 'X', w)},
        {"successor accept", 'x', successor, w, !own('x').empty()},
        {"predecessor request", 'B', w, c, received(r, c, 'B', w)},
        {"predecessor accept", 'b', c, w, !own('b').empty()},
        {"walk reply", 'l', "", w, !own('l').empty()},
        {"greeting", 'S', w, w, n.ownGreetings > 0},
    };
}

// The recorded drops of one join's datagrams, within the join's span.
struct JoinDrops {
    const RunData& r;
    JoinSpan span;

    // Those of `type`; an empty sender, receiver or originator matches any.
    std::vector<const DroppedDatagram*> of(char type, const std::string& sender, const std::string& receiver,
                                           const std::string& originator) const {
        std::vector<const DroppedDatagram*> found;
        for (const DroppedDatagram& d : r.dropRecords) {
            if (d.type != type || !span.holds(d.ms)) continue;
            if (!sender.empty() && d.source != sender) continue;
            if (!receiver.empty() && d.destination != receiver) continue;
            if (!originator.empty() && d.originator != originator) continue;
            found.push_back(&d);
        }
        return found;
    }
};

// The drops that broke the step off. The walk travels from node to node
// before its reply: a drop of either breaks it, and a drop of the walk
// itself makes the step "walk".
std::vector<const DroppedDatagram*> brokenStepDrops(const JoinDrops& drops, const Step& broken,
                                                    const std::string& w, std::string& step) {
    if (broken.type == 'S') return {};
    if (broken.type != 'l') return drops.of(broken.type, broken.sender, broken.receiver, "");
    std::vector<const DroppedDatagram*> dropped = drops.of('L', "", "", w);
    if (!dropped.empty()) {
        step = "walk";
        return dropped;
    }
    return drops.of('l', "", w, "");
}

// A walk lost without a drop: a node it passed may have sent it on to a
// node that had ended, where nobody takes it in. The logs hold no times, so
// every life of the run that logged a walk of this address while the join
// ran counts as one it may have passed. "" when none named an ended node.
std::string walkSinks(const RunData& r, const JoinSpan& span, const std::string& w) {
    std::vector<std::string> sinks;
    for (const NodeInfo& p : r.nodes) {
        if (!span.overlaps(p)) continue;
        if (!p.walkTtl.count(w)) continue;
        // Its table in the last snapshot taken by the span's end, else in the first.
        const StatusTable* table = nullptr;
        for (const Snapshot& s : r.snapshots) {
            auto t = s.tables.find(p.address);
            if (t != s.tables.end() && (!table || !s.ms || !span.until || *s.ms <= *span.until)) table = &t->second;
        }
        if (!table) continue;
        std::vector<std::string> names{table->next, table->back};
        names.insert(names.end(), table->random.begin(), table->random.end());
        for (const std::string& peer : names) {
            const std::string end = peer.empty() ? std::string() : endedBy(r, peer, span.until);
            if (!end.empty()) sinks.push_back(p.address + " names " + end);
        }
    }
    std::sort(sinks.begin(), sinks.end());
    sinks.erase(std::unique(sinks.begin(), sinks.end()), sinks.end());
    if (sinks.empty()) return std::string();
    return "lost without a recorded drop while nodes that passed walks of it named ended nodes (" + listed(sinks, 3) +
           "): a step sent to an ended node is lost";
}

// Which node of the step that broke off had ended, as endedBy says it; ""
// when both ran. The walk's first hop is the contact.
std::string endedEnd(const RunData& r, const NodeInfo& n, const Step& broken, const JoinSpan& span) {
    std::string gone;
    for (const std::string& who : {broken.sender.empty() ? n.contact : broken.sender, broken.receiver}) {
        if (gone.empty() && !who.empty()) gone = endedBy(r, who, span.until);
    }
    if (gone.empty() && broken.type == 'l') gone = walkSinks(r, span, n.address);
    return gone;
}

// The cause of a join that broke off at `broken` with no drop recorded:
// an ended node, the lab's timeout while the overlay was busy, or none.
void setUndroppedCause(JoinFailure& f, const RunData& r, const NodeInfo& n, const Step& broken,
                       const CauseGrounds& g) {
    const std::string gone = endedEnd(r, n, broken, joinSpanOf(n));
    const auto& by = n.joinGivenUpBy;
    const bool busy = std::find(by.begin(), by.end(), "quiet") == by.end();
    if (!gone.empty()) {
        f.cause = "ended";
        f.detail = gone;
    } else if (busy && std::find(by.begin(), by.end(), "timeout") != by.end()) {
        f.cause = "given up";
        f.detail = "the join's timeout passed while the overlay was still busy; no drop of its " +
                   std::string(broken.name) + " was recorded";
    } else {
        f.cause = g.dropsKnown ? "unexplained" : "unknown";
        f.detail = "no drop of its " + std::string(broken.name) + " was recorded" +
                   (g.dropsKnown ? std::string() : " (" + g.dropGap + ")");
        if (broken.type == 'l') f.detail += "; the walk or its reply was lost without a recorded drop";
    }
}

// Where a failed join broke off (its first step that did not happen) and why.
JoinFailure explainFailedJoin(const RunData& r, const CauseGrounds& g, std::size_t ni) {
    const NodeInfo& n = r.nodes[ni];
    JoinFailure f;
    f.node = ni;
    const std::vector<Step> steps = joinStepsOf(r, n);
    const auto broken = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.happened; });
    if (broken == steps.end()) {
        f.step = "none";
        f.cause = "given up";
        f.detail = "every step happened: the join completed after the lab had given it up";
        return f;
    }
    f.step = broken->name;
    const std::vector<const DroppedDatagram*> dropped =
        brokenStepDrops(JoinDrops{r, joinSpanOf(n)}, *broken, n.address, f.step);
    if (dropped.empty()) {
        setUndroppedCause(f, r, n, *broken, g);
        return f;
    }
    const DroppedDatagram& d = *dropped.front();
    f.cause = "dropped";
    f.detail = std::string(1, d.type) + " from " + d.source + " to " + d.destination + " dropped at " + ms(d.ms) +
               " (" + d.rule + ")";
    if (dropped.size() > 1) f.detail += ", " + std::to_string(dropped.size() - 1) + " more like it";
    return f;
}

}  // namespace

void explainMisses(Analysis& a) {
    const RunData& r = a.run;
    const CauseGrounds g = causeGrounds(r);
    noteMissLimits(a, g);
    PointedAtCache pointedAt(r);
    const ChatDrops chatDrops = chatDropsOf(r);
    const HeldChatCopies heldCopies(r);
    for (std::size_t ti = 0; ti < a.traces.size(); ++ti) {
        const Trace& t = a.traces[ti];
        if (t.kind != "typed") continue;
        const LineFacts line = lineFacts(r, t, ti, chatDrops, pointedAt);
        for (std::size_t ni = 0; ni < r.nodes.size(); ++ni) {
            const NodeInfo& n = r.nodes[ni];
            const bool alive = r.hasRunJson ? n.aliveAt(t.typedMs) : !n.logPath.empty();
            if (!alive || line.accepted[ni]) continue;
            a.misses.push_back(explainMiss(r, g, heldCopies, t, line, ni));
        }
    }
}

void explainFailedJoins(Analysis& a) {
    const RunData& r = a.run;
    if (!r.hasRunJson) {
        a.causeLimits.push_back("no run.json: which joins failed is not known");
        return;
    }
    CauseGrounds g;
    g.dropsKnown = dropsComplete(r, g.dropGap);
    for (std::size_t ni = 0; ni < r.nodes.size(); ++ni) {
        if (r.nodes[ni].join == "failed") a.failedJoins.push_back(explainFailedJoin(r, g, ni));
    }
}

}  // namespace palaver::lab
