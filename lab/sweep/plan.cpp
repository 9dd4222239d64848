/*
 * Builds, stores and reads back a sweep: its plan, its grid of points, its tasks per seed and the
 * state of each run folder. parseVary and parseSeeds turn command-line text into plan parts and
 * reject empty, repeated or backward input. expandPoints forms the product of the varied values,
 * with one folder per point, and expandTasks pairs each point with each fixed seed. writeSweepFile
 * and readSweepFile keep sweep.json; on reading, points and tasks are rebuilt from the plan.
 * runState and classifyRun judge a run from run.json, its .result.json and its exit.
 */
#include "sweep/plan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace palaver::lab::sweep {

namespace fs = std::filesystem;

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

// std::getline drops a trailing empty field, so one is added back: "a,b," gives three parts and
// "," gives two, which lets callers reject the empty value. An empty text gives no parts.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

std::optional<uint64_t> parseSeed(const std::string& text) {
    // At most 19 digits keeps the value below 10^19, inside uint64_t's range, so std::stoull
    // cannot throw out_of_range; signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

void writeAtomically(const fs::path& path, const std::string& text) {
    // Text goes to path.new first and is renamed over path only once the stream reports success,
    // so a failed write leaves the old file in place.
    const fs::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw PlanError(temp.string() + ": cannot write");
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) throw PlanError(path.string() + ": cannot write (" + ec.message() + ")");
}

}  // namespace

// Reads the whole file in binary mode; nullopt only when it cannot be opened, so an empty file
// gives an empty string.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Varied parseVary(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw PlanError("--vary " + text + ": not NAME=V1,V2,...");
    }
    Varied v;
    v.name = text.substr(0, eq);
    // A leading "--" is dropped, so --vary --rate=1,2 and --vary rate=1,2 name the same parameter.
    if (v.name.rfind("--", 0) == 0) v.name = v.name.substr(2);
    const std::string list = text.substr(eq + 1);
    if (list.empty()) throw PlanError("--vary " + text + ": no values after '='");
    std::set<std::string> seen;
    for (const std::string& value : split(list, ',')) {
        if (value.empty()) throw PlanError("--vary " + text + ": an empty value in the list");
        if (!seen.insert(value).second) throw PlanError(join({"--vary ", text, ": value ", value, " given twice"}));
        v.values.push_back(value);
    }
    return v;
}

std::vector<uint64_t> parseSeeds(const std::string& text) {
    std::vector<uint64_t> seeds;
    std::set<uint64_t> seen;
    if (text.empty()) throw PlanError("--seeds: no seeds given");
    for (const std::string& part : split(text, ',')) {
        // Each comma part is a single seed or an inclusive range A-B, so "3-5" gives 3, 4, 5. A
        // part with a second dash fails, since parseSeed rejects the '-' left in B.
        const auto dash = part.find('-');
        std::optional<uint64_t> first;
        std::optional<uint64_t> last;
        if (dash == std::string::npos) {
            first = last = parseSeed(part);
        } else {
            first = parseSeed(part.substr(0, dash));
            last = parseSeed(part.substr(dash + 1));
        }
        if (!first || !last) {
            throw PlanError(join({"--seeds ", text, ": '", part, "' is not a seed or a range A-B of seeds"}));
        }
        if (*last < *first) throw PlanError(join({"--seeds ", text, ": the range ", part, " runs backwards"}));
        // Caps one range at 100000 seeds: 0-99999 passes with 100000 seeds, while 0-100000 is
        // refused. The subtraction is done only after last >= first is known.
        if (*last - *first >= 100000) throw PlanError(join({"--seeds ", text, ": more than 100000 seeds in ", part}));
        for (uint64_t s = *first;; ++s) {
            if (!seen.insert(s).second) {
                throw PlanError("--seeds " + text + ": seed " + std::to_string(s) + " given twice");
            }
            seeds.push_back(s);
            if (s == *last) break;
        }
    }
    return seeds;
}

std::string folderValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        // Keeps letters, digits and . - + _ and turns every other byte into '_', so "1/2 s"
        // becomes "1_2_s"; the cast to unsigned char keeps std::isalnum defined for bytes above
        // 127.
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_';
        out += plain ? c : '_';
    }
    // Prefixes '_' to empty, "." and "..", so the value never names the current or parent folder
    // or an empty path segment.
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out;
}

std::vector<Point> expandPoints(const SweepPlan& plan) {
    // Before expanding, rejects any two values of one parameter that map to the same folder name,
    // e.g. "a/b" and "a b" both give "a_b".
    for (const Varied& v : plan.vary) {
        std::map<std::string, std::string> folders;
        for (const std::string& value : v.values) {
            auto [it, fresh] = folders.emplace(folderValue(value), value);
            if (!fresh) {
                throw PlanError("--vary " + v.name + ": values " + it->second + " and " + value +
                                " would share the folder " + v.name + "=" + it->first);
            }
        }
    }
    // Starts from one empty point, so a plan that varies nothing still has one point, whose dir
    // becomes "."; later parameters change fastest, e.g. n=1,2 and mode=real,sim give
    // n=1/mode=real, n=1/mode=sim, n=2/mode=real, n=2/mode=sim.
    std::vector<Point> points(1);
    for (const Varied& v : plan.vary) {
        std::vector<Point> next;
        for (const Point& p : points) {
            for (const std::string& value : v.values) {
                Point q = p;
                q.values.push_back(value);
                q.dir = (q.dir.empty() ? "" : q.dir + "/") + v.name + "=" + folderValue(value);
                next.push_back(std::move(q));
            }
        }
        points = std::move(next);
    }
    for (Point& p : points) {
        if (p.dir.empty()) p.dir = ".";
    }
    return points;
}

std::string taskDir(const Point& p, uint64_t seed) {
    // The "." of an unvaried plan is dropped, so its seeds sit directly at seed=N rather than
    // ./seed=N.
    return (p.dir == "." ? std::string() : p.dir + "/") + "seed=" + std::to_string(seed);
}

std::vector<Task> expandTasks(const SweepPlan& plan, const std::vector<Point>& points) {
    std::vector<Task> tasks;
    if (plan.seeds.automatic) return tasks;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (uint64_t seed : plan.seeds.seeds) tasks.push_back({i, seed, taskDir(points[i], seed)});
    }
    return tasks;
}

std::string runCommand(const SweepPlan& plan, const Point& point) {
    std::string mode = plan.mode;
    // A varied mode overrides the plan's own mode; any value other than "sim" runs the "run"
    // command.
    for (std::size_t i = 0; i < plan.vary.size() && i < point.values.size(); ++i) {
        if (plan.vary[i].name == ModeParameter) mode = point.values[i];
    }
    return mode == "sim" ? "sim" : "run";
}

std::vector<std::string> runArguments(const SweepPlan& plan, const Point& point, uint64_t seed,
                                      const std::string& outDir) {
    std::vector<std::string> args;
    // Order: the scenario, the plan's own arguments, one option per varied parameter except the
    // mode, then --seed and --out; with a scenario, rate=2 becomes --set rate=2, without one it
    // becomes --rate 2.
    if (!plan.scenario.empty()) args.push_back(plan.scenario);
    args.insert(args.end(), plan.runArgs.begin(), plan.runArgs.end());
    for (std::size_t i = 0; i < plan.vary.size() && i < point.values.size(); ++i) {
        if (plan.vary[i].name == ModeParameter) continue;  // the command, not an option
        // A scenario file's values change by --set PATH=VALUE, the run's options by their own flag.
        if (plan.scenario.empty()) {
            args.push_back("--" + plan.vary[i].name);
            args.push_back(point.values[i]);
        } else {
            args.push_back("--set");
            args.push_back(plan.vary[i].name + "=" + point.values[i]);
        }
    }
    args.push_back("--seed");
    args.push_back(std::to_string(seed));
    args.push_back("--out");
    args.push_back(outDir);
    return args;
}

nlohmann::json planJson(const SweepPlan& plan) {
    nlohmann::json j;
    // Only where it is not the default: the plans of folders written before
    // the mode existed stay the same.
    if (plan.mode != "real") j["mode"] = plan.mode;
    j["scenario"] = plan.scenario;
    j["run_arguments"] = plan.runArgs;
    j["vary"] = nlohmann::json::array();
    for (const Varied& v : plan.vary) j["vary"].push_back({{"name", v.name}, {"values", v.values}});
    if (plan.seeds.automatic) {
        j["seeds"] = {{"auto", true},
                      {"target", plan.seeds.target},
                      {"ci_width", plan.seeds.ciWidth},
                      {"min_seeds", plan.seeds.minSeeds},
                      {"max_seeds", plan.seeds.maxSeeds}};
    } else {
        j["seeds"] = {{"auto", false}, {"list", plan.seeds.seeds}};
    }
    j["time_limit_s"] = plan.timeLimitS;
    return j;
}

SweepPlan planFromJson(const nlohmann::json& j) {
    try {
        SweepPlan p;
        // A missing mode means "real", matching planJson, which omits it for real.
        p.mode = j.value("mode", std::string("real"));
        if (p.mode != "real" && p.mode != "sim") throw PlanError("the plan in sweep.json has the mode " + p.mode);
        p.scenario = j.at("scenario").get<std::string>();
        p.runArgs = j.at("run_arguments").get<std::vector<std::string>>();
        for (const auto& v : j.at("vary")) {
            p.vary.push_back({v.at("name").get<std::string>(), v.at("values").get<std::vector<std::string>>()});
        }
        const auto& s = j.at("seeds");
        p.seeds.automatic = s.at("auto").get<bool>();
        if (p.seeds.automatic) {
            p.seeds.target = s.at("target").get<std::string>();
            p.seeds.ciWidth = s.at("ci_width").get<double>();
            p.seeds.minSeeds = s.at("min_seeds").get<int>();
            p.seeds.maxSeeds = s.at("max_seeds").get<int>();
        } else {
            p.seeds.seeds = s.at("list").get<std::vector<uint64_t>>();
        }
        p.timeLimitS = j.at("time_limit_s").get<int>();
        return p;
    } catch (const nlohmann::json::exception& e) {
        throw PlanError(std::string("the plan in sweep.json is broken: ") + e.what());
    }
}

SweepFile newSweepFile(const SweepPlan& plan) {
    SweepFile f;
    f.plan = plan;
    f.points = expandPoints(plan);
    // Sizes pointSeeds and stopped to the points so every point index has an entry; with a fixed
    // list, every point starts with all the seeds.
    f.pointSeeds.resize(f.points.size());
    f.stopped.resize(f.points.size());
    f.tasks = expandTasks(plan, f.points);
    if (!plan.seeds.automatic) {
        for (auto& seeds : f.pointSeeds) seeds = plan.seeds.seeds;
    }
    return f;
}

void writeSweepFile(const fs::path& dir, const SweepFile& f) {
    nlohmann::json j;
    j["sweep_version"] = 1;
    j["plan"] = planJson(f.plan);
    j["points"] = nlohmann::json::array();
    for (std::size_t i = 0; i < f.points.size(); ++i) {
        nlohmann::json values = nlohmann::json::object();
        for (std::size_t k = 0; k < f.plan.vary.size(); ++k) values[f.plan.vary[k].name] = f.points[i].values[k];
        j["points"].push_back({{"dir", f.points[i].dir},
                               {"values", values},
                               {"seeds", f.pointSeeds[i]},
                               {"stopped", f.stopped[i].empty() ? nlohmann::json(nullptr) : nlohmann::json(f.stopped[i])}});
    }
    j["tasks"] = nlohmann::json::array();
    for (const Task& t : f.tasks) j["tasks"].push_back({{"point", t.point}, {"seed", t.seed}, {"dir", t.dir}});
    writeAtomically(dir / "sweep.json", j.dump(2) + "\n");
}

SweepFile readSweepFile(const fs::path& dir) {
    const fs::path path = dir / "sweep.json";
    const auto text = readText(path);
    if (!text) throw PlanError(path.string() + ": cannot read");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        throw PlanError(path.string() + ": not valid JSON (" + e.what() + ")");
    }
    if (!j.is_object() || !j.contains("plan")) throw PlanError(path.string() + ": holds no sweep plan");
    // Points and tasks are regenerated from the stored plan rather than read; only the per-point
    // seeds and stop reasons come from the file, and only when the point count matches.
    SweepFile f = newSweepFile(planFromJson(j["plan"]));
    try {
        const auto& points = j.at("points");
        if (points.size() != f.points.size()) throw PlanError(path.string() + ": its points do not match its plan");
        for (std::size_t i = 0; i < f.points.size(); ++i) {
            f.pointSeeds[i] = points[i].at("seeds").get<std::vector<uint64_t>>();
            const auto& stopped = points[i].at("stopped");
            f.stopped[i] = stopped.is_string() ? stopped.get<std::string>() : "";
        }
    } catch (const nlohmann::json::exception& e) {
        throw PlanError(path.string() + ": broken points (" + e.what() + ")");
    }
    return f;
}

bool runJsonComplete(const fs::path& runDir) {
    const auto text = readText(runDir / "run.json");
    if (!text) return false;
    try {
        const nlohmann::json j = nlohmann::json::parse(*text);
        // A run counts as complete only once run.json parses and has a numeric end_ms; a missing,
        // partial or otherwise broken file counts as incomplete.
        return j.is_object() && j.contains("end_ms") && j["end_ms"].is_number();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

fs::path resultPath(const fs::path& runDir) {
    // Normalising and dropping an empty filename turns "runs/x/" into "runs/x", so the result
    // lands beside the folder as runs/x.result.json rather than inside it.
    fs::path p = runDir.lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.string() + ".result.json";
}

fs::path logPath(const fs::path& runDir) {
    fs::path p = runDir.lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.string() + ".log";
}

std::string failureReason(const fs::path& runDir) {
    const auto text = readText(resultPath(runDir));
    // An empty string means no failure recorded: no file, ok true, or an unparsable file; ok false
    // without a reason gives "failed".
    if (!text) return "";
    try {
        const nlohmann::json j = nlohmann::json::parse(*text);
        if (j.value("ok", false)) return "";
        return j.value("reason", std::string("failed"));
    } catch (const nlohmann::json::exception&) {
        return "";
    }
}

RunState runState(const fs::path& runDir) {
    std::error_code ec;
    // A recorded failure wins over a complete run.json, which wins over traces of a started run
    // (result file, folder or log); only with none of these is the run Missing.
    const bool result = fs::exists(resultPath(runDir), ec);
    const std::string failed = result ? failureReason(runDir) : "";
    if (!failed.empty()) return RunState::Failed;
    if (runJsonComplete(runDir)) return RunState::Complete;
    if (result || fs::exists(runDir, ec) || fs::exists(logPath(runDir), ec)) return RunState::CutOff;
    return RunState::Missing;
}

std::string classifyRun(int status, int signal, bool timedOut, int timeLimitS, bool complete,
                        const std::string& lastLine) {
    std::string reason;
    // Checked in order: the timeout, a signal (status below 0), any status other than 0 and 1,
    // then a missing complete run.json. Status 0 or 1 with complete true returns "" as no failure.
    if (timedOut) {
        reason = "stopped after the time limit of " + std::to_string(timeLimitS) + " s";
    } else if (status < 0) {
        reason = "killed by signal " + std::to_string(signal);
    } else if (status != 0 && status != 1) {
        reason = "exit status " + std::to_string(status);
    } else if (!complete) {
        reason = "exit status " + std::to_string(status) + " without a complete run.json";
    } else {
        return "";
    }
    if (!lastLine.empty()) reason += ": " + lastLine;
    return reason;
}

}  // namespace palaver::lab::sweep
