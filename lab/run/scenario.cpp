// Scenario files: read with toml++, checked key by key, every fault one line
// with its place; and the default scenario the run command's flags stand for.
#include "run/scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "run/actions.h"
#include "run/limits.h"
#include "run/latency_fields.h"
#include "run/scenario_fields.h"
#include "run/seeds.h"

namespace palaver::lab {

namespace {

// Returns the node as a table, or throws a ScenarioError with the node's place; `what` names the
// table as written, e.g. "[nodes]" or "each [[step]]".
const toml::table& tableAt(const toml::node& n, const std::string& file, const std::string& what) {
    const toml::table* t = n.as_table();
    if (!t) throw ScenarioError(placeOf(file, n.source()) + ": " + what + " must be a table");
    return *t;
}

// Collects the tables of an array of tables under `key`. A missing key gives an empty list, so a
// file without [[step]] has no steps. A plain table [step] or a value is not an array and is
// refused with the hint to write [[step]]. Every element must itself be a table.
std::vector<const toml::table*> tablesOf(const toml::table& root, const std::string& key, const std::string& file) {
    std::vector<const toml::table*> out;
    const toml::node* n = root.get(key);
    if (!n) return out;
    const toml::array* a = n->as_array();
    if (!a) throw ScenarioError(placeOf(file, n->source()) + ": '" + key + "' must be written [[" + key + "]]");
    for (const toml::node& e : *a) out.push_back(&tableAt(e, file, "each [[" + key + "]]"));
    return out;
}

// Every fault that concerns more than one key, with the place of the key
// that names it.
// The places of keys that name other things, for the checks across keys:
// "STEP.KEY" and "expectK[.KEY]" -> file:line:column.
using Places = std::map<std::string, std::string>;

// A key that was never written, such as a group left at its default "all", has no recorded place,
// so the fault falls back to the place of the whole step or file.
std::string placeOr(const Places& places, const std::string& key, const std::string& fallback) {
    auto it = places.find(key);
    return it == places.end() ? fallback : it->second;
}

// The groups a step names: its group, the group its trigger counts, the two
// of a loss between groups or of a partition.
void checkStepGroups(const Scenario& s, const ScenarioStep& st, const Places& places) {
    // Throws when no group has `name`. The place is that of the key that wrote the name
    // ("STEP.KEY", recorded by readStep), else the step's own place when the key was left out.
    auto knownGroup = [&](const std::string& name, const char* key) {
        if (!s.group(name)) {
            throw ScenarioError(placeOr(places, st.name + "." + key, st.place) + ": step '" + st.name +
                                "' names the unknown group '" + name + "'");
        }
    };
    // Every step has a group, "all" by default, so this check runs for each step.
    knownGroup(st.group, "group");
    // Only a members trigger counts a group; at, after and quiet triggers carry none.
    if (st.trigger.kind == Trigger::Kind::Members) knownGroup(st.trigger.group, "of");
    // A step keeps its action's fields in a variant; get_if yields them only for the matching
    // action and null for any other.
    if (const auto* loss = std::get_if<LossFields>(&st.fields)) {
        for (const std::string& g : loss->between) knownGroup(g, "between");
    }
    if (const auto* pair = std::get_if<GroupPairFields>(&st.fields)) {
        for (const std::string& g : pair->groups) knownGroup(g, "groups");
    }
    if (const auto* latency = std::get_if<LatencyFields>(&st.fields)) {
        for (const std::string& g : latency->between) knownGroup(g, "between");
        // The nodes' delays are made inside their private network, which host_network and a
        // contact both leave, so any latency step is refused there.
        if (s.hostNetwork || !s.contact.empty()) {
            throw ScenarioError(st.place + ": step '" + st.name +
                                "': a latency needs the nodes' private network (not host_network, not a contact)");
        }
    }
}

// Checks step i against the whole scenario: the groups it names, an `until` that must name a step
// after it, and an action that needs network rules while the nodes run outside their private
// network.
void checkStepReferences(const Scenario& s, std::size_t i, const Places& places) {
    const ScenarioStep& st = s.steps[i];
    checkStepGroups(s, st, places);
    const auto* snapshot = std::get_if<SnapshotFields>(&st.fields);
    // An empty `until` is a snapshot with no end step, which needs no check.
    if (snapshot && !snapshot->until.empty()) {
        bool later = false;
        // Only steps after i are searched, so `until` naming the step itself or an earlier one
        // fails: with steps [a, s (until = "a"), b], s fails, while until = "b" passes.
        for (std::size_t j = i + 1; j < s.steps.size(); ++j) later = later || s.steps[j].name == snapshot->until;
        if (!later) {
            throw ScenarioError(placeOr(places, st.name + ".until", st.place) + ": step '" + st.name + "' runs until '" +
                                snapshot->until + "', which is not a later step");
        }
    }
    if (actionInfo(st.action).needsRules && (s.hostNetwork || !s.contact.empty())) {
        throw ScenarioError(st.place + ": step '" + st.name + "' (" + actionName(st.action) +
                            ") needs the private network namespace, which host_network and contact leave");
    }
}

// Checks expectation k: every step it names exists, and its snapshot is "end" or the name of a
// snapshot step taken once.
void checkExpectReferences(const Scenario& s, std::size_t k, const std::set<std::string>& stepNames,
                           const Places& places) {
    const Expectation& e = s.expectations[k];
    // The same "expectK" key that readExpectation recorded places under, K being the 0-based
    // index.
    const std::string key = "expect" + std::to_string(k);
    // Falls back to the scenario's source when no place was recorded for this expectation.
    const std::string at = placeOr(places, key, s.source);
    for (const std::string& name : e.steps) {
        if (stepNames.count(name)) continue;
        std::string fault = placeOr(places, key + ".steps", at);
        fault += ": expectation '" + e.name + "' names the unknown step '";
        fault += name + "'";
        throw ScenarioError(fault);
    }
    // "end" is the state at the end of the run and needs no snapshot step.
    if (e.snapshot == "end") return;
    bool found = false;
    bool periodic = false;
    for (const ScenarioStep& st : s.steps) {
        // A step takes this snapshot when it is a snapshot step whose snapshotName() equals the
        // expectation's `snapshot`.
        const bool takes = st.action == StepAction::Snapshot && st.snapshotName() == e.snapshot;
        found = found || takes;
        // A snapshot with everyS above zero is periodic; one periodic match is enough to refuse
        // the name below, even when another step takes it once.
        periodic = periodic || (takes && st.get<SnapshotFields>().everyS > 0);
    }
    // A periodic snapshot's takes are NAME-1, NAME-2, ...: none of them is
    // NAME, so the check would have nothing to measure.
    if (periodic) {
        throw ScenarioError(placeOr(places, key + ".snapshot", at) + ": expectation '" + e.name +
                            "' names the periodic snapshot '" + e.snapshot + "', whose takes are '" + e.snapshot +
                            "-1', '" + e.snapshot + "-2', ...; name a snapshot taken once");
    }
    if (!found) {
        throw ScenarioError(placeOr(places, key + ".snapshot", at) + ": expectation '" + e.name + "' names '" +
                            e.snapshot + "', which no snapshot step takes (or \"end\")");
    }
}

// Every fault that concerns more than one key, with the place of the key
// that names it.
void checkReferences(const Scenario& s, const Places& places) {
    // The names are gathered once so each expectation looks its steps up in a set.
    std::set<std::string> stepNames;
    for (const ScenarioStep& st : s.steps) stepNames.insert(st.name);
    // Steps are checked before expectations and in file order, so the first faulty step in the
    // file is the one reported.
    for (std::size_t i = 0; i < s.steps.size(); ++i) checkStepReferences(s, i, places);
    for (std::size_t k = 0; k < s.expectations.size(); ++k) checkExpectReferences(s, k, stepNames, places);
}

}  // namespace

// Linear search returning the first match. The pointer is into `groups`, so it stays valid only
// until that vector grows.
const ScenarioGroup* Scenario::group(const std::string& name) const {
    for (const ScenarioGroup& g : groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

// True when any step's action is marked in the action table as needing network rules.
bool Scenario::needsNetworkRules() const {
    return std::any_of(steps.begin(), steps.end(),
                       [](const ScenarioStep& s) { return actionInfo(s.action).needsRules; });
}

// A holder is needed when the latency model reports delays, when it keeps order, or when any step
// changes the latency during the run.
bool Scenario::needsHolder() const {
    return latency.delays() || latency.inOrder ||
           std::any_of(steps.begin(), steps.end(), [](const ScenarioStep& s) { return s.action == StepAction::Latency; });
}

// Copies each group's resolved members by name, so it is meaningful only after resolveGroups has
// run.
delay::GroupMembers Scenario::groupMembers() const {
    delay::GroupMembers members;
    for (const ScenarioGroup& g : groups) members[g.name] = g.members;
    return members;
}

namespace {

// "" when every group resolves, else what is wrong with the first that does not.
std::string resolveGroupMembers(Scenario& s) {
    // The generator comes from the scenario's seed and the Groups choice, so one seed draws the
    // same share members on every resolve.
    std::mt19937_64 random = generatorFor(s.seed, Choice::Groups);
    // One flag per node, set for nodes of every group but "all", so that a rest group takes just
    // the nodes no earlier group named.
    std::vector<char> named(static_cast<std::size_t>(s.nodes), 0);
    // Groups resolve in declaration order: a share draws from the members already resolved for its
    // `of` group, and a rest takes what the groups before it left.
    for (ScenarioGroup& g : s.groups) {
        // Each call recomputes every group from scratch with a fresh generator, so readGroups can
        // resolve after each new group and once more at the end and get the same members every
        // time.
        g.members.clear();
        switch (g.kind) {
        case ScenarioGroup::Kind::Range:
            // Node numbers are 1-based: with 10 nodes, first = 3 and last = 12 is refused here.
            if (g.first < 1 || g.last < g.first || g.last > s.nodes) {
                return "group '" + g.name + "': nodes " + std::to_string(g.first) + " to " +
                       std::to_string(g.last) + " do not lie within the " + std::to_string(s.nodes) + " nodes";
            }
            // Turns 1-based numbers into 0-based indices: first = 3, last = 5 gives 2, 3, 4.
            for (int i = g.first; i <= g.last; ++i) g.members.push_back(static_cast<std::size_t>(i - 1));
            break;
        case ScenarioGroup::Kind::Share: {
            const ScenarioGroup* of = s.group(g.of);
            // An unknown `of` leaves an empty pool, which ends in "holds no node" below.
            std::vector<std::size_t> pool = of ? of->members : std::vector<std::size_t>{};
            std::shuffle(pool.begin(), pool.end(), random);
            // The share of the pool, rounded: 25% of 10 nodes is llround(2.5) = 3; 4% of 10 is
            // llround(0.4) = 0, which empties the group and fails below.
            const auto take = static_cast<std::size_t>(std::llround(g.share / 100.0 * static_cast<double>(pool.size())));
            // The min keeps the count within the pool when the share works out above its size.
            pool.resize(std::min(take, pool.size()));
            // Sorting puts the shuffled draw back into node order.
            std::sort(pool.begin(), pool.end());
            g.members = pool;
            break;
        }
        case ScenarioGroup::Kind::Rest:
            // Takes every node that no group before this one flagged as named.
            for (std::size_t i = 0; i < named.size(); ++i) {
                if (!named[i]) g.members.push_back(i);
            }
            break;
        }
        // Every group must end up with at least one node, whichever way it was made.
        if (g.members.empty()) return "group '" + g.name + "' holds no node";
        // "all" is resolved first and holds every node; flagging its members would leave every
        // rest group empty.
        if (g.name != "all") {
            for (std::size_t i : g.members) named[i] = 1;
        }
    }
    return "";
}

// The table that a setting's path names, made where the file has none of a
// plain table ([nodes], [timing]); throws when the path names nothing.
toml::table& settingTable(toml::table& root, const std::vector<std::string>& path, const std::string& where,
                          const std::string& file) {
    // A path of one part is a top-level key and is set on the root itself.
    if (path.size() == 1) return root;
    // These sections are arrays of tables, so their elements are addressed by name, not by
    // position.
    static const std::set<std::string> Listed = {"step", "group", "expect"};
    // Two parts name a key of a plain table, which is made when the file lacks it: --set
    // timing.quiet_ms=300 works on a file without [timing].
    if (path.size() == 2 && !Listed.count(path[0])) {
        toml::node* n = root.get(path[0]);
        // insert_or_assign returns an (iterator, inserted) pair; the node it points at is the
        // empty table just made.
        if (!n) return *root.insert_or_assign(path[0], toml::table{}).first->second.as_table();
        if (!n->is_table()) throw ScenarioError(where + ": " + path[0] + " is not a table in " + file);
        return *n->as_table();
    }
    // Three parts name a key of one element of an array of tables: step.NAME.KEY, group.NAME.KEY,
    // expect.NAME.KEY.
    if (path.size() == 3 && Listed.count(path[0])) {
        if (toml::array* a = root[path[0]].as_array()) {
            for (std::size_t i = 0; i < a->size(); ++i) {
                toml::table* t = (*a)[i].as_table();
                // Elements that are not tables are skipped, but they still count in i and so in
                // the default step names.
                if (!t) continue;
                // A step without a name is known by its action and number, as in messages.
                std::string name = (*t)["name"].value_or(std::string());
                // Unnamed steps get the same default name as readStep gives them, do plus the
                // 1-based position: the third [[step]], do = "lines", unnamed, is "lines_3".
                // Groups and expectations match only by a written name.
                if (name.empty() && path[0] == "step") name = (*t)["do"].value_or(std::string()) + "_" + std::to_string(i + 1);
                if (name == path[1]) return *t;
            }
        }
        // The path's section exists or not, but none of its elements carries the name.
        throw ScenarioError(where + ": " + file + " has no " + path[0] + " named '" + path[1] + "'");
    }
    // Every other shape lands here: four or more parts, a listed section with two parts, or a
    // plain table with three.
    throw ScenarioError(where + ": not a key of the file: KEY (seed), TABLE.KEY (nodes.count, timing.quiet_ms) or " +
                        "step.NAME.KEY, group.NAME.KEY, expect.NAME.KEY");
}

// Applies one PATH=VALUE to the parsed file. The value is read as TOML (a
// number, true, a quoted string, an array) or else taken as a string, and it
// carries the setting as its source, so that a fault in it names the setting.
void applySetting(toml::table& root, const std::string& text, const std::string& file) {
    // Every fault below starts with the setting as typed, so the message names it.
    const std::string where = "--set " + text;
    const std::size_t eq = text.find('=');
    // Refuses text without '=', with an empty path ("=5") or with an empty value ("nodes.count=").
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        throw ScenarioError(where + ": not PATH=VALUE (nodes.count=50, step.cut.at=20)");
    }
    std::vector<std::string> path;
    std::stringstream keys(text.substr(0, eq));
    // getline yields an empty part for a leading or doubled dot (".a", "a..b").
    for (std::string part; std::getline(keys, part, '.');) {
        if (part.empty()) throw ScenarioError(where + ": an empty name in the path");
        path.push_back(part);
    }
    // A trailing dot ("nodes.=5") gives no empty last part from getline, so it is caught here.
    if (text[eq - 1] == '.') throw ScenarioError(where + ": an empty name in the path");
    // The target table is found before the value is parsed, so a bad path is reported ahead of a
    // bad value.
    toml::table& table = settingTable(root, path, where, file);
    const std::string value = text.substr(eq + 1);
    toml::table parsed;
    try {
        // The value is parsed as the right side of a TOML key `v`: "50" gives an integer, "true" a
        // boolean, "[\"a\",\"b\"]" an array.
        parsed = toml::parse("v = " + value, where);
    } catch (const toml::parse_error&) {
        // Text that is not a TOML value, such as quiet written without quotes, is written back out
        // by toml++ as the quoted string value of `v` and parsed again, so it carries a source
        // like a value parsed directly.
        std::ostringstream quoted;
        quoted << toml::table{{"v", value}};
        parsed = toml::parse(quoted.str(), where);
    }
    toml::node* v = parsed.get("v");
    // Text such as "1\nw = 2" parses into more than one key and is refused; the table must hold
    // `v` alone.
    if (!v || parsed.size() != 1) throw ScenarioError(where + ": not one value");
    // The new key takes the value's source region, whose path is `where` because both parses name
    // the setting as their source.
    const toml::key key(path.back(), v->source());
    // visit passes the node as its concrete type (integer, string, array, ...), so it can be moved
    // into the table, replacing any value the file had at that key.
    v->visit([&](auto& node) { table.insert_or_assign(key, std::move(node)); });
}

}  // namespace

// Throws with the scenario's source as the place, for resolves that no single group table can be
// blamed for, such as the scenario built from flags.
void resolveGroups(Scenario& s) {
    const std::string reason = resolveGroupMembers(s);
    if (!reason.empty()) throw ScenarioError(s.source + ": " + reason);
}

namespace {

// [nodes] is optional; a key left out keeps the Scenario's default.
void readNodes(const toml::table& root, const std::string& file, Scenario& s) {
    const toml::node* n = root.get("nodes");
    if (!n) return;
    Fields f(tableAt(*n, file, "[nodes]"), file, "[nodes]", {"count", "first_address", "port", "contact", "host_network"});
    if (auto v = f.integer("count", limits::Nodes.low, limits::Nodes.high)) s.nodes = static_cast<int>(*v);
    if (auto v = f.string("first_address")) s.firstAddress = *v;
    if (auto v = f.integer("port", limits::Port.low, limits::Port.high)) s.port = static_cast<int>(*v);
    if (auto v = f.string("contact")) s.contact = *v;
    if (auto v = f.boolean("host_network")) s.hostNetwork = *v;
    // The contact is checked once every key is read, against the same syntax as the run command's
    // flag.
    if (!s.contact.empty() && !parseContact(s.contact)) {
        f.fail("contact", "contact '" + s.contact + "' is not IP:PORT (a dotted quad and a port from 1 to 65535)");
    }
    const bool host = s.hostNetwork || !s.contact.empty();
    if (!consecutiveAddresses(s.firstAddress, s.nodes, !host)) {
        // Blames first_address when it was written, else count, since then the default first
        // address only failed because of how many nodes were asked for.
        f.fail(f.has("first_address") ? "first_address" : "count",
               std::to_string(s.nodes) + " consecutive addresses from " + s.firstAddress +
                   (host ? " are not addresses" : " do not fit in the loopback range 127.0.0.1 to 127.255.255.254"));
    }
}

void readTiming(const toml::table& root, const std::string& file, Scenario& s) {
    const toml::node* n = root.get("timing");
    if (!n) return;
    // [timing] is optional; each key left out keeps the Scenario's default.
    Fields f(tableAt(*n, file, "[timing]"), file, "[timing]", {"join_timeout_ms", "settle_timeout_ms", "quiet_ms"});
    using limits::TimeoutMs;
    if (auto v = f.integer("join_timeout_ms", TimeoutMs.low, TimeoutMs.high)) s.joinTimeoutMs = static_cast<int>(*v);
    if (auto v = f.integer("settle_timeout_ms", TimeoutMs.low, TimeoutMs.high)) s.settleTimeoutMs = static_cast<int>(*v);
    if (auto v = f.integer("quiet_ms", limits::QuietMs.low, limits::QuietMs.high)) s.quietMs = static_cast<int>(*v);
}

// One [[group]]: exactly one of first/last, share (of), rest.
ScenarioGroup readGroup(const toml::table& t, const std::string& file, const Scenario& s) {
    Fields f(t, file, "[[group]]", {"name", "first", "last", "share", "of", "rest"});
    ScenarioGroup g;
    auto name = f.string("name");
    if (!name || name->empty()) f.failTable("a [[group]] needs a name");
    g.name = *name;
    // s.groups already holds "all" and every group read so far, so a second group of one name, or
    // a [[group]] named "all", is refused.
    if (s.group(g.name)) f.fail("name", "the group '" + g.name + "' is defined twice (\"all\" is every node)");
    // The bools add up to the number of ways given; `last` alone is not a way and is refused
    // below.
    const int ways = f.has("first") + f.has("share") + f.has("rest");
    if (ways != 1) f.failTable("group '" + g.name + "' needs exactly one of first/last, share, rest");
    if (f.has("first")) {
        g.kind = ScenarioGroup::Kind::Range;
        g.first = static_cast<int>(*f.integer("first", limits::NodeNumber.low, limits::NodeNumber.high));
        // `last` defaults to `first`, making a one-node group: first = 4 alone is node 4.
        g.last = static_cast<int>(f.integer("last", limits::NodeNumber.low, limits::NodeNumber.high).value_or(g.first));
        if (g.last < g.first) f.fail("last", "group '" + g.name + "': last comes before first");
        // s.nodes is already known here, because readNodes runs before readGroups.
        if (g.last > s.nodes) {
            f.fail("last", "group '" + g.name + "' reaches node " + std::to_string(g.last) + " of only " +
                               std::to_string(s.nodes) + " nodes");
        }
    } else if (f.has("last")) {
        f.fail("last", "'last' needs 'first'");
    }
    if (f.has("share")) {
        g.kind = ScenarioGroup::Kind::Share;
        g.share = *f.percent("share");
        // `of` defaults to "all" and must name a group defined above this one, since only those
        // are in s.groups yet.
        g.of = f.string("of").value_or("all");
        if (!s.group(g.of)) f.fail("of", "group '" + g.name + "' is drawn from the unknown group '" + g.of + "'");
    } else if (f.has("of")) {
        f.fail("of", "'of' goes with 'share'");
    }
    if (f.has("rest")) {
        // rest = false is refused, not read as "no rest".
        if (!*f.boolean("rest")) f.fail("rest", "'rest' can only be true");
        g.kind = ScenarioGroup::Kind::Rest;
    }
    return g;
}

void readGroups(const toml::table& root, const std::string& file, Scenario& s) {
    // "all" comes first and spans nodes 1 to count, so it is found by name like any group and its
    // members are never flagged as named.
    s.groups.push_back(ScenarioGroup{"all", ScenarioGroup::Kind::Range, 1, s.nodes, 0, "all", {}});
    for (const toml::table* t : tablesOf(root, "group", file)) {
        s.groups.push_back(readGroup(*t, file, s));
        // Resolving after each group lets a fault, such as a share that rounds to zero nodes,
        // carry that group's table as its place.
        const std::string reason = resolveGroupMembers(s);
        if (!reason.empty()) throw ScenarioError(placeOf(file, t->source()) + ": " + reason);
    }
    resolveGroups(s);  // also when the file names no group: "all" alone
}

// When a step acts: at a time since the run began, after the previous
// step, or when the overlay is quiet or its nodes list enough members.
// `lastAt`: the latest `at` so far, which no later `at` may come before.
Trigger readTrigger(const Fields& f, const std::string& stepName, std::optional<int64_t>& lastAt) {
    // With none of at, after or when, the trigger stays as Trigger constructs it.
    Trigger trigger;
    const int triggers = f.has("at") + f.has("after") + f.has("when");
    if (triggers > 1) f.failTable("step '" + stepName + "' has more than one of at, after, when");
    // Seconds become milliseconds, rounded: at = 2.5 is 2500 ms.
    if (auto v = f.seconds("at")) {
        trigger.kind = Trigger::Kind::At;
        trigger.ms = std::llround(*v * 1000);
        // Equal times are allowed and only an earlier one is refused; after and when steps do not
        // move lastAt, so an `at` is compared only with earlier `at` steps.
        if (lastAt && trigger.ms < *lastAt) {
            f.fail("at", "step '" + stepName + "' at " + tomlNumber(*v) + " s comes before an earlier step's time (" +
                             tomlSeconds(*lastAt) + " s): time goes backwards");
        }
        lastAt = trigger.ms;
    }
    // `after` sets only the delay and leaves the kind as constructed.
    if (auto v = f.seconds("after")) trigger.ms = std::llround(*v * 1000);
    auto when = f.string("when");
    if (!when) {
        // The keys of a waiting trigger are refused on a step that does not wait.
        for (const char* key : {"members", "of", "within"}) {
            if (f.has(key)) f.fail(key, std::string("'") + key + "' goes with when");
        }
        return trigger;
    }
    if (*when == "quiet") {
        trigger.kind = Trigger::Kind::Quiet;
    } else if (*when == "members") {
        trigger.kind = Trigger::Kind::Members;
        auto m = f.integer("members", limits::NodeNumber.low, limits::NodeNumber.high);
        if (!m) f.fail("when", "when = \"members\" needs members = M");
        trigger.members = static_cast<int>(*m);
        // `of` defaults to "all"; its name is checked later in checkStepGroups, with the place
        // recorded under "STEP.of".
        trigger.group = f.string("of").value_or("all");
    } else {
        f.fail("when", "when must be \"quiet\" or \"members\"");
    }
    // Both waiting kinds need a bound: within = 30 is a wait of at most 30000 ms.
    auto within = f.seconds("within", 0.001);
    if (!within) f.fail("when", "a step that waits (when) needs its bound: within = seconds");
    trigger.withinMs = std::llround(*within * 1000);
    return trigger;
}

// The action a [[step]] names with `do`.
const ActionInfo& readAction(const toml::table& t, const std::string& file, const std::string& place) {
    const toml::node* doNode = t.get("do");
    if (!doNode || !doNode->is_string()) {
        std::string names;
        // The message lists every action in the action table, so it never drifts from what
        // actionNamed accepts.
        for (const ActionInfo& a : actionTable()) names += (names.empty() ? "" : ", ") + std::string(a.name);
        throw ScenarioError(place + ": a [[step]] needs do = one of " + names);
    }
    const std::string& name = doNode->as_string()->get();
    const ActionInfo* info = actionNamed(name);
    // The place is that of the `do` value, not the whole step.
    if (!info) throw ScenarioError(placeOf(file, doNode->source()) + ": unknown action '" + name + "'");
    return *info;
}

ScenarioStep readStep(const toml::table& t, const std::string& file, const Scenario& s, Places& places,
                      std::optional<int64_t>& lastAt) {
    // The step table's own place, for faults that concern no single key.
    const std::string place = placeOf(file, t.source());
    const ActionInfo& action = readAction(t, file, place);
    // The keys a step may carry: the ones common to every step plus its action's own.
    std::set<std::string> keys(commonStepKeys().begin(), commonStepKeys().end());
    keys.insert(action.keys.begin(), action.keys.end());
    Fields f(t, file, "a '" + std::string(action.name) + "' step", keys);
    // An unnamed step is named after its action and 1-based position: an unnamed second step with
    // do = "join" is "join_2". settingTable uses the same rule, so --set step.join_2.KEY finds it.
    ScenarioStep st = makeStep(f.string("name").value_or(std::string(action.name) + "_" + std::to_string(s.steps.size() + 1)),
                               action.action);
    st.place = place;
    // A step's name is its phase in run.json, its path for --set and, for a
    // snapshot, its folder of tables/.
    if (st.name.empty()) f.fail("name", "a step's name must not be empty (leave 'name' out for <do>_<k>)");
    // Only steps read before this one are compared, so the second of two equal names is the one
    // blamed.
    for (const ScenarioStep& other : s.steps) {
        if (other.name == st.name) f.fail("name", "two steps are named '" + st.name + "'");
    }
    for (const char* key : {"group", "of", "between", "groups", "until"}) {
        // The places of keys that name groups or steps are kept for checkReferences, which runs
        // once everything has been read.
        if (f.has(key)) places[st.name + "." + key] = f.place(key);
    }
    // lastAt is shared by every step, which keeps `at` times in file order.
    st.trigger = readTrigger(f, st.name, lastAt);
    st.group = f.string("group").value_or("all");
    // The action reads its own fields from the same Fields.
    action.read(f, st);
    return st;
}

// k is the 0-based index, used for the "expectK" place keys and, plus one, in the default name.
Expectation readExpectation(const toml::table& t, const std::string& file, std::size_t k, Places& places) {
    Fields f(t, file, "[[expect]]", {"name", "check", "steps", "at_least", "at_most", "snapshot"});
    Expectation e;
    const std::string key = "expect" + std::to_string(k);
    places[key] = placeOf(file, t.source());
    for (const char* name : {"steps", "snapshot"}) {
        if (f.has(name)) places[key + "." + name] = f.place(name);
    }
    const auto checkText = f.string("check");
    // An unknown check text becomes nullopt, the same as a missing one.
    const auto check = checkText ? checkNamed(*checkText) : std::nullopt;
    if (!check) {
        const toml::node* c = t.get("check");
        // Blames the `check` key when it was written, else the whole table.
        f.fail(c ? c->source() : t.source(),
               "an [[expect]] needs check = one of delivery, joins, ring, dangling_next, components");
    }
    e.check = *check;
    // An unnamed expectation is named after its check and 1-based position: the first, check =
    // "joins", is "joins_1".
    e.name = f.string("name").value_or(std::string(checkName(e.check)) + "_" + std::to_string(k + 1));
    e.steps = f.strings("steps").value_or(std::vector<std::string>{});
    // Percent checks read their bounds as percentages; the others read whole counts from 0 to
    // 1000000, stored as doubles.
    if (e.percent()) {
        e.atLeast = f.percent("at_least");
        e.atMost = f.percent("at_most");
        if (!e.atLeast && !e.atMost) f.failTable("check = \"" + *checkText + "\" needs at_least or at_most");
    } else {
        if (auto v = f.integer("at_least", 0, 1000000)) e.atLeast = static_cast<double>(*v);
        if (auto v = f.integer("at_most", 0, 1000000)) e.atMost = static_cast<double>(*v);
    }
    if (e.check == Expectation::Check::Ring && (e.atLeast || e.atMost)) f.failTable("check = \"ring\" takes no bound");
    // Without bounds: no next link dangles, the overlay is one component.
    if (e.check == Expectation::Check::DanglingNext && !e.atLeast && !e.atMost) e.atMost = 0;
    if (e.check == Expectation::Check::Components && !e.atLeast && !e.atMost) e.atMost = 1;
    if (f.has("steps") && e.check != Expectation::Check::Delivery) {
        f.fail("steps", "'steps' goes with check = \"delivery\"");
    }
    // With no `snapshot` the check measures the end of the run.
    e.snapshot = f.string("snapshot").value_or("end");
    return e;
}

}  // namespace

// The text is parsed, the --set settings are applied in order (a later one for the same key wins),
// then sections are read in an order where each needs the ones before it: groups need the node
// count, and steps refer to groups. Names that point across sections are checked last, once all of
// them are known.
Scenario parseScenario(const std::string& text, const std::string& file, const std::vector<std::string>& settings) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        // A TOML syntax fault becomes a ScenarioError with its file:line:column place.
        throw ScenarioError(placeOf(file, e.source()) + ": " + std::string(e.description()));
    }
    for (const std::string& setting : settings) applySetting(root, setting, file);
    Scenario s;
    s.source = file;
    Fields top(root, file, "the file", {"seed", "nodes", "timing", "group", "latency", "step", "expect"});
    // Capping the seed at INT64_MAX keeps it non-negative, so the cast to uint64_t keeps its
    // value.
    if (auto v = top.integer("seed", 0, INT64_MAX)) s.seed = static_cast<uint64_t>(*v);
    readNodes(root, file, s);
    readTiming(root, file, s);
    readGroups(root, file, s);
    readLatencyModel(root, file, s);
    Places places;
    // Empty until the first `at` step, which therefore may name any time.
    std::optional<int64_t> lastAt;
    for (const toml::table* t : tablesOf(root, "step", file)) s.steps.push_back(readStep(*t, file, s, places, lastAt));
    std::size_t k = 0;
    for (const toml::table* t : tablesOf(root, "expect", file)) {
        s.expectations.push_back(readExpectation(*t, file, k++, places));
    }
    checkReferences(s, places);
    return s;
}

Scenario loadScenario(const std::string& path, const std::vector<std::string>& settings) {
    // The file is read whole as bytes, and its path serves as the place in every message.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    return parseScenario(text.str(), path, settings);
}

Scenario scenarioFromOptions(const RunOptions& o) {
    Scenario s;
    s.source = "flags";
    s.seed = o.seed;
    s.nodes = o.nodes;
    s.firstAddress = o.firstAddress;
    s.port = o.port;
    // The contact is kept in IP:PORT form, so "IP@PORT" as typed is rewritten; an empty or
    // unreadable contact leaves it empty.
    if (auto c = parseContact(o.contact)) s.contact = c->ip + ":" + std::to_string(c->port);
    s.hostNetwork = o.hostNetwork;
    s.joinTimeoutMs = o.joinTimeoutMs;
    s.settleTimeoutMs = o.settleTimeoutMs;
    s.quietMs = o.quietMs;
    s.latency.base.ms = o.latencyMs;
    s.latency.base.jitterMs = o.jitterMs;
    s.latency.latenessP99Ms = o.latenessP99Ms;
    s.groups.push_back(ScenarioGroup{"all", ScenarioGroup::Kind::Range, 1, o.nodes, 0, "all", {}});
    // Without a contact one node is not counted as a newcomer. With 10 nodes, no contact and burst
    // = 20, there are 9 newcomers and the burst is cut to 9.
    const int newcomers = o.contact.empty() ? o.nodes - 1 : o.nodes;
    const int burst = std::min(o.burst, newcomers);
    if (burst > 0) {
        // The first nodes join one by one and the rest join in the burst: 10 nodes with a burst of
        // 3 give sequential 1 to 7 and burst 8 to 10.
        s.groups.push_back(ScenarioGroup{"sequential", ScenarioGroup::Kind::Range, 1, o.nodes - burst, 0, "all", {}});
        s.groups.push_back(ScenarioGroup{"burst", ScenarioGroup::Kind::Rest, 0, 0, 0, "all", {}});
        // When every node joins in the burst, sequential would be nodes 1 to 0, so it is erased
        // (index 1, pushed right after "all") and burst, a rest group, takes every node.
        if (o.nodes - burst < 1) s.groups.erase(s.groups.begin() + 1);
    }
    // The reference points into s.steps and is valid only until the next step is pushed, so each
    // step is filled in before the next one is added.
    auto step = [&](const std::string& name, StepAction action) -> ScenarioStep& {
        s.steps.push_back(makeStep(name, action));
        return s.steps.back();
    };
    auto burstJoin = [&](const std::string& name) {
        ScenarioStep& b = step(name, StepAction::Join);
        b.group = "burst";
        b.get<JoinFields>().mode = JoinFields::Mode::Burst;
    };
    // Loss comes before start, so the run loses datagrams from its first one.
    if (o.loss > 0) step("loss", StepAction::Loss).get<LossFields>().percent = o.loss;
    step("start", StepAction::Start);
    // The sequential joins, then the last newcomers through one contact at once.
    if (burst == 0) {
        step("build", StepAction::Join);
    } else if (s.group("sequential")) {
        step("build", StepAction::Join).group = "sequential";
        burstJoin("build_burst");
    } else {
        burstJoin("build");
    }
    if (o.holdMembers > 0) {
        ScenarioStep& h = step("hold", StepAction::Wait);
        // Waits until every node lists holdMembers members, bounded by holdTimeoutMs.
        h.trigger = Trigger{Trigger::Kind::Members, 0, o.holdMembers, "all", o.holdTimeoutMs};
    }
    ScenarioStep& built = step("snapshot_built", StepAction::Snapshot);
    built.get<SnapshotFields>().as = "built";
    // The snapshot waits for the overlay to be quiet, bounded by the settle timeout.
    built.trigger = Trigger{Trigger::Kind::Quiet, 0, 0, "all", o.settleTimeoutMs};
    if (o.lines > 0) step("lines", StepAction::Lines).get<LinesFields>().count = o.lines;
    if (o.leave + o.crash > 0) {
        DepartFields& churn = step("churn", StepAction::Depart).get<DepartFields>();
        churn.leave = o.leave;
        churn.crash = o.crash;
        ScenarioStep& churned = step("snapshot_churned", StepAction::Snapshot);
        churned.get<SnapshotFields>().as = "churned";
        churned.trigger = Trigger{Trigger::Kind::Quiet, 0, 0, "all", o.settleTimeoutMs};
        if (o.lines > 0) step("lines_churned", StepAction::Lines).get<LinesFields>().count = o.lines;
    }
    // Resolving may throw with "flags" as the place when a group ends up empty.
    resolveGroups(s);
    return s;
}

namespace {

// Writes a trigger as readTrigger reads it; an `after` of zero writes nothing, which reads back as
// a step with none of at, after, when.
std::string triggerToml(const Trigger& trigger) {
    switch (trigger.kind) {
    case Trigger::Kind::After:
        return trigger.ms > 0 ? "after = " + tomlSeconds(trigger.ms) + "\n" : "";
    case Trigger::Kind::At:
        return "at = " + tomlSeconds(trigger.ms) + "\n";
    case Trigger::Kind::Quiet:
        return "when = \"quiet\"\nwithin = " + tomlSeconds(trigger.withinMs) + "\n";
    case Trigger::Kind::Members:
        return "when = \"members\"\nmembers = " + std::to_string(trigger.members) + "\nof = " +
               tomlQuoted(trigger.group) + "\nwithin = " + tomlSeconds(trigger.withinMs) + "\n";
    }
    return "";
}

// Only a group's definition is written, not its members, so a share group is drawn again from the
// seed when the file is read.
std::string groupToml(const ScenarioGroup& g) {
    std::string t = "\n[[group]]\nname = " + tomlQuoted(g.name) + "\n";
    switch (g.kind) {
    case ScenarioGroup::Kind::Range:
        return t + "first = " + std::to_string(g.first) + "\nlast = " + std::to_string(g.last) + "\n";
    case ScenarioGroup::Kind::Share:
        return t + "share = " + tomlNumber(g.share) + "\nof = " + tomlQuoted(g.of) + "\n";
    case ScenarioGroup::Kind::Rest:
        return t + "rest = true\n";
    }
    return t;
}

std::string stepToml(const ScenarioStep& st) {
    const ActionInfo& action = actionInfo(st.action);
    std::string t = "\n[[step]]\nname = " + tomlQuoted(st.name) + "\ndo = " + tomlQuoted(action.name) + "\n";
    t += triggerToml(st.trigger);
    // The group is written only for actions that take one and only when it is not the "all" that
    // readStep defaults to.
    if (action.takesGroup && st.group != "all") t += "group = " + tomlQuoted(st.group) + "\n";
    return t + action.write(st);
}

std::string expectationToml(const Expectation& e) {
    std::string t = "\n[[expect]]\nname = " + tomlQuoted(e.name) + "\ncheck = " + tomlQuoted(checkName(e.check)) + "\n";
    if (!e.steps.empty()) t += "steps = " + tomlStrings(e.steps) + "\n";
    auto bound = [&](const char* key, const std::optional<double>& v) {
        if (!v) return;
        // Percent bounds are written as numbers and count bounds as rounded integers, since
        // readExpectation reads the latter with integer().
        t += std::string(key) + " = " + (e.percent() ? tomlNumber(*v) : std::to_string(std::llround(*v))) + "\n";
    };
    bound("at_least", e.atLeast);
    bound("at_most", e.atMost);
    if (e.snapshot != "end") t += "snapshot = " + tomlQuoted(e.snapshot) + "\n";
    return t;
}

}  // namespace

std::string scenarioToml(const Scenario& s) {
    // The scenario's source goes into the heading comment; [nodes] and [timing] are always written
    // out with every value.
    std::string t = "# palaver-lab scenario (" + s.source + ")\n";
    t += "seed = " + std::to_string(s.seed) + "\n\n";
    t += "[nodes]\ncount = " + std::to_string(s.nodes) + "\nfirst_address = " + tomlQuoted(s.firstAddress) +
         "\nport = " + std::to_string(s.port) + "\n";
    if (!s.contact.empty()) t += "contact = " + tomlQuoted(s.contact) + "\n";
    if (s.hostNetwork) t += "host_network = true\n";
    t += "\n[timing]\njoin_timeout_ms = " + std::to_string(s.joinTimeoutMs) +
         "\nsettle_timeout_ms = " + std::to_string(s.settleTimeoutMs) + "\nquiet_ms = " + std::to_string(s.quietMs) +
         "\n";
    for (const ScenarioGroup& g : s.groups) {
        // "all" is skipped because readGroups adds it before any [[group]], and a written one
        // would be refused as defined twice.
        if (g.name != "all") t += groupToml(g);
    }
    t += latencyModelToml(s);
    for (const ScenarioStep& st : s.steps) t += stepToml(st);
    for (const Expectation& e : s.expectations) t += expectationToml(e);
    return t;
}

}  // namespace palaver::lab
