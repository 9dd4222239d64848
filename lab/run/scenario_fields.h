// The checked reading of one table of a scenario file: every key known,
// every value of its type and within its range, every fault one line with
// its place ("file:line:column: what").
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "run/limits.h"
#include "run/scenario.h"

namespace palaver::lab {

// "file:line:column" of a value, or the setting it came from on the
// command line.
inline std::string placeOf(const std::string& file, const toml::source_region& region) {
    // A value set on the command line carries that setting as its source.
    if (region.path && *region.path != file) return *region.path;
    return file + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
}

// The keys of one table, each checked once for its type and range.
class Fields {
public:
    Fields(const toml::table& table, const std::string& file, const std::string& what,
           const std::set<std::string>& allowed)
        : table_(table), file_(file) {
        for (auto&& [key, value] : table) {
            if (!allowed.count(std::string(key.str()))) {
                std::string list;
                for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + a;
                std::string message = "unknown key '";
                message += key.str();
                message += "' in ";
                message += what;
                message += " (known: ";
                message += list;
                message += ")";
                fail(key.source(), message);
            }
        }
    }

    [[noreturn]] void fail(const toml::source_region& region, const std::string& what) const {
        throw ScenarioError(placeOf(file_, region) + ": " + what);
    }
    [[noreturn]] void fail(const std::string& key, const std::string& what) const {
        const toml::node* n = table_.get(key);
        fail(n ? n->source() : table_.source(), what);
    }
    std::string place(const std::string& key = "") const {
        const toml::node* n = key.empty() ? nullptr : table_.get(key);
        return placeOf(file_, n ? n->source() : table_.source());
    }
    // A fault of the table as a whole, at its own place.
    [[noreturn]] void failTable(const std::string& what) const { fail(table_.source(), what); }
    bool has(const std::string& key) const { return table_.contains(key); }

    std::optional<int64_t> integer(const std::string& key, int64_t low, int64_t high) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (!n->is_integer()) fail(key, "'" + key + "' must be an integer");
        const int64_t v = n->as_integer()->get();
        if (v < low || v > high) {
            fail(key, "'" + key + "' is " + std::to_string(v) + ", out of the range " + std::to_string(low) + " to " +
                          std::to_string(high));
        }
        return v;
    }
    // An integer or a float.
    std::optional<double> number(const std::string& key, double low, double high, const char* unit = "") const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        double v = 0;
        if (n->is_integer()) {
            v = static_cast<double>(n->as_integer()->get());
        } else if (n->is_floating_point()) {
            v = n->as_floating_point()->get();
        } else {
            fail(key, "'" + key + "' must be a number");
        }
        if (!std::isfinite(v) || v < low || v > high) {
            std::ostringstream text;
            text << "'" << key << "' is " << v << unit << ", out of the range " << low << unit << " to " << high
                 << unit;
            fail(key, text.str());
        }
        return v;
    }
    std::optional<double> percent(const std::string& key) const { return number(key, 0, 100, " %"); }
    std::optional<double> seconds(const std::string& key, double low = 0) const {
        return number(key, low, limits::MaxSeconds, " s");
    }
    std::optional<std::string> string(const std::string& key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (!n->is_string()) fail(key, "'" + key + "' must be a string");
        return n->as_string()->get();
    }
    std::optional<bool> boolean(const std::string& key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (!n->is_boolean()) fail(key, "'" + key + "' must be true or false");
        return n->as_boolean()->get();
    }
    std::optional<std::vector<std::string>> strings(const std::string& key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        const toml::array* a = n->as_array();
        if (!a) fail(key, "'" + key + "' must be an array of strings");
        std::vector<std::string> out;
        for (const toml::node& e : *a) {
            if (!e.is_string()) fail(e.source(), "'" + key + "' must be an array of strings");
            out.push_back(e.as_string()->get());
        }
        return out;
    }

private:
    const toml::table& table_;
    const std::string& file_;
};

// Values written back as TOML that reads back to the same: a quoted string
// (escaped), a number that stays a float, ms as seconds, a list of strings.
std::string tomlQuoted(const std::string& text);
std::string tomlNumber(double v);
std::string tomlSeconds(int64_t ms);
std::string tomlStrings(const std::vector<std::string>& items);

}  // namespace palaver::lab
