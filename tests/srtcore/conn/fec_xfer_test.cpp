// Transfers over a lossy loopback link protected by the row/column FEC
// filter: lost packets are rebuilt at the receiver and the data is intact.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "cauchy_codec.h"
#include "channel.h"
#include "loopback.h"

using namespace srttest;

namespace {

class SrtFecTransfer : public PairFixture<::testing::Test> {
protected:
    void TearDown() override
    {
        CChannelLossHook::disable();
        PairFixture::TearDown();
    }

    static void setFilter(SRTSOCKET s, const std::string& text)
    {
        ASSERT_EQ(srt_setsockflag(s, SRTO_PACKETFILTER, text.data(), int(text.size())), 0)
            << srt_getlasterror_str();
    }

    // A file-mode pair whose both ends ask for the same filter, or for
    // Cauchy coding (option 64).
    // reorder: the loss-report tolerance in packets, when not the default...
    void connectWithFilter(const std::string& text, bool cauchy = false, int reorder = -1)
    {
        auto prep = [&](SRTSOCKET s) {
            applyPreset(s, "file");
            if (!text.empty())
                setFilter(s, text);
            if (cauchy)
                setInt(s, SRTO_FECv2, 1);
            if (reorder >= 0) {
                // ... kept for the whole run: it falls by one only after
                // this many packets in order.
                setInt(s, SRTO_REORDERTOLERANCE, reorder);
                const int32_t keep = 1 << 30;
                ASSERT_EQ(srt_setcongparam(s, 15, &keep, 4), 0);
            }
        };
        pair.listener = srt_create_socket();
        prep(pair.listener);
        sockaddr_in sa = loopback(0);
        ASSERT_EQ(srt_bind(pair.listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(srt_listen(pair.listener, 5), 0);
        pair.port = localPort(pair.listener);
        pair.caller = srt_create_socket();
        prep(pair.caller);
        sockaddr_in to = loopback(pair.port);
        ASSERT_EQ(srt_connect(pair.caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << srt_getlasterror_str();
        sockaddr_in peer{};
        int len = sizeof peer;
        pair.accepted = srt_accept(pair.listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(pair.accepted, SRT_INVALID_SOCK) << srt_getlasterror_str();
    }
};

TEST_F(SrtFecTransfer, RowColumnFilterRebuildsLostPackets)
{
    connectWithFilter("fec,cols:10,rows:5,arq:always");
    CChannelLossHook::configure(5, 20261216u);
    const size_t kBytes = 3 * 1024 * 1024;
    ASSERT_TRUE(exchangeIntact(pair.caller, pair.accepted, kBytes, kBytes, 25));
    SRT_TRACEBSTATS a{}, b{};
    ASSERT_EQ(srt_bstats(pair.caller, &a, 0), 0);
    ASSERT_EQ(srt_bstats(pair.accepted, &b, 0), 0);
    EXPECT_GT(a.pktSndFilterExtraTotal, 0);
    EXPECT_GT(b.pktRcvFilterExtraTotal, 0);
    EXPECT_GT(a.pktRcvFilterSupplyTotal, 0);
    EXPECT_GT(b.pktRcvFilterSupplyTotal, 0);
}

std::string filterText(SRTSOCKET s)
{
    char text[80] = {};
    int len = sizeof text;
    EXPECT_EQ(srt_getsockflag(s, SRTO_PACKETFILTER, text, &len), 0);
    return std::string(text, size_t(len > 0 ? len : 0));
}

// The sender asks for a new layout while data flows; the first request is
// lost on the way, a repeat reaches the receiver, which switches at the
// sequence number the sender named and acknowledges; the sender's control
// packets of the new layout follow. Nothing is lost or corrupted. The second
// half of the data waits for the acknowledgement, so that it crosses the
// link in the new layout however fast the first half went.
TEST_F(SrtFecTransfer, RuntimeAlterSwitchesTheLayoutMidTransfer)
{
    connectWithFilter("fec,cols:10,rows:5,arq:always");
    CChannelLossHook::configure(5, 20261218u);
    const size_t kBytes = 4 * 1024 * 1024;
    const auto out = pattern(kBytes, 27);
    CUDT& caller = CUDTUnited::instance().locateSocket(pair.caller)->core();
    CUDT& accepted = CUDTUnited::instance().locateSocket(pair.accepted)->core();
    std::atomic<bool> altered{false};
    bool switched = false;
    std::thread tx([&] {
        const std::vector<char> first(out.begin(), out.begin() + kBytes / 2), second(out.begin() + kBytes / 2, out.end());
        if (!sendAll(pair.caller, first))
            return;
        switched = eventually([&] { return altered && !caller.hasPendingFecAlter(); }, 20000);
        sendAll(pair.caller, second);
    });
    std::vector<char> got, buf(65536);
    SRT_TRACEBSTATS before{};
    while (got.size() < kBytes) {
        const int n = srt_recv(pair.accepted, buf.data(), int(buf.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf.data(), buf.data() + n);
        if (!altered && got.size() >= kBytes / 4) {
            EXPECT_EQ(srt_bstats(pair.accepted, &before, 0), 0);
            CChannelLossHook::configure(100, 1);
            const uint64_t dropped = CChannelLossHook::dropped();
            caller.sendFecAlterMsg(20, 4, "always", "staircase", 0);
            EXPECT_GT(CChannelLossHook::dropped(), dropped);
            CChannelLossHook::configure(5, 20261219u);
            altered = true;
        }
    }
    tx.join();
    EXPECT_TRUE(switched) << "the sender's switch request was never answered";
    ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << " bytes";
    // Both requests were answered: the receiver's for its own packets too.
    EXPECT_TRUE(eventually([&] { return !caller.hasPendingFecAlter() && !accepted.hasPendingFecAlter(); }, 5000));
    const std::string expected = "fec,cols:20,rows:4,arq:always,layout:staircase";
    EXPECT_EQ(filterText(pair.accepted), expected);
    EXPECT_EQ(filterText(pair.caller), expected);
    // The new layout rebuilds packets too, not only the old one.
    SRT_TRACEBSTATS rcv{};
    ASSERT_EQ(srt_bstats(pair.accepted, &rcv, 0), 0);
    EXPECT_GT(rcv.pktRcvFilterSupplyTotal, before.pktRcvFilterSupplyTotal);
}

TEST_F(SrtFecTransfer, AlterTextsAndLossPercentages)
{
    connectWithFilter("fec,cols:10,rows:5,arq:always");
    CUDT& u = CUDTUnited::instance().locateSocket(pair.accepted)->core();
    // A text that needs 64 bytes or more is never produced or applied.
    EXPECT_EQ(u.resetfecmetrix_(10, 5, "always", std::string(30, 's')), -1);
    // A peer's alter beyond the bounds is refused; the filter keeps going.
    EXPECT_FALSE(u.applyFecConfigText("fec,cols:5000,rows:2,arq:always,layout:even"));
    EXPECT_FALSE(u.applyFecConfigText("fec,cols:10,rows:99999,arq:always,layout:even"));
    EXPECT_TRUE(u.applyFecConfigText("fec,cols:12,rows:3,arq:always,layout:even"));
    EXPECT_EQ(filterText(pair.accepted), "fec,cols:12,rows:3,arq:always,layout:even");

    struct Case {
        float losses, received;
        int expected;
    } cases[] = {{205, 10000, 2}, {21, 1000, 3}, {5, 10000, 1}, {3, 100, 3}, {0, 100, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(CUDT::fecLossPercent(c.losses, c.received), c.expected) << c.losses << "/" << c.received;
}

TEST_F(SrtFecTransfer, CauchyGroupsRecoverLostPackets)
{
    ASSERT_EQ(cauchy_codec_init(2), 0);
    CUDTUnited::instance().setFecV2Available(true);
    // Loss reports race the parity on loopback: a run of this size leaves
    // some groups to be decoded whatever the timing.
    const size_t kBytes = 8 * 1024 * 1024;
    connectWithFilter("", true);
    CChannelLossHook::configure(5, 20261217u);
    ASSERT_TRUE(exchangeIntact(pair.caller, pair.accepted, kBytes, 0, 26));
    SRT_TRACEBSTATS snd{}, rcv{};
    ASSERT_EQ(srt_bstats(pair.caller, &snd, 0), 0);
    ASSERT_EQ(srt_bstats(pair.accepted, &rcv, 0), 0);
    EXPECT_GT(snd.pktSndFilterExtraTotal, 0); // parity packets
    EXPECT_GT(rcv.pktRcvFilterSupplyTotal, 0); // recovered packets
}

// Lost packets come back from the parity rather than from retransmission:
// the same seeded loss costs fewer retransmissions with Cauchy coding than
// without. On loopback a loss report would always beat the parity at the
// end of a 50-packet group, so both runs let a loss wait for 64 later
// packets before it is reported, as a longer round trip would.
TEST_F(SrtFecTransfer, CauchyRetransmitsLessThanUncoded)
{
    ASSERT_EQ(cauchy_codec_init(2), 0);
    CUDTUnited::instance().setFecV2Available(true);
    const size_t kBytes = 2 * 1024 * 1024;
    // Retransmitted by the sender, recovered by the receiver.
    auto run = [&](bool cauchy) {
        SRT_TRACEBSTATS snd{}, rcv{};
        connectWithFilter("", cauchy, 64);
        CChannelLossHook::configure(5, 20261220u);
        EXPECT_TRUE(exchangeIntact(pair.caller, pair.accepted, kBytes, 0, 28)) << (cauchy ? "Cauchy" : "uncoded");
        CChannelLossHook::disable();
        EXPECT_EQ(srt_bstats(pair.caller, &snd, 0), 0);
        EXPECT_EQ(srt_bstats(pair.accepted, &rcv, 0), 0);
        pair.closeAll();
        return std::make_pair(snd.pktRetransTotal, rcv.pktRcvFilterSupplyTotal);
    };
    // A group that lacks two packets when its first parity packet arrives
    // reports them at once, so not every loss waits for the parity. Which
    // packets the hook drops also follows the interleaving of control
    // packets, and a receiver starved of the CPU for a while reports its
    // losses by timer before the parity comes: a pair of runs on a loaded
    // machine can miss the difference, so up to three pairs are run.
    std::string figures;
    bool fewer = false;
    for (int attempt = 0; attempt < 3 && !fewer; ++attempt) {
        const auto plain = run(false), coded = run(true);
        EXPECT_GT(plain.first, 0);
        EXPECT_GT(coded.second, 0);
        fewer = coded.first * 10 < plain.first * 9;
        figures += " [uncoded " + std::to_string(plain.first) + ", Cauchy " + std::to_string(coded.first) +
                   " (recovered " + std::to_string(coded.second) + ")]";
    }
    EXPECT_TRUE(fewer) << "retransmitted:" << figures;
}

} // namespace
