// Two processes of the transfer program move a generated stream each way at
// once; the SHA-256 digests of what each side sent and the other received
// must be equal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "test-time.h"

using namespace srttest;

namespace {

struct Outcome {
    std::map<std::string, std::string> listener, caller;
};

// prefix: a command the programs run under (a network namespace), or empty.
Outcome transfer(const std::vector<std::string>& extra, const std::vector<std::string>& prefix = {})
{
    const std::string prog = beside_test_program(TAVRO_SRT_XFER);
    // A loaded machine under a sanitizer can stall a stream for longer than
    // the program's 20 s: its time-out is a failure bound like the others.
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--timeout", std::to_string(tavro::test::failure_bound_ms(20000))});
    std::vector<std::string> largs = prefix;
    largs.insert(largs.end(), {prog, "listen", "0"});
    largs.insert(largs.end(), args.begin(), args.end());
    Child l(largs);
    const auto first = fields(l.line(tavro::test::failure_bound_ms(10000)));
    Outcome r;
    if (first.count("port") == 0) {
        ADD_FAILURE() << "listener did not start";
        return r;
    }
    std::vector<std::string> cargs = prefix;
    cargs.insert(cargs.end(), {prog, "call", "127.0.0.1", first.at("port")});
    cargs.insert(cargs.end(), args.begin(), args.end());
    Child c(cargs);
    r.caller = fields(c.line(tavro::test::failure_bound_ms(90000)));
    r.listener = fields(l.line(tavro::test::failure_bound_ms(10000)));
    EXPECT_EQ(c.wait(tavro::test::failure_bound_ms(5000)), 0);
    EXPECT_EQ(l.wait(tavro::test::failure_bound_ms(5000)), 0);
    return r;
}

void expectIntact(const Outcome& r, const std::string& bytes)
{
    ASSERT_FALSE(r.listener.empty());
    ASSERT_FALSE(r.caller.empty());
    EXPECT_EQ(r.listener.at("received"), bytes);
    EXPECT_EQ(r.caller.at("received"), bytes);
    EXPECT_EQ(r.listener.at("sent_sha"), r.caller.at("recv_sha"));
    EXPECT_EQ(r.caller.at("sent_sha"), r.listener.at("recv_sha"));
}

// 100 MB each way; TAVRO_SRT_XFER_MB sets fewer (CI: each buffer still
// wraps many times over).
const std::string kBytes = [] {
    const char *text = std::getenv("TAVRO_SRT_XFER_MB");
    const unsigned long long mb = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 100;
    return std::to_string(mb << 20);
}();

TEST(SrtTransfer, FilePresetHundredMegabytesEachWay)
{
    expectIntact(transfer({"--mode", "file", "--bytes", kBytes}), kBytes);
}

TEST(SrtTransfer, LiveModeHundredMegabytesEachWay)
{
    // The sender is paced by its bandwidth cap; the receivers size their
    // buffers for cap x latency. Too-late drop is off so that a loaded test
    // machine delays the stream instead of thinning it.
    expectIntact(transfer({"--mode", "live", "--bytes", kBytes, "--maxbw", "40", "--latency", "200", "--drop", "off"}),
                 kBytes);
}

TEST(SrtTransfer, FilePresetWithSeededLoss)
{
    const std::string bytes = std::to_string(8ull << 20);
    const Outcome r = transfer({"--mode", "file", "--bytes", bytes, "--loss", "5", "--seed", "7"});
    expectIntact(r, bytes);
    EXPECT_GT(std::stoi(r.caller.at("pkt_retrans")) + std::stoi(r.listener.at("pkt_retrans")), 0);
}

TEST(SrtTransfer, CallerWhoseConclusionAnswerWasLostStillConnects)
{
    // The listener's first answer to the conclusion is lost: the caller's
    // repeated request must still find the listener to answer it.
    const std::string bytes = "1456";
    const Outcome r = transfer({"--mode", "file", "--bytes", bytes, "--drop-conclusions", "1"});
    expectIntact(r, bytes);
    ASSERT_EQ(r.listener.count("conclusions_dropped"), 1u);
    EXPECT_EQ(r.listener.at("conclusions_dropped"), "1");
    EXPECT_GE(std::stoi(r.listener.at("conclusions_sent")), 2) << "the listener answered the repeated request";
    EXPECT_GE(std::stoi(r.caller.at("conclusions_sent")), 2) << "the caller saw its answer lost and asked again";
}

// Loss and delay from netem inside a network namespace of the test's own,
// where the machine allows it.
class SrtNetem : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ns = "tavrosrt" + std::to_string(getpid());
        const std::string ip = "/usr/sbin/ip netns ";
        if (system((ip + "add " + ns + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no network namespaces here";
        created = true;
        const std::string loss = std::to_string(GetParam());
        if (system((ip + "exec " + ns + " /usr/sbin/ip link set lo up").c_str()) != 0 ||
            system((ip + "exec " + ns + " /usr/sbin/tc qdisc add dev lo root netem delay 10ms loss " + loss +
                    "% 2>/dev/null")
                       .c_str()) != 0)
            GTEST_SKIP() << "netem is not available";
    }
    void TearDown() override
    {
        if (created)
            (void)system(("/usr/sbin/ip netns del " + ns).c_str());
    }
    std::string ns;
    bool created = false;
};

TEST_P(SrtNetem, FileTransferThroughLossAndDelay)
{
    // 10 ms each way on the loopback device: a round trip of 20 ms.
    const std::string bytes = std::to_string(8ull << 20);
    const Outcome r = transfer({"--mode", "file", "--bytes", bytes}, {"/usr/sbin/ip", "netns", "exec", ns});
    expectIntact(r, bytes);
    EXPECT_GT(std::stoi(r.caller.at("pkt_retrans")) + std::stoi(r.listener.at("pkt_retrans")), 0);
}

INSTANTIATE_TEST_SUITE_P(Percent, SrtNetem, ::testing::Values(1, 5, 10));

} // namespace
