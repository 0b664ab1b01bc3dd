// Data path of a connection: sending and packing, data reception with loss
// detection, reading, and timestamp-based delivery.
#include <atomic>
#include <cstring>

#include "api.h"
#include "api_guard.h"
#include "core.h"
#include "logging.h"
#include "queue.h"

using namespace srt::sync;
using namespace srt_logging;
using namespace srt;

// ------------------------------------------------------------------ sending

void CUDT::restartAckTimingIfIdle()
{
    // With an empty send buffer the peer owed no ACK, so the idle stretch must not count as
    // silence. Both the response time and the resend counter start afresh before new data is
    // queued. With packets still buffered they are left alone, because the wait for their ACK is
    // real.
    if (m_pSndBuffer->getPacketCount() != 0)
        return;
    ScopedLock ack(m_RecvAckLock);
    m_tsLastRspAckTime = SteadyClock::now();
    m_iReXmitCount = 1;
}

void CUDT::checkSenderAfterWait()
{
    // The order of the checks decides which error the caller sees: a broken or closing connection
    // wins over a merely unconnected one, and both win over the peer error.
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    if (!m_bConnected)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (!m_bPeerHealth) {
        // The flag is set again before throwing, so one peer error fails one send call and the
        // next call may go ahead.
        m_bPeerHealth = true;
        throw CUDTException(MJ_PEERERROR, MN_NONE, 0);
    }
}

int CUDT::sendmsg2(const char* data, int len, SRT_MSGCTRL& w_mctrl)
{
    {
        ScopedLock sl(m_StatsLock);
        // Counted before any check, so rejected input is included. The clamp keeps a negative
        // length from turning into a huge unsigned number.
        m_stats.appInput.count(uint64_t(std::max(len, 0)));
    }
    // In passthrough mode the data goes straight to the peer address as one UDPDATA packet. It
    // skips the send buffer, congestion control and the checks below.
    if (m_config.iUdpPassthrough == 1) {
        CSrtPacket pkt;
        pkt.pack(UMSG_UDPDATA, nullptr, const_cast<char*>(data), size_t(std::max(len, 0)));
        return m_pSndQueue->sendtoRaw(m_PeerAddr, pkt);
    }
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    if (!m_bConnected || !m_CongCtl.ready())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    // An empty or negative length is logged and answered with 0, while the other invalid arguments
    // here end in an exception.
    if (len < 1) {
        LOGC(aslog.Error, "INVALID: Data size for sending declared with length: " << len);
        return 0;
    }
    // A msgno of -1 means the caller forces no number. A forced one must lie between 1 and
    // m_iMsgNoTH.
    if (w_mctrl.msgno != -1 && (w_mctrl.msgno < 1 || w_mctrl.msgno > MsgNumber::m_iMsgNoTH)) {
        LOGC(aslog.Error, "INVALID forced msgno " << w_mctrl.msgno << ": can be -1 (trap) or <1..."
                                                  << MsgNumber::m_iMsgNoTH << ">");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    const bool msgApi = m_config.bMessageMode;
    if (!m_CongCtl->checkTransArgs(msgApi ? TRANSAPI_MESSAGE : TRANSAPI_BUFFER, TRANSDIR_SEND, data, uint64_t(len),
                                   w_mctrl.msgttl, w_mctrl.inorder))
        throw CUDTException(MJ_NOTSUP, msgApi ? MN_INVALMSGAPI : MN_INVALBUFFERAPI, 0);
    // The product is computed in 64 bits so that large settings cannot overflow an int. A message
    // has to fit the buffer whole, and a longer one would wait for room that can never come.
    // Stream data has no such limit, since it may be accepted in part.
    const int64_t limit = int64_t(m_config.iSndBufPkts) * m_iMaxSRTPayloadSize;
    if (msgApi && len > limit) {
        LOGC(aslog.Error, "Message length (" << len << ") exceeds the size of sending buffer: " << limit
                                             << ". Use SRTO_SNDBUF if needed.");
        throw CUDTException(MJ_NOTSUP, MN_XSIZE, 0);
    }
    // Held until the data is appended, so the room found below cannot be taken by another sender
    // in between.
    UniqueLock sendguard(m_SendLock);
    restartAckTimingIfIdle();
    const bool congested = checkNeedDrop();
    // Packets that must be free before appending, rounded up for a message. With a payload size of
    // 1316, a message of 3000 bytes gives (3000 + 1315) / 1316 = 3. Stream mode goes ahead with a
    // single free packet.
    const int minlen = msgApi ? (len + m_iMaxSRTPayloadSize - 1) / m_iMaxSRTPayloadSize : 1;
    auto freeSpace = [this] { return m_config.iSndBufPkts - m_pSndBuffer->getPacketCount(); };
    if (freeSpace() < minlen) {
        if (!m_config.bBlockingSend)
            throw CUDTException(MJ_AGAIN, MN_WRAVAIL, 0);
        // A negative timeout means waiting without limit. The clamp on the next line just keeps
        // the unused deadline valid in that case.
        const bool timed = m_config.iSendWaitMs >= 0;
        const TimePoint deadline = SteadyClock::now() + fromMilliseconds(std::max(0, m_config.iSendWaitMs));
        {
            UniqueLock bl(m_SendBlockLock);
            while (!m_bBroken && m_bConnected && !m_bClosing && freeSpace() < minlen && m_bPeerHealth) {
                // Late messages make room while we wait, as they would before an append.
                if (msgApi && m_bPeerTLPktDrop) {
                    bl.unlock();
                    checkNeedDrop();
                    bl.lock();
                    // The drop check may have made room after the loop condition was tested, so it
                    // is tested again here rather than sleeping on a stale answer.
                    if (freeSpace() >= minlen)
                        break;
                }
                if (timed) {
                    if (SteadyClock::now() >= deadline)
                        break;
                    // Waits are cut into slices of at most 100 ms. Each new round runs the drop
                    // check again and notices a changed connection state even if no signal came.
                    m_SendBlockCond.waitUntil(bl, std::min(deadline, SteadyClock::now() + fromMilliseconds(100)));
                } else {
                    m_SendBlockCond.waitFor(bl, fromMilliseconds(100));
                }
            }
        }
        // The connection state is examined before the lack of room, so a connection lost during
        // the wait is reported as such and not as a timeout.
        checkSenderAfterWait();
        if (freeSpace() < minlen) {
            if (timed)
                throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
            return 0;
        }
    }
    return appendToSendBuffer(data, len, w_mctrl, minlen, congested);
}

int CUDT::appendToSendBuffer(const char* data, int len, SRT_MSGCTRL& w_mctrl, int minlen, bool congested)
{
    // The caller must hold m_SendLock and have checked the room already, as both sendmsg2 and
    // replyLinkProbe do. The return value is the number of bytes accepted, which in stream mode
    // can be less than len.
    const bool msgApi = m_config.bMessageMode;
    auto freeSpace = [this] { return m_config.iSndBufPkts - m_pSndBuffer->getPacketCount(); };
    // The first data after an empty buffer starts a new reference point for the send duration
    // statistics.
    if (m_pSndBuffer->getPacketCount() == 0) {
        ScopedLock sl(m_StatsLock);
        m_stats.sndDurationRef = SteadyClock::now();
    }
    // Stream data is cut to the room there is: with 10 free packets of 1000 bytes, 10000 of 25000
    // bytes are taken and the caller sends the rest later. A message goes in whole.
    const int size = msgApi ? len : int(std::min<int64_t>(len, int64_t(freeSpace()) * m_iMaxSRTPayloadSize));
    {
        // Taking the sequence number, adding the data and storing the next number form one step
        // under the ACK lock. Otherwise the numbers could drift apart from what the buffer holds.
        ScopedLock ack(m_RecvAckLock);
        w_mctrl.pktseq = m_iSndNextSeqNo;
        // A source time from before the connection started is refused, since packet timestamps
        // count from m_tsStartTime and this one would be negative. Zero means that the caller gave
        // no time.
        if (w_mctrl.srctime != 0 && w_mctrl.srctime < countMicroseconds(Duration(m_tsStartTime.sinceEpoch()))) {
            LOGC(aslog.Error, "Wrong source time was provided. Sending is rejected.");
            throw CUDTException(MJ_NOTSUP, MN_INVALMSGAPI, 0);
        }
        // A caller's source time is kept only for messages with TSBPD on; in the other cases it is
        // cleared before the buffer sees it.
        if (w_mctrl.srctime != 0 && (!msgApi || !m_bTsbPd))
            w_mctrl.srctime = 0;
        // addBuffer moves pktseq on to the number after the last packet it stored. If the data
        // starts at 500 and fills three packets, m_iSndNextSeqNo becomes 503 while the caller gets
        // 500 back.
        const int32_t first = w_mctrl.pktseq;
        m_pSndBuffer->addBuffer(data, size, w_mctrl);
        m_iSndNextSeqNo = w_mctrl.pktseq;
        w_mctrl.pktseq = first;
        // The socket stops being reported as writable once another piece needing minlen packets
        // would not fit.
        if (freeSpace() < minlen)
            CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, false);
    }
    // Puts the connection on the send queue's schedule. The congested flag is passed on as the
    // drop check left it.
    m_pSndQueue->schedule().update(this, congested, SteadyClock::now());
    return size;
}

namespace {
// Atomic because the receive worker reads the limit while a test may change it from another
// thread.
std::atomic<int> g_linkProbeReplyLimit{CUDT::LINK_PROBE_MAX_REPLIES};
} // namespace

namespace {
std::atomic<bool> g_serveDatagramCallers{false};
} // namespace

#ifdef TAVRO_TEST_HOOKS
void CUDT::setServeDatagramCallersForTests(bool on)
{
    g_serveDatagramCallers = on;
}
#endif

bool CUDT::serveDatagramCallers()
{
    return g_serveDatagramCallers.load();
}

#ifdef TAVRO_TEST_HOOKS
void CUDT::setLinkProbeReplyLimitForTests(int limit)
{
    // A negative limit restores the default, and zero turns the replies off, because
    // replyLinkProbe gives up when the count is below 1.
    g_linkProbeReplyLimit = limit >= 0 ? limit : LINK_PROBE_MAX_REPLIES;
}
#endif

void CUDT::replyLinkProbe(const CSrtPacket& ctrlpkt)
{
    if (ctrlpkt.ctrlType() != UMSG_LINKPROBE)
        return;
    // The three 32-bit words read below need 12 bytes. A shorter payload would make the copy run
    // past its end.
    if (ctrlpkt.dataLength() < 12) {
        LOGC(inlog.Error, "LINKPROBE: payload of " << ctrlpkt.dataLength() << " bytes is too short - IGNORED");
        return;
    }
    int32_t words[3];
    memcpy(words, ctrlpkt.payload(), sizeof words);
    // The words are the first sequence value, the reply size and the reply count. Size and count
    // come from the peer, so both are capped: a request for 1000 bytes yields replies of 256.
    // Negative values pass the caps and are caught by the next check.
    const int size = std::min(words[1], 256);
    const int count = std::min(words[2], g_linkProbeReplyLimit.load());
    // Five bytes is the smallest reply: four for the sequence value and one for the closing zero.
    if (size < 5 || count < 1)
        return;
    if (!m_bConnected || m_bBroken || m_bClosing || !m_pSndBuffer)
        return;
    // The replies travel in Cauchy groups of their own count (the buffer
    // keeps at most its largest group), a tenth of it parity.
    m_pSndBuffer->setCauchyParams(uint8_t(std::min(count, 255)), 10, 0);
    std::vector<char> reply(size_t(size), 'a');
    reply[size_t(size) - 1] = 0;
    // This runs on the receive worker, which must never wait for room: an
    // application sender waiting for room holds the send lock, and the room
    // comes from ACKs that only this worker processes. Replies that find
    // the sender busy or the buffer full are left out.
    ScopedTryLock sender(m_SendLock);
    // Giving up here leaves the request unanswered, and nothing is queued for a later try.
    if (!sender.owns()) {
        LOGC(inlog.Warn, "LINKPROBE: sender busy, " << count << " replies left out");
        return;
    }
    int sent = 0;
    try {
        const int minlen = m_config.bMessageMode ? (size + m_iMaxSRTPayloadSize - 1) / m_iMaxSRTPayloadSize : 1;
        for (; sent < count; ++sent) {
            // Whole replies only, in the stream API too.
            if (m_config.iSndBufPkts - m_pSndBuffer->getPacketCount() < (size + m_iMaxSRTPayloadSize - 1) / m_iMaxSRTPayloadSize)
                break;
            // Unsigned arithmetic lets the value wrap past its maximum without signed overflow.
            const uint32_t seq = uint32_t(words[0]) + uint32_t(sent);
            // The bytes are laid out low byte first whatever the host order is, so 0x01020304 goes
            // out as 04 03 02 01.
            const unsigned char le[4] = {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
            memcpy(reply.data(), le, 4);
            SRT_MSGCTRL mctrl;
            // A fresh mctrl is used for each reply because appendToSendBuffer writes the sequence
            // number back into it.
            appendToSendBuffer(reply.data(), size, mctrl, minlen, false);
        }
    } catch (const CUDTException& e) {
        // An append that throws ends the series but stays inside this method, so the receive
        // worker carries on. Replies queued before that remain queued.
        LOGC(inlog.Error, "LINKPROBE: reply failed: " << e.what());
    }
    if (sent < count)
        LOGC(inlog.Warn, "LINKPROBE: send buffer full, " << (count - sent) << " of " << count << " replies left out");
}

int CUDT::packLostData(CSrtPacket& w_packet, TimePoint& w_origintime)
{
    // The ACK lock keeps m_iSndLastDataAck and the buffer in step while offsets are worked out. An
    // ACK in between would make an offset point at a different packet.
    UniqueLock ack(m_RecvAckLock);
    const TimePoint now = SteadyClock::now();
    // Start of the window in which an earlier resend still counts as recent. With an SRTT of 100
    // ms and a variance of 10 ms it lies 100 - 40 = 60 ms back.
    const TimePoint nakWindowStart = now - fromMicroseconds(int64_t(m_iSRTT) - 4 * int64_t(m_iRTTVar));
    for (;;) {
        // Popping removes the number for good. A number skipped below is not put back, so it is
        // resent only if it gets into the loss list again. A negative result means the list is
        // empty.
        const int32_t seq = m_pSndLossList->popFirst();
        if (seq < 0)
            return 0;
        // Offsets count from the oldest packet not yet acknowledged. A negative one belongs to
        // data that has left the buffer and can no longer be read.
        const int offset = SeqNumber::offset(m_iSndLastDataAck, seq);
        if (offset < 0) {
            LOGC(qslog.Error, "IPE/EPE: packLostData: LOST packet negative offset: seqoff(m_iSeqNo "
                                  << seq << ", m_iSndLastDataAck " << m_iSndLastDataAck << ")=" << offset
                                  << ". Continue");
            continue;
        }
        // When the peer sends periodic loss reports, the same loss may be reported again while its
        // resend is still on the way. A packet resent within the window is passed over to avoid
        // sending it twice.
        if (m_bPeerNakReport && m_config.iRexmitMode != 0) {
            const TimePoint last = m_pSndBuffer->getRexmitTimeAt(offset);
            if (!last.isZero() && last >= nakWindowStart)
                continue;
        }
        int msglen = 0;
        int peerRecv = 0;
        w_packet.m_iSeqNo = seq;
        const int payload = m_pSndBuffer->readData(offset, w_packet, w_origintime, msglen, peerRecv);
        if (peerRecv)
            continue;
        // The buffer gives -1 for a message that is not to be sent any more, with its length in
        // packets in msglen. For seq 200 and msglen 3 the losses up to 202 are removed together,
        // so the loop does not meet them one at a time.
        if (payload == -1) {
            const int32_t last = SeqNumber::add(seq, std::max(msglen, 1) - 1);
            m_pSndLossList->removeThrough(last);
            // If sending had not yet got past the dropped message, the current number jumps to its
            // end. New data then continues after the gap instead of reusing those numbers.
            if (SeqNumber::compare(m_iSndCurrSeqNo, last) < 0)
                m_iSndCurrSeqNo = last;
            continue;
        }
        if (payload == 0)
            continue;
        // The packet is filled by now, so ACK processing need not wait for the flag and statistics
        // work.
        ack.unlock();
        w_packet.m_iSeqNo = seq;
        // Marks the packet as a retransmission, if the peer understands the flag. The receiving
        // side uses it in processData and unlose to tell a resend from a reordered original.
        if (m_bPeerRexmitFlag)
            w_packet.m_iMsgNo |= 0x04000000;
        ScopedLock sl(m_StatsLock);
        m_stats.retrans.count(uint64_t(payload));
        return payload;
    }
}

std::pair<int, TimePoint> CUDT::packData(CSrtPacket& w_packet)
{
    {
        ScopedLock sl(m_StatsLock);
        m_stats.packRuns.count();
    }
    const TimePoint enter = SteadyClock::now();
    // Collects how far sending has fallen behind its planned time, to be paid back at the end of
    // this method. A zero time means that sending had stopped, and such a pause is not counted as
    // delay.
    if (!m_tsNextSendTime.isZero() && m_tsNextSendTime < enter)
        m_tdSendTimeDiff += enter - m_tsNextSendTime;
    ScopedLock cg(m_ConnectionLock);
    if (!m_bOpened)
        return {0, enter};
    TimePoint origintime;
    bool probe = false;
    // Losses come first, because the receiver may be holding back later packets until they arrive.
    // New data or parity is considered only when no loss is ready.
    int payload = packLostData(w_packet, origintime);
    const bool fresh = payload <= 0;
    auto countPack = [this](srt::StatPkt srt::CConnStats::*which) {
        ScopedLock sl(m_StatsLock);
        (m_stats.*which).count();
    };
    if (!fresh)
        countPack(&srt::CConnStats::packRexmit);
    // The filter's control packet takes the slot before new data; it keeps
    // the timestamp its group collected.
    bool filterCtl = false;
    if (fresh && m_bUseCauchyFEC && m_pSndBuffer->readCauchyPacket(0, w_packet) == 1) {
        // A parity packet of the last complete group; no sequence of its own.
        filterCtl = true;
        payload = int(w_packet.dataLength());
        countPack(&srt::CConnStats::filterExtraSent);
    } else if (fresh && m_PacketFilter.configured() &&
               m_PacketFilter.packControlPacket(m_iSndCurrSeqNo, 0, w_packet)) {
        filterCtl = true;
        payload = int(w_packet.dataLength());
        countPack(&srt::CConnStats::filterExtraSent);
    } else if (fresh) {
        // New data is limited by the smaller of the peer's flow window and the congestion window.
        // Retransmissions and filter packets do not pass this check.
        const int cwnd = std::min<int>(m_iFlowWindowSize, int(m_dCongestionWindow));
        const int32_t cur = m_iSndCurrSeqNo;
        // m_iSndLastAck is the next number the peer expects and the length includes both ends.
        // With it at 100, a current number of 104 gives 5 packets in flight. A current number of
        // 99 means everything is acknowledged and gives 0.
        const int flight = SeqNumber::compare(cur, m_iSndLastAck) >= 0 ? SeqNumber::length(m_iSndLastAck, cur) : 0;
        if (flight >= cwnd) {
            // Pacing is cleared when there is nothing to send, here and for an empty buffer below.
            // Otherwise the idle time would count as lateness and be followed by a burst.
            m_tsNextSendTime = TimePoint();
            m_tdSendTimeDiff = Duration();
            countPack(&srt::CConnStats::packNoWindow);
            return {0, enter};
        }
        int skipped = 0;
        payload = m_pSndBuffer->readData(w_packet, origintime, 0, skipped);
        // Packets the buffer passed over still own their sequence numbers. With the current number
        // at 300 and two skipped, the next packet goes out as 303, which keeps the numbers matched
        // to the buffer.
        if (skipped > 0)
            m_iSndCurrSeqNo = SeqNumber::add(m_iSndCurrSeqNo, skipped);
        if (payload <= 0) {
            m_tsNextSendTime = TimePoint();
            m_tdSendTimeDiff = Duration();
            countPack(&srt::CConnStats::packEmpty);
            return {0, enter};
        }
        m_iSndCurrSeqNo = SeqNumber::next(m_iSndCurrSeqNo);
        w_packet.m_iSeqNo = m_iSndCurrSeqNo;
        // A packet whose number is a multiple of 16 opens a probing pair. The one after it is sent
        // without pacing, and processData on the receiving side times the two.
        probe = (w_packet.m_iSeqNo & 0xF) == 0;
    }
    if (filterCtl) {
        // Sent as it stands.
    } else if (m_bPeerTsbPd) {
        // An origin time before the start of the connection would give a negative timestamp, so
        // the current time stands in for it.
        if (origintime < m_tsStartTime) {
            w_packet.m_iTimeStamp = int32_t(countMicroseconds(enter - m_tsStartTime));
        } else {
            w_packet.m_iTimeStamp = int32_t(countMicroseconds(origintime - m_tsStartTime));
        }
    } else {
        w_packet.m_iTimeStamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));
    }
    w_packet.m_iID = m_PeerID;
    // Packets enter the filter groups once, when first sent and with number, timestamp and ID
    // already set. Feeding a retransmission again would count the same source packet twice.
    if (fresh && !filterCtl) {
        m_PacketFilter.feedSource(w_packet);
        if (m_bUseCauchyFEC)
            m_pSndBuffer->generateCauchyPacket(w_packet);
    }
    m_tsLastSndTime = enter;
    m_tsLastSendDataTime = enter;
    considerLegacySrtHandshake(srt::sync::TimePoint());
    updateCC(TEV_SEND, TransmissionEventArg::ofPacket(w_packet));
    {
        ScopedLock sl(m_StatsLock);
        m_stats.sent.count(uint64_t(payload));
        if (fresh)
            m_stats.sentUnique.count(uint64_t(payload));
    }
    // Pays back the delay collected above. With an interval of 1000 us and 300 us of delay, the
    // next packet is due after 700 us. With 1500 us it is due at once and 500 us are carried over.
    // A probe is followed at once and leaves the balance untouched.
    const Duration interval = fromMicroseconds(m_tdSendInterval.load());
    if (probe) {
        m_tsNextSendTime = enter;
    } else if (m_tdSendTimeDiff >= interval) {
        m_tsNextSendTime = enter;
        m_tdSendTimeDiff -= interval;
    } else {
        m_tsNextSendTime = enter + (interval - m_tdSendTimeDiff);
        m_tdSendTimeDiff = Duration();
    }
    return {payload, m_tsNextSendTime};
}

// ---------------------------------------------------------------- receiving

void CUDT::startTsbpd()
{
    ScopedLock lk(m_RcvTsbPdStartupLock);
    // Checked again under the startup lock, because processData tests it without one. The closing
    // check prevents a new thread from appearing while the connection is being taken down.
    if (m_RcvTsbPdThread.joinable() || m_bClosing)
        return;
    const std::string id = std::to_string(m_SocketID);
    // Only the last two digits of the socket ID go into the name, so 12345 ends in @45. Linux
    // allows thread names of 15 characters, and the prefix already takes 11.
    const std::string name = "SRT:TsbPd:@" + (id.size() > 2 ? id.substr(id.size() - 2) : id);
    StartThread(m_RcvTsbPdThread, &CUDT::tsbpd, this, name);
}

int CUDT::processData(CPoolUnit* unit)
{
    if (m_bClosing)
        return -1;
    CSrtPacket& packet = unit->m_Packet;
    const TimePoint now = SteadyClock::now();
    // Any data packet proves the peer alive, so the expiry count and the response time start over
    // even if the packet is later found to be belated or has no room.
    m_iEXPCount = 1;
    m_tsLastRspTime = now;
    m_bDataReceived = true;
    if (m_bTsbPd && !m_RcvTsbPdThread.joinable())
        startTsbpd();
    const int pktsz = int(packet.dataLength());
    const int32_t seq = packet.m_iSeqNo;
    const bool retransmitted = m_bPeerRexmitFlag && packet.rexmitFlag();
    m_RcvTimeWindow.recordArrival(pktsz);
    // Numbers ending in 0 and 1 modulo 16 form the pair that packData sends back to back. The
    // retransmission flag is passed along because a resent packet says nothing about that spacing.
    if ((seq & 0xF) == 0)
        m_RcvTimeWindow.probeFirst(seq, retransmitted);
    else if ((seq & 0xF) == 1)
        m_RcvTimeWindow.probeSecond(seq, pktsz, retransmitted);
    {
        ScopedLock sl(m_StatsLock);
        m_stats.recv.count(uint64_t(pktsz));
        if (retransmitted)
            m_stats.recvRetrans.count(uint64_t(pktsz));
    }
    updateCC(TEV_RECEIVE, TransmissionEventArg::ofPacket(packet));
    ++m_iPktCount;
    m_tsLastRecvDataTime = now;
    if (SeqNumber::compare(seq, m_iRcvCurrPhySeqNo) > 0)
        m_iRcvCurrPhySeqNo = seq;

    std::vector<std::pair<int32_t, int32_t>> lossRanges;
    srt::loss_ranges filterLoss;
    bool reportDelay = false;
    // How many more packets may arrive before a new gap is reported. It is zero without the peer's
    // retransmission flag, since a late original could then not be told from a resend.
    const int initialTtl = (m_bPeerRexmitFlag ? m_iReorderTolerance.load() : 0);
    {
        UniqueLock bl(m_RcvBufferLock);
        // The filter keeps its own control packets and may hand back rebuilt
        // packets beside the one that arrived.
        std::vector<CPoolUnit*> incoming;
        const bool cauchy = m_bUseCauchyFEC && m_pRcvBuffer;
        // The low 26 bits of this header word hold the message number. Zero marks parity here, so
        // such a packet must not reach the sequence tracking below.
        if (cauchy && (packet.m_nHeader[1] & 0x3FFFFFFu) == 0) {
            // A parity packet: it joins its group and is not stored.
            m_pRcvBuffer->feedCauchyGroup(packet);
            ScopedLock sl(m_StatsLock);
            m_stats.filterExtraRecv.count();
        } else if (m_PacketFilter.configured()) {
            m_PacketFilter.receive(unit, incoming, filterLoss);
        } else {
            incoming.push_back(unit);
        }
        bool stored = false;
        // The first pass places what arrived and the second what Cauchy recovery rebuilt from it.
        // Without Cauchy groups there is one pass.
        for (bool firstPass = true;; firstPass = false) {
            for (CPoolUnit* u : incoming) {
                const CSrtPacket& p = u->m_Packet;
                const int32_t useq = p.m_iSeqNo;
                const int usz = int(p.dataLength());
                // A negative offset lies before the point already delivered or given up. The
                // packet is counted as belated and not stored.
                const int off = SeqNumber::offset(m_iRcvLastSkipAck, useq);
                if (off < 0) {
                    // A packet older than the last acknowledged number suggests that the peer did
                    // not get that ACK, and this is noted in the flag.
                    if (SeqNumber::compare(useq, m_iRcvLastAck) < 0)
                        m_bPeerMissedAck = true;
                    ScopedLock sl(m_StatsLock);
                    m_stats.belated.count(uint64_t(usz));
                    if (m_bTsbPd) {
                        // Moving average of how late belated packets come, in ms.
                        const int64_t sample = countMicroseconds(now - m_pRcvBuffer->playTimeOf(p.timestampField()));
                        const int64_t base = int64_t(m_stats.avgBelatedTimeMs) * 1000;
                        const int64_t avg = base == 0 ? sample : base + int64_t(double(sample - base) * 0.2);
                        m_stats.avgBelatedTimeMs = double(avg) / 1000.0;
                    }
                    continue;
                }
                const int avail = m_pRcvBuffer->availableSlots(m_iRcvLastAck);
                if (off >= avail) {
                    // An empty buffer should have room for whatever comes next, so a packet beyond
                    // its range means that the two sides' numbering no longer fits together.
                    // Waiting cannot mend that, and the connection is closed.
                    if (m_bTsbPd && m_bTLPktDrop && m_pRcvBuffer->span() == 0) {
                        LOGC(qrlog.Error, "SEQUENCE DISCREPANCY. BREAKING CONNECTION. seq=" << useq);
                        // The buffer lock is released before closing, so that processClose does
                        // not run with it held.
                        bl.unlock();
                        processClose();
                        return -1;
                    }
                    LOGC(qrlog.Warn, "No room to store incoming packet seqno "
                                         << useq << ", insert offset " << off << ". "
                                         << m_pRcvBuffer->fullnessStr(m_iRcvLastAck, now));
                    break;
                }
                // Packets the buffer refuses are left out of the unique count and do not touch the
                // loss tracking.
                if (m_pRcvBuffer->insertPacket(u) < 0)
                    continue;
                stored = true;
                {
                    ScopedLock sl(m_StatsLock);
                    m_stats.recvUnique.count(uint64_t(usz));
                    if (!firstPass)
                        m_stats.filterSupplied.count();
                }
                // Only packets that arrived are fed to the groups here; the ones in the second
                // pass came out of the groups themselves.
                if (cauchy && firstPass)
                    m_pRcvBuffer->feedCauchyGroup(p);
                // A jump past the next expected number opens a gap. With 100 as the highest number
                // so far, the arrival of 104 records 101 to 103 as lost.
                if (SeqNumber::compare(useq, SeqNumber::next(m_iRcvCurrSeqNo)) > 0) {
                    lossRanges.emplace_back(SeqNumber::next(m_iRcvCurrSeqNo), SeqNumber::prev(useq));
                    // With reordering tolerated, the gap is parked with a countdown instead of
                    // being reported at once. The missing packets may just be late.
                    if (initialTtl > 0) {
                        ScopedLock ll(m_RcvLossLock);
                        m_FreshLoss.emplace_back(lossRanges.back().first, lossRanges.back().second, initialTtl);
                        reportDelay = true;
                    }
                }
                if (SeqNumber::compare(useq, m_iRcvCurrSeqNo) > 0)
                    m_iRcvCurrSeqNo = useq;
                else
                    unlose(p);
            }
            if (!cauchy || !firstPass)
                break;
            // Recovered packets go through the same placement and loss tracking
            // as arriving ones.
            incoming.clear();
            m_pRcvBuffer->recoverCauchyGroups(incoming, filterLoss);
            if (incoming.empty())
                break;
        }
        // Nothing was stored and the filter gave up on nothing, so the steps below have no work. A
        // parity packet that rebuilt nothing ends here too.
        if (!stored && filterLoss.empty())
            return -1;
    }
    if (m_bClosing)
        return -1;
    if (!lossRanges.empty()) {
        int lost = 0;
        {
            // The buffer lock has been released by now, and the loss list has a lock of its own.
            ScopedLock ll(m_RcvLossLock);
            for (auto& r : lossRanges) {
                m_pRcvLossList->insert(r.first, r.second);
                lost += SeqNumber::length(r.first, r.second);
            }
        }
        {
            ScopedLock sl(m_StatsLock);
            m_stats.rcvLoss.count(uint64_t(lost) * m_pRcvBuffer->avgPayload(), lost);
        }
        // Immediate reports are sent only if the gap was not parked and the filter level is 2.
        if (!reportDelay && m_iFilterArqLevel == 2)
            sendLossReport(lossRanges);
        if (m_bTsbPd) {
            // The receive lock is taken after the buffer lock is gone. tsbpdTurn takes them in the
            // order receive, then buffer, and the reverse order here could deadlock.
            ScopedLock rl(m_RecvLock);
            m_RcvTsbPdCond.notifyOne();
        }
    }
    if (!filterLoss.empty()) {
        sendLossReport(filterLoss);
        if (m_bTsbPd) {
            ScopedLock rl(m_RecvLock);
            m_RcvTsbPdCond.notifyOne();
        }
    }
    if (initialTtl > 0) {
        std::vector<std::pair<int32_t, int32_t>> expired;
        {
            ScopedLock ll(m_RcvLossLock);
            // Expiry is tested before the countdown. A gap parked with 2 goes to 1 with the packet
            // that revealed it and to 0 with the next one, and it is reported with the second
            // packet after the revealing one.
            while (!m_FreshLoss.empty() && m_FreshLoss.front().ttl <= 0) {
                expired.emplace_back(m_FreshLoss.front().seq[0], m_FreshLoss.front().seq[1]);
                m_FreshLoss.pop_front();
            }
            for (auto& e : m_FreshLoss)
                --e.ttl;
        }
        if (!expired.empty())
            sendLossReport(expired);
    }
    // A long enough run of original packets without a new gap lowers the tolerance by one. Real
    // losses are then reported sooner once reordering has calmed down.
    if (m_bPeerRexmitFlag && !retransmitted && lossRanges.empty()) {
        if (++m_iConsecOrderedDelivery >= m_config.aiCongParam[15]) {
            m_iConsecOrderedDelivery = 0;
            if (m_iReorderTolerance > 0) {
                --m_iReorderTolerance;
                ScopedLock sl(m_StatsLock);
                --m_stats.reorderDistance;
            }
        }
    }
    return 0;
}

void CUDT::unlose(const CSrtPacket& packet)
{
    // processData calls this with the buffer lock held, so the loss lock is taken second. Code
    // that holds the loss lock must not ask for the buffer lock.
    ScopedLock ll(m_RcvLossLock);
    const int32_t seq = packet.m_iSeqNo;
    m_pRcvLossList->remove(seq);
    bool reordered = false;
    // An original arriving after higher numbers was reordered, not lost. A resent packet shows
    // nothing about reordering and leaves the tolerance as it is.
    if (m_bPeerRexmitFlag && !packet.rexmitFlag()) {
        const int distance = std::abs(SeqNumber::compare(m_iRcvCurrSeqNo, seq));
        {
            ScopedLock sl(m_StatsLock);
            m_stats.reorderDistance = std::max(m_stats.reorderDistance, distance);
        }
        // The tolerance grows to the distance seen, up to the configured limit. If 107 arrives
        // when 110 is the highest, the distance is 3 and later gaps wait for about that many
        // packets.
        if (distance > m_iReorderTolerance) {
            m_iReorderTolerance = std::min(distance, m_config.iReorderLimit.load());
        }
        reordered = true;
    }
    if (!m_bPeerRexmitFlag || m_iReorderTolerance == 0)
        return;
    for (auto it = m_FreshLoss.begin(); it != m_FreshLoss.end(); ++it) {
        const int ttl = it->ttl;
        const CFreshLossEntry::Result r = it->revoke(seq);
        if (r == CFreshLossEntry::NONE)
            continue;
        // A number from the middle splits the parked range. Taking 103 out of 101 to 105 leaves
        // 101 to 102 and adds 104 to 105 behind it with the same countdown.
        if (r == CFreshLossEntry::SPLIT) {
            CFreshLossEntry tail(SeqNumber::next(seq), it->seq[1], ttl);
            it->seq[1] = SeqNumber::prev(seq);
            m_FreshLoss.insert(it + 1, tail);
        } else if (r == CFreshLossEntry::DELETE) {
            m_FreshLoss.erase(it);
        }
        // Inserting or erasing invalidates the iterator, so the loop must end here. Nothing is
        // lost by that, as the number has already been found.
        break;
    }
    // Reordering has just been seen, so the run that would lower the tolerance starts over.
    if (reordered)
        m_iConsecOrderedDelivery = 0;
}

void CUDT::sendLossReport(const std::vector<std::pair<int32_t, int32_t>>& loss_seqs)
{
    std::vector<int32_t> words;
    words.reserve(loss_seqs.size() * 2);
    for (const auto& r : loss_seqs) {
        // A single number takes one word. A range takes two, with the top bit set on its first.
        // The ranges (5, 5) and (10, 12) become 5, 0x8000000A, 12. Sequence numbers use 31 bits,
        // which leaves that bit free as a mark.
        if (r.first == r.second) {
            words.push_back(r.first);
        } else {
            words.push_back(int32_t(uint32_t(r.first) | 0x80000000u));
            words.push_back(r.second);
        }
    }
    if (!words.empty())
        sendCtrl(UMSG_LOSSREPORT, nullptr, words.data(), int(words.size()));
}

void CUDT::processDataUdp(CPoolUnit* unit)
{
    m_tsLastRspTime = SteadyClock::now();
    const int pktsz = int(unit->m_Packet.dataLength());
    {
        ScopedLock sl(m_StatsLock);
        m_stats.recv.count(uint64_t(pktsz));
    }
    bool stored;
    {
        ScopedLock bl(m_RcvBufferLock);
        // Plain datagrams are appended in order of arrival, with no sequence, loss or TSBPD
        // handling.
        stored = m_pRcvBuffer->appendPacket(unit) >= 0;
    }
    if (!stored)
        return;
    // Runs after the buffer lock is released, because isRcvBufferReady takes it again and
    // setRcvReadReady takes the receive lock.
    setRcvReadReady(isRcvBufferReady());
}

int CUDT::rcvDropTooLateUpTo(int32_t seqno)
{
    // The caller holds the buffer lock, as tsbpdTurn does. The positions only move forward. Going
    // from 100 to 105 takes 100 to 104 off the loss lists, so they are no longer requested.
    if (SeqNumber::compare(seqno, m_iRcvLastSkipAck) > 0) {
        dropFromLossLists(m_iRcvLastSkipAck, SeqNumber::prev(seqno));
        m_iRcvLastSkipAck = seqno;
        // The acknowledged position must not stay behind the skipped one, or it would keep waiting
        // for packets that have been given up.
        if (SeqNumber::compare(seqno, m_iRcvLastAck) > 0)
            m_iRcvLastAck = seqno;
    }
    const int count = m_pRcvBuffer->discardUpTo(seqno);
    if (count > 0) {
        ScopedLock sl(m_StatsLock);
        // Dropped packets may never have arrived, so their bytes are estimated from the average
        // payload.
        m_stats.rcvDrop.count(uint64_t(count) * m_pRcvBuffer->avgPayload(), count);
    }
    return count;
}

bool CUDT::isRcvBufferReady()
{
    ScopedLock bl(m_RcvBufferLock);
    return m_pRcvBuffer && m_pRcvBuffer->isRcvDataReady(SteadyClock::now());
}

bool CUDT::hasUnreadData()
{
    ScopedLock bl(m_RcvBufferLock);
    return m_pRcvBuffer && m_pRcvBuffer->hasUnreadData();
}

int CUDT::getAvailRcvBufferSizeNoLock() const
{
    // The caller must hold the buffer lock and make sure that the buffer exists. The result is one
    // less than the number of free slots.
    return m_pRcvBuffer->availableSlots(m_iRcvLastAck) - 1;
}

void CUDT::setRcvReadReady(bool ready)
{
    if (ready) {
        {
            // This takes the receive lock, so the caller must not hold it already. tsbpdTurn does
            // hold it, and performs the same wake-up steps itself.
            ScopedLock rl(m_RecvLock);
            m_RecvDataCond.notifyAll();
        }
        CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, true);
        triggerGlobalEvent();
    } else {
        CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, false);
    }
}

namespace {
// The connection whose TSBPD thread this is (null on other threads).
thread_local const CUDT* t_tsbpdOf = nullptr;
} // namespace

bool CUDT::runsTsbpdOf(const CUDT* u)
{
    return t_tsbpdOf == u;
}

void* CUDT::tsbpd(void* param)
{
    auto* self = static_cast<CUDT*>(param);
    t_tsbpdOf = self;
    // The receive lock is held from turn to turn and given up during the condition waits. Readers
    // and the receive worker get their chance there.
    UniqueLock recv(self->m_RecvLock);
    self->m_bTsbPdAckWakeup = true;
    while (!self->m_bClosing) {
        // A turn that throws is logged and the next one comes after a pause,
        // with the receive lock held as before; after too many (in a row, or in a short time) the
        // connection is broken (without the receive lock, which breaking
        // takes) and the thread ends.
        if (srt::guardedStep("SRT:TsbPd", [self, &recv] {
                SRT_STEP_FAULT(Tsbpd, self->m_SocketID);
                self->tsbpdTurn(recv);
            })) {
            self->m_TsbpdStepFailures.succeeded();
            continue;
        }
        if (self->m_TsbpdStepFailures.failed()) {
            recv.unlock();
            self->breakAfterStepFailures("SRT:TsbPd");
            return nullptr;
        }
        self->m_RcvTsbPdCond.waitFor(recv, fromMilliseconds(10));
    }
    return nullptr;
}

void CUDT::tsbpdTurn(UniqueLock& recv)
{
    TimePoint wakeup;
    bool ready = false;
    {
        // The buffer lock is taken inside the receive lock and released before any waiting, so
        // packets can still be stored while this thread sleeps.
        ScopedLock bl(m_RcvBufferLock);
        const TimePoint now = SteadyClock::now();
        m_pRcvBuffer->updateAvgDataSize(now);
        const CRcvBufferNew::PacketInfo info = m_pRcvBuffer->firstPacketInfo();
        // A zero play time means that there is no packet to schedule. A packet that is not yet due
        // sets the wake-up time, even behind a gap, so the missing ones have until then to arrive.
        const bool due = !info.tsbpd_time.isZero() && now >= info.tsbpd_time;
        wakeup = info.tsbpd_time;
        if (!m_bTLPktDrop) {
            ready = due && !info.seq_gap;
            // A due packet behind a gap can only wait for the missing
            // one: its play time is past, so waiting until then would
            // spin on the receive mutex and starve the receive worker
            // that brings the retransmission. The ACK of the filled gap
            // (or a reader, a drop request, closing) wakes this thread.
            if (due && info.seq_gap)
                wakeup = TimePoint();
        } else if (due) {
            ready = true;
            if (info.seq_gap) {
                // The packet behind the gap is due, so the missing ones before it are given up and
                // it becomes readable. If 100 to 102 are missing and 103 is due, the read position
                // moves to 103.
                const int count = rcvDropTooLateUpTo(info.seqno);
                LOGC(brlog.Warn, "RCV-DROPPED " << count << " packet(s). Packet seqno %" << info.seqno
                                                << " delayed for "
                                                << countMilliseconds(now - info.tsbpd_time) << " ms");
                wakeup = TimePoint();
            }
        }
    }
    if (ready) {
        if (m_config.bBlockingRecv)
            m_RecvDataCond.notifyAll();
        CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, true);
        triggerGlobalEvent();
        // The play time has passed, and waiting until it would return at once. Clearing it selects
        // the short bounded wait below, which gives readers the receive lock.
        wakeup = TimePoint();
    }
    if (!wakeup.isZero()) {
        // The flag is set before the wait that releases the receive lock. It is false while a
        // known play time will end the sleep, and true when the thread depends on being woken.
        m_bTsbPdAckWakeup = false;
        m_RcvTsbPdCond.waitUntil(recv, wakeup);
    } else {
        m_bTsbPdAckWakeup = true;
        // Readers and the ACK sender wake this thread; the bound keeps
        // a missed signal from stalling delivery.
        m_RcvTsbPdCond.waitFor(recv, fromMilliseconds(ready ? 1 : 10));
    }
}

int CUDT::receiveMessage(char* data, int len, SRT_MSGCTRL& w_mctrl)
{
    UniqueLock recv(m_RecvLock);
    auto readNow = [&]() -> int {
        ScopedLock bl(m_RcvBufferLock);
        // Readiness is checked under the same buffer lock as the read, so the packet found ready
        // cannot be dropped in between.
        if (!m_pRcvBuffer->isRcvDataReady(SteadyClock::now()))
            return 0;
        return m_pRcvBuffer->readMessage(data, size_t(len), &w_mctrl);
    };
    auto afterRead = [&] {
        // The first packet may have changed with the read, so the delivery thread has to work out
        // its wake-up time again.
        if (m_bTsbPd)
            m_RcvTsbPdCond.notifyOne();
        bool ready;
        {
            ScopedLock bl(m_RcvBufferLock);
            ready = m_pRcvBuffer->isRcvDataReady(SteadyClock::now());
        }
        if (!ready)
            CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, false);
    };
    if (m_bBroken || m_bClosing) {
        // What is still in the buffer is handed out before the loss of the connection is reported,
        // so a caller can drain the remaining messages.
        const int res = readNow();
        w_mctrl.srctime = 0;
        afterRead();
        if (res)
            return res;
        if (!m_config.bMessageMode && m_bShutdown)
            return 0;
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    if (!m_config.bBlockingRecv) {
        const int res = readNow();
        // Run before the exception below, so that the read event is cleared even when nothing was
        // there.
        afterRead();
        if (res == 0)
            throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
        return res;
    }
    const bool timed = m_config.iRecvWaitMs >= 0;
    const TimePoint deadline = SteadyClock::now() + fromMilliseconds(std::max(0, m_config.iRecvWaitMs));
    int res = 0;
    bool timedOut = false;
    do {
        while (!m_bBroken && m_bConnected && !m_bClosing && !isRcvBufferReady()) {
            if (m_bTsbPd)
                m_RcvTsbPdCond.notifyOne();
            const TimePoint now = SteadyClock::now();
            if (timed && now >= deadline) {
                timedOut = true;
                break;
            }
            // At most one second passes before the state is looked at again, so a missed signal
            // delays the reader but does not hang it.
            const TimePoint until = timed ? std::min(deadline, now + fromSeconds(1)) : now + fromSeconds(1);
            m_RecvDataCond.waitUntil(recv, until);
        }
        {
            ScopedLock bl(m_RcvBufferLock);
            // Read even after the deadline, as a message may have become ready at the last moment.
            // If none is there, the outer loop goes on waiting until the time is up.
            if (m_pRcvBuffer->isRcvDataReady(SteadyClock::now()))
                res = m_pRcvBuffer->readMessage(data, size_t(len), &w_mctrl);
        }
        if (res == 0 && (m_bBroken || m_bClosing)) {
            if (!m_config.bMessageMode && m_bShutdown)
                return 0;
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        if (res == 0 && !m_bConnected)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    } while (res == 0 && !timedOut);
    afterRead();
    if (res <= 0 && timed)
        throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
    return res;
}

int CUDT::receiveBuffer(char* data, int len)
{
    if (!m_CongCtl->checkTransArgs(TRANSAPI_BUFFER, TRANSDIR_RECV, data, uint64_t(len), -1, false))
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    // This path reads bytes without regard to play times, so it is refused when timestamp-based
    // delivery is on.
    if (m_bTsbPd) {
        LOGC(arlog.Error, "recv: This function is not intended to be used in Live mode with TSBPD.");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }
    UniqueLock recv(m_RecvLock);
    auto ready = [this] { return isRcvBufferReady(); };
    // Remaining data is still read from a broken connection. With none left, an orderly shutdown
    // by the peer gives 0 as end of stream, and other causes give an exception.
    if ((m_bBroken || m_bClosing) && !ready()) {
        if (!m_bShutdown)
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        return 0;
    }
    if (!ready()) {
        if (!m_config.bBlockingRecv)
            throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
        const bool timed = m_config.iRecvWaitMs >= 0;
        const TimePoint deadline = SteadyClock::now() + fromMilliseconds(std::max(0, m_config.iRecvWaitMs));
        while (!m_bBroken && m_bConnected && !m_bClosing && !ready()) {
            const TimePoint now = SteadyClock::now();
            if (timed && now >= deadline)
                break;
            m_RecvDataCond.waitUntil(recv, timed ? std::min(deadline, now + fromSeconds(1)) : now + fromSeconds(1));
        }
    }
    if (!m_bConnected && !m_bClosing && !m_bBroken)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    // The state may have changed during the wait, so it is tested again before reading, and
    // buffered data still goes first.
    if ((m_bBroken || m_bClosing) && !ready()) {
        if (m_config.bMessageMode || !m_bShutdown)
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        return 0;
    }
    int res;
    {
        ScopedLock bl(m_RcvBufferLock);
        res = m_pRcvBuffer->readBuffer(data, len);
    }
    if (!ready())
        CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, false);
    // With a receive timeout set, a read that brought nothing becomes a timeout error. Without
    // one, the result is returned as it is.
    if (res > 0 || m_config.iRecvWaitMs < 0)
        return res;
    throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
}

int CUDT::recvmsg2(char* data, int len, SRT_MSGCTRL& w_mctrl)
{
    // A broken connection is let through so that its buffered data can still be read. The read
    // methods report the break once nothing is left.
    if (!m_bConnected && !m_bBroken)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (!m_CongCtl.ready())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (len <= 0) {
        LOGC(arlog.Error, "Length of '" << len << "' supplied to srt_recvmsg.");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    if (m_config.bMessageMode) {
        if (!m_CongCtl->checkTransArgs(TRANSAPI_MESSAGE, TRANSDIR_RECV, data, uint64_t(len), -1, false))
            throw CUDTException(MJ_NOTSUP, MN_INVALMSGAPI, 0);
        return receiveMessage(data, len, w_mctrl);
    }
    return receiveBuffer(data, len);
}
