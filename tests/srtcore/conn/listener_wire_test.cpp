// The listener's answers as a raw UDP client sees them, and a caller facing
// a peer that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "loopback.h"
#include "peer_cache.h"
#include "raw_peer.h"

using namespace srttest;

namespace {

class SrtListenerWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(srt_startup(), 0);
        listener = makeListener("live", port);
    }
    void TearDown() override
    {
        srt_close(listener);
        srt_cleanup();
    }

    uint32_t induce(RawClient& c, int id) { return srttest::induce(c, port, id); }

    int conclude(RawClient& c, int id, uint32_t cookie, const std::vector<uint32_t>& ext, int version = 5)
    {
        return srttest::conclude(c, port, id, cookie, ext, version);
    }

    SRTSOCKET listener = SRT_INVALID_SOCK;
    int port = 0;
};

TEST_F(SrtListenerWire, InductionAnswerEchoesSizeWithMagicAndCookie)
{
    RawClient c;
    for (size_t padding : {size_t(0), size_t(1328)}) {
        c.sendHandshake(port, record(4, 2, 1, 77, 0), padding);
        std::vector<uint32_t> w;
        const int n = c.receive(w, 2000);
        ASSERT_EQ(n, int(16 + 48 + padding));
        EXPECT_EQ(w[3], 77u) << "addressed to the caller's socket id";
        EXPECT_EQ(w[4 + 0], 5u) << "version";
        EXPECT_EQ(w[4 + 1], uint32_t(0x4A17)) << "magic code, no key length";
        EXPECT_EQ(int32_t(w[4 + 5]), 1) << "induction";
        EXPECT_NE(w[4 + 7], 0u) << "cookie";
    }
}

TEST_F(SrtListenerWire, WrongCookieIsIgnored)
{
    RawClient c;
    const uint32_t cookie = induce(c, 78);
    auto ext = hsreqBlock(false);
    EXPECT_EQ(srttest::conclude(c, port, 78, cookie + 1, ext, 5, nullptr, 500), 0) << "no answer to a wrong cookie";
}

TEST_F(SrtListenerWire, RejectionCodes)
{
    RawClient c;
    const uint32_t cookie = induce(c, 79);
    auto congctl = hsreqBlock(false);
    auto file = textBlock(6, "file");
    congctl.insert(congctl.end(), file.begin(), file.end());
    EXPECT_EQ(conclude(c, 79, cookie, congctl), 1013) << "congestion controller collision";
    EXPECT_EQ(conclude(c, 80, cookie, hsreqBlock(true)), 1012) << "stream API against message API";
    EXPECT_EQ(conclude(c, 81, cookie, hsreqBlock(false), 6), 1008) << "unknown handshake version";
    EXPECT_EQ(conclude(c, 82, cookie, {}), 1004) << "version 5 without extensions";
}

TEST_F(SrtListenerWire, PeerMssBelowMinimumIsRefused)
{
    // An MSS below the headers' size would give a negative payload size.
    RawClient c;
    const uint32_t cookie = induce(c, 83);
    auto words = record(5, kHsExtHsreq, -1, 83, cookie, 60);
    const auto ext = hsreqBlock(false);
    words.insert(words.end(), ext.begin(), ext.end());
    c.sendHandshake(port, words);
    std::vector<uint32_t> w;
    EXPECT_EQ(c.receive(w, 500), -1) << "a rogue handshake gets no answer";
}

TEST_F(SrtListenerWire, HugePeerFlightFlagSizeIsAccepted)
{
    // The peer's flight flag size does not size this side's buffers: the
    // largest one still makes a connection, and the listener keeps answering.
    RawClient c;
    const uint32_t cookie = induce(c, 84);
    auto words = record(5, kHsExtHsreq, -1, 84, cookie);
    words[4] = 0x7FFFFFF0;
    const auto ext = hsreqBlock(false);
    words.insert(words.end(), ext.begin(), ext.end());
    c.sendHandshake(port, words);
    std::vector<uint32_t> w;
    ASSERT_GE(c.receive(w, 2000), 16 + 48);
    EXPECT_EQ(int32_t(w[4 + 5]), -1) << "accepted: a conclusion answer";
    EXPECT_NE(induce(c, 85), 0u);
}

TEST_F(SrtListenerWire, HostileAckFiguresAreHarmless)
{
    // A full ACK may claim any available buffer, round-trip time and rates;
    // a light ACK after it shrinks the peer's window by what it acknowledges.
    RawClient c;
    // A new connection starts from the round-trip time its peer's address
    // left in the process's cache: the hostile figures must not outlive
    // this test (the next connections on 127.0.0.1 would wait half an hour
    // for their first retransmission). No entry yet: the starting values.
    const sockaddr_in peerAddr = loopback(c.port());
    CPeerCacheEntry saved;
    saved.fromAddress(SocketAddress(reinterpret_cast<const sockaddr*>(&peerAddr), sizeof peerAddr));
    if (CUDTUnited::instance().peerCache().lookup(saved) < 0) {
        saved.m_iSRTT = 100000;
        saved.m_iBandwidth = 1;
    }
    const uint32_t cookie = induce(c, 86);
    auto words = record(5, kHsExtHsreq, -1, 86, cookie);
    const auto ext = hsreqBlock(false);
    words.insert(words.end(), ext.begin(), ext.end());
    c.sendHandshake(port, words);
    std::vector<uint32_t> w;
    ASSERT_GE(c.receive(w, 2000), 16 + 48);
    ASSERT_EQ(int32_t(w[4 + 5]), -1);
    const uint32_t id = w[4 + 6];
    const SRTSOCKET accepted = srt_accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, SRT_INVALID_SOCK);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(srt_sendmsg(accepted, "ab", 2, -1, 1), 2);
    // Data from the peer too: RTT samples are averaged from then on.
    c.sendWords(port, {4242, 0xE0000001u, 1000, id, 0x61626364});
    // Every ACK below names packets that were sent: wait for all six (an
    // ACK past what was sent breaks the connection, which is not the point
    // here). A packet that came twice counts once.
    std::set<uint32_t> seqs;
    while (seqs.size() < 6 && c.receive(w, 2000) > 0) {
        if (!w.empty() && (w[0] & 0x80000000u) == 0)
            seqs.insert(w[0]);
    }
    ASSERT_EQ(seqs.size(), 6u) << "the six data packets";
    const uint32_t first = *seqs.begin();
    // ACK words: sequence, RTT, RTT variance, available buffer, packet rate,
    // link capacity, receive rate (bytes), the last one left out at times.
    // Each full ACK acknowledges one packet more.
    const std::vector<std::vector<uint32_t>> acks = {
        {0x7FFFFFFFu, 1, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
        {0x7FFFFFFFu, 1, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
        {1, 0x7FFFFFFFu, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u},
        {100000, 50000, 0x80000000u, 1000, 10000, 100000},
    };
    for (size_t i = 0; i < acks.size(); i++) {
        std::vector<uint32_t> ack = {0x80020000u, uint32_t(i + 1), 1000, id, first + uint32_t(i) + 1};
        ack.insert(ack.end(), acks[i].begin(), acks[i].end());
        c.sendWords(port, ack);
    }
    c.sendWords(port, {0x80020000u, 0, 1000, id, first + uint32_t(acks.size()) + 1});
    // The connection keeps serving: it answers a handshake request.
    c.sendWords(port, {0x80000000u, 0, 1000, id, 4, 2, 4242, 1420, 8192, 1, 86, 0, 0x0100007F, 0, 0, 0});
    bool answered = false;
    while (!answered && c.receive(w, 2000) > 0)
        answered = w.size() >= 16 && w[0] == 0x80000000u;
    EXPECT_TRUE(answered);
    EXPECT_EQ(srt_getsockstate(accepted), SRTS_CONNECTED);
    srt_close(accepted);
    CUDTUnited::instance().peerCache().update(saved);
}

TEST_F(SrtListenerWire, BacklogExceeded)
{
    srt_close(listener);
    listener = srt_create_socket();
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(srt_listen(listener, 1), 0);
    port = localPort(listener);
    RawClient a, b;
    const uint32_t ca = induce(a, 90), cb = induce(b, 91);
    EXPECT_EQ(conclude(a, 90, ca, hsreqBlock(false)), -1) << "accepted: a conclusion answer";
    EXPECT_EQ(conclude(b, 91, cb, hsreqBlock(false)), 1005) << "backlog of one already taken";
}

TEST(SrtCallerWire, NoAnswerFailsWithTimeoutAfterMssFallback)
{
    ASSERT_GE(srt_startup(), 0);
    RawClient silent;
    SRTSOCKET s = srt_create_socket();
    setInt(s, SRTO_CONNECTTIMEOUT, 1500);
    sockaddr_in to = loopback(silent.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(srt_getlasterror(nullptr), 1001) << srt_getlasterror_str();
    EXPECT_EQ(srt_getrejectreason(s), 16);
    EXPECT_GE(secs, 2.5);
    EXPECT_LT(secs, 6);
    // The inductions fill the MSS: 1420 first, 572 after the first time-out.
    std::vector<int> sizes;
    std::vector<uint32_t> w;
    for (int n; (n = silent.receive(w, 50)) > 0;) {
        sizes.push_back(n + 28);
        EXPECT_EQ(w.size() > 7 ? int(w[4 + 3]) : 0, n + 28) << "the record carries the datagram's MSS";
    }
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes.front(), 1420);
    EXPECT_EQ(sizes.back(), 572);
    srt_close(s);
    srt_cleanup();
}

} // namespace
