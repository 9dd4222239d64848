/*
 * Collects every planned run of a sweep folder, analyses the ones that completed on several
 * threads, and sums up each figure per grid point into rows that become sweep.csv, gnuplot
 * pictures and an HTML report. analyzeSweep fixes the order: read the sweep file, collectRuns,
 * aggregate, then write sweep.csv, modes.csv when compareModes yields rows, the pictures, and
 * report.html built from the plan table, point table, modes section, failed runs and pictures.
 * aggregate gives every point the same figure names in the same order, which lets figureNames read
 * them off point 0 alone. The run counts in the report and in each row all come from the same
 * RunOutcome states and figures.
 */
#include "sweep/aggregate.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "analyze/analyze_report.h"
#include "process.h"
#include "sweep/modes.h"
#include "sweep/sweep.h"

namespace palaver::lab::sweep {

namespace fs = std::filesystem;

// A 64-byte buffer is ample for "%.6g". Examples: 0.1234567 gives "0.123457" and 1234567 gives
// "1.23457e+06". The early return keeps NaN out of both the CSV cells and the report.
std::string number(double v) {
    if (!std::isfinite(v)) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// For "expect:ring" the prefix is 7 characters long, so substr(7) gives "ring" and the caption
// reads "expectation ring (pass rate)". A name that is neither standard nor an expectation is
// shown as it stands.
std::string captionOf(const std::string& figure) {
    for (const FigureInfo& i : standardFigures()) {
        if (figure == i.name) return i.caption;
    }
    if (figure.rfind("expect:", 0) == 0) return "expectation " + figure.substr(7) + " (pass rate)";
    return figure;
}

namespace {

// A value is numeric only when stod uses up the whole text and the result is finite. "10ms" stops
// after 2 characters and is refused; "inf" parses but is not finite and is refused too.
std::optional<double> asNumber(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used == text.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
        // Not a number.
    }
    return std::nullopt;
}

// Draws `figure` against varied parameter `x`, one curve per combination of
// the other varied parameters' values. Returns the picture's name, "" when
// it could not be drawn.
std::string drawFigure(const SweepFile& f, const std::vector<FigureRow>& rows, const std::string& figure,
                       std::size_t x, const fs::path& out) {
    // x indexes f.plan.vary; drawPictures calls this for each index in turn.
    const Varied& xv = f.plan.vary[x];
    std::vector<std::optional<double>> xs;
    // One value that does not parse makes the whole axis categorical: each value is then placed at
    // its position 0, 1, 2, ... and labelled by the xtics built below.
    bool numeric = true;
    for (const std::string& v : xv.values) {
        xs.push_back(asNumber(v));
        numeric = numeric && xs.back().has_value();
    }
    // Maps each value's text to its position, which gives the x of a categorical value and the
    // slot in xs of a numeric one.
    std::map<std::string, std::size_t> xIndex;
    for (std::size_t i = 0; i < xv.values.size(); ++i) xIndex[xv.values[i]] = i;
    // Curves keyed by the other parameters' values.
    std::map<std::string, std::vector<const FigureRow*>> curves;
    for (const FigureRow& r : rows) {
        // Rows of other figures, and points where no run defined the figure (n 0), add nothing, so
        // a curve can have fewer points than the parameter has values.
        if (r.figure != figure || r.summary.n == 0) continue;
        std::string key;
        for (std::size_t k = 0; k < f.plan.vary.size(); ++k) {
            // Example: varying nodes and loss and drawing against loss gives keys such as
            // "nodes=10". With only one varied parameter the key stays empty, and all rows fall
            // into a single curve.
            if (k != x) key += (key.empty() ? "" : ", ") + f.plan.vary[k].name + "=" + f.points[r.point].values[k];
        }
        curves[key].push_back(&r);
    }
    // No values at all: drawPictures then neither draws nor lists this figure.
    if (curves.empty()) return "";
    std::string safe;
    // Characters other than letters, digits and '_' become '_', so "expect:ring" gives
    // "expect_ring" as part of the file name.
    for (char c : figure) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    const std::string name = safe + "-" + folderValue(xv.name);
    std::string data;
    std::string curveList = "plot ";
    std::size_t index = 0;
    // std::map walks the keys in sorted order, so block number `index` in the data file is the
    // curve that the same index names in curveList.
    for (const auto& [key, points] : curves) {
        std::vector<std::pair<double, const FigureRow*>> sorted;
        for (const FigureRow* r : points) {
            // Every point's value comes from the parameter's own value list, so the lookup finds
            // an existing entry.
            const std::size_t i = xIndex[f.points[r->point].values[x]];
            sorted.emplace_back(numeric ? *xs[i] : static_cast<double>(i), r);
        }
        // Sorting by x makes the yerrorlines connect the points from left to right and not in the
        // order the rows came.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [xValue, r] : sorted) {
            data += number(xValue) + " " + number(r->summary.mean) + " " +
                    number(std::isfinite(r->summary.ci95) ? r->summary.ci95 : 0.0) + "\n";
        }
        // Two blank lines end a gnuplot data block; "index N" then selects block N, counting from
        // 0.
        data += "\n\n";
        curveList += std::string(index ? ", " : "") + "'" + name + ".dat' index " + std::to_string(index) +
                     " using 1:2:3 with yerrorlines pt 7 title '" +
                     gnuplotText(key.empty() ? "mean, 95 % confidence interval" : key) + "'";
        ++index;
    }
    // The data file is written before plotting and stays even when the plot fails.
    writeFile(out / (name + ".dat"), data);
    std::string body = "set key outside bottom center horizontal\nset grid\nset xlabel '" + gnuplotText(xv.name) +
                       "'\nset ylabel '" + gnuplotText(captionOf(figure)) +
                       "'\nset offsets graph 0.05, graph 0.05, graph 0.05, graph 0.05\n";
    // Categorical axis: labels each position 0, 1, 2, ... with its value's text.
    if (!numeric) {
        body += "set xtics (";
        for (std::size_t i = 0; i < xv.values.size(); ++i) {
            body += (i ? ", " : "") + std::string("'") + gnuplotText(xv.values[i]) + "' " + std::to_string(i);
        }
        body += ")\n";
    }
    // Only a successful plot returns the name; otherwise "" lets drawPictures report the figure as
    // not drawn.
    return plot(out, name, body + curveList + "\n") ? name : "";
}

// Gives the link relative to the report folder so the pages can be moved together. It falls back
// to the absolute path when the relative path cannot be computed or comes out empty. The result is
// HTML-escaped for use in an attribute.
std::string linkTo(const fs::path& target, const fs::path& from) {
    std::error_code ec;
    const fs::path abs = fs::absolute(target, ec);
    const fs::path rel = fs::relative(abs, fs::absolute(from, ec), ec);
    return html(ec || rel.empty() ? abs.string() : rel.string());
}

}  // namespace

// The first pass is sequential and makes one outcome per (point, seed), in point order and then
// seed order, with each run's state read from its folder. The second pass analyses the completed
// runs on `threads` threads, of which the calling thread is one.
std::vector<RunOutcome> collectRuns(const SweepFile& f, const fs::path& dir, unsigned threads) {
    std::vector<RunOutcome> runs;
    for (std::size_t p = 0; p < f.points.size(); ++p) {
        for (uint64_t seed : f.pointSeeds[p]) {
            RunOutcome r;
            r.point = p;
            r.seed = seed;
            r.dir = taskDir(f.points[p], seed);
            r.state = runState(dir / r.dir);
            if (r.state == RunState::Failed) r.reason = failureReason(dir / r.dir);
            runs.push_back(std::move(r));
        }
    }
    // A shared counter hands each index to exactly one thread, so no two threads ever touch the
    // same RunOutcome.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < runs.size(); i = next++) {
            RunOutcome& r = runs[i];
            // Only completed runs are analysed; failed, cut-off and missing runs keep their state
            // and get no figures.
            if (r.state != RunState::Complete) continue;
            try {
                r.figures = analyzeRunFolder(dir / r.dir, false);
            } catch (const std::exception& e) {
                // A run whose folder is complete but whose analysis throws is counted as failed
                // from here on, in the CSV, the report and on standard error alike.
                r.state = RunState::Failed;
                r.reason = std::string("the run's analysis failed: ") + e.what();
            }
        }
    };
    std::vector<std::thread> pool;
    // A threads value of 0 is treated as 1. With 1, no thread is started and the caller does all
    // the work.
    for (unsigned t = 1; t < std::max(1u, threads); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return runs;
}

// First gathers the figure names over all runs: the standard figures in their table order, but
// only those some run defined, then the expectations in sorted order (a std::set). Names that are
// neither of these get no rows. Then each point receives one row per name, including names for
// which it has no values.
std::vector<FigureRow> aggregate(const SweepFile& f, const std::vector<RunOutcome>& runs) {
    std::vector<std::string> names;
    std::set<std::string> defined;
    std::set<std::string> expectations;
    for (const RunOutcome& r : runs) {
        if (!r.figures) continue;
        for (const auto& [name, v] : *r.figures) {
            defined.insert(name);
            if (name.rfind("expect:", 0) == 0) expectations.insert(name);
        }
    }
    for (const FigureInfo& i : standardFigures()) {
        if (defined.count(i.name)) names.emplace_back(i.name);
    }
    names.insert(names.end(), expectations.begin(), expectations.end());
    std::vector<FigureRow> rows;
    for (std::size_t p = 0; p < f.points.size(); ++p) {
        std::size_t ok = 0;
        std::size_t failed = 0;
        for (const RunOutcome& r : runs) {
            if (r.point != p) continue;
            // ok counts runs with figures, and every figure's row of the point carries this count,
            // even a figure some of those runs lack. Its summary.n counts only the values actually
            // found.
            ok += r.figures.has_value();
            failed += r.state == RunState::Failed;
        }
        for (const std::string& name : names) {
            std::vector<double> values;
            for (const RunOutcome& r : runs) {
                if (r.point != p || !r.figures) continue;
                auto it = r.figures->find(name);
                if (it != r.figures->end()) values.push_back(it->second);
            }
            // Example: with 5 seeds, 1 failed and 4 analysed, of which 3 define "mean_hops", the
            // row has runs 4, failed 1 and summary.n 3.
            rows.push_back({p, name, summarize(values), ok, failed});
        }
    }
    return rows;
}

namespace {

// sweep.csv's columns after the varied parameters' values: each column's
// name and how a row's cell is got.
struct SweepColumn {
    // The column's header in sweep.csv.
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    std::string (*cell)(const FigureRow&);
};

// The order here sets the column order of both the header and every row.
const SweepColumn SweepColumns[] = {
    {"figure", [](const FigureRow& r) { return csvField(r.figure); }},
    {"n", [](const FigureRow& r) { return std::to_string(r.summary.n); }},
    {"mean", [](const FigureRow& r) { return number(r.summary.mean); }},
    {"sd", [](const FigureRow& r) { return number(r.summary.sd); }},
    {"ci95", [](const FigureRow& r) { return number(r.summary.ci95); }},
    {"min", [](const FigureRow& r) { return number(r.summary.min); }},
    {"max", [](const FigureRow& r) { return number(r.summary.max); }},
    {"runs", [](const FigureRow& r) { return std::to_string(r.runs); }},
    {"failed", [](const FigureRow& r) { return std::to_string(r.failed); }},
};

}  // namespace

// The header is the varied parameters' names followed by these columns; each row is its point's
// values followed by the cells. Every varied value is followed by a comma because the figure
// column always comes next. `&c == SweepColumns` marks the first column, which gets no leading
// comma.
std::string sweepCsv(const SweepFile& f, const std::vector<FigureRow>& rows) {
    std::string csv;
    for (const Varied& v : f.plan.vary) csv += csvField(v.name) + ",";
    for (const SweepColumn& c : SweepColumns) csv += std::string(&c == SweepColumns ? "" : ",") + c.name;
    csv += "\n";
    for (const FigureRow& r : rows) {
        for (const std::string& v : f.points[r.point].values) csv += csvField(v) + ",";
        for (const SweepColumn& c : SweepColumns) csv += (&c == SweepColumns ? "" : ",") + c.cell(r);
        csv += "\n";
    }
    return csv;
}

bool isSweepFolder(const std::string& dir) {
    std::error_code ec;
    // Any filesystem error counts as "not a sweep folder".
    return fs::is_regular_file(fs::path(dir) / "sweep.json", ec);
}

namespace {

// How the planned runs ended.
struct RunCounts {
    // Runs with figures; a completed run whose analysis failed is counted in failed instead.
    std::size_t ok = 0;  // went through
    std::size_t failed = 0;
    std::size_t unfinished = 0;  // cut off or still running
    std::size_t missing = 0;     // not started
};

// These counts are over the whole sweep; pointRuns computes the per-point ok and failed counts the
// same way.
RunCounts countRuns(const std::vector<RunOutcome>& runs) {
    RunCounts c;
    for (const RunOutcome& r : runs) {
        c.ok += r.figures.has_value();
        c.failed += r.state == RunState::Failed;
        c.unfinished += r.state == RunState::CutOff;
        c.missing += r.state == RunState::Missing;
    }
    return c;
}

// The figures of the report: those of the first point, in the rows' order.
std::vector<std::string> figureNames(const std::vector<FigureRow>& rows) {
    // Every point has the same names in the same order, so point 0 gives the full list; with no
    // points the list is empty.
    std::vector<std::string> names;
    for (const FigureRow& r : rows) {
        if (r.point == 0) names.push_back(r.figure);
    }
    return names;
}

// The pictures drawn, each (name, caption), and the figures with values
// that could not be drawn.
struct Pictures {
    std::vector<std::pair<std::string, std::string>> drawn;
    std::vector<std::string> notDrawn;
};

// Each figure against each varied parameter.
Pictures drawPictures(const SweepFile& f, const std::vector<FigureRow>& rows, const std::vector<std::string>& names,
                      const fs::path& out) {
    // Runs over parameters first and figures second, so the pictures are grouped by parameter. A
    // figure that has values somewhere but could not be drawn is listed in notDrawn. A figure
    // without values anywhere is skipped without a word. When nothing varies, nothing is drawn.
    Pictures pictures;
    for (std::size_t x = 0; x < f.plan.vary.size(); ++x) {
        for (const std::string& name : names) {
            const std::string picture = drawFigure(f, rows, name, x, out);
            bool any = false;
            for (const FigureRow& r : rows) any = any || (r.figure == name && r.summary.n > 0);
            if (!picture.empty()) {
                pictures.drawn.emplace_back(picture, captionOf(name) + " against " + f.plan.vary[x].name +
                                                         " (mean and 95 % confidence interval)");
            } else if (any) {
                pictures.notDrawn.push_back(name + " against " + f.plan.vary[x].name);
            }
        }
    }
    return pictures;
}

// A row of the plan table: what, and its value.
std::string keyValueRow(const std::string& k, const std::string& v) {
    // Both cells are HTML-escaped.
    return "<tr><td>" + html(k) + "</td><td>" + html(v) + "</td></tr>\n";
}

// The page's head and its first table: the plan and how its runs went.
std::string planTable(const SweepFile& f, const fs::path& dir, std::size_t planned, const RunCounts& c, double ms) {
    // PageStyle is placed inline, so report.html needs no separate stylesheet.
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>palaver-lab sweep</title><style>";
    page += PageStyle;
    page += "</style></head><body>\n<h1>palaver-lab sweep</h1>\n<table>\n";
    std::error_code ec;
    page += keyValueRow("sweep folder", fs::absolute(dir, ec).string());
    if (!f.plan.scenario.empty()) page += keyValueRow("scenario", f.plan.scenario);
    std::string fixed;
    // Each fixed argument is followed by a space, so the text ends with one.
    for (const std::string& a : f.plan.runArgs) fixed += a + " ";
    page += keyValueRow("fixed run options", fixed.empty() ? "(defaults)" : fixed);
    for (const Varied& v : f.plan.vary) {
        std::string values;
        for (const std::string& s : v.values) values += (values.empty() ? "" : ", ") + s;
        page += keyValueRow("varied: " + v.name, values);
    }
    // Automatic seeding shows its rule, for example "until the 95 % CI of reliability_mean is
    // narrower than 0.02, at most 20".
    if (f.plan.seeds.automatic) {
        page += keyValueRow("seeds", "auto: until the 95 % CI of " + f.plan.seeds.target + " is narrower than " +
                                         number(f.plan.seeds.ciWidth) + ", at most " +
                                         std::to_string(f.plan.seeds.maxSeeds));
    } else {
        page += keyValueRow("seeds", std::to_string(f.plan.seeds.seeds.size()) + " per point");
    }
    page += keyValueRow("runs planned", std::to_string(planned));
    page += keyValueRow("runs that went through", std::to_string(c.ok));
    page += keyValueRow("runs that failed", std::to_string(c.failed));
    page += keyValueRow("runs unfinished (cut off or still running)", std::to_string(c.unfinished));
    page += keyValueRow("runs not started", std::to_string(c.missing));
    // Only the time measured when this table is built, rounded to whole milliseconds.
    page += keyValueRow("aggregation time (ms)", number(std::round(ms)));
    return page + "</table>\n";
}

// The point table's figures: the headline ones the sweep has, then the
// expectations.
std::vector<std::string> shownFigures(const std::vector<std::string>& names) {
    // The headline figures appear in this fixed order, not in the rows' order, and only those the
    // sweep has; after them come all its expectations.
    std::vector<std::string> shown;
    for (const char* n : {"reliability_mean", "reliability_worst", "join_success", "mean_hops", "rmr", "stretch",
                          "ring_intact", "components", "unreachable_pairs", "verdict_passed"}) {
        if (std::find(names.begin(), names.end(), n) != names.end()) shown.emplace_back(n);
    }
    for (const std::string& n : names) {
        if (n.rfind("expect:", 0) == 0) shown.push_back(n);
    }
    return shown;
}

// Where the report page finds the sweep's runs.
struct RunPlaces {
    // References: a RunPlaces must not outlive the paths it was built from. In analyzeSweep these
    // are locals that live until the page is written.
    const fs::path& dir;  // the sweep folder
    // Links are made relative to this folder, where report.html is written.
    const fs::path& out;  // the report folder
};

// A point's runs: how many went through and failed, and a link per seed to
// its report, to its output when it failed, else what became of it.
struct PointRuns {
    std::size_t ok = 0, failed = 0;
    std::string links;
};

// Links come in the runs' order, which collectRuns made seed order within a point. A run with
// figures links to its report, a failed run links to its output with the reason as hover text, and
// any other run is plain text.
PointRuns pointRuns(const std::vector<RunOutcome>& runs, std::size_t p, const RunPlaces& at) {
    PointRuns point;
    for (const RunOutcome& r : runs) {
        if (r.point != p) continue;
        point.ok += r.figures.has_value();
        point.failed += r.state == RunState::Failed;
        const fs::path runDir = at.dir / r.dir;
        const std::string label = std::to_string(r.seed);
        if (r.figures) {
            point.links += "<a href=\"" + linkTo(runDir / "report" / "report.html", at.out) + "\">" + label + "</a> ";
        } else if (r.state == RunState::Failed) {
            point.links += "<a href=\"" + linkTo(logPath(runDir), at.out) + "\" title=\"" + html(r.reason) + "\">" +
                           label + " (failed)</a> ";
        } else {
            // Missing reads "not run"; every other state without figures, such as cut off, reads
            // "unfinished".
            point.links += label + " (" + (r.state == RunState::Missing ? "not run" : "unfinished") + ") ";
        }
    }
    return point;
}

// A figure's cell of a point: mean +- CI half-width (n); empty without values.
std::string figureCell(const FigureRow* row) {
    // Example: mean 0.95, half-width 0.02 and 10 values give "0.95 &plusmn; 0.02 (10)". A
    // non-finite half-width leaves out the &plusmn; part. No row, or n 0, gives an empty cell so
    // the columns stay aligned.
    std::string cell;
    if (row && row->summary.n > 0) {
        const Summary& s = row->summary;
        cell = number(s.mean);
        if (std::isfinite(s.ci95)) cell += " &plusmn; " + number(s.ci95);
        cell += " (" + std::to_string(s.n) + ")";
    }
    return "<td>" + cell + "</td>";
}

// The point table: the headline figures of each grid point.
std::string pointTable(const SweepFile& f, const std::vector<FigureRow>& rows, const std::vector<RunOutcome>& runs,
                       const std::vector<std::string>& shown, const RunPlaces& at) {
    // The header's columns are the varied parameters, runs, failed, the shown figures, the links
    // and, with automatic seeds, the stop reason; each row below fills them in the same order.
    std::string page = "<h2>Grid points</h2>\n<p>Each figure: mean &plusmn; 95 % confidence half-width (n runs). Every "
                       "figure of every point is in <a href=\"sweep.csv\">sweep.csv</a>.</p>\n<table>\n<tr>";
    for (const Varied& v : f.plan.vary) page += "<th>" + html(v.name) + "</th>";
    page += "<th>runs</th><th>failed</th>";
    for (const std::string& n : shown) page += "<th>" + html(n) + "</th>";
    page += "<th>each run's report</th>";
    if (f.plan.seeds.automatic) page += "<th>why it stopped</th>";
    page += "</tr>\n";
    // Indexes the rows by (point, figure), so each cell is found directly.
    std::map<std::pair<std::size_t, std::string>, const FigureRow*> byPoint;
    for (const FigureRow& r : rows) byPoint[{r.point, r.figure}] = &r;
    for (std::size_t p = 0; p < f.points.size(); ++p) {
        page += "<tr>";
        for (const std::string& v : f.points[p].values) page += "<td>" + html(v) + "</td>";
        const PointRuns point = pointRuns(runs, p, at);
        page += "<td>" + std::to_string(point.ok) + "</td><td>" + std::to_string(point.failed) + "</td>";
        for (const std::string& n : shown) {
            const auto it = byPoint.find({p, n});
            page += figureCell(it == byPoint.end() ? nullptr : it->second);
        }
        page += "<td>" + point.links + "</td>";
        // An empty stop reason for a point is shown as "open".
        if (f.plan.seeds.automatic) page += "<td>" + html(f.stopped[p].empty() ? "open" : f.stopped[p]) + "</td>";
        page += "</tr>\n";
    }
    return page + "</table>\n";
}

// The failed runs with their reasons and output; "" when none failed.
std::string failedRunsList(const std::vector<RunOutcome>& runs, std::size_t failed, const RunPlaces& at) {
    // failed comes from countRuns, so the section is left out when no run failed.
    if (failed == 0) return std::string();
    std::string page = "<h2>Failed runs</h2>\n<ul>\n";
    for (const RunOutcome& r : runs) {
        if (r.state != RunState::Failed) continue;
        page += "<li><code>" + html(r.dir) + "</code>: " + html(r.reason) + " (<a href=\"" +
                linkTo(logPath(at.dir / r.dir), at.out) + "\">its output</a>)</li>\n";
    }
    return page + "</ul>\n";
}

// The pictures drawn, each with its caption, linking to its PNG.
std::string picturesSection(const SweepFile& f, const Pictures& pictures) {
    std::string page = "<h2>Pictures</h2>\n";
    if (f.plan.vary.empty()) page += "<p>No parameter varies: the table is the result.</p>\n";
    for (const auto& [name, caption] : pictures.drawn) {
        // Each picture shows NAME.svg and links NAME.png. Both are given relative to the report
        // folder, where drawFigure plotted into.
        page += "<figure><a href=\"" + name;
        page += ".png\"><img src=\"" + name;
        page += ".svg\" alt=\"" + html(caption);
        page += "\"></a><figcaption>" + html(caption) + "</figcaption></figure>\n";
    }
    return page;
}

// What the aggregation left out or could not draw, on standard error.
void reportLeftOut(const std::vector<RunOutcome>& runs, const RunCounts& c, const Pictures& pictures) {
    // Only pictures that had values but failed to draw are counted here.
    if (!pictures.notDrawn.empty()) {
        std::fprintf(stderr, "palaver-lab: could not draw %zu picture%s (is gnuplot installed?)\n",
                     pictures.notDrawn.size(), pictures.notDrawn.size() == 1 ? "" : "s");
    }
    if (c.failed > 0) {
        std::fprintf(stderr, "palaver-lab: %zu of %zu runs failed and are left out:\n", c.failed, runs.size());
        for (const RunOutcome& r : runs) {
            if (r.state == RunState::Failed) std::fprintf(stderr, "  %s: %s\n", r.dir.c_str(), r.reason.c_str());
        }
    }
    // Unfinished and not-started runs are reported together as one number.
    if (c.unfinished + c.missing > 0) {
        std::fprintf(stderr, "palaver-lab: %zu of %zu runs are unfinished or not started (left out)\n",
                     c.unfinished + c.missing, runs.size());
    }
}

// Milliseconds since `start`.
double msSince(std::chrono::steady_clock::time_point start) {
    // steady_clock, so changes to the wall clock do not affect the timing.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Returns 0 on success and 1 for a PlanError or AnalyzeError. Other exceptions pass to the caller.
// With `pictures` false, nothing is drawn and no "could not draw" line appears.
int analyzeSweep(const std::string& dirText, const std::string& outText, bool pictures) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path dir(dirText);
    const fs::path out(outText);
    try {
        const SweepFile f = readSweepFile(dir);
        // hardware_concurrency may return 0; max keeps at least one thread.
        const std::vector<RunOutcome> runs = collectRuns(f, dir, std::max(1u, std::thread::hardware_concurrency()));
        const std::vector<FigureRow> rows = aggregate(f, runs);
        std::error_code ec;
        // Its error is not checked; the is_directory test below catches both a failed creation and
        // a path that is a file.
        fs::create_directories(out, ec);
        if (!fs::is_directory(out, ec)) throw AnalyzeError(outText + ": cannot create the report folder");
        writeFile(out / "sweep.csv", sweepCsv(f, rows));
        const std::vector<ModeRow> modes = compareModes(f, rows);
        // modes.csv appears only when compareModes yields rows.
        if (!modes.empty()) writeFile(out / "modes.csv", modesCsv(f, modes));
        const RunCounts c = countRuns(runs);
        const std::vector<std::string> names = figureNames(rows);
        const Pictures drawn = pictures ? drawPictures(f, rows, names, out) : Pictures();
        const RunPlaces at{dir, out};
        // msSince is called here and again for the summary line, so the two times can differ
        // slightly.
        std::string page = planTable(f, dir, runs.size(), c, msSince(start));
        page += pointTable(f, rows, runs, shownFigures(names), at);
        page += modesSection(f, modes);
        page += failedRunsList(runs, c.failed, at);
        page += picturesSection(f, drawn);
        writeFile(out / "report.html", page + "</body></html>\n");
        reportLeftOut(runs, c, drawn);
        std::printf("palaver-lab: sweep of %zu runs (%zu went through, %zu failed, %zu unfinished or not started) "
                    "aggregated in %.0f ms; report in %s/report.html\n",
                    runs.size(), c.ok, c.failed, c.unfinished + c.missing, msSince(start), outText.c_str());
        // countDiffering sums up the mode comparison for the console; the details are in
        // modes.csv.
        if (!modes.empty()) {
            const ModeCount m = countDiffering(modes);
            std::printf("palaver-lab: real against simulated: %zu of %zu tested figures differ at 5 %% (modes.csv)\n",
                        m.differ, m.tested);
        }
        return 0;
    } catch (const PlanError& e) {
        std::fprintf(stderr, "palaver-lab: %s\n", e.what());
        return 1;
    } catch (const AnalyzeError& e) {
        std::fprintf(stderr, "palaver-lab: %s\n", e.what());
        return 1;
    }
}

}  // namespace palaver::lab::sweep
