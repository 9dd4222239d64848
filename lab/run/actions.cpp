/*
 * Keeps every scenario step action in one table, with each action's key reader, TOML writer and
 * run handler, plus the tables that turn enums into words and back. makeStep gives a step the
 * fields variant of its action. The row's read function then fills and checks those fields through
 * Fields, failing through fail or failTable. The write functions emit the keys in the form read
 * takes back, leaving out values that read treats as absent. The handlers unpack the fields and
 * call the matching StepRunner operation. Only start, loss/partition/heal and latency can return
 * false and stop a run.
 */
#include "run/actions.h"

#include <algorithm>
#include <string_view>

#include "run/latency_fields.h"
#include "run/scenario_fields.h"

namespace palaver::lab {

namespace {

using Json = nlohmann::ordered_json;

// A name that, as a folder of tables/, would be another folder: it holds a
// slash, or is "." or "..".
bool leavesItsFolder(const std::string& name) {
    // Backslashes count as well. "a/b", "a\b", "." and ".." leave the folder; "x.y" does not.
    return name.find_first_of("/\\") != std::string::npos || name == "." || name == "..";
}

// --- reading each action's keys ---------------------------------------------

void readNothing(const Fields&, ScenarioStep&) {}

void readJoin(const Fields& f, ScenarioStep& st) {
    JoinFields& j = st.get<JoinFields>();
    if (auto v = f.string("mode")) {
        // The code relies on f.fail not returning, because *mode is read right after it.
        const auto mode = joinModeNamed(*v);
        if (!mode) f.fail("mode", "mode must be \"one-by-one\", \"burst\" or \"rate\"");
        j.mode = *mode;
    }
    // The range starts at 0.001, so rate stays 0 only when the key is absent; that is how mode =
    // "rate" without rate is caught below.
    if (auto v = f.number("rate", 0.001, 100000, " per s")) j.rate = *v;
    if (j.mode == JoinFields::Mode::Rate && j.rate <= 0) f.failTable("mode = \"rate\" needs rate");
}

void readLines(const Fields& f, ScenarioStep& st) {
    LinesFields& l = st.get<LinesFields>();
    if (auto v = f.number("rate", 0.001, 100000, " per s")) l.rate = *v;
    // count defaults to 1 when absent; 0 is accepted.
    l.count = static_cast<int>(f.integer("count", 0, 1000000).value_or(1));
}

// leave and crash: a count or a share, one of them.
void readCountOrShare(const Fields& f, ScenarioStep& st) {
    // Exactly one of the two: count = 3 gives count 3 and no share, share = 20 gives a share.
    // Neither fails the table, and both fail on share.
    CountFields& c = st.get<CountFields>();
    if (auto v = f.integer("count", 0, 1000000)) c.count = static_cast<int>(*v);
    c.share = f.percent("share");
    if (!f.has("count") && !c.share) f.failTable("step '" + st.name + "' needs count or share");
    if (f.has("count") && c.share) f.fail("share", "count and share do not go together");
}

void readRestart(const Fields& f, ScenarioStep& st) {
    // Without count, the step keeps CountFields' default count.
    if (auto v = f.integer("count", 0, 1000000)) st.get<CountFields>().count = static_cast<int>(*v);
}

void readDepart(const Fields& f, ScenarioStep& st) {
    DepartFields& d = st.get<DepartFields>();
    if (auto v = f.integer("leave", 0, 1000000)) d.leave = static_cast<int>(*v);
    if (auto v = f.integer("crash", 0, 1000000)) d.crash = static_cast<int>(*v);
}

// Two group names, or none when the key is left out.
std::vector<std::string> groupPair(const Fields& f, const char* key) {
    // An absent key gives an empty vector, which the writers take to mean no pair. A present key
    // must list exactly two names.
    auto v = f.strings(key);
    if (!v) return {};
    if (v->size() != 2) f.fail(key, std::string(key) + " names two groups");
    return *v;
}

void readLoss(const Fields& f, ScenarioStep& st) {
    LossFields& l = st.get<LossFields>();
    auto p = f.percent("percent");
    if (!p) f.failTable("a loss step needs percent");
    l.percent = *p;
    if (auto v = f.string("types")) {
        static constexpr std::string_view Letters = "NnXxBbDdLlS";
        // An empty string is refused, so empty types keeps meaning the key was absent, which
        // writeLoss relies on to leave it out.
        if (v->empty()) f.fail("types", "types names at least one datagram type letter (" + std::string(Letters) + ")");
        for (char c : *v) {
            if (Letters.find(c) == std::string_view::npos) {
                f.fail("types", "'" + std::string(1, c) + "' is no datagram type letter (" + std::string(Letters) + ")");
            }
        }
        // In the letters' own order, each once, whatever order the file gives.
        for (char c : Letters) {
            if (v->find(c) != std::string::npos) l.types.push_back(c);
        }
    }
    l.between = groupPair(f, "between");
}

void readPartition(const Fields& f, ScenarioStep& st) {
    // Partition needs its pair, while heal's groups stay optional and may be empty.
    st.get<GroupPairFields>().groups = groupPair(f, "groups");
    if (st.get<GroupPairFields>().groups.empty()) f.failTable("a partition needs groups = [A, B]");
}

void readHeal(const Fields& f, ScenarioStep& st) { st.get<GroupPairFields>().groups = groupPair(f, "groups"); }

void readSnapshot(const Fields& f, ScenarioStep& st) {
    SnapshotFields& s = st.get<SnapshotFields>();
    if (auto v = f.seconds("every", 0.01)) s.everyS = *v;
    if (auto v = f.string("until")) s.until = *v;
    if (auto v = f.string("as")) {
        // Both a set `as` and the fallback step name must work as one folder name under tables/.
        if (v->empty() || leavesItsFolder(*v)) f.fail("as", "'as' names a folder of tables/: no slash, not empty");
        s.as = *v;
    }
    // Without 'as' the step's own name is the folder of its tables, which
    // must stay inside tables/ as well.
    if (s.as.empty() && leavesItsFolder(st.name)) {
        f.fail("name", "a snapshot step without 'as' names its folder of tables/ by its name: no slash, not . or ..");
    }
}

void readChurn(const Fields& f, ScenarioStep& st) {
    ChurnModel& m = st.get<ChurnFields>().model;
    // The model defaults to exponential. An unknown name fails before the dereference below.
    const std::string model = f.string("model").value_or("exponential");
    const auto distribution = distributionNamed(model);
    if (!distribution) f.fail("model", "model must be \"exponential\", \"pareto\" or \"weibull\"");
    m.distribution = *distribution;
    auto mean = f.seconds("mean", 0.001);
    if (!mean) f.failTable("a churn step needs mean (seconds)");
    m.meanS = *mean;
    // Pareto and Weibull need shape. The exponential model refuses shape, so writeChurn can leave
    // it out for that model and still read back the same.
    if (m.distribution != ChurnModel::Distribution::Exponential) {
        auto shape = f.number("shape", 0.01, 100);
        if (!shape) f.failTable("model = \"" + model + "\" needs shape");
        if (m.distribution == ChurnModel::Distribution::Pareto && *shape <= 1) {
            f.fail("shape", "a Pareto shape must be above 1 for the mean to exist");
        }
        m.shape = *shape;
    } else if (f.has("shape")) {
        f.fail("shape", "the exponential model has no shape");
    }
    // crash_share defaults to 0 and rejoin to false. pause keeps ChurnModel's own default when
    // absent.
    m.crashShare = f.percent("crash_share").value_or(0);
    m.rejoin = f.boolean("rejoin").value_or(false);
    m.pauseS = f.seconds("pause", 0.001).value_or(m.pauseS);
    auto duration = f.seconds("duration", 0.001);
    if (!duration) f.failTable("a churn step needs duration (seconds)");
    m.durationS = *duration;
}

void readLatency(const Fields& f, ScenarioStep& st) {
    LatencyFields& l = st.get<LatencyFields>();
    l.link = readLinkDelay(f, true);
    l.between = groupPair(f, "between");
}

// --- writing them back --------------------------------------------------------

std::string writeNothing(const ScenarioStep&) { return ""; }

// Rate 0 stands for an unset rate (read only stores values of 0.001 and up), so no line is written
// for it.
std::string rateLine(double rate) { return rate > 0 ? "rate = " + tomlNumber(rate) + "\n" : ""; }

std::string writeJoin(const ScenarioStep& st) {
    const JoinFields& j = st.get<JoinFields>();
    std::string t;
    // Only a mode other than one-by-one is written out.
    if (j.mode != JoinFields::Mode::OneByOne) t += "mode = " + tomlQuoted(joinModeName(j.mode)) + "\n";
    return t + rateLine(j.rate);
}

std::string writeLines(const ScenarioStep& st) {
    const LinesFields& l = st.get<LinesFields>();
    // count is always written, including the default of 1.
    return rateLine(l.rate) + "count = " + std::to_string(l.count) + "\n";
}

std::string writeCount(const ScenarioStep& st) {
    const CountFields& c = st.get<CountFields>();
    std::string t;
    // count is written when it is positive or when there is no share. Count 0 with share 25 writes
    // only share; count 0 without a share writes "count = 0", so readCountOrShare still finds one
    // of the two.
    if (c.count > 0 || !c.share) t += "count = " + std::to_string(c.count) + "\n";
    if (c.share) t += "share = " + tomlNumber(*c.share) + "\n";
    return t;
}

std::string writeDepart(const ScenarioStep& st) {
    const DepartFields& d = st.get<DepartFields>();
    // Both keys are always written, zeros included.
    return "leave = " + std::to_string(d.leave) + "\ncrash = " + std::to_string(d.crash) + "\n";
}

std::string writeLoss(const ScenarioStep& st) {
    const LossFields& l = st.get<LossFields>();
    std::string t = "percent = " + tomlNumber(l.percent) + "\n";
    // between and types are written only when set, matching read, which leaves them empty when
    // their keys are absent.
    if (!l.between.empty()) t += "between = " + tomlStrings(l.between) + "\n";
    if (!l.types.empty()) t += "types = " + tomlQuoted(l.types) + "\n";
    return t;
}

std::string writeLatency(const ScenarioStep& st) {
    const LatencyFields& l = st.get<LatencyFields>();
    std::string t = linkDelayToml(l.link);
    if (!l.between.empty()) t += "between = " + tomlStrings(l.between) + "\n";
    return t;
}

std::string writeGroupPair(const ScenarioStep& st) {
    const GroupPairFields& g = st.get<GroupPairFields>();
    // A heal without groups writes no key.
    return g.groups.empty() ? "" : "groups = " + tomlStrings(g.groups) + "\n";
}

std::string writeSnapshot(const ScenarioStep& st) {
    const SnapshotFields& s = st.get<SnapshotFields>();
    std::string t;
    if (!s.as.empty()) t += "as = " + tomlQuoted(s.as) + "\n";
    // everyS 0 means unset, since read accepts only 0.01 and up.
    if (s.everyS > 0) t += "every = " + tomlNumber(s.everyS) + "\n";
    if (!s.until.empty()) t += "until = " + tomlQuoted(s.until) + "\n";
    return t;
}

std::string writeChurn(const ScenarioStep& st) {
    const ChurnModel& m = st.get<ChurnFields>().model;
    // Churn writes every key, defaults included, except shape for the exponential model.
    std::string t = "model = " + tomlQuoted(distributionName(m.distribution)) + "\nmean = " + tomlNumber(m.meanS) + "\n";
    if (m.distribution != ChurnModel::Distribution::Exponential) t += "shape = " + tomlNumber(m.shape) + "\n";
    return t + "crash_share = " + tomlNumber(m.crashShare) + "\nrejoin = " + (m.rejoin ? "true" : "false") +
           "\npause = " + tomlNumber(m.pauseS) + "\nduration = " + tomlNumber(m.durationS) + "\n";
}

// --- the handlers -------------------------------------------------------------

bool runStart(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) { return r.startGroup(st, record); }
// Of all the handlers, only runChurn uses the step index.
bool runJoin(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    r.joinGroup(st, st.get<JoinFields>(), record);
    return true;
}
bool runLines(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    r.typeLines(st, st.get<LinesFields>(), record);
    return true;
}
bool runLeave(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    // leave fills the leave slot and leaves crash empty; runCrash does the reverse.
    r.depart(st, Departures{st.get<CountFields>(), {}}, record);
    return true;
}
bool runCrash(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    r.depart(st, Departures{{}, st.get<CountFields>()}, record);
    return true;
}
bool runDepart(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    const DepartFields& d = st.get<DepartFields>();
    // depart carries two plain counts and no shares.
    r.depart(st, Departures{CountFields{d.leave, std::nullopt}, CountFields{d.crash, std::nullopt}}, record);
    return true;
}
bool runRestart(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    r.restart(st, st.get<CountFields>(), record);
    return true;
}
// loss, partition and heal share this handler; changeNetwork reads the step's own fields.
bool runNetwork(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) { return r.changeNetwork(st, record); }
// A snapshot writes nothing into the step's record.
bool runSnapshot(StepRunner& r, const ScenarioStep& st, std::size_t, Json&) {
    r.snapshot(st, st.get<SnapshotFields>());
    return true;
}
bool runLatency(StepRunner& r, const ScenarioStep& st, std::size_t, Json& record) {
    return r.changeLatency(st, st.get<LatencyFields>(), record);
}
bool runWait(StepRunner&, const ScenarioStep&, std::size_t, Json&) { return true; }
bool runChurn(StepRunner& r, const ScenarioStep& st, std::size_t index, Json& record) {
    r.startChurn(st, st.get<ChurnFields>().model, index, record);
    return true;
}

}  // namespace

const std::vector<ActionInfo>& actionTable() {
    // Built once on first call. Columns: action, name, own keys, takesGroup, needsRules, read,
    // write, run. Only loss and partition have needsRules; heal does not. Every action with
    // takesGroup lists "group" among its keys.
    static const std::vector<ActionInfo> table = {
        {StepAction::Start, "start", {"group"}, true, false, readNothing, writeNothing, runStart},
        {StepAction::Join, "join", {"group", "mode", "rate"}, true, false, readJoin, writeJoin, runJoin},
        {StepAction::Lines, "lines", {"group", "count", "rate"}, true, false, readLines, writeLines, runLines},
        {StepAction::Leave, "leave", {"group", "count", "share"}, true, false, readCountOrShare, writeCount, runLeave},
        {StepAction::Crash, "crash", {"group", "count", "share"}, true, false, readCountOrShare, writeCount, runCrash},
        {StepAction::Depart, "depart", {"group", "leave", "crash"}, true, false, readDepart, writeDepart, runDepart},
        {StepAction::Restart, "restart", {"group", "count"}, true, false, readRestart, writeCount, runRestart},
        {StepAction::Loss, "loss", {"percent", "between", "types"}, false, true, readLoss, writeLoss, runNetwork},
        {StepAction::Partition, "partition", {"groups"}, false, true, readPartition, writeGroupPair, runNetwork},
        {StepAction::Heal, "heal", {"groups"}, false, false, readHeal, writeGroupPair, runNetwork},
        {StepAction::Latency,
         "latency",
         {"ms", "jitter_ms", "jitter", "shape", "between"},
         false,
         false,
         readLatency,
         writeLatency,
         runLatency},
        {StepAction::Snapshot, "snapshot", {"as", "every", "until"}, false, false, readSnapshot, writeSnapshot, runSnapshot},
        {StepAction::Wait, "wait", {}, false, false, readNothing, writeNothing, runWait},
        {StepAction::Churn,
         "churn",
         {"group", "model", "mean", "shape", "crash_share", "rejoin", "pause", "duration"},
         true,
         false,
         readChurn,
         writeChurn,
         runChurn},
    };
    return table;
}

const ActionInfo& actionInfo(StepAction action) {
    const std::vector<ActionInfo>& table = actionTable();
    // Relies on every StepAction having a row; an action without one would dereference the end
    // iterator.
    return *std::find_if(table.begin(), table.end(), [&](const ActionInfo& a) { return a.action == action; });
}

const ActionInfo* actionNamed(std::string_view name) {
    for (const ActionInfo& a : actionTable()) {
        // The name must match exactly, case included; unknown names give nullptr.
        if (name == a.name) return &a;
    }
    return nullptr;
}

const std::vector<std::string>& commonStepKeys() {
    static const std::vector<std::string> keys = {"name", "do", "at", "after", "when", "members", "of", "within"};
    return keys;
}

// --- steps and the words for their enums -------------------------------------

ScenarioStep makeStep(const std::string& name, StepAction action) {
    // Each action gets the variant alternative its read, write and run functions take with
    // get<T>(); several actions share CountFields or GroupPairFields.
    ScenarioStep st;
    st.name = name;
    st.action = action;
    switch (action) {
    case StepAction::Start:
    case StepAction::Wait:
        st.fields = NoFields{};
        break;
    case StepAction::Join:
        st.fields = JoinFields{};
        break;
    case StepAction::Lines:
        st.fields = LinesFields{};
        break;
    case StepAction::Leave:
    case StepAction::Crash:
    case StepAction::Restart:
        st.fields = CountFields{};
        break;
    case StepAction::Depart:
        st.fields = DepartFields{};
        break;
    case StepAction::Loss:
        st.fields = LossFields{};
        break;
    case StepAction::Partition:
    case StepAction::Heal:
        st.fields = GroupPairFields{};
        break;
    case StepAction::Snapshot:
        st.fields = SnapshotFields{};
        break;
    case StepAction::Churn:
        st.fields = ChurnFields{};
        break;
    case StepAction::Latency:
        st.fields = LatencyFields{};
        break;
    }
    return st;
}

// A snapshot with `as` uses it, and every other step uses its name. The returned reference lives
// as long as the step.
const std::string& ScenarioStep::snapshotName() const {
    const auto* s = std::get_if<SnapshotFields>(&fields);
    return s && !s->as.empty() ? s->as : name;
}

namespace {

template <typename E>
struct Word {
    E value;
    const char* name;
};

template <typename E, std::size_t N>
const char* wordOf(const Word<E> (&words)[N], E value) {
    for (const Word<E>& w : words) {
        if (w.value == value) return w.name;
    }
    return "";
}

template <typename E, std::size_t N>
std::optional<E> valueOf(const Word<E> (&words)[N], const std::string& name) {
    for (const Word<E>& w : words) {
        if (name == w.name) return w.value;
    }
    return std::nullopt;
}

// Each value appears once, so the lookups in both directions are unambiguous.
constexpr Word<Expectation::Check> Checks[] = {{Expectation::Check::Delivery, "delivery"},
                                               {Expectation::Check::Joins, "joins"},
                                               {Expectation::Check::Ring, "ring"},
                                               {Expectation::Check::DanglingNext, "dangling_next"},
                                               {Expectation::Check::Components, "components"}};
constexpr Word<ChurnModel::Distribution> Distributions[] = {{ChurnModel::Distribution::Exponential, "exponential"},
                                                            {ChurnModel::Distribution::Pareto, "pareto"},
                                                            {ChurnModel::Distribution::Weibull, "weibull"}};
constexpr Word<JoinFields::Mode> JoinModes[] = {{JoinFields::Mode::OneByOne, "one-by-one"},
                                                {JoinFields::Mode::Burst, "burst"},
                                                {JoinFields::Mode::Rate, "rate"}};

}  // namespace

const char* checkName(Expectation::Check check) { return wordOf(Checks, check); }
std::optional<Expectation::Check> checkNamed(const std::string& name) { return valueOf(Checks, name); }
const char* distributionName(ChurnModel::Distribution d) { return wordOf(Distributions, d); }
std::optional<ChurnModel::Distribution> distributionNamed(const std::string& name) {
    return valueOf(Distributions, name);
}
const char* joinModeName(JoinFields::Mode mode) { return wordOf(JoinModes, mode); }
std::optional<JoinFields::Mode> joinModeNamed(const std::string& name) { return valueOf(JoinModes, name); }

}  // namespace palaver::lab
