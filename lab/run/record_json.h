#pragma once
// How run.json writes a time that may not have happened: its milliseconds,
// or null.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace palaver::lab {

inline nlohmann::ordered_json orNull(const std::optional<int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace palaver::lab
