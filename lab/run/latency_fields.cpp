/*
 * Reads the scenario file's [latency] table into s.latency, writes s.latency back as TOML text,
 * and builds run.json's latency record. readLatencyModel reads the base link through
 * readLinkDelay, then any [[latency.between]] entries and one [latency.coordinates] table. Group
 * names are looked up in the scenario, so the groups must already be read. Bad input is reported
 * through Fields' fail and failTable, or as a ScenarioError carrying the node's place. The writers
 * leave out most keys that are at their defaults, so the text reads back to the same model.
 */
#include "run/latency_fields.h"

#include <filesystem>
#include <stdexcept>

#include "delay/model_record.h"
#include "run/scenario_fields.h"

namespace palaver::lab {

namespace fs = std::filesystem;
using delay::LinkDelay;
using delay::ModelDescription;

// Reads the optional keys: ms and jitter_ms default to 0, and a missing ms is an error only when
// needMs. jitter is read before shape, so shape is checked against the jitter that this same table
// named (or the link's default when it named none).
LinkDelay readLinkDelay(const Fields& f, bool needMs) {
    LinkDelay link;
    const auto ms = f.number("ms", 0, limits::MaxDelayMs, " ms");
    if (!ms && needMs) f.failTable("needs ms, the one-way latency");
    link.ms = ms.value_or(0);
    link.jitterMs = f.number("jitter_ms", 0, limits::MaxDelayMs, " ms").value_or(0);
    if (auto name = f.string("jitter")) {
        const auto jitter = delay::jitterNamed(*name);
        if (!jitter) f.fail("jitter", "jitter must be \"uniform\", \"normal\" or \"pareto\"");
        link.jitter = *jitter;
    }
    // The range admits 1, but the next check rejects it: shape = 1 fails, while 1.5 is kept.
    if (auto shape = f.number("shape", 1, 100)) {
        if (link.jitter != delay::Jitter::Pareto) f.fail("shape", "'shape' goes with jitter = \"pareto\"");
        if (*shape <= 1) f.fail("shape", "a Pareto shape must be above 1 for the mean to exist");
        link.shape = *shape;
    }
    return link;
}

// Writes ms always, jitter_ms only above 0, jitter only when it is not Uniform, and shape only
// with Pareto. For example, ms 20 with jitter_ms 0 and Uniform gives just "ms = 20".
std::string linkDelayToml(const LinkDelay& link) {
    std::string t = "ms = " + tomlNumber(link.ms) + "\n";
    if (link.jitterMs > 0) t += "jitter_ms = " + tomlNumber(link.jitterMs) + "\n";
    if (link.jitter != delay::Jitter::Uniform) t += "jitter = " + tomlQuoted(delay::jitterName(link.jitter)) + "\n";
    if (link.jitter == delay::Jitter::Pareto) t += "shape = " + tomlNumber(link.shape) + "\n";
    return t;
}

namespace {

// Throws a ScenarioError with the node's place in the file when the node is no table.
const toml::table& tableOf(const toml::node& n, const std::string& file, const std::string& what) {
    const toml::table* t = n.as_table();
    if (!t) throw ScenarioError(placeOf(file, n.source()) + ": " + what + " must be a table");
    return *t;
}

// Looks the name up among the scenario's groups, so it needs the groups read first.
void needGroup(const Fields& f, const Scenario& s, const std::string& key, const std::string& name) {
    if (!s.group(name)) f.fail(key, "no group is named '" + name + "'");
}

// Each entry needs groups to be a list of exactly two existing group names, and its own ms (needMs
// is true). Only the listed keys are accepted.
void readBetween(const toml::node& n, const std::string& file, Scenario& s) {
    const toml::array* entries = n.as_array();
    if (!entries) throw ScenarioError(placeOf(file, n.source()) + ": latency.between must be [[latency.between]] tables");
    for (const toml::node& e : *entries) {
        Fields f(tableOf(e, file, "[[latency.between]]"), file, "[[latency.between]]",
                 {"groups", "ms", "jitter_ms", "jitter", "shape"});
        const auto groups = f.strings("groups");
        if (!groups || groups->size() != 2) f.failTable("[[latency.between]] needs groups = [A, B]");
        for (const std::string& g : *groups) needGroup(f, s, "groups", g);
        s.latency.between.push_back({(*groups)[0], (*groups)[1], readLinkDelay(f, true)});
    }
}

// A region needs an existing group. x and y default to 0 within plus or minus MaxCoordinate;
// radius defaults to 0.
void readRegions(const toml::node& n, const std::string& file, Scenario& s) {
    const toml::array* entries = n.as_array();
    if (!entries) throw ScenarioError(placeOf(file, n.source()) + ": region must be [[latency.coordinates.region]] tables");
    for (const toml::node& e : *entries) {
        Fields f(tableOf(e, file, "[[latency.coordinates.region]]"), file, "[[latency.coordinates.region]]",
                 {"group", "x", "y", "radius"});
        ModelDescription::Region r;
        const auto group = f.string("group");
        if (!group) f.failTable("a region needs the group whose nodes it holds");
        needGroup(f, s, "group", *group);
        r.group = *group;
        r.x = f.number("x", -limits::MaxCoordinate, limits::MaxCoordinate).value_or(0);
        r.y = f.number("y", -limits::MaxCoordinate, limits::MaxCoordinate).value_or(0);
        r.radius = f.number("radius", 0, limits::MaxCoordinate).value_or(0);
        s.latency.regions.push_back(r);
    }
}

void readCoordinatesTable(const toml::node& n, const std::string& file, Scenario& s) {
    const toml::table& t = tableOf(n, file, "[latency.coordinates]");
    Fields f(t, file, "[latency.coordinates]", {"plane", "region", "file", "factor_ms"});
    // has() counts as 0 or 1, so plane together with file gives ways = 2 and fails, just as none
    // of the three gives 0.
    const int ways = f.has("plane") + f.has("region") + f.has("file");
    if (ways != 1) f.failTable("[latency.coordinates] needs exactly one of plane, region, file");
    s.latency.factorMs = f.number("factor_ms", 0, limits::MaxDelayMs, " ms").value_or(1);
    // The range admits 0, so a side of 0 is rejected on the next line.
    if (auto side = f.number("plane", 0, limits::MaxCoordinate)) {
        if (*side <= 0) f.fail("plane", "a plane's side is above 0");
        s.latency.place = ModelDescription::Place::Plane;
        s.latency.side = *side;
    } else if (const toml::node* regions = t.get("region")) {
        s.latency.place = ModelDescription::Place::Regions;
        readRegions(*regions, file, s);
        // The model is built only as a check and then discarded; its invalid_argument is reported
        // at the "region" key.
        try {
            delay::NetworkModel(s.latency, static_cast<std::size_t>(s.nodes), s.groupMembers(), s.seed);
        } catch (const std::invalid_argument& e) {
            f.fail("region", e.what());
        }
    } else {
        s.latency.place = ModelDescription::Place::File;
        // Safe to dereference: exactly one way was given, and it is neither plane nor region.
        const std::string written = *f.string("file");
        fs::path path(written);
        // A relative path is taken from the scenario file's folder, except when `file` is "flags";
        // then it stays relative to the working directory.
        if (path.is_relative() && file != "flags") path = fs::path(file).parent_path() / path;
        s.latency.file = path.lexically_normal().string();
        try {
            s.coordinates = delay::readCoordinates(s.latency.file, static_cast<std::size_t>(s.nodes));
        } catch (const std::runtime_error& e) {
            f.fail("file", e.what());
        }
    }
}

}  // namespace

// Leaves s.latency as it was when there is no [latency] table. The base link's ms is optional
// here.
void readLatencyModel(const toml::table& root, const std::string& file, Scenario& s) {
    const toml::node* n = root.get("latency");
    if (!n) return;
    const toml::table& t = tableOf(*n, file, "[latency]");
    Fields f(t, file, "[latency]", {"ms", "jitter_ms", "jitter", "shape", "in_order", "lateness_p99_ms", "between", "coordinates"});
    s.latency.base = readLinkDelay(f, false);
    s.latency.inOrder = f.boolean("in_order").value_or(false);
    // lateness_p99_ms replaces the default only when given, and must be at least 0.001 ms.
    if (auto bound = f.number("lateness_p99_ms", 0.001, limits::MaxDelayMs, " ms")) s.latency.latenessP99Ms = *bound;
    if (const toml::node* between = t.get("between")) readBetween(*between, file, s);
    if (const toml::node* coordinates = t.get("coordinates")) readCoordinatesTable(*coordinates, file, s);
    // Checked last, after between and coordinates are read, so that any delay from them counts
    // too.
    if (s.latency.inOrder || s.latency.delays()) {
        if (s.hostNetwork || !s.contact.empty()) {
            f.failTable("a latency needs the nodes' private network (not host_network, not a contact)");
        }
    }
}

// Returns "" for an all-default model. Otherwise it writes the base link, in_order only when true,
// lateness only when not the default, each between entry, then coordinates.
std::string latencyModelToml(const Scenario& s) {
    const ModelDescription& m = s.latency;
    if (m == ModelDescription{}) return "";
    std::string t = "\n[latency]\n" + linkDelayToml(m.base);
    if (m.inOrder) t += "in_order = true\n";
    if (m.latenessP99Ms != ModelDescription{}.latenessP99Ms) t += "lateness_p99_ms = " + tomlNumber(m.latenessP99Ms) + "\n";
    for (const ModelDescription::Between& b : m.between) {
        t += "\n[[latency.between]]\ngroups = " + tomlStrings({b.a, b.b}) + "\n" + linkDelayToml(b.link);
    }
    if (m.place == ModelDescription::Place::None) return t;
    t += "\n[latency.coordinates]\nfactor_ms = " + tomlNumber(m.factorMs) + "\n";
    switch (m.place) {
    case ModelDescription::Place::None:
        break;
    case ModelDescription::Place::Plane:
        t += "plane = " + tomlNumber(m.side) + "\n";
        break;
    case ModelDescription::Place::File:
        // Written as an absolute path, so the text names the same file wherever it is read from.
        t += "file = " + tomlQuoted(fs::absolute(m.file).lexically_normal().string()) + "\n";
        break;
    case ModelDescription::Place::Regions:
        for (const ModelDescription::Region& r : m.regions) {
            t += "\n[[latency.coordinates.region]]\ngroup = " + tomlQuoted(r.group) + "\nx = " + tomlNumber(r.x) +
                 "\ny = " + tomlNumber(r.y) + "\nradius = " + tomlNumber(r.radius) + "\n";
        }
        break;
    }
    return t;
}

// Points are listed only when coordinates place the nodes. They come from a model rebuilt from the
// scenario's latency, node count, groups, seed and coordinates.
nlohmann::ordered_json latencyRecord(const Scenario& s, const nlohmann::ordered_json& changes) {
    std::vector<delay::Point> points;
    if (s.latency.place != ModelDescription::Place::None) {
        points = delay::NetworkModel(s.latency, static_cast<std::size_t>(s.nodes), s.groupMembers(), s.seed, s.coordinates)
                     .points();
    }
    return nlohmann::ordered_json{{"model", delay::modelRecord(s.latency, points)}, {"changes", changes}};
}

}  // namespace palaver::lab
