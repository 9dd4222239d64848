// The sweep command's options: its own, and a copy of every option of the
// run command (asked of the run command's own parser), which stay fixed or,
// named by --vary, take each of their values in turn.
#include <algorithm>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "sweep/figures.h"
#include "sweep/plan.h"
#include "process.h"
#include "run/scenario.h"
#include "sweep/runner.h"
#include "sweep/sweep.h"

namespace palaver::lab::sweep {

namespace fs = std::filesystem;

namespace {

// One option of the run command, copied onto the sweep command so the sweep can fix it for every
// run or list it in --vary.
struct RunParameter {
    std::string name;  // without "--"
    // True when the option takes no value (at most 0 items expected).
    bool flag = false;
    // The text given to the sweep for a valued option.
    std::string value;
    // For a switch, CLI11 writes this directly; for a valued option, the action fills it in from
    // the parse count.
    bool set = false;
    std::string help;  // the run's own description
};

// Shared through a shared_ptr by the parser's bound storage and the command's action.
struct SweepOptions {
    std::vector<std::string> positional;  // SCENARIO; the sweep folder with --task
    std::string mode = "real";
    std::vector<std::string> vary;
    std::vector<std::string> settings;  // --set PATH=VALUE of the scenario file, fixed
    // Empty means the default "1".
    std::string seeds;
    std::string out;
    int jobs = 1;
    std::string target;
    // 0 means not given; --ci-width itself only accepts positive numbers.
    double ciWidth = 0;
    int maxSeeds = 20;
    int minSeeds = 3;
    int timeLimitS = 3600;
    bool slurm = false;
    bool submit = false;
    // -1 means a normal sweep; 0 or more selects taskCommand.
    long task = -1;
    bool noPictures = false;
    // Filled once in addSweepCommand before any option is bound to its elements, so their
    // addresses stay put.
    std::vector<RunParameter> run;  // in the run command's order
};

// Names the sweep keeps for itself or fills in per run.
bool ownedBySweep(const std::string& name) {
    // These are neither copied from the run command nor accepted by --vary.
    return name == "help" || name == "out" || name == "seed" || name == "print-scenario" || name == "set";
}

// The run command's parser with the given arguments: "" when it takes
// them, else its complaint.
std::string runAccepts(const std::vector<std::string>& runArgs) {
    // A fresh run parser on each call, so no values carry over between the points being checked.
    CLI::App probe;
    // The action owns the options' storage: it must outlive the parse.
    const Action keep = addRunCommand(probe);
    std::vector<std::string> args{"run"};
    args.insert(args.end(), runArgs.begin(), runArgs.end());
    // CLI11's parse of a vector takes the arguments in reverse order, with the first one last.
    std::reverse(args.begin(), args.end());
    try {
        probe.parse(args);
    } catch (const CLI::ParseError& e) {
        return e.what();
    }
    return "";
}

// User mistakes in the options; sweepCommand reports any runtime_error from checkedPlan with exit
// status 2.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns the options into a plan and refuses (InputError) anything a run would reject. The order
// is: scenario file, varied parameters, fixed values, seeds, and finally a check of every grid
// point against the run parser and, with a file, the scenario loader.
SweepPlan buildPlan(const SweepOptions& o) {
    SweepPlan plan;
    if (!o.positional.empty()) {
        if (o.positional.size() > 1) throw InputError("more than one scenario file given");
        std::error_code ec;
        // Made absolute and normalised so that runs started in another working folder, such as
        // SLURM tasks, find the file.
        plan.scenario = fs::absolute(o.positional[0], ec).lexically_normal().string();
        if (!fs::is_regular_file(plan.scenario, ec)) throw InputError(o.positional[0] + ": cannot be read (not a file)");
    }
    const bool withFile = !plan.scenario.empty();
    std::set<std::string> varied;
    plan.mode = o.mode;
    for (const std::string& text : o.vary) {
        Varied v = parseVary(text);
        // Seeds are a separate axis and are planned by --seeds.
        if (v.name == "seed") throw InputError("--vary seed: give the seeds with --seeds");
        // insert's second is false for a name already varied, for example "--vary loss=0,1 --vary
        // loss=2".
        if (!varied.insert(v.name).second) throw InputError("--vary " + v.name + ": varied twice");
        // mode is checked here against its two values and is not looked up among the run options.
        if (v.name == ModeParameter) {
            for (const std::string& value : v.values) {
                if (value != "real" && value != "sim") throw InputError("--vary mode=" + value + ": real or sim");
            }
            plan.vary.push_back(std::move(v));
            continue;
        }
        if (withFile) {
            // A value of the file, by its path; the file itself says whether it has one.
            const auto fixed = std::find_if(o.settings.begin(), o.settings.end(), [&](const std::string& t) {
                // The match is on "NAME=", so "--set nodes.count=5" clashes with "--vary
                // nodes.count=..." but "--set nodes.countX=5" does not.
                return t.rfind(v.name + "=", 0) == 0;
            });
            if (fixed != o.settings.end()) throw InputError("--vary " + v.name + ": also given as a fixed value (--set)");
            plan.vary.push_back(std::move(v));
            continue;
        }
        // Without a file, a varied name must be a valued option of the run that is not also given
        // as a fixed value.
        if (ownedBySweep(v.name)) throw InputError("--vary " + v.name + ": the sweep sets --" + v.name + " of each run");
        const auto it = std::find_if(o.run.begin(), o.run.end(), [&](const RunParameter& p) { return p.name == v.name; });
        if (it == o.run.end()) {
            throw InputError("--vary " + v.name + ": not a parameter of palaver-lab run (see palaver-lab run --help)");
        }
        if (it->flag) throw InputError("--vary " + v.name + ": a switch of the run, not a parameter with values");
        if (it->set) throw InputError("--vary " + v.name + ": --" + v.name + " is also given as a fixed value");
        plan.vary.push_back(std::move(v));
    }
    if (withFile) {
        // With a file, any fixed run option is refused, so the only run arguments come from --set
        // (plus what runArguments adds per point).
        const auto option = std::find_if(o.run.begin(), o.run.end(), [](const RunParameter& p) { return p.set; });
        if (option != o.run.end()) {
            throw InputError("--" + option->name + ": a scenario file sets this itself; change the file's values with "
                                                   "--set PATH=VALUE or --vary PATH=V1,V2,... (nodes.count, step.NAME.KEY)");
        }
        for (const std::string& setting : o.settings) {
            plan.runArgs.push_back("--set");
            plan.runArgs.push_back(setting);
        }
    } else if (!o.settings.empty()) {
        throw InputError("--set " + o.settings.front() + ": --set changes a scenario file's values; without a file, "
                                                         "give the run's own options");
    }
    // Fixed run options, in the run command's order: a switch adds only its name, a valued option
    // adds its name and its value. With a file this adds nothing, because any set option was
    // refused above.
    for (const RunParameter& p : o.run) {
        if (!p.set) continue;
        plan.runArgs.push_back("--" + p.name);
        if (!p.flag) plan.runArgs.push_back(p.value);
    }
    // No --seeds means a single seed, 1.
    const std::string seeds = o.seeds.empty() ? "1" : o.seeds;
    const bool autoOptions = !o.target.empty() || o.ciWidth > 0;
    if (seeds == "auto") {
        plan.seeds.automatic = true;
        if (o.target.empty() || o.ciWidth <= 0) throw InputError("--seeds auto needs --target METRIC and --ci-width W");
        const auto& figures = standardFigures();
        // The target must be a standard figure or an "expect:" name, since those are the names
        // aggregate produces.
        const bool known = o.target.rfind("expect:", 0) == 0 ||
                           std::any_of(figures.begin(), figures.end(), [&](const FigureInfo& i) { return o.target == i.name; });
        if (!known) throw InputError("--target " + o.target + ": not a figure of a run (reliability_mean, join_success, ...)");
        if (o.minSeeds > o.maxSeeds) throw InputError("--min-seeds is above --max-seeds");
        plan.seeds.target = o.target;
        plan.seeds.ciWidth = o.ciWidth;
        plan.seeds.minSeeds = o.minSeeds;
        plan.seeds.maxSeeds = o.maxSeeds;
    } else {
        // --target and --ci-width without "--seeds auto" are refused rather than ignored.
        if (autoOptions) throw InputError("--target and --ci-width go with --seeds auto");
        plan.seeds.seeds = parseSeeds(seeds);
    }
    plan.timeLimitS = o.timeLimitS;
    // Each point's arguments must satisfy the run command's own parser, and
    // with a file, each point's scenario must be one the run accepts.
    for (const Point& p : expandPoints(plan)) {
        const std::string name = plan.vary.empty() ? std::string("the run options: ") : "the point " + p.dir + ": ";
        const std::vector<std::string> args = runArguments(plan, p, 1, "/nonexistent");
        const std::string complaint = runAccepts(args);
        if (!complaint.empty()) throw InputError(name + complaint);
        if (!withFile) continue;
        std::vector<std::string> settings;
        // Each "--set" is paired with the argument that follows it.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--set") settings.push_back(args[i + 1]);
        }
        try {
            loadScenario(plan.scenario, settings);
        } catch (const ScenarioError& e) {
            throw InputError(name + e.what());
        }
    }
    return plan;
}

// sweep --task I DIR: one run of the folder's plan, as a scheduler starts it.
int taskCommand(const SweepOptions& o) {
    // The folder may be given positionally or with --out, but by exactly one of them. For example,
    // "--task 3 DIR" is accepted, while "--task 3 --out DIR DIR" counts 2 and gets status 2.
    std::string dir = o.out;
    if (dir.empty() && o.positional.size() == 1) dir = o.positional[0];
    if (dir.empty() || (o.positional.size() + (o.out.empty() ? 0 : 1)) != 1) {
        std::fprintf(stderr, "palaver-lab: --task I takes the sweep folder, and nothing else: sweep --task I DIR\n");
        return 2;
    }
    try {
        // A PlanError gives status 2; otherwise the status is whatever runTask returns.
        return runTask(fs::absolute(dir), o.task, !o.noPictures);
    } catch (const PlanError& e) {
        std::fprintf(stderr, "palaver-lab: %s\n", e.what());
        return 2;
    }
}

// The plan of the options, refused (InputError) where the way it is to run
// cannot carry it out: on SLURM, side by side, or without sbatch.
SweepPlan checkedPlan(const SweepOptions& o) {
    // Cheap option checks come first, then buildPlan, then checks of the plan against how it is to
    // run.
    if (o.out.empty()) throw InputError("--out DIR is required");
    if (o.submit && !o.slurm) throw InputError("--submit goes with --slurm");
    SweepPlan plan = buildPlan(o);
    if (o.slurm && plan.seeds.automatic) {
        throw InputError("--slurm: --seeds auto decides as the results come in and runs here only; give a seed range");
    }
    // Only fixed options are looked at; set is true for an option the user gave.
    const bool hostNetwork = std::any_of(o.run.begin(), o.run.end(), [](const RunParameter& p) {
        return p.set && (p.name == "host-network" || p.name == "contact");
    });
    if (o.jobs > 1 && hostNetwork) {
        throw InputError("--jobs " + std::to_string(o.jobs) + ": runs on the host's network (--host-network, --contact) cannot go side by side");
    }
    if (o.slurm && findOnPath("sbatch").empty()) throw InputError("--slurm: sbatch is not on the PATH");
    return plan;
}

// The sweep file of the folder: read back when the folder holds the same
// plan (resumed), else written into the folder, created or empty. Returns
// the exit status when the folder cannot take the plan.
std::optional<int> openSweepFolder(const SweepOptions& o, const fs::path& dir, const SweepPlan& plan,
                                   SweepFile& file) {
    // A folder holding sweep.json is resumed only when its stored plan's JSON equals the new one
    // exactly. Otherwise the folder must be absent or an empty folder; it is then created and a
    // new sweep file is written into it. nullopt means `file` is ready.
    std::error_code ec;
    if (fs::exists(dir / "sweep.json", ec)) {
        try {
            file = readSweepFile(dir);
        } catch (const PlanError& e) {
            std::fprintf(stderr, "palaver-lab: --out %s: %s\n", o.out.c_str(), e.what());
            return 2;
        }
        // Any difference at all, such as another seed range or another fixed option, refuses the
        // folder; nothing in it is overwritten.
        if (planJson(file.plan) != planJson(plan)) {
            std::fprintf(stderr, "palaver-lab: --out %s holds another plan (its sweep.json); give the same options to resume it, or another folder\n",
                         o.out.c_str());
            return 2;
        }
        return std::nullopt;
    }
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "palaver-lab: --out %s exists and is not a folder\n", o.out.c_str());
        return 2;
    }
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
        std::fprintf(stderr, "palaver-lab: --out %s is not empty and holds no sweep plan (sweep.json)\n", o.out.c_str());
        return 2;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "palaver-lab: cannot create %s: %s\n", o.out.c_str(), ec.message().c_str());
        return 1;
    }
    // The sweep file is written before any run starts, so a later call with the same options finds
    // it and resumes.
    file = newSweepFile(plan);
    writeSweepFile(dir, file);
    return std::nullopt;
}

// sbatch --parsable SCRIPT; prints the job's number.
int submitScript(const fs::path& script) {
    // With --parsable, sbatch prints the job number, optionally followed by ";CLUSTER".
    const ProgramResult r = runProgram({"sbatch", "--parsable", script.string()});
    std::string output = r.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (r.status != 0) {
        std::fprintf(stderr, "palaver-lab: sbatch failed: %s\n", output.c_str());
        return 1;
    }
    // Example: "12345;cluster\n" has its line end stripped and is cut at ';', giving "12345".
    // Output without ';' is kept whole.
    const std::string job = output.substr(0, output.find(';'));
    std::printf("submitted job %s\n", job.c_str());
    return 0;
}

// --slurm: a batch script of the runs not yet done, submitted with
// --submit; nothing when every run is complete or recorded as failed (a
// failed run is kept as it failed, never tried again).
int slurmCommand(const SweepOptions& o, const fs::path& dir, const SweepFile& file) {
    // Open tasks are those neither complete nor failed, that is, missing or cut off; their indices
    // into file.tasks are handed to slurmScript.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < file.tasks.size(); ++i) {
        const RunState state = runState(dir / file.tasks[i].dir);
        if (state != RunState::Complete && state != RunState::Failed) open.push_back(i);
    }
    if (open.empty()) {
        std::printf("palaver-lab sweep: every run of %s is done; palaver-lab analyze %s --out REPORT\n",
                    dir.c_str(), dir.c_str());
        return 0;
    }
    std::error_code ec;
    // The error is ignored; a failure shows up when the jobs run.
    fs::create_directories(dir / "slurm", ec);
    const fs::path script = dir / "sweep.sbatch";
    {
        std::ofstream s(script, std::ios::binary | std::ios::trunc);
        s << slurmScript(file, dir, selfProgram(), open);
        // Checked after writing, so a failed open or a failed write both end in status 1.
        if (!s) {
            std::fprintf(stderr, "palaver-lab: cannot write %s\n", script.c_str());
            return 1;
        }
    }
    std::printf("palaver-lab sweep: %zu of %zu runs to go; batch script %s\n", open.size(), file.tasks.size(),
                script.c_str());
    if (!o.submit) {
        std::printf("submit it with: sbatch %s\n", script.c_str());
        return 0;
    }
    return submitScript(script);
}

// Task mode bypasses planning altogether. Otherwise: a refused plan gives 2, a folder that cannot
// take the plan gives its status from openSweepFolder, then --slurm writes a script, or else the
// open runs are run here.
int sweepCommand(const SweepOptions& o) {
    if (o.task >= 0) return taskCommand(o);
    SweepPlan plan;
    try {
        plan = checkedPlan(o);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "palaver-lab: %s\n", e.what());
        return 2;
    }
    std::error_code ec;
    // Normalised so the paths printed and handed to the runner agree with those in the sweep file.
    const fs::path dir = fs::absolute(o.out, ec).lexically_normal();
    SweepFile file;
    if (const std::optional<int> status = openSweepFolder(o, dir, plan, file)) return *status;
    if (o.slurm) return slurmCommand(o, dir, file);
    RunnerOptions ro;
    ro.dir = dir;
    ro.jobs = o.jobs;
    ro.pictures = !o.noPictures;
    // runLocal's status is passed on; the message below only says whether it is 0.
    const int status = runLocal(file, ro);
    std::printf("palaver-lab sweep: %s in %s; palaver-lab analyze %s --out REPORT aggregates them\n",
                status == 0 ? "every run went through" : "some runs failed (each recorded with its reason)",
                dir.c_str(), dir.c_str());
    return status;
}

}  // namespace

// The returned action runs the command after parsing. It captures `o`, so the storage the options
// were bound to outlives this function.
Action addSweepCommand(CLI::App& app) {
    auto o = std::make_shared<SweepOptions>();
    CLI::App* cmd = app.add_subcommand(
        "sweep", "run a grid of run parameters times seeds, here J at a time or as a SLURM job array");
    cmd->add_option("scenario", o->positional,
                    "scenario file, passed to each run as its first argument (with --task: the sweep folder)");
    cmd->add_option("--vary", o->vary,
                    "NAME=V1,V2,...: a parameter of the run and its values (with a scenario file: one of the "
                    "file's values by its path, as for --set); repeatable, the grid is their cartesian product");
    cmd->add_option("--set", o->settings,
                    "PATH=VALUE: with a scenario file, one of its values for every run (see palaver-lab run --set); "
                    "repeatable")
        ->allow_extra_args(false);
    cmd->add_option("--seeds", o->seeds,
                    "seeds of each point: 1-20, 7, 1-5,9, or auto (see --target); default 1");
    cmd->add_option("--mode", o->mode,
                    "real: each run is palaver-lab run; sim: palaver-lab sim, the same nodes in virtual time "
                    "(--vary mode=real,sim runs both over the same seeds)")
        ->capture_default_str()
        ->check(CLI::IsMember({"real", "sim"}));
    cmd->add_option("--out", o->out, "sweep folder: created, or one that holds the same plan (resumed)");
    cmd->add_option("--jobs", o->jobs, "runs side by side, each in its own network namespace")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    cmd->add_option("--target", o->target,
                    "with --seeds auto: the figure whose mean must be sharp (reliability_mean, join_success, ...)");
    cmd->add_option("--ci-width", o->ciWidth,
                    "with --seeds auto: add seeds until the 95 % confidence interval of the target's mean is "
                    "narrower than this (its full width)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--max-seeds", o->maxSeeds, "with --seeds auto: the most seeds a point runs")
        ->capture_default_str()
        ->check(CLI::Range(2, 100000));
    cmd->add_option("--min-seeds", o->minSeeds, "with --seeds auto: the seeds a point runs first")
        ->capture_default_str()
        ->check(CLI::Range(2, 100000));
    cmd->add_option("--time-limit", o->timeLimitS,
                    "seconds one run may take before it is stopped and counted as failed (the SLURM task's "
                    "limit too)")
        ->capture_default_str()
        ->check(CLI::Range(1, 604800));
    cmd->add_flag("--slurm", o->slurm,
                  "write DIR/sweep.sbatch, a SLURM job array of the runs not yet complete, instead of running here");
    cmd->add_flag("--submit", o->submit, "with --slurm: submit the script with sbatch");
    // Left at -1 unless given, which keeps sweepCommand off the task path.
    cmd->add_option("--task", o->task, "run task I of the plan in the given sweep folder (from a scheduler)")
        ->check(CLI::Range(0L, 100000000L));
    cmd->add_flag("--no-pictures", o->noPictures, "draw no pictures in each run's own report");

    // Every option of the run command, by its own parser's account.
    CLI::App probe;
    // A throwaway parser, used only to list the run command's options; keep holds its storage
    // while those options are read.
    const Action keep = addRunCommand(probe);
    const CLI::App* run = probe.get_subcommand("run");
    for (const CLI::Option* opt : run->get_options()) {
        // Options with no long name, such as positionals, are skipped.
        if (opt->get_lnames().empty()) continue;
        const std::string name = opt->get_lnames().front();
        if (ownedBySweep(name)) continue;
        // Taking no items marks a switch; the sweep copies the run's own help text.
        o->run.push_back({name, opt->get_items_expected_max() == 0, "", false, opt->get_description()});
    }
    // This binds to elements of o->run, which is complete by now, so the bound addresses do not
    // move.
    for (RunParameter& p : o->run) {
        if (p.flag) {
            cmd->add_flag("--" + p.name, p.set, p.help)->group("Options of each run (fixed unless varied)");
        } else {
            cmd->add_option("--" + p.name, p.value, p.help)->group("Options of each run (fixed unless varied)");
        }
    }
    return [o, cmd] {
        for (RunParameter& p : o->run) {
            // A valued option's text alone cannot tell "given empty" from "not given", so its
            // parse count decides. Switches already wrote set themselves.
            if (!p.flag) p.set = cmd->count("--" + p.name) > 0;
        }
        return sweepCommand(*o);
    };
}

}  // namespace palaver::lab::sweep
