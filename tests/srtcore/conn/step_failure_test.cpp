// A step of the transport's threads made to throw (the step fault seam):
// what it held is let go, the connection that keeps throwing is broken
// after its count, and the other connections keep their timers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "api_guard.h"
#include "child.h"
#include "loopback.h"
#include "../scaled_clock.h"

using namespace srttest;
using srt::StepFaultHook;
using srt::StepSite;

namespace {

// Disarms the seam whatever the test's end.
struct Disarm {
    ~Disarm() { StepFaultHook::disarm(); }
};

// A UDP port on 127.0.0.1 where nothing answers.
struct SilentPort {
    SilentPort()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        address = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t len = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    }
    ~SilentPort() { ::close(fd); }
    int fd = -1;
    sockaddr_in address{};
};

// A non-blocking caller whose connect to nobody has begun.
SRTSOCKET connectingCaller(SilentPort& to)
{
    SRTSOCKET s = srt_create_socket();
    setBool(s, SRTO_RECVSYNC, false);
    EXPECT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address), 0)
        << srt_getlasterror_str();
    return s;
}

bool udpPortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = loopback(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

TEST(SrtStepFailure, AConnectorStepThatThrowsOnceLeavesNoSocketBehind)
{
    // A non-blocking caller to a port where nothing answers, its connect
    // step made to throw once: once closed it is freed with its port, and
    // the clean-up does not wait for it.
    Disarm disarm;
    CUDTUnited& m = CUDTUnited::instance();
    m.setGCPeriodForTests(srt::sync::fromMilliseconds(10));
    ASSERT_GE(srt_startup(), 0);
    SilentPort silent;
    StepFaultHook::arm(StepSite::Connector, 0, 1);
    const SRTSOCKET s = connectingCaller(silent);
    const int port = localPort(s);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(eventually([] { return StepFaultHook::thrown(StepSite::Connector) == 1; }, 3000));
    EXPECT_EQ(srt_getsockstate(s), SRTS_CONNECTING) << "one failed step is retried";

    srt_close(s);
    EXPECT_TRUE(eventually([&] { return m.closedSocketCount() == 0 && m.liveSocketCount() == 0; }, 5000))
        << "closed " << m.closedSocketCount() << ", live " << m.liveSocketCount();
    EXPECT_TRUE(udpPortFree(port)) << "port " << port << " still bound";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srt_cleanup(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    printf("srt_cleanup took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, tavro::test::failure_bound(std::chrono::milliseconds(1000)));
    m.setGCPeriodForTests(srt::sync::fromSeconds(1));
}

TEST(SrtStepFailure, AConnectorWhoseStepKeepsThrowingFailsAndIsAnswered)
{
    // Every turn throws: after the count the connect fails as a refused
    // one does, and the caller is told.
    Disarm disarm;
    ASSERT_GE(srt_startup(), 0);
    SilentPort silent;
    StepFaultHook::arm(StepSite::Connector, 0, -1);
    const SRTSOCKET s = connectingCaller(silent);
    // A retry every 250 ms: the count is reached well before the 3 s
    // connect time-out.
    EXPECT_TRUE(eventually([&] { return srt_getsockstate(s) != SRTS_CONNECTING; }, 2500));
    EXPECT_EQ(StepFaultHook::thrown(StepSite::Connector), srt::kStepFailureLimit);
    EXPECT_NE(srt_getsockstate(s), SRTS_CONNECTED);
    srt_close(s);
    srt_cleanup();
}

TEST(SrtStepFailure, TimersThatAlwaysThrowBreakOnlyTheirConnection)
{
    // Two connections on one listener's multiplexer. The first one's timer
    // step throws on every pass; the second one's peer is killed. The first
    // is broken after its count; the second still expires on its own idle
    // time-out. The library's clock runs ten times faster once the peer is
    // gone.
    Disarm disarm;
    constexpr int kIdleMs = 6000;
    ASSERT_GE(srt_startup(), 0);
    int port = 0;
    SRTSOCKET ls = srt_create_socket();
    applyPreset(ls, "file");
    setInt(ls, SRTO_IDLETIMEOUT, kIdleMs);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(srt_listen(ls, 4), 0);
    port = localPort(ls);

    SRTSOCKET thrower = srt_create_socket();
    applyPreset(thrower, "file");
    sa = loopback(port);
    ASSERT_EQ(srt_connect(thrower, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    const SRTSOCKET a = srt_accept(ls, nullptr, nullptr);
    ASSERT_NE(a, SRT_INVALID_SOCK);
    Child peer({beside_test_program(TAVRO_SRT_XFER), "call", "127.0.0.1", std::to_string(port), "--mode", "file",
                "--bytes", "1000"});
    const SRTSOCKET b = srt_accept(ls, nullptr, nullptr);
    ASSERT_NE(b, SRT_INVALID_SOCK);
    ASSERT_EQ(CUDTUnited::instance().muxIdOf(a), CUDTUnited::instance().muxIdOf(b));

    peer.killNow();
    const srt::sync::TimePoint killed = srt::sync::SteadyClock::now();
    StepFaultHook::arm(StepSite::Timers, a, -1);
    ScaledClock fast(10);
    srt::sync::TimePoint aBroken, bBroken;
    for (int i = 0; i < 4000 && bBroken.isZero(); ++i) {
        if (aBroken.isZero() && srt_getsockstate(a) != SRTS_CONNECTED)
            aBroken = srt::sync::SteadyClock::now();
        if (srt_getsockstate(b) != SRTS_CONNECTED)
            bBroken = srt::sync::SteadyClock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int thrown = StepFaultHook::thrown(StepSite::Timers);
    StepFaultHook::disarm();
    ASSERT_FALSE(aBroken.isZero()) << "the throwing connection was never broken (" << thrown << " throws)";
    EXPECT_GE(thrown, srt::kStepFailureLimit);
    EXPECT_LT(thrown, 4 * srt::kStepFailureLimit) << "broken after its count, not later";
    ASSERT_FALSE(bBroken.isZero()) << "the other connection outlived its dead peer";
    const double secs = double(srt::sync::countMicroseconds(bBroken - killed)) / 1e6;
    printf("throwing connection broken %.3f s and the other expired %.3f s after the kill (library time), "
           "idle time-out %.1f s, %d throws\n",
           double(srt::sync::countMicroseconds(aBroken - killed)) / 1e6, secs, kIdleMs / 1000.0, thrown);
    EXPECT_GE(secs, kIdleMs / 1000.0 - 0.5) << "expired before its idle time-out";
    EXPECT_LT(secs, kIdleMs / 1000.0 + 1.0) << "expired long after its idle time-out";
    // The broken one is closed as any broken connection: its peer is told.
    EXPECT_TRUE(eventually([&] { return srt_getsockstate(thrower) != SRTS_CONNECTED; }, 3000));
    for (SRTSOCKET s : {thrower, a, b, ls})
        srt_close(s);
    srt_cleanup();
}

TEST(SrtStepFailure, ATsbpdTurnThatAlwaysThrowsBreaksItsConnection)
{
    // Delivery that fails on every turn does not leave a connection that
    // looks healthy: it is broken after the count and its reader learns it.
    Disarm disarm;
    ASSERT_GE(srt_startup(), 0);
    Pair p;
    p.connect("live");
    setInt(p.accepted, SRTO_RECVTIMEOUT, tavro::test::failure_bound_ms(3000));
    StepFaultHook::arm(StepSite::Tsbpd, p.accepted, -1);
    // Delivery starts with the first packet.
    char buf[1500] = {};
    ASSERT_EQ(srt_sendmsg(p.caller, buf, 100, -1, false), 100) << srt_getlasterror_str();
    EXPECT_LT(srt_recvmsg(p.accepted, buf, sizeof buf), 0) << "the reader is woken with an error";
    EXPECT_TRUE(eventually([&] { return srt_getsockstate(p.accepted) == SRTS_BROKEN; }, 2000))
        << srt_getsockstate(p.accepted);
    EXPECT_EQ(StepFaultHook::thrown(StepSite::Tsbpd), srt::kStepFailureLimit);
    p.closeAll();
    srt_cleanup();
}

#ifdef SRT_FUZZ_HOOK
TEST(SrtStepFailureDeathTest, FuzzBuildsAbortOnASwallowedStepFailure)
{
    // With the fuzz targets' switch on, a step failure the receive worker
    // would swallow ends the process, so that the fuzzer sees it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            srt::setAbortOnStepFailure(true);
            srt_startup();
            Pair p;
            p.connect("file");
            StepFaultHook::arm(StepSite::Timers, 0, -1);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "SRT:RcvQ: exception swallowed by a step \\(fuzz builds abort\\): injected step failure");
}
#endif

} // namespace
