/*
 * Writes scenario values back as TOML text that reads back to the same value: escaped quoted
 * strings, numbers that keep a decimal point or an exponent, milliseconds given as seconds, and
 * inline arrays of strings.
 */
#include "run/scenario_fields.h"

#include <cstdio>

namespace palaver::lab {

std::string tomlQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string tomlNumber(double v) {
    std::ostringstream text;
    text.precision(15);
    text << v;
    std::string s = text.str();
    // A float stays a float when it is read back: TOML needs the point.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// For example, 1500 ms is written as 1.5 and 2000 ms as 2.0, because tomlNumber adds the point.
std::string tomlSeconds(int64_t ms) { return tomlNumber(static_cast<double>(ms) / 1000.0); }

std::string tomlStrings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + tomlQuoted(items[i]);
    return out + "]";
}

}  // namespace palaver::lab
