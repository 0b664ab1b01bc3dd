// Socket records and multiplexers after close, and the handshake writer's
// capacity checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "srt_basic_api.h"
#include "child.h"
#include "queue.h"
#include "loopback.h"

using namespace srttest;

namespace {

TEST(SrtLifecycle, ClosedSocketsAreFreedLaterWithTheirMultiplexer)
{
    ASSERT_GE(srt_startup(), 0);
    CUDTUnited& m = CUDTUnited::instance();
    const size_t muxBefore = m.multiplexerCount();
    Pair p;
    p.connect("file");
    const int mux = m.muxIdOf(p.listener);
    EXPECT_EQ(m.muxIdOf(p.accepted), mux) << "accepted sockets share the listener's multiplexer";
    EXPECT_EQ(m.multiplexerRefCount(mux), 2);

    const auto closedAt = std::chrono::steady_clock::now();
    p.closeAll();
    EXPECT_EQ(srt_getsockstate(p.caller), SRTS_NONEXIST);
    EXPECT_TRUE(eventually([&] { return m.closedSocketCount() == 0 && m.liveSocketCount() == 0; }, 8000));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - closedAt).count();
    EXPECT_GT(secs, 1.0) << "a closed record lives more than a second";
    EXPECT_EQ(m.multiplexerCount(), muxBefore) << "multiplexers go with their last socket";
    srt_cleanup();
}

// The collector's lines about ending lingers at its exit.
std::mutex g_lingerLinesLock;
std::vector<std::string> g_lingerLines; // under g_lingerLinesLock
void captureLingerEnd(void*, int, const char*, int, const char*, const char* message)
{
    if (!strstr(message, "ending the linger of"))
        return;
    std::lock_guard<std::mutex> lk(g_lingerLinesLock);
    g_lingerLines.push_back(message);
}

TEST(SrtLifecycle, ACleanupThatDoesNotWaitLeavesTheLingerToTheNextStartup)
{
    // A caller whose peer died closes with a lingering close (5 s, as the
    // binding's). The clean-up that does not wait returns with the linger
    // still pending; the next start-up ends that linger and frees the
    // socket rather than wait for a peer that will never acknowledge, and
    // the log tells how long the linger was given. A linger that runs out
    // ends without that line, so the line, in the library's own time,
    // tells a start-up that waited from one that did not, however slow
    // the machine.
    srt_setloghandler(nullptr, captureLingerEnd);
    struct ResetLog {
        ~ResetLog() { srt_logging::logConfig().reset(); }
    } resetLog;
    CUDTUnited& m = CUDTUnited::instance();
    ASSERT_GE(srt_startup(), 0);
    Child peer({beside_test_program(TAVRO_SRT_XFER), "listen", "0", "--mode", "file", "--bytes", "1000"});
    const auto first = fields(peer.line(10000));
    ASSERT_EQ(first.count("port"), 1u) << "the peer did not start";
    const SRTSOCKET s = connectCaller("file", std::stoi(first.at("port")));
    ASSERT_NE(s, SRT_INVALID_SOCK);
    peer.killNow();
    setBool(s, SRTO_SENDSYNC, false);
    const int linger[2] = {1, 5};
    ASSERT_EQ(srt_setsockflag(s, SRTO_LINGERTIME, linger, sizeof linger), 0);
    const std::vector<char> data(256 << 10, 'x');
    ASSERT_EQ(srt_send(s, data.data(), int(data.size())), int(data.size())) << srt_getlasterror_str();
    srt_close(s);
    ASSERT_EQ(m.closedSocketCount(), 1u) << "the close lingers";

    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const auto cleanupStart = std::chrono::steady_clock::now();
    EXPECT_EQ(srt_cleanup_async(), 0);
    const auto cleanup = std::chrono::steady_clock::now() - cleanupStart;
    {
        std::lock_guard<std::mutex> lk(g_lingerLinesLock);
        EXPECT_TRUE(g_lingerLines.empty()) << "the clean-up ended the linger";
    }
    EXPECT_EQ(m.closedSocketCount(), 1u) << "the clean-up waited for the linger";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_GE(srt_startup(), 0);
    const auto end = std::chrono::steady_clock::now();
    const auto startup = end - start;
    printf("srt_cleanup_async %lld ms, then srt_startup %lld ms\n", (long long)ms(cleanup), (long long)ms(startup));
    EXPECT_EQ(m.closedSocketCount() + m.liveSocketCount(), 0u);
    {
        std::lock_guard<std::mutex> lk(g_lingerLinesLock);
        ASSERT_EQ(g_lingerLines.size(), 1u) << "the start-up waited for the linger";
        const char* after = strstr(g_lingerLines[0].c_str(), " after ");
        ASSERT_NE(after, nullptr) << g_lingerLines[0];
        const long waitedMs = atol(after + 7);
        EXPECT_LT(waitedMs, linger[1] * 1000) << g_lingerLines[0] << ": the start-up waited for the linger";
        EXPECT_LE(waitedMs, ms(end - cleanupStart) + 1)
            << g_lingerLines[0] << ": longer than from the clean-up to the end of the start-up";
    }
    srt_cleanup();
}

TEST(SrtLifecycle, CleanupWithoutStartupChangesNothing)
{
    // A teardown that shuts down what it never started leaves the learnt
    // MSS and the codec's availability alone, however often it runs; a
    // matched start-up and shut-down still resets them.
    CUDTUnited& m = CUDTUnited::instance();
    m.setDetectedMSS(1300);
    m.setFecV2Available(true);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(srt_cleanup(), 0);
        EXPECT_EQ(m.detectedMSS(), 1300);
        EXPECT_TRUE(m.fecV2Available());
    }
    ASSERT_GE(srt_startup(), 0);
    m.setFecV2Available(true);
    EXPECT_EQ(srt_cleanup(), 0);
    EXPECT_EQ(m.detectedMSS(), 0);
    EXPECT_FALSE(m.fecV2Available());
}

TEST(SrtLifecycle, AClosedSocketKeepsItsIdUntilCollected)
{
    // Its record waits under that id; a new socket there would displace it.
    ASSERT_GE(srt_startup(), 0);
    const SRTSOCKET first = srt_create_socket();
    ASSERT_EQ(srt_close(first), 0);
    for (int i = 0; i < 600 && srt_getsockstate(first) == SRTS_CLOSED; ++i) {
        const SRTSOCKET s = srt_create_socket();
        if (s == SRT_INVALID_SOCK) {
            EXPECT_EQ(srt_getlasterror(nullptr), 3002) << "every id taken, live or awaiting collection";
            break;
        }
        EXPECT_NE(s, first) << "after " << i << " sockets";
        srt_close(s);
    }
    srt_cleanup();
}

TEST(SrtLifecycle, MultiplexerIdsAreNotSocketIds)
{
    ASSERT_GE(srt_startup(), 0);
    CUDTUnited& m = CUDTUnited::instance();
    int port = 0;
    SRTSOCKET a = makeListener("live", port);
    SRTSOCKET b = makeListener("live", port);
    EXPECT_NE(m.muxIdOf(a), m.muxIdOf(b));
    EXPECT_NE(m.muxIdOf(a), a);
    srt_close(a);
    srt_close(b);
    srt_cleanup();
}

// Connections whose sessions end while their data is still going out: the
// send worker must never touch a socket the collector has freed (the
// sanitizer builds catch it when it does).
class SrtEndWhileSending : public ::testing::Test {
protected:
    static constexpr int kPairs = 6;

    // Connects the pairs and queues `bytes` on each caller without blocking,
    // paced at `rate` bytes a second (0: as fast as the link goes).
    void connectAndQueue(size_t bytes, int64_t rate, bool linger)
    {
        const auto chunk = pattern(65536, 7);
        for (Pair& p : pairs) {
            p.connect("file");
            setBool(p.caller, SRTO_SENDSYNC, false);
            if (rate > 0) {
                ASSERT_EQ(srt_setsockflag(p.caller, SRTO_MAXBANDWIDTH, &rate, sizeof rate), 0);
            }
            if (linger) {
                const int opt[2] = {1, 1};
                ASSERT_EQ(srt_setsockflag(p.caller, SRTO_LINGERTIME, opt, sizeof opt), 0);
            }
            for (size_t queued = 0; queued < bytes;) {
                const int n = srt_send(p.caller, chunk.data(), int(chunk.size()));
                if (n <= 0)
                    break;
                queued += size_t(n);
            }
        }
    }

    Pair pairs[kPairs];
};

TEST_F(SrtEndWhileSending, LingeringSendersAreFreedOutOfTheSendWorkersReach)
{
    // Closed with a second of linger over a transfer paced to last longer,
    // each caller is still on the send schedule when its linger runs out and
    // the collector (passing every millisecond) comes for it a second later.
    CUDTUnited& m = CUDTUnited::instance();
    m.setGCPeriodForTests(srt::sync::fromMilliseconds(1));
    ASSERT_GE(srt_startup(), 0);
    connectAndQueue(3 << 20, 1 << 20, true);
    for (Pair& p : pairs) {
        srt_close(p.caller);
        p.caller = SRT_INVALID_SOCK;
    }
    EXPECT_TRUE(eventually([&] { return m.closedSocketCount() == 0; }, 10000)) << m.closedSocketCount();
    for (Pair& p : pairs)
        p.closeAll();
    srt_cleanup();
    m.setGCPeriodForTests(srt::sync::fromSeconds(1));
}

TEST_F(SrtEndWhileSending, CleanupFreesConnectionsBusySending)
{
    // Shutting the library down collects every socket at once, in the middle
    // of transfers: some callers closed, some whose peer left, some open.
    CUDTUnited& m = CUDTUnited::instance();
    for (int round = 0; round < 5; ++round) {
        ASSERT_GE(srt_startup(), 0);
        connectAndQueue(2 << 20, 0, false);
        for (int i = 0; i < kPairs; ++i) {
            if (i % 3 == 0)
                srt_close(pairs[i].caller);
            else if (i % 3 == 1)
                srt_close(pairs[i].accepted);
            srt_close(pairs[i].listener);
        }
        srt_cleanup();
        EXPECT_EQ(m.liveSocketCount() + m.closedSocketCount(), 0u) << "round " << round;
    }
}

// The send worker, right after letting a socket go with a packet of it in
// hand, waits while that socket is closed and freed by the collector: the
// packet's payload lay in that socket's send buffer, so the worker must
// have copied it before.
class SrtFreedAfterPacking : public ::testing::Test {
protected:
    static void letGo(SRTSOCKET id)
    {
        if (id != target.load() || !armed.exchange(false))
            return;
        std::unique_lock<std::mutex> lk(lock);
        caught = true;
        cond.notify_all();
        cond.wait_for(lk, tavro::test::failure_bound(std::chrono::seconds(8)), [] { return freed; });
    }

    static inline std::atomic<SRTSOCKET> target{SRT_INVALID_SOCK};
    static inline std::atomic<bool> armed{false};
    static inline std::mutex lock;
    static inline std::condition_variable cond;
    static inline bool caught = false; // under lock
    static inline bool freed = false;  // under lock
};

TEST_F(SrtFreedAfterPacking, APacketIsCopiedBeforeItsSocketIsLetGo)
{
    CUDTUnited& m = CUDTUnited::instance();
    m.setGCPeriodForTests(srt::sync::fromMilliseconds(1));
    ASSERT_GE(srt_startup(), 0);
    Pair p;
    p.connect("live");
    // The accepted socket sends; the listener keeps the multiplexer (and so
    // the send worker) alive when it goes.
    target = p.accepted;
    armed = true;
    CSndQueue::setLetGoHookForTests(&SrtFreedAfterPacking::letGo);
    const auto message = pattern(1316, 3);
    ASSERT_EQ(srt_sendmsg(p.accepted, message.data(), int(message.size()), -1, 1), int(message.size()));
    {
        std::unique_lock<std::mutex> lk(lock);
        ASSERT_TRUE(cond.wait_for(lk, tavro::test::failure_bound(std::chrono::seconds(5)), [] { return caught; }));
    }
    const SRTSOCKET sender = p.accepted;
    srt_close(sender);
    p.accepted = SRT_INVALID_SOCK;
    EXPECT_TRUE(eventually([&] { return srt_getsockstate(sender) == SRTS_NONEXIST; }, 5000))
        << "the collector freed the socket the worker let go";
    {
        std::lock_guard<std::mutex> lk(lock);
        freed = true;
    }
    cond.notify_all();
    // The worker goes on with its batch (the sanitizer builds catch a read
    // of the freed send buffer), then with the listener's traffic.
    EXPECT_TRUE(eventually([&] { return m.closedSocketCount() == 0; }, 5000));
    CSndQueue::setLetGoHookForTests(nullptr);
    p.closeAll();
    srt_cleanup();
    m.setGCPeriodForTests(srt::sync::fromSeconds(1));
}

// The steady clock a fixed time ahead of the real one.
struct ClockAhead {
    explicit ClockAhead(int64_t us)
    {
        s_aheadUs = us;
        srt::sync::SteadyClock::setSource(&ClockAhead::read);
    }
    ~ClockAhead() { srt::sync::SteadyClock::setSource(nullptr); }
    static int64_t read()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               s_aheadUs.load();
    }
    static inline std::atomic<int64_t> s_aheadUs{0};
};

TEST(SrtLifecycle, TheReconnectRuleLeavesTheListenerListening)
{
    // Every connection without an acknowledgement for 15 s is shut down,
    // so that its owner connects again; the listener beside them has no
    // acknowledgements to wait for and keeps taking callers.
    CUDTUnited& m = CUDTUnited::instance();
    m.setGCPeriodForTests(srt::sync::fromMilliseconds(10));
    ASSERT_GE(srt_startup(), 0);
    Pair p;
    p.connect("live");
    {
        ClockAhead ahead(16 * 1000 * 1000);
        EXPECT_TRUE(eventually([&] { return srt_getsockstate(p.caller) != SRTS_CONNECTED; }, 5000))
            << "the idle connection is shut down";
        EXPECT_EQ(srt_getsockstate(p.listener), SRTS_LISTENING);
        const SRTSOCKET again = srt_create_socket();
        sockaddr_in sa = loopback(p.port);
        EXPECT_EQ(srt_connect(again, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
        const SRTSOCKET taken = srt_accept(p.listener, nullptr, nullptr);
        EXPECT_NE(taken, SRT_INVALID_SOCK) << srt_getlasterror_str();
        srt_close(taken);
        srt_close(again);
        // Done before the clock goes back: waits timed by it would last
        // as long as it was ahead.
        p.closeAll();
        srt_cleanup();
    }
    m.setGCPeriodForTests(srt::sync::fromSeconds(1));
}

TEST(SrtHandshakeWriter, RefusesBlocksBeyondThePacketCapacity)
{
    CUDT core(nullptr);
    std::string sid(200, 's');
    core.config().sStreamId.set(sid);
    CHandshakeRecord hs;
    hs.m_iVersion = 5;
    hs.m_iReqType = URQ_CONCLUSION;
    hs.m_extension = true;
    CSrtPacket pkt;
    pkt.allocateData(160);
    EXPECT_FALSE(core.createSrtHandshake(SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0, pkt, hs));
    EXPECT_EQ(core.rejectReason(), 6);

    CSrtPacket roomy;
    roomy.allocateData(1456);
    CHandshakeRecord hs2 = hs;
    EXPECT_TRUE(core.createSrtHandshake(SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0, roomy, hs2));
    EXPECT_EQ(roomy.dataLength(), 48u + 16u + 4u + 200u);
}

} // namespace
