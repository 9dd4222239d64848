// The network model's keys in a scenario file: the [latency] table (with
// its [[latency.between]] entries and its [latency.coordinates]) and the
// keys a latency step shares with it, read with their places and written
// back as they read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <toml++/toml.h>

#include "delay/model.h"
#include "run/scenario.h"

namespace palaver::lab {

class Fields;

// The keys of one link's delay: ms, jitter_ms, jitter, shape (each at its
// default when left out; ms required when `needMs`).
delay::LinkDelay readLinkDelay(const Fields& f, bool needMs);
std::string linkDelayToml(const delay::LinkDelay& link);

// [latency] of the file into s.latency, and a coordinates file's points
// into s.coordinates (a path relative to the scenario file's folder). The
// groups must be read. Throws ScenarioError with the place.
void readLatencyModel(const toml::table& root, const std::string& file, Scenario& s);
// s.latency as the file's [latency] table; "" when it is all defaults.
std::string latencyModelToml(const Scenario& s);

// run.json's "latency" record: the model at the start (delay/model_record.h,
// with every node's place where coordinates put them) and each change with
// its time and step.
nlohmann::ordered_json latencyRecord(const Scenario& s, const nlohmann::ordered_json& changes);

}  // namespace palaver::lab
