/*
 * Converts the delay model between its in-memory form and JSON, and throws ModelRecordError on a
 * malformed record. linkRecord and modelRecord write a link, the whole model and its node points;
 * linkFromRecord, modelFromRecord and changeFromRecord read them back. The readers share two
 * helpers. numberAt gives a default for an absent key unless the key is required, and refuses
 * non-numeric or non-finite values. twoGroups accepts an absent or empty 'between' or exactly two
 * strings. A model whose coordinates are plane, regions or file is read back as Place::File, with
 * its points taken as given per node.
 */
#include "delay/model_record.h"

#include <cmath>

namespace palaver::lab::delay {

namespace {

using Json = nlohmann::json;

// A record that is not an object counts as missing every key, so it yields fallback unless the key
// is needed.
double numberAt(const Json& record, const char* key, double fallback, bool needed = false) {
    if (!record.is_object() || !record.contains(key)) {
        if (needed) throw ModelRecordError(std::string("the latency record has no '") + key + "'");
        return fallback;
    }
    const Json& v = record.at(key);
    // Integers pass and are read as doubles (20 becomes 20.0); a stored NaN or infinity is
    // refused.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        throw ModelRecordError(std::string("the latency record's '") + key + "' is not a number");
    }
    return v.get<double>();
}

std::vector<std::string> twoGroups(const Json& record) {
    const Json between = record.value("between", Json::array());
    // An empty list means no group pair and is left to the caller to accept or refuse; one or
    // three names throw.
    if (!between.is_array() || (between.size() != 0 && between.size() != 2)) {
        throw ModelRecordError("the latency record's 'between' is not two group names");
    }
    std::vector<std::string> names;
    for (const Json& g : between) {
        if (!g.is_string()) throw ModelRecordError("the latency record's 'between' is not two group names");
        names.push_back(g.get<std::string>());
    }
    return names;
}

}  // namespace

nlohmann::ordered_json linkRecord(const LinkDelay& link) {
    // ordered_json keeps the keys in this order, so records list latency_ms, jitter_ms, jitter.
    nlohmann::ordered_json r{{"latency_ms", link.ms}, {"jitter_ms", link.jitterMs}, {"jitter", jitterName(link.jitter)}};
    // shape is written only for Pareto; when it is absent, the reader falls back to
    // DefaultParetoShape.
    if (link.jitter == Jitter::Pareto) r["shape"] = link.shape;
    return r;
}

LinkDelay linkFromRecord(const Json& record) {
    if (!record.is_object()) throw ModelRecordError("a latency record is no object");
    LinkDelay link;
    // latency_ms is the only required key; jitter_ms defaults to 0 and jitter to "uniform".
    link.ms = numberAt(record, "latency_ms", 0, true);
    link.jitterMs = numberAt(record, "jitter_ms", 0);
    const Json name = record.value("jitter", Json("uniform"));
    // A non-string jitter and a name jitterNamed does not know end in the same error.
    const auto jitter = name.is_string() ? jitterNamed(name.get<std::string>()) : std::nullopt;
    if (!jitter) throw ModelRecordError("the latency record's 'jitter' is no distribution the lab knows");
    link.jitter = *jitter;
    link.shape = numberAt(record, "shape", DefaultParetoShape);
    // Shape is checked only for Pareto: shape 1 under pareto throws, while shape 0.5 under uniform
    // passes unused.
    if (link.ms < 0 || link.jitterMs < 0 || (link.jitter == Jitter::Pareto && link.shape <= 1)) {
        throw ModelRecordError("the latency record holds a negative delay or a Pareto shape not above 1");
    }
    return link;
}

nlohmann::ordered_json modelRecord(const ModelDescription& m, const std::vector<Point>& points) {
    // The model record is the base link's record with more keys, so linkFromRecord on the whole
    // record reads the base link back.
    nlohmann::ordered_json model = linkRecord(m.base);
    model["in_order"] = m.inOrder;
    model["lateness_p99_ms"] = m.latenessP99Ms;
    nlohmann::ordered_json between = nlohmann::ordered_json::array();
    for (const ModelDescription::Between& b : m.between) {
        nlohmann::ordered_json e = linkRecord(b.link);
        // Each entry carries its own link keys plus the two group names.
        e["between"] = {b.a, b.b};
        between.push_back(e);
    }
    model["between"] = between;
    // Indexed by Place's integer value, so this order must match the enum's None, Plane, Regions,
    // File.
    static const char* const places[] = {"none", "plane", "regions", "file"};
    model["coordinates"] = places[static_cast<int>(m.place)];
    if (m.place != ModelDescription::Place::None) {
        model["factor_ms"] = m.factorMs;
        nlohmann::ordered_json at = nlohmann::ordered_json::array();
        for (const Point& p : points) at.push_back({p.x, p.y, p.height});
        model["points"] = at;
    }
    return model;
}

RecordedModel modelFromRecord(const Json& record) {
    RecordedModel r;
    ModelDescription& m = r.described;
    m.base = linkFromRecord(record);
    m.inOrder = record.value("in_order", false);
    // The description's own latenessP99Ms serves as the default when the key is absent.
    m.latenessP99Ms = numberAt(record, "lateness_p99_ms", m.latenessP99Ms);
    const Json between = record.value("between", Json::array());
    if (!between.is_array()) throw ModelRecordError("the latency record's 'between' is no list");
    for (const Json& e : between) {
        const std::vector<std::string> groups = twoGroups(e);
        // twoGroups lets an empty list through, which a between entry may not have.
        if (groups.size() != 2) throw ModelRecordError("a 'between' entry names no two groups");
        m.between.push_back({groups[0], groups[1], linkFromRecord(e)});
    }
    const Json place = record.value("coordinates", Json("none"));
    // A non-string value compares unequal to all four names and throws below.
    if (place != "none") {
        if (place != "plane" && place != "regions" && place != "file") {
            throw ModelRecordError("the latency record's 'coordinates' is none of none, plane, regions, file");
        }
        // The places are as the run drew or read them: given per node.
        m.place = ModelDescription::Place::File;
        // factor_ms is required once coordinates are used, so the fallback 1 never applies.
        m.factorMs = numberAt(record, "factor_ms", 1, true);
        const Json points = record.value("points", Json());
        if (!points.is_array()) throw ModelRecordError("the latency record has coordinates and no 'points'");
        for (const Json& p : points) {
            // Each point must be exactly three numbers, so [1, 2] or [1, 2, "h"] throws.
            if (!p.is_array() || p.size() != 3 || !p[0].is_number() || !p[1].is_number() || !p[2].is_number()) {
                throw ModelRecordError("a point of the latency record is not [x, y, height]");
            }
            r.points.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
        }
    }
    return r;
}

RecordedChange changeFromRecord(const Json& record) {
    RecordedChange c;
    c.change.link = linkFromRecord(record);
    const std::vector<std::string> groups = twoGroups(record);
    // With no 'between', change.between stays unset.
    if (groups.size() == 2) c.change.between = std::make_pair(groups[0], groups[1]);
    const double ms = numberAt(record, "ms", 0, true);
    // The cast truncates toward zero, so 12.9 becomes 12.
    c.ms = static_cast<int64_t>(ms);
    const Json step = record.value("step", Json(""));
    // A non-string step reads as empty rather than failing.
    c.step = step.is_string() ? step.get<std::string>() : "";
    return c;
}

}  // namespace palaver::lab::delay
