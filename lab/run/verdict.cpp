/*
 * Turns a run's expectations into a pass or fail record and prints it, along with a run summary.
 * verdict sends each expectation through check to a checker that reads the run's facts (the lines,
 * the join outcomes, or the health at a named snapshot or at the end) and fills an Outcome. Each
 * Outcome becomes one JSON row, and the run passes only if every row passes. markValidity adds a
 * validity flag and its reasons, and printVerdict prints those reasons followed by a table of the
 * checks. printSummary tallies the slots' lives and prints the joins, lines, churn, network
 * changes and the time and memory of the phases.
 */
#include "run/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analyze/figures.h"
#include "node.h"

namespace palaver::lab {

namespace {

using Json = nlohmann::ordered_json;

// Prints one decimal and a space before the percent sign, so 50 becomes "50.0 %".
std::string percentText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", v);
    return text;
}

// Percent bounds keep one decimal and other bounds are rounded to whole numbers. Two bounds read
// as a range "a to b", one bound as ">=" or "<=", and no bound gives "". So a percent atLeast of
// 95 reads ">= 95.0 %".
std::string boundText(const Expectation& e, bool percent) {
    auto one = [&](double v) { return percent ? percentText(v) : std::to_string(std::llround(v)); };
    if (e.atLeast && e.atMost) return one(*e.atLeast) + " to " + one(*e.atMost);
    if (e.atLeast) return ">= " + one(*e.atLeast);
    if (e.atMost) return "<= " + one(*e.atMost);
    return "";
}

// The 1e-9 slack lets a value that equals a bound, apart from floating-point error, count as
// within it. A bound that is not set places no limit.
bool within(const Expectation& e, double v) {
    const double slack = 1e-9;
    return (!e.atLeast || v + slack >= *e.atLeast) && (!e.atMost || v - slack <= *e.atMost);
}

// One check's outcome before it goes into the record.
struct Outcome {
    std::string expected;
    // This default text stays, and pass stays false, when nothing could be measured, so such a
    // check fails.
    std::string measured = "nothing to measure";
    Json value;  // none: nothing measured
    bool pass = false;
};

Outcome checkDelivery(const Expectation& e, const VerdictFacts& facts) {
    Outcome o;
    o.expected = "every line " + boundText(e, true) + " of the live nodes";
    // Only the lines of the expectation's steps are measured, and the worst line decides the
    // result. With no such line, the check fails with "nothing to measure".
    if (const auto d = lowestDelivery(facts.lines, e.steps)) {
        o.measured = "lowest " + percentText(d->lowest) + " over " + std::to_string(d->lines) + " lines";
        o.pass = within(e, d->lowest);
        o.value = d->lowest;
    }
    return o;
}

Outcome checkJoins(const Expectation& e, const VerdictFacts& facts) {
    Outcome o;
    o.expected = boundText(e, true) + " of the joins completed";
    const JoinFigure j = joinFigure(facts.joins);
    // The check is skipped when no join was tried, which avoids a division by zero. For example, 9
    // joined of 12 tried gives 75.0 %.
    if (j.tried > 0) {
        const double share = 100.0 * j.joined / j.tried;
        o.measured = percentText(share) + " (" + std::to_string(j.joined) + " of " + std::to_string(j.tried) + ")";
        o.pass = within(e, share);
        o.value = share;
    }
    return o;
}

Outcome checkRing(const Expectation& e, const VerdictFacts& facts) {
    Outcome o;
    o.expected = "ring intact at " + e.snapshot;
    // When no health is found for the named snapshot, or it is not an object, the check fails.
    const Json* h = healthAt(facts, e.snapshot);
    if (h && h->is_object()) {
        o.pass = (*h)["ring_intact"].get<bool>();
        // A broken ring reports its cycle count and its dangling-next count from the same health.
        o.measured = o.pass ? "intact" : "broken (" + std::to_string((*h)["ring_cycles"].get<int>()) + " cycles, " + std::to_string((*h)["dangling_next"].get<int>()) + " dangling next)";
        o.value = o.pass;
    }
    return o;
}

// dangling_next and components: a count in the health, within its bounds.
Outcome checkCount(const Expectation& e, const VerdictFacts& facts) {
    Outcome o;
    // The check's name also serves as the key of the count read from the health object.
    const char* field = checkName(e.check);
    o.expected = std::string(field) + " " + boundText(e, false) + " at " + e.snapshot;
    const Json* h = healthAt(facts, e.snapshot);
    if (h && h->is_object()) {
        const double v = (*h)[field].get<double>();
        o.measured = std::to_string(std::llround(v));
        o.pass = within(e, v);
        o.value = v;
    }
    return o;
}

Outcome check(const Expectation& e, const VerdictFacts& facts) {
    switch (e.check) {
    case Expectation::Check::Delivery:
        return checkDelivery(e, facts);
    case Expectation::Check::Joins:
        return checkJoins(e, facts);
    case Expectation::Check::Ring:
        return checkRing(e, facts);
    case Expectation::Check::DanglingNext:
    // These two checks leave the switch and fall through to checkCount. So would any check value
    // not listed here.
    case Expectation::Check::Components:
        break;
    }
    return checkCount(e, facts);
}

}  // namespace

// The analyzer's own figures (analyze/figures.h), so that the verdict, the
// report and the sweep count alike.
std::optional<DeliveryFigure> lowestDelivery(const Json& lines, const std::vector<std::string>& steps) {
    const PolledDelivery d = polledDelivery(lines, steps);
    // There is no figure when the polled delivery has no worst percentage, for example when no
    // line matched the steps.
    if (!d.worstPercent) return std::nullopt;
    return DeliveryFigure{*d.worstPercent, d.lines};
}

JoinFigure joinFigure(const std::vector<JoinOutcome>& joins) {
    JoinCount c;
    // Outcomes are counted through the same text the analyzer uses. "Tried" is joined plus failed,
    // so outcomes counted as neither are left out of the share.
    for (JoinOutcome join : joins) c.add(joinText(join));
    return JoinFigure{static_cast<int>(c.joined), static_cast<int>(c.joined + c.failed)};
}

const Json* healthAt(const VerdictFacts& facts, const std::string& name) {
    // The name "end" starts with the end-of-run health, but a snapshot with the same name replaces
    // it. When names repeat, the last matching snapshot wins. An unknown name gives null.
    const Json* h = name == "end" ? &facts.endHealth : nullptr;
    for (const Json& snap : facts.snapshots) {
        if (snap["name"] == name) h = &snap["health"];
    }
    return h;
}

Json verdict(const std::vector<Expectation>& expectations, const VerdictFacts& facts) {
    Json checks = Json::array();
    bool passed = true;
    for (const Expectation& e : expectations) {
        const Outcome o = check(e, facts);
        Json c = Json{{"name", e.name}, {"check", checkName(e.check)}, {"expected", o.expected}};
        // A row with nothing measured has no "value" key at all.
        if (!o.value.is_null()) c["value"] = o.value;
        c["measured"] = o.measured;
        c["pass"] = o.pass;
        // The run passes only if every check passes, so an empty expectation list passes.
        passed = passed && o.pass;
        checks.push_back(c);
    }
    return Json{{"passed", passed}, {"checks", checks}};
}

void markValidity(Json& v, const std::vector<std::string>& reasons) {
    // The run is valid exactly when there are no reasons, and the reasons are always written, even
    // as an empty array.
    v["valid"] = reasons.empty();
    v["invalid_reasons"] = reasons;
}

void printVerdict(const Json& v) {
    // Column widths start at the header lengths ("check" has 5 characters, "expected" and
    // "measured" have 8) and grow to fit the longest cell.
    std::size_t wide[3] = {5, 8, 8};
    for (const Json& c : v["checks"]) {
        wide[0] = std::max(wide[0], c["name"].get<std::string>().size());
        wide[1] = std::max(wide[1], c["expected"].get<std::string>().size());
        wide[2] = std::max(wide[2], c["measured"].get<std::string>().size());
    }
    auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("  %-*s  %-*s  %-*s  %s\n", static_cast<int>(wide[0]), a.c_str(), static_cast<int>(wide[1]),
                    b.c_str(), static_cast<int>(wide[2]), c.c_str(), d.c_str());
    };
    // A verdict with no "valid" key counts as valid. The invalid reasons come first, and the table
    // still follows when there are checks.
    if (v.contains("valid") && !v["valid"].get<bool>()) {
        std::printf("verdict: the run is INVALID, its checks are no result:\n");
        for (const Json& reason : v["invalid_reasons"]) std::printf("  %s\n", reason.get<std::string>().c_str());
    }
    if (v["checks"].empty()) return;
    std::printf("verdict: %s\n", v["passed"].get<bool>() ? "every check passed" : "a check failed");
    row("check", "expected", "measured", "result");
    for (const Json& c : v["checks"]) {
        row(c["name"], c["expected"], c["measured"], c["pass"].get<bool>() ? "pass" : "FAIL");
    }
}

// ---------------------------------------------------------------------------
// The summary

double highestLoss(const Scenario& scenario) {
    // Only loss steps with an empty "between" list are counted. The result is the highest such
    // percent, or 0 when there are none.
    double loss = 0;
    for (const ScenarioStep& st : scenario.steps) {
        if (st.action == StepAction::Loss && st.get<LossFields>().between.empty()) {
            loss = std::max(loss, st.get<LossFields>().percent);
        }
    }
    return loss;
}

namespace {

struct LifeTally {
    int joined = 0;
    int failed = 0;
    int left = 0;
    int crashed = 0;
    int forced = 0;
    int inRing = 0;
    int restarted = 0;
};

LifeTally tallyLives(const std::vector<Slot>& slots) {
    LifeTally t;
    JoinCount joins;
    for (const Slot& slot : slots) {
        for (const Life& n : slot.lives) {
            joins.add(joinText(n.join));
            // A failed join still counts here if its state shows it got into the ring as a
            // newcomer.
            t.inRing += n.join == JoinOutcome::Failed && n.joinState == JoinedAsNewcomer;
            t.left += n.fate == Fate::Left;
            t.crashed += n.fate == Fate::Crashed;
            t.forced += n.stopForced;
            // Every life numbered above 1 is counted as a restart.
            t.restarted += n.number > 1;
        }
    }
    t.joined = static_cast<int>(joins.joined);
    t.failed = static_cast<int>(joins.failed);
    return t;
}

void printLines(const Json& lines) {
    int reachedAll = 0;
    // A line reached every live node when its accepted_by count equals its live_nodes count.
    for (const Json& line : lines) reachedAll += line["accepted_by"] == line["live_nodes"];
    std::printf("lines: %zu typed, %d reached every live node", lines.size(), reachedAll);
    if (const auto mean = polledDelivery(lines).meanPercent) {
        std::printf("; a line reached %.1f %% of the live nodes on average", *mean);
    }
    std::printf("\n");
}

void printPhases(const Json& phases, int64_t wallMs, int64_t computerMs) {
    std::printf("phases:");
    for (const Json& p : phases) {
        std::printf(" %s %.2f s", p["name"].get<std::string>().c_str(),
                    static_cast<double>(p["end_ms"].get<int64_t>() - p["start_ms"].get<int64_t>()) / 1000.0);
    }
    // The CPU and peak-memory totals are read from the last phase, so phases must hold at least
    // one entry.
    const Json& last = phases.back();
    // A computerMs of zero or more means wallMs is virtual time and computerMs is the real wall
    // time. A negative computerMs prints the real-run line, with the lab thread's own CPU time.
    if (computerMs >= 0) {
        std::printf("\nlab: %.2f s of virtual time in %.2f s wall, %.2f s CPU, peak resident %.1f MiB\n",
                    static_cast<double>(wallMs) / 1000.0, static_cast<double>(computerMs) / 1000.0,
                    static_cast<double>(last["cpu_ms"].get<int64_t>()) / 1000.0,
                    static_cast<double>(last["peak_rss_kib"].get<int64_t>()) / 1024.0);
        return;
    }
    std::printf("\nlab: %.2f s wall, %.2f s CPU (%.2f s of it watching the nodes), peak resident %.1f MiB\n",
                static_cast<double>(wallMs) / 1000.0, static_cast<double>(last["cpu_ms"].get<int64_t>()) / 1000.0,
                static_cast<double>(last["lab_thread_cpu_ms"].get<int64_t>()) / 1000.0,
                static_cast<double>(last["peak_rss_kib"].get<int64_t>()) / 1024.0);
}

}  // namespace

void printSummary(const SummaryFacts& f, const std::vector<Slot>& slots, const Json& lines, const Json& phases,
                  std::size_t networkChanges) {
    const LifeTally t = tallyLives(slots);
    // Any network name other than the three listed is described as the host's network.
    const char* network = f.network == "namespace"   ? "a private"
                          : f.network == "shared"    ? "the ranks' shared"
                          : f.network == "simulated" ? "a simulated"
                                                     : "the host's";
    std::printf("palaver-lab %s: %d nodes on %s network, loss %g %%, seed %llu, folder %s\n",
                f.mode == "sim" ? "sim" : "run", f.nodes, network,
                f.loss, static_cast<unsigned long long>(f.seed),
                f.folder.c_str());
    // Without a contact, the note records that the first node is not counted, since it had no node
    // to join.
    std::printf("joins: %d joined, %d failed%s%s\n", t.joined, t.failed, f.contact ? "" : " (and the first node)",
                t.joined == 0 && t.failed > 0 ? "; no join completed" : "");
    if (t.inRing > 0) {
        std::printf("       %d of the failed joins reached the ring (JoinState 1) but their greeting never came back\n",
                    t.inRing);
    }
    printLines(lines);
    // The churn line appears only when some life left or crashed.
    if (t.left + t.crashed > 0) std::printf("churn: %d left, %d crashed, %d restarted\n", t.left, t.crashed, t.restarted);
    if (networkChanges > 0) std::printf("network: %zu changes\n", networkChanges);
    if (t.forced > 0) std::printf("stop: %d nodes did not stop in time and were ended without a report\n", t.forced);
    printPhases(phases, f.wallMs, f.computerMs);
}

}  // namespace palaver::lab
