// A run whose nodes cannot start stops there: the reason on standard error,
// exit status 1 (not the 0 of a run that went through), and run.json saying
// which step failed and on which network the nodes were to run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "run_support.h"

namespace palaver::lab::test {
namespace {

// A UDP socket that holds ip:port for as long as it lives.
class HeldPort {
public:
    HeldPort(const std::string& ip, int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(RunStartFails, TheRunStopsWithStatusOneOnTheNetworkItWasGiven) {
    TempDir logs;
    const std::string first = loopbackBlock() + ".9.1";
    const HeldPort held(first, 50000);
    ASSERT_TRUE(held.bound()) << "cannot hold " << first << ":50000";
    const fs::path out = logs / "run";
    const Finished f = runLab({"run", Quiet, QuietMs, "--host-network", "--nodes", "2", "--lines", "1",
                               "--first-address", first, "--out", out.string()},
                              logs);
    EXPECT_EQ(f.status, 1) << f.out << f.err;
    EXPECT_NE(f.err.find("palaver-lab: cannot start node 1 on " + first + "@50000"), std::string::npos) << f.err;
    const nlohmann::json r = runRecord(out);
    ASSERT_TRUE(r.is_object()) << f.err;
    // --host-network alone puts the nodes on the host's network.
    EXPECT_EQ(r["parameters"]["network"], "host");
    // The start is the last step played, with its reason; no line was typed.
    ASSERT_FALSE(r["steps"].empty());
    const nlohmann::json& last = r["steps"].back();
    EXPECT_EQ(last["do"], "start");
    EXPECT_TRUE(last.contains("error")) << last.dump();
    EXPECT_TRUE(r["lines"].empty());
}

}  // namespace
}  // namespace palaver::lab::test
