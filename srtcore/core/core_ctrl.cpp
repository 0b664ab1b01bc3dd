// Control packets: sending (ACK layout, loss reports), dispatch and
// handling, and the connection timers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api.h"
#include "core.h"
#include "logging.h"
#include "queue.h"

using namespace srt::sync;
using namespace srt_logging;
using namespace srt;

namespace {
// Goes in word 8 of a full ACK and labels the range list that starts at word 10. A regular list is
// read only once the ACK number proves new, while a hole list is read even when the number
// repeats.
constexpr int ACK_RANGE_KIND_REGULAR = 21;
constexpr int ACK_RANGE_KIND_HOLE = 20;
// Caps the list at 256 words, so the largest ACK is 40 + 256 * 4 = 1064 bytes. The cut counts
// words, not ranges, and the reader drops a range start whose end word is absent.
constexpr int ACK_MAX_RANGE_WORDS = 256;

// (weight * average + sample) / total, in 64 bits: the peer's figures are
// any 32-bit values. Saturates to the int range.
int smoothed(int64_t average, int64_t sample, int weight, int total)
{
    // For example, smoothed(100000, 60000, 7, 8) gives (700000 + 60000) / 8 = 95000. The division
    // truncates, so a sample just above the average leaves it unchanged: 100 and 107 give 807 / 8
    // = 100.
    const int64_t v = (weight * average + sample) / total;
    return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
} // namespace

void CUDT::smoothRtt(int rtt)
{
    // The variance comes first because it needs the deviation from the old average. With an
    // average of 100000, a variance of 50000 and a sample of 60000, it becomes (150000 + 40000) /
    // 4 = 47500, and only then does the average move to 95000.
    m_iRTTVar = smoothed(m_iRTTVar.load(), std::abs(int64_t(rtt) - m_iSRTT.load()), 3, 4);
    m_iSRTT = smoothed(m_iSRTT.load(), rtt, 7, 8);
}

void CUDT::addressAndSend(CSrtPacket& pkt)
{
    pkt.m_iID = m_PeerID;
    // Microseconds since the connection started, cut to 32 bits, so the stamp wraps after about 71
    // minutes and must be compared with that in mind.
    pkt.m_iTimeStamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));
    m_pSndQueue->sendto(m_PeerAddr, pkt);
}

// The meaning of size depends on the type: 32-bit words for loss reports and link probes, bytes
// for the FECALTER pair, and for an ACK the value 4 selects the one-word light form. Types not
// listed here send nothing.
void CUDT::sendCtrl(int pkttype, const int32_t* lparam, void* rparam, int size)
{
    CSrtPacket ctrlpkt;
    const TimePoint now = SteadyClock::now();
    ctrlpkt.m_iTimeStamp = int32_t(countMicroseconds(now - m_tsStartTime));
    int nbsent = 0;
    switch (pkttype) {
    case UMSG_KEEPALIVE:
        ctrlpkt.pack(pkttype);
        break;
    case UMSG_ACK:
        nbsent = sendCtrlAck(ctrlpkt, size);
        // sendCtrlAck often decides that no ACK is needed and returns 0. The send time then stays
        // as it was, so the keepalive timer keeps running.
        if (nbsent)
            m_tsLastSndTime = now;
        return;
    case UMSG_LOSSREPORT: {
        std::vector<int32_t> words;
        // A caller can hand over a ready-made list, which is sent as it is. Without one, the
        // report is built from the receiver's loss list.
        if (rparam) {
            ctrlpkt.pack(pkttype, nullptr, rparam, size_t(size) * 4);
            ctrlpkt.m_iID = m_PeerID;
            nbsent = m_pSndQueue->sendto(m_PeerAddr, ctrlpkt);
            ScopedLock lk(m_StatsLock);
            m_stats.sentNAK.count();
        } else if (m_pRcvLossList && m_pRcvLossList->length() > 0) {
            int len = 0;
            {
                // The list is copied out under the lock and sent after it is released, so the
                // socket call does not hold up threads that update losses. The buffer has room for
                // at least two words, enough for one start and end pair.
                ScopedLock lk(m_RcvLossLock);
                words.resize(size_t(std::max(2, m_iMaxSRTPayloadSize / 4)));
                m_pRcvLossList->lossReportWords(words.data(), len, int(words.size()));
            }
            if (len > 0) {
                ctrlpkt.pack(pkttype, nullptr, words.data(), size_t(len) * 4);
                ctrlpkt.m_iID = m_PeerID;
                nbsent = m_pSndQueue->sendto(m_PeerAddr, ctrlpkt);
                ScopedLock lk(m_StatsLock);
                m_stats.sentNAK.count();
            }
        }
        // The interval is recomputed even when nothing was sent. An average of 100000 and a
        // variance of 50000 give 300000 microseconds, which congestion control may adjust before
        // the configured minimum is applied.
        int64_t nak = int64_t(m_iSRTT) + 4 * int64_t(m_iRTTVar);
        if (m_CongCtl.ready()) {
            int pktps = m_iDeliveryRate;
            nak = m_CongCtl->adjustNakPeriod(nak, pktps, uint64_t(m_pRcvLossList ? m_pRcvLossList->length() : 0));
        }
        m_tdNAKInterval = std::max(fromMicroseconds(nak), m_tdMinNakInterval.load());
        if (nbsent)
            m_tsLastSndTime = now;
        return;
    }
    case UMSG_SHUTDOWN:
        // A peer ID of zero means there is no peer socket to address, so no shutdown is sent.
        if (m_PeerID == 0)
            return;
        ctrlpkt.pack(pkttype);
        break;
    case UMSG_ACKACK:
    case UMSG_PEERERROR:
        // The value behind lparam travels in the packet's own argument field. For an ACKACK it is
        // the journal number of the ACK being answered.
        ctrlpkt.pack(pkttype, lparam);
        break;
    case UMSG_FECALTER:
    case UMSG_FECALTERACK:
        ctrlpkt.pack(pkttype, lparam, rparam, size_t(size));
        break;
    case UMSG_LINKPROBE:
        if (!rparam)
            return;
        ctrlpkt.pack(pkttype, nullptr, rparam, size_t(size) * 4);
        break;
    default:
        return;
    }
    ctrlpkt.m_iID = m_PeerID;
    nbsent = m_pSndQueue->sendto(m_PeerAddr, ctrlpkt);
    m_tsLastSndTime = now;
}

// Moves both receive marks to ack and returns the last sequence number before the end of the
// buffer's available range. sendCtrlAck calls it with m_RcvBufferLock held. A mismatch with the
// buffer is logged, but the marks stay moved.
int32_t CUDT::ackDataUpTo(int32_t ack)
{
    m_iRcvLastAck = ack;
    m_iRcvLastSkipAck = ack;
    const auto range = m_pRcvBuffer->getAvailRange();
    if (SeqNumber::compare(range.second, ack) < 0)
        LOGC(xtlog.Error, "IPE: Acknowledged seqno %" << ack << " outruns the RCV buffer state %" << range.first
                                                      << " - %" << range.second);
    return SeqNumber::prev(range.second);
}

// Picks the number to acknowledge, decides whether an ACK is worth sending, then builds and sends
// it. It returns the send result, or 0 when nothing went out. From the full-ACK path on,
// m_RcvBufferLock is held except while readers are being woken.
int CUDT::sendCtrlAck(CSrtPacket& ctrlpkt, int size)
{
    int32_t ack;
    bool lossEmpty;
    {
        ScopedLock lk(m_RcvLossLock);
        const int32_t first = m_pRcvLossList->firstLostSeq();
        lossEmpty = first == -1;
        // An ACK names the next packet expected. With packets received up to 105 and 103 missing,
        // it is 103; with no loss it is 106.
        ack = lossEmpty ? SeqNumber::next(m_iRcvCurrSeqNo) : first;
    }
    // The peer has already confirmed this very number and nothing is missing, so a further ACK
    // would tell it nothing.
    if (ack == m_iRcvLastAckAck && lossEmpty)
        return 0;
    // A light ACK is one word with no journal number. It does not move m_iRcvLastAck or enter
    // m_ACKWindow, so it draws no ACKACK and yields no round-trip sample.
    if (size == 4) {
        int32_t word = ack;
        ctrlpkt.pack(UMSG_ACK, nullptr, &word, 4);
        ctrlpkt.m_iID = m_PeerID;
        return m_pSndQueue->sendto(m_PeerAddr, ctrlpkt);
    }
    const TimePoint now = SteadyClock::now();
    UniqueLock bufLock(m_RcvBufferLock);
    std::vector<int32_t> ranges;
    bool hole = false;
    const int cmp = SeqNumber::compare(ack, m_iRcvLastAck);
    if (cmp > 0) {
        ackDataUpTo(ack);
        const bool ready = m_pRcvBuffer->isRcvDataReady(now);
        // The buffer lock must be released before m_RecvLock is taken below. processCtrlDropReq
        // takes m_RecvLock first and the buffer lock inside it, so holding them here in the
        // opposite order could deadlock.
        bufLock.unlock();
        // With TSBPD on, the delivery thread is woken, and only if it asked for it through
        // m_bTsbPdAckWakeup. Otherwise readers and pollers are told directly, provided the buffer
        // has data ready.
        if (m_bTsbPd) {
            ScopedLock rl(m_RecvLock);
            if (m_bTsbPdAckWakeup)
                m_RcvTsbPdCond.notifyOne();
        } else if (ready) {
            {
                ScopedLock rl(m_RecvLock);
                if (m_config.bBlockingRecv)
                    m_RecvDataCond.notifyOne();
            }
            CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, true);
            triggerGlobalEvent();
        }
        bufLock.lock();
        // The lock was dropped for the wake-ups, so the marks are compared afresh. If the peer has
        // confirmed this number by now, there is nothing left to send.
        if (SeqNumber::compare(m_iRcvLastAck, m_iRcvLastAckAck) <= 0)
            return 0;
    } else if (cmp == 0) {
        // The ACK number has not moved, so a gap is holding it back. A hole ACK can still tell the
        // sender which later packets arrived; the waiting time for it is one round trip, at most
        // 100 ms.
        const int64_t limit = std::min<int64_t>(m_iSRTT, 100000);
        int count = 0;
        {
            ScopedLock ll(m_RcvLossLock);
            m_pRcvLossList->getReceivedRanges(m_iRcvLastAck, m_iRcvCurrSeqNo, ranges, count);
        }
        bool due = false;
        if (!ranges.empty()) {
            // The first pass that sees ranges records how many packets lie beyond the gap, and
            // each full ACK resets the record to 0.
            if (int32_t(m_iAckHoleBaseline) <= 0)
                m_iAckHoleBaseline = uint32_t(count);
            // A hole ACK is due when both data directions have been quiet for the limit, or when
            // more than 50 further packets have arrived. With a baseline of 10, a count of 61
            // triggers it and 60 does not.
            due = (now >= m_tsLastSendDataTime + fromMicroseconds(limit) &&
                   now >= m_tsLastRecvDataTime + fromMicroseconds(limit)) ||
                  uint32_t(count) - m_iAckHoleBaseline > 50u;
        }
        if (due) {
            // Both times restart, so the next hole ACK triggered by silence has to wait for a full
            // limit again.
            m_tsLastSendDataTime = m_tsLastRecvDataTime = now;
            hole = true;
            ScopedLock sl(m_StatsLock);
            m_stats.ackHoleSent.count();
        } else {
            ranges.clear();
            // A repeat of data we acknowledged shows our ACK was lost: the
            // sender's window stays closed until an ACK gets through, so it
            // goes out now instead of after a round-trip time-out.
            if (!m_bPeerMissedAck.exchange(false)) {
                // Without that sign, the same number is repeated only after the average plus four
                // variances has passed since the last ACK that carried rates: 300000 microseconds
                // for 100000 and 50000.
                if (now - m_tsLastAckTime < fromMicroseconds(int64_t(m_iSRTT) + 4 * int64_t(m_iRTTVar)))
                    return 0;
                if (SeqNumber::compare(m_iRcvLastAck, m_iRcvLastAckAck) <= 0)
                    return 0;
            }
        }
    } else {
        LOGC(xtlog.Error, "sendCtrl(UMSG_ACK): IPE: curr %" << ack << " <% last %" << m_iRcvLastAck);
        return 0;
    }
    // A hole ACK already has its ranges. Any other ACK collects them here, after m_iRcvLastAck has
    // reached its final value, so that they start from the number being sent.
    if (!hole) {
        int count = 0;
        ScopedLock ll(m_RcvLossLock);
        m_pRcvLossList->getReceivedRanges(m_iRcvLastAck, m_iRcvCurrSeqNo, ranges, count);
    }
    m_iAckHoleBaseline = 0;
    // This journal number counts ACKs, not data packets. The peer echoes it in its ACKACK, which
    // lets two ACKs for the same sequence number be told apart.
    m_iAckSeqNo = AckNumber::next(m_iAckSeqNo);
    int32_t data[10 + ACK_MAX_RANGE_WORDS];
    data[0] = m_iRcvLastAck;
    data[1] = m_iSRTT;
    data[2] = m_iRTTVar;
    // The free receive buffer in packets, which becomes the sender's flow window. It is reported
    // as at least 2. The variant without locking is right here because bufLock is held.
    data[3] = std::max(2, getAvailRcvBufferSizeNoLock());
    size_t bytes = 16;
    // The four words above go out every time. Rates and ranges are added only when more than one
    // ACK interval has passed since they were last included, so closely spaced ACKs stay at 16
    // bytes.
    if (now - m_tsLastAckTime > m_tdACKInterval) {
        int byteps = 0;
        data[4] = m_RcvTimeWindow.getPktRcvSpeed(byteps);
        data[5] = m_RcvTimeWindow.getBandwidth();
        data[6] = 0;
        data[7] = byteps;
        bytes = 32;
        // The length must suit the peer's version: 36 bytes for 0x010002 and 24 for anything
        // older. A newer version, or one recorded as 0, gets 32 bytes, or the range list if there
        // is one; three range words make 40 + 12 = 52 bytes.
        if (m_uPeerSrtVersion == 0x010002) {
            data[8] = data[5] * m_iMaxSRTPayloadSize;
            bytes = 36;
        } else if (m_uPeerSrtVersion < 0x010002 && m_uPeerSrtVersion != 0) {
            bytes = 24;
        } else if (!ranges.empty()) {
            const int n = std::min<int>(int(ranges.size()), ACK_MAX_RANGE_WORDS);
            data[8] = hole ? ACK_RANGE_KIND_HOLE : ACK_RANGE_KIND_REGULAR;
            data[9] = n;
            memcpy(data + 10, ranges.data(), size_t(n) * 4);
            bytes = 40 + size_t(n) * 4;
        }
        m_tsLastAckTime = now;
    }
    ctrlpkt.pack(UMSG_ACK, &m_iAckSeqNo, data, bytes);
    ctrlpkt.m_iID = m_PeerID;
    ctrlpkt.m_iTimeStamp = int32_t(countMicroseconds(now - m_tsStartTime));
    const int res = m_pSndQueue->sendto(m_PeerAddr, ctrlpkt);
    // Remembers which sequence number the journal number stood for, so that processCtrlAckAck can
    // turn the echo into a round-trip time and a confirmed position.
    m_ACKWindow.store(m_iAckSeqNo, m_iRcvLastAck);
    ScopedLock lk(m_StatsLock);
    m_stats.sentACK.count();
    return res;
}

void CUDT::processCtrl(const CSrtPacket& ctrlpkt)
{
    // Every control packet counts as a sign of life before its type is looked at. That is why a
    // keepalive needs no handling of its own below: resetting these two values is what holds off
    // checkExpTimer.
    m_iEXPCount = 1;
    const TimePoint now = SteadyClock::now();
    m_tsLastRspTime = now;
    LOGC(inlog.Debug, logPrefix() << "incoming UMSG:" << ctrlpkt.ctrlType() << " ("
                                  << controlTypeName(ctrlpkt.ctrlType(), ctrlpkt.ctrlSubtype())
                                  << ") socket=%" << ctrlpkt.m_iID);
    switch (ctrlpkt.ctrlType()) {
    case UMSG_HANDSHAKE:
        processCtrlHandshake(ctrlpkt);
        break;
    case UMSG_KEEPALIVE:
        break;
    case UMSG_ACK:
        processCtrlAck(ctrlpkt, now);
        break;
    case UMSG_LOSSREPORT:
        processCtrlLossReport(ctrlpkt);
        break;
    case UMSG_CGWARNING:
        // Stretches the gap between sent packets by one eighth, for example from 800 to 900 units.
        // The multiplication comes before the division to keep the precision.
        m_tdSendInterval = m_tdSendInterval.load() * 1125 / 1000;
        break;
    case UMSG_SHUTDOWN:
        if (m_config.iUdpPassthrough != 1)
            processCtrlShutdown();
        break;
    case UMSG_ACKACK:
        processCtrlAckAck(ctrlpkt, now);
        break;
    case UMSG_DROPREQ:
        processCtrlDropReq(ctrlpkt);
        break;
    case UMSG_PEERERROR:
        m_bPeerHealth = false;
        break;
    case UMSG_LINKPROBE:
        replyLinkProbe(ctrlpkt);
        break;
    case UMSG_FECALTER:
        processCtrlFecAlter(ctrlpkt);
        break;
    case UMSG_FECALTERACK:
        processCtrlFecAlterAck(ctrlpkt);
        break;
    case UMSG_EXT:
        processCtrlUserDefined(ctrlpkt);
        break;
    default:
        break;
    }
}

// Answers a handshake that arrives on a socket already set up, which happens when the peer did not
// get the earlier reply. A payload that does not parse is dropped without an answer.
void CUDT::processCtrlHandshake(const CSrtPacket& ctrlpkt)
{
    CHandshakeRecord req;
    if (req.loadFrom(ctrlpkt.payload(), ctrlpkt.dataLength()) != 0)
        return;
    LOGC(inlog.Debug, "processCtrl: got HS: " << req.show());
    // A repeated handshake on a connected socket reads and rewrites options
    // that setOpt may change at the same time.
    ScopedLock cg(m_ConnectionLock);
    // An agreement is not answered, even in rendezvous mode. Since this side replies to a
    // rendezvous peer with an agreement, answering those too would keep both ends replying to each
    // other.
    if (!(req.m_iReqType > 0 || (m_config.bRendezvousMode && req.m_iReqType != URQ_AGREEMENT))) {
        LOGC(inlog.Debug, "processCtrl: ... not INDUCTION, not ERROR, not rendezvous - IGNORED.");
        return;
    }
    CHandshakeRecord initdata;
    initdata.m_iISN = m_iISN;
    initdata.m_iMSS = m_config.iSegmentSize;
    initdata.m_iFlightFlagSize = m_config.iFlowWindow;
    initdata.m_iReqType = m_config.bRendezvousMode ? URQ_AGREEMENT : URQ_CONCLUSION;
    initdata.m_iID = m_SocketID;
    uint32_t kmdata[26];
    size_t kmdatasize = 26;
    if (req.m_iVersion > 4) {
        initdata.m_iVersion = 5;
        if (m_ConnRes.m_iType & 0xFFFF) {
            if (!interpretSrtHandshake(req, ctrlpkt, kmdata, &kmdatasize)) {
                // A failed negotiation still gets a reply: version 0 and a request type in the
                // failure range carry the rejection code to the peer.
                initdata.m_iVersion = 0;
                m_RejectReason = 4;
                initdata.m_iReqType = URQ_FAILURE_TYPES + 4;
                initdata.m_extension = false;
            } else {
                // Only a conclusion carries extensions. The agreement used in rendezvous mode goes
                // without them.
                initdata.m_extension = initdata.m_iReqType == URQ_CONCLUSION;
            }
        } else {
            initdata.m_extension = false;
        }
    } else {
        initdata.m_iVersion = 4;
        kmdatasize = 0;
        initdata.m_extension = false;
    }
    CSrtPacket response;
    response.pack(UMSG_HANDSHAKE);
    response.allocateData(size_t(CUDTUnited::MAX_UNIT_PAYLOAD));
    response.setDataLength(size_t(m_iMaxSRTPayloadSize));
    // When the reply cannot be built, nothing is sent and the send time stays untouched.
    if (createSrtHandshake(SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, kmdatasize, response, initdata)) {
        addressAndSend(response);
        m_tsLastSndTime = SteadyClock::now();
    }
}

// Handles light, full and hole ACKs. Each valid one first frees the acknowledged send buffer. A
// light ACK then only adjusts the window, while the others are answered with an ACKACK and may
// update round-trip time, rates and congestion control.
void CUDT::processCtrlAck(const CSrtPacket& ctrlpkt, const TimePoint& currtime)
{
    const size_t len = ctrlpkt.dataLength();
    if (len < 4)
        return;
    const auto* words = reinterpret_cast<const int32_t*>(ctrlpkt.payload());
    const int32_t ack = words[0];
    if (ack < 0) {
        LOGC(inlog.Error, "ACK: IPE/EPE: received invalid ACK value: " << ack << " (IGNORED)");
        return;
    }
    // An ACK must never cover what was not sent: it would release send-buffer
    // space that holds unacknowledged data.
    if (SeqNumber::compare(ack, SeqNumber::next(m_iSndCurrSeqNo)) > 0) {
        LOGC(inlog.Error, "ATTACK/IPE: incoming ack seq " << ack << " exceeds current " << m_iSndCurrSeqNo << " by "
                                                          << SeqNumber::offset(m_iSndCurrSeqNo, ack) - 1 << "!");
        m_bBroken = true;
        m_iBrokenCounter = 0;
        return;
    }
    updateSndLossListOnACK(ack);
    if (len == 4) {
        ScopedLock lk(m_RecvAckLock);
        if (SeqNumber::compare(ack, m_iSndLastAck) >= 0) {
            // A light ACK does not say how much buffer is free, so the newly acknowledged packets
            // are assumed to still occupy it. With a window of 100, moving from 500 to 510 leaves
            // 90 until a full ACK brings the real figure.
            m_iFlowWindowSize = m_iFlowWindowSize - SeqNumber::offset(m_iSndLastAck, ack);
            m_iSndLastAck = ack;
            m_tsLastRspAckTime = currtime;
            m_iReXmitCount = 1;
            m_tsLastAckRecvUs = currtime.sinceEpoch();
        }
        return;
    }
    const size_t nwords = len / 4;
    const bool isHole = nwords >= 10 && words[8] == ACK_RANGE_KIND_HOLE;
    auto applyRanges = [&] {
        if (nwords < 10 || (words[8] != ACK_RANGE_KIND_HOLE && words[8] != ACK_RANGE_KIND_REGULAR) || words[9] <= 0)
            return;
        // The count claimed in word 9 is limited to the words that actually arrived, so the loop
        // stays inside the payload.
        const size_t end = std::min(nwords, size_t(10) + size_t(words[9]));
        auto mark = [&](int32_t s) {
            // Flags are indexed from the oldest packet still in the send buffer. A negative offset
            // means the packet is already acknowledged and gone. checkRexmitTimer later skips
            // packets whose flag is set.
            const int off = SeqNumber::offset(m_iSndLastDataAck, s);
            if (off >= 0 && m_pSndBuffer->getDataRexmitFlag(off) == 0)
                m_pSndBuffer->setDataRexmitFlag(off, 1);
        };
        for (size_t i = 10; i < end; ++i) {
            const int32_t w = words[i];
            // A word with the top bit set starts a range and the next word ends it; a plain word
            // is a single packet. So 0x80000064 followed by 105 marks packets 100 to 105, six in
            // all.
            if (w < 0) {
                if (i + 1 >= end)
                    break;
                const int32_t lo = w & 0x7FFFFFFF;
                const int32_t hi = words[++i];
                if (hi < 0 || SeqNumber::compare(hi, lo) < 0)
                    continue;
                const int n = SeqNumber::length(lo, hi);
                // More packets than the send buffer can hold cannot be a real range. Skipping it
                // also bounds the marking loop.
                if (n > m_config.iSndBufPkts)
                    continue;
                for (int k = 0; k < n; ++k)
                    mark(SeqNumber::add(lo, k));
            } else {
                mark(w);
            }
        }
    };
    // Hole ranges are applied before the duplicate test further down, because a hole ACK normally
    // repeats a known number. Regular ranges wait until that test has passed.
    if (isHole)
        applyRanges();
    const int32_t journal = ctrlpkt.ctrlArg();
    // ACKACKs are limited to one per COMM_SYN_INTERVAL_US. A repeat of the last answered journal
    // number is answered at once regardless, since the peer may have missed the first reply.
    if (currtime - m_SndLastAck2Time > fromMicroseconds(COMM_SYN_INTERVAL_US) || journal == m_iSndLastAck2) {
        sendCtrl(UMSG_ACKACK, &journal);
        m_iSndLastAck2 = journal;
        m_SndLastAck2Time = currtime;
    }
    {
        ScopedLock lk(m_RecvAckLock);
        // An ACK that was overtaken on the way must not bring back an old window. An equal number
        // is accepted because its window figure may be newer.
        if (SeqNumber::compare(ack, m_iSndLastAck) >= 0) {
            // The peer's free buffer; a negative claim means none (and would
            // make the light ACKs' window arithmetic overflow).
            if (nwords >= 4)
                m_iFlowWindowSize = std::max(words[3], 0);
            m_iSndLastAck = ack;
            m_tsLastRspAckTime = currtime;
            m_iReXmitCount = 1;
        }
        // A repeated full ACK stops here, so its round-trip and rate figures are not averaged in
        // twice. A hole ACK goes on for its round-trip figures.
        if (SeqNumber::compare(ack, m_iSndLastFullAck) <= 0 && !isHole)
            return;
        if (SeqNumber::compare(ack, m_iSndLastFullAck) > 0)
            m_iSndLastFullAck = ack;
    }
    if (nwords < 4) {
        LOGC(inlog.Error, "Invalid ACK size " << nwords << " fields - less than minimum required!");
        return;
    }
    const int rtt = words[1];
    const int rttvar = words[2];
    // The pair is ignored if the average is exactly 100000, if the variance is exactly 50000, or
    // if the average is not positive.
    if (rtt != 100000 && rttvar != 50000 && rtt > 0) {
        // The peer sends an average it has already smoothed. It is blended into the local one only
        // when m_bDataReceived is set and an estimate exists; otherwise it replaces the local
        // values outright.
        if (m_bIsFirstRTTReceived && m_bDataReceived) {
            smoothRtt(rtt);
        } else {
            m_iSRTT = rtt;
            m_iRTTVar = std::max(rttvar, 0);
            m_bIsFirstRTTReceived = true;
        }
    }
    if (isHole) {
        ScopedLock lk(m_StatsLock);
        m_stats.ackHoleRecv.count();
        return;
    }
    if (nwords > 4) {
        m_iBandwidth = smoothed(m_iBandwidth.load(), nwords > 5 ? words[5] : 0, 7, 8);
        m_iDeliveryRate = smoothed(m_iDeliveryRate.load(), words[4], 7, 8);
        // ACKs too short to hold a byte rate get an estimate: 1000 packets per second with a
        // payload size of 1456 count as 1456000 bytes per second.
        const int64_t b = nwords > 7 ? words[7] : int64_t(words[4]) * m_iMaxSRTPayloadSize;
        m_iByteDeliveryRate = smoothed(m_iByteDeliveryRate.load(), b, 7, 8);
        applyRanges();
    }
    checkSndTimers();
    updateCC(TEV_ACK, TransmissionEventArg::ofAck(ack));
    ScopedLock lk(m_StatsLock);
    m_stats.recvACK.count();
    m_tsLastAckRecvUs = currtime.sinceEpoch();
}

void CUDT::updateSndLossListOnACK(int32_t ackdata_seqno)
{
    {
        ScopedLock lk(m_RecvAckLock);
        // The offset is the number of newly acknowledged packets: from 500 to 510 it is 10. Zero
        // or less means an old or repeated ACK, with nothing to free and nobody to wake.
        const int offset = SeqNumber::offset(m_iSndLastDataAck, ackdata_seqno);
        if (offset <= 0)
            return;
        // The mark, the loss list and the buffer move together under one lock. checkRexmitTimer
        // computes buffer offsets from this mark under the same lock, and would look at the wrong
        // packets if it saw only one of them moved.
        m_iSndLastDataAck = ackdata_seqno;
        m_pSndLossList->removeThrough(SeqNumber::prev(ackdata_seqno));
        m_pSndBuffer->ackPackets(offset);
        raiseWriteReady();
        triggerGlobalEvent();
    }
    m_pSndQueue->schedule().update(this, false, SteadyClock::now());
    {
        // A blocking sender waits for this room. Woken whatever the socket's
        // sending mode: the mode is the application's to change at any time
        // (a close switches it), so this worker does not read it.
        ScopedLock lk(m_SendBlockLock);
        m_SendBlockCond.notifyAll();
    }
    const TimePoint now = SteadyClock::now();
    ScopedLock sl(m_StatsLock);
    // The first call only sets the reference point. Later calls add the time since the previous
    // one to both the resettable and the total figure.
    if (!m_stats.sndDurationRef.isZero()) {
        const int64_t us = countMicroseconds(now - m_stats.sndDurationRef);
        m_stats.sndDurationUs += us;
        m_stats.sndDurationTotalUs += us;
    }
    m_stats.sndDurationRef = now;
}

void CUDT::raiseWriteReady()
{
    CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
}

void CUDT::processCtrlAckAck(const CSrtPacket& ctrlpkt, const TimePoint& tsArrival)
{
    int32_t ack = 0;
    // Looks up the journal number stored by sendCtrlAck and measures the time until this echo. A
    // result of -1 means the number is not in the window, so there is nothing to learn from the
    // packet.
    const int rtt = m_ACKWindow.acknowledge(ctrlpkt.ctrlArg(), ack, tsArrival);
    if (rtt == -1)
        return;
    if (rtt <= 0) {
        LOGC(inlog.Error, "IPE: invalid RTT estimate " << rtt << ", possible time shift. Clock: GETTIME_MONOTONIC");
        return;
    }
    if (m_bIsFirstRTTReceived) {
        smoothRtt(rtt);
    } else {
        m_iSRTT = rtt;
        // The first sample has nothing to be compared with, so half of it serves as the variance:
        // 40000 gives 20000.
        m_iRTTVar = rtt / 2;
        m_bIsFirstRTTReceived = true;
    }
    updateCC(TEV_ACKACK, TransmissionEventArg::ofAck(ack));
    if (m_config.bDriftTracking && m_bTsbPd) {
        ScopedLock lk(m_RcvBufferLock);
        m_pRcvBuffer->addDriftSample(ctrlpkt.timestampField(), rtt);
    }
    // Moves forward only, so a late ACKACK for an older ACK cannot undo a newer confirmation.
    // sendCtrlAck relies on this mark to stop repeating itself.
    if (SeqNumber::compare(ack, m_iRcvLastAckAck) > 0)
        m_iRcvLastAckAck = ack;
}

// Puts the reported packets on the send loss list for retransmission. It uses the same word
// encoding as the ACK ranges. Parsing stops at the first impossible entry and the connection is
// then broken; entries before it stay on the list and in the statistics.
void CUDT::processCtrlLossReport(const CSrtPacket& ctrlpkt)
{
    const auto* losslist = reinterpret_cast<const int32_t*>(ctrlpkt.payload());
    const size_t losslist_len = ctrlpkt.dataLength() / 4;
    bool secure = true;
    int32_t wrong = -1;
    int added = 0;
    {
        ScopedLock lk(m_RecvAckLock);
        for (size_t i = 0; i < losslist_len; ++i) {
            if (losslist[i] < 0) {
                const int32_t lo = losslist[i] & 0x7FFFFFFF;
                if (i + 1 >= losslist_len) {
                    secure = false;
                    wrong = lo;
                    break;
                }
                const int32_t hi = losslist[++i];
                if (hi < 0 || SeqNumber::compare(lo, hi) > 0 || SeqNumber::compare(hi, m_iSndCurrSeqNo) > 0) {
                    LOGC(inlog.Warn, "rcv LOSSREPORT rng " << lo << " - " << hi << " with last sent "
                                                           << m_iSndCurrSeqNo << " - DISCARDING");
                    secure = false;
                    wrong = hi;
                    break;
                }
                // Packets below the last ACK need no resending, so a range is trimmed to start
                // there. With a last ACK of 200, a report of 190 to 210 inserts 200 to 210, and
                // one ending at 199 inserts nothing.
                if (SeqNumber::compare(lo, m_iSndLastAck) >= 0)
                    added += m_pSndLossList->insert(lo, hi);
                else if (SeqNumber::compare(hi, m_iSndLastAck) >= 0)
                    added += m_pSndLossList->insert(m_iSndLastAck, hi);
            } else {
                const int32_t s = losslist[i];
                if (SeqNumber::compare(s, m_iSndLastAck) < 0)
                    continue;
                if (SeqNumber::compare(s, m_iSndCurrSeqNo) > 0) {
                    LOGC(inlog.Warn, "rcv LOSSREPORT pkt %" << s << " with last sent %" << m_iSndCurrSeqNo
                                                            << " - DISCARDING");
                    secure = false;
                    wrong = s;
                    break;
                }
                added += m_pSndLossList->insert(s, s);
            }
        }
    }
    {
        ScopedLock lk(m_StatsLock);
        m_stats.lossReported.count(added);
    }
    if (ctrlpkt.msgSeq(m_bPeerRexmitFlag) == 0)
        updateCC(TEV_LOSSREPORT, TransmissionEventArg::ofArray(losslist, losslist_len));
    // The break is left until here so that it happens after m_RecvAckLock has been released.
    if (!secure) {
        LOGC(inlog.Warn, "out-of-band LOSSREPORT received; BUG or ATTACK - last sent %" << m_iSndCurrSeqNo
                                                                                       << " vs loss %" << wrong);
        m_bBroken = true;
        m_iBrokenCounter = 0;
        return;
    }
    m_pSndQueue->schedule().update(this, true, SteadyClock::now());
    ScopedLock lk(m_StatsLock);
    m_stats.recvNAK.count();
}

void CUDT::processCtrlDropReq(const CSrtPacket& ctrlpkt)
{
    if (ctrlpkt.dataLength() < 8)
        return;
    const auto* dropdata = reinterpret_cast<const int32_t*>(ctrlpkt.payload());
    const int32_t first = dropdata[0];
    const int32_t last = dropdata[1];
    // A range must be in order and fit the receive buffer; anything else would
    // walk the whole sequence space on this worker.
    if (first < 0 || last < 0 || SeqNumber::compare(first, last) > 0 ||
        SeqNumber::length(first, last) > m_config.iRcvBufPkts) {
        LOGC(inlog.Warn, "DROPREQ: invalid range %" << first << "-%" << last << " - IGNORED");
        return;
    }
    {
        // Lock order is m_RecvLock first, then the buffer lock. The wake-up is sent while
        // m_RecvLock is still held, so a waiting delivery thread cannot miss it between its check
        // and its wait.
        UniqueLock rl(m_RecvLock);
        {
            ScopedLock bl(m_RcvBufferLock);
            m_pRcvBuffer->dropMessage(first, last, ctrlpkt.msgSeq(m_bPeerRexmitFlag));
        }
        if (m_bTsbPd)
            m_RcvTsbPdCond.notifyOne();
    }
    dropFromLossLists(first, last);
    // The newest received number advances only if the dropped range joins on to it. At 100,
    // dropping 101 to 105 moves it to 105. Dropping 103 to 105 leaves it, because 101 and 102
    // would otherwise be passed over without being noted as lost.
    if (SeqNumber::compare(first, SeqNumber::next(m_iRcvCurrSeqNo)) <= 0 &&
        SeqNumber::compare(last, m_iRcvCurrSeqNo) > 0) {
        LOGC(inlog.Debug, "DROPREQ: dropping %" << first << "-" << last << " <-- set as current seq");
        m_iRcvCurrSeqNo = last;
    }
}

void CUDT::processCtrlShutdown()
{
    m_bShutdown = true;
    LOGC(inlog.Debug, "processCtrlShutdown close");
    breakConnection(60);
}

// The local side of a close. The peer is told first, then the flags are set, and only then are
// waiting threads woken, so that they find the socket already broken.
void CUDT::processClose()
{
    sendCtrl(UMSG_SHUTDOWN);
    m_bShutdown = true;
    m_bClosing = true;
    m_bBroken = true;
    m_iBrokenCounter = 60;
    if (m_bTsbPd) {
        ScopedLock rl(m_RecvLock);
        m_RcvTsbPdCond.notifyAll();
    }
    releaseSynch();
    CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
    triggerGlobalEvent();
}

void CUDT::breakConnection(int brokenCounter)
{
    // Broken before closing: a reader that wakes on either flag and reports
    // the end of the stream must find the socket broken when it asks.
    m_bBroken = true;
    m_bClosing = true;
    m_iBrokenCounter = brokenCounter;
    updateBrokenConnection();
    invokeConnectCallback(2001);
}

void CUDT::breakAfterStepFailures(const char* thread)
{
    LOGC(smlog.Error, thread << ": " << logPrefix() << " steps failed " << srt::kStepFailureLimit << " times in a row or "
                             << srt::kStepFailureWindowLimit << " times within "
                             << srt::sync::countMilliseconds(srt::kStepFailureWindow)
                             << " ms - BREAKING the connection");
    breakConnection(30);
}

void CUDT::updateBrokenConnection()
{
    m_bClosing = true;
    releaseSynch();
    // All three events are raised so that a poller waiting for any one of them returns and notices
    // the break.
    CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR,
                                                 true);
    triggerGlobalEvent();
}

// ------------------------------------------------------------------ timers

int CUDT::checkACKTimer(const TimePoint& currtime)
{
    const int32_t every = m_CongCtl.ready() ? m_CongCtl->ackEveryPackets() : 0;
    if (currtime < m_tsNextACKTime && (every < 1 || m_iPktCount < every)) {
        // Between full ACKs, light ones go out at one, two, three and more multiples of
        // SELF_CLOCK_INTERVAL packets. The multiplier goes back to 1 at each full step, together
        // with the packet count.
        if (m_iPktCount >= SELF_CLOCK_INTERVAL * m_iLightACKCount) {
            sendCtrl(UMSG_ACK, nullptr, nullptr, 4);
            ++m_iLightACKCount;
            return 2;
        }
        return 0;
    }
    sendCtrl(UMSG_ACK);
    const int32_t ackUs = m_CongCtl.ready() ? m_CongCtl->ackIntervalUs() : 0;
    m_tsNextACKTime = currtime + (ackUs > 0 ? fromMicroseconds(ackUs) : m_tdACKInterval.load());
    m_iPktCount = 0;
    m_iLightACKCount = 1;
    return 1;
}

int CUDT::checkNAKTimer(const TimePoint& currtime)
{
    if (!m_config.bPeriodicNak || m_iFilterArqLevel != 2)
        return 0;
    if (currtime <= m_tsNextNAKTime)
        return 0;
    int report = 0;
    if (m_pRcvLossList->length() > 0) {
        sendCtrl(UMSG_LOSSREPORT);
        report = 4;
    }
    // Read after sendCtrl on purpose, as sending the report has just recomputed the interval.
    m_tsNextNAKTime = currtime + m_tdNAKInterval;
    return report;
}

bool CUDT::checkExpTimer(const TimePoint& currtime, int)
{
    TimePoint next_exp_time;
    const int32_t rto = m_CongCtl.ready() ? m_CongCtl->rtoOverrideUs() : 0;
    if (rto) {
        next_exp_time = m_tsLastRspTime + fromMicroseconds(rto);
    } else {
        // Each expiry without a response raises the count and so lengthens the wait, which is
        // measured from the last response. At a count of 1, an average of 100000 and a variance of
        // 50000 give 300000 plus the fixed interval, unless the minimum is larger.
        const int64_t a = int64_t(m_iEXPCount) * (int64_t(m_iSRTT) + 4 * int64_t(m_iRTTVar)) + COMM_SYN_INTERVAL_US;
        const int64_t b = int64_t(m_iEXPCount) * countMicroseconds(m_tdMinExpInterval);
        next_exp_time = m_tsLastRspTime + fromMicroseconds(std::max(a, b));
    }
    if (currtime <= next_exp_time)
        return false;
    const int64_t idleUs = int64_t(m_config.iIdleLimitMs) * 1000;
    // Both conditions must hold: more than 16 on the expiry count and a silence longer than the
    // idle limit. A single control packet sets the count back to 1.
    if (m_iEXPCount > 16 && countMicroseconds(currtime - m_tsLastRspTime) > idleUs) {
        LOGC(xtlog.Note, "CONNECTION EXPIRED after " << countMilliseconds(currtime - m_tsLastRspTime) << "ms @"
                                                     << m_SocketID);
        m_pSndQueue->schedule().update(this, true, currtime);
        breakConnection(30);
        return true;
    }
    ++m_iEXPCount;
    return false;
}

void CUDT::checkRexmitTimer(const TimePoint& currtime)
{
    const int64_t interval =
        4 * (int64_t(m_iSRTT) + 4 * int64_t(m_iRTTVar) + 20000) * m_iReXmitCount + COMM_SYN_INTERVAL_US;
    if (currtime <= m_tsLastRspAckTime + fromMicroseconds(interval) || m_pSndBuffer->getPacketCount() == 0)
        return;
    const int method = m_CongCtl->retransmitMode();
    // Periodic loss reports only cover gaps the receiver has seen: a lost
    // tail stays unknown to it. Without the too-late drop nothing else would
    // ever move the sender on, so the timer then retransmits as well.
    if (method == 1 && m_bPeerNakReport && m_bPeerTLPktDrop)
        return;
    int inserted = 0;
    {
        ScopedLock lk(m_RecvAckLock);
        const int32_t from = m_iSndLastAck;
        const int32_t to = m_iSndCurrSeqNo;
        const int span = SeqNumber::compare(to, from) >= 0 ? SeqNumber::length(from, to) : 0;
        // Mode 1 adds unacknowledged packets whatever is already queued. Other modes do so only
        // when the loss list is empty, leaving pending retransmissions to finish first.
        if (span > 0 && (method == 1 || m_pSndLossList->length() == 0)) {
            int32_t runStart = -1;
            int32_t s = from;
            // Collects runs of packets not flagged as received. From 10 to 15 with 12 and 13
            // flagged, it inserts 10 to 11 inside the loop and 14 to 15 after it, since the last
            // run has no flagged packet to close it.
            for (int i = 0; i < span; ++i, s = SeqNumber::next(s)) {
                const int off = SeqNumber::offset(m_iSndLastDataAck, s);
                const bool received = off >= 0 && m_pSndBuffer->getDataRexmitFlag(off) != 0;
                if (!received && runStart == -1)
                    runStart = s;
                if (received && runStart != -1) {
                    inserted += m_pSndLossList->insert(runStart, SeqNumber::prev(s));
                    runStart = -1;
                }
            }
            if (runStart != -1)
                inserted += m_pSndLossList->insert(runStart, to);
        }
    }
    ++m_iReXmitCount;
    {
        ScopedLock lk(m_StatsLock);
        m_stats.timerLoss.count(inserted);
    }
    checkSndTimers();
    updateCC(TEV_CHECKTIMER, TransmissionEventArg::ofStage(method == 1 ? 1 : 2));
    m_pSndQueue->schedule().update(this, true, currtime);
}

void CUDT::checkTimers()
{
    if (!m_CongCtl.ready() || !m_pRcvLossList)
        return;
    updateCC(TEV_CHECKTIMER, TransmissionEventArg::ofStage(0));
    const TimePoint now = SteadyClock::now();
    resendFecAlter(now);
    // The single bar makes both timers run; a logical or would skip the loss report whenever an
    // ACK was sent. The return values use separate bits, so they combine without clashing.
    const int bits = checkACKTimer(now) | checkNAKTimer(now);
    // An expired connection has already been torn down, so no retransmission or keepalive may
    // follow.
    if (checkExpTimer(now, bits))
        return;
    checkRexmitTimer(now);
    // Checked last, because an ACK or loss report sent above has already refreshed the send time
    // and makes a keepalive unnecessary.
    if (now > m_tsLastSndTime + fromMicroseconds(COMM_KEEPALIVE_PERIOD_US)) {
        sendCtrl(UMSG_KEEPALIVE);
        LOGC(xtlog.Debug, "KEEPALIVE");
    }
}

// Drops packets too old to be useful to the peer and returns true if the send buffer is running
// late. It throws when the peer allows such drops but the socket is not in message mode.
bool CUDT::checkNeedDrop()
{
    if (!m_bPeerTLPktDrop)
        return false;
    if (!m_config.bMessageMode) {
        LOGC(aslog.Error, "The SRTO_TLPKTDROP flag can only be used with message API.");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }
    int bytes = 0, timespan = 0;
    m_pSndBuffer->getBufferState(bytes, timespan);
    const int extraDropDelayMs = m_config.iExtraDropDelayMs;
    if (extraDropDelayMs >= 0) {
        // The limit is at least 1020 ms: a peer delay of 120 with no extra gives max(120, 1000) +
        // 20. A delay of 2000 with 500 extra gives 2520. A negative extra delay disables dropping
        // altogether.
        const int threshold = std::max(m_iPeerTsbPdDelay_ms + extraDropDelayMs, 1000) + 20;
        if (timespan > threshold) {
            int dbytes = 0;
            int32_t first_msgno = 0;
            ScopedLock lk(m_RecvAckLock);
            const int dpkts = m_pSndBuffer->dropLateData(dbytes, first_msgno,
                                                         SteadyClock::now() - fromMilliseconds(threshold));
            if (dpkts > 0) {
                {
                    ScopedLock sl(m_StatsLock);
                    m_stats.sndDrop.count(uint64_t(dbytes), dpkts);
                }
                // The dropped packets are treated as if the peer had acknowledged them. Dropping 8
                // from 500 onward moves both marks to 508 and clears losses through 507.
                const int32_t fakeack = SeqNumber::add(m_iSndLastDataAck, dpkts);
                m_iSndLastAck = fakeack;
                m_iSndLastDataAck = fakeack;
                m_pSndLossList->removeThrough(SeqNumber::prev(fakeack));
                // The drop may include packets that were never sent. If the last one sent was 503,
                // the current number jumps to 507 so that it does not fall behind the new
                // acknowledged position.
                if (SeqNumber::compare(m_iSndCurrSeqNo, SeqNumber::prev(fakeack)) < 0)
                    m_iSndCurrSeqNo = SeqNumber::prev(fakeack);
            }
            return true;
        }
    }
    // Below the drop limit, more than half of the peer's delay waiting in the buffer already
    // counts as running late.
    return timespan > m_iPeerTsbPdDelay_ms / 2;
}

void CUDT::dropFromLossLists(int32_t from, int32_t to)
{
    ScopedLock lk(m_RcvLossLock);
    m_pRcvLossList->removeRange(from, to);
    if (!m_bPeerRexmitFlag || m_iReorderTolerance == 0)
        return;
    size_t deleted = 0;
    // Removes the leading entries that the range covers completely and stops at the first one that
    // survives. The entries are counted first and erased together, so the loop does not change the
    // container it is walking.
    for (auto& e : m_FreshLoss) {
        if (e.revokeRange(from, to) != CFreshLossEntry::DELETE)
            break;
        ++deleted;
    }
    m_FreshLoss.erase(m_FreshLoss.begin(), m_FreshLoss.begin() + long(deleted));
}
