// The listener's answers as a raw UDP client sees them, and a caller facing
// a peer that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "cauchy_codec.h"
#include "packetfilter_api.h"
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

// The text of the answer's first extension block of a type ("" when none).
std::string answerBlockText(const std::vector<uint32_t>& w, uint32_t type)
{
    for (size_t i = 16; i < w.size();) {
        const size_t size = w[i] & 0xFFFF;
        if (i + 1 + size > w.size())
            break;
        if (w[i] >> 16 == type) {
            std::string text(size * 4, '\0');
            memcpy(text.data(), &w[i + 1], size * 4);
            return text.substr(0, text.find('\0'));
        }
        i += 1 + size;
    }
    return std::string();
}

constexpr const char* kBindingFilter = "fec,cols:90,rows:45,arq:always,layout:staircase";
constexpr const char* kKeyOrdered = "fec,arq:always,cols:90,layout:staircase,rows:45";

// A second filter type beside "fec", so that a pair of types can differ.
class OtherFilterFactory : public srt::PacketFilter::Factory {
public:
    srt::SrtPacketFilterBase* createFilter(const srt::FilterInitParams&, std::vector<srt::FilterPacket>&,
                                           const std::string&) override
    {
        return nullptr;
    }
    size_t extraHeaderSize() const override { return 0; }
    std::string defaultConfigText() const override { return "other"; }
    bool checkConfig(const srt::FilterConfig&, std::string&) const override { return true; }
};

SRTSOCKET filterListener(const char* filter, int& w_port, int payloadCap = -1, const char* preset = "live")
{
    SRTSOCKET ls = srt_create_socket();
    applyPreset(ls, preset);
    if (filter) {
        EXPECT_EQ(srt_setsockflag(ls, SRTO_PACKETFILTER, filter, int(strlen(filter))), 0);
    }
    if (payloadCap >= 0)
        setInt(ls, SRTO_PAYLOADSIZE, payloadCap);
    setInt(ls, SRTO_FECv2, 1);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    EXPECT_EQ(srt_listen(ls, 16), 0) << srt_getlasterror_str();
    w_port = localPort(ls);
    return ls;
}

// A listener with a filter of its own negotiates the caller's text: the
// same configuration in any key order, or with keys left to the listener,
// is accepted and answered rebuilt in key order; another filter type, a
// value that differs, a text that is no configuration or names no filter
// type is refused with reason 14.
TEST(SrtFilterWire, ListenerNegotiatesTheCallersFilter)
{
    ASSERT_GE(srt_startup(), 0);
    srt::PacketFilter::registerFactory("other", std::make_unique<OtherFilterFactory>());
    int port = 0;
    SRTSOCKET ls = filterListener(kBindingFilter, port);
    struct Case {
        const char* peer;
        int answer;
        const char* effective;
    } cases[] = {
        {kBindingFilter, -1, kKeyOrdered},
        {kKeyOrdered, -1, kKeyOrdered},
        {"fec,cols:90", -1, kKeyOrdered},
        {"fec,cols:20,rows:45,arq:always,layout:staircase", 1014, ""},
        {"fec,cols:90,rows:45,arq:never", 1014, ""},
        {"other,cols:90", 1014, ""},
        {"nothing,cols:90", 1014, ""},
        {"fec,cols", 1014, ""},
        {"fec,cols:90,type:nothing", 1014, ""},
    };
    int id = 300;
    for (const Case& c : cases) {
        RawClient client;
        const uint32_t cookie = induce(client, port, ++id);
        auto ext = hsreqBlock(false);
        const auto filter = textBlock(7, c.peer);
        ext.insert(ext.end(), filter.begin(), filter.end());
        std::vector<uint32_t> answer;
        EXPECT_EQ(conclude(client, port, id, cookie, ext, 5, &answer), c.answer) << c.peer;
        EXPECT_EQ(answerBlockText(answer, 7), c.effective) << c.peer;
    }
    srt_close(ls);
    srt_cleanup();
}

// The caller takes the listener's key-ordered answer; both ends run the
// same configuration and the filter carries data.
TEST(SrtFilterWire, CallerAcceptsTheKeyOrderedAnswer)
{
    ASSERT_GE(srt_startup(), 0);
    Pair pair;
    pair.listener = filterListener(kBindingFilter, pair.port, -1, "file");
    pair.caller = srt_create_socket();
    applyPreset(pair.caller, "file");
    ASSERT_EQ(srt_setsockflag(pair.caller, SRTO_PACKETFILTER, kBindingFilter, int(strlen(kBindingFilter))), 0);
    sockaddr_in to = loopback(pair.port);
    ASSERT_EQ(srt_connect(pair.caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << srt_getlasterror_str();
    pair.accepted = srt_accept(pair.listener, nullptr, nullptr);
    ASSERT_NE(pair.accepted, SRT_INVALID_SOCK);
    for (SRTSOCKET s : {pair.caller, pair.accepted}) {
        char text[80] = {};
        int len = sizeof text;
        ASSERT_EQ(srt_getsockflag(s, SRTO_PACKETFILTER, text, &len), 0);
        EXPECT_EQ(std::string(text, size_t(len)), kKeyOrdered);
    }
    EXPECT_TRUE(exchangeIntact(pair.caller, pair.accepted, 256 * 1024, 64 * 1024, 7));
    pair.closeAll();
    srt_cleanup();
}

// A peer's filter needs room for its extra header: the payload size the
// listener allows (the largest) drops by the filter's 4 bytes, and stays
// when the peer names no filter. With Cauchy coding the filter itself is
// not set up, so nothing else moves the figure.
TEST(SrtFilterWire, PeersExtraHeaderClipsThePayloadSize)
{
    ASSERT_GE(srt_startup(), 0);
    ASSERT_EQ(cauchy_codec_init(2), 0);
    CUDTUnited::instance().setFecV2Available(true);
    int port = 0;
    SRTSOCKET ls = filterListener(nullptr, port, 1456);
    int id = 400;
    for (const char* filter : {"fec,cols:10", static_cast<const char*>(nullptr)}) {
        RawClient client;
        const uint32_t cookie = induce(client, port, ++id);
        auto ext = hsreqBlock(false);
        ext[2] |= 0x100; // Cauchy coding asked for
        if (filter) {
            const auto block = textBlock(7, filter);
            ext.insert(ext.end(), block.begin(), block.end());
        }
        ASSERT_EQ(conclude(client, port, id, cookie, ext), -1);
        const SRTSOCKET accepted = srt_accept(ls, nullptr, nullptr);
        ASSERT_NE(accepted, SRT_INVALID_SOCK);
        int cap = 0, len = sizeof cap;
        ASSERT_EQ(srt_getsockflag(accepted, SRTO_PAYLOADSIZE, &cap, &len), 0);
        EXPECT_EQ(cap, filter ? 1452 : 1456) << (filter ? filter : "no filter");
        srt_close(accepted);
    }
    srt_close(ls);
    srt_cleanup();
}

// The key length a peer advertises in its handshake type field (2, 3 or 4
// eighths of a byte count in the high half) is adopted when this side has
// none, replaces a different one unless this side is the sender, and is
// ignored outside 2..4.
TEST(SrtCallerWire, AdvertisedKeyLengthIsRecorded)
{
    ASSERT_GE(srt_startup(), 0);
    struct Case {
        bool sender;
        int32_t first, second;
        int expected;
    } cases[] = {
        {false, 0x00030000, 0, 24},          {false, 0x00020000, 0x00030000, 24},
        {true, 0x00020000, 0x00030000, 16},  {false, 0x00004A17, 0, 0},
        {false, 0x00050000, 0x00010000, 0},  {false, int32_t(0xFFFF0000), 0x00040000, 32},
    };
    for (const Case& c : cases) {
        const SRTSOCKET s = srt_create_socket();
        setBool(s, SRTO_SENDER, c.sender);
        CUDT& u = CUDTUnited::instance().locateSocket(s)->core();
        u.checkUpdateCryptoKeyLen("test", c.first);
        if (c.second)
            u.checkUpdateCryptoKeyLen("test", c.second);
        int len = 0, size = sizeof len;
        ASSERT_EQ(srt_getsockflag(s, SRTO_PBKEYLEN, &len, &size), 0);
        EXPECT_EQ(len, c.expected) << std::hex << c.first << " then " << c.second << (c.sender ? " as sender" : "");
        srt_close(s);
    }
    srt_cleanup();
}

// What a blocking caller sends to a peer that answers its induction or
// nothing: each datagram's size, its record's MSS and request type, and
// when it came.
struct Request {
    int size, mss, reqType;
    std::chrono::steady_clock::time_point at;
};

std::vector<Request> requestsOfAFailedConnect(bool answerInduction, double& w_secs)
{
    RawClient peer;
    SRTSOCKET s = srt_create_socket();
    setInt(s, SRTO_CONNECTTIMEOUT, 1500);
    sockaddr_in local = loopback(0);
    EXPECT_EQ(srt_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const int callerPort = localPort(s);
    std::vector<Request> got;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        std::vector<uint32_t> w;
        bool answered = false;
        for (;;) {
            const int n = peer.receive(w, 50);
            if (n <= 0) {
                if (ended)
                    break;
                continue;
            }
            if (w.size() < 4 + 6)
                continue;
            got.push_back({n + 28, int(w[4 + 3]), int32_t(w[4 + 5]), std::chrono::steady_clock::now()});
            if (answerInduction && !answered && int32_t(w[4 + 5]) == URQ_INDUCTION) {
                // The listener's answer; its conclusion answers never come.
                std::vector<uint32_t> answer = {0x80000000u, 0, 1000, w[4 + 6]};
                const auto rec = record(5, 0x4A17, URQ_INDUCTION, 77, 0x1234);
                answer.insert(answer.end(), rec.begin(), rec.end());
                peer.sendWords(callerPort, answer);
                answered = true;
            }
        }
    });
    sockaddr_in to = loopback(peer.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    w_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(srt_getlasterror(nullptr), 1001) << srt_getlasterror_str();
    EXPECT_EQ(srt_getrejectreason(s), 16);
    ended = true;
    reader.join();
    srt_close(s);
    return got;
}

// The middle gap between two requests, in milliseconds.
double medianGapMs(const std::vector<Request>& r)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < r.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(r[i].at - r[i - 1].at).count());
    if (gaps.empty())
        return 1e9;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

TEST(SrtCallerWire, NoAnswerFailsWithTimeoutAfterMssFallback)
{
    ASSERT_GE(srt_startup(), 0);
    double secs = 0;
    const auto got = requestsOfAFailedConnect(false, secs);
    EXPECT_GE(secs, 2.5);
    EXPECT_LT(secs, 6);
    // The inductions fill the MSS: 1420 first, 572 after the first time-out,
    // each repeated after 250 ms.
    ASSERT_GE(got.size(), 2u);
    for (const Request& r : got)
        EXPECT_EQ(r.mss, r.size) << "the record carries the datagram's MSS";
    EXPECT_EQ(got.front().size, 1420);
    EXPECT_EQ(got.back().size, 572);
    EXPECT_GE(got.size(), 8u) << "requests in 3 s";
    EXPECT_LT(medianGapMs(got), 500);
    srt_cleanup();
}

TEST(SrtCallerWire, UnansweredConclusionsAreRepeatedWithoutMssFallback)
{
    ASSERT_GE(srt_startup(), 0);
    double secs = 0;
    auto got = requestsOfAFailedConnect(true, secs);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().reqType, URQ_INDUCTION);
    got.erase(got.begin());
    for (const Request& r : got) {
        EXPECT_EQ(r.reqType, URQ_CONCLUSION);
        EXPECT_EQ(r.mss, 1420) << "the fall-back is for an induction that goes unanswered";
    }
    EXPECT_GE(got.size(), 8u) << "conclusions in 3 s";
    EXPECT_LT(medianGapMs(got), 500);
    srt_cleanup();
}

} // namespace
