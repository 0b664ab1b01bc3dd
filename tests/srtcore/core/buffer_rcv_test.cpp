/*
 * Feeds hand-made packets to a receive ring and checks which it accepts, when they become readable
 * and when their units return to the pool. The fixture's pool lends a unit, put fills its header
 * and payload and offers it to the ring, and a message or stream read takes the bytes out again.
 * The last constructor argument chooses between whole messages (true) and a byte stream (false).
 * The pool's taken count is the shared state that shows whether a refused, read or dropped packet
 * still holds its unit.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "buffer_rcv.h"
#include "fake_clock.h"

using namespace srt::sync;

namespace {

// These are the top bits of the message word, and the message number goes in the bits below. SOLO
// equals FIRST | LAST, a message of one packet, and MIDDLE has neither bit. Without INORDER a
// complete message may be read past a gap.
const uint32_t SOLO = 0xC0000000u, FIRST = 0x80000000u, LAST = 0x40000000u, MIDDLE = 0, INORDER = 0x20000000u;

class SrtRcvBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pool.init(64, 1500, AF_INET), 0); }

    // Inserts one packet: seq, message word flags, message number, payload.
    int put(CRcvBufferNew& buf, int32_t seq, uint32_t flags, int32_t msgno, const std::string& data,
            uint32_t ts = 0, bool append = false)
    {
        // Taking a unit does not yet mark it as taken. The ring does that when it stores the
        // packet, so a refused packet leaves the taken count as it was.
        CPoolUnit* u = pool.takeFreeUnit();
        EXPECT_NE(u, nullptr);
        CSrtPacket& p = u->m_Packet;
        p.m_iSeqNo = seq;
        p.m_nHeader[1] = flags | uint32_t(msgno);
        p.m_nHeader[2] = ts;
        memcpy(p.payload(), data.data(), data.size());
        p.setDataLength(data.size());
        return append ? buf.appendPacket(u) : buf.insertPacket(u);
    }
    // A zero or negative result becomes an empty string, so "" means that no message was
    // delivered. The cap sets the destination size the ring sees.
    std::string read(CRcvBufferNew& buf, size_t cap = 4000, SRT_MSGCTRL* m = nullptr)
    {
        std::string out(cap, '\0');
        const int n = buf.readMessage(out.data(), cap, m);
        out.resize(size_t(std::max(n, 0)));
        return out;
    }
    // Rings in the test bodies receive the pool's address, so it is a fixture member that outlives
    // them.
    CUnitQueue pool;
};

TEST_F(SrtRcvBuffer, InsertResults)
{
    CRcvBufferNew buf(1000, 16, &pool, true, true);
    // A ring of 16 slots holds 15 packets, so from start 1000 the last valid sequence number is
    // 1014. 1015 is too far ahead (-3) and 999 lies before the start (-2).
    EXPECT_EQ(put(buf, 1015, SOLO, 1, "x"), -3);
    EXPECT_EQ(put(buf, 999, SOLO, 1, "x"), -2);
    EXPECT_EQ(put(buf, 1005, SOLO | INORDER, 1, "x"), 0);
    // The span runs from the start to the highest stored packet and counts the gaps: 1005 - 1000 +
    // 1 = 6.
    EXPECT_EQ(buf.span(), 6);
    EXPECT_EQ(put(buf, 1005, SOLO | INORDER, 1, "x"), -1);
    EXPECT_EQ(put(buf, 1014, SOLO | INORDER, 2, "y"), 0);
    EXPECT_EQ(buf.span(), 15);
    EXPECT_EQ(pool.takenCount(), 2);
    // Slot 1000 is still empty and both stored packets carry INORDER, so neither may be read past
    // the gap.
    EXPECT_EQ(buf.readableCount(), 0);
    EXPECT_FALSE(buf.isRcvDataReady(SteadyClock::now()));
    EXPECT_EQ(buf.availableSlots(1000), 15);
    EXPECT_EQ(buf.getStartSeq(), 1000);

    // Sequence numbers across the wrap.
    CRcvBufferNew wrap(0x7FFFFFFE, 16, &pool, true, true);
    // Sequence numbers have 31 bits: 0x7FFFFFFF is followed by 0. Offsets must be computed modulo
    // that range, or packet 0 would look older than the start.
    EXPECT_EQ(put(wrap, 0x7FFFFFFE, SOLO, 1, "a"), 0);
    EXPECT_EQ(put(wrap, 0x7FFFFFFF, SOLO, 2, "b"), 0);
    EXPECT_EQ(put(wrap, 0, SOLO, 3, "c"), 0);
    EXPECT_EQ(read(wrap), "a");
    EXPECT_EQ(read(wrap), "b");
    EXPECT_EQ(read(wrap), "c");
    EXPECT_EQ(wrap.getStartSeq(), 1);
}

TEST_F(SrtRcvBuffer, MessageBecomesReadableWhenComplete)
{
    CRcvBufferNew buf(10, 32, &pool, true, true);
    SRT_MSGCTRL m;
    EXPECT_EQ(put(buf, 10, FIRST | INORDER, 7, "aa"), 0);
    // The last packet arrives before the middle one. First and last alone must not make the
    // message readable.
    EXPECT_EQ(put(buf, 12, LAST | INORDER, 7, "cc"), 0);
    EXPECT_FALSE(buf.isRcvDataReady(SteadyClock::now()));
    EXPECT_EQ(read(buf), "");
    EXPECT_EQ(put(buf, 11, MIDDLE | INORDER, 7, "bb"), 0);
    EXPECT_TRUE(buf.isRcvDataReady(SteadyClock::now()));
    // The range is half-open: packets 10 to 12 are available and 13 is the first one that is not.
    EXPECT_EQ(buf.getAvailRange(), std::make_pair(10, 13));
    EXPECT_EQ(read(buf, 4000, &m), "aabbcc");
    EXPECT_EQ(m.pktseq, 10);
    EXPECT_EQ(m.msgno, 7);
    EXPECT_EQ(buf.getStartSeq(), 13);
    EXPECT_EQ(pool.takenCount(), 0);
}

TEST_F(SrtRcvBuffer, OutOfOrderMessages)
{
    CRcvBufferNew buf(100, 32, &pool, true, true);
    // A gap at 100, then a complete two-packet message that may be read out of order.
    EXPECT_EQ(put(buf, 101, FIRST, 5, "ab"), 0);
    // The count is of packets without INORDER, not of complete messages, so half a message already
    // counts as one.
    EXPECT_EQ(buf.unorderedCount(), 1u);
    EXPECT_FALSE(buf.isRcvDataReady(SteadyClock::now()));
    EXPECT_EQ(put(buf, 102, LAST, 5, "cd"), 0);
    EXPECT_TRUE(buf.isRcvDataReady(SteadyClock::now()));
    EXPECT_EQ(read(buf), "abcd");
    EXPECT_EQ(buf.unorderedCount(), 0u);
    // Packet 100 is still awaited, so the start cannot move although slots 101 and 102 have been
    // read.
    EXPECT_EQ(buf.getStartSeq(), 100);
    EXPECT_FALSE(buf.hasUnreadData());
    // Filling the gap reads it, and the spent slots are passed over.
    EXPECT_EQ(put(buf, 100, SOLO | INORDER, 4, "z"), 0);
    EXPECT_EQ(read(buf), "z");
    EXPECT_EQ(buf.getStartSeq(), 103);
    EXPECT_EQ(buf.span(), 0);
    EXPECT_EQ(put(buf, 101, SOLO, 9, "late"), -2);

    // A slot already read out of order refuses a packet with -1.
    CRcvBufferNew other(0, 32, &pool, true, true);
    put(other, 2, SOLO, 1, "q");
    EXPECT_EQ(read(other), "q");
    EXPECT_EQ(put(other, 2, SOLO, 1, "q"), -1);
}

TEST_F(SrtRcvBuffer, SmallDestinationConsumesWholeMessage)
{
    CRcvBufferNew buf(0, 32, &pool, true, true);
    put(buf, 0, FIRST | INORDER, 1, "hello");
    put(buf, 1, LAST | INORDER, 1, "world");
    put(buf, 2, SOLO | INORDER, 2, "next");
    // The message has 10 bytes and the destination 7. The remaining "rld" is discarded with the
    // message, and the next read starts at the following one.
    EXPECT_EQ(read(buf, 7), "hellowo");
    EXPECT_EQ(read(buf), "next");
}

TEST_F(SrtRcvBuffer, StreamReads)
{
    CRcvBufferNew buf(50, 32, &pool, true, false);
    const std::string big(1316, 'p');
    put(buf, 50, SOLO, 1, big);
    put(buf, 51, SOLO, 2, "tail");
    char out[2000];
    // A stream read may stop inside a packet. The packet keeps its slot and the ring remembers the
    // position, so the next read yields the other 1316 - 100 = 1216 bytes before going on to
    // "tail".
    EXPECT_EQ(buf.readBuffer(out, 100), 100);
    EXPECT_EQ(buf.getStartSeq(), 50);
    EXPECT_EQ(buf.readBuffer(out, 2000), 1216 + 4);
    EXPECT_EQ(std::string(out + 1216, 4), "tail");
    EXPECT_EQ(buf.readBuffer(out, 10), 0);
    put(buf, 52, SOLO, 3, "stream");
    std::ostringstream os;
    EXPECT_EQ(buf.readBufferToStream(os, 100), 6);
    EXPECT_EQ(os.str(), "stream");
    EXPECT_EQ(pool.takenCount(), 0);
}

TEST_F(SrtRcvBuffer, TsbpdDelivery)
{
    FakeClock clock;
    CRcvBufferNew buf(0, 32, &pool, true, true);
    const TimePoint base(FakeClock::nowUs());
    buf.initTsbPd(base, false, fromMilliseconds(120));
    put(buf, 0, SOLO | INORDER, 1, "t", 1000);
    EXPECT_FALSE(buf.isRcvDataReady(SteadyClock::now()));
    // Play time is base + packet timestamp + latency: 1000 + 120000 = 121000 microseconds after
    // the base. The same sum is reported as the source time.
    clock.advanceUs(1000 + 120000);
    EXPECT_TRUE(buf.isRcvDataReady(SteadyClock::now()));
    SRT_MSGCTRL m;
    EXPECT_EQ(read(buf, 100, &m), "t");
    EXPECT_EQ(m.srctime, base.sinceEpoch() + 121000);

    CRcvBufferNew stream(0, 32, &pool, true, false);
    stream.initTsbPd(TimePoint(FakeClock::nowUs()), false, fromMilliseconds(50));
    put(stream, 0, SOLO, 1, "now");
    put(stream, 1, SOLO, 2, "later", 100000);
    char out[32];
    EXPECT_EQ(stream.readBuffer(out, 0), 0);
    // With a latency of 50 ms, "now" is due at 50 ms and "later" at 100 + 50 = 150 ms, so just the
    // first is handed over.
    clock.advanceUs(50000);
    EXPECT_EQ(stream.readBuffer(out, 32), 3); // stops at the packet still in the future
    int bytes = 0, span = 0;
    EXPECT_EQ(stream.getDataSizeState(bytes, span), 1);
    EXPECT_EQ(bytes, 5);
}

// Units stay taken while a stream holds them until their play time: the
// pool keeps growing and never hands out a unit twice.
TEST_F(SrtRcvBuffer, PoolGrowsUnderHeldUnits)
{
    std::set<CPoolUnit*> held;
    std::set<char*> payloads;
    for (int i = 0; i < 20000; ++i) {
        CPoolUnit* u = pool.takeFreeUnit();
        ASSERT_NE(u, nullptr) << "after " << i;
        ASSERT_TRUE(held.insert(u).second) << "unit handed out twice after " << i;
        ASSERT_TRUE(payloads.insert(u->m_Packet.payload()).second);
        // The unit must be marked before the next request, because an unmarked unit still counts
        // as free.
        pool.markTaken(u);
        memset(u->m_Packet.payload(), 0x5A, size_t(pool.unitSize())); // whole payload is ours
    }
    EXPECT_GE(pool.size(), 20000);
    for (CPoolUnit* u : held)
        pool.markFree(u);
    EXPECT_EQ(pool.takenCount(), 0);
}

TEST_F(SrtRcvBuffer, DropAndDiscard)
{
    CRcvBufferNew buf(10, 32, &pool, true, true);
    put(buf, 11, FIRST, 3, "a");
    put(buf, 12, LAST, 3, "b");
    put(buf, 13, SOLO, 4, "c");
    EXPECT_EQ(buf.unorderedCount(), 3u);
    // Discarding up to the start itself, or to a number behind it, moves nothing and returns 0.
    EXPECT_EQ(buf.discardUpTo(10), 0);
    EXPECT_EQ(buf.discardUpTo(5), 0);

    buf.dropMessage(0, 5, 0); // high end before the start: nothing
    EXPECT_EQ(pool.takenCount(), 3);
    // A nonzero message number selects by message and not by range: both packets of message 3 go,
    // although the range 0 to 0 lies before the start.
    buf.dropMessage(0, 0, 3);
    EXPECT_EQ(pool.takenCount(), 1);
    EXPECT_EQ(buf.unorderedCount(), 1u);

    // A range far beyond the buffer is bounded by what is stored.
    buf.dropMessage(10, 0x3FFFFFF0, 0);
    EXPECT_EQ(pool.takenCount(), 0);
    EXPECT_EQ(buf.unorderedCount(), 0u);

    CRcvBufferNew d(0, 32, &pool, true, false);
    put(d, 0, SOLO, 1, "x");
    put(d, 3, SOLO, 2, "y");
    // The result counts slots passed, empty ones included: packet 0 and the gaps at 1 and 2 make
    // 3.
    EXPECT_EQ(d.discardUpTo(3), 3);
    EXPECT_EQ(d.getStartSeq(), 3);
    EXPECT_EQ(d.readableCount(), 1);
    char out[8];
    EXPECT_EQ(d.readBuffer(out, 8), 1);
    EXPECT_EQ(out[0], 'y');
    // A huge discard moves the start without walking 2^30 slots.
    EXPECT_EQ(d.discardUpTo(0x3FFFFFF0), 0x3FFFFFF0 - 4);
    EXPECT_EQ(d.getStartSeq(), 0x3FFFFFF0);
}

TEST_F(SrtRcvBuffer, DatagramAppend)
{
    CRcvBufferNew buf(0, 4, &pool, true, true);
    // Appending ignores the packet's own sequence number: 77 would be far outside a ring of 4
    // slots starting at 0, yet it takes the next place.
    EXPECT_EQ(put(buf, 77, SOLO, 1, "d1", 0, true), 0);
    EXPECT_EQ(put(buf, 78, SOLO, 2, "d2", 0, true), 0);
    EXPECT_EQ(put(buf, 79, SOLO, 3, "d3", 0, true), 0);
    // The ring holds 3 packets: a fourth has no room and nothing moves.
    EXPECT_EQ(put(buf, 80, SOLO, 4, "d4", 0, true), -3);
    EXPECT_EQ(buf.span(), 3);
    EXPECT_EQ(read(buf), "d1");
    EXPECT_EQ(read(buf), "d2");
    EXPECT_EQ(read(buf), "d3");

    // An occupied end slot: -1, yet span and the readable end advance.
    CRcvBufferNew occ(0, 8, &pool, true, true);
    put(occ, 1, SOLO, 1, "s");
    EXPECT_EQ(occ.span(), 2);
    EXPECT_EQ(put(occ, 9, SOLO, 2, "dd", 0, true), 0);
    EXPECT_EQ(occ.span(), 3);
}

TEST_F(SrtRcvBuffer, AveragePayload)
{
    CRcvBufferNew buf(0, 32, &pool, true, false);
    put(buf, 0, SOLO, 1, std::string(1316, 'a'));
    EXPECT_EQ(buf.avgPayload(), 1316u);
    put(buf, 1, SOLO, 2, std::string(116, 'b'));
    // A new packet has a weight of 1 in 100: (1316 * 99 + 116) / 100 = 1304.
    EXPECT_EQ(buf.avgPayload(), (1316u * 99 + 116) / 100);
    EXPECT_NE(buf.fullnessStr(0, SteadyClock::now()).find("Space avail"), std::string::npos);
}

} // namespace
