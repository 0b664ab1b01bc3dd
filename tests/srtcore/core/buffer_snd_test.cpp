/*
 * Drives the send buffer through its life cycle: data is cut into packets on entry, read once as
 * new packets, read again by offset for retransmission, and released by acknowledgement or dropped
 * when late. Offsets and the read counter are relative to the first unacknowledged packet, so both
 * shift when packets are acknowledged. A control record made by ctrl carries sequence number, time
 * to live and source time in, and brings the assigned message number and the next sequence number
 * back. Tests of expiry use the fake clock, while those of rate and lateness pass explicit source
 * times.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "buffer_snd.h"
#include "fake_clock.h"

using namespace srt::sync;

namespace {

const int kPayload = 1316;

// The defaults give a message that never expires (ttl -1) and has no source time of its own (0). A
// ttl of 0 is a real limit of zero milliseconds, not the absence of one.
SRT_MSGCTRL ctrl(int32_t seq = 100, int ttl = -1, int64_t srctime = 0)
{
    SRT_MSGCTRL m;
    m.pktseq = seq;
    m.msgttl = ttl;
    m.srctime = srctime;
    return m;
}

TEST(SrtSndBuffer, GrowthWithAndWithoutCauchy)
{
    const char byte = 'x';
    // The same hundred one-packet messages end in a ring of 4 * 32 = 128 slots without the Cauchy
    // option and 5 * 32 = 160 with it. The stored count must not depend on the option.
    for (const auto& [cauchy, expected] : {std::pair{false, 128}, std::pair{true, 160}}) {
        CSndBuffer buf(32, kPayload, cauchy, 0);
        for (int i = 0; i < 100; ++i) {
            SRT_MSGCTRL m = ctrl(i);
            buf.addBuffer(&byte, 1, m);
        }
        EXPECT_EQ(buf.ringSize(), expected) << "cauchy=" << cauchy;
        EXPECT_EQ(buf.getPacketCount(), 100);
    }
}

TEST(SrtSndBuffer, MessageLayout)
{
    CSndBuffer buf(32, kPayload);
    const std::string two(kPayload * 2, 'a');
    SRT_MSGCTRL m = ctrl(500);
    buf.addBuffer(two.data(), int(two.size()), m);
    EXPECT_EQ(buf.getPacketCount(), 2);
    EXPECT_EQ(m.msgno, 1);
    // The record comes back with the sequence number for the next message: 500 plus two packets.
    EXPECT_EQ(m.pktseq, 502);
    SRT_MSGCTRL empty = ctrl(502);
    buf.addBuffer(nullptr, 0, empty);
    EXPECT_EQ(buf.getPacketCount(), 2); // no block, but a message number
    EXPECT_EQ(empty.msgno, 2);
    const std::string solo(10, 'b');
    SRT_MSGCTRL s = ctrl(502);
    s.inorder = 1;
    buf.addBuffer(solo.data(), int(solo.size()), s);

    CSrtPacket p;
    TimePoint origin;
    int skipped = -1;
    ASSERT_EQ(buf.readData(p, origin, 0, skipped), kPayload);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(p.m_iSeqNo, 500);
    // The first packet of a message has the top bit, the last one the bit below, and both carry
    // message number 1.
    EXPECT_EQ(uint32_t(p.m_iMsgNo), 0x80000001u);
    ASSERT_EQ(buf.readData(p, origin, 0, skipped), kPayload);
    EXPECT_EQ(uint32_t(p.m_iMsgNo), 0x40000001u);
    ASSERT_EQ(buf.readData(p, origin, 0, skipped), 10);
    // This is first, last and in-order together (0xC0000000 | 0x20000000) with message number 3,
    // since the empty message used up number 2.
    EXPECT_EQ(uint32_t(p.m_iMsgNo), 0xE0000003u);
    EXPECT_EQ(buf.readData(p, origin, 0, skipped), 0);
    EXPECT_EQ(buf.readCounter(), 3);

    int bytes, span;
    EXPECT_EQ(buf.getBufferState(bytes, span), 3);
    EXPECT_EQ(bytes, kPayload * 2 + 10);
    buf.ackPackets(0);
    EXPECT_EQ(buf.getPacketCount(), 3);
    buf.ackPackets(2);
    EXPECT_EQ(buf.getPacketCount(), 1);
    // Three packets were read and two of them acknowledged, so the counter falls from 3 to 1.
    EXPECT_EQ(buf.readCounter(), 1);
    EXPECT_EQ(buf.getBufferState(bytes, span), 1);
    EXPECT_EQ(bytes, 10);
}

TEST(SrtSndBuffer, MessageNumberWrap)
{
    CSndBuffer buf(32, kPayload);
    const char c = 'c';
    SRT_MSGCTRL m = ctrl();
    // 0x3FFFFFF is the largest number that fits in 26 bits. The next one is 1, as 0 is skipped.
    m.msgno = 0x3FFFFFF;
    buf.addBuffer(&c, 1, m);
    EXPECT_EQ(buf.nextMsgNo(), 1);

    // The stream path already wraps after 0x3FFFFFE.
    SRT_MSGCTRL f = ctrl();
    f.msgno = 0x3FFFFFD;
    buf.addBuffer(&c, 1, f);
    EXPECT_EQ(buf.nextMsgNo(), 0x3FFFFFE);
    std::istringstream in(std::string(3000, 'z'));
    // 3000 bytes make packets of 1316, 1316 and 368 bytes, and these three share one message
    // number.
    EXPECT_EQ(buf.addBufferFromFile(in, 3000), 3000);
    EXPECT_EQ(buf.nextMsgNo(), 1);
    EXPECT_EQ(buf.getPacketCount(), 2 + 3);

    std::istringstream shortIn(std::string(100, 'z'));
    // The stream ends after 100 of the 3000 bytes asked for: the result is the number actually
    // read, and just one packet is added.
    EXPECT_EQ(buf.addBufferFromFile(shortIn, 3000), 100);
    EXPECT_EQ(buf.getPacketCount(), 6);
}

TEST(SrtSndBuffer, TtlSkipAndRetransmissionDrop)
{
    FakeClock clock;
    CSndBuffer buf(32, kPayload);
    const std::string msg(kPayload * 3, 'm');
    SRT_MSGCTRL expiring = ctrl(10, 0);
    buf.addBuffer(msg.data(), int(msg.size()), expiring);
    SRT_MSGCTRL forever = ctrl(13, -1);
    buf.addBuffer("k", 1, forever);

    CSrtPacket p;
    TimePoint origin;
    int skipped = 0;
    // Read the first packet while still fresh, then let the message expire.
    ASSERT_EQ(buf.readData(p, origin, 0, skipped), kPayload);
    clock.advanceUs(999);
    int msglen = 0, peerRecv = 0;
    // Age is compared in whole milliseconds: 999 microseconds count as 0, which does not exceed
    // the ttl of 0. After another 1001 the age is 2 ms and the message has expired.
    EXPECT_EQ(buf.readData(0, p, origin, msglen, peerRecv), kPayload); // not yet a whole ms
    clock.advanceUs(1001);
    EXPECT_EQ(buf.readData(0, p, origin, msglen, peerRecv), -1);
    // On -1 the length is in packets, not bytes, and the packet carries the message number, so the
    // caller knows what to tell the peer to drop.
    EXPECT_EQ(msglen, 3);
    EXPECT_EQ(p.m_iMsgNo, 1);
    // The current block moved past the expired message: next new packet is "k".
    ASSERT_EQ(buf.readData(p, origin, 0, skipped), 1);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(p.m_iSeqNo, 13);

    // A new-packet read skips expired blocks and counts them.
    CSndBuffer other(32, kPayload);
    SRT_MSGCTRL e2 = ctrl(20, 0);
    other.addBuffer(msg.data(), kPayload * 2, e2);
    SRT_MSGCTRL ok = ctrl(22, -1);
    other.addBuffer("z", 1, ok);
    // This message was added after the earlier clock steps, so its age starts at zero and the
    // clock has to move again.
    clock.advanceUs(2000);
    ASSERT_EQ(other.readData(p, origin, 0, skipped), 1);
    EXPECT_EQ(skipped, 2);
    // Skipped packets count as read: two expired ones plus the one delivered.
    EXPECT_EQ(other.readCounter(), 3);

    EXPECT_EQ(buf.readData(10, p, origin, msglen, peerRecv), 0); // beyond the stored blocks
    EXPECT_EQ(buf.getDataRexmitFlag(10), 0);
    EXPECT_EQ(buf.setDataRexmitFlag(10, 1), -1);
    // The packet at offset 3 exists, but the flag may only be 0 or 1, so 2 is refused.
    EXPECT_EQ(buf.setDataRexmitFlag(3, 2), -1);
    EXPECT_EQ(buf.setDataRexmitFlag(3, 1), 0);
    EXPECT_EQ(buf.getDataRexmitFlag(3), 1);
}

// Retransmission reads find their block by offset from the first unacked
// one: after acknowledgements moved the first block round the ring and a
// growth spliced new blocks into its middle, every offset must still name
// the packet sent at that place.
TEST(SrtSndBuffer, RetransmissionOffsetsAfterGrowthMidRing)
{
    CSndBuffer buf(32, kPayload);
    int32_t seq = 1000;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // The tag is the low 7 bits of the sequence number. With 75 packets stored no two tags
            // are equal, so a wrong offset shows up as a wrong byte.
            const char tag = char(seq & 0x7F);
            SRT_MSGCTRL m = ctrl(seq++);
            buf.addBuffer(&tag, 1, m);
        }
    };
    add(20);
    buf.ackPackets(15); // the first block is now 15 places into the ring
    add(70);            // grows twice, each time behind the last block
    ASSERT_GT(buf.ringSize(), 32);
    const int stored = buf.getPacketCount();
    ASSERT_EQ(stored, 75);
    // Marking one packet in three makes a flag that lands on a neighbouring block visible in the
    // loop below.
    for (int off = 0; off < stored; off += 3)
        ASSERT_EQ(buf.setDataRexmitFlag(off, 1), 0) << "offset " << off;
    for (int off = 0; off < stored; ++off) {
        CSrtPacket p;
        TimePoint origin;
        int msglen = 0, peerRecv = -1;
        ASSERT_EQ(buf.readData(off, p, origin, msglen, peerRecv), 1) << "offset " << off;
        // Fifteen acknowledged packets make 1015 the sequence number at offset 0. At offset 9 the
        // tag wraps: 1024 & 0x7F is 0.
        EXPECT_EQ(p.payload()[0], char((1015 + off) & 0x7F)) << "offset " << off;
        EXPECT_EQ(peerRecv, off % 3 == 0 ? 1 : 0) << "offset " << off;
        // Reading by offset also stamps the block with the time of the retransmission.
        EXPECT_FALSE(buf.getRexmitTimeAt(off).isZero()) << "offset " << off;
    }
    CSrtPacket p;
    TimePoint origin;
    int msglen = 0, peerRecv = 0;
    EXPECT_EQ(buf.readData(stored, p, origin, msglen, peerRecv), 0);
    buf.ackPackets(stored);
    EXPECT_EQ(buf.getDataRexmitFlag(0), 0);
    EXPECT_EQ(buf.setDataRexmitFlag(0, 1), -1);
}

TEST(SrtSndBuffer, SourceTimeAndLateDrop)
{
    CSndBuffer buf(32, kPayload);
    int bytes = -1;
    int32_t next = -1;
    // Even an empty buffer must write both outputs, replacing the -1 values set above.
    EXPECT_EQ(buf.dropLateData(bytes, next, SteadyClock::now()), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(next, 1);

    const int64_t t0 = 5000000000LL;
    SRT_MSGCTRL a = ctrl(1, -1, t0);
    buf.addBuffer("aaaa", 4, a);
    EXPECT_EQ(a.srctime, t0);
    SRT_MSGCTRL b = ctrl(2, -1, t0 + 10000);
    buf.addBuffer("bb", 2, b);
    int span = 0;
    buf.getBufferState(bytes, span);
    // The source times are 10000 microseconds apart, and the span is that distance in milliseconds
    // plus one: 10 + 1 = 11.
    EXPECT_EQ(span, 11);
    // The limit lies between the two source times, so the first message is dropped and the second
    // stays.
    EXPECT_EQ(buf.dropLateData(bytes, next, TimePoint(t0 + 5000)), 1);
    EXPECT_EQ(bytes, 4);
    EXPECT_EQ(next, 2);
    EXPECT_EQ(buf.getPacketCount(), 1);
}

TEST(SrtSndBuffer, InputRate)
{
    const int64_t t0 = 7000000000LL;
    const std::string pkt(kPayload, 'r');
    {
        CSndBuffer buf(32, kPayload);
        buf.setRateSamplePeriod(999999);
        SRT_MSGCTRL first = ctrl(0, -1, t0);
        buf.addBuffer(pkt.data(), kPayload, first); // opens the window
        for (int i = 1; i <= 1000; ++i) {
            SRT_MSGCTRL m = ctrl(i, -1, t0 + i * 1000);
            buf.addBuffer(pkt.data(), kPayload, m);
        }
        // The opening packet is not counted. The window closes once more than 999999 microseconds
        // have passed, here at 1000000, with 1000 packets of 1316 + 44 header bytes: 1360000 bytes
        // per second.
        EXPECT_EQ(buf.getInputRate(), 1360000);
    }
    {
        CSndBuffer buf(32, kPayload);
        buf.setRateSamplePeriod(1000000);
        SRT_MSGCTRL first = ctrl(0, -1, t0);
        buf.addBuffer(pkt.data(), kPayload, first);
        SRT_MSGCTRL m = ctrl(1, -1, t0 + 1000000);
        buf.addBuffer(pkt.data(), kPayload, m);
        EXPECT_EQ(buf.getInputRate(), 125000000); // exactly one period: not yet measured
    }
    {
        // More than 2000 packets with no time passed: the early update must
        // keep the previous estimate instead of dividing by zero.
        CSndBuffer buf(32, 10);
        const std::string big(10 * 2100, 'q');
        SRT_MSGCTRL first = ctrl(0, -1, t0);
        buf.addBuffer("q", 1, first);
        SRT_MSGCTRL burst = ctrl(1, -1, t0);
        buf.addBuffer(big.data(), int(big.size()), burst);
        EXPECT_EQ(buf.getInputRate(), 125000000);
        SRT_MSGCTRL later = ctrl(2101, -1, t0 + 1000);
        buf.addBuffer("q", 1, later);
        // The early update now has 1000 microseconds to divide by: 21001 payload bytes plus 2101 *
        // 44 header bytes are 113445, which gives 113445000 bytes per second.
        EXPECT_EQ(buf.getInputRate(), int((2100 * 10 + 1 + 2101 * 44) * 1000000LL / 1000));
    }
}

TEST(SrtSndBuffer, Averager)
{
    BufferSizeAverager avg;
    const TimePoint t0(10000000);
    avg.update(t0, 10, 1000, 5);
    // The first sample is taken as it is, not averaged with zero.
    EXPECT_EQ(avg.packets(), 10);
    EXPECT_FALSE(avg.isDue(t0 + fromMilliseconds(24)));
    EXPECT_TRUE(avg.isDue(t0 + fromMilliseconds(25)));
    avg.update(t0 + fromMilliseconds(100), 20, 2000, 5);
    // A sample is weighted by the milliseconds since the last one, out of 1000: after 100 ms, (20
    // * 100 + 10 * 900) / 1000 = 11.
    EXPECT_DOUBLE_EQ(avg.packets(), (20 * 100 + 10 * 900) / 1000.0);
}

} // namespace
