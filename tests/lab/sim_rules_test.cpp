// The simulator's rules against the kernel's: the same rules loaded into
// nftables in a private network namespace and applied by SimRules must pass
// and drop the same datagrams, by address or by port, whatever their type
// letter (an empty datagram has none).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/network.h"
#include "net/rules.h"
#include "run_support.h"
#include "sim/sim_rules.h"

namespace palaver::lab::test {
namespace {

// A UDP endpoint that serves both as the address a socket binds to and as a source or destination
// the rules are matched against.
struct Endpoint {
    std::string ip;
    int port;
};

// One probe per payload for each ordered pair of endpoints, the first byte being the type letter
// the rules look at; the empty one has no letter, so a type rule cannot match it. With three
// endpoints a comparison string has 3 × 3 × 4 = 36 characters.
const std::vector<std::string> Payloads = {"Shello", "Lwalk", "Zother", ""};

// One character per (from, to, payload): 'p' passed, 'd' dropped.
std::string byKernel(const RuleSet& rules, const std::vector<Endpoint>& ends) {
    // The child reports through a file in this folder, since nothing else of its memory outlives
    // its _exit.
    TempDir dir;
    const fs::path result = dir.path() / "result";
    // Forking keeps the private network namespace and the loaded ruleset in the child, away from
    // the test process.
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        std::ofstream out(result);
        std::string reason = enterPrivateNetwork();
        // An empty reason means every step so far worked; any later step runs only while it stays
        // empty.
        if (reason.empty()) reason = applyRuleset(rules);
        std::vector<int> fds;
        for (const Endpoint& e : ends) {
            // Non-blocking, so recvfrom returns -1 on an empty queue and ends the read loop below
            // instead of waiting.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(e.port));
            ::inet_pton(AF_INET, e.ip.c_str(), &at.sin_addr);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) reason = "bind " + e.ip;
            fds.push_back(fd);
        }
        // Every probe is sent, then the sockets are read until each one has
        // arrived or is in the rules' drop counter: who sent it tells the
        // source, its first byte (or its emptiness) the probe.
        std::size_t sent = 0;
        // If setup failed nothing is sent and the result is the error text.
        for (std::size_t from = 0; from < ends.size() && reason.empty(); ++from) {
            for (std::size_t to = 0; to < ends.size(); ++to) {
                for (const std::string& p : Payloads) {
                    sockaddr_in at{};
                    at.sin_family = AF_INET;
                    at.sin_port = htons(static_cast<uint16_t>(ends[to].port));
                    ::inet_pton(AF_INET, ends[to].ip.c_str(), &at.sin_addr);
                    ::sendto(fds[from], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
                    ++sent;
                }
            }
        }
        std::set<std::string> arrived;
        // At most 2000 rounds, 5 ms apart, so a lost probe cannot hold the test for long.
        for (int look = 0; look < 2000 && reason.empty(); ++look) {
            for (std::size_t to = 0; to < ends.size(); ++to) {
                char b[64];
                sockaddr_in source{};
                socklen_t length = sizeof source;
                ssize_t n;
                while ((n = ::recvfrom(fds[to], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&source), &length)) >= 0) {
                    char ip[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &source.sin_addr, ip, sizeof ip);
                    // The key has the same form as the probe key built below: sender's ip:port,
                    // receiving index, first byte or nothing.
                    arrived.insert(std::string(ip) + ":" + std::to_string(ntohs(source.sin_port)) + ">" +
                                   std::to_string(to) + ":" + (n > 0 ? std::string(1, b[0]) : std::string()));
                    // recvfrom overwrites length, so it is reset before the next call.
                    length = sizeof source;
                }
            }
            const std::optional<uint64_t> dropped = dropCounter(reason);
            // Every probe is accounted for once the ones received plus the kernel's drop count
            // equal those sent.
            if (dropped && arrived.size() + *dropped == sent) break;
            ::usleep(5000);
        }
        std::string seen;
        for (std::size_t from = 0; from < ends.size(); ++from) {
            for (std::size_t to = 0; to < ends.size(); ++to) {
                for (const std::string& p : Payloads) {
                    const std::string probe = ends[from].ip + ":" + std::to_string(ends[from].port) + ">" +
                                              std::to_string(to) + ":" + p.substr(0, 1);
                    // Anything not received counts as dropped, including one still in flight when
                    // the rounds ran out.
                    seen += arrived.contains(probe) ? 'p' : 'd';
                }
            }
        }
        out << (reason.empty() ? seen : "error: " + reason);
        out.close();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // "no result" when the child wrote no file, so the comparison fails instead of matching.
    return readFile(result).value_or("no result");
}

// The loops run in the same from, to, payload order as byKernel's, so the two strings line up
// character for character.
std::string bySimulator(const RuleSet& rules, const std::vector<Endpoint>& ends) {
    const sim::SimRules sim(rules);
    // A fixed seed makes any share the rules draw repeatable from run to run.
    std::mt19937_64 random(1);
    std::string seen;
    for (const Endpoint& from : ends) {
        for (const Endpoint& to : ends) {
            for (const std::string& p : Payloads) {
                seen += sim.dropBy(from.ip, from.port, to.ip, to.port, p, random) ? 'd' : 'p';
            }
        }
    }
    return seen;
}

TEST(SimRules, DropWhatTheKernelDropsByAddressAndByPort) {
    {
        // Three addresses on one port: the rules match by address.
        const std::vector<Endpoint> ends = {{"127.9.0.1", 5000}, {"127.9.0.2", 5000}, {"127.9.0.3", 5000}};
        RuleSet rules;
        rules.own = {"127.9.0.1", "127.9.0.2", "127.9.0.3"};
        rules.sets = {{"g1", {"127.9.0.1"}}, {"g2", {"127.9.0.2", "127.9.0.3"}}};
        // A one-way cut from g1 to g2, plus a loss rule on type letters S and L for datagrams from
        // any source into g1.
        rules.drops = {{"g1", "g2", 10000, "partition", ""}, {"", "g1", 10000, "loss", "SL"}};
        const std::string kernel = byKernel(rules, ends);
        EXPECT_EQ(bySimulator(rules, ends), kernel);
        // Sanity of the comparison: both kinds of outcome occur.
        EXPECT_NE(kernel.find('p'), std::string::npos) << kernel;
        EXPECT_NE(kernel.find('d'), std::string::npos) << kernel;
    }
    {
        // A single address with three ports: only byPort rules can tell them apart, and set
        // members take the "ip . port" form.
        const std::vector<Endpoint> ends = {{"127.0.0.1", 5101}, {"127.0.0.1", 5102}, {"127.0.0.1", 5103}};
        RuleSet rules;
        rules.byPort = true;
        for (const Endpoint& e : ends) rules.own.push_back(ruleAddress(e.ip, e.port, true));
        rules.sets = {{"g1", {"127.0.0.1 . 5101", "127.0.0.1 . 5102"}}, {"g2", {"127.0.0.1 . 5103"}}};
        // A one-way cut from g2 to g1, plus loss of Z datagrams from g1 to any destination.
        rules.drops = {{"g2", "g1", 10000, "partition", ""}, {"g1", "", 10000, "loss", "Z"}};
        const std::string kernel = byKernel(rules, ends);
        EXPECT_EQ(bySimulator(rules, ends), kernel);
        EXPECT_NE(kernel.find('d'), std::string::npos) << kernel;
    }
}

}  // namespace
}  // namespace palaver::lab::test
