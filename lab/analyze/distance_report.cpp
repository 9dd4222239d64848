// The report's section on the distance between the nodes: the network
// model (its group matrix or a picture of the nodes' places), the hold
// record, and delivery times against the latency of the fastest path.
#include <cmath>
#include <cstdio>

#include "analyze/analyze_report.h"

namespace palaver::lab {

namespace fs = std::filesystem;

namespace {

// Formats with printf's "%.*f" into a 64-byte buffer, one decimal by default: fixed(3.14159, 3)
// gives "3.142".
std::string fixed(double v, int digits = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// One link's text: its latency, then a "±" part only when jitterMs is above zero, with the shape
// added only for Pareto jitter. A 20 ms link with 5 ms jitter reads "20.0 ms ± 5.0 ms " followed
// by the jitter's name.
std::string linkText(const delay::LinkDelay& l) {
    std::string t = fixed(l.ms) + " ms";
    if (l.jitterMs > 0) {
        t += " ± " + fixed(l.jitterMs) + " ms " + delay::jitterName(l.jitter);
        if (l.jitter == delay::Jitter::Pareto) t += " (shape " + fixed(l.shape, 2) + ")";
    }
    return t;
}

// The value at `share` of sorted values (nearest rank).
double atShare(const std::vector<double>& sorted, double share) {
    // Nearest rank: k = ceil(share × n), clamped to 1..n, and the value at index k − 1. With n =
    // 10 and share 0.9, k = 9 gives sorted[8]; with n = 5 and share 0.5, ceil(2.5) = 3 gives
    // sorted[2]. Both callers here pass only non-empty vectors.
    const auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(k, 1)) - 1];
}

// The model's paragraph, then the group matrix (only when the model names groups), then the
// changes table (only when there are changes). The distance factor is mentioned only when the
// model places the nodes at points.
std::string modelPart(const DistanceFigures& d) {
    const delay::ModelDescription& m = d.model.described;
    std::string page = "<p>Every pair: " + html(linkText(m.base));
    if (!d.model.points.empty()) {
        page += ", plus " + fixed(m.factorMs, 3) + " ms per unit of distance between the nodes' places and both heights";
    }
    page += std::string(m.inOrder ? "; each pair's datagrams kept in order" : "") +
            "; the holder's lateness allowed at the 99th percentile: " + fixed(m.latenessP99Ms, 3) + " ms.</p>\n";
    if (!d.groups.empty()) {
        page += "<p>Between the groups (one-way, from the row's group to the column's, at the start):</p>\n<table>\n";
        std::vector<std::string> header{"from \\ to"};
        header.insert(header.end(), d.groups.begin(), d.groups.end());
        page += tableRow(header, true);
        for (std::size_t i = 0; i < d.groups.size(); ++i) {
            std::vector<std::string> row{d.groups[i]};
            // Row i of d.matrix lines up with d.groups[i]. A pair with no link value gets an empty
            // cell.
            for (const auto& cell : d.matrix[i]) row.push_back(cell ? linkText(*cell) : "");
            page += tableRow(row);
        }
        page += "</table>\n";
    }
    if (!d.changes.empty()) {
        page += "<table>\n" + tableRow({"ms", "step", "between", "latency"}, true);
        for (const delay::RecordedChange& c : d.changes) {
            // A change without `between` applies to every pair.
            const std::string between = c.change.between ? c.change.between->first + " | " + c.change.between->second
                                                         : std::string("every pair");
            page += tableRow({std::to_string(c.ms), c.step, between, linkText(c.change.link)});
        }
        page += "</table>\n";
    }
    return page;
}

// Without holds.csv it returns only a note, so the counts, the lateness row and the holder's
// validity check below are all skipped.
std::string holdPart(const Analysis& a) {
    const DistanceFigures& d = a.distance;
    if (!d.holdsRead) return "<p>No holds.csv in this folder: the hold record is not shown.</p>\n";
    std::string page = "<p>The holder took " + std::to_string(d.held) + " datagrams, " + std::to_string(d.planned) +
                       " of them between two nodes; " + std::to_string(d.releasedAtStop) +
                       " were let through early because the run was stopping, " + std::to_string(d.unreleased) +
                       " never.</p>\n<table>\n" +
                       tableRow({"lateness (release − due)", "releases", "median µs", "p99 µs", "max µs"}, true) +
                       tableRow({"holds.csv", std::to_string(d.lateness.count), std::to_string(d.lateness.medianUs),
                                 std::to_string(d.lateness.p99Us), std::to_string(d.lateness.maxUs)}) +
                       "</table>\n";
    // value() with a null default means a run.json without a "holder" entry gives a non-object, so
    // no warning is shown. A holder without "valid" is also taken as valid.
    const nlohmann::json holder = a.run.latency.value("holder", nlohmann::json());
    if (holder.is_object() && !holder.value("valid", true)) {
        page += "<p style=\"color:#c0392b\">The holding cannot be trusted: ";
        // Only string reasons are shown, each escaped and followed by "; ".
        for (const auto& reason : holder.value("invalid_reasons", nlohmann::json::array())) {
            if (reason.is_string()) page += html(reason.get<std::string>()) + "; ";
        }
        page += "no figure of this run is a result.</p>\n";
    }
    return page;
}

// Writes points.csv with nodes numbered from 1 in the order of the model's points, then plots x
// against y coloured by height. The header starts with '#', so gnuplot reads it as a comment.
// Returns plot's result.
bool drawPoints(const Analysis& a, const fs::path& dir) {
    std::string data = "# x,y,height,node\n";
    for (std::size_t i = 0; i < a.distance.model.points.size(); ++i) {
        const delay::Point& p = a.distance.model.points[i];
        data += fixed(p.x, 3) + "," + fixed(p.y, 3) + "," + fixed(p.height, 3) + "," + std::to_string(i + 1) + "\n";
    }
    writeFile(dir / "points.csv", data);
    const std::string body =
        "set datafile separator ','\nset size ratio -1\nset grid\nset xlabel 'x'\nset ylabel 'y'\n"
        "set cblabel 'height'\nplot 'points.csv' using 1:2:3 with points pt 7 ps 0.8 palette notitle\n";
    return plot(dir, "points", body);
}

// Writes no data itself: it reads latency_paths.csv, so writeLatencyPathsCsv must already have
// written it into `dir`. "skip 1" passes over the header, and columns 5:6 are path_latency_ms and
// delivery_ms. The points below the y = x line arrived sooner than their path's latency.
bool drawPaths(const fs::path& dir) {
    const std::string body =
        "set datafile separator ','\nset key top left\nset grid\nset xrange [0:*]\nset yrange [0:*]\n"
        "set xlabel 'latency of the fastest path through the overlay (ms)'\n"
        "set ylabel 'ms after the line was typed'\n"
        "plot 'latency_paths.csv' skip 1 using 5:6 with points pt 7 ps 0.4 lc rgb '#801f77b4' title 'one acceptance', "
        "x with lines lw 2 lc rgb 'black' title 'delivery = path latency'\n";
    return plot(dir, "latency_paths", body);
}

// The SVG is shown and links to the PNG. Only the caption goes through html(); `name` is inserted
// as it is.
std::string figureHtml(const std::string& name, const std::string& caption) {
    return "<figure><a href=\"" + name + ".png\"><img src=\"" + name + ".svg\" alt=\"" + name + "\"></a><figcaption>" +
           html(caption) + " (<a href=\"" + name + ".svg\">SVG</a>, <a href=\"" + name + ".png\">PNG</a>)</figcaption></figure>\n";
}

}  // namespace

// One row per timed acceptance of a typed trace. Index i pairs timedPathMs, timedAccepts (first =
// hops, second = delivery ms) and timedNodes, and the loop stops at the shorter of the first two.
void writeLatencyPathsCsv(const Analysis& a, const fs::path& dir) {
    std::string t = "originator,sequence,node,hops,path_latency_ms,delivery_ms\n";
    for (const Trace& tr : a.traces) {
        if (tr.kind != "typed") continue;
        for (std::size_t i = 0; i < tr.timedPathMs.size() && i < tr.timedAccepts.size(); ++i) {
            // -1 is the fastest-path value where no path leads, so such acceptances get no row.
            if (tr.timedPathMs[i] < 0) continue;
            t += csvField(tr.originator) + "," + std::to_string(tr.sequence) + "," +
                 csvField(a.run.nodes[tr.timedNodes[i]].address) + "," + std::to_string(tr.timedAccepts[i].first) + "," +
                 fixed(tr.timedPathMs[i], 3) + "," + std::to_string(tr.timedAccepts[i].second) + "\n";
        }
    }
    writeFile(dir / "latency_paths.csv", t);
}

// Null when the run had no distance record. The "max" under extra_ms is back(), so this relies on
// extraMs being sorted ascending, as atShare also needs. extra_ms is added only when there is at
// least one timed path.
nlohmann::json distanceSummary(const Analysis& a) {
    const DistanceFigures& d = a.distance;
    if (!d.present) return nullptr;
    nlohmann::json s{{"latency_ms", d.model.described.base.ms},
                     {"jitter_ms", d.model.described.base.jitterMs},
                     {"changes", d.changes.size()},
                     {"holds_read", d.holdsRead},
                     {"held", d.held},
                     {"released_at_stop", d.releasedAtStop},
                     {"unreleased", d.unreleased},
                     {"lateness_us", {{"count", d.lateness.count}, {"median", d.lateness.medianUs}, {"p99", d.lateness.p99Us}, {"max", d.lateness.maxUs}}},
                     {"timed_paths", d.extraMs.size()},
                     {"before_path", d.beforePath}};
    if (!d.extraMs.empty()) {
        s["extra_ms"] = {{"median", atShare(d.extraMs, 0.5)}, {"p90", atShare(d.extraMs, 0.9)}, {"max", d.extraMs.back()}};
    }
    return s;
}

// Empty when there is no distance record. `pictures` turns plotting on. `failed` gets the name of
// each figure whose plot did not succeed, and the text goes on without that figure.
std::string distanceSection(const Analysis& a, const fs::path& dir, bool pictures, std::vector<std::string>& failed) {
    const DistanceFigures& d = a.distance;
    if (!d.present) return "";
    std::string page = "<h2 id=\"distance\">Distance between the nodes</h2>\n" + modelPart(d);
    if (pictures && !d.model.points.empty()) {
        if (drawPoints(a, dir)) {
            page += figureHtml("points", "Where the nodes sit (points.csv): latency = base + factor × (distance + "
                                         "both heights), the colour is the height");
        } else {
            failed.push_back("points");
        }
    }
    page += holdPart(a);
    // With no timed paths the section ends after the hold record, so drawPaths is never asked for
    // a file that would have no rows.
    if (d.extraMs.empty()) {
        return page + "<p>No stamped acceptance of a typed line has a path in its snapshot: delivery against "
                      "path latency is not shown.</p>\n";
    }
    page += "<p>Each stamped acceptance of a typed line against the latency of the fastest path from the "
            "originator to the node through the snapshot's links under the model in force when the line was "
            "typed (latency_paths.csv; jitter left out). Delivery minus path latency over " +
            std::to_string(d.extraMs.size()) + " acceptances: median " + fixed(atShare(d.extraMs, 0.5)) + " ms, 90 % " +
            fixed(atShare(d.extraMs, 0.9)) + " ms, max " + fixed(d.extraMs.back()) + " ms; " +
            std::to_string(d.beforePath) +
            " came more than 1 ms before their path's latency (jitter, or a path not in the snapshot).</p>\n";
    if (pictures) {
        if (drawPaths(dir)) {
            page += figureHtml("latency_paths", "Delivery time against the latency of the fastest path, every "
                                                "acceptance of a typed line");
        } else {
            failed.push_back("latency_paths");
        }
    }
    return page;
}

}  // namespace palaver::lab
