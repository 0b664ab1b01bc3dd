// Transfers over a lossy loopback link protected by the row/column FEC
// filter: lost packets are rebuilt at the receiver and the data is intact.
#include <gtest/gtest.h>

#include <string>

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
    void connectWithFilter(const std::string& text, bool cauchy = false)
    {
        auto prep = [&](SRTSOCKET s) {
            applyPreset(s, "file");
            if (!text.empty())
                setFilter(s, text);
            if (cauchy)
                setInt(s, SRTO_FECv2, 1);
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

TEST_F(SrtFecTransfer, CauchyGroupsRecoverLostPackets)
{
    ASSERT_EQ(cauchy_codec_init(2), 0);
    CUDTUnited::instance().setFecV2Available(true);
    const size_t kBytes = 3 * 1024 * 1024;
    connectWithFilter("", true);
    CChannelLossHook::configure(5, 20261217u);
    ASSERT_TRUE(exchangeIntact(pair.caller, pair.accepted, kBytes, 0, 26));
    SRT_TRACEBSTATS snd{}, rcv{};
    ASSERT_EQ(srt_bstats(pair.caller, &snd, 0), 0);
    ASSERT_EQ(srt_bstats(pair.accepted, &rcv, 0), 0);
    EXPECT_GT(snd.pktSndFilterExtraTotal, 0); // parity packets
    EXPECT_GT(rcv.pktRcvFilterSupplyTotal, 0); // recovered packets
}

} // namespace
