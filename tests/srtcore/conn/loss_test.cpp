// Loss recovery: datagrams dropped by the channel's seeded loss hook are
// reported and retransmitted until the stream arrives intact.
#include <gtest/gtest.h>

#include <string>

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
    // What went on the sender's loss lists: reported lost by the receiver,
    // or put back by the retransmission timer (counted since the start, as
    // the figures were never cleared).
    const double reported = double(a.pktSndLossTotal + b.pktSndLossTotal);
    const double timed = double(a.pktSndLossTimer + b.pktSndLossTimer);
    const std::string figures = "sent " + std::to_string(sent) + " retransmitted " + std::to_string(retrans) +
                                " reported lost " + std::to_string(reported) + " by the timer " +
                                std::to_string(timed);
    // Each lost data packet needs at least one retransmission, and each
    // retransmission answers an entry of a loss list.
    EXPECT_GE(retrans, sent * percent / 100.0 * 0.5) << figures;
    EXPECT_LE(retrans, reported + timed) << figures;
    // The reports track the loss, repeated reports adding a little more.
    // The timer's share is not bounded here: it resends what is still
    // unacknowledged when ACKs come late, which the machine's load decides.
    EXPECT_LE(reported, sent * percent / 100.0 * 4 + 50) << figures;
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
