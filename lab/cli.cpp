/*
 * Entry point of palaver-lab. It keeps the command line and builds a CLI11 application with the
 * run, sim, analyze and sweep subcommands. It then parses argv and runs the single action chosen.
 * Parse errors other than help and version end with exit code 2.
 */
#include <cstdio>
#include <string>

#include "lab.h"
#include "sim/sim_run.h"
#include "sweep/sweep.h"

namespace palaver::lab {

namespace {
// A copy of argv, filled by labMain and read through commandLine().
std::vector<std::string> givenCommandLine;
}

const std::vector<std::string>& commandLine() { return givenCommandLine; }

int labMain(int argc, char** argv) {
    givenCommandLine.assign(argv, argv + argc);
    CLI::App app{"palaver-lab: runs real palaver nodes through experiments and analyses their files"};
    app.set_version_flag("--version", std::string("palaver-lab ") + PALAVER_LAB_VERSION);
    app.require_subcommand(1);
    Action run = addRunCommand(app);
    Action sim = sim::addSimCommand(app);
    // A sweep folder (its sweep.json) is the sweep's to read: it analyses
    // each run and aggregates the grid.
    Action analyze = addAnalyzeCommand(app, [](const std::string& dir, const std::string& out, bool pictures) {
        return sweep::isSweepFolder(dir) ? std::optional<int>(sweep::analyzeSweep(dir, out, pictures)) : std::nullopt;
    });
    Action sweep = sweep::addSweepCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return app.exit(CLI::CallForHelp());
    } catch (const CLI::CallForAllHelp&) {
        return app.exit(CLI::CallForAllHelp());
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "palaver-lab: %s\n", e.what());
        return 2;
    }
    // Exactly one subcommand is required, so a parse that reached here and matched none of these
    // three chose analyze.
    if (app.got_subcommand("run")) return run();
    if (app.got_subcommand("sim")) return sim();
    if (app.got_subcommand("sweep")) return sweep();
    return analyze();
}

}  // namespace palaver::lab
