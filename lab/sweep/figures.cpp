/*
 * Turns one run folder into its figures and keeps them in figures.json beside run.json.
 * analyzeRunFolder first tries that cache. If the cache does not match, it parses run.json,
 * analyses the run and computes the figures with runFigures. It then writes the report under a
 * process-wide mutex and replaces the cache by writing a .new file and renaming it.
 * standardFigures copies the figure table once into a static list.
 */
#include "sweep/figures.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "analyze/analyze_report.h"
#include "analyze/figures.h"
#include "sweep/plan.h"

namespace palaver::lab::sweep {

namespace fs = std::filesystem;

namespace {

// Stored in figures.json and compared on read; a cache with any other version is ignored and
// rebuilt.
constexpr int CacheVersion = 5;

}  // namespace

const std::vector<FigureInfo>& standardFigures() {
    // Built once, on the first call, as a function-local static, whose initialisation C++ makes
    // thread-safe; later calls return the same vector.
    static const std::vector<FigureInfo> figures = [] {
        std::vector<FigureInfo> out;
        for (const RunFigure& f : runFigureTable()) out.push_back({f.name, f.caption, f.timing});
        return out;
    }();
    return figures;
}

Figures runFigures(const Analysis& a, const nlohmann::json& runJson) { return figureValues(a, runJson); }

Figures analyzeRunFolder(const fs::path& runDir, bool pictures) {
    const auto runText = readText(runDir / "run.json");
    if (!runText) throw AnalyzeError((runDir / "run.json").string() + ": cannot read");
    const fs::path cachePath = runDir / "figures.json";
    if (const auto cached = readText(cachePath)) {
        try {
            const nlohmann::json j = nlohmann::json::parse(*cached);
            // All three must hold: the version equals CacheVersion, run_json_bytes equals the
            // length of the run.json just read, and report/report.html exists, so a deleted report
            // forces the whole analysis again.
            if (j.value("version", 0) == CacheVersion && j.value("run_json_bytes", std::size_t{0}) == runText->size() &&
                fs::exists(runDir / "report" / "report.html")) {
                return j.at("figures").get<Figures>();
            }
        } catch (const nlohmann::json::exception&) {
            // A broken cache is made again.
        }
    }
    nlohmann::json runJson;
    try {
        runJson = nlohmann::json::parse(*runText);
    } catch (const nlohmann::json::exception& e) {
        throw AnalyzeError((runDir / "run.json").string() + ": not valid JSON (" + e.what() + ")");
    }
    const Analysis a = analyzeRun(loadRun({runDir.string()}));
    Figures f = runFigures(a, runJson);
    ReportOptions ro;
    ro.pictures = pictures;
    {
        // Writing a report uses lgamma, whose sign goes to a global: one
        // report at a time, while the analyses go side by side.
        static std::mutex reportMutex;
        const std::lock_guard<std::mutex> lock(reportMutex);
        writeReport(a, (runDir / "report").string(), ro);
    }
    const nlohmann::json cache = {{"version", CacheVersion}, {"run_json_bytes", runText->size()}, {"figures", f}};
    // The new cache is written under a .new name and only then renamed over figures.json.
    const fs::path temp = cachePath.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << cache.dump(1) << "\n";
    }
    std::error_code ec;
    fs::rename(temp, cachePath, ec);
    return f;
}

}  // namespace palaver::lab::sweep
