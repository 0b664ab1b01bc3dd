// The "fec" filter: configuration, group layout, the sender's control
// packets, the receiver's rebuilding and its dismissal of old groups.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <set>

#include "fec_config.h"
#include "fec_filter.h"
#include "fec_test_util.h"
#include "packetfilter_api.h"
#include "udt_error.h"

using namespace fectest;
using srt::FECFilterBuiltin;

namespace {

// Registers the built-in filters once, before the first test of the suite.
class FecFilter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srt::PacketFilter::registerBuiltins(); }
};

// Collects the first sequence number of each group, which is enough to compare a layout.
std::vector<int32_t> bases(const std::vector<srt::FECGroup>& g)
{
    std::vector<int32_t> out;
    for (auto& x : g)
        out.push_back(x.base);
    return out;
}

// Checks come in two stages: parseConfig must accept the form of every text here, and
// checkFecConfig then judges the values. The limits are tried on both sides: 128 columns pass,
// since their indexes 0 to 127 fit a signed byte, and 129 do not.
TEST_F(FecFilter, ConfigurationChecks)
{
    struct Case {
        const char* text;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"fec,cols:10", nullptr},
        {"fec,cols:10,rows:-3", nullptr},
        {"fec,cols:1,rows:5", "at least 'cols' must be specified and > 1"},
        {"fec,cols:x", "at least 'cols' must be specified and > 1"},
        {"fec,cols:10,rows:0", "'rows' must be >=1 or negative < -1"},
        {"fec,cols:10,rows:-1", "'rows' must be >=1 or negative < -1"},
        {"fec,cols:10,arq:ONREQ", "'arq' value 'ONREQ' invalid. Allowed: never, onreq, always"},
        {"fec,cols:10,size:4", "Extra parameters. Allowed only: cols, rows, layout, arq"},
        {"fec,cols:10,layout:stair", "value for 'layout' must be 'even' or 'staircase'"},
        {"fec,cols:10,layout:", nullptr},
        // Bounds on what a peer may ask for: the column number travels in
        // one signed byte and rows size the cell matrix.
        {"fec,cols:129", "'cols' must not exceed 128"},
        {"fec,cols:128,rows:-2", nullptr},
        {"fec,cols:10,rows:2147483647", "'rows' must not exceed 1024 either way"},
        {"fec,cols:10,rows:-2147483648", "'rows' must not exceed 1024 either way"},
    };
    for (const Case& c : cases) {
        srt::FilterConfig cfg;
        ASSERT_TRUE(srt::PacketFilter::parseConfig(c.text, cfg)) << c.text;
        std::string error;
        // The verdict must match the table first; the message is compared only for refused texts.
        EXPECT_EQ(srt::checkFecConfig(cfg, error), c.error == nullptr) << c.text;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

TEST_F(FecFilter, ConstructionReadsTheGeometry)
{
    std::vector<srt::FilterPacket> rebuilt;
    // With only the columns given, the filter has one row per matrix, the staircase layout and ARQ
    // level 1. One row means no column groups, so that list stays empty.
    FECFilterBuiltin f(initParams(1000), rebuilt, "fec,cols:10");
    EXPECT_EQ(f.sizeRow(), 10u);
    EXPECT_EQ(f.sizeCol(), 1u);
    EXPECT_TRUE(f.staircase());
    EXPECT_EQ(f.getArqLevel(), 1);
    EXPECT_TRUE(f.sndCols().empty());
    // The ARQ key is looked up with insertion.
    ASSERT_EQ(f.config().params.count("arq"), 1u);
    EXPECT_EQ(f.config().params.at("arq"), "");

    // Negative rows switch row groups off: -3 still means columns of 3 packets, but no row control
    // packets.
    FECFilterBuiltin cols(initParams(1000), rebuilt, "fec,cols:10,rows:-3,arq:never");
    EXPECT_EQ(cols.sizeCol(), 3u);
    EXPECT_TRUE(cols.columnsOnly());
    EXPECT_EQ(cols.getArqLevel(), 0);

    // The constructor does both checks itself and throws the same code for a value out of range, a
    // key without a value and the name of another filter.
    for (const char* bad : {"fec,rows:5", "fec,cols:1", "fec,cols:200", "fec,cols", "nofec,cols:10"}) {
        try {
            FECFilterBuiltin f2(initParams(1000), rebuilt, bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const CUDTException& e) {
            EXPECT_EQ(e.errorCode(), 5003) << bad;
        }
    }
}

// In the staircase layout column i starts at isn + i + (i mod rows) * cols. With 4 columns, 3 rows
// and 100 that gives 100, 105, 110 and, back at the top step, 103. The even layout starts column i
// at isn + i. The last case crosses the end of the sequence range, where 0x7FFFFFFF is followed by
// 0.
TEST_F(FecFilter, ColumnLayouts)
{
    struct Case {
        const char* text;
        int32_t isn;
        std::vector<int32_t> expected;
    } cases[] = {
        {"fec,cols:4,rows:3", 100, {100, 105, 110, 103}},
        {"fec,cols:4,rows:3,layout:even", 100, {100, 101, 102, 103}},
        {"fec,cols:6,rows:2", 500, {500, 507, 502, 509, 504, 511}},
        {"fec,cols:4,rows:3,layout:even", 0x7FFFFFFE, {0x7FFFFFFE, 0x7FFFFFFF, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin f(initParams(c.isn), rebuilt, c.text);
        EXPECT_EQ(bases(f.sndCols()), c.expected) << c.text;
        ASSERT_EQ(f.rcvCols().size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(f.rcvCols()[i].base, c.expected[i]) << c.text << " column " << i;
            // Neighbours in a column are one row apart, and the next group of that column starts a
            // whole matrix later.
            EXPECT_EQ(f.rcvCols()[i].step, f.sizeRow()) << c.text;
            EXPECT_EQ(f.rcvCols()[i].drop, f.sizeRow() * f.sizeCol()) << c.text;
        }
    }
}

TEST_F(FecFilter, ResetMergesIntoTheLiveConfiguration)
{
    std::vector<srt::FilterPacket> rebuilt;
    FECFilterBuiltin f(initParams(100), rebuilt, "fec,cols:10,rows:5,layout:even");
    // Only the columns are named, so 5 rows and the even layout stay from the live configuration.
    // The new matrix has 20 * 5 = 100 cells, none of them marked as received.
    ASSERT_TRUE(f.resetFecConfig("fec,cols:20"));
    EXPECT_EQ(f.sizeRow(), 20u);
    EXPECT_EQ(f.sizeCol(), 5u);
    EXPECT_FALSE(f.staircase());
    EXPECT_EQ(f.sndCols().size(), 20u);
    EXPECT_EQ(f.cellBase(), 100);
    EXPECT_EQ(f.rcvCells().size(), 100u);
    EXPECT_EQ(std::count(f.rcvCells().begin(), f.rcvCells().end(), true), 0);

    ASSERT_TRUE(f.resetFecConfig("fec,cols:20,layout:staircase"));
    EXPECT_TRUE(f.staircase());
    // Column 1 now sits one step down the staircase: 100 + 1 + 20 = 121.
    EXPECT_EQ(f.sndCols()[1].base, 121);

    // An unknown key, a key without a value and too many columns are all refused, and the geometry
    // in use stays as it was.
    EXPECT_FALSE(f.resetFecConfig("fec,cols:20,color:red"));
    EXPECT_FALSE(f.resetFecConfig("fec,cols"));
    EXPECT_FALSE(f.resetFecConfig("fec,cols:500"));
    EXPECT_EQ(f.sizeRow(), 20u);
    EXPECT_EQ(f.sndCols().size(), 20u);
}

// Runs packets through a link without loss and returns each control packet as the data sequence it
// follows and its index, where -1 stands for a row.
std::vector<std::pair<int32_t, int>> controlOrder(const char* text, int32_t isn, int count)
{
    Link link(text, isn);
    for (int i = 0; i < count; ++i)
        link.sendOne(100, nullptr);
    std::vector<std::pair<int32_t, int>> out;
    for (const Sent& s : link.sent)
        if (s.control)
            out.emplace_back(s.seq, s.index);
    return out;
}

// A group's control packet follows the packet that completes it. For 4 columns and 3 staircase
// rows from 100, column 0 ends at 108 (100, 104, 108) and column 3 at 111 (103, 107, 111); columns
// 1 and 2 end beyond the 12 packets sent. Where a column and a row end together, the column comes
// first.
TEST_F(FecFilter, SenderControlPacketOrder)
{
    using V = std::vector<std::pair<int32_t, int>>;
    struct Case {
        const char* text;
        int32_t isn;
        int count;
        V expected;
    } cases[] = {
        {"fec,cols:10", 1000, 12, {{1009, -1}}},
        {"fec,cols:10,rows:-2", 1000, 12, {{1010, 0}}},
        {"fec,cols:4,rows:3", 100, 12, {{103, -1}, {107, -1}, {108, 0}, {111, 3}, {111, -1}}},
        {"fec,cols:4,rows:3,layout:even",
         100,
         12,
         {{103, -1}, {107, -1}, {108, 0}, {109, 1}, {110, 2}, {111, 3}, {111, -1}}},
        {"fec,cols:4", 0x7FFFFFFE, 4, {{1, -1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(controlOrder(c.text, c.isn, c.count), c.expected) << c.text;
}

TEST_F(FecFilter, SenderControlPacketContent)
{
    std::vector<srt::FilterPacket> rebuilt;
    FECFilterBuiltin f(initParams(1000), rebuilt, "fec,cols:2");
    srt::FilterPacket ctl;
    // No group can be complete before the first data packet, so there is nothing to send.
    EXPECT_FALSE(f.packControlPacket(ctl, 999)); // before the first data packet
    CSrtPacket a, b;
    fillData(a, 1000, 1316);
    fillData(b, 1001, 200);
    f.feedSource(a);
    EXPECT_FALSE(f.packControlPacket(ctl, 1000));
    f.feedSource(b);
    ASSERT_TRUE(f.packControlPacket(ctl, 1001));
    EXPECT_EQ(uint8_t(ctl.payload[0]), 0xFF);
    // The control packet carries a 4-byte header and then as many bytes as the longest packet of
    // the group: 4 + 1316 = 1320.
    EXPECT_EQ(ctl.length, 1320u);
    EXPECT_EQ(ctl.header[0], 1001u);
    // Timestamps are combined by XOR, so the receiver can get a missing one back from the others.
    EXPECT_EQ(ctl.header[2], uint32_t(1000 * 3) ^ uint32_t(1001 * 3));
    // The lengths are combined too, high byte first: 1316 is 0x524 and 200 is 0x0C8, which gives
    // 0x5EC.
    EXPECT_EQ(uint8_t(ctl.payload[2]), 0x05);
    EXPECT_EQ(uint8_t(ctl.payload[3]), 0xEC);
    // The shorter packet counts as zeros past its end, so from byte 200 on the parity is the
    // longer packet unchanged.
    for (size_t i = 200; i < 1316; ++i)
        ASSERT_EQ(ctl.payload[4 + i], payloadByte(1000, i)) << i;
    // A control packet is handed out once. The row has then moved on to its next base, 1002.
    EXPECT_FALSE(f.packControlPacket(ctl, 1001));
    EXPECT_EQ(f.sndRow().base, 1002);
}

TEST_F(FecFilter, ReconfiguredSenderStaysSilentUntilItCatchesUp)
{
    Link link("fec,cols:10", 0);
    for (int i = 0; i < 1000; ++i)
        link.sendOne(100, nullptr);
    // The new configuration starts its groups behind the 1000 packets already sent. The bounds
    // below fit a row that moves on by 10 for each packet while the sequence gains 1: a gap of
    // 1000 closing by 9 at a time takes about 111 packets.
    ASSERT_TRUE(link.sender.resetFecConfig("fec,cols:10"));
    // Forgets the control packets from before the change, so that the first one found belongs to
    // the new configuration.
    link.sent.clear();
    for (int i = 0; i < 200; ++i)
        link.sendOne(100, nullptr);
    std::vector<int32_t> rows;
    for (const Sent& s : link.sent)
        if (s.control)
            rows.push_back(s.seq);
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(rows.front(), 1000 + 100);
    EXPECT_LT(rows.front(), 1000 + 125);
    // Rows still start at multiples of 10 from sequence 0, so each ends in 9 after the change as
    // well.
    for (int32_t s : rows)
        EXPECT_EQ(s % 10, 9) << s;
}

// A receiver fed by hand: the sender's control packets are captured first.
struct Captured {
    std::map<int32_t, std::vector<srt::FilterPacket>> control; // by the data seq they follow
};

// Feeds a lone sender and keeps its control packets, so that a test can choose when the receiver
// gets them. The inner loop drains the sender, because one data packet can complete both a column
// and a row.
Captured capture(const char* text, int32_t isn, int count, size_t len)
{
    Captured c;
    std::vector<srt::FilterPacket> rb;
    FECFilterBuiltin s(initParams(isn), rb, text);
    for (int i = 0; i < count; ++i) {
        CSrtPacket p;
        fillData(p, isn + i, len);
        s.feedSource(p);
        srt::FilterPacket ctl;
        while (s.packControlPacket(ctl, isn + i))
            c.control[isn + i].push_back(ctl);
    }
    return c;
}

// The result is receive's own answer: true for a data packet, which goes on to the reader.
bool feedData(FECFilterBuiltin& r, int32_t seq, size_t len, srt::loss_ranges& ranges)
{
    CSrtPacket p;
    fillData(p, seq, len);
    return r.receive(p, ranges);
}

// For a control packet receive answers false, as the filter consumes it.
bool feedControl(FECFilterBuiltin& r, const srt::FilterPacket& ctl, srt::loss_ranges& ranges)
{
    CSrtPacket p;
    fillControl(p, ctl);
    return r.receive(p, ranges);
}

TEST_F(FecFilter, ReceiverRebuildsARowFromItsControlPacket)
{
    const Captured cap = capture("fec,cols:4", 1, 4, 300);
    const srt::FilterPacket& row = cap.control.at(4).at(0);
    // Packet 3 of the row 1 to 4 is missing. Rebuilding starts with whichever piece comes last, so
    // both orders must give the same packet.
    for (bool controlFirst : {false, true}) {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin r(initParams(1), rebuilt, "fec,cols:4");
        srt::loss_ranges ranges;
        EXPECT_TRUE(feedData(r, 1, 300, ranges));
        EXPECT_TRUE(feedData(r, 2, 300, ranges));
        if (controlFirst) {
            // Packets 3 and 4 are both still missing here, and one control packet can replace only
            // one; it is kept until packet 4 arrives.
            EXPECT_FALSE(feedControl(r, row, ranges));
            EXPECT_TRUE(rebuilt.empty());
            EXPECT_TRUE(feedData(r, 4, 300, ranges));
        } else {
            EXPECT_TRUE(feedData(r, 4, 300, ranges));
            EXPECT_FALSE(feedControl(r, row, ranges));
        }
        ASSERT_EQ(rebuilt.size(), 1u) << controlFirst;
        const srt::FilterPacket& p = rebuilt[0];
        EXPECT_EQ(p.header[0], 3u);
        EXPECT_EQ(p.header[1], 0xE4000001u); // solo, in order, retransmitted, message 1
        // Recovered from the combined timestamps: the value for sequence 3 is 3 * 3.
        EXPECT_EQ(p.header[2], uint32_t(3 * 3));
        EXPECT_EQ(p.header[3], 77u);
        ASSERT_EQ(p.length, 300u);
        for (size_t i = 0; i < 300; ++i)
            ASSERT_EQ(p.payload[i], payloadByte(3, i)) << i;

        // A repeat of data or control changes nothing.
        rebuilt.clear();
        EXPECT_TRUE(feedData(r, 2, 300, ranges));
        EXPECT_FALSE(feedControl(r, row, ranges));
        EXPECT_TRUE(rebuilt.empty());
    }
}

// Packets 300 and 301 are lost from the same row, so the row's control packet alone is not enough.
// Column 0 (300, 303, 306) lacks only 300 and rebuilds it once its control packet is in. That
// leaves row 0 with one gap, which its earlier control packet can fill with 301.
TEST_F(FecFilter, ReceiverCascadesFromColumnToRow)
{
    const char* text = "fec,cols:3,rows:3,layout:even";
    const int32_t s = 300;
    Link link(text, s);
    link.sendOne(500, [&](const Sent& x) { return !x.control && (x.seq == s || x.seq == s + 1); });
    for (int i = 1; i < 9; ++i)
        link.sendOne(500, [&](const Sent& x) { return !x.control && (x.seq == s || x.seq == s + 1); });
    ASSERT_GE(link.rebuiltLog.size(), 2u);
    EXPECT_EQ(link.rebuiltLog[0].header[0], uint32_t(s));
    EXPECT_EQ(link.rebuiltLog[1].header[0], uint32_t(s + 1));
    for (auto& p : link.rebuiltLog)
        for (size_t i = 0; i < 500; ++i)
            ASSERT_EQ(p.payload[i], payloadByte(int32_t(p.header[0]), i));
}

TEST_F(FecFilter, ReceiverRefusesBadControlPackets)
{
    std::vector<srt::FilterPacket> rebuilt;
    // The payload size is limited to 100 here, so lengths that would pass with a larger payload
    // are out of range.
    FECFilterBuiltin r(initParams(1, 100), rebuilt, "fec,cols:4");
    srt::loss_ranges ranges;
    // Three of the row's four packets are present, so an accepted control packet would rebuild the
    // fourth at once.
    for (int i = 1; i <= 3; ++i)
        feedData(r, i, 100, ranges);
    // Short of its 4-byte header; then one declaring a length above the
    // payload size; then one longer than the payload size.
    for (size_t len : {size_t(0), size_t(3), size_t(104), size_t(1456)}) {
        srt::FilterPacket ctl;
        ctl.header[0] = 3;
        ctl.length = len;
        // Fills the rest of the header and the parity with a fixed byte. The length field, high
        // byte first, then reads 0x015A; combined with three lengths of 100 it gives 0x13E, that
        // is 318, more than the 100 allowed.
        std::memset(ctl.payload, 0x5A, sizeof ctl.payload);
        // Marks it as a row control packet, the way the sender does, so it is not turned away as
        // an unknown column.
        ctl.payload[0] = char(0xFF);
        ctl.payload[2] = 0x01; // 0x5A01 bytes
        EXPECT_FALSE(feedControl(r, ctl, ranges)) << len;
    }
    EXPECT_TRUE(rebuilt.empty());
}

TEST_F(FecFilter, CollectIrrecoverRowAndLossSets)
{
    std::vector<srt::FilterPacket> rebuilt;
    FECFilterBuiltin f(initParams(40), rebuilt, "fec,cols:8");
    // Sets which packets from 40 on have arrived. The gaps are 41, 42, 45 and 47, and neighbours
    // are joined into one range with both ends included.
    f.setCells(40, {true, false, false, true, true, false, true, false});
    srt::loss_ranges ranges;
    f.CollectIrrecoverRow(f.rcvRowsMutable()[0], ranges);
    EXPECT_EQ(ranges, (srt::loss_ranges{{41, 42}, {45, 45}, {47, 47}}));
    EXPECT_TRUE(f.rcvRows()[0].dismissed);
    // The row is already dismissed, so a second call must not report the same losses again.
    f.CollectIrrecoverRow(f.rcvRowsMutable()[0], ranges);
    EXPECT_EQ(ranges.size(), 3u);

    srt::loss_ranges sets;
    // Consecutive numbers become one range, while a single number gives a range with equal ends.
    FECFilterBuiltin::LossSetToRanges({5, 6, 7, 9, 12, 13}, sets);
    EXPECT_EQ(sets, (srt::loss_ranges{{5, 7}, {9, 9}, {12, 13}}));
}

// A jump too far ahead moves the receiver to a new base instead of walking there group by group.
// In the matrix cases the new base is one matrix before the one holding the packet: 1550 opens the
// matrix at 1550, so the base becomes 1500. With rows only it is the start of the packet's own
// row.
TEST_F(FecFilter, LargeDropReanchors)
{
    struct Case {
        const char* text;
        // A small receive buffer lowers the limit: with 16, a jump of 2 already moves the base
        // while a jump of 1 does not.
        uint64_t rcvBuf;
        int32_t seq;
        int32_t expectedBase; // unchanged base when no re-anchoring
    } cases[] = {
        {"fec,cols:10", 8192, 1050, 1000},
        {"fec,cols:10", 8192, 1051, 1050},
        {"fec,cols:10,rows:5,layout:even", 8192, 1000 + 549, 1000},
        {"fec,cols:10,rows:5,layout:even", 8192, 1000 + 550, 1000 + 500},
        {"fec,cols:10,rows:5,layout:even", 16, 1001, 1000},
        {"fec,cols:10,rows:5,layout:even", 16, 1002, 950},
        {"fec,cols:10,rows:5,layout:even", 16, 2, 0x7FFFFFCE},
    };
    for (const Case& c : cases) {
        // The table has no start of its own. A small sequence means a start at 0, which lets the
        // new base fall before it and wrap: 0 - 50 becomes 0x7FFFFFCE.
        const int32_t isn = c.seq < 100 ? 0 : 1000;
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin f(initParams(isn, 1316, c.rcvBuf), rebuilt, c.text);
        f.CheckLargeDrop(c.seq);
        const int32_t expected = c.seq < 100 && c.expectedBase == 1000 ? 0 : c.expectedBase;
        EXPECT_EQ(f.rcvRows()[0].base, expected) << c.text << " seq " << c.seq;
        // Rows and cells have to move together, since a packet's cell is found by its distance
        // from the cell base.
        EXPECT_EQ(f.cellBase(), expected) << c.text << " seq " << c.seq;
        if (expected != (c.seq < 100 ? 0 : 1000)) {
            // After a move the old arrival marks belong to other sequence numbers, so they are all
            // dropped.
            EXPECT_TRUE(f.rcvCells().empty()) << c.text << " seq " << c.seq;
        }
    }
}

// The number of open series alone is not enough at first: 3 series shrink with 8192 packets but
// not with 100, and 10 series shrink even with 1 packet. The staircase tolerates more, 4 series
// where the even layout gives in at 3, as its columns span further.
TEST_F(FecFilter, EmergencyShrinkThresholds)
{
    struct Case {
        const char* text;
        size_t series;
        size_t npackets;
        bool shrinks;
    } cases[] = {
        {"fec,cols:10,rows:5,layout:even", 2, 100000, false},
        {"fec,cols:10,rows:5,layout:even", 3, 100, false},
        {"fec,cols:10,rows:5,layout:even", 3, 8192, true},
        {"fec,cols:10,rows:5,layout:even", 10, 1, true},
        {"fec,cols:10,rows:5", 4, 100000, false},
        {"fec,cols:10,rows:5", 5, 100000, true},
        // Rows only: the first row's base serves, no column series appears.
        {"fec,cols:10", 10, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin f(initParams(1000), rebuilt, c.text);
        EXPECT_EQ(f.CheckEmergencyShrink(c.series, c.npackets), c.shrinks) << c.text << " " << c.series;
        if (c.shrinks) {
            // Everything but the newest series goes. For 3 series of 5 by 10 the base moves by 2 *
            // 50, from 1000 to 1100.
            const int32_t expected = 1000 + int32_t((c.series - 1) * f.sizeCol() * f.sizeRow());
            EXPECT_EQ(f.cellBase(), expected) << c.text;
            EXPECT_EQ(f.rcvRows()[0].base, expected) << c.text;
            if (f.sizeCol() > 1) {
                EXPECT_EQ(f.rcvCols()[0].base, expected) << c.text;
            } else {
                EXPECT_TRUE(f.rcvCols().empty()) << c.text;
            }
        }
    }
}

TEST_F(FecFilter, DismissalDropsTheFirstSeries)
{
    // Even layout: the data packet b+12 dismisses the first matrix.
    {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin r(initParams(200), rebuilt, "fec,cols:4,rows:3,layout:even");
        srt::loss_ranges ranges;
        for (int32_t s = 200; s < 212; ++s)
            feedData(r, s, 50, ranges);
        // The matrix 200 to 211 is complete but stays open until a packet beyond it arrives.
        EXPECT_EQ(r.cellBase(), 200);
        feedData(r, 212, 50, ranges);
        EXPECT_EQ(r.cellBase(), 212);
        EXPECT_EQ(r.rcvCols()[0].base, 212);
        EXPECT_EQ(r.rcvRows()[0].base, 212);
    }
    // Staircase: 112 finds columns 0 and 3 past and dismisses nothing yet;
    // the lost 104 and 107 are reported.
    {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin r(initParams(100), rebuilt, "fec,cols:4,rows:3");
        srt::loss_ranges ranges, all;
        for (int32_t s = 100; s <= 112; ++s) {
            if (s == 104 || s == 107)
                continue;
            ranges.clear();
            feedData(r, s, 50, ranges);
            all.insert(all.end(), ranges.begin(), ranges.end());
        }
        // Each loss is reported by its own column: 104 by column 0 (100, 104, 108) and 107 by
        // column 3 (103, 107, 111).
        EXPECT_EQ(all, (srt::loss_ranges{{104, 104}, {107, 107}}));
        EXPECT_TRUE(r.rcvCols()[0].dismissed);
        EXPECT_FALSE(r.rcvCols()[1].dismissed);
        EXPECT_FALSE(r.rcvCols()[2].dismissed);
        EXPECT_TRUE(r.rcvCols()[3].dismissed);
        // Columns 1 and 2 still reach past 112, so the first series cannot be dropped and the base
        // stays.
        EXPECT_EQ(r.cellBase(), 100);
    }
    // Rows only: a third row closes the first, reporting its loss.
    {
        std::vector<srt::FilterPacket> rebuilt;
        FECFilterBuiltin r(initParams(0), rebuilt, "fec,cols:9");
        srt::loss_ranges ranges;
        // Packet 0 is left out. Two rows, 0 to 8 and 9 to 17, may be open side by side, so its
        // loss is not reported until 18 opens a third.
        for (int32_t s = 1; s < 18; ++s)
            feedData(r, s, 50, ranges);
        EXPECT_EQ(r.rcvRows().size(), 2u);
        EXPECT_EQ(r.cellBase(), 0);
        EXPECT_TRUE(ranges.empty());
        feedData(r, 18, 50, ranges);
        EXPECT_EQ(r.cellBase(), 9);
        EXPECT_EQ(r.rcvRows().size(), 2u);
        EXPECT_EQ(ranges, (srt::loss_ranges{{0, 0}}));
    }
}

// Every packet of a long run with seeded random loss of data and control
// packets is delivered, rebuilt or reported lost, rebuilt payloads are the
// originals, and the receiver's state stays bounded.
// A control packet that the old first row had taken must not count for the
// new first row: with it, three packets of four would "rebuild" the fourth.
TEST_F(FecFilter, SwitchForgetsTheOldFirstRowsControlPacket)
{
    Link link("fec,cols:4", 100);
    // Loses the four data packets and lets the control packet through, which leaves a first row
    // that has its parity but no data.
    for (int i = 0; i < 4; ++i)
        link.sendOne(100, [](const Sent& s) { return !s.control; });
    ASSERT_TRUE(link.receiver.rcvRows()[0].has_fec);
    int32_t start = 0;
    // The order matters: the sender picks the start, the receiver switches to it, and only then is
    // the sender released to send control packets again.
    ASSERT_TRUE(link.sender.switchSender("fec,cols:4", start));
    ASSERT_TRUE(link.receiver.switchReceiver("fec,cols:4", start));
    link.sender.releaseSender();
    for (int i = 0; i < 3; ++i)
        link.sendOne(100, nullptr);
    EXPECT_TRUE(link.rebuiltLog.empty());
    // The four packets of the old row are reported as lost by the switch, since the old layout can
    // no longer rebuild them.
    EXPECT_EQ(link.reported, (srt::loss_ranges{{100, 103}}));
}

// Rebuilt packets are the originals of lost ones; every lost packet from
// checkFrom to checkTo is rebuilt or reported; nothing that arrived is.
void expectAccountedFor(const Link& link, const std::set<int32_t>& lost, int32_t checkFrom, int32_t checkTo,
                        const std::string& label)
{
    // Kept as sets, so that a packet rebuilt or reported more than once counts once.
    std::set<int32_t> rebuilt, reported;
    for (auto& p : link.rebuiltLog) {
        const int32_t s = int32_t(p.header[0]);
        EXPECT_TRUE(lost.count(s)) << label << " rebuilt a packet that arrived: " << s;
        // The length is checked first, as the loop below reads that many payload bytes.
        ASSERT_EQ(p.length, link.lengths.at(s)) << label;
        for (size_t i = 0; i < p.length; ++i)
            ASSERT_EQ(p.payload[i], payloadByte(s, i)) << label << " seq " << s;
        rebuilt.insert(s);
    }
    // Both ends of a range belong to it and it may cross the end of the sequence range, so the
    // walk steps with fecSeqAdd and stops on equality; a plain less-than test would fail at the
    // wrap.
    for (auto& [a, b] : link.reported)
        for (int32_t s = a;; s = srt::fecSeqAdd(s, 1)) {
            reported.insert(s);
            if (s == b)
                break;
        }
    // Without a single rebuilt packet the checks above would pass having compared nothing.
    EXPECT_FALSE(rebuilt.empty()) << label;
    for (int32_t s : lost) {
        // Leaves out losses before checkFrom or after checkTo, where groups may be incomplete. The
        // signed distance keeps this right across the wrap.
        if (srt::fecSeqOffset(checkFrom, s) < 0 || srt::fecSeqOffset(s, checkTo) < 0)
            continue;
        EXPECT_TRUE(rebuilt.count(s) || reported.count(s)) << label << " seq " << s << " neither rebuilt nor reported";
    }
    for (int32_t s : reported)
        EXPECT_TRUE(lost.count(s)) << label << " reported a packet that arrived: " << s;
}

TEST_F(FecFilter, SeededLossEveryPacketIsAccountedFor)
{
    // Covers rows only, staircase, even and columns only. The start 0x7FFFF000 lies 4096 packets
    // before the wrap, so that run of 6000 crosses it.
    struct Case {
        const char* text;
        int lossPct;
        int32_t isn;
    } cases[] = {
        {"fec,cols:10", 5, 1000},
        {"fec,cols:10,rows:5", 5, 0x7FFFF000},
        {"fec,cols:10,rows:5,layout:even", 10, 5},
        {"fec,cols:8,rows:-4", 3, 77},
        {"fec,cols:20,rows:20", 1, 123456},
    };
    for (const Case& c : cases) {
        Link link(c.text, c.isn);
        // A fixed seed makes the same packets get lost on each run, so a failure can be repeated.
        std::mt19937 rng(20261216u + unsigned(c.lossPct));
        std::set<int32_t> lost;
        const int count = 6000;
        size_t maxCells = 0, maxRows = 0, maxCols = 0;
        for (int i = 0; i < count; ++i) {
            link.sendOne(64 + size_t(rng() % 1200), [&](const Sent& s) {
                // Control packets are dropped at the same rate, but only lost data has to be
                // accounted for.
                const bool drop = int(rng() % 100) < c.lossPct;
                if (drop && !s.control)
                    lost.insert(s.seq);
                return drop;
            });
            // The sizes are sampled after each packet, because a short peak would not show at the
            // end of the run.
            maxCells = std::max(maxCells, link.receiver.rcvCells().size());
            maxRows = std::max(maxRows, link.receiver.rcvRows().size());
            maxCols = std::max(maxCols, link.receiver.rcvCols().size());
        }
        const size_t matrix = link.receiver.sizeRow() * link.receiver.sizeCol();
        // The bounds depend on the geometry and not on the length of the run. With 10 columns and
        // 5 rows that is 4 * 50 + 20 = 220 cells, 24 rows and 30 columns.
        EXPECT_LE(maxCells, 4 * matrix + 2 * link.receiver.sizeRow()) << c.text;
        EXPECT_LE(maxRows, 4 * link.receiver.sizeCol() + 4) << c.text;
        EXPECT_LE(maxCols, 3 * link.receiver.sizeRow()) << c.text;

        // The last two matrices may still be open; the first one of the
        // staircase layout has packets outside any column.
        expectAccountedFor(link, lost, srt::fecSeqAdd(c.isn, int32_t(2 * matrix)),
                           srt::fecSeqAdd(c.isn, count - int32_t(3 * matrix)), c.text);
    }
}

// Both halves switch the layout at the sequence number the sender chose.
// The old layout's control packets that arrive after the receiver switched
// are not used, the sender's new control packets wait for the receiver, and
// over a run with seeded loss every packet is still delivered, rebuilt as
// the original or reported lost.
TEST_F(FecFilter, LayoutSwitchAtTheSendersSequence)
{
    const char* const from = "fec,cols:10,rows:5,arq:onreq";
    const char* const to = "fec,cols:20,rows:4,arq:onreq,layout:even";
    const int32_t isn = 0x7FFFF800; // the run crosses the wrap after the switch
    Link link(from, isn);
    std::mt19937 rng(20261219u);
    std::set<int32_t> lost;
    auto lossy = [&](const Sent& s) {
        const bool drop = rng() % 100 < 5;
        if (drop && !s.control)
            lost.insert(s.seq);
        return drop;
    };
    for (int i = 0; i < 1500; ++i)
        link.sendOne(64 + size_t(rng() % 1200), lossy);

    // A control packet of the old layout, held back on the way.
    for (size_t n = link.sent.size(); link.sent.size() == n;) {
        // Allows for the one data packet about to be sent. The loop ends when the log grew by more
        // than that, meaning a control packet was made and dropped; lastControl then holds it.
        n = link.sent.size() + 1;
        link.sendOne(100, [](const Sent& s) { return s.control; });
    }
    CSrtPacket late;
    fillControl(late, link.lastControl);
    int32_t start = 0;
    // The switch takes effect at the next sequence to be sent, and from then on the sender holds
    // back its control packets.
    ASSERT_TRUE(link.sender.switchSender(to, start));
    EXPECT_EQ(start, link.next);
    EXPECT_TRUE(link.sender.senderHeld());
    const size_t sentBefore = link.sent.size();
    // The receiver still works in the old layout here, so control packets for the new groups would
    // be misread; data keeps flowing.
    for (int i = 0; i < 60; ++i) // the request is on its way
        link.sendOne(64 + size_t(rng() % 1200), lossy);
    for (size_t i = sentBefore; i < link.sent.size(); ++i)
        EXPECT_FALSE(link.sent[i].control) << "control packet before the peer switched: " << link.sent[i].seq;

    // What the peer names is checked: a start far from the receive state,
    // a geometry beyond the bounds.
    EXPECT_FALSE(link.receiver.switchReceiver(to, srt::fecSeqAdd(start, 1 << 20)));
    EXPECT_FALSE(link.receiver.switchReceiver(to, srt::fecSeqAdd(start, -(1 << 20))));
    EXPECT_FALSE(link.receiver.switchReceiver("fec,cols:500,rows:2", start));
    // The three refused requests left the old geometry of 10 columns in place.
    EXPECT_EQ(link.receiver.sizeRow(), 10u);
    ASSERT_TRUE(link.receiver.switchReceiver(to, start));
    EXPECT_EQ(link.receiver.sizeRow(), 20u);
    // The new groups begin at the agreed sequence, although packets beyond it have already
    // arrived.
    EXPECT_EQ(link.receiver.cellBase(), start);
    srt::loss_ranges ranges;
    // The held-back packet describes a group of the old layout, so it must be consumed without
    // rebuilding anything.
    EXPECT_FALSE(link.receiver.receive(late, ranges));
    EXPECT_TRUE(link.rebuilt.empty());
    // This packet was fed by hand and not through sendOne, so losses it reports are added to the
    // link's list to be counted below.
    link.reported.insert(link.reported.end(), ranges.begin(), ranges.end());
    link.sender.releaseSender();
    const size_t rebuiltBefore = link.rebuiltLog.size();
    for (int i = 0; i < 3000; ++i)
        link.sendOne(64 + size_t(rng() % 1200), lossy);

    // Looks for a rebuilt packet at or after the start, which proves that the new layout recovers
    // losses and does not just report them.
    bool rebuiltAfter = false;
    for (size_t i = rebuiltBefore; i < link.rebuiltLog.size(); ++i)
        rebuiltAfter |= srt::fecSeqOffset(start, int32_t(link.rebuiltLog[i].header[0])) >= 0;
    EXPECT_TRUE(rebuiltAfter);
    // The first 100 packets, two old matrices of 50, are left out, as are the last 250, a little
    // more than three new matrices of 80.
    expectAccountedFor(link, lost, srt::fecSeqAdd(isn, 100), srt::fecSeqAdd(link.next, -250), "switch");
}

} // namespace
