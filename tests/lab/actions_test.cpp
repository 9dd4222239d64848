// The action table: each action's name, keys, group and handler, checked row
// by row against a runner that notes what it was asked to do; and each
// action's keys written back as TOML that reads back to the same step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/actions.h"
#include "run/scenario.h"

namespace palaver::lab {
namespace {

// Notes each call as "operation detail".
class NotingRunner : public StepRunner {
public:
    // Each handler below pushes exactly one string, so a run that leaves this empty made no call
    // at all, as the "wait" row expects.
    std::vector<std::string> calls;
    // Answers true, while the two network methods answer false, so the goesOn column shows whether
    // each handler hands on the runner's answer or its own.
    bool startGroup(const ScenarioStep& step, Json&) override {
        calls.push_back("start " + step.group);
        return true;
    }
    void joinGroup(const ScenarioStep&, const JoinFields& join, Json&) override {
        calls.push_back(std::string("join ") + joinModeName(join.mode));
    }
    void typeLines(const ScenarioStep&, const LinesFields& lines, Json&) override {
        calls.push_back("lines " + std::to_string(lines.count));
    }
    void depart(const ScenarioStep&, const Departures& d, Json&) override {
        // A share wins over a count and prints as a whole percent: "share = 50" gives "50%", while
        // "count = 2" with no share gives "2", so the leave row reads "depart 50% leave 0 crash".
        auto text = [](const CountFields& c) {
            return c.share ? std::to_string(static_cast<int>(*c.share)) + "%" : std::to_string(c.count);
        };
        calls.push_back("depart " + text(d.leave) + " leave " + text(d.crash) + " crash");
    }
    void restart(const ScenarioStep&, const CountFields& count, Json&) override {
        calls.push_back("restart " + std::to_string(count.count));
    }
    bool changeNetwork(const ScenarioStep& step, Json&) override {
        calls.push_back(std::string("network ") + actionName(step.action));
        return false;  // so that a handler that drops the answer shows
    }
    bool changeLatency(const ScenarioStep&, const LatencyFields& latency, Json&) override {
        // Prints the link's ms as an int and the number of names in between: the latency row's "ms
        // = 20" with two names gives "latency 20 2".
        calls.push_back("latency " + std::to_string(static_cast<int>(latency.link.ms)) + " " +
                        std::to_string(latency.between.size()));
        return false;
    }
    void snapshot(const ScenarioStep& step, const SnapshotFields&) override { calls.push_back("snapshot " + step.snapshotName()); }
    void startChurn(const ScenarioStep&, const ChurnModel& model, std::size_t index, Json&) override {
        // The index is the one passed to the handler's run, which is always 0 here, hence "churn
        // weibull 0".
        calls.push_back(std::string("churn ") + distributionName(model.distribution) + " " + std::to_string(index));
    }
};

const std::string Head = "[nodes]\ncount = 6\n[[group]]\nname = \"a\"\nfirst = 1\nlast = 3\n"
                         "[[group]]\nname = \"b\"\nrest = true\n";

TEST(ActionTable, EachRowReadsWritesAndRunsItsOwnAction) {
    // One expected outcome per action: how the step reads from the file, what the table says of it
    // and what running it does.
    struct Row {
        const char* keys;  // the step's own keys in the file
        bool group;        // acts on a group
        bool rules;        // needs the drop rules
        const char* call;  // what the handler asks of the runner
        bool goesOn;       // the handler's answer
    };
    const std::vector<std::pair<std::string, Row>> rows = {
        {"start", {"group = \"a\"", true, false, "start a", true}},
        {"join", {"group = \"b\"\nmode = \"burst\"", true, false, "join burst", true}},
        {"lines", {"count = 4\nrate = 2.5", true, false, "lines 4", true}},
        {"leave", {"share = 50", true, false, "depart 50% leave 0 crash", true}},
        {"crash", {"count = 2", true, false, "depart 0 leave 2 crash", true}},
        {"depart", {"leave = 1\ncrash = 3", true, false, "depart 1 leave 3 crash", true}},
        {"restart", {"count = 2", true, false, "restart 2", true}},
        {"loss", {"percent = 7\nbetween = [\"a\", \"b\"]\ntypes = \"Sx\"", false, true, "network loss", false}},
        {"partition", {"groups = [\"a\", \"b\"]", false, true, "network partition", false}},
        {"heal", {"", false, false, "network heal", false}},
        {"snapshot", {"as = \"mid\"\nevery = 2", false, false, "snapshot mid", true}},
        {"wait", {"", false, false, "", true}},
        {"latency",
         {"ms = 20\njitter_ms = 4\njitter = \"pareto\"\nshape = 1.5\nbetween = [\"a\", \"b\"]", false, false,
          "latency 20 2", false}},
        {"churn", {"model = \"weibull\"\nmean = 3\nshape = 0.5\nduration = 9", true, false, "churn weibull 0", true}},
    };
    // A new action in actionTable fails this count until it gets a row here.
    ASSERT_EQ(rows.size(), actionTable().size()) << "an action without a row here";
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        const ActionInfo* info = actionNamed(name);
        ASSERT_NE(info, nullptr);
        // Looking the action up by its enum must give back the name it was found by.
        EXPECT_EQ(actionInfo(info->action).name, name);
        EXPECT_EQ(info->takesGroup, row.group);
        EXPECT_EQ(info->needsRules, row.rules);
        // A one-step file: Head, a step named "x" doing the row's action, then the row's keys; an
        // empty keys field just adds a blank line.
        const Scenario s = parseScenario(Head + "[[step]]\nname = \"x\"\ndo = \"" + name + "\"\n" + row.keys + "\n",
                                         "t.toml");
        ASSERT_EQ(s.steps.size(), 1u);
        // With a single step, the scenario needs drop rules exactly when that step's action does.
        EXPECT_EQ(s.needsNetworkRules(), row.rules);
        NotingRunner runner;
        StepRunner::Json record;
        // The record is filled by the handler but not checked here; only the boolean answer and
        // the runner's calls are.
        EXPECT_EQ(info->run(runner, s.steps[0], 0, record), row.goesOn);
        // An empty call string stands for no call, not for one empty call.
        EXPECT_EQ(runner.calls, std::string(row.call).empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{row.call});
        // Written back, the file reads back to the same step.
        const Scenario again = parseScenario(scenarioToml(s), "t.toml");
        // Compares the written text twice over, so a key that is dropped or renamed on writing
        // shows as a difference.
        EXPECT_EQ(scenarioToml(again), scenarioToml(s));
        // Same kind of fields and same group, on top of the identical text.
        EXPECT_EQ(again.steps[0].fields.index(), s.steps[0].fields.index());
        EXPECT_EQ(again.steps[0].group, s.steps[0].group);
    }
}

TEST(ActionTable, KeysOfAnotherActionAreRefusedWithTheirPlace) {
    // Each action's own keys are known to it only: the key of another
    // action is refused at its line and column.
    struct Case {
        std::string step;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"do = \"join\"\ncount = 3", "t.toml:12:1: unknown key 'count' in a 'join' step"},
        {"do = \"lines\"\nmode = \"burst\"", "t.toml:12:1: unknown key 'mode' in a 'lines' step"},
        {"do = \"loss\"\npercent = 5\ngroup = \"a\"", "t.toml:13:1: unknown key 'group' in a 'loss' step"},
        {"do = \"heal\"\nbetween = [\"a\", \"b\"]", "t.toml:12:1: unknown key 'between' in a 'heal' step"},
        {"do = \"wait\"\nas = \"w\"", "t.toml:12:1: unknown key 'as' in a 'wait' step"},
        {"do = \"fly\"", "t.toml:11:6: unknown action 'fly'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        try {
            parseScenario(Head + "[[step]]\n" + c.step + "\n", "t.toml");
            // Reached only if parsing did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // Only the prefix is compared, so the message may go on after the place and the key.
            EXPECT_EQ(std::string(e.what()).substr(0, c.fault.size()), c.fault);
        }
    }
}

TEST(ActionTable, NamesWithQuotesAndBackslashesComeBackTheSame) {
    // Names are any non-empty text: written back, each character must read
    // back as itself.
    const std::string inFile = R"(a\\b \"c\" \\n)";  // as the file escapes it
    const std::string name = R"(a\b "c" \n)";
    const std::string q = "\"" + inFile + "\"";
    // The same quoted text names a new group on nodes 1 and 2, the step, the step's group, the
    // expectation and the expectation's step list, so every place a name is written gets tested.
    const Scenario s = parseScenario(Head + "[[group]]\nname = " + q + "\nfirst = 1\nlast = 2\n[[step]]\nname = " + q +
                                         "\ndo = \"lines\"\ngroup = " + q + "\n[[expect]]\nname = " + q +
                                         "\ncheck = \"delivery\"\nsteps = [" + q + "]\nat_least = 50\n",
                                     "t.toml");
    ASSERT_EQ(s.steps[0].name, name);
    const Scenario again = parseScenario(scenarioToml(s), "t.toml");
    EXPECT_EQ(again.steps[0].name, name);
    EXPECT_EQ(again.steps[0].group, name);
    // The group is found by its decoded name, so the written file kept it matching the step's
    // group.
    ASSERT_NE(again.group(name), nullptr);
    EXPECT_EQ(again.expectations[0].name, name);
    EXPECT_EQ(again.expectations[0].steps, std::vector<std::string>{name});
}

}  // namespace
}  // namespace palaver::lab
