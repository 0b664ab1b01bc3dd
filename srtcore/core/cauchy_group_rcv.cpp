// Cauchy receive groups of the receive buffer: per group of k data packets
// the rows seen, copies of the source blocks and the parity blocks; a group
// holding k of its k + m blocks gives back its missing data packets.
//
// Every group word comes from the peer: k, indexes, rows, m and the block
// size are checked before they index anything, and a packet that breaks
// them closes its group.
#include <algorithm>
#include <cstring>

#include "buffer_rcv.h"
#include "cauchy_codec.h"
#include "logging.h"

using namespace srt_logging;

namespace {
constexpr int MAX_GROUP_K = 80;
constexpr uint32_t REXMIT_BIT = 0x04000000u;

// Message number 0 marks parity; the send buffer restarts its own numbers at 1.
bool isParity(const CSrtPacket& p) { return (p.m_nHeader[1] & 0x3FFFFFFu) == 0; }
} // namespace

void CRcvBufferNew::CauchyRcvGroup::clear()
{
    state = IDLE;
    first = 0;
    k = m = dataCount = parityCount = 0;
    blockSize = 0;
    std::memset(received, 0, sizeof received);
    allReported = tailChecked = false;
    parity.clear();
}

// The range may wrap past the highest sequence number: a group of 4 starting at 0x7FFFFFFE ends at
// 1, and then seq matches on either side of the wrap. A cleared group has k 0 and holds nothing.
bool CRcvBufferNew::groupHolds(const CauchyRcvGroup& g, int32_t seq)
{
    if (g.k == 0)
        return false;
    const int32_t last = SeqNumber::add(g.first, g.k - 1);
    if (g.first <= last)
        return seq >= g.first && seq <= last;
    return seq >= g.first || seq <= last;
}

// Returns the active group covering seq, or a cleared spare that still sits in m_FreeGroups, so a
// packet refused later leaves no group behind. Null means seq lies outside the receive window.
CRcvBufferNew::CauchyRcvGroup* CRcvBufferNew::getCauchyGroup(int32_t seq)
{
    for (auto& g : m_ActiveGroups)
        if (groupHolds(*g, seq))
            return g.get();
    const int off = SeqNumber::offset(m_iStartSeq, seq);
    if (off < 0 || off >= m_iRingSize - 1)
        return nullptr;
    if (m_FreeGroups.empty())
        m_FreeGroups.push_back(std::make_unique<CauchyRcvGroup>());
    CauchyRcvGroup* g = m_FreeGroups.back().get();
    g->clear();
    return g;
}

bool CRcvBufferNew::addToCauchyGroup(CauchyRcvGroup& g, const CSrtPacket& packet)
{
    if (g.state == CauchyRcvGroup::DONE)
        return false;
    const int32_t seq = packet.m_iSeqNo;
    const int off = SeqNumber::offset(m_iStartSeq, seq);
    if (off < 0 || off >= m_iRingSize - 1)
        return false;
    // The top byte is k and the next one the row. Below them a data packet has its length, a
    // parity packet m and the block size in units of 8 bytes: 0x32340AA7 reads as k 50, row 52, m
    // 10 and 167 * 8 = 1336 bytes.
    const uint32_t t = packet.m_nHeader[2];
    const uint8_t row = uint8_t(t >> 16), kk = uint8_t(t >> 24);
    const bool parity = isParity(packet);
    if (kk == 0 || kk > MAX_GROUP_K)
        return false;
    int32_t first = seq;
    uint8_t m = 0;
    int blockSize = 0;
    if (parity) {
        m = uint8_t(t >> 8);
        blockSize = int(t & 0xFF) * 8;
        if (m == 0 || row < kk || int(row) >= int(kk) + m || blockSize <= 16 || blockSize > cauchyStride() ||
            int(packet.dataLength()) < blockSize)
            return false;
    } else {
        if (row >= kk || packet.dataLength() > size_t(m_iMaxPayload) || (t & 0xFFFF) != packet.dataLength())
            return false;
        // Row 7 with sequence number 1007 puts the group's start at 1000; a parity packet carries
        // the start itself.
        first = SeqNumber::sub(seq, row);
    }
    if (g.state == CauchyRcvGroup::IDLE) {
        if (m_ActiveGroups.size() >= MAX_CAUCHY_GROUPS)
            return false;
        g.k = kk;
        g.state = CauchyRcvGroup::COLLECTING;
        g.first = first;
        g.sources.assign(size_t(kk) * size_t(cauchyStride()), 0);
        // An idle g has to come from getCauchyGroup, which leaves it in m_FreeGroups. Only the
        // ownership moves, so the reference g stays valid.
        auto it = std::find_if(m_FreeGroups.begin(), m_FreeGroups.end(),
                               [&g](const std::unique_ptr<CauchyRcvGroup>& x) { return x.get() == &g; });
        std::unique_ptr<CauchyRcvGroup> owned = std::move(*it);
        m_FreeGroups.erase(it);
        // Kept sorted by start: releaseSpentCauchyGroups takes the front as the oldest, and
        // recoverCauchyGroups checks whether a later group follows.
        auto at = std::find_if(m_ActiveGroups.begin(), m_ActiveGroups.end(), [&g](const auto& x) {
            return SeqNumber::compare(x->first, g.first) >= 0;
        });
        m_ActiveGroups.insert(at, std::move(owned));
    } else if (first != g.first || kk != g.k) {
        return false;
    }
    // A repeated row is accepted but not counted, or the group would look complete too soon.
    if (g.received[row])
        return true;
    if (parity) {
        if ((g.m && g.m != m) || (g.blockSize && g.blockSize != blockSize))
            return false;
        g.received[row] = 1;
        ++g.parityCount;
        g.m = m;
        g.blockSize = blockSize;
        g.parity.emplace_back(std::vector<uint8_t>(packet.payload(), packet.payload() + blockSize), row);
        return true;
    }
    g.received[row] = 1;
    uint8_t* block = g.sources.data() + size_t(row) * size_t(cauchyStride());
    uint32_t hdr[4];
    std::memcpy(hdr, packet.m_nHeader, sizeof hdr);
    // The parity covers the header as first sent, so a retransmitted copy must lose its flag or
    // the decode would give wrong bytes.
    hdr[1] &= ~REXMIT_BIT;
    std::memcpy(block, hdr, sizeof hdr);
    std::memcpy(block + 16, packet.payload(), packet.dataLength());
    if (++g.dataCount == g.k)
        g.state = CauchyRcvGroup::DONE;
    return true;
}

bool CRcvBufferNew::feedCauchyGroup(const CSrtPacket& packet)
{
    if (!m_bCauchy)
        return false;
    CauchyRcvGroup* g = getCauchyGroup(packet.m_iSeqNo);
    if (!g)
        return false;
    if (addToCauchyGroup(*g, packet))
        return true;
    // A refused packet closes an open group for good; an idle one is still a spare and stays as it
    // is.
    if (g->state != CauchyRcvGroup::IDLE)
        g->state = CauchyRcvGroup::DONE;
    return false;
}

void CRcvBufferNew::reportCauchyLosses(CauchyRcvGroup& g, std::vector<std::pair<int32_t, int32_t>>& losses,
                                       int count)
{
    for (int i = 0; i < g.k && count > 0; ++i) {
        if (g.received[i])
            continue;
        const int32_t s = SeqNumber::add(g.first, i);
        losses.emplace_back(s, s);
        --count;
    }
}

// Settles one group: a complete one closes, one with at least k blocks is decoded, and another may
// ask for retransmissions through losses.
void CRcvBufferNew::decodeCauchyGroup(CauchyRcvGroup& g, std::vector<CPoolUnit*>& rebuilt,
                                      std::vector<std::pair<int32_t, int32_t>>& losses, bool laterExists)
{
    if (g.state == CauchyRcvGroup::DONE || g.dataCount == g.k) {
        g.state = CauchyRcvGroup::DONE;
        return;
    }
    if (g.m == 0 || g.parityCount + g.dataCount < g.k) {
        if (g.allReported)
            return;
        // Only as many packets are requested as the decode lacks: with k 10, 7 data blocks and 1
        // parity block, the first 2 of the 3 missing. allReported keeps it to one request.
        const int shortBy = g.k - g.dataCount - g.parityCount;
        if (laterExists || (shortBy <= 2 && g.parityCount > 0)) {
            reportCauchyLosses(g, losses, std::max(shortBy, 1));
            g.allReported = true;
            return;
        }
        if (g.tailChecked)
            return;
        if (g.k > 5) {
            g.tailChecked = true;
            return;
        }
        int count = 0;
        bool seen = g.parityCount > 0;
        // Counts the gaps below the highest row seen, or all gaps once parity has come. Rows 0 and
        // 3 of 5 give 2, for rows 1 and 2; row 4 may still be on its way.
        for (int i = g.k - 1; i >= 0; --i) {
            if (g.received[i])
                seen = true;
            else if (seen)
                ++count;
        }
        if (count > 1) {
            reportCauchyLosses(g, losses, count);
            g.tailChecked = true;
        }
        return;
    }
    const int lack = g.k - g.dataCount;
    const size_t stride = size_t(cauchyStride());
    std::vector<CauchyBlock> table;
    table.reserve(g.k);
    // Parity blocks go first, because the loop after the decode reads the rebuilt packets from the
    // first lack places. With k 10 and 8 data blocks, 2 parity blocks are used and further ones
    // ignored.
    for (int r = 0; r < lack; ++r)
        table.push_back({g.parity[size_t(r)].first.data(), g.parity[size_t(r)].second});
    for (int i = 0; i < g.k; ++i)
        if (g.received[i])
            table.push_back({g.sources.data() + size_t(i) * stride, uint8_t(i)});
    // Set before decoding, so a failed group is not tried again on the next pass.
    g.state = CauchyRcvGroup::DONE;
    if (cauchy_codec_decode(g.k, g.m, table.data(), g.blockSize) != 0) {
        LOGC(brlog.Error, "cauchy decode failed: group %" << g.first << " k:" << int(g.k) << " m:" << int(g.m));
        return;
    }
    for (int r = 0; r < lack; ++r) {
        const uint8_t* block = table[size_t(r)].data;
        uint32_t hdr[4];
        std::memcpy(hdr, block, sizeof hdr);
        const uint32_t t = hdr[2];
        const int index = int((t >> 16) & 0xFF);
        const size_t len = t & 0xFFFF;
        // A rebuilt header has to fit its group in k, sequence number and length, and for k above
        // 1 in its row; otherwise that packet alone is left out.
        if ((t >> 24) != g.k || (g.k != 1 && index != table[size_t(r)].row) ||
            int32_t(hdr[0]) != SeqNumber::add(g.first, index) || len + 16 > size_t(g.blockSize) ||
            len > size_t(m_pUnitPool->unitSize()))
            continue;
        CPoolUnit* u = m_pUnitPool->takeFreeUnit();
        if (!u)
            return;
        std::memcpy(u->m_Packet.m_nHeader, hdr, sizeof hdr);
        std::memcpy(u->m_Packet.payload(), block + 16, len);
        u->m_Packet.setDataLength(len);
        // Reserved so the pool does not hand it out again before it is stored.
        u->m_iFlag = 1;
        rebuilt.push_back(u);
    }
}

void CRcvBufferNew::releaseSpentCauchyGroups()
{
    // Done groups the reader has passed, and the oldest beyond the cap.
    while (!m_ActiveGroups.empty()) {
        // The front group is the oldest, so the loop can stop at the first one that stays. The
        // group's state plays no part.
        CauchyRcvGroup& g = *m_ActiveGroups.front();
        const int32_t last = SeqNumber::add(g.first, g.k - 1);
        const bool passed = SeqNumber::compare(last, m_iStartSeq) < 0;
        if (!(passed || m_ActiveGroups.size() > MAX_CAUCHY_GROUPS))
            break;
        g.clear();
        m_FreeGroups.push_back(std::move(m_ActiveGroups.front()));
        m_ActiveGroups.erase(m_ActiveGroups.begin());
    }
    if (m_FreeGroups.size() > 8)
        m_FreeGroups.resize(8);
}

void CRcvBufferNew::recoverCauchyGroups(std::vector<CPoolUnit*>& rebuilt,
                                        std::vector<std::pair<int32_t, int32_t>>& losses)
{
    if (!m_bCauchy)
        return;
    for (size_t i = 0; i < m_ActiveGroups.size(); ++i)
        decodeCauchyGroup(*m_ActiveGroups[i], rebuilt, losses, i + 1 < m_ActiveGroups.size());
    // The units stay reserved until all groups are decoded. From here on the caller has to store
    // them before taking another free unit.
    for (CPoolUnit* u : rebuilt)
        u->m_iFlag = 0;
    releaseSpentCauchyGroups();
}
