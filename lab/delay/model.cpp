/*
 * Builds the seeded latency model and answers per-datagram delays. The constructor resolves the
 * description's group entries to group indices and places nodes on a plane, in regions or at given
 * points. link() folds base, coordinates and entries into one pair's delay, and delayUs adds
 * jitter drawn from the seed, the ordered pair and the sequence alone. Group memberships live in
 * shared flag vectors that a changed() copy shares, only appending new groups and entries.
 * readCoordinates parses the points that the File placement takes.
 */
#include "delay/model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

#include "run/seeds.h"

namespace palaver::lab::delay {

const char* jitterName(Jitter j) {
    switch (j) {
    case Jitter::Uniform:
        return "uniform";
    case Jitter::Normal:
        return "normal";
    case Jitter::Pareto:
        return "pareto";
    }
    // Reached only for a value outside the enum's three; it falls back to the first name.
    return "uniform";
}

// Inverts jitterName by trying each value in turn; any other name gives nullopt.
std::optional<Jitter> jitterNamed(const std::string& name) {
    for (Jitter j : {Jitter::Uniform, Jitter::Normal, Jitter::Pareto}) {
        if (name == jitterName(j)) return j;
    }
    return std::nullopt;
}

bool ModelDescription::delays() const {
    // Any placement counts as delaying, even one whose factor would leave every pair at zero.
    if (base.ms > 0 || base.jitterMs > 0 || place != Place::None) return true;
    return std::any_of(between.begin(), between.end(),
                       [](const Between& b) { return b.link.ms > 0 || b.link.jitterMs > 0; });
}

double jitterDraw(const LinkDelay& link, double u, double v) {
    const double j = link.jitterMs;
    if (j <= 0) return 0;
    switch (link.jitter) {
    case Jitter::Uniform:
        // Maps u onto (-j, j): u = 0.75 with j = 4 gives 2 ms.
        return (2 * u - 1) * j;
    case Jitter::Normal:
        // One Box–Muller sample with standard deviation j; u stays above 0, so the log is finite.
        return j * std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
    case Jitter::Pareto: {
        // Lomax: scale (shape - 1) * j gives the mean j.
        const double shape = std::max(link.shape, 1.0 + 1e-9);
        return (shape - 1) * j * (std::pow(u, -1 / shape) - 1);
    }
    }
    return 0;
}

namespace {

// A uniform number in (0, 1) from 64 random bits.
double unit(uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) * 0x1.0p-53; }

// The k-th datagram's two draws for an ordered pair: a function of the
// seed, the pair and k alone.
std::pair<double, double> datagramDraws(uint64_t seed, std::size_t from, std::size_t to, uint64_t sequence) {
    // Each step mixes one more input into the key, so pairs and sequences get unrelated draws. The
    // two uniforms split off by xor with 1 and 2, and unit() never returns exactly 0 or 1.
    uint64_t key = splitMix(seed ^ 0x6c61746e63790000ull);
    key = splitMix(key ^ static_cast<uint64_t>(from));
    key = splitMix(key ^ static_cast<uint64_t>(to));
    key = splitMix(key ^ sequence);
    return {unit(splitMix(key ^ 1)), unit(splitMix(key ^ 2))};
}

// Only the plane distance; link() adds the heights separately.
double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

NetworkModel::NetworkModel(const ModelDescription& described, std::size_t nodes, const GroupMembers& groups, uint64_t seed,
                           const std::vector<Point>& points)
    : nodes_(nodes), seed_(seed), inOrder_(described.inOrder), base_(described.base), factorMs_(described.factorMs), members_(groups) {
    // Resolving groups here makes an unknown name throw while the model is built, not when a
    // datagram arrives.
    for (const ModelDescription::Between& b : described.between) {
        const std::size_t a = groupIndex(b.a);
        entries_.push_back({a, groupIndex(b.b), b.link});
    }
    // The places come from their own generator of the seed, so they do not depend on anything else
    // drawn.
    std::mt19937_64 random = generatorFor(seed, Choice::Places);
    std::uniform_real_distribution<double> one(0.0, 1.0);
    switch (described.place) {
    case ModelDescription::Place::None:
        break;
    case ModelDescription::Place::Plane:
        coordinates_ = true;
        points_.resize(nodes);
        // Height stays 0 on the plane; x and y are each uniform in [0, side).
        for (Point& p : points_) {
            p.x = described.side * one(random);
            p.y = described.side * one(random);
        }
        break;
    case ModelDescription::Place::Regions: {
        coordinates_ = true;
        points_.resize(nodes);
        std::vector<bool> placed(nodes, false);
        for (const ModelDescription::Region& r : described.regions) {
            const std::size_t g = groupIndex(r.group);
            // A node in several regions' groups ends at the last region's place, though every
            // region draws for it.
            for (std::size_t i = 0; i < nodes; ++i) {
                if (!inGroup(g, i)) continue;
                // Uniform in the disc: the radius's square is uniform.
                const double radius = r.radius * std::sqrt(one(random));
                const double angle = 2 * std::numbers::pi * one(random);
                points_[i] = {r.x + radius * std::cos(angle), r.y + radius * std::sin(angle), 0};
                placed[i] = true;
            }
        }
        // Reports the first unplaced node counting from 1, so unplaced index 2 reads "node 3".
        const auto lost = std::find(placed.begin(), placed.end(), false);
        if (lost != placed.end()) {
            throw std::invalid_argument("node " + std::to_string(lost - placed.begin() + 1) +
                                        " is in none of the regions' groups");
        }
        break;
    }
    case ModelDescription::Place::File:
        if (points.size() != nodes) {
            throw std::invalid_argument("the coordinates give " + std::to_string(points.size()) +
                                        " nodes, the run has " + std::to_string(nodes));
        }
        coordinates_ = true;
        points_ = points;
        break;
    }
}

// Indices only grow by appending, so an index once returned stays valid in copies. "all" is filled
// without consulting members_, and member indices at or past nodes_ are ignored.
std::size_t NetworkModel::groupIndex(const std::string& name) {
    for (std::size_t g = 0; g < groupNames_.size(); ++g) {
        if (groupNames_[g] == name) return g;
    }
    auto flags = std::make_shared<std::vector<bool>>(nodes_, name == "all");
    if (name != "all") {
        const auto it = members_.find(name);
        if (it == members_.end()) throw std::invalid_argument("no group is named \"" + name + "\"");
        for (std::size_t i : it->second) {
            if (i < nodes_) (*flags)[i] = true;
        }
    }
    groupNames_.push_back(name);
    groupFlags_.push_back(std::move(flags));
    return groupNames_.size() - 1;
}

bool NetworkModel::inGroup(std::size_t group, std::size_t node) const {
    const std::vector<bool>& flags = *groupFlags_[group];
    // A node past the flags counts as outside the group rather than reading out of range.
    return node < flags.size() && flags[node];
}

LinkDelay NetworkModel::link(std::size_t from, std::size_t to) const {
    LinkDelay l = base_;
    if (coordinates_ && from < points_.size() && to < points_.size()) {
        const Point& a = points_[from];
        const Point& b = points_[to];
        // Coordinates change only the latency; the jitter stays base's. Base 5 ms, factor 1,
        // points (0,0,1) and (3,4,2) give 5 + (5 + 1 + 2) = 13 ms.
        l.ms = base_.ms + factorMs_ * (distance(a, b) + a.height + b.height);
    }
    for (const Entry& e : entries_) {
        // Entries are checked in both directions, and the last match wins, replacing the
        // coordinates' latency as well.
        if ((inGroup(e.a, from) && inGroup(e.b, to)) || (inGroup(e.a, to) && inGroup(e.b, from))) l = e.link;
    }
    return l;
}

int64_t NetworkModel::delayUs(std::size_t from, std::size_t to, uint64_t sequence) const {
    // A node's datagrams to itself (its own lines, its stop) cross no link.
    if (from == to) return 0;
    const LinkDelay l = link(from, to);
    double ms = l.ms;
    if (l.jitterMs > 0) {
        // Draws are taken only with jitter, so a pair without jitter gets exactly its latency.
        const auto [u, v] = datagramDraws(seed_, from, to, sequence);
        ms += jitterDraw(l, u, v);
    }
    // Clips at 0 and rounds to µs: 13 ms with a -14.2 ms draw gives 0, and 13.0004 ms gives 13000.
    return std::llround(std::max(0.0, ms) * 1000.0);
}

std::shared_ptr<const NetworkModel> NetworkModel::changed(const LatencyChange& change) const {
    // The copy shares the group flags; only its own groupNames_, groupFlags_ and entries_ grow.
    auto next = std::make_shared<NetworkModel>(*this);
    if (!change.between) {
        // Every pair alike: what came before no longer tells pairs apart.
        next->base_ = change.link;
        next->coordinates_ = false;
        next->entries_.clear();
    } else {
        const std::size_t a = next->groupIndex(change.between->first);
        // Appending puts the change after every earlier entry, so it wins for its pairs;
        // coordinates stay in force elsewhere.
        next->entries_.push_back({a, next->groupIndex(change.between->second), change.link});
    }
    return next;
}

std::vector<Point> readCoordinates(const std::string& path, std::size_t nodes) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::vector<Point> points;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Everything from '#' on is dropped, so a comment-only line yields no fields.
        const std::string text = line.substr(0, line.find('#'));
        std::istringstream fields(text);
        double v[3];
        int got = 0;
        std::string word;
        std::size_t column = 0;
        auto where = [&](std::size_t col) {
            return path + ":" + std::to_string(number) + ":" + std::to_string(col + 1) + ": ";
        };
        while (fields >> word) {
            // Searching from the end of the previous word gives the right column when a word
            // repeats on the line.
            column = text.find(word, column);
            if (got == 3) throw std::runtime_error(where(column) + "a line holds x, y and height, nothing more");
            std::size_t used = 0;
            double value = 0;
            try {
                // A partial parse counts as no number: "1.5x" uses 3 of its 4 characters.
                value = std::stod(word, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != word.size() || !std::isfinite(value)) {
                throw std::runtime_error(where(column) + "\"" + word.substr(0, 40) + "\" is no number");
            }
            if (got == 2 && value < 0) throw std::runtime_error(where(column) + "a height is never below 0");
            v[got++] = value;
            column += word.size();
        }
        if (got == 0) continue;
        if (got < 3) throw std::runtime_error(where(text.size()) + "a line holds x, y and height");
        // The first line beyond the run's node count throws at once, naming that node.
        if (points.size() == nodes) {
            throw std::runtime_error(where(0) + "node " + std::to_string(nodes + 1) +
                                     " is outside the run, which has " + std::to_string(nodes) + " nodes");
        }
        points.push_back({v[0], v[1], v[2]});
    }
    if (points.size() < nodes) {
        throw std::runtime_error(path + ": gives " + std::to_string(points.size()) + " nodes, the run has " +
                                 std::to_string(nodes));
    }
    return points;
}

}  // namespace palaver::lab::delay
