/*
 * Turns an Analysis into a report folder of CSV files, summary.json, gnuplot and Graphviz pictures
 * and report.html, and turns several runs' summaries into a comparison folder. writeReport reads
 * the load data first, then writes every CSV and summary.json from the Analysis. Pictures are
 * drawn only when the options ask for them, and the page comes last so it can show the figures
 * that were drawn. A Pictures value carries the drawn figures and the names of failed ones through
 * the drawing helpers and the page's own sections; the failed names are returned to the caller.
 * The comparison reads each run's summary JSON, the shape runSummary writes, through CompareView
 * and a fixed column table whose positions the comparison plots rely on.
 */
#include "analyze/analyze_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "analyze/figures.h"
#include "analyze/node_load.h"
#include "process.h"

namespace palaver::lab {

namespace fs = std::filesystem;

namespace {

// Formats with `digits` fixed decimals and then trims the fraction, so 2.5 gives "2.5000" and then
// "2.5", and 3.0 gives "3". A non-finite value gives an empty cell rather than "nan" or "inf", so
// CSV and HTML cells stay blank where nothing was measured.
std::string number(double v, int digits = 4) {
    if (!std::isfinite(v)) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    // Trim trailing zeros: 1.0000 -> 1, 0.2500 -> 0.25.
    std::string s(buf);
    // The trimming runs only when there is a decimal point. With digits 0, "%.0f" of 100 prints
    // "100", and without this check it would be cut down to "1".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}
// The optional overloads print an empty cell for a missing value, which keeps columns aligned in
// every CSV row.
std::string number(const std::optional<double>& v, int digits = 4) { return v ? number(*v, digits) : std::string(); }
std::string number(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); }
std::string number(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// Gives summary.json a null for a missing or non-finite figure, so readers such as CompareView's
// cell() see null rather than a number they cannot use.
nlohmann::json optionalJson(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Maps a life's state to the fill colour named in the topology caption: grey for left, red for
// crashed, and blue for alive or any other state.
const char* StateColour(const std::string& state) {
    if (state == "left") return "#bbbbbb";
    if (state == "crashed") return "#d62728";
    return "#1f77b4";
}

// The topology with fixed positions: nodes on a circle in ring order (the
// earliest snapshot's ring, so that left and crashed nodes keep their place),
// next links solid, random links dashed, backs that mirror no next in red.
bool drawTopology(const Analysis& a, const fs::path& dir) {
    // Without a snapshot that holds tables there is nothing to draw. Returning false makes
    // drawTopologyFigure record "topology" as failed.
    if (!a.finalSnapshot) return false;
    const RunData& r = a.run;
    const Snapshot& last = r.snapshots[*a.finalSnapshot];
    // Ring order comes from the first snapshot with tables. The walk starts at its lowest address
    // (the map's first key) and follows next links until it reaches an address without a table or
    // one already placed. With a→c, c→b and b→a, the order is a, c, b, and the walk stops when it
    // comes back to a.
    std::vector<std::string> order;
    std::set<std::string> placed;
    for (const Snapshot& s : r.snapshots) {
        if (s.tables.empty()) continue;
        std::string at = s.tables.begin()->first;
        while (s.tables.count(at) && !placed.count(at)) {
            order.push_back(at);
            placed.insert(at);
            at = s.tables.at(at).next;
        }
        // Nodes of that snapshot the walk did not reach, such as those on another cycle or past a
        // dangling next, follow in address order.
        for (const auto& [address, t] : s.tables) {
            if (placed.insert(address).second) order.push_back(address);
        }
        // Only the earliest snapshot with tables sets the order, so nodes that later leave or
        // crash keep their place on the circle.
        break;
    }
    // Lives that appear in no snapshot still get a place after the snapshot's nodes. The set skips
    // the repeat addresses of restarted nodes.
    for (const NodeInfo& n : r.nodes) {
        if (placed.insert(n.address).second) order.push_back(n.address);
    }
    const double pi = std::acos(-1.0);
    std::size_t count = order.size();
    // Labels are drawn only for up to 30 nodes. The radius gives each node about 70 points of
    // circumference for a labelled box or 9 for a dot, with a floor of 220 or 150. With 20
    // labelled nodes, 20·70/2π ≈ 222.8 beats the floor; with 10, the floor of 220 holds.
    bool labels = count <= 30;
    double radius = std::max(labels ? 220.0 : 150.0, static_cast<double>(count) * (labels ? 70.0 : 9.0) / (2 * pi));
    std::ostringstream dot;
    // outputorder=edgesfirst paints the nodes over the edges, so the many dashed random links do
    // not hide the nodes.
    dot << "digraph overlay {\n  graph [outputorder=edgesfirst, bgcolor=white, size=\"10,10\"];\n";
    dot << "  node [shape=" << (labels ? "box, style=\"rounded,filled\", fontsize=9, fontcolor=white" : "circle, style=filled, label=\"\", width=0.08")
        << ", color=none];\n  edge [arrowsize=0.4];\n";
    std::map<std::string, std::size_t> id;
    for (std::size_t i = 0; i < count; ++i) {
        id[order[i]] = i;
        // Position i sits at angle 2πi/count, with x = r·sin and y = r·cos. Node 0 is therefore at
        // the top, and the order runs clockwise.
        double angle = 2 * pi * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(count, 1));
        std::string state = "alive";
        // The state comes from the address's last life through nodeIndex. An address seen only in
        // a snapshot keeps the default blue.
        auto it = r.nodeIndex.find(order[i]);
        if (it != r.nodeIndex.end()) state = r.nodes[it->second].state;
        dot << "  n" << i << " [pos=\"" << number(radius * std::sin(angle), 1) << ","
            << number(radius * std::cos(angle), 1) << "\", fillcolor=\"" << StateColour(state) << "\"";
        if (labels) dot << ", label=\"" << order[i] << "\"";
        dot << "];\n";
    }
    // Assigns dot ids. An address named in a table but never placed, such as a peer no node file
    // or run.json lists, gets a new id and an orange node at the centre. Each such address is
    // emitted once and reused after that.
    auto vertex = [&](const std::string& address) {
        auto it = id.find(address);
        if (it != id.end()) return it->second;
        id[address] = order.size();
        order.push_back(address);
        dot << "  n" << id[address] << " [pos=\"0,0\", fillcolor=\"#ff7f0e\"];\n";
        return id[address];
    };
    // Edges come only from the last snapshot's tables, while the positions come from the first.
    // Nodes that have ended stay on the circle with no outgoing edges.
    for (const auto& [address, t] : last.tables) {
        std::size_t v = vertex(address);
        for (const std::string& peer : t.random) {
            dot << "  n" << v << " -> n" << vertex(peer) << " [color=\"#2ca02c\", style=dashed, penwidth=0.6];\n";
        }
        if (!t.next.empty()) dot << "  n" << v << " -> n" << vertex(t.next) << " [color=black, penwidth=1.2];\n";
        // A back link is drawn only when it is not the mirror of the back's own next. A back whose
        // node has no table in the snapshot also counts as unmirrored and is drawn red.
        bool mirrored = last.tables.count(t.back) && last.tables.at(t.back).next == address;
        if (!mirrored && !t.back.empty()) {
            dot << "  n" << v << " -> n" << vertex(t.back) << " [color=red, style=dotted, penwidth=1.2];\n";
        }
    }
    dot << "}\n";
    writeFile(dir / "topology.dot", dot.str());
    bool ok = true;
    // Both SVG and PNG are rendered with neato -n2, which takes the pos attributes as given
    // instead of laying the graph out again. The call comes before `&& ok`, so the PNG is still
    // attempted after a failed SVG; the result is true only when both exit with status 0.
    for (const char* format : {"svg", "png"}) {
        std::string out = (dir / (std::string("topology.") + format)).string();
        ok = runProgram({"neato", "-n2", std::string("-T") + format, "-o", out, (dir / "topology.dot").string()}).status == 0 &&
             ok;
    }
    return ok;
}

// The Poisson probability of k, computed in log space as k·ln(mean) − mean − ln(k!), so a large k
// does not overflow k!. The mean is clamped at 1e-12 only inside the log, so a mean of 0 still
// gives 1 for k = 0. For mean 2 and k = 1: exp(ln 2 − 2) ≈ 0.271.
double poisson(double mean, std::size_t k) {
    return std::exp(static_cast<double>(k) * std::log(std::max(mean, 1e-12)) - mean - std::lgamma(static_cast<double>(k) + 1));
}

// Counts the pictures that really loaded, for a browser test to read back.
const char* PageScript =
    "<script>window.addEventListener('load',function(){var i=document.images,n=0;"
    "for(var k=0;k<i.length;k++){if(i[k].complete&&i[k].naturalWidth>0)n++;}"
    "document.body.setAttribute('data-images-loaded',n);"
    "document.body.setAttribute('data-images-total',i.length);});</script>\n";

// The SVG is shown inline and links to the PNG, with both files linked in the caption. The caption
// is escaped for the alt text and the figure text.
std::string figure(const std::string& name, const std::string& caption) {
    return "<figure><a href=\"" + name + ".png\"><img src=\"" + name + ".svg\" alt=\"" + html(caption) +
           "\"></a><figcaption>" + html(caption) + " (<a href=\"" + name + ".svg\">SVG</a>, <a href=\"" + name +
           ".png\">PNG</a>)</figcaption></figure>\n";
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// A life's tables can be in a snapshot taken between its start and its end.
bool livedAt(const NodeInfo& node, const Snapshot& s) {
    // A snapshot without a time is taken to fall within every life. Otherwise the life must have
    // started by the snapshot and, unless its state is still alive, must not have ended at or
    // before it; a snapshot exactly at fateMs belongs to the next life.
    if (!s.ms) return true;
    if (node.startedMs && *s.ms < *node.startedMs) return false;
    return !(node.fateMs && node.state != "alive" && *s.ms >= *node.fateMs);
}

// Colours for the per-step reliability series, reused in turn once there are more than ten steps.
const char* const SeriesColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                     "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// The overlay's health over time: every snapshot's live nodes, ring cycles,
// dangling next links and components (left axis) and unreachable pairs
// (right axis); a band along the top that is green while the ring is intact
// and red while it is not; the network changes as labelled vertical lines
// and the nodes' crashes, leaves and restarts as marks under the zero line.
std::string healthPlot(const Analysis& a) {
    // Only timed snapshots can go on a time axis. They are sorted here because a.topology keeps
    // the snapshots' own order.
    std::vector<const TopologySummary*> points;
    for (const TopologySummary& t : a.topology) {
        if (t.ms) points.push_back(&t);
    }
    std::sort(points.begin(), points.end(), [](const TopologySummary* x, const TopologySummary* y) { return *x->ms < *y->ms; });
    // Both maxima start at 1, so a run with no live nodes or no unreachable pairs still gets an
    // axis of nonzero height.
    double most = 1, unreachable = 1;
    for (const TopologySummary* t : points) {
        most = std::max(most, static_cast<double>(t->live));
        unreachable = std::max(unreachable, static_cast<double>(t->unreachablePairs));
    }
    // The x axis ends after the later of the last snapshot and the last event, plus half the last
    // gap between snapshots (1000 ms when there is only one). Snapshots at 10000 and 14000 ms and
    // a last event at 15000 ms give a gap of 4000 and an x range up to 17 s.
    double end = points.empty() ? 0 : static_cast<double>(*points.back()->ms);
    for (const RunEvent& e : a.run.events) end = std::max(end, static_cast<double>(e.ms));
    double gap = points.size() > 1 ? (static_cast<double>(*points.back()->ms) - static_cast<double>(*points[points.size() - 2]->ms))
                                   : 1000.0;
    // The left axis reaches 12 % of its top below zero, which leaves room for the fate marks drawn
    // at yMin/2. y2Min has the same ratio to y2Max as yMin to yMax, so zero lines up on both axes.
    // With 20 live nodes and 100 unreachable pairs, the ranges are −2.4..26 and −12..130.
    const double yMin = -0.12 * most, yMax = most * 1.3;
    const double y2Max = unreachable * 1.3, y2Min = yMin * y2Max / yMax;
    std::ostringstream p;
    p << "set datafile separator ','\nset grid ytics\nset key outside bottom center horizontal maxrows 3 width -2 font ',10'\n"
      << "set xlabel 'seconds since the run began'\nset ylabel 'nodes, cycles, components'\n"
      << "set y2label 'unreachable pairs'\nset ytics nomirror\nset y2tics\n"
      << "set xrange [0:" << number((end + gap * 0.5) / 1000.0, 3) << "]\n"
      << "set yrange [" << number(yMin, 3) << ":" << number(yMax, 3) << "]\n"
      << "set y2range [" << number(y2Min, 3) << ":" << number(y2Max, 3) << "]\n";
    // One counter numbers the band rectangles and the shaded spans, so no two gnuplot objects
    // share a number; a reused number would replace the earlier object.
    int object = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        double from = static_cast<double>(*points[i]->ms) / 1000.0;
        // Each band segment runs from its snapshot to the next one. The last segment stretches
        // half a gap, to the same right edge as the x range.
        double to = i + 1 < points.size() ? static_cast<double>(*points[i + 1]->ms) / 1000.0 : from + gap * 0.5 / 1000.0;
        p << "set object " << ++object << " rect from " << number(from, 3) << ", graph 0.955 to " << number(to, 3)
          << ", graph 1 fc rgb '" << (points[i]->ringIntact ? "#2ca02c" : "#d62728")
          << "' fs solid 0.6 noborder front\n";
    }
    // Shade each span in which the network dropped datagrams (a partition or loss).
    bool impaired = false;
    double impairedSince = 0;
    // Closes the open span of dropped datagrams at `to` and does nothing when no span is open, so
    // calling it on every network change is harmless.
    auto shade = [&](double to) {
        if (!impaired) return;
        p << "set object " << ++object << " rect from " << number(impairedSince, 3) << ", graph 0 to "
          << number(to, 3) << ", graph 0.955 fc rgb '#9467bd' fs solid 0.12 noborder behind\n";
        impaired = false;
    };
    // Every network change closes the current span. An impaired change opens a new one at its own
    // time, so a partition followed by loss gives two adjacent shaded spans.
    for (const RunEvent& e : a.run.events) {
        if (e.kind != "network") continue;
        double x = static_cast<double>(e.ms) / 1000.0;
        shade(x);
        if (e.impaired) {
            impaired = true;
            impairedSince = x;
        }
    }
    // A span still open when the events run out is closed at the right edge of the plot.
    shade((end + gap * 0.5) / 1000.0);
    int label = 0;
    for (const RunEvent& e : a.run.events) {
        if (e.kind != "network") continue;
        double x = static_cast<double>(e.ms) / 1000.0;
        p << "set arrow from " << number(x, 3) << ", graph 0 to " << number(x, 3)
          << ", graph 0.95 nohead dt 2 lw 1.5 lc rgb '#9467bd'\n";
        // gnuplotText keeps the label inside its single quotes, and noenhanced stops characters
        // such as underscores in addresses from being read as formatting.
        p << "set label " << ++label << " '" << gnuplotText(e.label) << "' at " << number(x, 3)
          << ", graph 0.94 right rotate by 90 offset -1.6,0 tc rgb '#9467bd' font ',9' noenhanced\n";
    }
    // The using clauses name health.csv's columns by position (2 ms, 3 live, 5 ring cycles, 6
    // dangling next, 7 components, 8 unreachable pairs), so they must follow writeHealthCsv's
    // column order. The two NaN series draw nothing and only add key entries for the band and the
    // network lines.
    p << "plot 'health.csv' skip 1 using ($2/1000):3 with linespoints pt 7 ps 0.6 lw 2 lc rgb '#1f77b4' title 'live nodes', "
         "'' skip 1 using ($2/1000):5 with linespoints pt 5 ps 0.6 lw 1.5 lc rgb '#ff7f0e' title 'ring cycles', "
         "'' skip 1 using ($2/1000):6 with linespoints pt 9 ps 0.6 lw 1.5 lc rgb '#d62728' title 'dangling next', "
         "'' skip 1 using ($2/1000):7 with linespoints pt 11 ps 0.6 lw 1.5 lc rgb '#8c564b' title 'components', "
         "'' skip 1 using ($2/1000):8 axes x1y2 with linespoints pt 13 ps 0.6 lw 1.5 dt 3 lc rgb '#7f7f7f' "
         "title 'unreachable pairs (right)', "
         "NaN with boxes fs solid 0.6 lc rgb '#2ca02c' title 'ring intact (top band, red: broken)', "
         "NaN with lines dt 2 lw 1.5 lc rgb '#9467bd' title 'network change (shaded: drops)'";
    // Each fate kind has a point type and colour. A series is added only for kinds that occur, so
    // the key lists only fates that happened.
    const char* marks[][3] = {{"crashed", "9", "#d62728"}, {"left", "7", "#7f7f7f"}, {"restarted", "5", "#2ca02c"}};
    for (const auto& m : marks) {
        bool any = std::any_of(a.run.events.begin(), a.run.events.end(), [&](const RunEvent& e) { return e.kind == m[0]; });
        if (!any) continue;
        // strcol(2) is events.csv's kind column. Rows of other kinds map to 1/0, which gnuplot
        // treats as undefined and skips. The marks sit at half of yMin, under the zero line.
        p << ", 'events.csv' skip 1 using (strcol(2) eq '" << m[0] << "' ? $1/1000 : 1/0):(" << number(yMin * 0.5, 3)
          << ") with points pt " << m[1] << " ps 0.9 lc rgb '" << m[2] << "' title '" << m[0] << "'";
    }
    p << "\n";
    return p.str();
}

// The median of some values; no value for none.
std::optional<double> median(std::vector<double> v) {
    // Takes the values by copy so that sorting them leaves the caller's vector alone. For {3, 1,
    // 2, 10}, the sorted middle pair 2 and 3 gives 2.5; for an odd count, the middle value is
    // returned.
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The typed lines that have delivery times.
std::vector<const Trace*> timedTypedLines(const Analysis& a) {
    // Greetings are left out, as are typed lines without a single stamped acceptance.
    std::vector<const Trace*> out;
    for (const Trace& t : a.traces) {
        if (t.kind == "typed" && t.stamped > 0) out.push_back(&t);
    }
    return out;
}

// Why the delivery times are missing ("" when they are there).
std::string deliveryTimesMissing(const RunData& r) {
    // The explanation depends on the folder: a lab run without accepts.csv gets a different
    // message from a folder of node files alone.
    if (r.hasAccepts) return "";
    return r.hasRunJson ? "this run folder has no accepts.csv (written by palaver-lab run since it stamps "
                          "each acceptance)"
                        : "these are node files alone, without the lab's run.json and accepts.csv";
}

// reach.dat: one block per typed line, the share of its live nodes reached
// against ms after typing, as steps; reach_median.dat: the median share over
// the lines at every moment one of them reached a node.
void writeReachData(const std::vector<const Trace*>& lines, const fs::path& dir) {
    // Each line becomes one block that starts at (0,0) and gains one point per acceptance, with
    // the count so far over the live nodes, floored at 1 and capped at 1. With 4 live nodes and
    // acceptances at 30, 55 and 80 ms, the points are 0.25, 0.5 and 0.75. Two blank lines end a
    // block, so gnuplot's "index i" picks line i.
    std::string blocks;
    std::vector<int64_t> moments;
    for (const Trace* t : lines) {
        const double alive = static_cast<double>(std::max<std::size_t>(t->alive, 1));
        blocks += "0,0\n";
        std::size_t k = 0;
        for (const auto& [hops, ms] : t->timedAccepts) {
            moments.push_back(ms);
            blocks += std::to_string(ms) + "," + number(std::min(1.0, static_cast<double>(++k) / alive)) + "\n";
        }
        blocks += "\n\n";
    }
    // The median curve is evaluated at every distinct moment any line reached a node, so it steps
    // exactly where some line's curve steps.
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    std::string med = "0,0\n";
    for (int64_t m : moments) {
        std::vector<double> shares;
        for (const Trace* t : lines) {
            std::size_t reached = 0;
            // Counts this line's acceptances at or before the moment, in whatever order they are
            // stored.
            for (const auto& [hops, ms] : t->timedAccepts) reached += ms <= m;
            shares.push_back(std::min(1.0, static_cast<double>(reached) / static_cast<double>(std::max<std::size_t>(t->alive, 1))));
        }
        // A moment with no lines would give no median; value_or(0) keeps the row. timedTypedLines
        // only passes lines with stamps, though.
        med += std::to_string(m) + "," + number(median(shares).value_or(0)) + "\n";
    }
    writeFile(dir / "reach.dat", blocks);
    writeFile(dir / "reach_median.dat", med);
}

// The parameters run.json keeps that hold for a scenario file's run too:
// its size, addresses and timing. The others (lines, loss, leave, crash,
// burst, hold_members) are the flags' and are drawn from the steps; the
// scenario section shows the steps themselves.
bool appliesToEveryRun(const std::string& key, const nlohmann::json& value) {
    // These keys describe the run's setup, whatever drove it. The contact is shown only when it is
    // a non-empty string; an empty one says nothing.
    static const std::set<std::string> every = {"nodes", "first_address", "port", "network",
                                                "join_timeout_ms", "settle_timeout_ms", "quiet_ms"};
    if (key == "contact") return value.is_string() && !value.get<std::string>().empty();
    return every.count(key) > 0;
}

// The scenario's timeline as it ran: each step, what it did and to whom,
// what its trigger waited for and when it began, acted and ended.
std::string scenarioSection(const RunData& r) {
    // Milliseconds as seconds with up to three decimals, or an empty cell when the step has no
    // such time.
    auto seconds = [](const std::optional<int64_t>& ms) { return ms ? number(*ms / 1000.0, 3) : std::string(); };
    std::string s = "<h2>Scenario</h2>\n<p>File: <code>" + html(r.scenarioSource) + "</code></p>\n";
    if (r.steps.empty()) return s + "<p>run.json records no steps.</p>\n";
    s += "<table>\n" + tableRow({"step", "do", "group", "waited for", "start (s)", "acted (s)", "end (s)"}, true);
    for (const StepInfo& st : r.steps) {
        s += tableRow({st.name, st.action, st.group, st.waited, seconds(st.startMs), seconds(st.actionMs),
                       seconds(st.endMs)});
    }
    return s + "</table>\n";
}

}  // namespace

// Quotes a field only when it holds a comma, a double quote or a line break, and doubles any
// quotes inside: say "hi" becomes "say ""hi""". Plain fields pass through unchanged.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Escapes the characters that matter in element text and in attribute values written in double
// quotes, which is how every attribute in this file is written.
std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// For gnuplot strings in single quotes: a quote inside is doubled, and line breaks are dropped so
// the string stays on its one command line.
std::string gnuplotText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') {
            out += "''";
        } else if (c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

namespace {

// An empty phase, which is the summary over every typed line, is written as "all"; the
// comparison's lineSummary looks that name up. With no lines the reliability figures become null
// rather than the struct's zeros, which would read as total loss.
nlohmann::json lineSummaryJson(const LineSummary& l) {
    nlohmann::json j;
    j["phase"] = l.phase.empty() ? "all" : l.phase;
    j["lines"] = l.lines;
    j["complete"] = l.complete;
    j["reliability_mean"] = l.lines ? nlohmann::json(l.reliabilityMean) : nlohmann::json(nullptr);
    j["reliability_min"] = l.lines ? nlohmann::json(l.reliabilityMin) : nlohmann::json(nullptr);
    j["mean_hops"] = optionalJson(l.meanHops);
    j["max_hops"] = l.maxHops ? nlohmann::json(*l.maxHops) : nlohmann::json(nullptr);
    j["max_hops_mean"] = optionalJson(l.maxHopsMean);
    j["rmr"] = optionalJson(l.rmr);
    j["shortest_mean"] = optionalJson(l.shortestMean);
    j["stretch"] = optionalJson(l.stretch);
    return j;
}

// Delivery as the lab's poll saw it (run.json's lines) and as the logs show
// it, over the typed lines; and how many lines the two disagree on.
nlohmann::json deliveryViewsJson(const Analysis& a) {
    nlohmann::json d;
    d["polled_worst"] = optionalJson(polledDeliveryWorst(a));
    d["polled_mean"] = optionalJson(polledDeliveryMean(a));
    d["logs_worst"] = optionalJson(reliabilityWorst(a));
    d["logs_mean"] = optionalJson(reliabilityMean(a));
    std::size_t differing = 0;
    for (const DeliveryViews& v : deliveryViews(a)) differing += v.difference && std::fabs(*v.difference) > 1e-9;
    d["lines_differing"] = differing;
    return d;
}

}  // namespace

// The shape of this JSON is what the comparison reads back through CompareView and compareColumns.
// A renamed key or a changed nesting leaves those cells empty.
nlohmann::json runSummary(const Analysis& a) {
    const RunData& r = a.run;
    nlohmann::json s;
    s["dirs"] = r.dirs;
    s["run_json"] = r.hasRunJson;
    s["parameters"] = r.parameters;
    if (!r.verdict.is_null()) s["verdict"] = r.verdict;
    s["seed"] = r.seed ? nlohmann::json(*r.seed) : nlohmann::json(nullptr);
    // Distinct addresses come from nodeIndex, while "lives" counts every entry of nodes, so the
    // two differ exactly when some address restarted.
    s["nodes"] = r.nodeIndex.size();  // addresses; a restarted node has several lives
    s["lives"] = r.nodes.size();
    s["latency"] = distanceSummary(a);
    std::size_t alive = 0;
    // Counts lives whose state is still alive, so a restarted address whose last life is alive
    // counts once here.
    for (const NodeInfo& n : r.nodes) alive += n.state == "alive";
    s["nodes_alive_at_end"] = alive;
    s["joins_completed"] = joinsCompletedFirstCounts(r);
    s["joins_failed"] = joinsFailed(r);
    s["join_success"] = optionalJson(joinSuccess(r));
    s["bad_log_lines"] = r.badLines;
    std::size_t notices = 0;
    for (const NodeInfo& n : r.nodes) notices += n.ringNotices;
    s["leave_notices_received"] = notices;
    s["chat_lines_seen"] = a.traces.size();
    s["lines"] = nlohmann::json::array();
    // One entry per LineSummary, in analyzeRun's order: "all" first, then each step.
    for (const LineSummary& l : a.lineSummaries) s["lines"].push_back(lineSummaryJson(l));
    const auto churned = churnedLineSummary(a);
    // Null when churnedLineSummary finds no lines typed after the churn, which CompareView takes
    // as no churn figures.
    s["after_churn"] = churned ? lineSummaryJson(*churned) : nlohmann::json(nullptr);
    const TopologySummary* built = builtTopology(a);
    s["built_snapshot"] = built ? nlohmann::json(built->snapshot) : nlohmann::json(nullptr);
    s["delivery_views"] = deliveryViewsJson(a);
    {
        // The delivery block is written even without accepts.csv, with available false and null
        // medians.
        nlohmann::json d;
        const std::vector<const Trace*> timed = timedTypedLines(a);
        d["available"] = r.hasAccepts;
        d["typed_lines_timed"] = timed.size();
        // The pointer to a member picks which reach figure to take. Lines missing that figure are
        // skipped, so each median may be over a different number of lines, such as fewer lines for
        // 100 % than for 50 %.
        auto med = [&](std::optional<int64_t> Trace::*field) {
            std::vector<double> v;
            for (const Trace* t : timed) {
                if (t->*field) v.push_back(static_cast<double>(*(t->*field)));
            }
            return optionalJson(median(v));
        };
        d["reach50_ms_median"] = med(&Trace::reach50);
        d["reach90_ms_median"] = med(&Trace::reach90);
        d["reach100_ms_median"] = med(&Trace::reach100);
        s["delivery"] = d;
    }
    // run.json's drop record is copied only when it is an object; anything else becomes null.
    s["drops"] = r.drops.is_object() ? r.drops : nlohmann::json(nullptr);
    s["causes"] = causeCounts(a);
    s["topology"] = nlohmann::json::array();
    // Topology entries follow a.topology's order. The comparison's topologySummary with an empty
    // name takes the last one as the final snapshot.
    for (const TopologySummary& t : a.topology) {
        nlohmann::json j;
        j["snapshot"] = t.snapshot;
        j["live"] = t.live;
        j["ring_intact"] = t.ringIntact;
        j["ring_cycles"] = t.ringCycles;
        j["longest_cycle"] = t.longestCycle;
        j["dangling_next"] = t.danglingNext;
        j["back_mismatch"] = t.backMismatch;
        j["broken_links"] = t.brokenLinks;
        j["components"] = t.components;
        j["unreachable_pairs"] = t.unreachablePairs;
        j["diameter"] = t.diameter;
        j["mean_distance"] = t.meanDistance;
        j["predicted_distance"] = optionalJson(t.predictedDistance);
        j["mean_out_degree"] = t.meanOutDegree;
        j["in_degree_histogram"] = t.inDegreeHistogram;
        j["in_degree_mean"] = t.inDegreeMean;
        j["in_degree_stddev"] = t.inDegreeStdDev;
        j["in_degree_max"] = t.inDegreeMax;
        j["in_degree_zero"] = t.inDegreeZero;
        s["topology"].push_back(j);
    }
    s["phases"] = nlohmann::json::array();
    for (const PhaseInfo& p : r.phases) {
        // Missing phase times, CPU or RSS become null instead of being left out, so every phase
        // object has the same keys.
        auto opt = [](const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
        s["phases"].push_back({{"name", p.name}, {"start_ms", opt(p.startMs)}, {"end_ms", opt(p.endMs)}, {"cpu_ms", opt(p.cpuMs)}, {"peak_rss_kib", opt(p.peakRssKib)}});
    }
    return s;
}

namespace {

// A typed line's stamped acceptances by hop count: the sum of their ms and how many.
using HopTimes = std::map<int, std::pair<double, std::size_t>>;
// Deliveries of typed lines by hop count: by hops taken and by shortest distance.
using HopCounts = std::map<int, std::pair<std::size_t, std::size_t>>;

// The pictures drawn, with their captions, and the names of those that failed.
struct Pictures {
    // Name and caption of each drawn picture, in drawing order; the page shows them in this order.
    std::vector<std::pair<std::string, std::string>> figures;
    std::vector<std::string> failed;

    // Records the picture either way, so a failed drawing is still reported to the caller by name.
    void add(bool drawn, const std::string& name, const std::string& caption) {
        if (drawn) {
            figures.push_back({name, caption});
        } else {
            failed.push_back(name);
        }
    }
};

// One row per trace, greetings included. "delivered" counts every accepting node, while
// reliability is the trace's own figure. The life is empty when it is unknown (0), and the free
// text is last and quoted as needed.
void writeMessagesCsv(const Analysis& a, const fs::path& dir) {
    std::string m =
        "originator,sequence,alive,delivered,reliability,mean_hops,max_hops,copies,rmr,shortest_mean,stretch,"
        "kind,phase,typed_ms,unreachable,snapshot,life,text\n";
    for (const Trace& t : a.traces) {
        m += csvField(t.originator) + "," + std::to_string(t.sequence) + "," + std::to_string(t.alive) + "," +
             std::to_string(t.accepts.size()) + "," + number(t.reliability) + "," + number(t.meanHops) + "," +
             number(t.maxHops) + "," + std::to_string(t.copies) + "," + number(t.rmr) + "," +
             number(t.shortestMean) + "," + number(t.stretch) + "," + t.kind + "," + csvField(t.phase) + "," +
             number(t.typedMs) + "," + std::to_string(t.unreachable) + "," + csvField(t.snapshot) + "," +
             (t.life > 0 ? std::to_string(t.life) : "") + "," + csvField(t.text) +
             "\n";
    }
    writeFile(dir / "messages.csv", m);
}

// delivery.csv: per chat line, when it reached half, 90 % and all of the
// nodes that accepted it.
void writeDeliveryCsv(const Analysis& a, const fs::path& dir) {
    // accepted is the number of accepting nodes and stamped the number of those with a time, so
    // accepted − stamped tells how many acceptances accepts.csv did not cover.
    std::string dl = "originator,sequence,kind,phase,typed_ms,accepted,stamped,reach50_ms,reach90_ms,reach100_ms,"
                     "last_accept_ms\n";
    for (const Trace& t : a.traces) {
        dl += csvField(t.originator) + "," + std::to_string(t.sequence) + "," + t.kind + "," + csvField(t.phase) + "," +
              number(t.typedMs) + "," + std::to_string(t.accepts.size()) + "," + std::to_string(t.stamped) + "," +
              number(t.reach50) + "," + number(t.reach90) + "," + number(t.reach100) + "," + number(t.lastAcceptMs) +
              "\n";
    }
    writeFile(dir / "delivery.csv", dl);
}

// delivery_hops.csv: every stamped acceptance of a typed line with its hop
// count. The same acceptances feed the per-hop means of the picture.
HopTimes writeDeliveryHopsCsv(const Analysis& a, const fs::path& dir) {
    // Besides the CSV, byHops sums the milliseconds and counts the acceptances at each hop count.
    // drawDeliveryHopsFigure divides the two for the mean at each hop count.
    std::string dh = "originator,sequence,hops,ms\n";
    HopTimes byHops;
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        for (const auto& [hops, ms] : t.timedAccepts) {
            dh += csvField(t.originator) + "," + std::to_string(t.sequence) + "," + std::to_string(hops) + "," +
                  std::to_string(ms) + "\n";
            byHops[hops].first += static_cast<double>(ms);
            ++byHops[hops].second;
        }
    }
    writeFile(dir / "delivery_hops.csv", dh);
    return byHops;
}

// Each address's random in-degree in the final snapshot, the addresses no
// longer live that the live nodes still point at included.
std::map<std::string, std::size_t> finalInDegrees(const Analysis& a) {
    // With no final snapshot the map is empty. writeNodesCsv's operator[] then yields 0 for every
    // address.
    const RunData& r = a.run;
    if (!a.finalSnapshot) return {};
    return randomInDegrees(r.snapshots[*a.finalSnapshot], true);
}

// nodes.csv, one row per life: its closing table, else the latest
// snapshot taken while it lived.
void writeNodesCsv(const Analysis& a, const LoadData& load, const fs::path& dir) {
    // Each life gets its table from its closing report when that report was not empty. Otherwise
    // it uses the newest snapshot taken during that life that holds its address. A life with
    // neither leaves the table columns empty and table_from blank.
    const RunData& r = a.run;
    std::map<std::string, std::size_t> inDegree = finalInDegrees(a);
    std::string n =
        "address,state,next,back,random_count,random_in_degree,members,latest_ttl,log_lines,"
        "join,contact,fate_ms,chat_copies,accepted,bad_lines,leave_notices,table_from,node,life,started_ms," +
        std::string(LoadNodesColumns) + "\n";
    for (const NodeInfo& node : r.nodes) {
        const StatusTable* table = node.closing ? &*node.closing : nullptr;
        std::string from = table ? "closing" : "";
        // The scan goes from the newest snapshot back. livedAt keeps a restarted address's earlier
        // life from taking a table written by a later life, and the other way round.
        for (auto s = r.snapshots.rbegin(); !table && s != r.snapshots.rend(); ++s) {
            if (!livedAt(node, *s)) continue;
            auto it = s->tables.find(node.address);
            if (it != s->tables.end()) {
                table = &it->second;
                from = s->name;
            }
        }
        // The final snapshot's in-degree belongs to the address's last life.
        bool last = r.nodeIndex.at(node.address) == static_cast<std::size_t>(&node - r.nodes.data());
        n += node.address + "," + node.state + "," + (table ? table->next : "") + "," + (table ? table->back : "") +
             "," + (table ? std::to_string(table->random.size()) : "") + "," +
             (last ? std::to_string(inDegree[node.address]) : "") + "," + (table ? std::to_string(table->members) : "") + "," +
             (table ? std::to_string(table->latestTtl) : "") + "," + std::to_string(node.logLines) + "," +
             node.join + "," + node.contact + "," + number(node.fateMs) + "," + std::to_string(node.chatCopies) +
             "," + std::to_string(node.accepted) + "," + std::to_string(node.badLines) + "," +
             std::to_string(node.ringNotices) + "," + from + "," +
             (node.number ? std::to_string(node.number) : "") + "," + std::to_string(node.life) + "," +
             number(node.startedMs) + "," + loadNodesCells(load, node) + "\n";
    }
    writeFile(dir / "nodes.csv", n);
}

// One row per snapshot in a.topology's order, with the same figures the page's topology table
// shows.
void writeTopologyCsv(const Analysis& a, const fs::path& dir) {
    std::string topo =
        "snapshot,live,ring_intact,ring_cycles,longest_cycle,dangling_next,back_mismatch,components,"
        "unreachable_pairs,diameter,mean_distance,predicted_distance,mean_out_degree,in_degree_mean,"
        "in_degree_stddev,in_degree_max,in_degree_zero\n";
    for (const TopologySummary& t : a.topology) {
        topo += csvField(t.snapshot) + "," + std::to_string(t.live) + "," + yesNo(t.ringIntact) + "," +
                std::to_string(t.ringCycles) + "," + std::to_string(t.longestCycle) + "," +
                std::to_string(t.danglingNext) + "," + std::to_string(t.backMismatch) + "," +
                std::to_string(t.components) + "," + std::to_string(t.unreachablePairs) + "," +
                std::to_string(t.diameter) + "," + number(t.meanDistance) + "," + number(t.predictedDistance) + "," +
                number(t.meanOutDegree) + "," + number(t.inDegreeMean) + "," + number(t.inDegreeStdDev) + "," +
                std::to_string(t.inDegreeMax) + "," + std::to_string(t.inDegreeZero) + "\n";
    }
    writeFile(dir / "topology.csv", topo);
}

// indegree.csv: each snapshot's random in-degree histogram beside the
// Poisson counts of the same mean.
void writeInDegreeCsv(const Analysis& a, const fs::path& dir) {
    // The expected count is the Poisson probability at k times the snapshot's live nodes, so it
    // compares directly with the histogram's node counts. For 50 live nodes with mean 2 at k = 1:
    // 0.271 × 50 ≈ 13.53.
    std::string indeg = "snapshot,in_degree,nodes,poisson_expected\n";
    for (const TopologySummary& t : a.topology) {
        for (std::size_t k = 0; k < t.inDegreeHistogram.size(); ++k) {
            indeg += csvField(t.snapshot) + "," + std::to_string(k) + "," + std::to_string(t.inDegreeHistogram[k]) + "," +
                     number(poisson(t.inDegreeMean, k) * static_cast<double>(t.live), 2) + "\n";
        }
    }
    writeFile(dir / "indegree.csv", indeg);
}

// The snapshots with a time, in time order.
std::vector<const TopologySummary*> timedSnapshots(const Analysis& a) {
    // stable_sort keeps snapshots with equal times in their original order. The result feeds
    // health.csv and also decides whether the health picture is drawn, since that needs two
    // entries.
    std::vector<const TopologySummary*> timed;
    for (const TopologySummary& t : a.topology) {
        if (t.ms) timed.push_back(&t);
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TopologySummary* x, const TopologySummary* y) { return *x->ms < *y->ms; });
    return timed;
}

// health.csv: the timed snapshots as a time series.
void writeHealthCsv(const std::vector<const TopologySummary*>& timed, const fs::path& dir) {
    // healthPlot's using clauses read these columns by position, so a new column must go after
    // unreachable_pairs.
    std::string health = "snapshot,ms,live,ring_intact,ring_cycles,dangling_next,components,unreachable_pairs\n";
    for (const TopologySummary* t : timed) {
        health += csvField(t->snapshot) + "," + std::to_string(*t->ms) + "," + std::to_string(t->live) + "," +
                  (t->ringIntact ? "1" : "0") + "," + std::to_string(t->ringCycles) + "," +
                  std::to_string(t->danglingNext) + "," + std::to_string(t->components) + "," +
                  std::to_string(t->unreachablePairs) + "\n";
    }
    writeFile(dir / "health.csv", health);
}

// steps.csv: the typed lines of each step that typed some.
void writeStepsCsv(const Analysis& a, const fs::path& dir) {
    // Skips the summary over all lines (empty phase) and keeps one row per step that typed lines.
    std::string steps = "step,lines,complete,reliability_mean,reliability_min,mean_hops,max_hops,rmr,stretch\n";
    for (const LineSummary& l : a.lineSummaries) {
        if (l.phase.empty()) continue;
        steps += csvField(l.phase) + "," + std::to_string(l.lines) + "," + std::to_string(l.complete) + "," +
                 number(l.reliabilityMean) + "," + number(l.reliabilityMin) + "," + number(l.meanHops) + "," +
                 number(l.maxHops) + "," + number(l.rmr) + "," + number(l.stretch) + "\n";
    }
    writeFile(dir / "steps.csv", steps);
}

// verdict.csv: run.json's checks.
void writeVerdictCsv(const nlohmann::json& verdict, const fs::path& dir) {
    // Without a "checks" array only the header is written. A check whose "pass" is missing is
    // written as FAIL.
    std::string v = "check,kind,expected,measured,result\n";
    for (const auto& c : verdict.value("checks", nlohmann::json::array())) {
        v += csvField(stringField(c, "name")) + "," + csvField(stringField(c, "check")) + "," +
             csvField(stringField(c, "expected")) + "," + csvField(stringField(c, "measured")) + "," +
             (c.value("pass", false) ? "pass" : "FAIL") + "\n";
    }
    writeFile(dir / "verdict.csv", v);
}

// events.csv: what changed on the way (network changes and the nodes'
// crashes, leaves and restarts).
void writeEventsCsv(const RunData& r, const fs::path& dir) {
    // Events in RunData's time order; only the label can hold commas, so it alone goes through
    // csvField.
    std::string events = "ms,kind,what\n";
    for (const RunEvent& e : r.events) events += std::to_string(e.ms) + "," + e.kind + "," + csvField(e.label) + "\n";
    writeFile(dir / "events.csv", events);
}

// hops.csv: deliveries of typed lines by hop count and by shortest distance.
HopCounts writeHopsCsv(const Analysis& a, const fs::path& dir) {
    // Per hop count: deliveries of typed lines with that TTL, and accepting nodes whose shortest
    // distance in the snapshot is that many hops. A distance of −1 (no path) is skipped. The map
    // orders rows by hop count and fills the missing side with 0.
    HopCounts hops;
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        for (const auto& [node, h] : t.accepts) ++hops[h].first;
        for (int d : t.shortest) {
            if (d >= 0) ++hops[d].second;
        }
    }
    // The returned map is non-empty only when some typed line was accepted or had a distance.
    // drawPictures draws the hops picture only then.
    std::string h = "hops,deliveries,shortest\n";
    for (const auto& [k, v] : hops) h += std::to_string(k) + "," + std::to_string(v.first) + "," + std::to_string(v.second) + "\n";
    writeFile(dir / "hops.csv", h);
    return hops;
}

// delivery_views.csv: each typed line as the lab's poll saw it and as the
// logs show it, and the difference (logs minus poll).
void writeDeliveryViewsCsv(const Analysis& a, const fs::path& dir) {
    // Lines come from deliveryViews. Poll figures that run.json lacks are written as empty cells
    // through the optional overloads of number.
    std::string v = "originator,sequence,phase,typed_ms,polled_accepted_by,polled_live_nodes,polled_share,"
                    "logs_delivered,logs_alive,logs_reliability,difference\n";
    for (const DeliveryViews& d : deliveryViews(a)) {
        const Trace& t = *d.trace;
        v += csvField(t.originator) + "," + std::to_string(t.sequence) + "," + csvField(t.phase) + "," +
             number(t.typedMs) + "," + number(d.polledAcceptedBy) + "," + number(d.polledLiveNodes) + "," +
             number(d.polledShare) + "," + std::to_string(t.deliveredAlive) + "," + std::to_string(t.alive) + "," +
             number(d.logsReliability) + "," + number(d.difference) + "\n";
    }
    writeFile(dir / "delivery_views.csv", v);
}

// phases.csv: what run.json measured of each phase of the lab.
void writePhasesCsv(const RunData& r, const fs::path& dir) {
    // A phase's duration is given only when both its start and its end are known.
    std::string ph = "phase,start_ms,end_ms,duration_ms,cpu_ms,peak_rss_kib,load_average\n";
    for (const PhaseInfo& p : r.phases) {
        std::optional<int64_t> duration;
        if (p.startMs && p.endMs) duration = *p.endMs - *p.startMs;
        ph += csvField(p.name) + "," + number(p.startMs) + "," + number(p.endMs) + "," + number(duration) + "," +
              number(p.cpuMs) + "," + number(p.peakRssKib) + "," + number(p.loadAverage, 3) + "\n";
    }
    writeFile(dir / "phases.csv", ph);
}

// analysis_ms is added here rather than in runSummary; the comparison's analysis_ms column reads
// it from this file.
void writeSummaryJson(const Analysis& a, const ReportOptions& options, const fs::path& dir) {
    nlohmann::json summary = runSummary(a);
    summary["analysis_ms"] = options.analysisMs;
    writeFile(dir / "summary.json", summary.dump(2) + "\n");
}

// ---------------------------------------------------------------------------
// The run's pictures

// The lines every gnuplot picture of a run begins with.
std::string commonPlotLines() { return "set datafile separator ','\nset key top right\nset grid ytics\n"; }

// When there is no final snapshot the caption has an empty name, but drawTopology returns false
// and the picture is listed as failed instead.
void drawTopologyFigure(const Analysis& a, const fs::path& dir, Pictures& pictures) {
    const RunData& r = a.run;
    pictures.add(drawTopology(a, dir), "topology",
                 "Topology of the last snapshot (" + (a.finalSnapshot ? r.snapshots[*a.finalSnapshot].name : "") +
                     "): next links black, random links green dashed, backs that mirror "
                     "no next red dotted; left nodes grey, crashed red");
}

// hops.csv's second and third columns, deliveries and shortest, become two clustered bars per hop
// count, labelled from the first column.
void drawHopsFigure(const fs::path& dir, Pictures& pictures) {
    pictures.add(plot(dir, "hops", commonPlotLines() + "set style data histograms\nset style histogram clustered gap 1\n"
                                                       "set style fill solid 0.8 border -1\nset boxwidth 0.9\n"
                                                       "set xlabel 'hops'\nset ylabel 'deliveries'\n"
                                                       "plot 'hops.csv' using 2:xtic(1) title 'hops taken (TTL of the accepted "
                                                       "copy)' lc rgb '#1f77b4', '' using 3 title 'shortest path in the snapshot' "
                                                       "lc rgb '#ff7f0e'\n"),
                 "hops", "Hop counts of the deliveries against the shortest paths");
}

// The plot command of reliability.dat: one series per step that typed lines,
// in the order they typed, when run.json tells the steps.
std::string reliabilityPlotCommand(const Analysis& a) {
    // Without run.json the lines cannot be told apart by step, so one series is plotted.
    if (!a.run.hasRunJson) {
        return "plot 'reliability.dat' using 1:2 with linespoints pt 7 lc rgb '#1f77b4' title 'typed lines'\n";
    }
    std::string series;
    std::size_t k = 0;
    // Steps that typed lines after the build or after the churn get titles saying so; any other
    // step is titled with its own name.
    const RunSteps steps = findRunSteps(a.run);
    auto of = [](const std::vector<std::string>& names, const std::string& phase) {
        return std::find(names.begin(), names.end(), phase) != names.end();
    };
    for (const LineSummary& l : a.lineSummaries) {
        if (l.phase.empty()) continue;
        // The colour and the point type (5, 7, …, 15) cycle independently, so series that share a
        // colour usually differ in marker.
        const char* colour = SeriesColours[k % (sizeof SeriesColours / sizeof *SeriesColours)];
        std::string title = of(steps.buildLines, l.phase)     ? "after the build (" + l.phase + ")"
                            : of(steps.churnedLines, l.phase) ? "after the churn (" + l.phase + ")"
                                                              : l.phase;
        // The first series names the file and the others reuse it with ''. Each series keeps only
        // the rows whose third column, the step, equals its phase, and turns the rest into 1/0,
        // which gnuplot skips.
        series += std::string(series.empty() ? "plot 'reliability.dat'" : ", ''") +
                  " using 1:(strcol(3) eq '" + gnuplotText(l.phase) + "' ? $2 : 1/0) with linespoints pt " +
                  std::to_string(5 + 2 * (k % 6)) + " lc rgb '" + colour + "' title '" + gnuplotText(title) +
                  "' noenhanced";
        ++k;
    }
    // When no step summaries exist, a single unfiltered series is plotted.
    return (series.empty() ? "plot 'reliability.dat' using 1:2 with linespoints pt 7 title 'typed lines'" : series) + "\n";
}

// reliability.dat and its picture: each typed line's reliability, with its step.
void drawReliabilityFigure(const Analysis& a, const fs::path& dir, Pictures& pictures) {
    // The x value is the typed line's place among typed lines, counted from 1. The third column is
    // the step, or "lines" for a line without one.
    std::string rel;
    std::size_t index = 0;
    for (const Trace& t : a.traces) {
        if (t.kind != "typed") continue;
        rel += std::to_string(++index) + "," + number(t.reliability) + "," +
               (t.phase.empty() ? "lines" : t.phase) + "\n";
    }
    // With no typed lines there is neither a data file nor a picture, and nothing is recorded as
    // failed.
    if (index == 0) return;
    writeFile(dir / "reliability.dat", rel);
    std::string body = commonPlotLines() + "set key bottom right\nset yrange [0:1.05]\nset xlabel 'typed line'\nset ylabel 'reliability'\n"
                                           "set offsets 0.5,0.5,0,0\n";
    body += reliabilityPlotCommand(a);
    pictures.add(plot(dir, "reliability", body), "reliability", "Reliability of each typed line");
}

// The last snapshot's random in-degree histogram against Poisson.
void drawInDegreeFigure(const Analysis& a, const fs::path& dir, Pictures& pictures) {
    // The caller draws this only when a.topology is non-empty. The last summary's name filters
    // indegree.csv down to that snapshot's rows.
    const TopologySummary& t = a.topology.back();
    std::string body = commonPlotLines() + "set style fill solid 0.7 border -1\nset boxwidth 0.8\nset xlabel "
                                           "'random in-degree'\nset ylabel 'nodes'\nset yrange [0:*]\n"
                                           "plot 'indegree.csv' using (strcol(1) eq '" +
                       gnuplotText(t.snapshot) + "' ? $2 : 1/0):3 with boxes lc rgb '#2ca02c' title 'nodes (" +
                       gnuplotText(t.snapshot) +
                       ")' noenhanced, '' using (strcol(1) eq '" + gnuplotText(t.snapshot) +
                       "' ? $2 : 1/0):4 with linespoints pt 7 lc rgb 'black' title 'Poisson, same mean'\n";
    pictures.add(plot(dir, "indegree", body), "indegree", "Random in-degree histogram (how evenly the walks end)");
}

// reach.dat, reach_median.dat and their picture: how fast each typed line spread.
void drawReachFigure(const std::vector<const Trace*>& timed, const fs::path& dir, Pictures& pictures) {
    // The caller passes at least one line, so timed.size() − 1 does not wrap. The '#B0…' and
    // '#60…' colours carry gnuplot's alpha byte, which makes the single-line curves translucent
    // under the black median.
    writeReachData(timed, dir);
    std::string body = commonPlotLines() + "set key bottom right\nset yrange [0:1.05]\nset xrange [0:*]\n"
                                           "set xlabel 'ms after the line was typed'\n"
                                           "set ylabel 'share of the live nodes that had accepted it'\n"
                                           "plot for [i=0:" +
                       std::to_string(timed.size() - 1) +
                       "] 'reach.dat' index i using 1:2 with steps lw 1 lc rgb '#B01f77b4' notitle, "
                       "'reach_median.dat' using 1:2 with steps lw 3 lc rgb 'black' title 'median over the " +
                       std::to_string(timed.size()) +
                       " typed lines', NaN with lines lw 1 lc rgb '#601f77b4' title 'one typed line'\n";
    pictures.add(plot(dir, "reach", body), "reach",
                 "How fast each typed line spread: the share of the live nodes that "
                 "had accepted it against the time since it was typed");
}

// delivery_hops_mean.dat and the picture of delivery time against hop count.
void drawDeliveryHopsFigure(const HopTimes& byHops, const fs::path& dir, Pictures& pictures) {
    // Every hop count in the map got at least one acceptance, so no mean divides by zero.
    std::string means;
    for (const auto& [hops, v] : byHops) {
        means += std::to_string(hops) + "," + number(v.first / static_cast<double>(v.second), 2) + "\n";
    }
    writeFile(dir / "delivery_hops_mean.dat", means);
    // Up to 20 hops, a tic at every hop count stays readable; past that, gnuplot picks the tics.
    const bool fewHops = byHops.empty() || byHops.rbegin()->first <= 20;
    // rand(0) shifts each point by up to ±0.2 hops, so acceptances at the same hop count spread
    // out instead of stacking on one vertical line.
    std::string body = commonPlotLines() + "set key top left\nset yrange [0:*]\nset xlabel 'hops (TTL of the accepted copy)'\n"
                                           "set ylabel 'ms after the line was typed'\n" +
                       (fewHops ? "set xtics 1\n" : "") +
                       "plot 'delivery_hops.csv' skip 1 using ($3 + (rand(0) - 0.5) * 0.4):4 with points pt 7 "
                       "ps 0.4 lc rgb '#801f77b4' title 'one acceptance', 'delivery_hops_mean.dat' using 1:2 "
                       "with linespoints pt 5 lw 2 lc rgb 'black' title 'mean at each hop count'\n";
    pictures.add(plot(dir, "delivery_hops", body), "delivery_hops",
                 "Delivery time against hop count, every acceptance of a typed line");
}

// The calls run in the order the pictures appear on the page. Each helper adds its picture to
// `pictures` as drawn or failed.
void drawPictures(const Analysis& a, const fs::path& dir, std::size_t snapshotsWithTime, const HopCounts& hops,
                  const HopTimes& byHops, Pictures& pictures) {
    drawTopologyFigure(a, dir, pictures);
    // A time series needs at least two timed snapshots; with fewer, the health picture is not
    // drawn and not counted as failed.
    if (snapshotsWithTime >= 2) {
        pictures.add(plot(dir, "health", healthPlot(a)), "health",
                     "The overlay's health over time, from every snapshot of the tables, "
                     "with the network changes and the nodes' crashes, leaves and restarts");
    }
    if (!hops.empty()) drawHopsFigure(dir, pictures);
    drawReliabilityFigure(a, dir, pictures);
    // The in-degree picture needs both a snapshot with tables and at least one topology summary.
    if (a.finalSnapshot && !a.topology.empty()) drawInDegreeFigure(a, dir, pictures);
    const std::vector<const Trace*> timed = timedTypedLines(a);
    if (!timed.empty()) {
        drawReachFigure(timed, dir, pictures);
        drawDeliveryHopsFigure(byHops, dir, pictures);
    }
}

// ---------------------------------------------------------------------------
// report.html

std::string verdictSection(const nlohmann::json& verdict) {
    // A verdict without "passed" is shown as failed, and each check without "pass" is marked FAIL
    // in bold red.
    bool passed = verdict.value("passed", false);
    std::string s = std::string("<h2 id=\"verdict\">Verdict: ") + (passed ? "every check passed" : "a check failed") +
                    "</h2>\n<table>\n" + tableRow({"check", "kind", "expected", "measured", "result"}, true);
    for (const auto& c : verdict.value("checks", nlohmann::json::array())) {
        bool pass = c.value("pass", false);
        s += "<tr><td>" + html(stringField(c, "name")) + "</td><td>" + html(stringField(c, "check")) + "</td><td>" +
             html(stringField(c, "expected")) + "</td><td>" + html(stringField(c, "measured")) + "</td><td style=\"color:" +
             (pass ? "#2a7a2a\">pass" : "#c0392b;font-weight:bold\">FAIL") + "</td></tr>\n";
    }
    return s + "</table>\n";
}

// Without run.json the analysis counts every node with a log as alive, and this line tells the
// reader so.
std::string foldersLine(const RunData& r) {
    std::string s = "<p>Folders: ";
    for (const std::string& d : r.dirs) s += "<code>" + html(d) + "</code> ";
    s += r.hasRunJson ? "(lab run)" : "(node files only, no run.json: every node with a log counts as alive)";
    return s + "</p>\n";
}

// For a scenario file's run, the flags' parameters are hidden, since its steps are shown instead;
// the seed always shows when known.
std::string parametersSection(const Analysis& a, const ReportOptions& options, bool scenarioRun) {
    const RunData& r = a.run;
    std::string s = "<h2>Parameters</h2>\n<table>\n" + tableRow({"parameter", "value"}, true);
    if (r.seed) s += tableRow({"seed", std::to_string(*r.seed)});
    for (const auto& [k, v] : r.parameters.items()) {
        if (scenarioRun && !appliesToEveryRun(k, v)) continue;
        s += tableRow({k, v.is_string() ? v.get<std::string>() : v.dump()});
    }
    s += tableRow({"nodes with files or in run.json", std::to_string(r.nodeIndex.size())});
    // A second count of lives is shown only when some address restarted.
    if (r.nodes.size() != r.nodeIndex.size()) s += tableRow({"their lives (restarts included)", std::to_string(r.nodes.size())});
    if (r.hasRunJson) {
        s += tableRow({"joins completed", std::to_string(a.joinsCompleted)});
        s += tableRow({"joins failed", std::to_string(a.joinsFailed)});
    }
    s += tableRow({"log lines that are not datagrams", std::to_string(r.badLines)});
    s += tableRow({"analysis time without drawing (ms)", number(options.analysisMs, 0)});
    s += "</table>\n";
    if (!r.commandLine.empty()) {
        std::string cl;
        // Each argument is shown as text when it is a string and as its JSON form otherwise,
        // joined by spaces.
        for (const auto& c : r.commandLine) cl += (c.is_string() ? c.get<std::string>() : c.dump()) + " ";
        s += "<p>Command line: <code>" + html(cl) + "</code></p>\n";
    }
    return s;
}

// The typed lines by phase, then the run's events folded away.
std::string typedLinesSection(const Analysis& a) {
    // The "all" row shows empty reliability cells when there were no typed lines, matching the
    // nulls in summary.json.
    const RunData& r = a.run;
    std::string s = "<h2>Typed lines</h2>\n<table>\n" +
                    tableRow({"phase", "lines", "complete", "reliability mean", "reliability min", "mean hops", "max hops",
                              "rmr", "shortest mean", "stretch"},
                             true);
    for (const LineSummary& l : a.lineSummaries) {
        s += tableRow({l.phase.empty() ? "all" : l.phase, std::to_string(l.lines), std::to_string(l.complete),
                       l.lines ? number(l.reliabilityMean) : "", l.lines ? number(l.reliabilityMin) : "",
                       number(l.meanHops), number(l.maxHops), number(l.rmr), number(l.shortestMean),
                       number(l.stretch)});
    }
    s += "</table>\n";
    if (!r.events.empty()) {
        s += "<details><summary>Network changes and the nodes' fates (" + std::to_string(r.events.size()) +
             ")</summary><table>\n" + tableRow({"ms", "kind", "what"}, true);
        for (const RunEvent& e : r.events) s += tableRow({std::to_string(e.ms), e.kind, e.label});
        s += "</table></details>\n";
    }
    return s;
}

// Each median is over the lines that reached that share, so the three columns can cover different
// numbers of lines. The slowest column is the largest time to 100 %.
std::string deliveryTimesTable(const Analysis& a) {
    const std::vector<const Trace*> timed = timedTypedLines(a);
    std::string s = "<p>From accepts.csv: each node's acceptance of each line, stamped by the lab's clock; times in ms "
                    "after the line was typed (delivery.csv per line).</p>\n<table>\n" +
                    tableRow({"typed lines with times", "median ms to 50 %", "median ms to 90 %", "median ms to 100 %",
                              "slowest line to 100 %"},
                             true);
    std::vector<double> v50, v90, v100;
    for (const Trace* t : timed) {
        if (t->reach50) v50.push_back(static_cast<double>(*t->reach50));
        if (t->reach90) v90.push_back(static_cast<double>(*t->reach90));
        if (t->reach100) v100.push_back(static_cast<double>(*t->reach100));
    }
    s += tableRow({std::to_string(timed.size()), number(median(v50), 1), number(median(v90), 1),
                   number(median(v100), 1),
                   v100.empty() ? "" : number(*std::max_element(v100.begin(), v100.end()), 1)});
    return s + "</table>\n";
}

// Any field that is missing or null shows as "-". When the drops were recorded, the logged and
// counted totals and their difference are shown; otherwise the reason is given with the count
// alone.
std::string dropsLine(const nlohmann::json& d) {
    auto field = [&](const char* key) { return d.contains(key) && !d[key].is_null() ? d[key].dump() : std::string("-"); };
    return "<p>Datagrams the lab's rules dropped: " +
           (d.value("recorded", false) ? html(field("logged")) + " in drops.csv, " + html(field("counted")) +
                                             " counted by the rules (difference " + html(field("difference")) + ")"
                                       : "not recorded (" + html(d.value("reason", std::string())) + "); " +
                                             html(field("counted")) + " counted by the rules") +
           ".</p>\n";
}

// The drops line follows whether or not delivery times exist, since it comes from run.json alone.
std::string deliverySection(const Analysis& a) {
    const RunData& r = a.run;
    std::string s = "<h2 id=\"delivery\">Delivery times</h2>\n";
    if (const std::string missing = deliveryTimesMissing(r); !missing.empty()) {
        s += "<p>Delivery times are not available: " + html(missing) + ".</p>\n";
    } else {
        s += deliveryTimesTable(a);
    }
    if (r.drops.is_object()) s += dropsLine(r.drops);
    return s;
}

// The typed lines' delivery as the lab's poll saw it beside the logs' view,
// when run.json holds the poll's numbers.
std::string deliveryViewsSection(const Analysis& a) {
    // The whole section is left out unless at least one line has a share from the lab's poll.
    const std::vector<DeliveryViews> views = deliveryViews(a);
    if (std::none_of(views.begin(), views.end(), [](const DeliveryViews& v) { return v.polledShare.has_value(); })) {
        return "";
    }
    std::string s = "<h2 id=\"delivery-views\">Delivery: the lab's poll and the logs</h2>\n<p>" + html(DeliveryViewsWhy) +
                    " (delivery_views.csv)</p>\n<table>\n" +
                    tableRow({"view", "worst line", "mean"}, true) +
                    tableRow({"lab's poll (run.json: accepted_by / live_nodes)", number(polledDeliveryWorst(a)),
                              number(polledDeliveryMean(a))}) +
                    tableRow({"logs (reliability)", number(reliabilityWorst(a)), number(reliabilityMean(a))}) +
                    "</table>\n<table>\n" +
                    tableRow({"originator", "sequence", "step", "poll: accepted by / live", "poll share",
                              "logs: delivered / alive", "reliability", "difference"},
                             true);
    for (const DeliveryViews& v : views) {
        const Trace& t = *v.trace;
        s += tableRow({t.originator, std::to_string(t.sequence), t.phase,
                       number(v.polledAcceptedBy) + " / " + number(v.polledLiveNodes), number(v.polledShare),
                       std::to_string(t.deliveredAlive) + " / " + std::to_string(t.alive), number(v.logsReliability),
                       number(v.difference)});
    }
    return s + "</table>\n";
}

// Every snapshot's figures, then the broken ring links of those that have some.
std::string topologySection(const Analysis& a) {
    // Summary rows first, then a folded list of broken links for each snapshot that has any.
    std::string s = "<h2>Topology</h2>\n<table>\n" +
                    tableRow({"snapshot", "live", "ring intact", "ring cycles", "dangling next", "back mismatch",
                              "components", "unreachable pairs", "diameter", "mean distance", "ln N / ln(d-1)",
                              "mean out-degree", "random in-degree mean / sd / max / zero"},
                             true);
    for (const TopologySummary& t : a.topology) {
        s += tableRow({t.snapshot, std::to_string(t.live), yesNo(t.ringIntact), std::to_string(t.ringCycles),
                       std::to_string(t.danglingNext), std::to_string(t.backMismatch),
                       std::to_string(t.components), std::to_string(t.unreachablePairs),
                       std::to_string(t.diameter), number(t.meanDistance, 3), number(t.predictedDistance, 3),
                       number(t.meanOutDegree, 3),
                       number(t.inDegreeMean, 2) + " / " + number(t.inDegreeStdDev, 2) + " / " +
                           std::to_string(t.inDegreeMax) + " / " + std::to_string(t.inDegreeZero)});
    }
    s += "</table>\n";
    for (const TopologySummary& t : a.topology) {
        if (t.brokenLinks.empty()) continue;
        s += "<details><summary>Broken ring links in snapshot " + html(t.snapshot) + " (" +
             std::to_string(t.brokenLinks.size()) + ")</summary><ul>\n";
        // The list stops after 200 entries, while the summary still gives the full count.
        std::size_t shown = 0;
        for (const std::string& b : t.brokenLinks) {
            if (++shown > 200) break;
            s += "<li>" + html(b) + "</li>\n";
        }
        s += "</ul></details>\n";
    }
    return s;
}

// The section appears only when run.json recorded phases.
std::string phasesSection(const RunData& r) {
    if (r.phases.empty()) return "";
    std::string s = "<h2>Phases</h2>\n<table>\n" +
                    tableRow({"phase", "start ms", "end ms", "cpu ms so far", "peak RSS KiB", "load average"}, true);
    for (const PhaseInfo& p : r.phases) {
        s += tableRow({p.name, number(p.startMs), number(p.endMs), number(p.cpuMs), number(p.peakRssKib),
                       number(p.loadAverage, 3)});
    }
    return s + "</table>\n";
}

// The pictures drawn, the links to the data files and the page's end.
std::string picturesAndData(const std::vector<std::pair<std::string, std::string>>& figures) {
    // Every file linked here is written by writeReport on every run, so the links do not depend on
    // what the run held.
    std::string s = "<h2>Pictures</h2>\n";
    for (const auto& [name, caption] : figures) s += figure(name, caption);
    s += "\n<h2>Data</h2>\n<ul>\n";
    for (const char* f : {"messages.csv", "delivery.csv", "delivery_hops.csv", "misses.csv", "failed_joins.csv", "nodes.csv", "topology.csv", "health.csv", "events.csv", "steps.csv", "indegree.csv",
                          "hops.csv", "phases.csv", "delivery_views.csv", "summary.json"}) {
        s += std::string("<li><a href=\"") + f + "\">" + f + "</a></li>\n";
    }
    s += "</ul>\n";
    s += PageScript;
    return s + "</body></html>\n";
}

// report.html. The load section draws its own picture, so a failed one joins
// `pictures.failed` after the others.
void writePage(const Analysis& a, const LoadData& load, const fs::path& dir, const ReportOptions& options,
               Pictures& pictures) {
    // The sections appear in the order below. distanceSection and loadSection draw their own
    // pictures and add any failures to pictures.failed, which is why the page is written after
    // drawPictures.
    const RunData& r = a.run;
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>palaver-lab report</title><style>";
    page += PageStyle;
    page += "</style></head><body>\n<h1>palaver-lab report</h1>\n";
    if (r.verdict.is_object()) page += verdictSection(r.verdict);
    page += foldersLine(r);
    // A scenario file's run is told by its steps: the flags' figures (lines,
    // loss, crash, ...) that run.json keeps for every run say nothing of it.
    const bool scenarioRun = !r.scenarioSource.empty() && r.scenarioSource != "flags";
    // Only a run from a scenario file gets the step timeline; a run of flags has none to show.
    if (scenarioRun) page += scenarioSection(r);
    page += parametersSection(a, options, scenarioRun);
    page += typedLinesSection(a);
    page += deliverySection(a);
    page += deliveryViewsSection(a);
    page += distanceSection(a, dir, options.pictures, pictures.failed);
    page += causesSection(a);
    page += topologySection(a);
    page += loadSection(a, load, dir, options.pictures, pictures.failed);
    page += phasesSection(r);
    page += picturesAndData(pictures.figures);
    writeFile(dir / "report.html", page);
}

}  // namespace

// Writes the data files first, then the optional pictures and the page, and returns the names of
// the pictures that could not be drawn.
std::vector<std::string> writeReport(const Analysis& a, const std::string& outDirText, const ReportOptions& options) {
    const RunData& r = a.run;
    // readLoad runs before the folder is created, so a bad load.csv stops the report before any
    // file is written.
    const LoadData load = readLoad(r);  // before any file is written: a bad load.csv stops here
    fs::path dir(outDirText);
    // The error code keeps create_directories from throwing. is_directory then decides, which also
    // accepts a folder that already existed.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) throw AnalyzeError(outDirText + ": cannot create the report folder");

    writeMessagesCsv(a, dir);
    writeDeliveryCsv(a, dir);
    const HopTimes byHops = writeDeliveryHopsCsv(a, dir);
    writeFile(dir / "misses.csv", missesCsv(a));
    writeFile(dir / "failed_joins.csv", failedJoinsCsv(a));
    writeNodesCsv(a, load, dir);
    writeTopologyCsv(a, dir);
    writeInDegreeCsv(a, dir);
    const std::vector<const TopologySummary*> timed = timedSnapshots(a);
    writeHealthCsv(timed, dir);
    writeStepsCsv(a, dir);
    if (r.verdict.is_object()) writeVerdictCsv(r.verdict, dir);
    writeEventsCsv(r, dir);
    const HopCounts hops = writeHopsCsv(a, dir);
    writePhasesCsv(r, dir);
    writeDeliveryViewsCsv(a, dir);
    // latency paths are written only for a run whose run.json recorded a latency.
    if (a.distance.present) writeLatencyPathsCsv(a, dir);
    writeSummaryJson(a, options, dir);

    Pictures pictures;
    // Without pictures the page is still written and shows no figures; the returned list is then
    // empty apart from failures the page's own sections add.
    if (options.pictures) drawPictures(a, dir, timed.size(), hops, byHops, pictures);
    writePage(a, load, dir, options, pictures);
    return pictures.failed;
}

// ---------------------------------------------------------------------------
// Comparison

namespace {

// Returns the first line summary whose phase matches; the summary over all lines is stored under
// "all".
const nlohmann::json* lineSummary(const nlohmann::json& s, const std::string& phase) {
    for (const auto& l : s["lines"]) {
        if (l.value("phase", "") == phase) return &l;
    }
    return nullptr;
}

// Keeps the last match, so an empty name gives the last snapshot of all and a repeated name gives
// its last occurrence. With snapshots built, churned and closing, "" finds closing.
const nlohmann::json* topologySummary(const nlohmann::json& s, const std::string& name) {
    const nlohmann::json* found = nullptr;
    for (const auto& t : s["topology"]) {
        if (name.empty() || t.value("snapshot", "") == name) found = &t;
    }
    return found;
}

// Missing keys and nulls give an empty cell and booleans give yes or no. Floats go through
// number(), which trims them, while integers and other values use their JSON text.
std::string cell(const nlohmann::json* object, const char* key) {
    if (!object || !object->contains(key)) return std::string();
    const nlohmann::json& v = (*object)[key];
    if (v.is_null()) return std::string();
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    if (v.is_number_float()) return number(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// One run of a comparison as its columns read it: the parts of its summary.
struct CompareView {
    const CompareEntry& entry;
    std::string x;
    const nlohmann::json& s;
    const nlohmann::json& p;        // run.json's parameters
    const nlohmann::json* all;      // the line summary over every typed line
    const nlohmann::json* churned;  // over the lines typed after the churn
    const nlohmann::json* built;    // the build snapshot's topology
    const nlohmann::json* last;     // the last snapshot's topology
    const nlohmann::json* delivery;
    const nlohmann::json* misses;
    const nlohmann::json* failedJoins;

    // Members are set in declaration order, so s is bound before the constructor body looks things
    // up in it. The pointers stay null where the summary lacks a part, and cell() turns null into
    // an empty cell.
    CompareView(const CompareEntry& e, std::string xValue)
        : entry(e), x(std::move(xValue)), s(e.summary), p(e.summary["parameters"]) {
        all = lineSummary(s, "all");
        churned = s.contains("after_churn") && s["after_churn"].is_object() ? &s["after_churn"] : nullptr;
        const std::string builtName = s.contains("built_snapshot") && s["built_snapshot"].is_string()
                                          ? s["built_snapshot"].get<std::string>()
                                          : std::string();
        // A summary without a built snapshot name gets no build topology, so the built_* columns
        // stay empty.
        built = builtName.empty() ? nullptr : topologySummary(s, builtName);
        last = topologySummary(s, "");
        delivery = s.contains("delivery") ? &s["delivery"] : nullptr;
        const nlohmann::json* causes = s.contains("causes") ? &s["causes"] : nullptr;
        misses = causes && causes->contains("misses") ? &(*causes)["misses"] : nullptr;
        // failed_joins is used only when it is an object, because failedJoinSteps walks its items
        // as step → cause → count.
        failedJoins = causes && causes->contains("failed_joins") && (*causes)["failed_joins"].is_object()
                          ? &(*causes)["failed_joins"]
                          : nullptr;
    }
};

// Failed joins by the step they broke off at, most first: "walk 41; join referral 4".
std::string failedJoinSteps(const CompareView& v) {
    // Counts are stored negated, so an ascending sort puts the most failures first and breaks ties
    // by step name. {walk: {dropped 30, ended 11}, join referral: {dropped 4}} gives "walk 41;
    // join referral 4". Counts that are not numbers add nothing.
    std::vector<std::pair<int, std::string>> steps;
    if (v.failedJoins) {
        for (const auto& [step, byCause] : v.failedJoins->items()) {
            int n = 0;
            for (const auto& [cause, count] : byCause.items()) n += count.is_number() ? count.get<int>() : 0;
            steps.emplace_back(-n, step);
        }
    }
    std::sort(steps.begin(), steps.end());
    std::string text;
    for (const auto& [n, step] : steps) text += (text.empty() ? "" : "; ") + step + " " + std::to_string(-n);
    return text;
}

// `key` of `object`, when it has it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    // Returns null rather than throwing when `object` is not an object or lacks the key.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Why the run cannot be trusted, "; "-separated; "" when it can.
std::string invalidReasons(const CompareView& v) {
    // Only string reasons are joined. A missing verdict or reason list gives "", which here means
    // no reason was recorded.
    const nlohmann::json* verdict = member(v.s, "verdict");
    const nlohmann::json* reasons = verdict ? member(*verdict, "invalid_reasons") : nullptr;
    std::string text;
    if (!reasons || !reasons->is_array()) return text;
    for (const nlohmann::json& r : *reasons) {
        if (r.is_string()) text += (text.empty() ? "" : "; ") + r.get<std::string>();
    }
    return text;
}

// A plain function pointer is enough, since each column's lambda captures nothing and converts to
// one.
struct CompareColumn {
    const char* name;
    std::string (*value)(const CompareView& v);
};

// compare.csv's columns, in order, each with where its value comes from.
// The plots below name some of them by their place (2 is x, 11 the mean
// reliability, ...).
const std::vector<CompareColumn>& compareColumns() {
    using V = const CompareView&;
    // Positions count from 1 as gnuplot's columns: 2 is x, 11 and 12 the mean and worst
    // reliability, 14 to 17 hops, rmr and shortest mean, 20 the churned reliability, and 34 to 37
    // diameter, mean distance, predicted distance and mean out-degree. Adding or moving a column
    // before 38 shifts what drawComparePlots plots.
    static const std::vector<CompareColumn> columns = {
        {"run", [](V v) { return v.entry.name; }},
        {"x", [](V v) { return v.x; }},
        {"nodes", [](V v) { return cell(&v.s, "nodes"); }},
        {"loss", [](V v) { return cell(&v.p, "loss"); }},
        {"leave", [](V v) { return cell(&v.p, "leave"); }},
        {"crash", [](V v) { return cell(&v.p, "crash"); }},
        {"burst", [](V v) { return cell(&v.p, "burst"); }},
        {"joins_completed", [](V v) { return cell(&v.s, "joins_completed"); }},
        {"joins_failed", [](V v) { return cell(&v.s, "joins_failed"); }},
        {"lines", [](V v) { return cell(v.all, "lines"); }},
        {"reliability_mean", [](V v) { return cell(v.all, "reliability_mean"); }},
        {"reliability_min", [](V v) { return cell(v.all, "reliability_min"); }},
        {"complete_lines", [](V v) { return cell(v.all, "complete"); }},
        {"mean_hops", [](V v) { return cell(v.all, "mean_hops"); }},
        {"max_hops", [](V v) { return cell(v.all, "max_hops"); }},
        {"rmr", [](V v) { return cell(v.all, "rmr"); }},
        {"shortest_mean", [](V v) { return cell(v.all, "shortest_mean"); }},
        {"stretch", [](V v) { return cell(v.all, "stretch"); }},
        {"churned_lines", [](V v) { return cell(v.churned, "lines"); }},
        {"churned_reliability_mean", [](V v) { return cell(v.churned, "reliability_mean"); }},
        {"churned_reliability_min", [](V v) { return cell(v.churned, "reliability_min"); }},
        {"churned_rmr", [](V v) { return cell(v.churned, "rmr"); }},
        {"built_ring_intact", [](V v) { return cell(v.built, "ring_intact"); }},
        {"built_back_mismatch", [](V v) { return cell(v.built, "back_mismatch"); }},
        {"built_dangling_next", [](V v) { return cell(v.built, "dangling_next"); }},
        {"final_snapshot", [](V v) { return cell(v.last, "snapshot"); }},
        {"final_live", [](V v) { return cell(v.last, "live"); }},
        {"final_ring_intact", [](V v) { return cell(v.last, "ring_intact"); }},
        {"final_ring_cycles", [](V v) { return cell(v.last, "ring_cycles"); }},
        {"final_back_mismatch", [](V v) { return cell(v.last, "back_mismatch"); }},
        {"final_dangling_next", [](V v) { return cell(v.last, "dangling_next"); }},
        {"final_components", [](V v) { return cell(v.last, "components"); }},
        {"final_unreachable_pairs", [](V v) { return cell(v.last, "unreachable_pairs"); }},
        {"diameter", [](V v) { return cell(v.last, "diameter"); }},
        {"mean_distance", [](V v) { return cell(v.last, "mean_distance"); }},
        {"predicted_distance", [](V v) { return cell(v.last, "predicted_distance"); }},
        {"mean_out_degree", [](V v) { return cell(v.last, "mean_out_degree"); }},
        {"in_degree_stddev", [](V v) { return cell(v.last, "in_degree_stddev"); }},
        {"in_degree_max", [](V v) { return cell(v.last, "in_degree_max"); }},
        {"in_degree_zero", [](V v) { return cell(v.last, "in_degree_zero"); }},
        {"leave_notices_received", [](V v) { return cell(&v.s, "leave_notices_received"); }},
        {"bad_log_lines", [](V v) { return cell(&v.s, "bad_log_lines"); }},
        {"analysis_ms", [](V v) { return cell(&v.s, "analysis_ms"); }},
        {"built_ring_cycles", [](V v) { return cell(v.built, "ring_cycles"); }},
        {"built_longest_cycle", [](V v) { return cell(v.built, "longest_cycle"); }},
        {"final_longest_cycle", [](V v) { return cell(v.last, "longest_cycle"); }},
        {"reach50_ms_median", [](V v) { return cell(v.delivery, "reach50_ms_median"); }},
        {"reach90_ms_median", [](V v) { return cell(v.delivery, "reach90_ms_median"); }},
        {"reach100_ms_median", [](V v) { return cell(v.delivery, "reach100_ms_median"); }},
        {"misses_dropped", [](V v) { return cell(v.misses, "dropped"); }},
        {"misses_partitioned", [](V v) { return cell(v.misses, "partitioned"); }},
        {"misses_cut_off", [](V v) { return cell(v.misses, "cut off"); }},
        {"misses_ended", [](V v) { return cell(v.misses, "ended"); }},
        {"misses_joined_later", [](V v) { return cell(v.misses, "joined later"); }},
        {"misses_unknown", [](V v) { return cell(v.misses, "unknown"); }},
        {"misses_unexplained", [](V v) { return cell(v.misses, "unexplained"); }},
        {"failed_join_steps", [](V v) { return failedJoinSteps(v); }},
        {"latency_ms", [](V v) { return cell(&v.p, "latency_ms"); }},
        {"valid", [](V v) { return cell(member(v.s, "verdict"), "valid"); }},
        {"invalid_reasons", [](V v) { return invalidReasons(v); }},
    };
    return columns;
}

// The x of each run: its value of `xName` (comparisonX), else its place.
std::string xCell(const CompareEntry& e, std::size_t i, const std::string& xName) {
    // When the x parameter has no number for this run, the run's place counted from 1 is used.
    // With x "loss" and a run lacking it, the third run plots at 3.
    if (!xName.empty()) {
        if (const auto x = comparisonX(e, xName)) return number(*x);
    }
    return std::to_string(i + 1);
}

// compare.csv; returns its rows.
std::vector<std::vector<std::string>> writeCompareCsv(const std::vector<CompareEntry>& runs, const std::string& xName,
                                                      const fs::path& dir) {
    // The header comes from the column table, so header and cells cannot drift apart. The rows are
    // returned so the page shows the same values without working them out again.
    const auto& columns = compareColumns();
    std::string csv;
    for (std::size_t i = 0; i < columns.size(); ++i) csv += std::string(i ? "," : "") + columns[i].name;
    csv += "\n";
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const CompareView view(runs[i], xCell(runs[i], i, xName));
        std::vector<std::string> row;
        row.reserve(columns.size());
        for (const CompareColumn& c : columns) row.push_back(c.value(view));
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) csv += ',';
            csv += csvField(row[c]);
        }
        csv += "\n";
        rows.push_back(row);
    }
    writeFile(dir / "compare.csv", csv);
    return rows;
}

// Without a chosen parameter the x axis is the run's place. Loss gets its unit; any other name is
// shown as given.
std::string compareXLabel(const std::string& xName) {
    return xName.empty() ? "run" : xName == "loss" ? "loss (%)"
                                                   : xName;
}

// The comparison's pictures; the names of those that could not be drawn go to `failed`.
std::vector<std::pair<std::string, std::string>> drawComparePlots(const std::string& xName, const fs::path& dir,
                                                                  std::vector<std::string>& failed) {
    // The 5 % horizontal offsets keep the first and last runs off the plot's border. Node counts
    // get a log axis, since sizes tend to grow by factors.
    const std::string xLabel = compareXLabel(xName);
    std::string common = "set datafile separator ','\nset key outside bottom center horizontal\nset grid\n"
                         "set xlabel '" +
                         gnuplotText(xLabel) + "'\nset offsets graph 0.05, graph 0.05, 0, 0\n";
    if (xName == "nodes") common += "set logscale x\n";
    struct Plot {
        const char* name;
        const char* caption;
        std::string body;
    };
    // rmr is plotted beside mean out-degree − 1 from column 37, the comparison these plots draw.
    // The captions are completed with the x label.
    const std::vector<Plot> plots = {
        {"compare_reliability", "Reliability against ",
         "set yrange [0:1.05]\nset ylabel 'reliability'\nplot 'compare.csv' skip 1 using 2:11 with linespoints "
         "pt 7 title 'mean over typed lines', '' skip 1 using 2:12 with linespoints pt 5 title 'worst line', "
         "'' skip 1 using 2:20 with linespoints pt 9 title 'mean after the churn'\n"},
        {"compare_rmr", "Redundancy (rmr) against ",
         "set yrange [0:*]\nset ylabel 'rmr'\nplot 'compare.csv' skip 1 using 2:16 with linespoints pt 7 "
         "title 'rmr, mean over typed lines', '' skip 1 using 2:($37-1) with linespoints pt 5 title "
         "'mean out-degree - 1'\n"},
        {"compare_hops", "Hops and distances against ",
         "set yrange [0:*]\nset ylabel 'hops'\nplot 'compare.csv' skip 1 using 2:14 with linespoints pt 7 "
         "title 'mean hops', '' skip 1 using 2:15 with linespoints pt 5 title 'max hops', '' skip 1 using "
         "2:17 with linespoints pt 9 title 'shortest mean', '' skip 1 using 2:35 with linespoints pt 11 title "
         "'mean distance', '' skip 1 using 2:36 with lines dt 2 lw 2 lc rgb 'black' title 'ln N / ln(d-1)', '' skip 1 using 2:34 "
         "with linespoints pt 13 title 'diameter'\n"},
    };
    std::vector<std::pair<std::string, std::string>> figures;
    for (const Plot& p : plots) {
        // Pictures that draw are listed with their caption; the others are named in `failed` for
        // the caller.
        if (plot(dir, p.name, common + p.body)) {
            figures.push_back({p.name, p.caption + xLabel});
        } else {
            failed.push_back(p.name);
        }
    }
    return figures;
}

// The comparison's report.html: some columns of every run, linked to its own report.
void writeComparePage(const std::vector<std::vector<std::string>>& rows,
                      const std::vector<std::pair<std::string, std::string>>& figures, const fs::path& dir) {
    // Each shown name is looked up in the column table to find its cell in the row. Every name
    // listed here is one of compareColumns' names.
    const auto& columns = compareColumns();
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>palaver-lab comparison</title><style>";
    page += PageStyle;
    page += "</style></head><body>\n<h1>palaver-lab comparison</h1>\n<table>\n";
    const std::vector<std::string> shown = {"run", "valid", "nodes", "loss", "leave", "crash", "burst", "joins_completed",
                                            "reliability_mean", "reliability_min", "mean_hops", "max_hops", "rmr",
                                            "stretch", "churned_reliability_mean", "final_ring_intact",
                                            "final_back_mismatch", "final_components", "diameter", "mean_distance"};
    page += tableRow(shown, true);
    for (const auto& row : rows) {
        std::string tr = "<tr>";
        for (const std::string& c : shown) {
            std::size_t k = static_cast<std::size_t>(
                std::find_if(columns.begin(), columns.end(), [&](const CompareColumn& col) { return c == col.name; }) -
                columns.begin());
            const std::string& v = row[k];
            // The run cell links to that run's report.html by a path relative to the comparison
            // folder.
            tr += c == "run" ? "<td><a href=\"" + html(v) + "/report.html\">" + html(v) + "</a></td>"
                             : "<td>" + html(v) + "</td>";
        }
        page += tr + "</tr>\n";
    }
    page += "</table>\n<h2>Pictures</h2>\n";
    for (const auto& [name, caption] : figures) page += figure(name, caption);
    page += "<h2>Data</h2>\n<ul><li><a href=\"compare.csv\">compare.csv</a></li></ul>\n";
    page += PageScript;
    page += "</body></html>\n";
    writeFile(dir / "report.html", page);
}

}  // namespace

// A parameter present in run.json decides alone: a value that is not a number gives no x and the
// scenario is not consulted. Only when run.json lacks the parameter is the scenario's TOML
// searched.
std::optional<double> comparisonX(const CompareEntry& run, const std::string& xName) {
    const nlohmann::json& p = run.summary["parameters"];
    if (p.is_object() && p.contains(xName)) {
        if (p[xName].is_number()) return p[xName].get<double>();
        return std::nullopt;
    }
    return scenarioValue(run.scenarioToml, xName);
}

// Picks the first of these parameters whose values differ between runs, compared as JSON text; a
// run without it counts as null. With loss 0 everywhere and nodes 50 and 100, x is "nodes". When
// none differs, "" makes each run's place its x.
std::string defaultComparisonX(const std::vector<CompareEntry>& runs) {
    for (const char* p : {"loss", "nodes", "leave", "crash", "burst"}) {
        std::set<std::string> values;
        for (const CompareEntry& e : runs) values.insert(e.summary["parameters"].value(p, nlohmann::json()).dump());
        if (values.size() > 1) return p;
    }
    return std::string();
}

// The comparison is written as compare.csv first, since the plots read that file; then the
// pictures if asked for, then the page. The names of failed pictures are returned.
std::vector<std::string> writeComparison(const std::vector<CompareEntry>& runs, const std::string& outDirText,
                                         const std::string& xNameIn, const ReportOptions& options) {
    fs::path dir(outDirText);
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string xName = xNameIn.empty() ? defaultComparisonX(runs) : xNameIn;
    const std::vector<std::vector<std::string>> rows = writeCompareCsv(runs, xName, dir);
    std::vector<std::string> failed;
    std::vector<std::pair<std::string, std::string>> figures;
    if (options.pictures) figures = drawComparePlots(xName, dir, failed);
    writeComparePage(rows, figures, dir);
    return failed;
}

}  // namespace palaver::lab
