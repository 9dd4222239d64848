// The run's verdict: each expectation of the scenario checked against what
// the run recorded, the verdict's table and the run's summary as printed.
// All of it over plain data (run.json's records and the lives), so that it
// can be checked without a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run/lives.h"
#include "run/scenario.h"

namespace palaver::lab {

// What the expectations are checked against.
struct VerdictFacts {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();      // run.json's lines
    std::vector<JoinOutcome> joins;                                      // every life's
    nlohmann::ordered_json snapshots = nlohmann::ordered_json::array();  // run.json's snapshots (with their health)
    nlohmann::ordered_json endHealth = nullptr;                          // the health at the end
};

// The figures the checks judge, one small function each.
struct DeliveryFigure {
    double lowest = 0;  // the lowest share of the live nodes a line reached, in percent
    std::size_t lines = 0;
};
// Over the lines of `steps` (every line when empty); none without lines.
std::optional<DeliveryFigure> lowestDelivery(const nlohmann::ordered_json& lines, const std::vector<std::string>& steps);
struct JoinFigure {
    int joined = 0;
    int tried = 0;  // joined or failed: the first node never tried
};
JoinFigure joinFigure(const std::vector<JoinOutcome>& joins);
// The health recorded at snapshot `name` ("end": the end's, unless a
// snapshot took that name); null when there is none.
const nlohmann::ordered_json* healthAt(const VerdictFacts& facts, const std::string& name);

// run.json's verdict: {"passed", "checks": [{name, check, expected,
// [value], measured, pass}]}.
nlohmann::ordered_json verdict(const std::vector<Expectation>& expectations, const VerdictFacts& facts);
// The verdict's table on standard output.
// The exit status of a run that cannot be trusted (its holder lost,
// kept or was late with datagrams), whatever its checks say.
constexpr int RunInvalid = 3;
// Adds to a verdict whether the run can be trusted: "valid", and the
// reasons why not ("invalid_reasons", empty when it can).
void markValidity(nlohmann::ordered_json& verdict, const std::vector<std::string>& reasons);

void printVerdict(const nlohmann::ordered_json& verdictRecord);

// What the printed summary says of the run beside its lives and records.
struct SummaryFacts {
    int nodes = 0;
    std::string network;  // host, namespace, shared, simulated
    uint64_t seed = 0;
    std::string folder;
    bool contact = false;  // an outside contact: no first node
    double loss = 0;       // the highest loss on all traffic
    int64_t wallMs = 0;    // the run's length so far (virtual time in sim)
    std::string mode = "real";
    int64_t computerMs = -1;  // sim: the machine's time the run took so far
};
// The highest loss on all traffic that a step set.
double highestLoss(const Scenario& scenario);
void printSummary(const SummaryFacts& facts, const std::vector<Slot>& slots, const nlohmann::ordered_json& lines,
                  const nlohmann::ordered_json& phases, std::size_t networkChanges);

}  // namespace palaver::lab
