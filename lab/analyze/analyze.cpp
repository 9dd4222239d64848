/*
 * Registers the "analyze" subcommand on a CLI11 app and runs it once the command line has been
 * parsed. Without --compare, all given folders are loaded as one merged run, analysed once, and
 * written as a single report. With --compare, each folder is analysed alone into a numbered
 * sub-folder, and a comparison page is then written over their summaries. The returned action
 * first offers a lone folder to `otherFolder`, which may handle it and return a status. Otherwise
 * it turns analysis exceptions into exit code 1, and it reports all pictures that could not be
 * drawn in one warning.
 */
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analyze/analyze_model.h"
#include "analyze/analyze_report.h"
#include "lab.h"

namespace palaver::lab {

namespace {

// CLI11 fills these fields while it parses the command line, and the action reads them only
// afterwards.
struct AnalyzeOptions {
    std::vector<std::string> dirs;
    std::string out;
    bool compare = false;
    bool noPictures = false;
    std::string x;
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void warnBadLines(const RunData& run) {
    if (run.badLines == 0) return;
    // The wording follows the counts. For example, 1 line in 2 logs prints "1 log line in 2 logs
    // is", and 3 lines in 1 log prints "3 log lines in 1 log are".
    std::fprintf(stderr, "palaver-lab: %zu log line%s in %zu log%s %s not usable datagrams (left out)\n",
                 run.badLines, run.badLines == 1 ? "" : "s", run.badFiles, run.badFiles == 1 ? "" : "s",
                 run.badLines == 1 ? "is" : "are");
}

void warnPictures(const std::vector<std::string>& failed) {
    if (failed.empty()) return;
    std::string names;
    // The names are joined with ", ", and no separator goes before the first one.
    for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "palaver-lab: could not draw %s (are gnuplot and graphviz installed?)\n", names.c_str());
}

// A name for a run's sub-folder in a comparison: its position and folder name.
std::string runName(std::size_t i, const std::string& dir) {
    // A trailing slash leaves the filename empty, so for "runs/a/" the parent path's filename "a"
    // is used instead.
    std::string base = std::filesystem::path(dir).lexically_normal().filename().string();
    if (base.empty() || base == ".") base = std::filesystem::path(dir).lexically_normal().parent_path().filename().string();
    std::string clean;
    // Each character other than a letter, digit, '-', '_' or '.' becomes '_'. For example, "my
    // run" becomes "my_run".
    for (char c : base) clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    char prefix[32];
    // The position is 1-based and at least two digits wide. Index 0 with folder "runs/a" gives
    // "01_a", so two folders with the same name still get distinct sub-folders.
    std::snprintf(prefix, sizeof prefix, "%02zu_", i + 1);
    return prefix + clean;
}

int analyzeSingle(const AnalyzeOptions& o) {
    auto start = std::chrono::steady_clock::now();
    // All the folders are loaded into one RunData, so their nodes, lines and snapshots form a
    // single overlaid run.
    Analysis a = analyzeRun(loadRun(o.dirs));
    warnBadLines(a.run);
    ReportOptions ro;
    ro.pictures = !o.noPictures;
    ro.analysisMs = millisecondsSince(start);
    // `writeReport` returns the names of the pictures it could not draw, and these are reported
    // together in one warning.
    warnPictures(writeReport(a, o.out, ro));
    // The first line summary covers every typed line, so its count is the number of typed lines.
    // When there are no summaries, 0 is printed.
    std::printf("palaver-lab: %zu nodes (%zu lives), %zu chat lines (%zu typed) analysed in %.0f ms; report in %s/report.html\n",
                a.run.nodeIndex.size(), a.run.nodes.size(), a.traces.size(), a.lineSummaries.empty() ? 0 : a.lineSummaries[0].lines,
                millisecondsSince(start), o.out.c_str());
    return 0;
}

int analyzeCompare(const AnalyzeOptions& o) {
    std::vector<CompareEntry> entries;
    std::set<std::string> names;
    ReportOptions ro;
    ro.pictures = !o.noPictures;
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < o.dirs.size(); ++i) {
        auto start = std::chrono::steady_clock::now();
        Analysis a = analyzeRun(loadRun({o.dirs[i]}));
        warnBadLines(a.run);
        std::string name = runName(i, o.dirs[i]);
        ro.analysisMs = millisecondsSince(start);
        // A failed picture's name is prefixed with its run's sub-folder, so the warning shows
        // which run it belongs to.
        for (const std::string& f : writeReport(a, o.out + "/" + name, ro)) {
            std::string path = name;
            path += '/';
            path += f;
            failed.push_back(std::move(path));
        }
        // Each run's summary gets the time its analysis took, so the comparison page can show that
        // figure alongside the others.
        nlohmann::json summary = runSummary(a);
        summary["analysis_ms"] = ro.analysisMs;
        entries.push_back({name, summary, a.run.scenarioToml});
    }
    for (const std::string& f : writeComparison(entries, o.out, o.x, ro)) failed.push_back(f);
    warnPictures(failed);
    std::printf("palaver-lab: %zu runs compared; report in %s/report.html\n", entries.size(), o.out.c_str());
    return 0;
}

}  // namespace

Action addAnalyzeCommand(CLI::App& app, const FolderReader& otherFolder) {
    // The options are shared with the returned action, because CLI11 writes into them at parse
    // time, long after this function has returned.
    auto options = std::make_shared<AnalyzeOptions>();
    CLI::App* cmd = app.add_subcommand("analyze", "turn run folders into traces, figures and a report page");
    cmd->add_option("dirs", options->dirs,
                    "run folders, a sweep folder (its sweep.json), or folders of <ip>@<port>.txt logs and status_<ip>@<port>.csv reports; several "
                    "folders are merged into one overlay unless --compare is given")
        ->required();
    cmd->add_option("--out", options->out, "report folder (created)")->required();
    cmd->add_flag("--compare", options->compare, "put the folders side by side as separate runs");
    cmd->add_option("--x", options->x,
                    "with --compare: the run parameter the plots run along, or a value of the runs' scenario as --set "
                    "names it (nodes.count, step.NAME.KEY, ...) (default: the first of loss, nodes, leave, crash, burst "
                    "that differs)");
    cmd->add_flag("--no-pictures", options->noPictures, "write the CSV files and the page without running gnuplot or Graphviz");
    return [options, otherFolder] {
        // If `otherFolder` returns a status, that status is the command's result and no analysis
        // runs here.
        if (options->dirs.size() == 1 && !options->compare && otherFolder) {
            if (auto status = otherFolder(options->dirs[0], options->out, !options->noPictures)) return *status;
        }
        // An AnalyzeError's message is printed as it stands. Any other exception is prefixed with
        // "analysis failed", and both cases return exit code 1.
        try {
            return options->compare ? analyzeCompare(*options) : analyzeSingle(*options);
        } catch (const AnalyzeError& e) {
            std::fprintf(stderr, "palaver-lab: %s\n", e.what());
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "palaver-lab: analysis failed: %s\n", e.what());
            return 1;
        }
    };
}

}  // namespace palaver::lab
