/*
 * Holds outgoing data in a circular list of fixed-size blocks until it is acknowledged or dropped
 * as too late. Blocks from m_pFirstBlock up to m_pCurrBlock have been read once, those from there
 * up to m_pLastBlock wait for their first sending, and m_pLastBlock itself is the next free block.
 * Adding data moves the last pointer, the first readData moves the current one, and ackPackets and
 * dropLateData move the first, pulling the current one along when they overtake it. m_BufLock
 * guards these pointers, and helpers such as blockAt and increase need it held.
 */
#include "buffer_snd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "logging.h"
#include "udt_error.h"

using namespace srt::sync;
using namespace srt_logging;

bool BufferSizeAverager::isDue(const TimePoint& now) const
{
    // A time before the last sample turns into a huge number in the cast and counts as due; origin
    // times supplied by the application can cause this.
    return uint64_t(countMilliseconds(now - m_tsLastSample)) > 24;
}

// Weights the new sample by the milliseconds since the last one, out of 1000. With 250 ms elapsed,
// an average of 100 packets and 200 now, the result is (200 * 250 + 100 * 750) / 1000 = 125.
void BufferSizeAverager::update(const TimePoint& now, int pkts, int bytes, int timespanMs)
{
    const uint64_t w = uint64_t(countMilliseconds(now - m_tsLastSample));
    m_tsLastSample = now;
    if (w > 1000) {
        m_dBytes = bytes;
        m_dPackets = pkts;
        m_dTimespanMs = timespanMs;
        return;
    }
    const double wd = double(w);
    m_dBytes = (bytes * wd + m_dBytes * (1000.0 - wd)) / 1000.0;
    m_dPackets = (pkts * wd + m_dPackets * (1000.0 - wd)) / 1000.0;
    m_dTimespanMs = (timespanMs * wd + m_dTimespanMs * (1000.0 - wd)) / 1000.0;
}

CSndBuffer::CSndBuffer(int size, int payloadSize, bool cauchy, int32_t isn)
    : m_iSize(size), m_iBlockLen(payloadSize), m_iUnit(size), m_bCauchy(cauchy),
      m_iHeaderRoom(cauchy ? HEADER_ROOM : 0), m_iCauchyK(cauchy ? DEFAULT_CAUCHY_K : 0),
      m_iCauchyM(cauchy ? DEFAULT_CAUCHY_M : 0)
{
    if (cauchy) {
        m_iPendingK = DEFAULT_CAUCHY_K;
        m_iPendingM = DEFAULT_CAUCHY_M;
        // Room for the 16 header bytes, the payload and the up to 7 bytes a coding block reaches
        // past it: 1340 bytes for a payload of 1316.
        m_iParitySlot = uint32_t(payloadSize) + 24;
        LOGC(cnlog.Error, "cauchy bytes:" << m_iParitySlot << " k:" << int(m_iCauchyK) << " M:" << int(m_iCauchyM));
        m_Parity.assign(size_t(m_iCauchyM) * m_iParitySlot, 0);
        resetCauchyGroup();
        m_iGroupFirst = isn;
    }
    appendArea(size, nullptr);
    // All pointers on one block is the empty state: nothing stored, nothing to send.
    m_pBlock = m_pFirstBlock = m_pCurrBlock = m_pLastBlock = &m_blocks.front();
}

CSndBuffer::~CSndBuffer() = default;

// Splices a new area of blocks into the ring behind after. Pointers to existing blocks stay valid,
// because push_back on a deque does not move its elements.
void CSndBuffer::appendArea(int blocks, Block* after)
{
    // Cauchy coding blocks may reach 7 bytes past the last slot.
    PoolMemory area = allocatePoolMemory(size_t(blocks) * size_t(slotSize()) + 8);
    char* base = area.get();
    const size_t first = m_blocks.size();
    for (int i = 0; i < blocks; ++i) {
        Block b;
        b.m_pcHeaderRoom = base + size_t(i) * size_t(slotSize());
        b.m_pcData = b.m_pcHeaderRoom + m_iHeaderRoom;
        m_blocks.push_back(b);
    }
    for (int i = 0; i + 1 < blocks; ++i)
        m_blocks[first + i].m_pNext = &m_blocks[first + i + 1];
    Block* head = &m_blocks[first];
    Block* tail = &m_blocks.back();
    if (after) {
        tail->m_pNext = after->m_pNext;
        after->m_pNext = head;
    } else {
        tail->m_pNext = head;
    }
    m_areas.push_back(std::move(area));
}

void CSndBuffer::increase()
{
    try {
        appendArea(m_iUnit, m_pLastBlock);
    } catch (const std::bad_alloc&) {
        throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
    }
    m_iSize += m_iUnit;
    // The new blocks sit in the middle of the ring, so the positions indexRing gave out no longer
    // match.
    m_bRingStale = true;
    LOGC(bslog.Debug, "CSndBuffer: BUFFER FULL - adding " << (m_iUnit * m_iBlockLen) << " bytes spread to "
                                                          << m_iUnit << " blocks");
}

// Cuts the message into blocks: 3000 bytes with a block length of 1316 become packets of 1316,
// 1316 and 368 bytes. On return w_mctrl holds the message number and origin time used, and pktseq
// is the number for the next packet.
void CSndBuffer::addBuffer(const char* data, int len, SRT_MSGCTRL& w_mctrl)
{
    const int size = len / m_iBlockLen + (len % m_iBlockLen ? 1 : 0);
    LOGC(bslog.Debug, "addBuffer: size=" << m_iCount.load() << " reserved=" << m_iSize << " needs=" << size
                                         << " buffers for " << len << " bytes");
    const TimePoint now = SteadyClock::now();
    ScopedLock lock(m_BufLock);
    // At least one block stays free beyond the group reserve, since in a full ring m_pLastBlock
    // would equal m_pFirstBlock and look empty. With k 50 and 3 new packets, a ring of 64 grows
    // when 11 are stored (64 >= 64) but not when 10 are.
    while (m_iCauchyK + size + m_iCount.load() >= m_iSize) {
        LOGC(bslog.Debug, "addBuffer: ... still lacking " << (m_iCauchyK + size + m_iCount.load() - m_iSize)
                                                          << " buffers...");
        increase();
    }
    const int32_t inorder = w_mctrl.inorder ? 0x20000000 : 0;
    // A zero srctime means now. All packets of the message share this time, which lets
    // dropLateData drop whole messages.
    m_tsLastOriginTime = w_mctrl.srctime ? TimePoint(fromMicroseconds(w_mctrl.srctime).count()) : now;
    w_mctrl.srctime = countMicroseconds(Duration(m_tsLastOriginTime.sinceEpoch()));
    if (w_mctrl.msgno == -1) {
        w_mctrl.msgno = m_iNextMsgNo;
        LOGC(bslog.Debug, "addBuffer: using internally managed msgno=" << m_iNextMsgNo);
    } else {
        m_iNextMsgNo = w_mctrl.msgno;
        LOGC(bslog.Debug, "addBuffer: OVERWRITTEN by msgno supplied by caller: msgno=" << m_iNextMsgNo);
    }

    Block* s = m_pLastBlock;
    for (int i = 0; i < size; ++i) {
        const int pktlen = std::min(m_iBlockLen, len - i * m_iBlockLen);
        memcpy(s->m_pcData, data + size_t(i) * size_t(m_iBlockLen), size_t(pktlen));
        // Coding may run past the end of a short packet, and the receiver starts from zeroed rows,
        // so leftover bytes here would spoil a recovery.
        memset(s->m_pcData + pktlen, 0, size_t(m_iBlockLen - pktlen));
        s->m_iLength = pktlen;
        s->m_iSeqNo = w_mctrl.pktseq;
        w_mctrl.pktseq = SeqNumber::next(w_mctrl.pktseq);
        s->m_iMsgNoBitset = inorder | m_iNextMsgNo;
        if (i == 0)
            s->m_iMsgNoBitset |= int32_t(0x80000000u);
        if (i == size - 1)
            s->m_iMsgNoBitset |= 0x40000000;
        s->m_tsRexmitTime = TimePoint();
        s->m_iTTL = w_mctrl.msgttl;
        s->m_iPeerRecv = 0;
        s->m_tsOriginTime = m_tsLastOriginTime;
        s = s->m_pNext;
    }
    m_pLastBlock = s;
    m_iCount += size;
    m_iBytesCount += len;

    updateInputRate(m_tsLastOriginTime, size, len);
    sampleAverages(m_tsLastOriginTime);
    adaptCauchyGroupSize(m_tsLastOriginTime, size);

    ++m_iNextMsgNo;
    if (m_iNextMsgNo > MsgNumber::m_iMsgNoTH)
        m_iNextMsgNo = 1;
}

// Reads up to len bytes straight into the blocks and returns the number read, which is smaller
// when the stream ends or fails early. The lock is released during the reads, so only one thread
// may add data at a time.
int CSndBuffer::addBufferFromFile(std::istream& ifs, int len)
{
    const int size = len / m_iBlockLen + (len % m_iBlockLen ? 1 : 0);
    Block* s;
    {
        ScopedLock lock(m_BufLock);
        LOGC(bslog.Debug, "addBufferFromFile: size=" << m_iCount.load() << " reserved=" << m_iSize
                                                     << " needs=" << size << " buffers for " << len << " bytes");
        while (size + m_iCount.load() >= m_iSize) {
            LOGC(bslog.Debug, "addBufferFromFile: ... still lacking " << (size + m_iCount.load() - m_iSize)
                                                                      << " buffers...");
            increase();
        }
        s = m_pLastBlock;
    }
    int total = 0;
    int filled = 0;
    for (int i = 0; i < size; ++i) {
        if (ifs.bad() || ifs.fail() || ifs.eof())
            break;
        const int pktlen = std::min(m_iBlockLen, len - i * m_iBlockLen);
        ifs.read(s->m_pcData, pktlen);
        const int n = int(ifs.gcount());
        if (n <= 0)
            break;
        s->m_iMsgNoBitset = m_iNextMsgNo | 0x20000000;
        if (i == 0)
            s->m_iMsgNoBitset |= int32_t(0x80000000u);
        if (i == size - 1)
            s->m_iMsgNoBitset |= 0x40000000;
        s->m_iLength = n;
        s->m_iTTL = -1;
        total += n;
        ++filled;
        s = s->m_pNext;
    }
    {
        ScopedLock lock(m_BufLock);
        // Publishes the filled blocks: readers stop at m_pLastBlock and saw none of them until
        // here. Reserved blocks left unfilled stay free.
        m_pLastBlock = s;
        m_iCount += filled;
        m_iBytesCount += total;
    }
    ++m_iNextMsgNo;
    if (m_iNextMsgNo == MsgNumber::m_iMsgNoTH)
        m_iNextMsgNo = 1;
    return total;
}

// Hands out the next unsent block without copying it. Packets past their TTL are skipped, each
// adding 1 to w_seqnoinc, so the caller can account for the sequence numbers passed over. Returns
// 0 once nothing is left; w_packet may then still hold the fields of a skipped packet.
int CSndBuffer::readData(CSrtPacket& w_packet, TimePoint& w_origintime, int kflags, int& w_seqnoinc)
{
    w_seqnoinc = 0;
    ScopedLock lock(m_BufLock);
    while (m_pCurrBlock != m_pLastBlock) {
        Block* b = m_pCurrBlock;
        w_packet.setPayload(b->m_pcData, size_t(b->m_iLength));
        w_packet.m_pHeaderSave = reinterpret_cast<uint32_t*>(b->m_pcHeaderRoom);
        w_packet.m_iSeqNo = b->m_iSeqNo;
        // The low two bits of kflags become bits 27 and 28 (1 gives 0x08000000) and stay in the
        // block, so a retransmission carries the same flags.
        b->m_iMsgNoBitset |= int32_t((uint32_t(kflags) << 27) & 0x18000000u);
        w_packet.m_iMsgNo = b->m_iMsgNoBitset;
        w_origintime = b->m_tsOriginTime;
        m_pCurrBlock = b->m_pNext;
        ++m_iReadCount;
        if (b->m_iTTL >= 0 && countMilliseconds(SteadyClock::now() - b->m_tsOriginTime) > b->m_iTTL) {
            LOGC(bslog.Warn, "CSndBuffer: skipping packet %" << b->m_iSeqNo << " #"
                                                            << (b->m_iMsgNoBitset & MsgNumber::m_iMsgNoTH)
                                                            << " with TTL=" << b->m_iTTL);
            ++w_seqnoinc;
            continue;
        }
        LOGC(bslog.Debug, "CSndBuffer: extracting packet size=" << b->m_iLength << " to send");
        return b->m_iLength;
    }
    return 0;
}

void CSndBuffer::indexRing() const
{
    m_bRingStale = false;
    m_ring.assign(m_blocks.size(), nullptr);
    Block* b = m_pFirstBlock;
    for (size_t i = 0; i < m_ring.size(); ++i, b = b->m_pNext) {
        b->m_iRingPos = int(i);
        m_ring[i] = b;
    }
}

// Looks a block up through the index instead of walking the list. In a ring of 8 with the first
// block at 6 and the last at 1, stored is (1 - 6 + 8) % 8 = 3; offset 2 gives place (6 + 2) % 8 =
// 0 and offset 3 gives null.
CSndBuffer::Block* CSndBuffer::blockAt(int offset) const
{
    if (m_bRingStale)
        indexRing();
    const int n = int(m_ring.size());
    const int first = m_pFirstBlock->m_iRingPos;
    const int stored = (m_pLastBlock->m_iRingPos - first + n) % n;
    offset = std::max(offset, 0);
    if (offset >= stored)
        return nullptr;
    return m_ring[size_t((first + offset) % n)];
}

// Fetches a stored block for a retransmission. Returns its length, 0 when the offset holds no
// packet, or -1 when its TTL has run out; then w_msglen and w_packet.m_iMsgNo tell the caller what
// to drop.
int CSndBuffer::readData(int offset, CSrtPacket& w_packet, TimePoint& w_origintime, int& w_msglen,
                         int& w_peerRecv)
{
    w_peerRecv = 0;
    ScopedLock lock(m_BufLock);
    Block* p = blockAt(offset);
    if (!p) {
        LOGC(qslog.Error, "CSndBuffer::readData: offset " << offset << " too large!");
        return 0;
    }
    if (p->m_iTTL >= 0 && countMilliseconds(SteadyClock::now() - p->m_tsOriginTime) > p->m_iTTL) {
        const int32_t msgno = p->m_iMsgNoBitset & MsgNumber::m_iMsgNoTH;
        w_msglen = 1;
        Block* last = p;
        // The send position must not stay inside the expired message. Counting starts at the
        // requested block: asking for the second of 4 packets gives w_msglen 3.
        if (m_pCurrBlock == p)
            m_pCurrBlock = p->m_pNext;
        for (Block* q = p->m_pNext; q != m_pLastBlock && (q->m_iMsgNoBitset & MsgNumber::m_iMsgNoTH) == msgno;
             q = q->m_pNext) {
            ++w_msglen;
            last = q;
            if (m_pCurrBlock == q)
                m_pCurrBlock = q->m_pNext;
        }
        LOGC(qslog.Debug, "CSndBuffer::readData: due to TTL exceeded, SEQ " << p->m_iSeqNo << " - "
                                                                          << last->m_iSeqNo << ", " << w_msglen
                                                                          << " packets to drop, msgno=" << msgno);
        w_packet.m_iMsgNo = msgno;
        return -1;
    }
    w_packet.allocateData(size_t(p->m_iLength));
    memcpy(w_packet.payload(), p->m_pcData, size_t(p->m_iLength));
    w_packet.m_iMsgNo = p->m_iMsgNoBitset;
    // A Cauchy retransmission carries the group word of its first sending.
    if (m_bCauchy)
        w_packet.m_nHeader[2] = reinterpret_cast<const uint32_t*>(p->m_pcHeaderRoom)[2];
    w_origintime = p->m_tsOriginTime;
    w_peerRecv = p->m_iPeerRecv;
    ++m_iReadCount;
    p->m_tsRexmitTime = SteadyClock::now();
    LOGC(qslog.Debug, "CSndBuffer: getting packet %" << p->m_iSeqNo << " as per %" << w_packet.m_iSeqNo
                                                     << " size=" << p->m_iLength << " to send [REXMIT]");
    return p->m_iLength;
}

int CSndBuffer::getDataRexmitFlag(int offset)
{
    ScopedLock lock(m_BufLock);
    Block* p = blockAt(offset);
    if (!p) {
        LOGC(qslog.Error, "CSndBuffer::readDataRexmitFlag: offset " << offset << " too large!");
        return 0;
    }
    return p->m_iPeerRecv;
}

int CSndBuffer::setDataRexmitFlag(int offset, int flag)
{
    if (flag != 0 && flag != 1)
        return -1;
    ScopedLock lock(m_BufLock);
    Block* p = blockAt(offset);
    if (!p) {
        LOGC(qslog.Error, "CSndBuffer::readDataRexmitFlag: offset " << offset << " too large!");
        return -1;
    }
    p->m_iPeerRecv = flag;
    return 0;
}

// A zero time means the packet is not stored or has not been retransmitted since it was added.
TimePoint CSndBuffer::getRexmitTimeAt(int offset)
{
    ScopedLock lock(m_BufLock);
    Block* p = blockAt(offset);
    return p ? p->m_tsRexmitTime : TimePoint();
}

void CSndBuffer::ackPackets(int n)
{
    ScopedLock lock(m_BufLock);
    n = std::min(n, m_iCount.load());
    bool moveCurrent = false;
    for (int i = 0; i < n; ++i) {
        m_iBytesCount -= m_pFirstBlock->m_iLength;
        if (m_pFirstBlock == m_pCurrBlock)
            moveCurrent = true;
        m_pFirstBlock = m_pFirstBlock->m_pNext;
    }
    // The acknowledged range covered the send position; left behind, it would walk through
    // released blocks.
    if (moveCurrent)
        m_pCurrBlock = m_pFirstBlock;
    if (n > 0) {
        m_iCount -= n;
        m_iReadCount -= n;
    }
    sampleAverages(SteadyClock::now());
}

// Drops blocks from the front while their origin time lies before too_late_time, sent or not. When
// nothing is dropped w_first_msgno is 1, so the return value has to be looked at first.
int CSndBuffer::dropLateData(int& w_bytes, int32_t& w_first_msgno, const TimePoint& too_late_time)
{
    ScopedLock lock(m_BufLock);
    int dropped = 0;
    int bytes = 0;
    if (m_iCount.load() < 1 || !(m_pFirstBlock->m_tsOriginTime < too_late_time)) {
        w_bytes = 0;
        w_first_msgno = 1;
        return 0;
    }
    bool moveCurrent = false;
    int32_t lastMsgNo = 0;
    const int count = m_iCount.load();
    while (dropped < count && m_pFirstBlock->m_tsOriginTime < too_late_time) {
        bytes += m_pFirstBlock->m_iLength;
        lastMsgNo = m_pFirstBlock->m_iMsgNoBitset & MsgNumber::m_iMsgNoTH;
        if (m_pFirstBlock == m_pCurrBlock)
            moveCurrent = true;
        m_pFirstBlock = m_pFirstBlock->m_pNext;
        ++dropped;
    }
    if (moveCurrent)
        m_pCurrBlock = m_pFirstBlock;
    m_iCount -= dropped;
    m_iBytesCount -= bytes;
    w_bytes = bytes;
    w_first_msgno = lastMsgNo + 1 == 0x4000000 ? 1 : lastMsgNo + 1;
    sampleAverages(SteadyClock::now());
    return dropped;
}

int CSndBuffer::getBufferStateLocked(int& w_bytes, int& w_timespanMs) const
{
    w_bytes = m_iBytesCount;
    if (m_iCount.load() < 1) {
        w_timespanMs = 0;
    } else {
        // The added 1 gives packets that share one origin time a span of 1 ms; 0 is kept for an
        // empty buffer.
        w_timespanMs = int(countMilliseconds(m_tsLastOriginTime - m_pFirstBlock->m_tsOriginTime)) + 1;
    }
    return m_iCount.load();
}

int CSndBuffer::getBufferState(int& w_bytes, int& w_timespanMs)
{
    ScopedLock lock(m_BufLock);
    return getBufferStateLocked(w_bytes, w_timespanMs);
}

void CSndBuffer::sampleAverages(const TimePoint& t)
{
    if (!m_mavg.isDue(t))
        return;
    int bytes, span;
    const int pkts = getBufferStateLocked(bytes, span);
    m_mavg.update(t, pkts, bytes, span);
}

int CSndBuffer::getAvgBufState(int& w_bytes, int& w_timespanMs)
{
    ScopedLock lock(m_BufLock);
    sampleAverages(SteadyClock::now());
    w_bytes = int(std::lround(m_mavg.bytes()));
    w_timespanMs = int(std::lround(m_mavg.timespanMs()));
    return int(std::lround(m_mavg.packets()));
}

void CSndBuffer::setRateSamplePeriod(uint64_t periodUs)
{
    ScopedLock lock(m_BufLock);
    m_InRatePeriod = periodUs;
}

// Measures the input in bytes per second over a window. The first call only starts the window and
// its packets are not counted; a period of 0 leaves the last rate standing.
void CSndBuffer::updateInputRate(const TimePoint& t, int pkts, int bytes)
{
    if (m_InRatePeriod == 0)
        return;
    if (m_tsInRateStartTime.isZero()) {
        m_tsInRateStartTime = t;
        return;
    }
    m_iInRatePktsCount += pkts;
    m_iInRateBytesCount += bytes;
    const int64_t elapsed = countMicroseconds(t - m_tsInRateStartTime);
    const bool early = m_InRatePeriod < 1000000 && m_iInRatePktsCount > 2000;
    if (!early && elapsed <= int64_t(m_InRatePeriod))
        return;
    // No time has passed: keep the previous rate rather than divide by zero.
    if (elapsed <= 0)
        return;
    // Each packet adds 44 bytes: 100 packets of 1000 bytes in 0.6 s give 104400 / 0.6 = 174000
    // bytes per second, logged as 1392 kbps.
    m_iInRateBytesCount += m_iInRatePktsCount * 44;
    const int rate = int(int64_t(m_iInRateBytesCount) * 1000000 / elapsed);
    m_iInRatePktsBps = rate;
    LOGC(bslog.Debug, "updateInputRate: pkts:" << m_iInRatePktsCount << " bytes:" << m_iInRateBytesCount
                                               << " rate=" << (rate / 125) << "kbps interval=" << elapsed);
    m_iInRatePktsCount = 0;
    m_iInRateBytesCount = 0;
    m_tsInRateStartTime = t;
    m_InRatePeriod = 1000000;
}
