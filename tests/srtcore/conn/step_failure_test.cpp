// A step of the transport's threads made to throw (the step fault seam):
// what it held is let go, the connection that keeps throwing is broken
// after its count, and the other connections keep their timers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <initializer_list>
#include <thread>

#include "api.h"
#include "api_guard.h"
#include "epoll.h"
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

// An epoll id watching sockets for every event, seen through the
// registry's own entry (its subscriptions).
struct Watch {
    Watch() { eid = CUDTUnited::instance().epoll().create(&entry); }
    ~Watch() { srt_epoll_release(eid); }
    void add(SRTSOCKET s)
    {
        const int all = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        EXPECT_EQ(srt_epoll_add_usock(eid, s, &all), 0) << srt_getlasterror_str();
    }
    // Whether s is reported with ERR within the failure bound of ms.
    bool hearsErr(SRTSOCKET s, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::milliseconds(ms));
        while (std::chrono::steady_clock::now() < end) {
            SRT_EPOLL_EVENT ev[8];
            const int n = srt_epoll_uwait(eid, ev, 8, 50);
            for (int i = 0; i < n && i < 8; ++i)
                if (ev[i].fd == s && (ev[i].events & SRT_EPOLL_ERR))
                    return true;
        }
        return false;
    }
    bool subscribed(SRTSOCKET s)
    {
        srt::sync::ScopedLock lk(CUDTUnited::instance().epoll().lock());
        return entry->subscriptions().count(s) != 0;
    }
    int eid = -1;
    CEPollEntry* entry = nullptr;
};

// srt_cleanup returns, and within the bound.
void expectQuickCleanup()
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srt_cleanup(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    printf("srt_cleanup took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, tavro::test::failure_bound(std::chrono::milliseconds(1000)));
}

// Everything a test made is gone: every socket freed, each port free for
// another bind, and the clean-up quick.
void expectAllFreedAndCleanup(std::initializer_list<int> ports)
{
    CUDTUnited& m = CUDTUnited::instance();
    EXPECT_TRUE(eventually([&] { return m.closedSocketCount() == 0 && m.liveSocketCount() == 0; }, 5000))
        << "closed " << m.closedSocketCount() << ", live " << m.liveSocketCount();
    for (int port : ports)
        EXPECT_TRUE(udpPortFree(port)) << "port " << port << " still bound";
    expectQuickCleanup();
}

// The collector passes often while a test runs.
struct FastCollector {
    FastCollector() { CUDTUnited::instance().setGCPeriodForTests(srt::sync::fromMilliseconds(10)); }
    ~FastCollector() { CUDTUnited::instance().setGCPeriodForTests(srt::sync::fromSeconds(1)); }
};

// One round of a test under the seam: the library started with a quick
// collector; the seam disarmed at the end.
struct SeamRound {
    SeamRound() { started = srt_startup() >= 0; }
    Disarm disarm;
    FastCollector gc;
    bool started = false;
};

void countCall(void* opaque, SRTSOCKET, int, const sockaddr*, int)
{
    static_cast<std::atomic<int>*>(opaque)->fetch_add(1);
}

TEST(SrtStepFailure, AConnectorWhoseTurnThrowsOnceIsAnsweredAndFreed)
{
    // A non-blocking caller to a port where nothing answers, one step of
    // its connector turns made to throw once: its own step, the pass that
    // collects it (once pinned), or the completion of its failed connect.
    // The connect still times out: the binding's callback, ERR on its epoll
    // and the notify hook all come; once closed it is freed with its port.
    struct Case {
        const char* name;
        StepSite site;
    } cases[] = {
        {"connector step", StepSite::Connector},
        {"collection after the pin", StepSite::Qualify},
        {"completion", StepSite::Completion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeamRound round;
        ASSERT_TRUE(round.started);
        SilentPort silent;
        std::atomic<int> callbacks{0}, notices{0};
        const SRTSOCKET s = srt_create_socket();
        setBool(s, SRTO_RECVSYNC, false);
        setInt(s, SRTO_CONNECTTIMEOUT, 500);
        ASSERT_EQ(srt_connect_callback(s, countCall, &callbacks), 0);
        ASSERT_EQ(srt_install_connect_hook(s, countCall, &notices), 0);
        Watch watch;
        watch.add(s);
        StepFaultHook::arm(c.site, 0, 1);
        ASSERT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&silent.address), sizeof silent.address), 0)
            << srt_getlasterror_str();
        const int port = localPort(s);
        ASSERT_GT(port, 0);
        EXPECT_TRUE(watch.hearsErr(s, 5000)) << "the failed connect never reached its epoll";
        EXPECT_EQ(StepFaultHook::thrown(c.site), 1);
        EXPECT_TRUE(eventually([&] { return callbacks == 1 && notices == 1; }, 2000))
            << "callback " << callbacks << ", notify hook " << notices;
        srt_close(s);
        expectAllFreedAndCleanup({port});
    }
}

TEST(SrtStepFailure, AConnectionWhoseCloseThrowsIsStillFreed)
{
    // The close of a connection keeps throwing, wherever it is closed from:
    // srt_close, or the collector once its peer left (its epoll hears ERR
    // first). The socket is still freed with its port, and its epoll
    // subscription goes with it.
    for (bool peerLeaves : {false, true}) {
        SCOPED_TRACE(peerLeaves ? "the peer leaves" : "srt_close");
        SeamRound round;
        ASSERT_TRUE(round.started);
        Pair p;
        p.connect("file");
        Watch watch;
        watch.add(p.caller);
        const int port = localPort(p.caller);
        StepFaultHook::arm(StepSite::Close, p.caller, -1);
        if (peerLeaves) {
            srt_close(p.accepted);
            EXPECT_TRUE(watch.hearsErr(p.caller, 3000)) << "the broken connection never reached its epoll";
        } else {
            EXPECT_EQ(srt_close(p.caller), 0) << srt_getlasterror_str();
        }
        EXPECT_TRUE(eventually([&] { return srt_getsockstate(p.caller) == SRTS_NONEXIST; }, 5000));
        EXPECT_GE(StepFaultHook::thrown(StepSite::Close), 1);
        EXPECT_FALSE(watch.subscribed(p.caller)) << "a freed socket left its epoll subscription";
        StepFaultHook::disarm();
        p.closeAll();
        expectAllFreedAndCleanup({port, p.port});
    }
}

TEST(SrtStepFailure, AListenerWhoseQueuedSocketsThrowOnCloseFreesThemAll)
{
    // Two connections wait unaccepted when their listener is closed; every
    // close throws from then on. Each waiting socket is still closed and
    // freed, not only the first. The library's clock runs ten times faster
    // (a closed listener is kept 3 s).
    SeamRound round;
    ASSERT_TRUE(round.started);
    CUDTUnited& m = CUDTUnited::instance();
    int port = 0;
    const SRTSOCKET ls = makeListener("file", port);
    const SRTSOCKET c1 = connectCaller("file", port);
    const SRTSOCKET c2 = connectCaller("file", port);
    ASSERT_NE(c1, SRT_INVALID_SOCK);
    ASSERT_NE(c2, SRT_INVALID_SOCK);
    ASSERT_TRUE(eventually([&] { return m.liveSocketCount() == 5; }, 3000)) << m.liveSocketCount();
    ScaledClock fast(10);
    StepFaultHook::arm(StepSite::Close, 0, -1);
    EXPECT_EQ(srt_close(ls), 0);
    EXPECT_TRUE(eventually([&] { return m.liveSocketCount() == 2 && m.closedSocketCount() == 0; }, 5000))
        << "live " << m.liveSocketCount() << " (the two callers), closed " << m.closedSocketCount();
    EXPECT_GE(StepFaultHook::thrown(StepSite::Close), 3);
    const int ports[] = {localPort(c1), localPort(c2)};
    srt_close(c1);
    srt_close(c2);
    expectAllFreedAndCleanup({port, ports[0], ports[1]});
}

TEST(SrtStepFailure, ACleanupWhoseReleasesThrowFreesEverySocket)
{
    // Shutting down with connections open: releasing the caller throws at
    // the collector's exit, and every close of the accepted socket throws.
    // The process lives, every socket is freed with its port, and the
    // clean-up does not wait for the exit bound.
    SeamRound round;
    ASSERT_TRUE(round.started);
    Pair p;
    p.connect("file");
    const int callerPort = localPort(p.caller);
    StepFaultHook::arm(StepSite::GcExit, p.caller, 1);
    StepFaultHook::arm(StepSite::Close, p.accepted, -1);
    expectQuickCleanup();
    EXPECT_EQ(StepFaultHook::thrown(StepSite::GcExit), 1);
    EXPECT_GE(StepFaultHook::thrown(StepSite::Close), 1);
    CUDTUnited& m = CUDTUnited::instance();
    EXPECT_EQ(m.liveSocketCount() + m.closedSocketCount(), 0u);
    EXPECT_TRUE(udpPortFree(callerPort));
    EXPECT_TRUE(udpPortFree(p.port));
}

TEST(SrtStepFailure, AHandshakeThatThrowsIsDroppedOrFailsItsConnect)
{
    // A handshake packet whose handling throws. The listener's drops it:
    // the caller repeats its request and is connected. A non-blocking
    // caller's fails its connect as a rejected one does: its epoll hears
    // ERR.
    for (bool listenerSide : {true, false}) {
        SCOPED_TRACE(listenerSide ? "listener" : "non-blocking caller");
        SeamRound round;
        ASSERT_TRUE(round.started);
        int port = 0;
        const SRTSOCKET ls = makeListener("file", port);
        const SRTSOCKET s = srt_create_socket();
        applyPreset(s, "file");
        Watch watch;
        if (!listenerSide) {
            setBool(s, SRTO_RECVSYNC, false);
            watch.add(s);
        }
        StepFaultHook::arm(StepSite::Handshake, listenerSide ? ls : s, 1);
        sockaddr_in sa = loopback(port);
        ASSERT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
        const int callerPort = localPort(s);
        if (listenerSide) {
            EXPECT_EQ(srt_getsockstate(s), SRTS_CONNECTED);
            const SRTSOCKET a = srt_accept(ls, nullptr, nullptr);
            EXPECT_NE(a, SRT_INVALID_SOCK);
            srt_close(a);
        } else {
            EXPECT_TRUE(watch.hearsErr(s, 3000));
            EXPECT_NE(srt_getsockstate(s), SRTS_CONNECTED);
        }
        EXPECT_EQ(StepFaultHook::thrown(StepSite::Handshake), 1);
        srt_close(s);
        srt_close(ls);
        expectAllFreedAndCleanup({port, callerPort});
    }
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

TEST(SrtStepFailure, TimersThatThrowEveryOtherTurnBreakTheirConnection)
{
    // Every other timer step throws, so there are never two failures in a
    // row: the connection is still broken once enough failed in a short
    // time, and its epoll hears it.
    Disarm disarm;
    ASSERT_GE(srt_startup(), 0);
    Pair p;
    p.connect("file");
    Watch watch;
    watch.add(p.accepted);
    StepFaultHook::arm(StepSite::Timers, p.accepted, -1, 2);
    EXPECT_TRUE(watch.hearsErr(p.accepted, 5000)) << "never broken after "
                                                  << StepFaultHook::thrown(StepSite::Timers) << " throws";
    const int thrown = StepFaultHook::thrown(StepSite::Timers);
    StepFaultHook::disarm();
    EXPECT_GE(thrown, srt::kStepFailureWindowLimit);
    EXPECT_LT(thrown, 2 * srt::kStepFailureWindowLimit) << "broken long after its count";
    EXPECT_NE(srt_getsockstate(p.accepted), SRTS_CONNECTED);
    p.closeAll();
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

TEST(SrtStepFailure, ATsbpdThreadBreakingItsConnectionWhileItIsClosedEndsBoth)
{
    // The TSBPD thread breaks its connection after its failed turns while
    // srt_close joins that thread: neither may wait for the other. Each
    // round closes the moment the last failure is thrown, when the break is
    // under way; a close that never returns ends the test program.
    constexpr int kRounds = 40;
    ASSERT_GE(srt_startup(), 0);
    for (int round = 0; round < kRounds; ++round) {
        Disarm disarm;
        Pair p;
        p.connect("live");
        StepFaultHook::arm(StepSite::Tsbpd, p.accepted, -1);
        char buf[100] = {};
        ASSERT_EQ(srt_sendmsg(p.caller, buf, sizeof buf, -1, false), int(sizeof buf)) << srt_getlasterror_str();
        // The failures come 10 ms apart: the close follows the last one at
        // once.
        const auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::seconds(3));
        while (StepFaultHook::thrown(StepSite::Tsbpd) < srt::kStepFailureLimit && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        ASSERT_GE(StepFaultHook::thrown(StepSite::Tsbpd), srt::kStepFailureLimit) << "round " << round;
        std::mutex lock;
        std::condition_variable cond;
        bool closed = false; // under lock
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lk(lock);
            if (!cond.wait_for(lk, tavro::test::failure_bound(std::chrono::seconds(10)), [&] { return closed; })) {
                fprintf(stderr, "round %d: srt_close and the TSBPD thread wait for each other\n", round);
                std::abort();
            }
        });
        srt_close(p.accepted);
        {
            std::lock_guard<std::mutex> lk(lock);
            closed = true;
        }
        cond.notify_all();
        watchdog.join();
        p.accepted = SRT_INVALID_SOCK;
        p.closeAll();
    }
    srt_cleanup();
}

#ifdef SRT_FUZZ_HOOK
TEST(SrtStepFailureDeathTest, FuzzBuildsAbortOnAHandshakeThatThrows)
{
    // A handshake whose handling throws is reported as a failed step: with
    // the fuzz targets' switch on it ends the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            srt::setAbortOnStepFailure(true);
            srt_startup();
            int port = 0;
            const SRTSOCKET ls = makeListener("file", port);
            StepFaultHook::arm(StepSite::Handshake, ls, -1);
            connectCaller("file", port);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "SRT:RcvQ: exception swallowed by a step \\(fuzz builds abort\\): injected step failure");
}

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
