// The network model in run.json's words, written by the run and read back
// by the analyzer, so that both hold the same model: the description at the
// start (with every node's place when coordinates are in use) and each
// latency step's change with its time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "delay/model.h"

namespace palaver::lab::delay {

// A record that is not what the run writes; its text names the key.
struct ModelRecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// {"latency_ms", "jitter_ms", "jitter"} and, for pareto, "shape".
nlohmann::ordered_json linkRecord(const LinkDelay& link);
LinkDelay linkFromRecord(const nlohmann::json& record);

// The model's record: the base link, in_order, lateness_p99_ms, between,
// coordinates and, with coordinates, factor_ms and points ([x, y, height]
// per node, in node order).
nlohmann::ordered_json modelRecord(const ModelDescription& described, const std::vector<Point>& points);

// What a model record holds: the description (with coordinates, as points
// given per node) and the points.
struct RecordedModel {
    ModelDescription described;
    std::vector<Point> points;
};
RecordedModel modelFromRecord(const nlohmann::json& record);

// One latency step's change as run.json's "changes" holds it.
struct RecordedChange {
    int64_t ms = 0;
    std::string step;
    LatencyChange change;
};
RecordedChange changeFromRecord(const nlohmann::json& record);

}  // namespace palaver::lab::delay
