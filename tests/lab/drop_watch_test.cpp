// One run's account of its networks' drops: the networks added up (records
// by time, counters, overruns, what could not be read or recorded) and the
// log's count checked against the rules' counter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/drop_watch.h"

namespace palaver::lab {
namespace {

// Builds one network's account with a DropRecord per stamp, all under the same rule. `why` becomes
// the counter error only when `counted` is empty, and the reason only when `recorded` is false, so
// one string can serve either or both. For example, network({}, 0, false, "host network") leaves
// counterError empty and sets reason to "host network".
NetworkDrops network(std::vector<int64_t> stamps, std::optional<uint64_t> counted, bool recorded,
                     const std::string& why = "", const std::string& rule = "loss") {
    NetworkDrops d;
    for (int64_t ms : stamps) {
        DropRecord r;
        r.ms = ms;
        r.rule = rule;
        d.records.push_back(r);
    }
    d.counted = counted;
    d.counterError = counted ? "" : why;
    d.recorded = recorded;
    d.reason = recorded ? "" : why;
    return d;
}

// Each case adds `second` into a copy of `first`. Counts sum when both are read (2 + 1 = 3, 4 + 2
// = 6). An unread side empties the sum and carries that side's error. `recorded` falls if either
// network was not recorded, with the reasons joined by "; ". The difference is records minus
// counted (3 - 3 = 0, 1 - 6 = -5) and is empty whenever the counter is unknown or the log
// incomplete.
TEST(DropWatch, NetworksAddUpIntoOneAccount) {
    struct Case {
        const char* what;
        NetworkDrops first, second;
        std::optional<uint64_t> counted;
        std::string counterError;
        bool recorded;
        std::string reason;
        std::optional<int64_t> difference;
    };
    const std::vector<Case> cases = {
        {"both read and recorded", network({1, 5}, 2, true), network({3}, 1, true), 3, "", true, "", 0},
        {"the log holds fewer than counted", network({1}, 4, true), network({}, 2, true), 6, "", true, "", -5},
        {"the other's counter unread", network({1}, 1, true), network({2}, std::nullopt, true, "rank 1: no nft"),
         std::nullopt, "rank 1: no nft", true, "", std::nullopt},
        {"this counter unread, the other's read", network({1}, std::nullopt, true, "no permission"),
         network({2}, 1, true), std::nullopt, "no permission", true, "", std::nullopt},
        {"the other not recorded", network({1}, 1, true), network({}, 3, false, "rank 2: no log"), 4, "", false,
         "rank 2: no log", std::nullopt},
        {"neither recorded: both reasons", network({}, 0, false, "host network"), network({}, 0, false, "rank 2"), 0,
         "", false, "host network; rank 2", std::nullopt},
    };
    for (const Case& c : cases) {
        // A copy, so that c.first keeps its own record count for the size check below.
        NetworkDrops all = c.first;
        all.add(c.second);
        EXPECT_EQ(all.counted, c.counted) << c.what;
        EXPECT_EQ(all.counterError, c.counterError) << c.what;
        EXPECT_EQ(all.recorded, c.recorded) << c.what;
        EXPECT_EQ(all.reason, c.reason) << c.what;
        EXPECT_EQ(all.difference(), c.difference) << c.what;
        EXPECT_EQ(all.records.size(), c.first.records.size() + c.second.records.size()) << c.what;
    }
}

// Both lists are already in time order and merge by ms. At 4 ms the two "here" records keep their
// place ahead of "there", and the overruns add up to 1 + 2 = 3.
TEST(DropWatch, AddedRecordsGoInByTimeThoseOfOneMomentInTheirOrder) {
    NetworkDrops all = network({1, 4, 4, 9}, 4, true, "", "here");
    NetworkDrops other = network({0, 4, 10}, 3, true, "", "there");
    other.overruns = 2;
    all.overruns = 1;
    all.add(other);
    std::vector<std::string> order;
    for (const DropRecord& r : all.records) order.push_back(std::to_string(r.ms) + r.rule);
    EXPECT_EQ(order, (std::vector<std::string>{"0there", "1here", "4here", "4here", "4there", "9here", "10there"}));
    EXPECT_EQ(all.overruns, 3u);
}

// A network whose log never opened, where no rule was loaded: nothing was
// dropped, and the account says why nothing was recorded, the same each
// time it is asked.
TEST(DropWatch, WithoutLogOrRulesTheAccountIsEmptyAndExplained) {
    DropWatch watch;
    // Before explain() the watch has settled nothing, and no log group was taken (0).
    EXPECT_FALSE(watch.settled());
    EXPECT_EQ(watch.logGroup(), 0);
    watch.explain("the nodes ran on the host's network");
    EXPECT_TRUE(watch.settled());
    EXPECT_FALSE(watch.listening());
    // With no rule loaded the counter reads as 0 rather than unknown, yet no difference is given,
    // since nothing was recorded to compare with it.
    const NetworkDrops& first = watch.finish(false);
    EXPECT_EQ(first.counted, std::optional<uint64_t>(0));
    EXPECT_FALSE(first.recorded);
    EXPECT_EQ(first.reason, "the nodes ran on the host's network");
    EXPECT_TRUE(first.records.empty());
    EXPECT_FALSE(first.difference().has_value());
    // The same object is returned on a second call, whatever the argument, so the account is made
    // once and later calls only read it.
    EXPECT_EQ(&watch.finish(true), &first);
}

}  // namespace
}  // namespace palaver::lab
