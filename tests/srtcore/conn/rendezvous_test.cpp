// Rendezvous connections: the role contest, the state table, and two
// sockets of our own stack meeting on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "handshake.h"
#include "loopback.h"
#include "raw_peer.h"
#include "rendezvous.h"

using namespace srttest;

namespace {

// The contest subtracts the peer's cookie from ours in 32 bits and looks at the top bit: 5 - 3 = 2
// makes us initiator, 3 - 5 = -2 responder. Equal cookies, or a zero on either side, are a draw
// whatever the sign, so 42 against 0 does not win. At a distance of exactly 0x80000000 both orders
// give responder, so swapping the arguments does not always swap the roles.
TEST(SrtRendezvousContest, SignBitOfTheWrappedDifferenceDecides)
{
    struct Case {
        int32_t own, peer;
        int side;
    } cases[] = {
        {5, 3, HSD_INITIATOR},
        {3, 5, HSD_RESPONDER},
        {7, 7, HSD_DRAW},
        {0x7FFFFFFF, -1, HSD_RESPONDER}, // difference 0x80000000
        {-1, 0x7FFFFFFF, HSD_RESPONDER}, // -0x80000000: the same bit
        {42, 0, HSD_DRAW}, // peer's cookie not yet known
        {0, 42, HSD_DRAW},
        {INT32_MIN, 1, HSD_INITIATOR}, // wraps to 0x7FFFFFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(cookieContestSide(c.own, c.peer), c.side) << c.own << " vs " << c.peer;
}

TEST(SrtRendezvousStateTable, EveryRow)
{
    constexpr int I = HSD_INITIATOR, R = HSD_RESPONDER, D = HSD_DRAW;
    constexpr int W = URQ_WAVEAHAND, C = URQ_CONCLUSION, A = URQ_AGREEMENT, X = URQ_DONE;
    // The first four fields go into the step, the rest are what it must return. f says that the
    // request came with an extension, ext that the answer needs one, and hsrsp that it is the
    // response kind, which the rows set only together with ext.
    struct Row {
        int state;
        int32_t req;
        bool f;
        int side;
        int newState;
        int32_t answer;
        bool ext, hsrsp;
    } rows[] = {
        {RDV_WAVING, W, false, I, RDV_ATTENTION, C, true, false},
        {RDV_WAVING, W, false, R, RDV_ATTENTION, C, false, false},
        {RDV_WAVING, C, false, I, RDV_FINE, C, true, false},
        {RDV_WAVING, C, true, R, RDV_FINE, C, true, true},
        {RDV_ATTENTION, W, false, I, RDV_ATTENTION, C, true, false},
        {RDV_ATTENTION, W, false, R, RDV_ATTENTION, C, false, false},
        {RDV_ATTENTION, C, false, I, RDV_ATTENTION, C, true, false},
        {RDV_ATTENTION, C, true, I, RDV_CONNECTED, A, false, false},
        {RDV_ATTENTION, C, false, R, RDV_ATTENTION, C, false, false},
        {RDV_ATTENTION, C, true, R, RDV_INITIATED, C, true, true},
        {RDV_ATTENTION, C, true, D, RDV_INVALID, 1009, false, false},
        {RDV_ATTENTION, A, false, I, RDV_CONNECTED, X, false, false},
        {RDV_ATTENTION, A, false, R, RDV_ATTENTION, C, true, true},
        {RDV_FINE, C, false, I, RDV_FINE, C, true, false},
        {RDV_FINE, C, false, R, RDV_FINE, C, true, true},
        {RDV_FINE, C, true, I, RDV_CONNECTED, A, false, false},
        {RDV_FINE, C, false, D, RDV_CONNECTED, A, false, false},
        {RDV_FINE, A, false, R, RDV_CONNECTED, X, false, false},
        {RDV_INITIATED, A, false, R, RDV_CONNECTED, X, false, false},
        {RDV_INITIATED, C, false, R, RDV_INITIATED, C, true, true},
        {RDV_INITIATED, C, true, I, RDV_INITIATED, C, true, true},
        {RDV_CONNECTED, C, true, I, RDV_CONNECTED, X, false, false},
        {RDV_CONNECTED, W, false, R, RDV_CONNECTED, X, false, false},
        {RDV_INVALID, C, true, I, RDV_INVALID, 1000, false, false},
        // Combinations outside the table: rogue peer, back to waving.
        {RDV_WAVING, A, false, I, RDV_WAVING, 1004, false, false},
        {RDV_FINE, W, false, I, RDV_WAVING, 1004, false, false},
        {RDV_INITIATED, W, false, R, RDV_WAVING, 1004, false, false},
        {RDV_ATTENTION, A, false, D, RDV_WAVING, 1004, false, false},
        {RDV_ATTENTION, URQ_INDUCTION, false, I, RDV_WAVING, 1004, false, false},
    };
    for (const auto& r : rows) {
        // The last argument is the reject code that a dead attempt repeats: the RDV_INVALID row
        // expects this 1000 back, while 1009 for the draw in RDV_ATTENTION and 1004 for a rogue
        // peer come from the step itself.
        const RendezvousStep s = rendezvousStep(r.state, r.req, r.f, r.side, 1000);
        const std::string name = rendezvousStateName(r.state) + " <- " + reqTypeStr(r.req) + (r.f ? "+ext" : "") +
                                 " side " + std::to_string(r.side);
        EXPECT_EQ(s.newState, r.newState) << name;
        EXPECT_EQ(s.answer, r.answer) << name;
        EXPECT_EQ(s.needsExtension, r.ext) << name;
        EXPECT_EQ(s.needsHsrsp, r.hsrsp) << name;
        // A reason text goes with 1004 and no other answer: the rows with 1009 and 1000 must leave
        // it empty.
        EXPECT_EQ(s.answer == 1004, !s.reason.empty()) << name;
    }
    EXPECT_STREQ(rendezvousExtText(true, true), "HSRSP");
    EXPECT_STREQ(rendezvousExtText(true, false), "HSREQ");
    EXPECT_STREQ(rendezvousExtText(false, true), "NONE");
}

// A rendezvous socket bound to 127.0.0.1 on a system-chosen port.
SRTSOCKET rendezvousSocket(const std::string& preset, bool blocking, int& w_port)
{
    SRTSOCKET s = srt_create_socket();
    EXPECT_NE(s, SRT_INVALID_SOCK);
    applyPreset(s, preset);
    setBool(s, SRTO_RENDEZVOUSMODE, true);
    setBool(s, SRTO_RECVSYNC, blocking);
    sockaddr_in sa = loopback(0);
    // Bound before any connect, because a rendezvous connect on an unbound socket is refused, and
    // because each side must know the other's port before it starts.
    EXPECT_EQ(srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    w_port = localPort(s);
    return s;
}

// With SRTO_RECVSYNC on, this returns when the attempt has ended; with it off, 0 means only that
// the attempt has begun, and awaitConnect gives the outcome.
int connectTo(SRTSOCKET s, int port)
{
    sockaddr_in sa = loopback(port);
    return srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// Waits on the event poll until a non-blocking connect completes or fails.
SRT_SOCKSTATUS awaitConnect(SRTSOCKET s)
{
    const int eid = srt_epoll_create();
    const int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    srt_epoll_add_usock(eid, s, &events);
    SRT_EPOLL_EVENT ev[2];
    // The number of events is not looked at: the state read below tells a connection from a
    // failure, and an attempt still pending after the time-out shows as something other than
    // SRTS_CONNECTED.
    srt_epoll_uwait(eid, ev, 2, tavro::test::failure_bound_ms(20000));
    srt_epoll_release(eid);
    return srt_getsockstate(s);
}

class SrtRendezvous : public ::testing::Test {
protected:
    // srt_startup returns 1 when the library is already running, so anything from 0 up is success.
    void SetUp() override { ASSERT_GE(srt_startup(), 0); }
    void TearDown() override
    {
        // Closes what a test left open, also after a failed ASSERT. A test that closes its sockets
        // itself must set them back to SRT_INVALID_SOCK, or they are closed twice.
        for (SRTSOCKET s : {a, b})
            if (s != SRT_INVALID_SOCK)
                srt_close(s);
        srt_cleanup();
    }
    SRTSOCKET a = SRT_INVALID_SOCK, b = SRT_INVALID_SOCK;
    int portA = 0, portB = 0;
};

TEST_F(SrtRendezvous, StartedTogetherConnectAndCarryDataBothWays)
{
    a = rendezvousSocket("file", true, portA);
    b = rendezvousSocket("file", true, portB);
    int ra = -2, rb = -2;
    // Each blocking connect waits for the other side to take part, so on a single thread the first
    // would give up before the second began.
    std::thread ta([&] { ra = connectTo(a, portB); });
    std::thread tb([&] { rb = connectTo(b, portA); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra, 0) << srt_getlasterror_str();
    ASSERT_EQ(rb, 0) << srt_getlasterror_str();
    EXPECT_EQ(srt_getsockstate(a), SRTS_CONNECTED);
    EXPECT_EQ(srt_getsockstate(b), SRTS_CONNECTED);
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(srt_getpeername(a, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), portB);
    // The rendezvous path never turns on FEC: the payload is MSS - 44.
    SRT_TRACEBSTATS st;
    ASSERT_EQ(srt_bstats(a, &st, 0), 0);
    EXPECT_EQ(st.byteMSS, 1420);
    exchangeIntact(a, b, 2 * 1024 * 1024, 1024 * 1024, 11);
}

TEST_F(SrtRendezvous, FilterConfigurationsAreComparedAfterTheirDefaults)
{
    // a and b are the filter texts of the two ends, agree whether they must connect. Options left
    // out count with their defaults, so arq:never against a text without arq is a conflict (the
    // default is onreq), while the order of the keys makes no difference.
    struct Case {
        const char *a, *b;
        bool agree;
    } cases[] = {
        {"fec,cols:10", "fec,cols:10", true},
        // The other end's text completed with the defaults and in key order.
        {"fec,cols:10", "fec,arq:onreq,cols:10,layout:staircase,rows:1", true},
        {"fec,cols:90,rows:45,arq:always,layout:staircase", "fec,arq:always,cols:90,layout:staircase,rows:45", true},
        {"fec,cols:10", "fec,cols:20", false},
        {"fec,cols:10", "fec,cols:10,rows:5", false}, // rows 1 by default
        {"fec,cols:10,arq:never", "fec,cols:10", false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.a) + " | " + c.b;
        a = rendezvousSocket("file", true, portA);
        b = rendezvousSocket("file", true, portB);
        ASSERT_EQ(srt_setsockflag(a, SRTO_PACKETFILTER, c.a, int(strlen(c.a))), 0) << name;
        ASSERT_EQ(srt_setsockflag(b, SRTO_PACKETFILTER, c.b, int(strlen(c.b))), 0) << name;
        int ra = -2, rb = -2;
        std::thread ta([&] { ra = connectTo(a, portB); });
        std::thread tb([&] { rb = connectTo(b, portA); });
        ta.join();
        tb.join();
        if (c.agree) {
            EXPECT_EQ(ra, 0) << name;
            EXPECT_EQ(rb, 0) << name;
            // Both ends run the one configuration.
            char fa[80] = {}, fb[80] = {};
            // One byte less than the zeroed arrays, so that the text stays terminated for the
            // string comparison even if it fills the given length.
            int la = sizeof fa - 1, lb = sizeof fb - 1;
            srt_getsockflag(a, SRTO_PACKETFILTER, fa, &la);
            srt_getsockflag(b, SRTO_PACKETFILTER, fb, &lb);
            EXPECT_STREQ(fa, fb) << name;
            if (ra == 0 && rb == 0)
                exchangeIntact(a, b, 200 * 1000, 64 * 1000, 5);
        } else {
            EXPECT_EQ(ra, SRT_ERROR) << name;
            EXPECT_EQ(rb, SRT_ERROR) << name;
            // The end that compared refuses with the filter reason; the
            // other learns it from the refusal (14 + 1000 on the wire).
            const int ja = srt_getrejectreason(a), jb = srt_getrejectreason(b);
            EXPECT_EQ(ja, 14) << name;
            EXPECT_EQ(jb, 14) << name;
        }
        srt_close(a);
        srt_close(b);
        a = b = SRT_INVALID_SOCK;
    }
}

TEST_F(SrtRendezvous, StartedOneAfterTheOtherConnect)
{
    // The first side waves into a port nobody waits on yet; the second
    // side's waves then meet the first side's repeats.
    a = rendezvousSocket("live", false, portA);
    b = rendezvousSocket("live", true, portB);
    // a has to be non-blocking: both connects run on this thread, and a blocking one would wait
    // here for a peer that has not started.
    ASSERT_EQ(connectTo(a, portB), 0) << srt_getlasterror_str();
    ASSERT_EQ(connectTo(b, portA), 0) << srt_getlasterror_str();
    EXPECT_EQ(awaitConnect(a), SRTS_CONNECTED);
    EXPECT_EQ(srt_getsockstate(b), SRTS_CONNECTED);
    for (int i = 0; i < 20; ++i) {
        auto msg = pattern(1000, unsigned(i));
        // The direction alternates, a to b on odd i, and the pattern changes with i, so that a
        // repeated or stale message would not compare equal.
        const SRTSOCKET from = i % 2 ? a : b, to = i % 2 ? b : a;
        ASSERT_EQ(srt_sendmsg(from, msg.data(), int(msg.size()), -1, 1), 1000);
        std::vector<char> buf(1500);
        // a was made non-blocking, and a receive that returned at once could come before the
        // message is there.
        setBool(to, SRTO_RECVSYNC, true);
        ASSERT_EQ(srt_recvmsg(to, buf.data(), int(buf.size())), 1000);
        EXPECT_EQ(memcmp(buf.data(), msg.data(), 1000), 0) << "message " << i;
    }
}

TEST_F(SrtRendezvous, BothNonBlockingConnect)
{
    a = rendezvousSocket("live", false, portA);
    b = rendezvousSocket("live", false, portB);
    ASSERT_EQ(connectTo(a, portB), 0);
    ASSERT_EQ(connectTo(b, portA), 0);
    EXPECT_EQ(awaitConnect(a), SRTS_CONNECTED);
    EXPECT_EQ(awaitConnect(b), SRTS_CONNECTED);
}

TEST_F(SrtRendezvous, EqualCookiesEndTheAttemptWithCookieCollision)
{
    // A peer that echoes our own cookie back: the contest cannot decide.
    a = rendezvousSocket("live", true, portA);
    RawClient peer;
    int r = -2, err = 0;
    // The connect blocks while this thread plays the peer. The error code is kept per thread, so
    // it is read where the connect failed.
    std::thread t([&] {
        r = connectTo(a, peer.port());
        err = srt_getlasterror(nullptr);
    });
    std::vector<uint32_t> w;
    ASSERT_GT(peer.receive(w, 3000), 0);
    // Four header words and twelve record words; index 4 + 5 is then the request type and 4 + 7
    // the cookie.
    ASSERT_GE(w.size(), 16u);
    EXPECT_EQ(int32_t(w[4 + 5]), URQ_WAVEAHAND);
    const uint32_t cookie = w[4 + 7];
    // Our own cookie comes back as the peer's, a tie like 7 against 7 in the contest test.
    peer.sendHandshake(portA, record(5, 0, URQ_WAVEAHAND, 77, cookie));
    t.join();
    EXPECT_EQ(r, SRT_ERROR);
    EXPECT_EQ(err, 1002);
    // The reject reason without the 1000 added on the wire: the state table answers this draw with
    // 1009.
    EXPECT_EQ(srt_getrejectreason(a), 9);
}

TEST_F(SrtRendezvous, RefusedWhereTheModeForbidsIt)
{
    // Connect on an unbound rendezvous socket, listen and accept on one.
    a = srt_create_socket();
    setBool(a, SRTO_RENDEZVOUSMODE, true);
    EXPECT_EQ(connectTo(a, 9), SRT_ERROR);
    EXPECT_EQ(srt_getlasterror(nullptr), 5008);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(srt_bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The socket is bound by now, so it is the mode that refuses the listen and not a missing
    // address.
    EXPECT_EQ(srt_listen(a, 5), SRT_ERROR);
    EXPECT_EQ(srt_getlasterror(nullptr), 5007);

    // The one-call form refuses mixed address families before binding.
    b = srt_create_socket();
    sockaddr_in local = loopback(0);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(9);
    EXPECT_EQ(srt_rendezvous(b, reinterpret_cast<sockaddr*>(&local), sizeof local,
                             reinterpret_cast<sockaddr*>(&remote), sizeof remote),
              SRT_ERROR);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    bool on = false;
    int len = sizeof on;
    ASSERT_EQ(srt_getsockflag(b, SRTO_RENDEZVOUSMODE, &on, &len), 0);
    EXPECT_TRUE(on) << "the mode is set before the check";
    // A bind would have moved the socket on from SRTS_INIT, so this shows that the refusal came
    // first.
    EXPECT_EQ(srt_getsockstate(b), SRTS_INIT);
}

} // namespace
