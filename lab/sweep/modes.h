// A sweep that varies the mode (--vary mode=real,sim) runs each grid point
// on real nodes and in virtual time over the same seeds. Here each figure's
// two means are held against each other: side by side, with Welch's t-test
// of their difference, in modes.csv and the report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sweep/aggregate.h"
#include "sweep/plan.h"
#include "sweep/stats.h"

namespace palaver::lab::sweep {

// One figure of one grid point, both ways.
struct ModeRow {
    std::size_t realPoint = 0;
    std::size_t simPoint = 0;
    std::string figure;
    Summary real;
    Summary sim;
    WelchTest test;  // of sim against real
};

// Every figure that both points of a pair define, pair by pair in the
// grid's order; empty unless the mode varies over real and sim.
std::vector<ModeRow> compareModes(const SweepFile& file, const std::vector<FigureRow>& rows);

// modes.csv's text: the other varied parameters' values, the figure, each
// side's n, mean and ci95, and the difference, t, df and p.
std::string modesCsv(const SweepFile& file, const std::vector<ModeRow>& rows);

// The report's section; "" without rows.
std::string modesSection(const SweepFile& file, const std::vector<ModeRow>& rows);

// How many rows differ at 5 %, of how many that could be tested.
struct ModeCount {
    std::size_t differ = 0;
    std::size_t tested = 0;
};
ModeCount countDiffering(const std::vector<ModeRow>& rows);

}  // namespace palaver::lab::sweep
