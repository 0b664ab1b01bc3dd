// Cauchy send groups of the send buffer: k consecutive new data packets
// carry their group word in the timestamp field; when the k-th has gone,
// m parity blocks are encoded from the k source blocks (header + payload).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "buffer_snd.h"
#include "cauchy_codec.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

// Stores a request for later: the pending pair takes effect when generateCauchyPacket next opens a
// group. Mode 0 sets a new size, with parity from the percentage or, if that is not positive,
// derived from the size; mode 1 keeps the current size and changes parity alone.
void CSndBuffer::setCauchyParams(uint8_t k, int32_t percentage, int mode)
{
    if ((mode == 0 && k == 0) || (mode == 1 && percentage < 0) || (mode != 0 && mode != 1))
        return;
    ScopedLock lk(m_CauchyLock);
    const double curK = m_iCauchyK, curM = m_iCauchyM;
    if (mode == 0) {
        const double nk = std::min<int>(k, MAX_CAUCHY_K);
        double nm;
        // With no percentage the old parity ratio is carried over, capped at a fifth: going from
        // 10+1 to k = 20 gives min(4, 2) = 2. Without a current group size the fifth is used
        // directly.
        if (percentage > 0)
            nm = std::ceil(percentage * 0.01 * nk);
        else if (curK > 0)
            nm = std::min(std::ceil(0.2 * nk), std::ceil(nk * curM / curK));
        else
            nm = std::ceil(0.2 * nk);
        m_iPendingK = uint8_t(nk);
        m_iPendingM = uint8_t(std::min(nm, 255.0));
    } else {
        m_iPendingK = uint8_t(curK);
        // The percentage is doubled and capped at 20: 3 percent with k = 20 gives 6 percent, or
        // 1.2, rounded up to 2 parity packets.
        m_iPendingM = uint8_t(std::ceil(std::min(2.0 * percentage, 20.0) * 0.01 * curK));
    }
    // A group is never encoded without parity: a request that leaves no
    // parity packet keeps at least one.
    if (m_iPendingM == 0)
        m_iPendingM = 1;
}

// Called between groups, since k and m must not change while a group is being collected.
void CSndBuffer::applyCauchyParams()
{
    ScopedLock lk(m_CauchyLock);
    if (m_iPendingK == m_iCauchyK && m_iPendingM == m_iCauchyM)
        return;
    m_iCauchyK = m_iPendingK;
    m_iCauchyM = m_iPendingM;
    m_Parity.assign(size_t(m_iCauchyM) * m_iParitySlot, 0);
}

// Leaves m_iGroupFirst alone, so the first failure log in generateCauchyPacket can still print it
// after the reset.
void CSndBuffer::resetCauchyGroup()
{
    std::fill(m_Parity.begin(), m_Parity.end(), 0);
    m_iCollected = 0;
    m_iParityLeft = 0;
    m_iBlockSize = 0;
}

void CSndBuffer::adaptCauchyGroupSize(const TimePoint& t, int packets)
{
    if (!m_bCauchy)
        return;
    if (m_tsAdaptStart.isZero())
        m_tsAdaptStart = t;
    m_iAdaptPackets += packets;
    if (countMicroseconds(t - m_tsAdaptStart) <= 2000000)
        return;
    const double x = m_iAdaptPackets / 200.0;
    // Each window lasts just over two seconds, so x is roughly hundreds of packets per second. 700
    // packets give 3.5 and a size of 40; fewer than 100 give 5.
    const int k = x < 0.5 ? 5 : x >= 8 ? MAX_CAUCHY_K : int(std::ceil(x)) * 10;
    if (k != m_iCauchyK)
        setCauchyParams(uint8_t(k), 0, 0);
    m_iAdaptPackets = 0;
    m_tsAdaptStart = t;
}

void CSndBuffer::stampAndSave(CSrtPacket& w_packet, uint8_t index)
{
    // For k = 10, index 3 and 1316 payload bytes the word is 0x0A030524. It is set before the
    // header is saved, so the saved copy carries it too.
    w_packet.m_nHeader[2] = (uint32_t(m_iCauchyK) << 24) | (uint32_t(index) << 16) |
                            (uint32_t(w_packet.dataLength()) & 0xFFFF);
    if (!w_packet.m_pHeaderSave)
        return;
    uint32_t* save = w_packet.m_pHeaderSave;
    for (int i = 0; i < 4; ++i)
        save[i] = w_packet.m_nHeader[i];
    save[1] &= ~0x04000000u; // the retransmission flag is not coded
    // The encoder reads the block through this pointer once the group is full, so the memory must
    // stay valid until then.
    m_Sources[index] = reinterpret_cast<const uint8_t*>(save);
}

void CSndBuffer::generateCauchyPacket(CSrtPacket& w_packet)
{
    if (!m_bCauchy)
        return;
    const int32_t seq = w_packet.m_iSeqNo;
    int32_t position = int32_t(uint32_t(seq) - uint32_t(m_iGroupFirst) + 1u);
    // Sequence numbers wrap at 31 bits. With a first number of 0x7FFFFFFE, sequence 1 gives a
    // negative difference, and adding 2^31 turns it into position 4.
    if (seq < m_iGroupFirst)
        position = int32_t(uint32_t(position) + 0x80000000u);
    // Adds 16 header bytes and rounds up to a multiple of 8: a payload of 1316 becomes 1336. The
    // largest block of the group sets the size for all.
    const uint32_t block = (uint32_t(w_packet.dataLength()) + 23u) & ~7u;
    if (position > int32_t(m_iCauchyK)) {
        applyCauchyParams();
        resetCauchyGroup();
        stampAndSave(w_packet, 0);
        m_iGroupFirst = seq;
        m_iCollected = 1;
        m_iBlockSize = block;
    } else {
        stampAndSave(w_packet, m_iCollected);
        ++m_iCollected;
        m_iBlockSize = std::max(m_iBlockSize, block);
    }
    if (m_iCollected != m_iCauchyK)
        return;
    // The count can reach k at another position, for example after a repeated number. Those
    // packets are not k consecutive ones, so no parity is made.
    if (position != int32_t(m_iCauchyK)) {
        resetCauchyGroup();
        LOGC(cnlog.Error, "[fec] encode cauchy matrix fail. GroupSeq:" << m_iGroupFirst << " seq:" << seq
                                                                        << " offset:" << position);
        return;
    }
    std::fill(m_Parity.begin(), m_Parity.end(), 0);
    // Parity blocks are packed m_iBlockSize apart in a buffer of m slots, so a block no larger
    // than a slot keeps the encoder inside it.
    const int r = m_iCauchyM == 0 || m_iBlockSize > m_iParitySlot
                      ? -1
                      : cauchy_codec_encode(m_iCauchyK, m_iCauchyM, m_Sources, m_Parity.data(), int(m_iBlockSize));
    if (r == 0) {
        m_iParityLeft = m_iCauchyM;
        return;
    }
    LOGC(cnlog.Error, "[fec] encode cauchy matrix fail. GroupSeq:" << m_iGroupFirst << " K:" << int(m_iCauchyK)
                                                                    << " src-coll:" << int(m_iCollected)
                                                                    << " m_uCauchyBytes:" << m_iParitySlot
                                                                    << " ret:" << r);
    // Comes after the log because it clears the m_iCollected printed there.
    resetCauchyGroup();
}

// Hands out one parity block per call and returns 1, or 0 when none is left. The block index j
// rises from 0 as m_iParityLeft falls.
int CSndBuffer::readCauchyPacket(int kflags, CSrtPacket& w_packet)
{
    if (!m_bCauchy || m_iParityLeft == 0 || m_iParityLeft > m_iCauchyM)
        return 0;
    const uint32_t j = uint32_t(m_iCauchyM - m_iParityLeft);
    w_packet.setPayload(reinterpret_cast<char*>(m_Parity.data() + size_t(j) * m_iBlockSize), m_iBlockSize);
    w_packet.m_nHeader[1] = 0xC0000000u;
    w_packet.m_iSeqNo = m_iGroupFirst;
    // For k = 10, m = 2, j = 1 and a block of 1336 bytes this is 0x0A0B02A7: parity indexes follow
    // the source indexes, and the size is stored in units of 8 bytes.
    w_packet.m_nHeader[2] = (uint32_t(m_iCauchyK) << 24) | (((uint32_t(m_iCauchyK) + j) & 0xFF) << 16) |
                            (uint32_t(m_iCauchyM) << 8) | ((m_iBlockSize >> 3) & 0xFF);
    w_packet.setMsgCryptoFlags(kflags);
    --m_iParityLeft;
    return 1;
}
