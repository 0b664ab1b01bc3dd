// The listener's answers as a raw UDP client sees them, and a caller facing
// a peer that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"

using namespace srttest;

namespace {

constexpr uint32_t kHsExtHsreq = 1;
constexpr uint32_t kHsExtConfig = 4;

// A plain UDP socket speaking handshakes by hand, in wire byte order.
class RawClient {
public:
    RawClient()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~RawClient() { ::close(m_fd); }
    int fd() const { return m_fd; }
    int port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // Handshake record words in host order, then extension words.
    void sendHandshake(int port, const std::vector<uint32_t>& words, size_t padding = 0)
    {
        std::vector<uint32_t> wire = {0x80000000u, 0, 1000, 0};
        wire.insert(wire.end(), words.begin(), words.end());
        sendWords(port, wire, padding);
    }

    // A whole datagram: header and payload words in host order.
    void sendWords(int port, std::vector<uint32_t> wire, size_t padding = 0)
    {
        for (auto& w : wire)
            w = htonl(w);
        std::vector<char> bytes(wire.size() * 4 + padding, 0x41);
        memcpy(bytes.data(), wire.data(), wire.size() * 4);
        sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }

    // Receives one datagram: header and whole payload words in host order.
    // Returns the datagram's size, or -1 after the time-out.
    int receive(std::vector<uint32_t>& w_words, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return -1;
        char buf[2048];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0)
            return -1;
        w_words.assign(size_t(n) / 4, 0);
        memcpy(w_words.data(), buf, w_words.size() * 4);
        for (auto& w : w_words)
            w = ntohl(w);
        return int(n);
    }

private:
    int m_fd = -1;
};

// Record words: version, type, ISN, MSS, FLW, reqtype, id, cookie, peer IP.
std::vector<uint32_t> record(int version, uint32_t type, int reqtype, int id, uint32_t cookie, int mss = 1420)
{
    return {uint32_t(version), type, 4242, uint32_t(mss), 8192, uint32_t(reqtype), uint32_t(id), cookie, 0x0100007F,
            0, 0, 0};
}

std::vector<uint32_t> hsreqBlock(bool streamApi)
{
    const uint32_t flags = 0x84 | 0x20 | 0x10 | (streamApi ? 0x40 : 0x1 | 0x2 | 0x8);
    return {1u << 16 | 3, 0x010404, flags, streamApi ? 0u : (120u << 16 | 120u)};
}

// A text block as a sender lays it out: characters packed into host-order
// words from the least significant byte.
std::vector<uint32_t> textBlock(int type, const std::string& text)
{
    const size_t n = (text.size() + 3) / 4;
    std::vector<uint32_t> words(n + 1, 0);
    words[0] = uint32_t(type) << 16 | uint32_t(n);
    memcpy(words.data() + 1, text.data(), text.size());
    return words;
}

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

    uint32_t induce(RawClient& c, int id)
    {
        c.sendHandshake(port, record(4, 2, 1, id, 0));
        std::vector<uint32_t> w;
        EXPECT_GT(c.receive(w, 2000), 0);
        return w.size() > 11 ? w[4 + 7] : 0;
    }

    int conclude(RawClient& c, int id, uint32_t cookie, const std::vector<uint32_t>& ext, int version = 5)
    {
        auto words = record(version, kHsExtHsreq | kHsExtConfig, -1, id, cookie);
        words.insert(words.end(), ext.begin(), ext.end());
        c.sendHandshake(port, words);
        std::vector<uint32_t> w;
        if (c.receive(w, 500) < 0 || w.size() < 16)
            return 0;
        return int32_t(w[4 + 5]);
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
    EXPECT_EQ(conclude(c, 78, cookie + 1, ext), 0) << "no answer to a wrong cookie";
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
    uint32_t first = 0;
    while (first == 0 && c.receive(w, 2000) > 0) {
        if ((w[0] & 0x80000000u) == 0)
            first = w[0];
    }
    ASSERT_NE(first, 0u) << "a data packet";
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
