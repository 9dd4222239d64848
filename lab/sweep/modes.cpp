/*
 * Pairs the real and sim grid points of a sweep that varies the mode and compares each figure
 * across each pair. compareModes pairs points that differ only in the mode. For each figure with
 * runs on both sides, it records both summaries and their Welch test. modesCsv, countDiffering and
 * modesSection render these rows. modesSection relies on the rows of one real point being
 * adjacent, which compareModes' loop order gives.
 */
#include "sweep/modes.h"

#include <cmath>
#include <map>
#include <utility>

#include "analyze/analyze_report.h"

namespace palaver::lab::sweep {

namespace {

// Below this p a difference counts as one the runs' spread does not explain.
constexpr double Significance = 0.05;

// A p that is not finite never counts as a difference; countDiffering also leaves such rows out of
// the tested total.
bool differs(const WelchTest& t) { return std::isfinite(t.p) && t.p < Significance; }

// The grid point's values apart from the mode, as "name=value, ...".
std::string otherValues(const SweepFile& f, std::size_t point, std::size_t modeAt) {
    std::string text;
    for (std::size_t k = 0; k < f.plan.vary.size(); ++k) {
        if (k == modeAt) continue;
        text += (text.empty() ? "" : ", ") + f.plan.vary[k].name + "=" + f.points[point].values[k];
    }
    // When the mode is the only varied parameter, no other values remain and the heading reads
    // "every run".
    return text.empty() ? "every run" : text;
}

std::size_t modeIndex(const SweepFile& f) {
    for (std::size_t k = 0; k < f.plan.vary.size(); ++k) {
        if (f.plan.vary[k].name == ModeParameter) return k;
    }
    // Returns vary.size() when the mode is not varied; callers compare against that as "not
    // found".
    return f.plan.vary.size();
}

// "mean ± ci95 (n)" of one side.
std::string side(const Summary& s) {
    std::string text = number(s.mean);
    // A non-finite ci95 leaves out the ± part, while n is still shown.
    if (std::isfinite(s.ci95)) text += " &plusmn; " + number(s.ci95);
    return text + " (" + std::to_string(s.n) + ")";
}

}  // namespace

std::vector<ModeRow> compareModes(const SweepFile& f, const std::vector<FigureRow>& rows) {
    std::vector<ModeRow> out;
    const std::size_t at = modeIndex(f);
    if (at == f.plan.vary.size()) return out;
    std::map<std::pair<std::size_t, std::string>, const FigureRow*> byPoint;
    for (const FigureRow& r : rows) byPoint[{r.point, r.figure}] = &r;
    for (std::size_t real = 0; real < f.points.size(); ++real) {
        if (f.points[real].values[at] != "real") continue;
        for (std::size_t sim = 0; sim < f.points.size(); ++sim) {
            // Copies of both value lists: a takes the sim point's mode value, so a == b exactly
            // when the two points differ only in the mode. E.g. (mode=real, n=3) matches
            // (mode=sim, n=3) but not (mode=sim, n=5).
            std::vector<std::string> a = f.points[real].values;
            std::vector<std::string> b = f.points[sim].values;
            if (b[at] != "sim") continue;
            a[at] = b[at];
            if (a != b) continue;
            for (const FigureRow& r : rows) {
                // Skips a figure with no runs on the real side, and one the sim point lacks or has
                // no runs for, so each row compares two non-empty samples.
                if (r.point != real || r.summary.n == 0) continue;
                const auto other = byPoint.find({sim, r.figure});
                if (other == byPoint.end() || other->second->summary.n == 0) continue;
                const Summary& s = other->second->summary;
                out.push_back({real, sim, r.figure, r.summary, s, welch(r.summary, s)});
            }
        }
    }
    return out;
}

std::string modesCsv(const SweepFile& f, const std::vector<ModeRow>& rows) {
    const std::size_t at = modeIndex(f);
    std::string csv;
    for (std::size_t k = 0; k < f.plan.vary.size(); ++k) {
        // The header omits the mode column, as the rows below print every varied value except the
        // mode.
        if (k != at) csv += csvField(f.plan.vary[k].name) + ",";
    }
    csv += "figure,real_n,real_mean,real_ci95,sim_n,sim_mean,sim_ci95,difference,t,df,p\n";
    for (const ModeRow& r : rows) {
        for (std::size_t k = 0; k < f.plan.vary.size(); ++k) {
            if (k != at) csv += csvField(f.points[r.realPoint].values[k]) + ",";
        }
        csv += csvField(r.figure) + "," + std::to_string(r.real.n) + "," + number(r.real.mean) + "," +
               number(r.real.ci95) + "," + std::to_string(r.sim.n) + "," + number(r.sim.mean) + "," +
               number(r.sim.ci95) + "," + number(r.test.difference) + "," + number(r.test.t) + "," +
               number(r.test.df) + "," + number(r.test.p) + "\n";
    }
    return csv;
}

ModeCount countDiffering(const std::vector<ModeRow>& rows) {
    ModeCount c;
    for (const ModeRow& r : rows) {
        // Booleans add as 0 or 1: tested counts rows with a finite p, and differ counts those that
        // are also below Significance.
        c.tested += std::isfinite(r.test.p);
        c.differ += differs(r.test);
    }
    return c;
}

std::string modesSection(const SweepFile& f, const std::vector<ModeRow>& rows) {
    if (rows.empty()) return std::string();
    const std::size_t at = modeIndex(f);
    const ModeCount c = countDiffering(rows);
    std::string page =
        "<h2>Real against simulated</h2>\n<p>Each grid point ran on real nodes and in virtual time over the same "
        "seeds. Each figure: mean &plusmn; 95 % confidence half-width (n runs) both ways, the difference (sim "
        "minus real) and Welch's two-sided p. A p below 0.05 marks a difference the runs' spread does not explain; "
        "among twenty figures that agree, about one is marked by chance alone. Figures marked timing depend on the "
        "machine's timing in a real run. " +
        std::to_string(c.differ) + " of " + std::to_string(c.tested) +
        " tested figures differ at 5 %. All of them are in <a href=\"modes.csv\">modes.csv</a>.</p>\n";
    // points.size() is no valid index, so it marks that no table is open yet; each new real point
    // closes the previous table and opens a headed one.
    std::size_t shownPoint = f.points.size();
    for (const ModeRow& r : rows) {
        if (r.realPoint != shownPoint) {
            if (shownPoint != f.points.size()) page += "</table>\n";
            shownPoint = r.realPoint;
            page += "<h3>" + html(otherValues(f, r.realPoint, at)) +
                    "</h3>\n<table>\n<tr><th>figure</th><th>real</th><th>sim</th><th>difference</th><th>p</th>"
                    "<th>differs at 5 %</th></tr>\n";
        }
        bool timing = false;
        // A figure that is not in standardFigures() is never marked timing.
        for (const FigureInfo& i : standardFigures()) timing = timing || (r.figure == i.name && i.timing);
        page += "<tr><td>" + html(r.figure) + (timing ? " (timing)" : "") + "</td><td>" + side(r.real) +
                "</td><td>" + side(r.sim) + "</td><td>" + number(r.test.difference) + "</td><td>" +
                number(r.test.p) + "</td><td>" + (differs(r.test) ? "yes" : "") + "</td></tr>\n";
    }
    // Closes the last table; rows is non-empty here, so one was opened.
    return page + "</table>\n";
}

}  // namespace palaver::lab::sweep
