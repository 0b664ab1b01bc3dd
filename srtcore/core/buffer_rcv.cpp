/*
 * Keeps arriving packets in a ring, placed by their distance from m_iStartSeq, and hands them out
 * in order or, in message mode without TSBPD, also as complete messages ahead of a gap. Storing a
 * packet marks its unit taken in the pool and may advance m_iFirstNonreadPos, the end of what can
 * be read in order. Reading and discarding free the units and move m_iStartPos and m_iStartSeq
 * together. m_iSpan reaches from the start to the last occupied position, gaps included.
 */
#include "buffer_rcv.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

CRcvBufferNew::CRcvBufferNew(int32_t initSeqNo, int ringSize, CUnitQueue* unitPool, bool peerRexmit,
                             bool messageApi, bool cauchy, int maxPayload)
    : m_slots(size_t(ringSize)), m_iRingSize(ringSize), m_pUnitPool(unitPool), m_iStartSeq(initSeqNo),
      m_bPeerRexmit(peerRexmit), m_bMessageMode(messageApi), m_bCauchy(cauchy), m_iMaxPayload(maxPayload)
{
}

// Units still stored go back to the pool here, so the pool must outlive the buffer.
CRcvBufferNew::~CRcvBufferNew()
{
    for (int i = 0; i < m_iRingSize; ++i)
        if (slot(i).unit)
            m_pUnitPool->markFree(slot(i).unit);
}

void CRcvBufferNew::initTsbPd(TimePoint timeBase, bool wrapCheck, Duration delay)
{
    m_TimeBase.enable(timeBase, wrapCheck, delay);
}

// Readers pass negative values to take packets off the totals.
void CRcvBufferNew::addToCounts(int pkts, int bytes)
{
    ScopedLock lock(m_CountLock);
    m_iByteCount += bytes;
    m_iPacketCount += pkts;
    // Moving average in which a new packet weighs one hundredth. From 1316, a packet of 1000 bytes
    // gives (1316 * 99 + 1000) / 100 = 1312. Removals are left out of it.
    if (bytes > 0)
        m_iAvgPayload = (m_iAvgPayload * 99 + unsigned(bytes)) / 100;
}

// Leaves span, start and totals alone; those are up to the caller. The slot lets go of the unit
// before the pool gets it back.
void CRcvBufferNew::freeSlot(int pos)
{
    Slot& s = slot(pos);
    CPoolUnit* u = s.unit;
    s.unit = nullptr;
    s.status = SLOT_EMPTY;
    if (u)
        m_pUnitPool->markFree(u);
}

void CRcvBufferNew::removePacket(int pos)
{
    Slot& s = slot(pos);
    // The flags are read from the unit, so this bookkeeping has to precede freeSlot().
    if (s.unit && m_bMessageMode && !tsbpd() && !s.unit->m_Packet.msgInOrder()) {
        if (m_iUnorderedCount > 0)
            --m_iUnorderedCount;
        if (pos == m_iFirstUnorderedPos)
            m_iFirstUnorderedPos = -1;
    }
    freeSlot(pos);
}

int CRcvBufferNew::insertPacket(CPoolUnit* unit)
{
    CSrtPacket& pkt = unit->m_Packet;
    const int off = SeqNumber::offset(m_iStartSeq, pkt.m_iSeqNo);
    if (off < 0)
        return -2;
    // One slot stays unused, because a completely full ring would make m_iFirstNonreadPos equal
    // m_iStartPos, which means nothing to read. A ring of 8 takes offsets 0 to 6.
    if (off >= m_iRingSize - 1)
        return -3;
    const int pos = incPos(m_iStartPos, off);
    if (off >= m_iSpan)
        m_iSpan = off + 1;
    // Refuses duplicates, and also positions already read out of order or dropped, which hold no
    // unit but are not empty. The unit has not been marked taken at this point.
    if (slot(pos).status != SLOT_EMPTY)
        return -1;
    m_pUnitPool->markTaken(unit);
    slot(pos).unit = unit;
    slot(pos).status = SLOT_AVAILABLE;
    addToCounts(1, int(pkt.dataLength()));
    if (!tsbpd() && m_bMessageMode && !pkt.msgInOrder()) {
        // Counted first, since noteUnorderedInsert() returns at once when the count is zero.
        ++m_iUnorderedCount;
        noteUnorderedInsert(pos);
    }
    // The new packet may close a gap: with 100 and 102 stored in stream mode, 101 makes all three
    // readable.
    extendReadable();
    return 0;
}

int CRcvBufferNew::appendPacket(CPoolUnit* unit)
{
    // The span never grows past the ring: a full buffer has no room.
    if (m_iSpan >= m_iRingSize - 1)
        return -3;
    // The position follows from the span alone; the packet's sequence number is not consulted.
    const int pos = endPos();
    ++m_iSpan;
    if (slot(pos).status != SLOT_EMPTY) {
        m_iFirstNonreadPos = incPos(pos);
        return -1;
    }
    m_pUnitPool->markTaken(unit);
    slot(pos).unit = unit;
    slot(pos).status = SLOT_AVAILABLE;
    addToCounts(1, int(unit->m_Packet.dataLength()));
    // Readable at once, without the message boundary check of extendReadable().
    m_iFirstNonreadPos = incPos(pos);
    return 0;
}

// Advances the in-order end packet by packet in stream mode and by whole messages in message mode.
// With the first and last packets of a three-packet message stored, it stays put until the middle
// one arrives, then moves by three.
void CRcvBufferNew::extendReadable()
{
    if (m_iSpan == 0)
        return;
    const int end = endPos();
    int p = m_iFirstNonreadPos;
    while (p != end && slot(p).unit && slot(p).status == SLOT_AVAILABLE) {
        if (m_bMessageMode && !(packetAt(p).boundaryFlags() & PB_FIRST))
            break;
        const int before = m_iFirstNonreadPos;
        for (int i = p; i != end && slot(i).unit; i = incPos(i)) {
            if (!m_bMessageMode || (packetAt(i).boundaryFlags() & PB_LAST)) {
                m_iFirstNonreadPos = incPos(i);
                break;
            }
        }
        // No progress means the message is still incomplete; without this exit the outer loop
        // would repeat forever.
        if (m_iFirstNonreadPos == before)
            break;
        p = m_iFirstNonreadPos;
    }
}

int CRcvBufferNew::scanNotInOrderMessage(int from, int32_t msgno, bool right) const
{
    // Right: towards the last stored position for PB_LAST; left: towards
    // the start for PB_FIRST. Every packet on the way must be of msgno.
    const int stop = right ? lastPos() : m_iStartPos;
    const int wanted = right ? PB_LAST : PB_FIRST;
    int pos = from;
    // The starting packet itself is not examined, so callers test its own boundary flag
    // beforehand.
    while (pos != stop) {
        pos = right ? incPos(pos) : decPos(pos);
        const Slot& s = slot(pos);
        if (!s.unit)
            return -1;
        const CSrtPacket& p = s.unit->m_Packet;
        if (msgNoOf(p) != msgno) {
            LOGC(brlog.Error, "Missing " << (right ? "PB_LAST" : "PB_FIRST") << " packet for msgNo " << msgno);
            return -1;
        }
        if (p.boundaryFlags() & wanted)
            return pos;
    }
    return -1;
}

void CRcvBufferNew::noteUnorderedInsert(int pos)
{
    // A message already known to be readable is kept; a new search matters only once it has been
    // taken or dropped.
    if (m_iUnorderedCount == 0 || m_iFirstUnorderedPos >= 0)
        return;
    const CSrtPacket& p = packetAt(pos);
    const int32_t n = msgNoOf(p);
    // Both ends must be reachable without a gap. If positions 10 to 12 form one message and arrive
    // as 12, 10, 11, the first two scans fail, and the packet at 11 finds the end at 12 and the
    // start at 10.
    if (!(p.boundaryFlags() & PB_LAST) && scanNotInOrderMessage(pos, n, true) < 0)
        return;
    if (!(p.boundaryFlags() & PB_FIRST)) {
        pos = scanNotInOrderMessage(pos, n, false);
        if (pos < 0)
            return;
    }
    m_iFirstUnorderedPos = pos;
}

void CRcvBufferNew::findReadableUnordered()
{
    // Worth a scan only when nothing is readable in order, unordered packets are stored and no
    // complete message is known yet.
    if (m_iStartPos != m_iFirstNonreadPos || m_iUnorderedCount == 0 || m_iFirstUnorderedPos >= 0 || m_iSpan == 0)
        return;
    uint64_t remaining = m_iUnorderedCount;
    int32_t candMsg = -1;
    int candPos = -1;
    const int last = lastPos();
    const int end = endPos();
    for (int pos = m_iStartPos; pos != end; pos = incPos(pos)) {
        const Slot& s = slot(pos);
        // A gap or an in-order packet breaks the run, so the candidate message is given up.
        if (!s.unit || s.unit->m_Packet.msgInOrder()) {
            candMsg = -1;
            candPos = -1;
            continue;
        }
        const CSrtPacket& p = s.unit->m_Packet;
        if (p.boundaryFlags() & PB_FIRST) {
            candMsg = msgNoOf(p);
            candPos = pos;
        }
        if (msgNoOf(p) == candMsg) {
            if (p.boundaryFlags() & PB_LAST) {
                m_iFirstUnorderedPos = candPos;
                return;
            }
            if (pos == last)
                return;
        } else {
            candMsg = -1;
            candPos = -1;
        }
        // The packet just examined was the last unordered one, so the rest of the ring need not be
        // walked.
        if (remaining == 1)
            return;
        --remaining;
    }
}

void CRcvBufferNew::skipSpentSlots()
{
    // Slots read out of order or dropped hold their place until the start reaches them. Freeing
    // sets them to SLOT_EMPTY, which makes them usable again and ends the loop after one round at
    // most.
    while (slot(m_iStartPos).status == SLOT_READ || slot(m_iStartPos).status == SLOT_DROPPED) {
        m_iStartSeq = SeqNumber::next(m_iStartSeq);
        freeSlot(m_iStartPos);
        m_iStartPos = incPos(m_iStartPos);
        m_iSpan = std::max(m_iSpan - 1, 0);
    }
}

void CRcvBufferNew::repairFirstNonread()
{
    // Adding the ring size keeps the operand from going negative: in a ring of 8, start 6 and end
    // 1 give 3. If the start has overtaken the end, as with start 3 and end 2, the distance is 7;
    // when that exceeds the span, the end is pulled back to the start.
    const int d = (m_iFirstNonreadPos - m_iStartPos + m_iRingSize) % m_iRingSize;
    if (d > m_iSpan)
        m_iFirstNonreadPos = m_iStartPos;
}

int CRcvBufferNew::readMessage(char* data, size_t len, SRT_MSGCTRL* msgctrl)
{
    int readPos;
    bool rescan;
    // In-order data goes first; the known out-of-order message is used only when there is none.
    if (m_iStartPos == m_iFirstNonreadPos) {
        readPos = m_iFirstUnorderedPos;
        rescan = true;
        if (readPos < 0) {
            LOGC(brlog.Warn, "CRcvBufferNew.readMessage(): nothing to read. Ignored isRcvDataReady() result?");
            return 0;
        }
    } else {
        readPos = m_iStartPos;
        // The in-order message may also be the noted unordered one. Reading it clears that note,
        // so a new search is needed.
        rescan = m_iStartPos == m_iFirstUnorderedPos;
    }
    // Fixed before the loop, because m_iStartPos moves along with the reading.
    const bool fromStart = readPos == m_iStartPos;

    size_t copied = 0;
    size_t total = 0;
    int pkts = 0;
    int i = readPos;
    if (!slot(i).unit) {
        LOGC(brlog.Error, "CRcvBufferNew::readMessage(): null packet encountered.");
    } else {
        for (;;) {
            CSrtPacket& p = packetAt(i);
            const size_t pktsize = p.dataLength();
            // A message that does not fit is still consumed whole: two packets of 1316 bytes read
            // into 2000 copy 1316 and 684, and the remaining 632 are lost to the caller.
            const size_t n = std::min(len - copied, pktsize);
            if (n)
                memcpy(data + copied, p.payload(), n);
            copied += n;
            total += pktsize;
            ++pkts;
            if (tsbpd())
                updateTimeBase(p.timestampField());
            if (m_iUnorderedCount > 0 && !p.msgInOrder())
                --m_iUnorderedCount;
            // Boundary and sequence number are saved now because freeSlot() gives the unit back to
            // the pool before they are used again.
            const int boundary = p.boundaryFlags();
            const int32_t seq = p.m_iSeqNo;
            if (msgctrl) {
                if (boundary & PB_FIRST) {
                    msgctrl->pktseq = seq;
                    msgctrl->msgno = msgNoOf(p);
                }
                if (boundary & PB_LAST)
                    msgctrl->srctime = countMicroseconds(Duration(playTimeOf(p.timestampField()).sinceEpoch()));
            }
            freeSlot(i);
            if (fromStart) {
                m_iSpan = std::max(m_iSpan - 1, 0);
                m_iStartSeq = SeqNumber::next(seq);
                m_iStartPos = incPos(m_iStartPos);
            } else {
                // Keeps the position occupied, so a late copy is refused by insertPacket() and
                // skipSpentSlots() can pass over it.
                slot(i).status = SLOT_READ;
            }
            if (boundary & PB_LAST) {
                if (readPos == m_iFirstUnorderedPos)
                    m_iFirstUnorderedPos = -1;
                break;
            }
            i = incPos(i);
            if (!slot(i).unit) {
                LOGC(brlog.Error, "CRcvBufferNew::readMessage(): null packet encountered.");
                break;
            }
        }
    }

    addToCounts(-pkts, -int(total));
    if (!tsbpd() && rescan)
        findReadableUnordered();
    skipSpentSlots();
    // Has to follow the moves of the start, which may have gone past m_iFirstNonreadPos.
    repairFirstNonread();
    if (copied < total)
        LOGC(brlog.Error, "readMessage: small dst buffer, copied only " << copied << "/" << total << " bytes.");
    return int(copied);
}

int CRcvBufferNew::readBufferTo(int len, const Copier& copier)
{
    int p = m_iStartPos;
    const int stop = m_iFirstNonreadPos;
    // Taken once, so all packets of this call are judged against the same moment.
    const TimePoint now = tsbpd() ? SteadyClock::now() : TimePoint();
    int rest = len;
    int pkts = 0;
    if (len >= 1 && p != stop) {
        if (!slot(p).unit) {
            LOGC(brlog.Error, "readBufferTo: IPE: NULL unit found in file transmission");
            return -1;
        }
        for (;;) {
            CSrtPacket& pkt = packetAt(p);
            if (tsbpd()) {
                const TimePoint play = playTimeOf(pkt.timestampField());
                LOGC(brlog.Debug, "readBuffer: check if time to play:" << " NOW=" << formatTime(now)
                                                                        << " PKT TS=" << formatTime(play));
                // A packet not yet due ends the read, and it stays stored together with those
                // behind it.
                if (play > now)
                    break;
            }
            const int left = int(pkt.dataLength()) - m_iConsumed;
            // The packet holds more than is wanted, so it stays in its slot and m_iConsumed
            // remembers how far it was read. Reading 1000 bytes of a 1316-byte packet leaves 316,
            // which the next call takes first.
            if (left > rest) {
                if (copier(pkt.payload() + m_iConsumed, rest, len - rest)) {
                    m_iConsumed += rest;
                    rest = 0;
                }
                break;
            }
            // When the copier refuses, neither the slot nor m_iConsumed changes, so the next call
            // offers the same bytes again.
            if (!copier(pkt.payload() + m_iConsumed, left, len - rest))
                break;
            freeSlot(p);
            m_iSpan = std::max(m_iSpan - 1, 0);
            m_iConsumed = 0;
            m_iStartSeq = SeqNumber::next(m_iStartSeq);
            m_iStartPos = p = incPos(p);
            ++pkts;
            rest -= left;
            if (rest <= 0 || p == stop)
                break;
            if (!slot(p).unit) {
                LOGC(brlog.Error, "readBufferTo: IPE: NULL unit found in file transmission");
                return -1;
            }
        }
    }
    // Includes bytes of a partly read packet, while pkts counts only those read to their end.
    const int bytes = len - rest;
    addToCounts(-pkts, -bytes);
    repairFirstNonread();
    if (bytes == 0) {
        LOGC(brlog.Error, "readBufferTo: 0 bytes read. m_iStartPos=" << m_iStartPos
                                                                     << ", m_iFirstNonreadPos=" << m_iFirstNonreadPos);
        return 0;
    }
    return bytes;
}

int CRcvBufferNew::readBuffer(char* data, int len)
{
    return readBufferTo(len, [data](const char* src, int n, int offset) {
        memcpy(data + offset, src, size_t(n));
        return true;
    });
}

int CRcvBufferNew::readBufferToStream(std::ostream& out, int len)
{
    // The stream keeps its own position, so the offset is unused. A failed write returns false,
    // which leaves the packet in the buffer.
    return readBufferTo(len, [&out](const char* src, int n, int) {
        out.write(src, n);
        return !out.bad() && !out.fail();
    });
}

bool CRcvBufferNew::hasUnreadData() const
{
    return m_iStartPos != m_iFirstNonreadPos || (m_iUnorderedCount > 0 && m_iFirstUnorderedPos != -1);
}

bool CRcvBufferNew::isRcvDataReady(TimePoint now) const
{
    if (!tsbpd())
        return hasUnreadData();
    // With TSBPD a due time is not enough: the packet at the start must also be readable in order.
    if (m_iStartPos == m_iFirstNonreadPos)
        return false;
    return firstPacketInfo().tsbpd_time <= now;
}

int CRcvBufferNew::readableCount() const
{
    return (m_iFirstNonreadPos - m_iStartPos + m_iRingSize) % m_iRingSize;
}

std::pair<int32_t, int32_t> CRcvBufferNew::getAvailRange() const
{
    // The second number is exclusive: start 100 with 3 readable packets gives 100 and 103.
    return {m_iStartSeq, SeqNumber::add(m_iStartSeq, readableCount())};
}

int CRcvBufferNew::availableSlots(int32_t u) const
{
    // Puts the earlier number first for length(), whichever side of the start u lies on.
    if (SeqNumber::compare(m_iStartSeq, u) >= 0)
        return m_iRingSize - SeqNumber::length(u, m_iStartSeq);
    return m_iRingSize - SeqNumber::length(m_iStartSeq, u);
}

CRcvBufferNew::PacketInfo CRcvBufferNew::firstPacketInfo() const
{
    if (m_iSpan == 0)
        return PacketInfo();
    const int end = endPos();
    for (int pos = m_iStartPos; pos != end; pos = incPos(pos)) {
        const Slot& s = slot(pos);
        if (s.unit) {
            PacketInfo info;
            info.seqno = s.unit->m_Packet.m_iSeqNo;
            // True when positions before the first stored packet are vacant, for instance when the
            // start is missing and the next packet is there. An empty buffer gives seqno -1.
            info.seq_gap = pos != m_iStartPos;
            info.tsbpd_time = playTimeOf(s.unit->m_Packet.timestampField());
            return info;
        }
    }
    return PacketInfo();
}

void CRcvBufferNew::dropMessage(int32_t seqlo, int32_t seqhi, int32_t msgno)
{
    const int end = endPos();
    // A nonzero message number decides alone, and the sequence range is then ignored.
    if (msgno != 0) {
        for (int pos = m_iStartPos; pos != end; pos = incPos(pos)) {
            if (slot(pos).unit && msgNoOf(packetAt(pos)) == msgno) {
                removePacket(pos);
                // Set after removePacket(), which leaves the slot empty. The mark makes
                // insertPacket() turn down a late copy.
                slot(pos).status = SLOT_DROPPED;
            }
        }
        return;
    }
    const int hiOff = SeqNumber::offset(m_iStartSeq, seqhi);
    if (hiOff < 0)
        return;
    // Walk by offsets, bounded by the stored span, whatever range was asked.
    const int loOff = std::max(0, SeqNumber::offset(m_iStartSeq, seqlo));
    // With start 100 and span 5, a request for 98 to 110 is cut to offsets 0 to 4. Vacant
    // positions inside the range are marked dropped as well.
    const int lastOff = std::min(hiOff, m_iSpan - 1);
    for (int off = loOff; off <= lastOff; ++off) {
        const int pos = incPos(m_iStartPos, off);
        removePacket(pos);
        slot(pos).status = SLOT_DROPPED;
    }
    LOGC(brlog.Debug, "CRcvBufferNew.dropMessage(): [" << seqlo << "; " << seqhi << "].");
}

int CRcvBufferNew::discardUpTo(int32_t seqno)
{
    const int n = SeqNumber::offset(m_iStartSeq, seqno);
    if (n <= 0)
        return 0;
    m_iSpan = std::max(m_iSpan - n, 0);
    // A jump can exceed the ring. For n = 20 in a ring of 8, all 8 slots are cleared once and the
    // start moves by 20 % 8 = 4.
    const int clear = std::min(n, m_iRingSize);
    for (int i = 0; i < clear; ++i) {
        const int pos = incPos(m_iStartPos, i);
        removePacket(pos);
        slot(pos).status = SLOT_EMPTY;
    }
    m_iStartPos = incPos(m_iStartPos, n % m_iRingSize);
    m_iStartSeq = seqno;
    skipSpentSlots();
    // The old end may now lie behind the start, so readability is worked out anew from there.
    m_iFirstNonreadPos = m_iStartPos;
    extendReadable();
    // Counts sequence positions passed, gaps included, not packets freed.
    return n;
}

int CRcvBufferNew::timespanMs() const
{
    if (!tsbpd() || m_iSpan == 0)
        return 0;
    const int end = endPos();
    int first = -1;
    for (int pos = m_iStartPos; pos != end; pos = incPos(pos))
        if (slot(pos).unit) {
            first = pos;
            break;
        }
    if (first < 0 || !slot(lastPos()).unit)
        return 0;
    const TimePoint t0 = playTimeOf(slot(first).unit->m_Packet.timestampField());
    const TimePoint t1 = playTimeOf(slot(lastPos()).unit->m_Packet.timestampField());
    if (t1 < t0)
        return 0;
    // The added 1 lets a single stored packet report 1 ms, distinct from the 0 of an empty buffer.
    return int(countMilliseconds(t1 - t0)) + 1;
}

int CRcvBufferNew::getDataSizeState(int& w_bytes, int& w_timespanMs)
{
    // addToCounts() changes both totals under this lock, so bytes and packets belong to the same
    // moment.
    ScopedLock lock(m_CountLock);
    w_bytes = m_iByteCount;
    w_timespanMs = timespanMs();
    return m_iPacketCount;
}

int CRcvBufferNew::getAvgDataSize(int& w_bytes, int& w_timespanMs)
{
    w_bytes = int(std::lround(m_Averager.bytes()));
    w_timespanMs = int(std::lround(m_Averager.timespanMs()));
    return int(std::lround(m_Averager.packets()));
}

void CRcvBufferNew::updateAvgDataSize(TimePoint now)
{
    // Calls between sampling times return here, before the ring is walked for its timespan.
    if (!m_Averager.isDue(now))
        return;
    int bytes, span;
    const int pkts = getDataSizeState(bytes, span);
    m_Averager.update(now, pkts, bytes, span);
}

std::string CRcvBufferNew::fullnessStr(int32_t firstUnacked, TimePoint now) const
{
    std::ostringstream out;
    out << "Space avail " << availableSlots(firstUnacked) << "/" << m_iRingSize << " pkts. ";
    if (tsbpd() && m_iSpan > 0) {
        out << " (TSBPD ready in ";
        // Prints the time left until the first and last positions play, negative once overdue.
        // Either may hold no unit, hence the n/a.
        const Slot& s0 = slot(m_iStartPos);
        if (s0.unit)
            out << countMilliseconds(playTimeOf(s0.unit->m_Packet.timestampField()) - now);
        else
            out << "n/a";
        const Slot& sl = slot(lastPos());
        if (sl.unit)
            out << ":" << countMilliseconds(playTimeOf(sl.unit->m_Packet.timestampField()) - now) << " ms";
        else
            out << ":n/a ms";
        out << ". ";
    }
    out << "GETTIME_MONOTONIC drift " << (m_TimeBase.drift() / 1000) << " ms.";
    return out.str();
}
