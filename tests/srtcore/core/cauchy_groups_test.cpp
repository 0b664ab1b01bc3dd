// Cauchy send and receive groups: the group words a sender stamps, the
// parity it encodes, and a receiver rebuilding lost packets from them.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "buffer_rcv.h"
#include "buffer_snd.h"
#include "cauchy_codec.h"

namespace {

constexpr int kGroupPayload = 1316;

class CauchyGroups : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(cauchy_codec_init(2), 0); }
    void SetUp() override { ASSERT_EQ(pool.init(256, kGroupPayload + 16, AF_INET), 0); }

    struct Wire {
        uint32_t header[4];
        std::vector<char> payload;
    };

    // Sends count one-packet messages from isn on; returns every packet the
    // send worker would put on the wire, parity packets included, in order.
    static std::vector<Wire> send(CSndBuffer& buf, int32_t isn, int count, const std::vector<size_t>& lengths)
    {
        std::vector<Wire> out;
        int32_t seq = isn;
        for (int i = 0; i < count; ++i) {
            std::vector<char> data(lengths[size_t(i) % lengths.size()]);
            for (size_t b = 0; b < data.size(); ++b)
                data[b] = char((uint32_t(seq) * 31u + b) & 0xFF);
            SRT_MSGCTRL mc;
            mc.pktseq = seq;
            buf.addBuffer(data.data(), int(data.size()), mc);
            CSrtPacket p;
            srt::sync::TimePoint origin;
            int skipped = 0;
            EXPECT_GT(buf.readData(p, origin, 0, skipped), 0);
            p.m_iSeqNo = seq;
            p.m_iID = 9;
            buf.generateCauchyPacket(p);
            out.push_back(capture(p));
            CSrtPacket parity;
            while (buf.readCauchyPacket(0, parity) == 1) {
                parity.m_iID = 9;
                out.push_back(capture(parity));
            }
            parity.setPayload(nullptr, 0);
            p.setPayload(nullptr, 0);
            seq = SeqNumber::next(seq);
        }
        return out;
    }

    static Wire capture(const CSrtPacket& p)
    {
        Wire w;
        std::memcpy(w.header, p.m_nHeader, sizeof w.header);
        w.payload.assign(p.payload(), p.payload() + p.dataLength());
        return w;
    }

    static bool isParity(const Wire& w) { return (w.header[1] & 0x3FFFFFF) == 0; }

    // Offers a packet from the network as the connection does; true when
    // a data packet was stored.
    bool receive(CRcvBufferNew& rcv, const Wire& w)
    {
        if (isParity(w)) {
            CSrtPacket p;
            p.allocateData(w.payload.size());
            std::memcpy(p.m_nHeader, w.header, sizeof w.header);
            std::memcpy(p.payload(), w.payload.data(), w.payload.size());
            rcv.feedCauchyGroup(p);
            return false;
        }
        CPoolUnit* u = pool.takeFreeUnit();
        EXPECT_NE(u, nullptr);
        std::memcpy(u->m_Packet.m_nHeader, w.header, sizeof w.header);
        std::memcpy(u->m_Packet.payload(), w.payload.data(), w.payload.size());
        u->m_Packet.setDataLength(w.payload.size());
        if (rcv.insertPacket(u) < 0)
            return false;
        rcv.feedCauchyGroup(u->m_Packet);
        return true;
    }

    CUnitQueue pool;
};

TEST_F(CauchyGroups, SenderGroupWords)
{
    CSndBuffer buf(32, kGroupPayload, true, 1000);
    const auto wire = send(buf, 1000, 52, {kGroupPayload});
    EXPECT_EQ(wire[3].header[2], 0x32030524u);
    // 50 data packets, then the 10 parity packets of the group.
    ASSERT_GE(wire.size(), 60u);
    const Wire& first = wire[50];
    const Wire& last = wire[59];
    ASSERT_TRUE(isParity(first));
    EXPECT_EQ(first.header[2], 0x32320AA7u);
    EXPECT_EQ(last.header[2], 0x323B0AA7u);
    EXPECT_EQ(first.header[0], 1000u);
    EXPECT_EQ(first.header[1], 0xC0000000u);
    EXPECT_EQ(first.payload.size(), 1336u);
    EXPECT_FALSE(isParity(wire[60]));
    EXPECT_EQ(wire[60].header[2] >> 16, 0x3200u); // index 0 of the next group
}

TEST_F(CauchyGroups, GroupParameterRequests)
{
    struct Case {
        uint8_t k;
        int32_t pct;
        int mode;
        int expectK, expectM;
    } cases[] = {
        {0, 3, 1, 50, 3},    // the peer's loss 3 %
        {0, 15, 1, 50, 10},  // capped at 20 %
        {200, 0, 0, 80, 16}, // k capped at 80, m at the current ratio
        {10, 0, 0, 10, 2},
        {32, 10, 0, 32, 4}, // a link probe asking for 32 replies
        {0, 0, 1, 50, 1},   // zero parity is never asked for: one stays
        {0, -1, 1, 50, 10}, // a negative percentage changes nothing
        {0, 5, 2, 50, 10},  // unknown mode
    };
    for (const Case& c : cases) {
        CSndBuffer buf(32, kGroupPayload, true, 0);
        buf.setCauchyParams(c.k, c.pct, c.mode);
        EXPECT_EQ(buf.pendingCauchyK(), c.expectK) << int(c.k) << " " << c.pct << " " << c.mode;
        EXPECT_EQ(buf.pendingCauchyM(), c.expectM) << int(c.k) << " " << c.pct << " " << c.mode;
    }
}

TEST_F(CauchyGroups, NewParametersApplyFromTheNextGroup)
{
    CSndBuffer buf(32, kGroupPayload, true, 0);
    std::vector<Wire> wire = send(buf, 0, 10, {100});
    buf.setCauchyParams(4, 50, 0);
    const auto more = send(buf, 10, 50, {100});
    wire.insert(wire.end(), more.begin(), more.end());
    // The open group keeps k = 50 to its end; the next one has k = 4.
    int parity50 = 0;
    for (const Wire& w : wire)
        if (isParity(w) && (w.header[2] >> 24) == 50)
            ++parity50;
    EXPECT_EQ(parity50, 10);
    EXPECT_EQ(wire.back().header[2] >> 24, 4u);
}

// Lost data packets of a group come back from its parity, byte for byte,
// also for a group across the sequence wrap and with packets of several
// lengths.
TEST_F(CauchyGroups, ReceiverRebuildsLostPackets)
{
    struct Case {
        int32_t isn;
        std::vector<size_t> lengths;
        std::set<int> lost; // data indexes in the group
    } cases[] = {
        {1000, {kGroupPayload}, {3}},
        {0x7FFFFFF0, {700, 1316, 35}, {0, 17, 18, 40, 49}},
        {5, {200}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        CSndBuffer snd(32, kGroupPayload, true, c.isn);
        const auto wire = send(snd, c.isn, 50, c.lengths);
        CRcvBufferNew rcv(c.isn, 256, &pool, true, false, true, kGroupPayload);
        std::map<int32_t, const Wire*> sent;
        for (const Wire& w : wire) {
            if (!isParity(w)) {
                sent[int32_t(w.header[0])] = &w;
                if (c.lost.count(int((w.header[2] >> 16) & 0xFF)))
                    continue;
            }
            receive(rcv, w);
        }
        std::vector<CPoolUnit*> rebuilt;
        std::vector<std::pair<int32_t, int32_t>> losses;
        rcv.recoverCauchyGroups(rebuilt, losses);
        ASSERT_EQ(rebuilt.size(), c.lost.size()) << c.isn;
        EXPECT_TRUE(losses.empty()) << c.isn;
        for (CPoolUnit* u : rebuilt) {
            const int32_t seq = u->m_Packet.m_iSeqNo;
            ASSERT_TRUE(sent.count(seq)) << seq;
            const Wire& orig = *sent[seq];
            EXPECT_EQ(u->m_Packet.m_nHeader[1], orig.header[1]) << seq;
            EXPECT_EQ(u->m_Packet.m_nHeader[2], orig.header[2]) << seq;
            ASSERT_EQ(u->m_Packet.dataLength(), orig.payload.size()) << seq;
            EXPECT_EQ(std::memcmp(u->m_Packet.payload(), orig.payload.data(), orig.payload.size()), 0) << seq;
            EXPECT_EQ(u->m_iFlag.load(), 0); // the caller stores it
        }
    }
}

// Hand-made groups of k = 4 for the loss-report rules and for refusals.
struct Hand {
    uint32_t header[4];
    std::vector<char> payload;
};

Hand dataPacket(int32_t first, int k, int index, size_t len)
{
    Hand h{{uint32_t(first + index), 0xE0000001u + uint32_t(index), uint32_t(k << 24 | index << 16 | int(len)), 9},
           std::vector<char>(len, char(index + 1))};
    return h;
}

Hand parityPacket(int32_t first, int k, int j, int m, int blockSize)
{
    Hand h{{uint32_t(first), 0xC0000000u, uint32_t(k << 24 | (k + j) << 16 | m << 8 | blockSize / 8), 9},
           std::vector<char>(size_t(blockSize), 0)};
    return h;
}

TEST_F(CauchyGroups, LossReportsAndRefusals)
{
    using Losses = std::vector<std::pair<int32_t, int32_t>>;
    auto run = [&](int32_t start, const std::vector<Hand>& packets, int recoveries) {
        CRcvBufferNew rcv(start, 256, &pool, true, false, true, kGroupPayload);
        for (const Hand& h : packets)
            receive(rcv, Wire{{h.header[0], h.header[1], h.header[2], h.header[3]}, h.payload});
        Losses all;
        for (int i = 0; i < recoveries; ++i) {
            std::vector<CPoolUnit*> rebuilt;
            rcv.recoverCauchyGroups(rebuilt, all);
            EXPECT_TRUE(rebuilt.empty());
        }
        return all;
    };
    // Without parity, a later group present: the gap is reported once.
    EXPECT_EQ(run(100, {dataPacket(100, 4, 0, 10), dataPacket(100, 4, 1, 10), dataPacket(100, 4, 3, 10),
                        dataPacket(104, 4, 0, 10)},
                  2),
              (Losses{{102, 102}}));
    // k = 3, only index 2: two gaps before a received packet, reported.
    EXPECT_EQ(run(200, {dataPacket(200, 3, 2, 10)}, 1), (Losses{{200, 200}, {201, 201}}));
    // k = 3, only index 0: nothing yet.
    EXPECT_EQ(run(300, {dataPacket(300, 3, 0, 10)}, 2), Losses{});
    // Parity packets contradicting each other (m 1, then m 2) or breaking
    // the group word rules close the group: nothing decoded, nothing told.
    const std::vector<std::vector<Hand>> refused = {
        {dataPacket(400, 4, 0, 10), dataPacket(400, 4, 1, 10), parityPacket(400, 4, 0, 1, 32),
         parityPacket(400, 4, 1, 2, 32), dataPacket(400, 4, 3, 10)},
        {dataPacket(400, 4, 0, 10), dataPacket(400, 4, 1, 10), parityPacket(400, 4, 0, 1, 8),
         dataPacket(400, 4, 3, 10)},
        {dataPacket(400, 4, 0, 10), dataPacket(400, 4, 1, 10), parityPacket(400, 4, 5, 1, 32),
         dataPacket(400, 4, 3, 10)},
        {dataPacket(400, 4, 0, 10), dataPacket(400, 4, 1, 10), parityPacket(400, 4, 0, 1, 2040),
         dataPacket(400, 4, 3, 10)},
    };
    for (const auto& packets : refused)
        EXPECT_EQ(run(400, packets, 2), Losses{});
}

TEST_F(CauchyGroups, GroupWordsOutsideTheRulesAreRefused)
{
    CRcvBufferNew rcv(0, 256, &pool, true, false, true, kGroupPayload);
    struct Case {
        uint32_t ts;
        size_t len;
    } cases[] = {
        {0x00000000u | 10, 10},         // k = 0
        {0x51000000u | 10, 10},         // k = 81
        {0x04040000u | 10, 10},         // index 4 of k = 4
        {0x04000000u | 11, 10},         // length word not the packet's
        {0x04000000u | 1400, 1400},     // longer than the payload size
    };
    for (const Case& c : cases) {
        CSrtPacket p;
        p.allocateData(c.len);
        p.m_iSeqNo = 1;
        p.m_nHeader[1] = 0xE0000001u;
        p.m_nHeader[2] = c.ts;
        EXPECT_FALSE(rcv.feedCauchyGroup(p)) << std::hex << c.ts;
    }
    EXPECT_EQ(rcv.cauchyGroupCount(), 0u);
}

} // namespace
