// Two sockets of our own stack on 127.0.0.1: handshake, data both ways in
// live and file modes, close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "loopback.h"
#include "test-time.h"

using namespace srttest;

namespace {

using SrtConnect = PairFixture<::testing::Test>;

TEST_F(SrtConnect, LiveHandshakeAndMessagesBothWays)
{
    pair.connect("live");
    EXPECT_EQ(srt_getsockstate(pair.caller), SRTS_CONNECTED);
    EXPECT_EQ(srt_getsockstate(pair.accepted), SRTS_CONNECTED);

    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(srt_getpeername(pair.caller, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), pair.port);

    SRT_TRACEBSTATS st;
    ASSERT_EQ(srt_bstats(pair.caller, &st, 0), 0);
    EXPECT_EQ(st.byteMSS, 1420);
    EXPECT_EQ(st.msRcvTsbPdDelay, 120);

    const int kMessages = 200;
    std::atomic<bool> failed{false};
    auto sender = [&](SRTSOCKET s, unsigned seed) {
        for (int i = 0; i < kMessages; ++i) {
            auto msg = pattern(1316, seed + unsigned(i));
            if (srt_sendmsg(s, msg.data(), int(msg.size()), -1, 1) != 1316)
                failed = true;
        }
    };
    auto receiver = [&](SRTSOCKET s, unsigned seed) {
        std::vector<char> buf(1500);
        for (int i = 0; i < kMessages; ++i) {
            const int n = srt_recvmsg(s, buf.data(), int(buf.size()));
            auto want = pattern(1316, seed + unsigned(i));
            if (n != 1316 || memcmp(buf.data(), want.data(), 1316) != 0) {
                failed = true;
                return;
            }
        }
    };
    std::thread a(sender, pair.caller, 1000), b(sender, pair.accepted, 5000);
    std::thread c(receiver, pair.accepted, 1000), d(receiver, pair.caller, 5000);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_FALSE(failed);
}

// A blocking reader of a live stream gets each message at its play time:
// never before it, whether it waits ahead of the data or finds several
// messages due at once.
TEST_F(SrtConnect, LiveReaderGetsMessagesAtTheirPlayTime)
{
    pair.connect("live");
    std::vector<int64_t> early, lateUs;
    std::atomic<bool> failed{false};
    const int kBursts = 4, kPerBurst = 5;
    std::thread reader([&] {
        std::vector<char> buf(1500);
        for (int i = 0; i < kBursts * kPerBurst; ++i) {
            SRT_MSGCTRL m;
            const int n = srt_recvmsg2(pair.accepted, buf.data(), int(buf.size()), &m);
            const int64_t now = srt_time_now();
            if (n != 100 || buf[0] != char(i)) {
                failed = true;
                return;
            }
            if (now < m.srctime)
                early.push_back(m.srctime - now);
            lateUs.push_back(now - m.srctime);
        }
    });
    std::vector<char> msg(100);
    for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kPerBurst; ++k) {
            msg[0] = char(b * kPerBurst + k);
            ASSERT_EQ(srt_sendmsg(pair.caller, msg.data(), int(msg.size()), -1, 1), 100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(early.empty()) << early.size() << " messages read before their play time, first by "
                               << (early.empty() ? 0 : early[0]) << " us";
    // Nothing waits for a periodic wake-up: each message comes well within
    // the latency after its play time (a bound only a stuck reader reaches).
    for (int64_t l : lateUs)
        EXPECT_LT(l, tavro::test::failure_bound_ms(1000) * 1000LL);
}

TEST_F(SrtConnect, FileStreamBothWays)
{
    pair.connect("file");
    const size_t kBytes = 4 * 1024 * 1024;
    exchangeIntact(pair.caller, pair.accepted, kBytes, kBytes, 7);
}

// The rate and drop options may change while data flows: the application
// thread writes them as the send and receive workers pace, time out and
// retransmit with them. The stream still arrives intact.
TEST_F(SrtConnect, RateOptionsChangeDuringATransfer)
{
    pair.connect("file");
    std::atomic<bool> done{false};
    std::thread changer([&] {
        const int64_t maxbw[] = {-1, int64_t(1) << 30, 0};
        const int64_t input[] = {0, int64_t(1) << 29, 0};
        for (int round = 0; !done; ++round) {
            for (SRTSOCKET s : {pair.caller, pair.accepted}) {
                const int64_t bw = maxbw[round % 3], in = input[round % 3];
                const int overhead = 5 + round % 95, drop = round % 2000, reorder = round % 10;
                EXPECT_EQ(srt_setsockflag(s, SRTO_INPUTRATE, &in, sizeof in), 0);
                EXPECT_EQ(srt_setsockflag(s, SRTO_MININPUTRATE, &in, sizeof in), 0);
                EXPECT_EQ(srt_setsockflag(s, SRTO_OVERHEADPCT, &overhead, sizeof overhead), 0);
                EXPECT_EQ(srt_setsockflag(s, SRTO_MAXBANDWIDTH, &bw, sizeof bw), 0);
                EXPECT_EQ(srt_setsockflag(s, SRTO_SENDDROPDELAY, &drop, sizeof drop), 0);
                EXPECT_EQ(srt_setsockflag(s, SRTO_REORDERTOLERANCE, &reorder, sizeof reorder), 0);
            }
            std::this_thread::yield();
        }
    });
    const size_t kBytes = 4 * 1024 * 1024;
    exchangeIntact(pair.caller, pair.accepted, kBytes, kBytes, 11);
    done = true;
    changer.join();
}

TEST_F(SrtConnect, CloseBreaksPeerAndFreesPort)
{
    pair.connect("file");
    const int port = pair.port;
    ASSERT_EQ(srt_close(pair.caller), 0);
    pair.caller = SRT_INVALID_SOCK;
    // The peer sees the shutdown: its read reports the end of the stream.
    char buf[16];
    EXPECT_LE(srt_recv(pair.accepted, buf, sizeof buf), 0);
    EXPECT_EQ(srt_getsockstate(pair.accepted), SRTS_BROKEN);

    ASSERT_EQ(srt_close(pair.listener), 0);
    pair.listener = SRT_INVALID_SOCK;
    SRTSOCKET again = srt_create_socket();
    sockaddr_in sa = loopback(port);
    EXPECT_EQ(srt_bind(again, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    EXPECT_EQ(srt_listen(again, 5), 0) << srt_getlasterror_str();
    srt_close(again);
}

} // namespace
