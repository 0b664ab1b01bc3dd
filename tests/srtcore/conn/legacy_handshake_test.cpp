// A peer speaking the legacy (HSv4) handshake, driven by hand over UDP: the
// UDT-style induction and conclusion, then SRT messages as user-defined
// control packets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"
#include "raw_peer.h"

using namespace srttest;

namespace {

// The low 16 bits are left clear for the SRT message's subtype: 0xFFFF0001 is an HSREQ, 0xFFFF0002
// an HSRSP.
constexpr uint32_t kExt = 0xFFFF0000u; // control bit and type 0x7FFF
constexpr uint32_t kTsbpdSnd = 0x1, kTsbpdRcv = 0x2, kStreamApi = 0x40;

// Waits for the next user-defined control packet; other packets (ACKs,
// keep-alives, data) are skipped. Empty once the time-out has passed, even
// while other packets keep coming (the caller retransmits data nobody
// acknowledges).
std::vector<uint32_t> nextSrtMessage(RawClient& c, int timeoutMs)
{
    // The deadline is fixed once, and each receive gets only what is left of it. A fresh time-out
    // per receive would let a steady stream of data keep the loop going for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint32_t> w;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast to milliseconds truncates, so less than one millisecond left counts as expired
        // and receive is not called with a zero time-out.
        if (left.count() <= 0 || c.receive(w, int(left.count())) <= 0)
            return {};
        // Four words are the packet header, so a returned message always has w[0] to w[3]; its
        // body, if there is one, starts at w[4].
        if (w.size() >= 4 && (w[0] & 0xFFFF0000u) == kExt)
            return w;
    }
}

// The -1 for an empty vector, which is how nextSrtMessage reports a time-out, matches the "no
// answer" value in the case table below.
int subtypeOf(const std::vector<uint32_t>& w)
{
    return w.empty() ? -1 : int(w[0] & 0xFFFF);
}

void sendSrtMessage(RawClient& c, int port, SRTSOCKET to, int subtype, const std::vector<uint32_t>& body)
{
    // The header words are type with subtype, an unused zero, a fixed timestamp and the
    // destination socket id, by which the receiver finds the connection.
    std::vector<uint32_t> wire = {kExt | uint32_t(subtype), 0, 1000, uint32_t(to)};
    wire.insert(wire.end(), body.begin(), body.end());
    c.sendWords(port, wire);
}

class SrtLegacyListener : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(srt_startup(), 0); }
    void TearDown() override
    {
        for (SRTSOCKET s : accepted)
            srt_close(s);
        if (listener != SRT_INVALID_SOCK)
            srt_close(listener);
        srt_cleanup();
    }

    void listen(bool enforceEncryption = true, int minPeerVersion = 0)
    {
        listener = srt_create_socket();
        setBool(listener, SRTO_REQUIREENCRYPTION, enforceEncryption);
        // Zero leaves the option untouched, so the library's own minimum applies.
        if (minPeerVersion)
            setInt(listener, SRTO_MINPEERVERSION, minPeerVersion);
        // Port 0 lets the system pick a free port; localPort reads it back once the socket is
        // bound.
        sockaddr_in sa = loopback(0);
        ASSERT_EQ(srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(srt_listen(listener, 5), 0);
        port = localPort(listener);
    }

    // Induction and an HSv4 conclusion; returns the accepted socket.
    SRTSOCKET connectV4(RawClient& c, int id)
    {
        c.sendHandshake(port, record(4, 2, URQ_INDUCTION, id, 0));
        std::vector<uint32_t> w;
        EXPECT_GT(c.receive(w, 2000), 0);
        // EXPECT_GT does not stop the function, so this check keeps the reads below in bounds: 4
        // header words and 12 record words make 16.
        if (w.size() < 16)
            return SRT_INVALID_SOCK;
        // Record word 7 is the listener's cookie. It has to come back unchanged in the conclusion,
        // or the listener gives no answer.
        c.sendHandshake(port, record(4, 2, URQ_CONCLUSION, id, w[4 + 7]));
        if (c.receive(w, 2000) < 0 || w.size() < 16)
            return SRT_INVALID_SOCK;
        EXPECT_EQ(w[4 + 0], 4u) << "the answer keeps the legacy version";
        EXPECT_EQ(w[4 + 1], 2u);
        EXPECT_EQ(int32_t(w[4 + 5]), URQ_CONCLUSION);
        // The answer has already arrived, so the connection should be waiting in the accept queue.
        // Its id must be the one the answer gave to the peer.
        const SRTSOCKET s = srt_accept(listener, nullptr, nullptr);
        EXPECT_EQ(s, SRTSOCKET(w[4 + 6]));
        accepted.push_back(s);
        return s;
    }

    SRTSOCKET listener = SRT_INVALID_SOCK;
    std::vector<SRTSOCKET> accepted;
    int port = 0;
};

TEST_F(SrtLegacyListener, HsreqIsAnsweredOrRefusedAsNegotiated)
{
    listen(true, 0x010100);
    struct Case {
        const char* name;
        // The words are version, flags and latency in milliseconds; a shorter body leaves out the
        // later ones.
        std::vector<uint32_t> body;
        int answer; // subtype of the answer, -1 none
        // The reason is checked on the accepted socket and can be set without any answer on the
        // wire: the one-word body expects answer -1 with reason 4.
        int reason;
    } cases[] = {
        {"accepted, latency 200 wins", {0x010200, kTsbpdSnd | 0x84, 200}, 2, 0},
        {"version only, no TSBPD", {0x010200, 0x84}, 2, 0},
        {"HSv4 from 1.3.0", {0x010300, kTsbpdSnd, 200}, 0, 4},
        {"older than the minimum", {0x010002, kTsbpdSnd, 200}, 0, 8},
        {"stream API against message API", {0x010200, kTsbpdSnd | kStreamApi, 200}, 0, 12},
        {"version only but TSBPD flags", {0x010200, kTsbpdSnd}, 0, 4},
        {"body under 8 bytes", {0x010200}, -1, 4},
    };
    int id = 300;
    for (const auto& c : cases) {
        RawClient peer;
        const SRTSOCKET s = connectV4(peer, ++id);
        ASSERT_NE(s, SRT_INVALID_SOCK) << c.name;
        sendSrtMessage(peer, port, s, 1, c.body);
        // When silence is expected the whole time-out is spent waiting, so it is kept short; an
        // expected answer ends the wait early.
        const auto answer = nextSrtMessage(peer, c.answer < 0 ? 400 : 2000);
        EXPECT_EQ(subtypeOf(answer), c.answer) << c.name;
        EXPECT_EQ(srt_getrejectreason(s), c.reason) << c.name;
        // Four header words and three body words make 7, which also covers the reads of answer[4]
        // to answer[6] below.
        if (c.answer >= 0) {
            ASSERT_GE(answer.size(), 7u) << c.name << ": an HSRSP body follows the header";
        }
        // Only the accepted case that carries a latency gets here; the version-only case has a
        // two-word body and negotiates no delay.
        if (c.answer == 2 && c.body.size() == 3) {
            EXPECT_EQ(answer[4], 0x010404u) << c.name;
            EXPECT_TRUE(answer[5] & kTsbpdRcv) << c.name;
            EXPECT_EQ(answer[6] & 0xFFFF, 200u) << c.name << ": HSv4 layout, own delay in the low half";
            SRT_TRACEBSTATS st;
            ASSERT_EQ(srt_bstats(s, &st, 0), 0);
            EXPECT_EQ(st.msRcvTsbPdDelay, 200) << c.name;
        }
    }
}

TEST_F(SrtLegacyListener, KmreqGetsNothingUnderEnforcedEncryption)
{
    listen(true);
    RawClient peer;
    const SRTSOCKET s = connectV4(peer, 401);
    sendSrtMessage(peer, port, s, 3, {0x12345678, 0x9abcdef0, 0, 0});
    EXPECT_TRUE(nextSrtMessage(peer, 400).empty());
}

TEST_F(SrtLegacyListener, KmreqGetsNoSecretWithoutEnforcedEncryption)
{
    listen(false);
    RawClient peer;
    const SRTSOCKET s = connectV4(peer, 402);
    sendSrtMessage(peer, port, s, 3, {0x12345678, 0x9abcdef0, 0, 0});
    const auto answer = nextSrtMessage(peer, 2000);
    ASSERT_EQ(subtypeOf(answer), 4);
    // Four header words and a single state word, so none of the request's four words is sent back.
    ASSERT_EQ(answer.size(), 5u);
    // The state word 3 keeps its stored byte order on the wire: 03 00 00 00.
    EXPECT_EQ(answer[4], 0x03000000u);
}

// Our caller as the legacy initiator (sender option on) against a legacy
// listener played by hand.
class SrtLegacyCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(srt_startup(), 0);
        s = srt_create_socket();
        setBool(s, SRTO_SENDER, true);
        setBool(s, SRTO_REQUIREENCRYPTION, false);
        int rc = -2;
        // srt_connect blocks until the handshake ends, so it runs on its own thread while this one
        // plays the listener. rc is read only after the join and needs no lock.
        std::thread t([&] {
            sockaddr_in sa = loopback(listener.port());
            rc = srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        });
        std::vector<uint32_t> w;
        ASSERT_GT(listener.receive(w, 3000), 0);
        ASSERT_EQ(int32_t(w[4 + 5]), URQ_INDUCTION);
        // The induction has arrived, so the caller's socket is bound by now and its local port can
        // be read.
        srtPort = localPort(s);
        callerId = SRTSOCKET(w[4 + 6]);
        answer(record(4, 2, URQ_INDUCTION, 77, 0x1234));
        // The caller may have repeated its induction before it read the answer; such repeats are
        // skipped until the conclusion comes.
        do
            ASSERT_GT(listener.receive(w, 3000), 0);
        while (int32_t(w[4 + 5]) != URQ_CONCLUSION);
        EXPECT_EQ(w[4 + 0], 4u) << "the caller stays with the legacy version";
        EXPECT_EQ(w[4 + 7], 0x1234u);
        isn = w[4 + 2];
        auto conclusion = record(4, 2, URQ_CONCLUSION, 77, 0x1234);
        conclusion[2] = isn; // the caller's ISN, echoed
        answer(conclusion);
        t.join();
        ASSERT_EQ(rc, 0) << srt_getlasterror_str();
    }
    void TearDown() override
    {
        srt_close(s);
        srt_cleanup();
    }

    void answer(const std::vector<uint32_t>& rec)
    {
        std::vector<uint32_t> wire = {0x80000000u, 0, 1000, uint32_t(callerId)};
        wire.insert(wire.end(), rec.begin(), rec.end());
        listener.sendWords(srtPort, wire);
    }

    RawClient listener;
    SRTSOCKET s = SRT_INVALID_SOCK;
    SRTSOCKET callerId = SRT_INVALID_SOCK;
    int srtPort = 0;
    uint32_t isn = 0;
};

TEST_F(SrtLegacyCaller, InitiatorSendsHsreqWithItsFirstDataAndStopsAfterHsrsp)
{
    char msg[100] = {};
    ASSERT_EQ(srt_sendmsg(s, msg, sizeof msg, -1, 1), int(sizeof msg));
    const auto hsreq = nextSrtMessage(listener, 2000);
    ASSERT_EQ(subtypeOf(hsreq), 1);
    ASSERT_EQ(hsreq.size(), 7u);
    EXPECT_EQ(hsreq[4], 0x010404u);
    EXPECT_TRUE(hsreq[5] & kTsbpdSnd);

    // The peer's 250 ms must become the caller's sending delay, which the statistics below
    // confirm.
    sendSrtMessage(listener, srtPort, callerId, 2, {0x010200, kTsbpdRcv, 250});
    // A key-material request behind it: its answer shows the HSRSP was read.
    sendSrtMessage(listener, srtPort, callerId, 3, {1, 2, 3, 4});
    // This answer depends on SetUp turning enforced encryption off; with it on, a key-material
    // request is met with silence.
    EXPECT_EQ(subtypeOf(nextSrtMessage(listener, 2000)), 4);
    SRT_TRACEBSTATS st;
    ASSERT_EQ(srt_bstats(s, &st, 0), 0);
    EXPECT_EQ(st.msSndTsbPdDelay, 250);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(srt_sendmsg(s, msg, sizeof msg, -1, 1), int(sizeof msg));
    EXPECT_TRUE(nextSrtMessage(listener, 500).empty()) << "no HSREQ once the HSRSP came";
}

TEST_F(SrtLegacyCaller, UnansweredHsreqIsSentElevenTimesAtMost)
{
    // A hundred packets out, then a hundred ACKs 30 ms apart, each one packet
    // further: every ACK runs the initiator's timer step, and the peer never
    // answers the HSREQ. That is ten times the time the repeats need.
    char msg[100] = {};
    int hsreqs = 0;
    // Sequence numbers have 31 bits and wrap: an isn of 0x7FFFFFF0 gives 0x53 as the hundredth
    // packet's number.
    const uint32_t last = (isn + 99) & 0x7FFFFFFF;
    bool lastSeen = false;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(srt_sendmsg(s, msg, sizeof msg, -1, 1), int(sizeof msg));
    std::vector<uint32_t> w;
    auto tally = [&] {
        if (w.size() >= 4 && (w[0] & 0xFFFF0000u) == kExt && (w[0] & 0xFFFF) == 1)
            ++hsreqs;
        // A clear top bit marks a data packet, whose first word is its sequence number.
        if (w.size() >= 4 && !(w[0] & 0x80000000u) && w[0] == last)
            lastSeen = true;
    };
    // All hundred packets must be out before the first ACK, since an ACK past what was sent breaks
    // the connection. HSREQs that arrive meanwhile are counted too.
    while (!lastSeen && listener.receive(w, 2000) > 0)
        tally();
    ASSERT_TRUE(lastSeen);
    for (uint32_t k = 1; k <= 100; ++k) {
        // An ACK names the next packet expected, so k = 1 acknowledges the packet numbered isn and
        // k = 100 the last one.
        listener.sendWords(srtPort, {0x80020000u, k, 1000, uint32_t(callerId), (isn + k) & 0x7FFFFFFF, 20000, 5000,
                                     1000, 100, 1000, 0});
        // Draining until 30 ms pass in silence both spaces the ACKs and counts the HSREQs each one
        // sets off.
        while (listener.receive(w, 30) > 0)
            tally();
    }
    EXPECT_EQ(hsreqs, 11);
}

} // namespace
