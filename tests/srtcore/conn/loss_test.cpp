// Loss recovery: datagrams dropped by the channel's seeded loss hook are
// reported and retransmitted until the stream arrives intact.
#include <gtest/gtest.h>

#include "channel.h"
#include "loopback.h"

using namespace srttest;

namespace {

class SrtLoss : public PairFixture<::testing::TestWithParam<int>> {
protected:
    void TearDown() override
    {
        CChannelLossHook::disable();
        PairFixture::TearDown();
    }
};

TEST_P(SrtLoss, FileTransferArrivesIntactAndRetransmissionsTrackLoss)
{
    const int percent = GetParam();
    CChannelLossHook::configure(percent, 20261216u + unsigned(percent));
    pair.connect("file");
    const size_t kBytes = 2 * 1024 * 1024;
    exchangeIntact(pair.caller, pair.accepted, kBytes, kBytes, 3);

    SRT_TRACEBSTATS a, b;
    ASSERT_EQ(srt_bstats(pair.caller, &a, 0), 0);
    ASSERT_EQ(srt_bstats(pair.accepted, &b, 0), 0);
    const double sent = double(a.pktSentTotal + b.pktSentTotal);
    const double retrans = double(a.pktRetransTotal + b.pktRetransTotal);
    // Each lost data packet needs at least one retransmission; lost reports
    // and retransmissions add a little more.
    EXPECT_GE(retrans, sent * percent / 100.0 * 0.5) << "sent " << sent << " retransmitted " << retrans;
    EXPECT_LE(retrans, sent * percent / 100.0 * 4 + 50) << "sent " << sent << " retransmitted " << retrans;
    EXPECT_GT(a.pktRcvLossTotal + b.pktRcvLossTotal, 0);
}

INSTANTIATE_TEST_SUITE_P(Percent, SrtLoss, ::testing::Values(1, 5, 10));

// The sequence numbers wrap from 2^31 - 1 to 0 while lost packets are
// reported, retransmitted and acknowledged around the wrap.
class SrtSequenceWrap : public SrtLoss {};

TEST_P(SrtSequenceWrap, LossyTransferAcrossTheWrapArrivesIntact)
{
    CChannelLossHook::configure(5, 20261217u);
    pair.connect("file", GetParam());
    exchangeIntact(pair.caller, pair.accepted, 2 * 1024 * 1024, 2 * 1024 * 1024, 4);
}

// First sequence numbers: the wrap early in the transfer, mid-way, and at
// the second packet (2^31 - 1 itself is no valid first number).
INSTANTIATE_TEST_SUITE_P(Isn, SrtSequenceWrap, ::testing::Values(0x7FFFFFFF - 40, 0x7FFFFFFF - 700, 0x7FFFFFFE));

} // namespace
