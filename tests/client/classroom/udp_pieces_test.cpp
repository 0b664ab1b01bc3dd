/* Cutting messages into UDP pieces and putting them back together. */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "tavro-clock.h"
#include "tavro-udp-pieces.h"
#include "tavro-wire.h"

using namespace tavro::classroom;

namespace {

using Bytes = std::vector<uint8_t>;

// i * 7 alone repeats every 256 bytes; the i >> 8 term shifts each such block, so misplaced data
// shows up. With seed 1, byte 0 is 1 and byte 256 is 2.
Bytes message_of(size_t size, uint8_t seed = 1)
{
    Bytes m(size);
    for (size_t i = 0; i < size; i++)
        m[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return m;
}

std::vector<Bytes> cut(uint32_t gid, const Bytes &m)
{
    std::vector<Bytes> out;
    // The callback owns each datagram and must g_free() it, so it is copied first.
    udp_pieces_cut(0, gid, m.data(), m.size(), [&](uint8_t *d, size_t n) {
        out.emplace_back(d, d + n);
        g_free(d);
    });
    return out;
}

// Builds a datagram by hand. The size field and the real payload length are separate arguments, so
// the header can lie: size 100 with payload 50 gives a datagram of 66 bytes that claims 100.
Bytes piece(uint32_t gid, uint32_t total, uint16_t magic, uint16_t pieces, uint16_t index,
            uint16_t size, size_t payload)
{
    Bytes d(HEAD_SIZE + payload, 0xAB);
    tavro_wire_put_le(d.data(), gid, 4);
    tavro_wire_put_le(d.data() + 4, total, 4);
    tavro_wire_put_le(d.data() + 8, magic, 2);
    tavro_wire_put_le(d.data() + 10, pieces, 2);
    tavro_wire_put_le(d.data() + 12, index, 2);
    tavro_wire_put_le(d.data() + 14, size, 2);
    return d;
}

// Collects deliveries from receive() and tick() in one list, in the order they happen. windowed
// turns on the dropping of groups that lie a little behind the expected id.
struct Receiver {
    explicit Receiver(bool windowed, UdpReassemblyLimits limits = {}) : r(7, windowed, limits) {}
    void feed(const Bytes &d)
    {
        r.receive(d.data(), d.size(), [this](const uint8_t *p, size_t n) { got.emplace_back(p, p + n); });
    }
    void tick()
    {
        r.tick([this](const uint8_t *p, size_t n) { got.emplace_back(p, p + n); });
    }
    UdpPieceReassembly r;
    std::vector<Bytes> got;
};

} // namespace

TEST(UdpPieces, CuttingSizes)
{
    // A piece carries at most 1425 bytes behind a 16-byte header. So 1426 bytes make one full
    // datagram of 1441 and one of 1 + 16 = 17, while exact multiples leave no short last piece and
    // an empty message makes no datagram.
    struct Case {
        size_t size;
        std::vector<size_t> datagrams;
    } cases[] = {
        {0, {}},
        {1, {17}},
        {1425, {1441}},
        {1426, {1441, 17}},
        {2850, {1441, 1441}},
        {5700, {1441, 1441, 1441, 1441}},
    };
    for (const Case &c : cases) {
        Bytes m = message_of(c.size);
        auto pieces = cut(3, m);
        std::vector<size_t> sizes;
        Bytes joined;
        for (size_t i = 0; i < pieces.size(); i++) {
            const Bytes &p = pieces[i];
            sizes.push_back(p.size());
            EXPECT_EQ(tavro_wire_get_le(p.data(), 4), 3u) << c.size;
            EXPECT_EQ(tavro_wire_get_le(p.data() + 4, 4), c.size) << c.size;
            EXPECT_EQ(tavro_wire_get_le(p.data() + 8, 2), 11001u) << c.size;
            EXPECT_EQ(tavro_wire_get_le(p.data() + 10, 2), pieces.size()) << c.size;
            EXPECT_EQ(tavro_wire_get_le(p.data() + 12, 2), i) << c.size;
            EXPECT_EQ(tavro_wire_get_le(p.data() + 14, 2), p.size() - HEAD_SIZE) << c.size;
            joined.insert(joined.end(), p.begin() + HEAD_SIZE, p.end());
        }
        EXPECT_EQ(sizes, c.datagrams) << "message of " << c.size;
        EXPECT_EQ(joined, m) << "message of " << c.size;
    }
}

TEST(UdpPieces, CutRefusesWhatAReceiverWouldNotTake)
{
    // What a sender may cut must also fit the two-byte piece count, whose largest value, 65535, is
    // reached at kUdpPieceMaxMessage.
    static_assert(kUdpPieceMaxGroup <= kUdpPieceMaxMessage);
    int calls = 0;
    // The null data is acceptable because the size is refused before anything is read or handed to
    // the callback.
    EXPECT_EQ(udp_pieces_cut(0, 1, nullptr, kUdpPieceMaxGroup + 1, [&](uint8_t *d, size_t) {
                  calls++;
                  g_free(d);
              }),
              -1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(udp_piece_cut(kUdpPieceMaxMessage).total_pieces, 65535u);
}

TEST(UdpPieces, GroupIdsWrapPastAllOnes)
{
    std::atomic<uint32_t> next{0xFFFFFFFDu};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; i++)
        ids.push_back(udp_piece_take_gid(next, 0));
    // 0xFFFFFFFF is never handed out: the id after 0xFFFFFFFE is 0.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFDu, 0xFFFFFFFEu, 0u, 1u}));
}

TEST(UdpPieces, ReverseOrderIsPutInPlace)
{
    Receiver rx(true);
    Bytes m = message_of(5000);
    auto pieces = cut(0, m);
    // 5000 bytes make three pieces of 1425 and one of 725. The short one now arrives first, so its
    // offset must come from its index and not from what was received before.
    std::reverse(pieces.begin(), pieces.end());
    for (size_t i = 0; i + 1 < pieces.size(); i++)
        rx.feed(pieces[i]);
    EXPECT_TRUE(rx.got.empty()) << "delivered before the last missing piece";
    rx.feed(pieces.back());
    ASSERT_EQ(rx.got.size(), 1u);
    EXPECT_EQ(rx.got[0], m);
    // Delivery moves the expected id to the one after the group and releases the group.
    EXPECT_EQ(rx.r.want_next_gid(), 1u);
    EXPECT_EQ(rx.r.group_count(), 0u);
}

TEST(UdpPieces, RepeatedPieceDoesNotCompleteTheMessage)
{
    Receiver rx(true);
    Bytes m = message_of(1425 * 3);
    auto pieces = cut(4, m);
    rx.feed(pieces[0]);
    rx.feed(pieces[1]);
    // This is the third datagram of a three-piece message. Counting arrivals instead of distinct
    // indexes would deliver here, with the last piece still missing.
    rx.feed(pieces[1]);
    EXPECT_TRUE(rx.got.empty());
    rx.feed(pieces[2]);
    ASSERT_EQ(rx.got.size(), 1u);
    EXPECT_EQ(rx.got[0], m);
}

TEST(UdpPieces, LostPieceIsDeliveredWithZerosAfterTheTimeOut)
{
    Receiver rx(true);
    /* A first message moves the expected id off 0, which the timer waits for. */
    for (auto &p : cut(0, message_of(10)))
        rx.feed(p);
    Bytes m = message_of(1425 * 5, 9);
    auto pieces = cut(1, m);
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i != 3)
            rx.feed(pieces[i]);
    }
    rx.tick();
    EXPECT_EQ(rx.got.size(), 1u) << "delivered before 100 ms";
    // One microsecond past the 100 ms limit; the test clock is moved forward, so nothing sleeps.
    tavro_monotonic_time_advance_for_testing(100001);
    rx.tick();
    ASSERT_EQ(rx.got.size(), 2u);
    Bytes expected = m;
    // Piece 3 covers bytes 3 * 1425 = 4275 up to 5700; only that gap is zero, and the pieces
    // around it keep their places.
    std::fill(expected.begin() + 4275, expected.begin() + 5700, 0);
    EXPECT_EQ(rx.got[1], expected);
    EXPECT_EQ(rx.r.want_next_gid(), 2u);
}

TEST(UdpPieces, TimerLeavesGroupsAloneWhileNothingWasDelivered)
{
    Receiver rx(true);
    auto pieces = cut(0, message_of(3000));
    rx.feed(pieces[0]);
    // Five times the time-out, yet the group stays: nothing was delivered, so the expected id is
    // still 0.
    tavro_monotonic_time_advance_for_testing(500000);
    rx.tick();
    EXPECT_TRUE(rx.got.empty());
    EXPECT_EQ(rx.r.group_count(), 1u);
}

TEST(UdpPieces, OldGroupWindow)
{
    Receiver rx(true);
    for (auto &p : cut(100, message_of(50)))
        rx.feed(p);
    ASSERT_EQ(rx.r.want_next_gid(), 101u);
    // With 101 expected, group 90 is 11 behind and is taken as old: it is dropped without a
    // delivery and without leaving a group.
    for (auto &p : cut(90, message_of(50)))
        rx.feed(p);
    EXPECT_EQ(rx.got.size(), 1u) << "group 90 lies in the window";
    EXPECT_EQ(rx.r.group_count(), 0u);
    for (auto &p : cut(80, message_of(60)))
        rx.feed(p);
    ASSERT_EQ(rx.got.size(), 2u) << "group 80 is 21 behind, outside the window";
    EXPECT_EQ(rx.got[1], message_of(60));
    // A group behind the window is accepted as new and pulls the expected id back, from 101 to 81.
    EXPECT_EQ(rx.r.want_next_gid(), 81u);
}

TEST(UdpPieces, TimerDropsGroupsThatFellIntoTheWindow)
{
    Receiver rx(true);
    for (auto &p : cut(10, message_of(20)))
        rx.feed(p);
    rx.feed(cut(11, message_of(3000))[0]); /* incomplete */
    // Group 12 is complete and does not wait for group 11. Its delivery moves the expected id to
    // 13, which leaves 11 two behind and so inside the window.
    for (auto &p : cut(12, message_of(20)))
        rx.feed(p);
    ASSERT_EQ(rx.r.want_next_gid(), 13u);
    tavro_monotonic_time_advance_for_testing(200000);
    rx.tick();
    EXPECT_EQ(rx.got.size(), 2u) << "group 11 is old: dropped, not delivered";
    EXPECT_EQ(rx.r.group_count(), 0u);
}

TEST(UdpPieces, UnicastBoxesAreNeverWindowed)
{
    Receiver rx(false);
    for (auto &p : cut(100, message_of(50)))
        rx.feed(p);
    // The same step back from 100 to 90 that a windowed receiver drops. The size of 51 tells this
    // message from the first.
    for (auto &p : cut(90, message_of(51)))
        rx.feed(p);
    ASSERT_EQ(rx.got.size(), 2u);
    EXPECT_EQ(rx.got[1], message_of(51));
}

TEST(UdpPieces, MalformedPiecesMakeNoGroup)
{
    // The size rows turn on small sums. Piece 1 starts at 1425, and 1425 + 100 = 1525 runs past a
    // total of 1500; two pieces hold at most 2850 bytes, less than 3000; 1426 is one more than a
    // piece may carry.
    struct Case {
        const char *name;
        Bytes datagram;
    } cases[] = {
        {"shorter than the header", Bytes(15, 0)},
        {"payload shorter than its size", piece(1, 100, 11001, 1, 0, 100, 50)},
        {"bad magic", piece(1, 100, 11002, 1, 0, 100, 100)},
        {"zero piece size", piece(1, 100, 11001, 1, 0, 0, 0)},
        {"zero total size", piece(1, 0, 11001, 1, 0, 10, 10)},
        {"zero pieces", piece(1, 100, 11001, 0, 0, 100, 100)},
        {"index past the count", piece(1, 100, 11001, 1, 1, 100, 100)},
        {"piece past the total", piece(1, 1500, 11001, 2, 1, 100, 100)},
        {"total over the pieces", piece(1, 3000, 11001, 2, 0, 1425, 1425)},
        {"piece over the MTU", piece(1, 3000, 11001, 3, 0, 1426, 1426)},
    };
    for (const Case &c : cases) {
        Receiver rx(true);
        rx.feed(c.datagram);
        EXPECT_EQ(rx.r.group_count(), 0u) << c.name;
        EXPECT_TRUE(rx.got.empty()) << c.name;
        // A refused datagram must not count as the first one received either.
        EXPECT_FALSE(rx.r.received_first()) << c.name;
    }
}

TEST(UdpPieces, PieceDisagreeingWithItsGroupIsDropped)
{
    Receiver rx(true);
    // The first piece fixes the total and the count for group 5: 3000 bytes as 1425 + 1425 + 150.
    // The next two pieces disagree, one on the total and one on the count. Both carry index 1, so
    // had either been accepted, the piece with index 2 would have completed the message and failed
    // the check for no delivery.
    rx.feed(piece(5, 3000, 11001, 3, 0, 1425, 1425));
    rx.feed(piece(5, 2900, 11001, 3, 1, 1425, 1425));
    rx.feed(piece(5, 3000, 11001, 4, 1, 1425, 1425));
    rx.feed(piece(5, 3000, 11001, 3, 2, 150, 150));
    EXPECT_TRUE(rx.got.empty());
    rx.feed(piece(5, 3000, 11001, 3, 1, 1425, 1425));
    EXPECT_EQ(rx.got.size(), 1u);
}

TEST(UdpPieces, ReassemblyMemoryIsBounded)
{
    // A group is charged its declared total from its first piece on: two groups of 5000 fill the
    // 10000 bytes and the third is refused. Charged by bytes received, all three would fit, at 3 *
    // 1425 = 4275.
    Receiver rx(false, {.max_group = 10000, .max_bytes = 10000, .max_groups = 3});
    rx.feed(piece(1, 5000, 11001, 4, 0, 1425, 1425));
    rx.feed(piece(2, 5000, 11001, 4, 0, 1425, 1425));
    rx.feed(piece(3, 5000, 11001, 4, 0, 1425, 1425));
    EXPECT_EQ(rx.r.group_count(), 2u) << "byte cap";
    EXPECT_LE(rx.r.pending_bytes(), 10000u);
    Receiver few(false, {.max_group = 1u << 20, .max_bytes = 1u << 20, .max_groups = 2});
    // Each piece brings 50 of 100 declared bytes, so its group stays open. Five such groups are
    // far below the byte cap, and only the limit of two groups can stop them.
    for (uint32_t gid = 1; gid <= 5; gid++)
        few.feed(piece(gid, 100, 11001, 1, 0, 50, 50));
    EXPECT_EQ(few.r.group_count(), 2u) << "group cap";
}

/* Spoofed single pieces, each declaring a large group: none past the group
 * cap is allocated, and those within it hold no more than the byte cap
 * between them, delivered or not. */
TEST(UdpPieces, SpoofedLargeGroupsHoldAtMostTheByteCap)
{
    struct Case {
        const char *name;
        uint32_t declared;
        // The integer division gives how many groups of the largest permitted size fit under the
        // byte cap together; a group above the group cap is refused outright, hence 0.
        size_t most_groups;
    };
    const UdpReassemblyLimits limits;
    const Case cases[] = {
        {"80 MB, past the group cap", 80000000u, 0},
        {"at the group cap", static_cast<uint32_t>(kUdpPieceMaxGroup), limits.max_bytes / kUdpPieceMaxGroup},
    };
    for (const Case &c : cases) {
        Receiver rx(true);
        // Rounds up, so that the count agrees with the declared total: 80000000 / 1425 is a little
        // over 56140 and gives 56141, which still fits 16 bits.
        const auto pieces = static_cast<uint16_t>((c.declared + MTU_MAX_SIZE - 1) / MTU_MAX_SIZE);
        size_t most = 0;
        for (uint32_t gid = 0; gid < 400; gid++) {
            rx.feed(piece(gid, c.declared, 11001, pieces, 0, MTU_MAX_SIZE, MTU_MAX_SIZE));
            // The peak is kept, not the final count, so a breach in the middle of the run would
            // show too.
            most = std::max(most, rx.r.group_count());
            EXPECT_LE(rx.r.pending_bytes(), limits.max_bytes) << c.name;
        }
        EXPECT_EQ(most, c.most_groups) << c.name;
        // Each of the 400 ids is either held or counted as dropped, so the two numbers must add up
        // to 400.
        EXPECT_EQ(rx.r.dropped_groups(), 400 - c.most_groups) << c.name;
    }
}
