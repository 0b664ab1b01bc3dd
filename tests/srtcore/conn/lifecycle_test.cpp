// Socket records and multiplexers after close, and the handshake writer's
// capacity checks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api.h"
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
