/*
 * Runs a sweep's runs as child processes, either several at once on this host or one per scheduler
 * task, and records each outcome beside its run folder. runLocal builds a queue of (point, seed)
 * pairs from the sweep file, skipping runs that are already complete or recorded as failed, then
 * keeps up to o.jobs children going through startChild. waitForChild polls until one child ends,
 * killing any child past the time limit meanwhile, and finishChild classifies the run, analyses it
 * and writes its result file. With --seeds auto, a point's target values go to autoStep once none
 * of its runs are outstanding; the point then either stops or gets new seeds, added both to the
 * queue and to the sweep file. runTask runs a single task the same way, and slurmScript writes a
 * job array that calls it once per index.
 */
#include "sweep/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "sweep/figures.h"
#include "sweep/stats.h"

// Passed to posix_spawn so that each child inherits this process's environment.
extern char** environ;

namespace palaver::lab::sweep {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One run as a child process: `palaver-lab run ... --out runDir`, its
// standard output and error in the log beside the run folder.
struct Child {
    // Stays -1 when the run never started.
    pid_t pid = -1;
    std::size_t point = 0;
    uint64_t seed = 0;
    fs::path runDir;
    // Set right after the spawn attempt; both the time limit and the result's seconds are measured
    // from it.
    Clock::time_point start;
    // Set once SIGKILL has been sent, so the kill is not repeated and classifyRun can tell that
    // the limit was hit.
    bool timedOut = false;
};

// The last non-empty line of the log, with trailing carriage returns and spaces removed, cut to
// 300 characters plus "..."; "" when the file is empty or cannot be read. Example: "step 10%\rstep
// 55%\r" becomes "step 10%\rstep 55%", then "step 55%".
std::string lastLineOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // The run's progress lines end in carriage returns: keep the last part.
        const auto cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        if (!line.empty()) last = line;
    }
    if (last.size() > 300) {
        last.resize(300);
        last += "...";
    }
    return last;
}

// Clears what an earlier attempt left. Without this, a stale run.json could make a new run that
// failed look complete. Errors are ignored, so items that are absent are fine.
void removeLeftovers(const fs::path& runDir) {
    std::error_code ec;
    fs::remove_all(runDir, ec);
    fs::remove(resultPath(runDir), ec);
    fs::remove(logPath(runDir), ec);
}

// Starts the run; "" on success, else why it could not start.
std::string startChild(Child& c, const SweepFile& f, const std::string& program) {
    removeLeftovers(c.runDir);
    std::error_code ec;
    // Only the parent is created; the run folder itself is not made here.
    fs::create_directories(c.runDir.parent_path(), ec);
    if (ec) return "cannot create " + c.runDir.parent_path().string() + ": " + ec.message();
    // argv[0] is the program path, followed by "run" or "sim" and the run's own arguments.
    std::vector<std::string> args{program, runCommand(f.plan, f.points[c.point])};
    for (std::string& a : runArguments(f.plan, f.points[c.point], c.seed, c.runDir.string())) args.push_back(std::move(a));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into the strings of args, so args must stay alive until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = logPath(c.runDir).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null; standard output truncates the log, and standard error
    // duplicates it, so both streams share one file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // This very program, even when a rebuild has replaced its file since the
    // sweep began: every run of a sweep runs the same lab.
    std::error_code exists;
    const std::string image = fs::exists("/proc/self/exe", exists) ? "/proc/self/exe" : program;
    const int error = posix_spawn(&c.pid, image.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Set even when the spawn fails, so the result's seconds count from this attempt rather than
    // from the clock's epoch.
    c.start = Clock::now();
    // posix_spawn returns the error number itself instead of setting errno.
    if (error != 0) {
        c.pid = -1;
        return "cannot start " + program + ": " + std::strerror(error);
    }
    return "";
}

// The result has a null exit_status when status < 0 (the child was killed or never started).
// Seconds are rounded to milliseconds: 12.34567 becomes 12346 / 1000 = 12.346.
void writeResult(const Child& c, bool ok, const std::string& reason, int status, int signal) {
    const double seconds = std::chrono::duration<double>(Clock::now() - c.start).count();
    nlohmann::json j = {{"seed", c.seed}, {"ok", ok}, {"reason", reason}, {"exit_status", status < 0 ? nlohmann::json(nullptr) : nlohmann::json(status)}, {"signal", signal}, {"seconds", std::round(seconds * 1000) / 1000}};
    std::ofstream out(resultPath(c.runDir), std::ios::binary | std::ios::trunc);
    out << j.dump(2) << "\n";
}

// After the child ended (or could not start): classifies it, analyses a
// run that went through and records the outcome. Returns its figures, or no
// value when it failed.
// The network the run's nodes used, as its run.json says ("" unknown).
std::string runNetwork(const fs::path& runDir) {
    // A missing file or key makes parse or at throw, and both cases give "".
    std::ifstream in(runDir / "run.json", std::ios::binary);
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        return j.at("parameters").at("network").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return "";
    }
}

// `besideOthers`: other runs went at the same time, so a run that fell back
// to the host's network may have mixed its datagrams with theirs.
std::optional<Figures> finishChild(const Child& c, int waitStatus, const std::string& startError, int timeLimitS,
                                   bool pictures, bool besideOthers, std::string& reason) {
    // status stays -1 when the child was killed or never started; signal stays 0 unless a signal
    // ended it.
    int status = -1;
    int signal = 0;
    // After a start failure the wait status means nothing, so the start error becomes the reason.
    if (startError.empty()) {
        if (WIFEXITED(waitStatus)) status = WEXITSTATUS(waitStatus);
        if (WIFSIGNALED(waitStatus)) signal = WTERMSIG(waitStatus);
        reason = classifyRun(status, signal, c.timedOut, timeLimitS, runJsonComplete(c.runDir),
                             lastLineOf(logPath(c.runDir)));
    } else {
        reason = startError;
    }
    // Checked only for runs that otherwise went through.
    if (reason.empty() && besideOthers && runNetwork(c.runDir) == "host") {
        reason = "its nodes ran on the host's network (no private network namespace could be made) beside other "
                 "runs; run such sweeps with --jobs 1";
    }
    std::optional<Figures> figures;
    if (reason.empty()) {
        // A failed analysis turns a run that went through into a failed one, and figures stays
        // without a value.
        try {
            figures = analyzeRunFolder(c.runDir, pictures);
        } catch (const std::exception& e) {
            reason = std::string("the run's analysis failed: ") + e.what();
        }
    }
    // Written for every outcome, success or failure, as the record kept beside the run folder.
    writeResult(c, reason.empty(), reason, status, signal);
    return figures;
}

// Rounds to whole seconds and gives "m:ss" below an hour and "h:mm:ss" from 3600 on. Examples:
// 125.4 gives "2:05", and 3725 gives "1:02:05".
std::string clock(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

// The progress line on standard error: a bar rewritten in place on a
// terminal, one line per finished run otherwise.
class Progress {
public:
    // upper_ marks the total as an upper bound ("at most"), which is how runLocal uses it for
    // --seeds auto.
    explicit Progress(bool upper) : upper_(upper), start_(Clock::now()), terminal_(::isatty(2) == 1) {}
    void setTotal(std::size_t total) { total_ = total; }
    // Runs found complete before this sweep started, `failed` of them
    // recorded as failed.
    void skipped(std::size_t n, std::size_t failed = 0) {
        done_ += n;
        failed_ += failed;
    }
    // doneHere_ counts only the runs of this session, so runs skipped as already done do not
    // shorten the time estimate.
    void finished(bool ok) {
        ++done_;
        failed_ += ok ? 0 : 1;
        ++doneHere_;
        show(true);
    }
    // Only a terminal redraws between finished runs, to keep the elapsed time current.
    void tick() {
        if (terminal_) show(false);
    }
    // Ends the line that the bar kept rewriting.
    void end() {
        if (terminal_ && shown_) std::fputc('\n', stderr);
    }

private:
    void show(bool changed) {
        if (!terminal_ && !changed) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = "sweep: " + std::to_string(done_) + "/" + (upper_ ? "at most " : "") + std::to_string(total_) +
                           " runs, " + std::to_string(failed_) + " failed, " + clock(elapsed) + " elapsed";
        // The time left is the time per run in this session times the runs remaining. Example: 4
        // runs done here in 120 s, with 10 of 20 done, gives 30 × 10 = 300 s, "about 5:00 left".
        if (doneHere_ > 0 && total_ > done_) {
            line += ", about " + clock(elapsed / static_cast<double>(doneHere_) * static_cast<double>(total_ - done_)) +
                    " left";
        }
        if (terminal_) {
            constexpr std::size_t Width = 20;
            // Capped at Width; a total of 0 leaves the bar empty. Example: 7 of 20 done fills 7 ×
            // 20 / 20 = 7 cells.
            const std::size_t filled = total_ ? std::min(Width, done_ * Width / total_) : 0;
            const std::string bar = "[" + std::string(filled, '#') + std::string(Width - filled, '.') + "] ";
            // The carriage return goes back to the start of the line, and the 70-wide padding
            // overwrites a longer earlier line.
            std::fprintf(stderr, "\r%s%-70s", bar.c_str(), line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
        shown_ = true;
    }
    bool upper_;
    Clock::time_point start_;
    bool terminal_;
    bool shown_ = false;
    std::size_t total_ = 0, done_ = 0, failed_ = 0, doneHere_ = 0;
};

// Waits for one child; kills those past the time limit meanwhile. Returns
// the index into `running` of the child that ended.
std::size_t waitForChild(std::vector<Child>& running, int timeLimitS, int& waitStatus, Progress* progress) {
    for (;;) {
        int status = 0;
        // -1 reaps any child of this process.
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            for (std::size_t i = 0; i < running.size(); ++i) {
                if (running[i].pid == pid) {
                    waitStatus = status;
                    return i;
                }
            }
            // A reaped child that is not a run is dropped, and the loop polls again at once.
            continue;  // not one of the runs
        }
        // pid 0 means children are still running; EINTR is simply retried.
        if (pid < 0 && errno != EINTR) {
            // No child left to wait for: count the runs as lost.
            waitStatus = 0;
            return 0;
        }
        const auto now = Clock::now();
        for (Child& c : running) {
            // A killed child stays in `running` until waitpid reaps it on a later pass.
            if (!c.timedOut && now - c.start > std::chrono::seconds(timeLimitS)) {
                c.timedOut = true;
                ::kill(c.pid, SIGKILL);
            }
        }
        if (progress) progress->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Gives no value for a failed run or for figures without the target, so such runs add nothing to
// the interval.
std::optional<double> targetOf(const std::optional<Figures>& f, const std::string& target) {
    if (!f) return std::nullopt;
    auto it = f->find(target);
    if (it == f->end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Used as argv[0] and in messages; "palaver-lab" when /proc/self/exe cannot be read.
std::string selfProgram() {
    std::error_code ec;
    std::string p = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return "palaver-lab";
    // A file replaced since this process started: its successor at that path.
    const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
        p.resize(p.size() - deleted.size());
    }
    return p;
}

// Returns the folder, not the full path, of the first entry with an executable non-directory
// `name`; "" when PATH is unset or nothing matches.
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::istringstream in(path);
    for (std::string entry; std::getline(in, entry, ':');) {
        // An empty entry is the current folder.
        const fs::path dir = entry.empty() ? fs::path(".") : fs::path(entry);
        const fs::path candidate = dir / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return dir.string();
    }
    return "";
}

// Returns 1 when any run failed, counting failures recorded before this session, and 0 otherwise.
int runLocal(SweepFile& f, const RunnerOptions& o) {
    const std::string program = selfProgram();
    const bool automatic = f.plan.seeds.automatic;
    Progress progress(automatic);
    std::deque<std::pair<std::size_t, uint64_t>> queue;
    std::size_t total = 0;
    std::size_t failed = 0;

    // Per point with --seeds auto: the target's values and the runs still out.
    std::vector<std::vector<double>> values(f.points.size());
    std::vector<int> outstanding(f.points.size(), 0);
    const AutoRule rule{f.plan.seeds.ciWidth, f.plan.seeds.minSeeds, f.plan.seeds.maxSeeds};

    // Called for a point whenever it has no runs outstanding. New seeds continue past the largest
    // launched one: launched {1,2,3} and step.more 2 give 4 and 5. Seeds are recorded as launched
    // and the file is written before they run, so a resume finds them.
    auto decide = [&](std::size_t p) {
        const AutoStep step = autoStep(values[p], static_cast<int>(f.pointSeeds[p].size()), rule);
        if (step.stop) {
            f.stopped[p] = step.reason;
        } else {
            uint64_t next = 1;
            for (uint64_t s : f.pointSeeds[p]) next = std::max(next, s + 1);
            for (int k = 0; k < step.more; ++k) {
                f.pointSeeds[p].push_back(next);
                queue.emplace_back(p, next++);
                ++outstanding[p];
            }
        }
        writeSweepFile(o.dir, f);
    };

    if (automatic) {
        // An upper bound, since each point may stop before maxSeeds.
        total = f.points.size() * static_cast<std::size_t>(f.plan.seeds.maxSeeds);
        for (std::size_t p = 0; p < f.points.size(); ++p) {
            // Complete runs are analysed again so that their target values count toward the
            // interval.
            for (uint64_t seed : f.pointSeeds[p]) {
                const fs::path runDir = o.dir / taskDir(f.points[p], seed);
                const RunState state = runState(runDir);
                if (state == RunState::Failed) {
                    // Kept as it failed: a run is never tried again until it goes through.
                    progress.skipped(1, 1);
                    ++failed;
                } else if (state == RunState::Complete) {
                    progress.skipped(1);
                    std::optional<Figures> fig;
                    try {
                        fig = analyzeRunFolder(runDir, o.pictures);
                    } catch (const std::exception&) {
                        // Left without a value, as a run whose figure is undefined.
                    }
                    if (const auto v = targetOf(fig, f.plan.seeds.target)) values[p].push_back(*v);
                } else {
                    // Missing or cut-off runs are run again under the same seed.
                    queue.emplace_back(p, seed);
                    ++outstanding[p];
                }
            }
            // Example: a fresh point has no seeds, so autoStep sees 0 launched and minSeeds 3, and
            // seeds 1, 2 and 3 are queued.
            if (f.stopped[p].empty() && outstanding[p] == 0) decide(p);
        }
    } else {
        // With a seed list the tasks are fixed, and no decisions are made.
        total = f.tasks.size();
        for (const Task& t : f.tasks) {
            const RunState state = runState(o.dir / t.dir);
            if (state == RunState::Failed) {
                // Kept as it failed: a run is never tried again until it goes through.
                progress.skipped(1, 1);
                ++failed;
            } else if (state == RunState::Complete) {
                progress.skipped(1);
            } else {
                queue.emplace_back(t.point, t.seed);
            }
        }
    }
    progress.setTotal(total);

    std::vector<Child> running;
    while (!queue.empty() || !running.empty()) {
        while (running.size() < static_cast<std::size_t>(o.jobs) && !queue.empty()) {
            Child c;
            c.point = queue.front().first;
            c.seed = queue.front().second;
            queue.pop_front();
            c.runDir = o.dir / taskDir(f.points[c.point], c.seed);
            const std::string error = startChild(c, f, program);
            // A run that cannot start counts as failed at once and is recorded with a wait status
            // of 0.
            if (!error.empty()) {
                std::string reason;
                finishChild(c, 0, error, f.plan.timeLimitS, o.pictures, false, reason);
                ++failed;
                progress.finished(false);
                // The decision may queue more seeds for this point.
                if (automatic && --outstanding[c.point] == 0) decide(c.point);
                continue;
            }
            running.push_back(c);
        }
        // Every start in this round failed, so the loop goes back to the queue.
        if (running.empty()) continue;
        int waitStatus = 0;
        const std::size_t i = waitForChild(running, f.plan.timeLimitS, waitStatus, &progress);
        // Copied before the erase, which would invalidate a reference.
        const Child c = running[i];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        std::string reason;
        // Counted as beside others whenever more than one job is allowed, whether or not another
        // run actually overlapped it.
        const std::optional<Figures> figures = finishChild(c, waitStatus, "", f.plan.timeLimitS, o.pictures, o.jobs > 1, reason);
        failed += reason.empty() ? 0 : 1;
        progress.finished(reason.empty());
        if (automatic) {
            // A failed run adds no value but still counts as launched in pointSeeds.
            if (const auto v = targetOf(figures, f.plan.seeds.target)) values[c.point].push_back(*v);
            if (--outstanding[c.point] == 0) decide(c.point);
        }
    }
    progress.end();
    return failed == 0 ? 0 : 1;
}

// Returns 2 for a bad request, 1 for a failed run (now or recorded before) and 0 when the task is
// done or already complete.
int runTask(const fs::path& dir, long index, bool pictures) {
    SweepFile f = readSweepFile(dir);
    if (f.plan.seeds.automatic) {
        std::fprintf(stderr, "palaver-lab: --task: the plan in %s uses --seeds auto, which has no task list\n",
                     dir.c_str());
        return 2;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= f.tasks.size()) {
        std::fprintf(stderr, "palaver-lab: --task %ld: the plan in %s has tasks 0 to %zu\n", index, dir.c_str(),
                     f.tasks.size() - 1);
        return 2;
    }
    const Task& t = f.tasks[static_cast<std::size_t>(index)];
    Child c;
    c.point = t.point;
    c.seed = t.seed;
    c.runDir = dir / t.dir;
    const RunState state = runState(c.runDir);
    if (state == RunState::Complete) {
        std::printf("palaver-lab sweep: task %ld (%s) is complete; skipped\n", index, t.dir.c_str());
        return 0;
    }
    if (state == RunState::Failed) {
        std::fprintf(stderr, "palaver-lab sweep: task %ld (%s) failed before and is kept as it failed: %s\n", index,
                     t.dir.c_str(), failureReason(c.runDir).c_str());
        return 1;
    }
    std::string reason;
    const std::string error = startChild(c, f, selfProgram());
    int waitStatus = 0;
    if (error.empty()) {
        std::vector<Child> running{c};
        // `running` holds a copy, so c is refreshed to pick up timedOut.
        waitForChild(running, f.plan.timeLimitS, waitStatus, nullptr);
        c = running[0];
    }
    finishChild(c, waitStatus, error, f.plan.timeLimitS, pictures, false, reason);
    if (!reason.empty()) {
        std::fprintf(stderr, "palaver-lab sweep: task %ld (%s) failed: %s\n", index, t.dir.c_str(), reason.c_str());
        return 1;
    }
    std::printf("palaver-lab sweep: task %ld (%s) done\n", index, t.dir.c_str());
    return 0;
}

namespace {

// Wraps the text in single quotes and writes each embedded quote as '\''. Example: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// 0,1,2,5,7,8 -> "0-2,5,7-8"
std::string indexRanges(const std::vector<std::size_t>& tasks) {
    std::string out;
    for (std::size_t i = 0; i < tasks.size();) {
        std::size_t j = i;
        while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(tasks[i]);
        if (j > i) {
            out += '-';
            out += std::to_string(tasks[j]);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace

// `tasks` is the list of array indices to submit. Example: a limit of 3600 s gives 60 + 1 = 61
// minutes, and 61 s gives 2 + 1 = 3. In the output path, %a is the array index.
std::string slurmScript(const SweepFile& f, const fs::path& dir, const std::string& program,
                        const std::vector<std::size_t>& tasks) {
    // The run's limit and a minute for its analysis, in whole minutes.
    const int minutes = (f.plan.timeLimitS + 59) / 60 + 1;
    std::string s = "#!/bin/sh\n";
    s += "# palaver-lab sweep as a SLURM job array: each array task runs one run of the\n";
    s += "# plan in " + (dir / "sweep.json").string() + " (its task list counts from 0)\n";
    s += "# and analyses it. Edit freely before submitting: sbatch " + (dir / "sweep.sbatch").string() + "\n";
    s += "# Afterwards: palaver-lab analyze " + dir.string() + " --out REPORT\n";
    s += "#SBATCH --job-name=palaver-sweep\n";
    s += "#SBATCH --array=" + indexRanges(tasks) + "\n";
    s += "#SBATCH --ntasks=1\n";
    s += "#SBATCH --time=" + std::to_string(minutes) + "\n";
    s += "#SBATCH --output=" + (dir / "slurm" / "task-%a.out").string() + "\n";
    s += "exec " + shellQuote(program) + " sweep --task \"$SLURM_ARRAY_TASK_ID\" " + shellQuote(dir.string()) + "\n";
    return s;
}

}  // namespace palaver::lab::sweep
