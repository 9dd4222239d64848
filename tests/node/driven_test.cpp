// A node driven without its socket and receive thread (startDriven, takeIn)
// against the same node on its real receive loop: fed the same datagrams in
// the same order, both must write the same log, the same closing report and
// port report, and send the same datagrams. Then what is only the driven
// node's: its stop carried back by the driver, its crash, its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "node.h"
#include "test_support.h"

namespace palaver {
namespace {

using Sent = std::tuple<std::string, int, std::string>;

std::string fileText(const std::string& path) { return test::readFile(path).value_or("<missing>"); }

void configure(Node& node, const test::TempDir& dir, std::vector<Sent>& sent) {
    node.setFileDirectory(dir.str());
    node.LogFlag = 1;
    std::strcpy(node.NodeName, "twin");
    node.setSendHook([&sent](const std::string& ip, int32_t port, std::string_view text) {
        sent.emplace_back(ip, port, std::string(text));
    });
    node.initialise(7);
}

TEST(DrivenNode, WritesAndSendsWhatTheReceiveLoopDoesForTheSameDatagrams) {
    test::TempDir realDir, drivenDir;
    std::vector<Sent> realSent, drivenSent;
    Node real, driven;
    configure(real, realDir, realSent);
    configure(driven, drivenDir, drivenSent);

    int port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const int candidate = test::freeUdpPort();
        if (real.startNode(test::Loopback, candidate) == 0) port = candidate;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(driven.startDriven(test::Loopback, port), 0);
    EXPECT_TRUE(driven.driven());
    EXPECT_EQ(driven.state().udpSocket, -1);
    EXPECT_TRUE(driven.ReceiverAlive.load());
    {
        auto a = real.lock();
        auto b = driven.lock();
        EXPECT_EQ(real.state().self.id, driven.state().self.id) << "the same seed draws the same identity";
    }

    test::UdpSocket peer;
    const int q = peer.port();
    const std::vector<std::string> datagrams = {
        composeJoinRequest(test::Loopback, q),
        composeChat(5, "127.0.0.9", 4000, 1, "hello"),
        composeChat(5, "127.0.0.9", 4000, 1, "hello"),
        composeWalk(test::Loopback, q),
        composeChat(3, "127.0.0.8", 4001, 4, "%s%n <b>"),
        composeNotice('D', test::Loopback, q + 1),
        "garbage",
        "",
        std::string(MaxReceive + 1, 'b'),
        std::string("ab\0cd", 5),
        composeStop(),  // from the peer: logged and ignored
        composeWalkReply(test::Loopback, q),
    };
    for (const std::string& d : datagrams) {
        ASSERT_TRUE(peer.sendTo(port, d));
        EXPECT_TRUE(driven.takeIn(d, test::loopbackAddress(q)));
    }
    ASSERT_TRUE(test::waitUntil([&] { return real.ReceivedCount.load() == datagrams.size(); }));
    EXPECT_EQ(driven.ReceivedCount.load(), datagrams.size());

    // The stop: the real node's from its socket; the driven node's through
    // the hook, which the driver hands back from the node's own address.
    ASSERT_EQ(real.sendStop(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return !real.ReceiverAlive.load(); }));
    const std::size_t before = drivenSent.size();
    ASSERT_EQ(driven.sendStop(), 0);
    ASSERT_EQ(drivenSent.size(), before + 1);
    EXPECT_EQ(drivenSent.back(), Sent(test::Loopback, port, composeStop()));
    drivenSent.pop_back();
    EXPECT_FALSE(driven.takeIn(composeStop(), test::loopbackAddress(port)));
    EXPECT_FALSE(driven.ReceiverAlive.load());
    EXPECT_FALSE(driven.takeIn("after the end", test::loopbackAddress(q)));
    EXPECT_EQ(driven.ReceivedCount.load(), datagrams.size() + 1);

    EXPECT_EQ(drivenSent, realSent);
    // The comparison covers the handlers' answers: the join's referral to
    // the peer (naming the node, its ring of one), the chat lines passed
    // on, the walk passed on.
    std::string types;
    for (const Sent& s : realSent) types += std::get<2>(s).substr(0, 1);
    EXPECT_EQ(realSent.front(), Sent(test::Loopback, q, composeAddressed('n', test::Loopback, port)));
    EXPECT_NE(types.find('S'), std::string::npos) << types;
    EXPECT_NE(types.find('L'), std::string::npos) << types;
    const std::string log = fileText(real.datagramLogPath());
    EXPECT_TRUE(log.ends_with(composeStop() + "\nthread end")) << log;
    EXPECT_NE(log.find("\nerror\n"), std::string::npos);
    EXPECT_EQ(fileText(driven.datagramLogPath()), log);
    const std::string report = fileText(real.closingReportPath());
    EXPECT_NE(report.find("127.0.0.9"), std::string::npos) << report;
    EXPECT_EQ(fileText(driven.closingReportPath()), report);
    ASSERT_EQ(real.writePortReport(), 0);
    ASSERT_EQ(driven.writePortReport(), 0);
    EXPECT_EQ(fileText(driven.portReportPath()), fileText(real.portReportPath()));
    EXPECT_EQ(driven.statusReportText(), real.statusReportText());
}

TEST(DrivenNode, ACrashOrAnUnstoppedEndLeavesWhatAKilledProcessLeaves) {
    test::TempDir dir;
    std::vector<Sent> sent;
    {
        Node node;
        configure(node, dir, sent);
        ASSERT_EQ(node.startDriven("127.0.0.2", 5000), 0);
        EXPECT_TRUE(node.takeIn("first", test::loopbackAddress(6000)));
        node.crash();
        EXPECT_FALSE(node.ReceiverAlive.load());
        EXPECT_FALSE(node.takeIn("second", test::loopbackAddress(6000)));
        EXPECT_EQ(node.sendStop(), 3);
        EXPECT_EQ(node.ReceivedCount.load(), 1U);
        EXPECT_EQ(fileText(node.datagramLogPath()), "first\n");
        EXPECT_EQ(fileText(node.closingReportPath()), "");
    }
    EXPECT_TRUE(sent.empty());

    test::TempDir other;
    std::string logPath, reportPath;
    {
        Node node;
        configure(node, other, sent);
        ASSERT_EQ(node.startDriven("127.0.0.2", 5000), 0);
        EXPECT_TRUE(node.takeIn("only", test::loopbackAddress(6000)));
        logPath = node.datagramLogPath();
        reportPath = node.closingReportPath();
    }
    EXPECT_EQ(fileText(logPath), "only\n");
    EXPECT_EQ(fileText(reportPath), "");
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What lets one process drive thousands of nodes: a running driven node
// holds its log open and nothing else, and gives it back when it ends.
TEST(DrivenNode, HoldsOneDescriptorWhileItRuns) {
    test::TempDir dir;
    std::vector<Sent> sent;
    Node node;
    configure(node, dir, sent);
    const std::size_t before = openDescriptors();
    ASSERT_EQ(node.startDriven("127.0.0.2", 5000), 0);
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_TRUE(node.takeIn("one", test::loopbackAddress(6000)));
    EXPECT_EQ(node.sendStop(), 0);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_FALSE(node.takeIn(std::get<2>(sent[0]), test::loopbackAddress(5000, "127.0.0.2")));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(fileText(node.datagramLogPath()), "one\n" + std::get<2>(sent[0]) + "\nthread end");
    // The closing report, opened at the end, holds the node's tables.
    const std::string report = fileText(node.closingReportPath());
    EXPECT_NE(report, "<missing>");
    EXPECT_NE(report, "");
}

TEST(DrivenNode, StartsOnlyInPhaseOneWithAHookAndADottedQuad) {
    test::TempDir dir;
    Node bare;
    bare.setFileDirectory(dir.str());
    bare.initialise(1);
    EXPECT_EQ(bare.startDriven("127.0.0.1", 5000), 2) << "no send hook";
    EXPECT_FALSE(bare.takeIn("x", test::loopbackAddress(1)));

    std::vector<Sent> sent;
    Node node;
    configure(node, dir, sent);
    EXPECT_EQ(node.startDriven("127.0.0.1", 0), 1);
    EXPECT_EQ(node.startDriven("localhost", 5000), 3);
    EXPECT_EQ(node.NodePhase.load(), 1);
    ASSERT_EQ(node.startDriven("127.0.0.1", 5000), 0);
    EXPECT_EQ(node.NodePhase.load(), 2);
    EXPECT_EQ(node.startDriven("127.0.0.1", 5000), 1) << "already started";
}

}  // namespace
}  // namespace palaver
