/*
 * Rebuilds the latency model a run recorded and measures the run against it. RecordedNetwork::of
 * turns run.json's latency record into a timeline of network models, one per recorded change, and
 * maps node addresses to zero-based indices. at, latencyMs and fastestPathsMs then read delays
 * from the model in force at a given millisecond. distanceFigures gathers the starting model, a
 * group-to-group delay matrix, counts over held datagrams and how far typed accepts trail the
 * fastest path. HeldChatCopies indexes held chat copies by receiver and arrival so heldCopyDetail
 * can describe one let through late or never.
 */
#include "analyze/distance.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>

namespace palaver::lab {

// Returns nullopt only when the run has no latency object; a malformed model or change throws
// AnalyzeError instead. Node numbers are one-based, so node 3 maps to index 2, and numbers below 1
// stay unmapped.
std::optional<RecordedNetwork> RecordedNetwork::of(const RunData& r) {
    if (!r.latency.is_object()) return std::nullopt;
    RecordedNetwork net;
    std::size_t count = 0;
    for (const NodeInfo& n : r.nodes) {
        if (n.number < 1) continue;
        net.nodes_[n.address] = static_cast<std::size_t>(n.number - 1);
        count = std::max(count, static_cast<std::size_t>(n.number));
    }
    // The model is sized to the larger of the highest node number and the planned node count, so
    // for numbers 1..4 and nodes=6 the count is 6.
    const auto planned = r.parameters.find("nodes");
    if (planned != r.parameters.end() && planned->is_number_unsigned()) {
        count = std::max(count, planned->get<std::size_t>());
    }
    // Addresses with no known node are dropped, so a group can end up with no members.
    delay::GroupMembers groups;
    for (const auto& [name, addresses] : r.groups) {
        std::vector<std::size_t>& members = groups[name];
        for (const std::string& a : addresses) {
            auto it = net.nodes_.find(a);
            if (it != net.nodes_.end()) members.push_back(it->second);
        }
    }
    try {
        net.start_ = delay::modelFromRecord(r.latency.value("model", nlohmann::json()));
        const uint64_t seed = static_cast<uint64_t>(r.seed.value_or(0));
        // Explicit points fix the node count, overriding the count derived above.
        if (!net.start_.points.empty()) count = net.start_.points.size();
        auto model = std::make_shared<const delay::NetworkModel>(net.start_.described, count, groups, seed,
                                                                 net.start_.points);
        // The starting model is keyed at INT64_MIN so at() finds an entry for any time; each
        // change builds on the previous model, so changes apply cumulatively in record order.
        net.models_.emplace_back(INT64_MIN, model);
        for (const nlohmann::json& c : r.latency.value("changes", nlohmann::json::array())) {
            net.changes_.push_back(delay::changeFromRecord(c));
            model = model->changed(net.changes_.back().change);
            net.models_.emplace_back(net.changes_.back().ms, model);
        }
    } catch (const std::exception& e) {
        throw AnalyzeError(std::string("run.json's latency: ") + e.what());
    }
    return net;
}

// Picks the last model starting at or before ms: with changes at 100 and 500, ms 300 gives the
// model after the first change and ms 500 the one after the second. No time means the starting
// model.
const delay::NetworkModel& RecordedNetwork::at(std::optional<int64_t> ms) const {
    std::size_t k = 0;
    if (ms) {
        while (k + 1 < models_.size() && models_[k + 1].first <= *ms) ++k;
    }
    return *models_[k].second;
}

std::optional<std::size_t> RecordedNetwork::nodeAt(const std::string& address) const {
    auto it = nodes_.find(address);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> RecordedNetwork::latencyMs(const std::string& from, const std::string& to,
                                                 std::optional<int64_t> ms) const {
    const auto a = nodeAt(from), b = nodeAt(to);
    const delay::NetworkModel& model = at(ms);
    // Unknown addresses or indices beyond the model's size give nullopt; a node to itself costs 0.
    if (!a || !b || *a >= model.nodes() || *b >= model.nodes()) return std::nullopt;
    return *a == *b ? 0.0 : model.link(*a, *b).ms;
}

// Dijkstra over g's out-edges weighted by link latency; results follow g.names, with -1 for
// unreached nodes. Every hop is priced with the model in force at ms, not when the hop would
// happen, and edges without a latency are skipped.
std::vector<double> fastestPathsMs(const Graph& g, int source, const RecordedNetwork& net, std::optional<int64_t> ms) {
    std::vector<double> best(g.names.size(), -1);
    using Entry = std::pair<double, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
    best[static_cast<std::size_t>(source)] = 0;
    open.emplace(0, source);
    while (!open.empty()) {
        const auto [d, u] = open.top();
        open.pop();
        // Skips stale heap entries left after a shorter distance to u was pushed.
        if (d > best[static_cast<std::size_t>(u)]) continue;
        for (int v : g.out[static_cast<std::size_t>(u)]) {
            const auto w = net.latencyMs(g.names[static_cast<std::size_t>(u)], g.names[static_cast<std::size_t>(v)], ms);
            if (!w) continue;
            double& known = best[static_cast<std::size_t>(v)];
            if (known < 0 || d + *w < known) {
                known = d + *w;
                open.emplace(known, v);
            }
        }
    }
    return best;
}

namespace {

// Rows and columns are the groups named by the starting model's between rules, appended in
// first-seen order without repeats.
void groupMatrix(DistanceFigures& f, const RunData& r, const RecordedNetwork& net) {
    for (const delay::ModelDescription::Between& b : f.model.described.between) {
        for (const std::string& g : {b.a, b.b}) {
            if (std::find(f.groups.begin(), f.groups.end(), g) == f.groups.end()) f.groups.push_back(g);
        }
    }
    auto members = [&](const std::string& g) {
        std::vector<std::size_t> nodes;
        auto it = r.groups.find(g);
        if (it == r.groups.end()) return nodes;
        for (const std::string& a : it->second) {
            if (auto n = net.nodeAt(a)) nodes.push_back(*n);
        }
        return nodes;
    };
    const delay::NetworkModel& model = net.at(std::nullopt);
    for (const std::string& from : f.groups) {
        std::vector<std::optional<delay::LinkDelay>> row;
        const std::vector<std::size_t> a = members(from);
        for (const std::string& to : f.groups) {
            const std::vector<std::size_t> b = members(to);
            std::optional<delay::LinkDelay> cell;
            // A cell takes the delay of the first pair of distinct members inside the model, so a
            // one-member group has no diagonal cell and a group with no known members has an empty
            // row and column.
            for (std::size_t i = 0; i < a.size() && !cell; ++i) {
                for (std::size_t j = 0; j < b.size() && !cell; ++j) {
                    if (a[i] != b[j] && a[i] < model.nodes() && b[j] < model.nodes()) cell = model.link(a[i], b[j]);
                }
            }
            row.push_back(cell);
        }
        f.matrix.push_back(std::move(row));
    }
}

}  // namespace

DistanceFigures distanceFigures(const Analysis& a, const std::optional<RecordedNetwork>& net) {
    DistanceFigures f;
    const RunData& r = a.run;
    // With no recorded network the figures come back as constructed, without present set.
    if (!net) return f;
    f.present = true;
    f.model = net->start();
    f.changes = net->changes();
    groupMatrix(f, r, *net);
    f.holdsRead = r.hasHoldFile;
    for (const delay::DatagramRecord& d : r.holds) {
        ++f.held;
        f.planned += d.planned;
        f.releasedAtStop += d.atStop;
        f.unreleased += d.releaseUs < 0;
    }
    f.lateness = delay::latenessOf(r.holds);
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        // Only typed traces count; path and accept lists pair by position up to the shorter, and
        // negative path times such as fastestPathsMs's -1 are skipped.
        for (std::size_t i = 0; i < t.timedPathMs.size() && i < t.timedAccepts.size(); ++i) {
            if (t.timedPathMs[i] < 0) continue;
            // A copy accepted at 40 against a 35.5 ms path gives 4.5.
            const double extra = static_cast<double>(t.timedAccepts[i].second) - t.timedPathMs[i];
            f.extraMs.push_back(extra);
            // The stamps are whole ms: a copy on time can read up to 1 ms early.
            f.beforePath += extra < -1;
        }
    }
    std::sort(f.extraMs.begin(), f.extraMs.end());
    return f;
}

// Keeps a reference to r, so r must outlive this index. Only planned 'S' records with a known
// receiver are kept, as indices into r.holds bucketed by receiver and stably sorted by arrival so
// ties keep record order.
HeldChatCopies::HeldChatCopies(const RunData& r) : run_(r) {
    for (std::size_t i = 0; i < r.holds.size(); ++i) {
        const delay::DatagramRecord& d = r.holds[i];
        if (d.type != 'S' || !d.planned || d.to == delay::NoNode) continue;
        if (d.to >= byNode_.size()) byNode_.resize(static_cast<std::size_t>(d.to) + 1);
        byNode_[d.to].push_back(i);
    }
    for (auto& list : byNode_) {
        std::stable_sort(list.begin(), list.end(),
                         [&](std::size_t a, std::size_t b) { return r.holds[a].arrivalUs < r.holds[b].arrivalUs; });
    }
}

// Returns copies toward to arriving in [fromUs, untilUs) by binary search on the sorted list; no
// until runs to the end, an unknown receiver gives an empty span, and the span views this object's
// storage.
std::span<const std::size_t> HeldChatCopies::toward(uint32_t to, int64_t fromUs,
                                                    std::optional<int64_t> untilUs) const {
    if (to >= byNode_.size()) return {};
    const std::vector<std::size_t>& list = byNode_[to];
    const auto arrival = [&](std::size_t i) { return run_.holds[i].arrivalUs; };
    const auto first = std::partition_point(list.begin(), list.end(),
                                            [&](std::size_t i) { return arrival(i) < fromUs; });
    const auto last = untilUs ? std::partition_point(first, list.end(),
                                                     [&](std::size_t i) { return arrival(i) < *untilUs; })
                              : list.end();
    return {first, last};
}

std::string heldCopyDetail(const RunData& r, const HeldChatCopies& copies, const NodeInfo& n,
                           std::optional<int64_t> typedMs, std::optional<int64_t> nextTypedMs) {
    // The window runs from this typing to the next, converted from ms to µs to match the hold
    // records.
    if (!r.hasHoldFile || n.number < 1 || !typedMs) return "";
    const auto self = static_cast<uint32_t>(n.number - 1);
    const std::optional<int64_t> untilUs = nextTypedMs ? std::optional<int64_t>(*nextTypedMs * 1000) : std::nullopt;
    for (const std::size_t i : copies.toward(self, *typedMs * 1000, untilUs)) {
        const delay::DatagramRecord& d = r.holds[i];
        // Sent to this life: taken after it started and before it ended.
        if ((n.startedMs && d.arrivalUs < *n.startedMs * 1000) || (n.fateMs && d.arrivalUs > *n.fateMs * 1000)) continue;
        // Indices print one-based again, so index 0 shows as node 1.
        const std::string from = d.from == delay::NoNode ? "?" : std::to_string(static_cast<uint64_t>(d.from) + 1);
        const std::string copy = "a chat copy from node " + from + " taken by the holder at " +
                                 std::to_string(d.arrivalUs / 1000) + " ms, due at " +
                                 std::to_string(d.dueUs / 1000) + " ms, ";
        // The first copy in the window that was never released, released only at stop, or released
        // after the node's fate gives the text; copies let through in time are passed over, and an
        // empty string means none fit.
        if (d.releaseUs < 0) return copy + "was never let through";
        if (d.atStop) return copy + "was let through only as the run stopped, at " + std::to_string(d.releaseUs / 1000) + " ms";
        if (n.fateMs && d.releaseUs > *n.fateMs * 1000) {
            return copy + "was let through at " + std::to_string(d.releaseUs / 1000) + " ms, after the node " + n.state +
                   " at " + std::to_string(*n.fateMs) + " ms";
        }
    }
    return "";
}

}  // namespace palaver::lab
