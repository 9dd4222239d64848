// Distance between the lab's nodes: every ordered pair of nodes has a
// one-way latency and a jitter, and each datagram between them is delayed
// by the latency plus a jitter drawn for it. The model is built once from
// the scenario's description and the run's seed, and a latency step makes
// a changed copy, so that whoever delays datagrams (the holder on the real
// network, or a simulated network) reads one fixed model at a time.
//
// Every draw comes from the seed: where a node sits, and the jitter of the
// k-th datagram of each ordered pair, so that two runs of one seed delay
// a pair's k-th datagram alike whatever else happened in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delay/pair_delay.h"

namespace palaver::lab::delay {

// How a datagram's jitter is drawn around its pair's latency.
//   uniform: latency + U(-j, +j), never below 0
//   normal:  latency + N(0, j), never below 0
//   pareto:  latency + a heavy-tailed extra >= 0 whose mean is j (Lomax with
//            the given shape > 1: the smaller the shape, the heavier the tail)
enum class Jitter { Uniform,
                    Normal,
                    Pareto };
const char* jitterName(Jitter j);
std::optional<Jitter> jitterNamed(const std::string& name);

constexpr double DefaultParetoShape = 2.5;

// One link's delay: latency and jitter in ms.
struct LinkDelay {
    double ms = 0;
    double jitterMs = 0;
    Jitter jitter = Jitter::Uniform;
    double shape = DefaultParetoShape;  // pareto only

    bool operator==(const LinkDelay&) const = default;
};

// Where a node sits, for latencies from coordinates: a point on the plane
// and a height (the access link's own latency, in the same unit).
struct Point {
    double x = 0, y = 0, height = 0;
    bool operator==(const Point&) const = default;
};

// The model as a scenario file describes it.
struct ModelDescription {
    // Every pair's latency and jitter, unless an entry below names the pair.
    // With coordinates, `base.ms` is the latency at distance 0.
    LinkDelay base;

    // Between two groups (both ways; a group with itself: the pairs inside
    // it). A pair in several entries takes the last one's.
    struct Between {
        std::string a, b;
        LinkDelay link;
        bool operator==(const Between&) const = default;
    };
    std::vector<Between> between;

    // Coordinates: latency = base.ms + factorMs * (distance + both heights).
    enum class Place { None,     // no coordinates
                       Plane,    // uniformly on a square of side `side`
                       Regions,  // each named group's nodes uniformly in its disc
                       File      // read from a file, one "x y height" line per node
    } place = Place::None;
    double side = 100;
    struct Region {
        std::string group;
        double x = 0, y = 0, radius = 0;
        bool operator==(const Region&) const = default;
    };
    std::vector<Region> regions;
    std::string file;  // Place::File: as written in the scenario
    double factorMs = 1;

    // Each pair's datagrams leave in the order they came.
    bool inOrder = false;
    // The run is valid only while the holder releases 99 % of the datagrams
    // at most this late (ms after their due time).
    double latenessP99Ms = 1;

    // Whether the run delays datagrams at all: some latency or jitter
    // anywhere, or coordinates. A model that delays nothing needs no holder.
    bool delays() const;
    bool operator==(const ModelDescription&) const = default;
};

// A latency step's change: every pair (no groups) or the pairs between two
// groups take `link`.
struct LatencyChange {
    LinkDelay link;
    std::optional<std::pair<std::string, std::string>> between;
};

// The groups' members by name (node indices from 0), as the run resolved
// them; "all" need not be listed.
using GroupMembers = std::map<std::string, std::vector<std::size_t>>;

class NetworkModel : public PairDelays {
public:
    // `points` (one per node) where the description places nodes by a file, else
    // ignored: the description's plane or regions are drawn from `seed`. Throws
    // std::invalid_argument when a group the description names is not in `groups`
    // or a file's points do not match the node count.
    NetworkModel(const ModelDescription& described, std::size_t nodes, const GroupMembers& groups, uint64_t seed,
                 const std::vector<Point>& points = {});

    std::size_t nodes() const { return nodes_; }
    // The latency and jitter in force between two nodes.
    LinkDelay link(std::size_t from, std::size_t to) const;
    // The nodes' places (empty without coordinates).
    const std::vector<Point>& points() const { return points_; }

    int64_t delayUs(std::size_t from, std::size_t to, uint64_t sequence) const override;
    bool inOrder() const override { return inOrder_; }

    // A copy with `change` applied. Throws std::invalid_argument for a
    // group it does not know.
    std::shared_ptr<const NetworkModel> changed(const LatencyChange& change) const;

private:
    struct Entry {
        std::size_t a, b;  // indices into groups_
        LinkDelay link;
    };
    std::size_t groupIndex(const std::string& name);
    std::size_t knownGroup(const std::string& name) const;
    bool inGroup(std::size_t group, std::size_t node) const;

    std::size_t nodes_ = 0;
    uint64_t seed_ = 0;
    bool inOrder_ = false;
    LinkDelay base_;
    bool coordinates_ = false;
    double factorMs_ = 1;
    std::vector<Point> points_;
    std::vector<Entry> entries_;
    // Each known group's membership, one flag per node.
    std::vector<std::string> groupNames_;
    std::vector<std::shared_ptr<const std::vector<bool>>> groupFlags_;
    GroupMembers members_;
};

// One jitter draw in ms (>= -link.ms is not promised: the caller clips the
// sum at 0) from a uniform `u` and a second uniform `v`, both in (0, 1).
double jitterDraw(const LinkDelay& link, double u, double v);

// Reads a coordinates file: one node per line, "x y height" (numbers
// separated by blanks), lines after '#' and blank lines skipped. Exactly
// `nodes` points. Throws std::runtime_error "FILE:LINE:COLUMN: reason".
std::vector<Point> readCoordinates(const std::string& path, std::size_t nodes);

}  // namespace palaver::lab::delay
