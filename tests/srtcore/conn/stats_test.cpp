// Connection statistics after a transfer: totals agree between the two
// ends, byte values carry the headers, and clearing starts one interval
// shared by every reader.
#include <gtest/gtest.h>

#include "loopback.h"

using namespace srttest;

namespace {

using SrtStats = PairFixture<::testing::Test>;

TEST_F(SrtStats, CountersOfATransferAreConsistentAndIntervalsShared)
{
    SRT_TRACEBSTATS st;
    const SRTSOCKET unconnected = srt_create_socket();
    EXPECT_EQ(srt_bstats(unconnected, &st, 0), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 2002);
    srt_close(unconnected);

    pair.connect("file");
    const size_t kBytes = 1 << 20;
    ASSERT_TRUE(exchangeIntact(pair.caller, pair.accepted, kBytes, kBytes / 2, 5));

    SRT_TRACEBSTATS a, b;
    ASSERT_EQ(srt_bstats(pair.caller, &a, 0), 0);
    ASSERT_EQ(srt_bstats(pair.accepted, &b, 0), 0);
    // New data: every byte the application gave, once.
    EXPECT_EQ(a.byteSentUniqueTotal - 44 * uint64_t(a.pktSentUniqueTotal), kBytes);
    EXPECT_EQ(b.byteRecvUniqueTotal - 44 * uint64_t(b.pktRecvUniqueTotal), kBytes);
    EXPECT_EQ(a.pktSentUniqueTotal, b.pktRecvUniqueTotal);
    EXPECT_EQ(a.pktSentTotal, a.pktSentUniqueTotal + a.pktRetransTotal);
    EXPECT_EQ(a.byteAppInput, kBytes);
    EXPECT_GE(b.pktRecvTotal, b.pktRecvUniqueTotal);
    EXPECT_GT(a.pktRecvACKTotal, 0);
    EXPECT_GT(b.pktSentACKTotal, 0);
    EXPECT_EQ(a.pktSent, a.pktSentTotal) << "no clearing yet: interval = total";
    EXPECT_EQ(a.byteMSS, 1420);
    EXPECT_GT(a.msTimeStamp, 0);

    // One reader clears: the interval starts again for every reader, the
    // totals keep counting.
    ASSERT_EQ(srt_bstats(pair.caller, &a, 1), 0);
    ASSERT_EQ(srt_bstats(pair.caller, &a, 0), 0);
    EXPECT_EQ(a.pktSent, 0);
    EXPECT_EQ(a.pktAppInput, 0u);
    EXPECT_GT(a.pktSentTotal, 0);
    ASSERT_TRUE(sendAll(pair.caller, pattern(20000, 7)));
    ASSERT_EQ(recvAll(pair.accepted, 20000).size(), 20000u);
    ASSERT_EQ(srt_bistats(pair.caller, &a, 0, 1), 0);
    EXPECT_EQ(a.byteAppInput, 20000u);
    EXPECT_GE(a.pktSentUnique, 15);
    EXPECT_EQ(a.pktSentUniqueTotal, b.pktRecvUniqueTotal + a.pktSentUnique);

    srt_close(pair.accepted);
    pair.accepted = SRT_INVALID_SOCK;
    for (int i = 0; i < 300 && srt_getsockstate(pair.caller) == SRTS_CONNECTED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srt_bstats(pair.caller, &a, 0), -1) << "a broken connection has no statistics";
    EXPECT_EQ(srt_getlasterror(nullptr), 2001);
}

} // namespace
