// Connection set-up: the caller's connect process, the listener's answers
// and the accepted connection, the congestion-control binding.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api.h"
#include "core.h"
#include "logging.h"
#include "queue.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Room for any handshake: the largest payload a valid MSS allows.
constexpr size_t kHsPacketRoom = CUDTUnited::MAX_UNIT_PAYLOAD;

// Refusals travel as URQ_FAILURE_TYPES (1000) plus a reason, the sum processConnectRequest writes:
// reason 8 goes out as 1008.
int rejectFromReqType(int32_t reqtype)
{
    return rejectReasonOf(reqtype);
}
} // namespace

// Sends the first handshake request and, on a blocking socket, stays in a loop that feeds each
// answer to processConnectResponse until the connection stands or fails. On a non-blocking socket
// it returns after that first request, and processAsyncConnectResponse and
// processAsyncConnectRequest carry on from the state left in m_ConnReq. A failed blocking attempt
// throws, after its connector entry has been removed.
void CUDT::startConnect(const SocketAddress& serv_addr, int32_t forced_isn)
{
    // Held to the end, through the blocking loop too. The async steps take the same lock, so none
    // of them can run between two turns of this loop.
    ScopedLock cg(m_ConnectionLock);
    LOGC(cnlog.Debug, "startConnect: -> " << serv_addr.toString() << "..."
                                          << (m_config.bBlockingRecv ? " (SYNCHRONOUS)" : " (ASYNCHRONOUS)"));
    m_bMssSwitched = false;
    if (!m_bOpened)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    // A blocking attempt that fails clears m_bConnecting before it throws, so this check lets the
    // same socket try again.
    if (m_bListening || m_bConnecting || m_bConnected)
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    const bool rendezvous = m_config.bRendezvousMode;

    m_PeerAddr = serv_addr;
    // A rendezvous waits for a peer that may start much later.
    const Duration ttl = rendezvous ? m_config.tdConnectWait * 10 : m_config.tdConnectWait;
    // Two marks count from here: start + ttl, when the segment size may be switched, and start +
    // ttl * 2, when the attempt times out. With a connect wait of 3 s that is 3 s and 6 s; for a
    // rendezvous, 30 s and 60 s.
    const TimePoint start = SteadyClock::now();
    // The entry has to exist before the request goes out, or a quick answer would find no
    // connector waiting for it.
    m_pRcvQueue->registerConnector(m_SocketID, this, serv_addr, start + ttl * 2, start + ttl);

    m_ConnReq = CHandshakeRecord();
    // An HSv4 request must carry type 2: processConnectRequest refuses version 4 with any other
    // value.
    m_ConnReq.m_iType = 2;
    if (rendezvous) {
        m_ConnReq.m_iVersion = 5;
        m_ConnReq.m_iReqType = URQ_WAVEAHAND;
        m_ConnReq.m_iCookie = bake(serv_addr);
        // Puts the key length, in units of 8 bytes, into the high half of the type field: 16 << 13
        // is 2 << 16, 24 gives 3 << 16 and 32 gives 4 << 16. A length of 0 leaves the field 0.
        m_ConnReq.m_iType = (m_config.iKeyLength & 0x38) << 13;
        m_RdvState = RDV_WAVING;
        m_SrtHsSide = HSD_DRAW;
        m_RdvLastRequest.clear();
        LOGC(cnlog.Debug, "startConnect (rnd): " << (m_config.iKeyLength ? "" : "NOT ")
                                                 << " Advertising PBKEYLEN - value = " << m_config.iKeyLength);
    } else {
        // The caller opens as version 4 with no cookie. The induction answer brings the cookie and
        // the listener's version, and processConnectResponse then raises the request to version 5
        // if the listener offers it.
        m_ConnReq.m_iVersion = 4;
        m_ConnReq.m_iReqType = URQ_INDUCTION;
        m_ConnReq.m_iCookie = 0;
        m_RdvState = RDV_INVALID;
    }
    // A size that worked for an earlier connect replaces the configured one; 0 means none is
    // known. A detect socket keeps its own size, and it does not record one at the end either.
    const int learnt = CUDTUnited::instance().detectedMSS();
    if (learnt != 0 && !m_bDetectSocket) {
        LOGC(cnlog.Debug, " use g_mss " << learnt);
        m_config.iSegmentSize = learnt;
    }
    m_ConnReq.m_iMSS = m_config.iSegmentSize;
    // The window offered to the peer is the smaller of receive buffer and flow window, so the peer
    // is not invited to have more packets in flight than the buffer has room for.
    m_ConnReq.m_iFlightFlagSize = flowWindowOption();
    m_ConnReq.m_iID = m_SocketID;
    serv_addr.toHandshakeIp(m_ConnReq.m_piPeerIP);

    // -1 asks for a random first sequence number; any other value is used as it is.
    if (forced_isn == -1) {
        m_iISN = randomInt(0, SeqNumber::m_iMaxSeqNo);
        LOGC(cnlog.Debug, "startConnect: ISN generated = " << m_iISN);
    } else {
        m_iISN = forced_isn;
        LOGC(cnlog.Debug, "startConnect: ISN forced = " << m_iISN);
    }
    m_ConnReq.m_iISN = m_iISN;
    // Nothing has been sent, so the acknowledged and next positions all stand at the first number,
    // while the last number sent is one before it: with an ISN of 1000, m_iSndCurrSeqNo is 999.
    m_iSndLastAck = m_iSndLastFullAck = m_iSndLastDataAck = m_iSndNextSeqNo = m_iISN;
    m_iSndLastAck2 = m_iISN;
    m_iSndCurrSeqNo = SeqNumber::prev(m_iISN);
    m_SndLastAck2Time = SteadyClock::now();

    CSrtPacket reqpkt;
    reqpkt.pack(UMSG_HANDSHAKE);
    reqpkt.allocateData(kHsPacketRoom);
    // Writes m_ConnReq into the request packet. The length goes back to the full room first, since
    // an earlier write has cut it to the size used. The last argument to storeTo follows the
    // segment size (1328 for 1420, 480 for 572), so this has to run again whenever m_iMSS changes.
    auto writeInduction = [&] {
        reqpkt.setDataLength(kHsPacketRoom);
        size_t size = kHsPacketRoom;
        m_ConnReq.storeTo(reqpkt.payload(), size, size_t(std::max(0, m_ConnReq.m_iMSS - 92)));
        reqpkt.setDataLength(size);
    };
    writeInduction();
    // Microseconds since m_tsStartTime cut to 32 bits, so the stamp wraps round after about 71
    // minutes.
    reqpkt.m_iTimeStamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));
    // The peer's socket id is not known yet, so the request is addressed to id 0.
    reqpkt.m_iID = 0;
    LOGC(cnlog.Debug, "CUDT::startConnect: REQ-TIME set HIGH (TimeStamp: " << reqpkt.m_iTimeStamp
                                                                           << "). SENDING HS: " << m_ConnReq.show());
    m_tsLastReqTime = SteadyClock::now().sinceEpoch();
    // processConnectResponse turns away every answer while this flag is unset.
    m_bConnecting = true;
    m_pSndQueue->sendto(serv_addr, reqpkt);

    if (!m_config.bBlockingRecv) {
        LOGC(cnlog.Debug, "startConnect: ASYNC MODE DETECTED. Deferring the process to RcvQ:worker");
        return;
    }

    CSrtPacket response;
    response.allocateData(kHsPacketRoom);
    CUDTException e;
    bool failed = false;
    // Another thread can end the wait by setting the atomic m_bClosing, with no need for the
    // connection lock held here.
    while (!m_bClosing) {
        const TimePoint now = SteadyClock::now();
        // A step that has a new request ready sets m_tsLastReqTime to 0, which makes this
        // difference large and sends the request on the next turn instead of after 250 ms.
        if (now - TimePoint(m_tsLastReqTime.load()) > HS_RETRY_INTERVAL) {
            if (rendezvous)
                reqpkt.m_iID = m_ConnRes.m_iID;
            m_tsLastReqTime = now.sinceEpoch();
            reqpkt.m_iTimeStamp = int32_t(countMicroseconds(now - m_tsStartTime));
            LOGC(cnlog.Debug, "startConnect: REQ-TIME HIGH. cont/sending HS to peer: " << m_ConnReq.show());
            m_pSndQueue->sendto(serv_addr, reqpkt);
        }
        // The wait for an answer ends when the request is due again, so
        // that a lost answer costs one retry interval, not the 1 s wait.
        const Duration untilRetry =
            TimePoint(m_tsLastReqTime.load()) + HS_RETRY_INTERVAL - SteadyClock::now() + fromMilliseconds(1);
        response.setDataLength(kHsPacketRoom);
        // A negative result means that no packet came within the wait. The loop then either goes
        // round again or, past start + ttl * 2, gives up.
        if (m_pRcvQueue->takeStoredPacket(m_SocketID, response, std::max(untilRetry, fromMilliseconds(1))) < 0) {
            const TimePoint t = SteadyClock::now();
            if (t < start + ttl * 2) {
                // Half of the time has gone without an answer to the induction request, perhaps
                // because packets of this size do not get through. The size is switched once: 1420
                // becomes 572, anything else becomes 1420. Once the cookie has come the request
                // type is no longer induction and the size stays.
                if (t >= start + ttl && m_ConnReq.m_iReqType == URQ_INDUCTION && !m_bMssSwitched) {
                    const int mss = m_config.iSegmentSize == HS_DEFAULT_MSS ? HS_FALLBACK_MSS : HS_DEFAULT_MSS;
                    m_config.iSegmentSize = mss;
                    m_ConnReq.m_iMSS = mss;
                    writeInduction();
                    m_bMssSwitched = true;
                }
                continue;
            }
            e = CUDTException(MJ_SETUP, MN_TIMEOUT, 0);
            m_RejectReason = 16;
            LOGC(cnlog.Debug, "startConnect: TTL time " << formatTime(start + ttl * 2) << " exceeded, TIMEOUT.");
            failed = true;
            break;
        }
        LOGC(cnlog.Debug, "startConnect: got response for connect request");
        EConnProcessing st = processConnectResponse(response, &e);
        LOGC(cnlog.Debug, "startConnect: response processing result: " << connectStatusName(st));
        // processRendezvous runs the state machine and writes the next request into reqpkt.
        // CONN_CONCLUDING keeps the loop going with that packet as the one to send and repeat; any
        // other result ends the loop, a rejection as a failure.
        if (st == CONN_RENDEZVOUS) {
            st = processRendezvous(&response, serv_addr, RECV_OK, reqpkt);
            if (st == CONN_CONCLUDING)
                continue;
            if (st == CONN_REJECTED) {
                e = CUDTException(MJ_SETUP, MN_REJECTED, 0);
                failed = true;
            }
            break;
        }
        // The reason is already in m_RejectReason; the peer is told with a shutdown before the
        // attempt ends.
        if (st == CONN_REJECTED) {
            sendCtrl(UMSG_SHUTDOWN);
            e = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            failed = true;
            break;
        }
        if (st != CONN_CONCLUDING && st != CONN_MISSING_HS)
            break;
        // Something other than a handshake came. The request still stands, so the loop waits on
        // and repeats it when due.
        if (st == CONN_MISSING_HS)
            continue;
        // Zero makes the next turn send the conclusion request at once.
        m_tsLastReqTime = 0;
        // The induction write left the packet at its shorter length; the conclusion with its
        // extension blocks needs the full room again. From here on the repeats send the
        // conclusion.
        reqpkt.setDataLength(kHsPacketRoom);
        if (!createSrtHandshake(SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0, reqpkt, m_ConnReq)) {
            LOGC(cnlog.Error, "createSrtHandshake failed - REJECTING.");
            e = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            failed = true;
            break;
        }
    }
    if (!failed) {
        // A close can end the loop, or arrive just as the handshake succeeds. Either way the
        // connect counts as failed.
        if (m_bClosing) {
            e = CUDTException(MJ_SETUP, MN_CLOSED, 0);
            failed = true;
        } else if (m_ConnRes.m_iReqType >= URQ_FAILURE_TYPES) {
            m_RejectReason = rejectFromReqType(m_ConnRes.m_iReqType);
            e = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            failed = true;
        } else if (!rendezvous && m_iISN != m_ConnRes.m_iISN) {
            // A listener answers with the caller's own first sequence number, since
            // acceptAndRespond leaves m_iISN in the record as it came. Another value means that
            // the answer does not match this request. A rendezvous peer is not held to this.
            e = CUDTException(MJ_SETUP, MN_SECURITY, 0);
            failed = true;
        }
    }
    if (failed) {
        // Both are undone before the throw: the flag so that a new startConnect is let in, the
        // connector entry so that later packets are no longer kept for this attempt.
        m_bConnecting = false;
        m_pRcvQueue->removeConnector(m_SocketID);
        throw e;
    }
    // Only a blocking connect gets this far. The size that worked, perhaps the switched one,
    // becomes the starting size of later connects in the process.
    if (!m_bDetectSocket)
        CUDTUnited::instance().setDetectedMSS(m_ConnReq.m_iMSS);
    LOGC(cnlog.Debug, "startConnect: handshake exchange succeeded.");
}

// Takes one answer and says what to do next, with m_ConnectionLock held by the caller. For a
// caller socket the first handshake is the induction answer, which turns m_ConnReq into a
// conclusion request and returns CONN_CONCLUDING; the second goes to postConnect, which completes
// the connection. CONN_MISSING_HS means the packet was no handshake and the attempt goes on.
EConnProcessing CUDT::processConnectResponse(const CSrtPacket& response, CUDTException*)
{
    // postConnect clears the flag, so a second copy of the final answer ends here and does not set
    // the connection up twice.
    if (!m_bConnecting)
        return CONN_REJECTED;
    const bool rendezvous = m_config.bRendezvousMode;
    const bool notHandshake = !response.isControl() || response.ctrlType() == UMSG_KEEPALIVE ||
                              response.ctrlType() == UMSG_EXT;
    // The peer counts itself connected already: data, a keep-alive or an SRT
    // message completes this side too, once its connection objects exist.
    if (rendezvous && (m_RdvState == RDV_CONNECTED || notHandshake) &&
        (m_ConnRes.m_iVersion > 4 || m_ConnRes.m_iType != 0) && m_pSndBuffer) {
        LOGC(cnlog.Debug, "processConnectResponse: already connected - pinning in");
        if (m_ConnRes.m_iVersion > 4)
            m_RdvState = RDV_CONNECTED;
        // The second argument is true for HSv5 alone and makes postConnect skip its settings,
        // object and extension steps; an HSv4 peer still goes through them.
        return postConnect(&response, m_ConnRes.m_iVersion > 4, nullptr);
    }
    if (!response.isControl() || response.ctrlType() != UMSG_HANDSHAKE) {
        m_RejectReason = 4;
        if (!response.isControl())
            LOGC(cnlog.Warn, "processConnectResponse: received DATA while HANDSHAKE expected");
        else
            LOGC(cnlog.Warn, "processConnectResponse: CONFUSED: expected UMSG_HANDSHAKE as connection not yet "
                             "established, got: "
                                 << controlTypeName(response.ctrlType(), 0));
        return CONN_MISSING_HS;
    }
    if (m_ConnRes.loadFrom(response.payload(), response.dataLength()) != 0) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "processConnectResponse: HANDSHAKE data buffer too small - possible blueboxing. Rejecting.");
        return CONN_REJECTED;
    }
    LOGC(cnlog.Debug, "processConnectResponse: HS RECEIVED: " << m_ConnRes.show());
    // 1000 itself is a refusal too: one whose reason is unknown (an accept
    // hook that said no without naming a reason).
    if (m_ConnRes.m_iReqType >= URQ_FAILURE_TYPES) {
        m_RejectReason = rejectFromReqType(m_ConnRes.m_iReqType);
        return CONN_REJECTED;
    }
    // The unsigned comparison catches negative sizes as well: -1 becomes 4294967295, far above
    // 1500.
    if (uint32_t(m_ConnRes.m_iMSS) > uint32_t(MAX_MSS)) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "MSS size " << m_ConnRes.m_iMSS << "exceeds MTU size!");
        return CONN_REJECTED;
    }
    if (rendezvous)
        return processRendezvousResponse(response);
    // Any answer that is neither a refusal nor an induction is taken as the final one.
    if (m_ConnRes.m_iReqType != URQ_INDUCTION)
        return postConnect(&response, false, nullptr);

    LOGC(cnlog.Debug, "processConnectResponse: REQ-TIME LOW; got INDUCTION HS response (cookie:"
                          << std::hex << m_ConnRes.m_iCookie << std::dec << " version:" << m_ConnRes.m_iVersion
                          << "), sending CONCLUSION HS with this cookie");
    // The cookie goes back unchanged: the listener computes it again from the caller's address and
    // compares.
    m_ConnReq.m_iCookie = m_ConnRes.m_iCookie;
    m_ConnReq.m_iReqType = URQ_CONCLUSION;
    // With HSv4 the side that sends data is the initiator. With HSv5 the caller is the initiator
    // whichever way data flows, and the crypter serves both directions.
    int hsd = m_config.bSenderSide ? HSD_INITIATOR : HSD_RESPONDER;
    bool bidirectional = false;
    if (m_ConnRes.m_iVersion >= 5) {
        if ((m_ConnRes.m_iType & 0xFFFF) != SRT_MAGIC_CODE)
            LOGC(cnlog.Warn, "processConnectResponse: Listener HSv5 did not set the SRT_MAGIC_CODE");
        // The high half of the listener's type field carries its key length, which has to be known
        // before createCrypter runs below.
        checkUpdateCryptoKeyLen("processConnectResponse", m_ConnRes.m_iType);
        m_ConnReq.m_iVersion = 5;
        m_ConnReq.m_iType = 0;
        m_ConnReq.m_extension = true;
        m_SrtHsSide = HSD_INITIATOR;
        hsd = HSD_INITIATOR;
        bidirectional = true;
    }
    m_tsLastReqTime = 0;
    // The crypter is made before CONN_CONCLUDING is returned because the next step builds a
    // request that includes a KMREQ block.
    if (!createCrypter(hsd, bidirectional)) {
        m_RejectReason = 3;
        return CONN_REJECTED;
    }
    return CONN_CONCLUDING;
}

// One answer's worth of the startConnect loop, for a non-blocking socket. The status it returns is
// of the kind processAsyncConnectRequest takes as cst to decide what to send.
EConnProcessing CUDT::processAsyncConnectResponse(const CSrtPacket& response)
{
    ScopedLock cg(m_ConnectionLock);
    LOGC(cnlog.Debug, "processAsyncConnectResponse: got response for connect request, processing");
    const EConnProcessing cst = processConnectResponse(response, nullptr);
    LOGC(cnlog.Debug, "processAsyncConnectResponse: response processing result: "
                          << connectStatusName(cst) << "; REQ-TIME LOW to enforce immediate response");
    // Clears the retry clock whatever the result was, so that the follow-up request does not wait
    // out the retry interval.
    m_tsLastReqTime = 0;
    return cst;
}

// Sends what the last step calls for: the next rendezvous handshake, a repeat of the previous one,
// or the caller's request. True means the attempt goes on or is complete; false means it is over,
// because the socket is not open, the handshake was refused or the request could not be built.
bool CUDT::processAsyncConnectRequest(ChannelRecvStatus rst, EConnProcessing cst, const CSrtPacket* response,
                                      const SocketAddress& serv_addr)
{
    CSrtPacket request;
    request.pack(UMSG_HANDSHAKE);
    request.allocateData(kHsPacketRoom);
    request.m_iTimeStamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));
    m_tsLastReqTime = SteadyClock::now().sinceEpoch();
    ScopedLock cg(m_ConnectionLock);
    const bool rendezvous = m_config.bRendezvousMode;
    // A rendezvous request is addressed to the id read from the peer's handshake; a caller goes on
    // using 0.
    request.m_iID = rendezvous ? m_ConnRes.m_iID : 0;
    if (!m_bOpened)
        return false;
    if (cst == CONN_RENDEZVOUS) {
        LOGC(cnlog.Debug, "processAsyncConnectRequest: passing to processRendezvous");
        const EConnProcessing r = processRendezvous(response, serv_addr, rst, request);
        if (r == CONN_ACCEPTED) {
            LOGC(cnlog.Debug, "processAsyncConnectRequest: processRendezvous completed the process and responded "
                              "by itself. Done.");
            return true;
        }
        if (r != CONN_CONCLUDING) {
            LOGC(cnlog.Debug, "processAsyncConnectRequest: REJECT reported from processRendezvous, not processing "
                              "further.");
            return false;
        }
        // Kept for the repeats until the state machine moves on.
        m_RdvLastRequest.assign(request.payload(), request.payload() + request.dataLength());
        LOGC(cnlog.Debug, "processAsyncConnectRequest: setting REQ-TIME HIGH, SENDING HS:" << m_ConnReq.show());
        m_tsLastReqTime = SteadyClock::now().sinceEpoch();
        m_pSndQueue->sendto(serv_addr, request);
        return true;
    }
    // The stored request was taken from a packet with the same kHsPacketRoom, so it fits in this
    // one.
    if (rendezvous && cst != CONN_REJECTED && !m_bConnected && !m_RdvLastRequest.empty()) {
        // A repeat: the request the last rendezvous step wrote goes out
        // again, so the state machine only ever moves on fresh handshakes.
        memcpy(request.payload(), m_RdvLastRequest.data(), m_RdvLastRequest.size());
        request.setDataLength(m_RdvLastRequest.size());
        LOGC(cnlog.Debug, "processAsyncConnectRequest: repeating rendezvous HS:" << m_ConnReq.show());
        m_pSndQueue->sendto(serv_addr, request);
        return true;
    }
    if (cst == CONN_REJECTED) {
        LOGC(cnlog.Warn, "processAsyncConnectRequest: REJECT reported from HS processing: "
                             << rejectReasonText(m_RejectReason) << " - not processing further");
        return false;
    }
    // Nothing is left to ask for once the connection stands.
    if (cst == CONN_ACCEPTED || m_bConnected)
        return true;
    // Built anew from m_ConnReq on each call, so the type follows the progress made:
    // processConnectResponse turns it from induction into conclusion when the cookie comes.
    if (!createSrtHandshake(SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0, request, m_ConnReq)) {
        LOGC(cnlog.Error, "IPE: processAsyncConnectRequest: createSrtHandshake failed, dismissing.");
        return false;
    }
    LOGC(cnlog.Debug, "processAsyncConnectRequest: setting REQ-TIME HIGH, SENDING HS:" << m_ConnReq.show());
    m_tsLastReqTime = SteadyClock::now().sinceEpoch();
    m_pSndQueue->sendto(serv_addr, request);
    return true;
}

// Last step of the connecting side, with m_ConnectionLock held by the caller. It settles the
// payload size and FEC mode, makes the buffers, reads the peer's extensions, starts congestion
// control, and then moves the socket from the connectors to the connected ones and tells the
// application. With rendezvous true, everything up to the extensions is taken as done.
EConnProcessing CUDT::postConnect(const CSrtPacket* response, bool rendezvous, CUDTException* eout)
{
    if (m_ConnRes.m_iVersion <= 4)
        m_tsRcvPeerStartTime = TimePoint();
    if (!rendezvous) {
        if (!response) {
            m_RejectReason = 6;
            if (eout)
                *eout = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            return CONN_REJECTED;
        }
        // Decided first, since the plain FEC flag given to applyResponseSettings must be off when
        // the v2 form is in use.
        if (isHaveFECv2(m_ConnRes, *response))
            m_bUseCauchyFEC = true;
        const bool fec = isHaveFEC(m_ConnRes, *response);
        // The order matters: the buffers are created with the payload size and FEC mode settled
        // here, and the extensions are read when the crypter from prepareConnectionObjects exists.
        // A failed step stops the ones after it. A data packet that completes the connection has
        // no extensions to read.
        bool ok = applyResponseSettings(fec && !m_bUseCauchyFEC);
        ok = ok && prepareConnectionObjects(m_ConnRes, m_SrtHsSide, eout);
        ok = ok && (!response->isControl() || interpretSrtHandshake(m_ConnRes, *response, nullptr, nullptr));
        if (!ok) {
            if (eout)
                *eout = CUDTException(MJ_SETUP, MN_REJECTED, 0);
            return CONN_REJECTED;
        }
    }
    updateAfterSrtHandshake(m_ConnRes.m_iVersion);
    // Done before setupCC, so that congestion control starts from the cached round-trip time and
    // bandwidth.
    adoptPeerCache(m_PeerAddr);
    const int r = setupCC();
    if (r != 0) {
        // setupCC returns 0 or the reject reason itself.
        m_RejectReason = r;
        return CONN_REJECTED;
    }
    m_bConnecting = false;
    // The socket's own record, not a look-up: the table's lock is taken
    // before a connection lock (the collector closes sockets holding it),
    // never while one is held.
    CSrtSocket* s = m_parent->m_Status == SRTS_CLOSED ? nullptr : m_parent;
    if (!s) {
        m_pRcvQueue->removeConnector(m_SocketID);
        LOGC(cnlog.Error, "Connection broken in the process - socket @" << m_SocketID << " closed");
        m_RejectReason = 7;
        if (eout)
            *eout = CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        return CONN_REJECTED;
    }
    m_bConnected = true;
    // The socket is handed to the receive queue as a connected one before its connector entry
    // goes, so its id is not left without both between the calls.
    markOnRcvList();
    m_pRcvQueue->setNewEntry(this);
    m_pRcvQueue->removeConnector(m_SocketID);
    m_pSndQueue->channel()->getSockAddr(s->m_SelfAddr);
    pton(s->m_SelfAddr, m_piSelfIP, m_PeerAddr);
    s->m_PeerID = m_PeerID;
    s->m_iISN = m_iISN;
    // Set before the callback and the write event, so an application woken by either finds the
    // socket connected.
    s->m_Status = SRTS_CONNECTED;
    LOGC(cnlog.Debug, "Connection finish, notice uv callback.");
    // Runs on the thread that processed the answer, with the connection lock still held. The hook
    // must not wait for another thread that needs this lock.
    if (m_cbConnectHook)
        m_cbConnectHook(m_cbConnectOpaque, m_SocketID, 0, nullptr, 0);
    raiseWriteReady();
    triggerGlobalEvent();
    LOGC(cnlog.Note, "Connection established to: " << m_PeerAddr.toString());
    return CONN_ACCEPTED;
}

// The listener's side of both handshake rounds. An induction request gets a cookie and leaves
// nothing stored here; a conclusion request has to bring that cookie back before newConnection is
// asked for a socket. The received packet is reused for the answers. Returns 0 or a reject reason.
int CUDT::processConnectRequest(const SocketAddress& addr, CSrtPacket& packet)
{
    LOGC(cnlog.Debug, "processConnectRequest: received a connection request");
    if (m_bClosing || m_bBroken) {
        m_RejectReason = 7;
        return 7;
    }
    if (packet.dataLength() < CHandshakeRecord::CONTENT_SIZE) {
        m_RejectReason = 4;
        LOGC(cnlog.Debug, "processConnectRequest: ... NOT. Wrong size: " << packet.dataLength() << " (expected: "
                                                                          << CHandshakeRecord::CONTENT_SIZE << ")");
        return 4;
    }
    if (!packet.isControl() || packet.ctrlType() != UMSG_HANDSHAKE) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "processConnectRequest: the packet received as handshake is not a handshake message");
        return 4;
    }
    CHandshakeRecord hs;
    // The result needs no check: the length was tested above.
    hs.loadFrom(packet.payload(), packet.dataLength());
    const int32_t cookie_val = bake(addr);
    const int32_t stamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));

    if (hs.m_iReqType == URQ_INDUCTION) {
        LOGC(cnlog.Debug, "processConnectRequest: received type=induction, sending back with cookie+socket");
        // The cookie can be computed again from the address, so the listener keeps no record of
        // callers that have only sent an induction. Version 5 and the magic code in the low half
        // of the type tell the caller that it may go on with HSv5.
        hs.m_iCookie = cookie_val;
        packet.m_iID = hs.m_iID;
        hs.m_iVersion = 5;
        hs.m_iType = SRT_MAGIC_CODE | ((m_config.iKeyLength & 0x38) << 13);
        size_t size = packet.dataLength();
        // Written over the request in place. The packet's length is not changed, so the answer is
        // as long as the request.
        hs.storeTo(packet.payload(), size);
        packet.m_iTimeStamp = stamp;
        LOGC(cnlog.Debug, "processConnectRequest: SENDING HS (i): " << hs.show());
        m_pSndQueue->sendto(addr, packet);
        return 0;
    }
    // The smallest segment size, 76, still leaves a payload in acceptAndRespond: 76 - 44 = 32, or
    // 16 after FECv2 takes its share. Lower values could bring that to zero or below.
    if (!hs.valid() || hs.m_iMSS < MIN_MSS) {
        LOGC(cnlog.Error, "processConnectRequest: ROGUE HS RECEIVED. Rejecting");
        m_RejectReason = 4;
        return 4;
    }
    LOGC(cnlog.Debug, "processConnectRequest: received type=" << reqTypeStr(hs.m_iReqType) << " - checking cookie...");
    if (hs.m_iCookie != cookie_val) {
        // The cookie changes with time. The one from the step before is accepted too, so a caller
        // whose two requests fall on either side of a change still gets in.
        const int32_t prev = bake(addr, cookie_val, -1);
        if (hs.m_iCookie != prev) {
            m_RejectReason = 9;
            LOGC(cnlog.Debug, "processConnectRequest: ...wrong cookie " << std::hex << hs.m_iCookie << ". Ignoring.");
            // A wrong cookie gets no answer at all, only the return value.
            return 9;
        }
        LOGC(cnlog.Debug, "processConnectRequest: ... correct (FIXED) cookie. Proceeding.");
    }
    // Kept now because rewriteHandshakeData puts our own id into the record, while a refusal must
    // still be addressed to the caller.
    const int32_t callerId = hs.m_iID;
    int reason = 0;
    if (hs.m_iVersion == 4) {
        if (hs.m_iType != 2)
            reason = 4;
    } else if (hs.m_iVersion != 5) {
        reason = 8;
    }
    bool sendRejection = false;
    if (reason != 0) {
        LOGC(cnlog.Debug, "processConnectRequest: version/type mismatch. Sending REJECT code:"
                              << reason << " MSG: " << rejectReasonText(reason));
        // Version 3, for example, has reason 8 and is answered with type 1008.
        hs.m_iReqType = URQ_FAILURE_TYPES + reason;
        size_t size = packet.dataLength();
        hs.storeTo(packet.payload(), size);
        packet.m_iID = callerId;
        packet.m_iTimeStamp = stamp;
        m_pSndQueue->sendto(addr, packet);
    } else {
        int error = 0;
        CUDT* acpu = nullptr;
        // -1 is a refusal, with its reason in error. 0 together with a socket in acpu means the
        // connection exists already and the caller is asking again, so its answer is repeated.
        // Other results leave nothing to send here.
        const int result = CUDTUnited::instance().newConnection(m_SocketID, addr, packet, hs, error, acpu);
        if (result == -1) {
            hs.m_iReqType = URQ_FAILURE_TYPES + error;
            LOGC(cnlog.Warn, "processConnectRequest: rsp(REJECT): " << hs.m_iReqType << " - "
                                                                     << rejectReasonText(error));
            sendRejection = true;
        } else if (result == 0 && acpu) {
            LOGC(cnlog.Debug, "processConnectRequest: sending REPEATED handshake response req="
                                  << reqTypeStr(hs.m_iReqType));
            acpu->rewriteHandshakeData(acpu->m_PeerAddr, hs);
            uint32_t kmdata[26];
            size_t kmdatasize = 26;
            if (hs.m_iVersion > 4) {
                const int km = acpu->craftKmResponse(kmdata, kmdatasize);
                // Without a key answer the repeat is dropped and nothing is sent.
                if (km != 0)
                    return km;
            } else {
                kmdatasize = 0;
            }
            // The packet still has the request's length; the answer with its extensions may need
            // more, up to what a unit holds.
            packet.setDataLength(size_t(std::min<int>(m_iMaxSRTPayloadSize, int(CUDTUnited::MAX_UNIT_PAYLOAD))));
            if (!acpu->createSrtHandshake(SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, kmdatasize, packet, hs)) {
                LOGC(cnlog.Debug, "processConnectRequest: rejecting due to problems in createSrtHandshake.");
                hs.m_iReqType = URQ_FAILURE_TYPES + (m_RejectReason ? m_RejectReason.load() : 6);
                sendRejection = true;
            } else {
                LOGC(cnlog.Debug, "processConnectRequest: SENDING (repeated) HS (a): " << hs.show());
                acpu->addressAndSend(packet);
            }
        }
        if (!sendRejection) {
            LOGC(cnlog.Debug, "processConnectRequest: @" << m_SocketID << " connected, setting epoll to connect:");
            CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, true);
        }
    }
    if (sendRejection) {
        // An HSv4 caller is refused with a shutdown packet, a newer one with a handshake whose
        // type carries the reason.
        if (hs.m_iVersion <= 4) {
            CSrtPacket rsp;
            rsp.pack(UMSG_SHUTDOWN);
            rsp.m_iTimeStamp = stamp;
            rsp.m_iID = m_PeerID;
            m_pSndQueue->sendto(addr, rsp);
        } else {
            LOGC(cnlog.Debug, "processConnectRequest: sending ABNORMAL handshake info req="
                                  << reqTypeStr(hs.m_iReqType));
            // A refusal is the bare handshake record; the request's extension blocks are cut off.
            size_t size = CHandshakeRecord::CONTENT_SIZE;
            hs.storeTo(packet.payload(), size);
            packet.setDataLength(CHandshakeRecord::CONTENT_SIZE);
            packet.m_iID = callerId;
            packet.m_iTimeStamp = stamp;
            m_pSndQueue->sendto(addr, packet);
        }
    }
    LOGC(cnlog.Note, "listen ret: " << hs.m_iReqType << " - " << reqTypeStr(hs.m_iReqType));
    // Ordinary types give 0, and so do refusals from 1017 to 1999. Others give their distance from
    // 1000: 1008 returns 8.
    if (hs.m_iReqType < URQ_FAILURE_TYPES || (hs.m_iReqType >= 1017 && hs.m_iReqType < 2000))
        return 0;
    return hs.m_iReqType - URQ_FAILURE_TYPES;
}

// Starts round-trip time and bandwidth from what an earlier connection to this address left in the
// cache. Without a cache or an entry, the values stay as they are.
void CUDT::adoptPeerCache(const SocketAddress& peer)
{
    if (!m_pPeerCache)
        return;
    CPeerCacheEntry entry;
    entry.fromAddress(peer);
    if (m_pPeerCache->lookup(entry) >= 0) {
        m_iSRTT = entry.m_iSRTT;
        // The variance starts at half the round-trip time, the same ratio as the defaults: 40000
        // gives 20000.
        m_iRTTVar = entry.m_iSRTT / 2;
        m_iBandwidth = entry.m_iBandwidth;
    }
}

// Asks this listener's hook whether the accepted socket acore may stay, passing it the stream id
// from the caller's handshake. -1 or an exception refuses, any other result accepts. The hook must
// be set: it is called without a test, so hasAcceptHook has to be true.
bool CUDT::runAcceptHook(CUDT* acore, const SocketAddress& peer, const CHandshakeRecord& hs,
                         const CSrtPacket& hspkt)
{
    std::string sid;
    if (hspkt.dataLength() > 52 && (hs.m_iType & HS_EXT_CONFIG)) {
        const uint32_t* block = nullptr;
        const int32_t words = walkHsBlocks(hspkt, SRT_CMD_SID, &block);
        // A negative count means the caller sent no such block; the hook is then asked with an
        // empty id. A block that is present must have 1 to 128 words, 512 bytes at most.
        if (words >= 0) {
            if (words == 0 || words * 4 > MAX_SID_LENGTH) {
                LOGC(cnlog.Debug, "interpretSrtHandshake: STREAMID length " << words * 4 << " is 0 or > "
                                                                            << MAX_SID_LENGTH
                                                                            << " - PROTOCOL ERROR, REJECTING");
                return false;
            }
            // One byte more than the longest id, all zero, so that even 512 bytes end in a zero.
            // Reading it back as a C string then drops any zero padding in the last word.
            std::string buf(MAX_SID_LENGTH + 1, '\0');
            memcpy(buf.data(), block, size_t(words) * 4);
            sid = buf.c_str();
        }
    }
    try {
        return m_cbAcceptHook(m_cbAcceptOpaque, acore->m_SocketID, hs.m_iVersion, &peer.sa, sid.c_str()) != -1;
    } catch (...) {
        LOGC(cnlog.Warn, "runAcceptHook: hook interrupted by exception");
        return false;
    }
}

// Creates both buffers, both loss lists and the crypter. The payload size, FEC mode and both first
// sequence numbers must be final by now, because the objects take them at construction. On failure
// m_RejectReason is set to 3.
bool CUDT::prepareConnectionObjects(const CHandshakeRecord& hs, int hsd, CUDTException* eout)
{
    // The send buffer marks the work as done, so a repeated call changes nothing.
    if (m_pSndBuffer) {
        LOGC(cnlog.Debug, "prepareConnectionObjects: (lazy) already created.");
        return true;
    }
    const bool bidirectional = hs.m_iVersion > 4;
    // A side with no role yet answers under HSv5. Under HSv4 it is the initiator if it is the data
    // sender, the rule processConnectResponse uses.
    if (hsd == HSD_DRAW)
        hsd = bidirectional || !m_config.bSenderSide ? HSD_RESPONDER : HSD_INITIATOR;
    try {
        m_pSndBuffer = std::make_unique<CSndBuffer>(32, m_iMaxSRTPayloadSize, m_bUseCauchyFEC, m_iISN);
        auto rcv = std::make_unique<CRcvBufferNew>(m_iPeerISN, m_config.iRcvBufPkts,
                                                   &m_pRcvQueue->unitQueue(), m_bPeerRexmitFlag,
                                                   m_config.bMessageMode, m_bUseCauchyFEC, m_iMaxSRTPayloadSize);
        {
            // Published under its lock: the collector looks at a broken
            // socket's buffer from its own thread.
            ScopedLock bl(m_RcvBufferLock);
            m_pRcvBuffer = std::move(rcv);
        }
        // The peer's flight flag size comes off the wire: never more
        // than this side can have in flight sizes the sender's loss list.
        const int64_t inflight = std::min<int64_t>(m_iFlowWindowSize,
                                                   std::max(m_config.iFlowWindow, m_config.iSndBufPkts));
        // If the peer claims 2000000000 and our larger limit is 25600, the list is sized for
        // 51200. Doubling in 64 bits keeps a large configured window from overflowing before the
        // cap applies.
        m_pSndLossList = std::make_unique<CSndLossRanges>(int(std::min<int64_t>(inflight * 2, INT32_MAX)));
        m_pRcvLossList = std::make_unique<CRcvLossRanges>(m_config.iFlowWindow);
    } catch (const std::bad_alloc&) {
        if (eout)
            *eout = CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
        m_RejectReason = 3;
        return false;
    }
    if (!createCrypter(hsd, bidirectional)) {
        m_RejectReason = 3;
        return false;
    }
    return true;
}

// Turns the caller's request record into our answer in place. The sequence number, version and
// cookie stay as received, so whatever is needed of the caller's segment size, window, id or
// address has to be read before this call.
void CUDT::rewriteHandshakeData(const SocketAddress& peer, CHandshakeRecord& w_hs)
{
    w_hs.m_iMSS = m_config.iSegmentSize;
    w_hs.m_iReqType = URQ_CONCLUSION;
    w_hs.m_iFlightFlagSize = flowWindowOption();
    w_hs.m_iID = m_SocketID;
    if (w_hs.m_iVersion > 4)
        w_hs.m_extension = true;
    peer.toHandshakeIp(w_hs.m_piPeerIP);
}

// Sets up a freshly accepted socket from the caller's conclusion request and sends the answer. It
// throws when a step fails; a refusal by the object, extension or congestion-control step is first
// written into w_hs.m_iReqType for the caller of this method.
void CUDT::acceptAndRespond(const SocketAddress& agent, const SocketAddress& peer, const CSrtPacket& hspkt,
                            CHandshakeRecord& w_hs)
{
    LOGC(cnlog.Debug, "acceptAndRespond: setting up data according to handshake");
    ScopedLock cg(m_ConnectionLock);
    m_tsRcvPeerStartTime = TimePoint();
    // Both ends use the smaller segment size: 1500 here and 1420 there give 1420.
    m_config.iSegmentSize = std::min(m_config.iSegmentSize, w_hs.m_iMSS);
    m_iFlowWindowSize = w_hs.m_iFlightFlagSize;
    m_iPeerISN = w_hs.m_iISN;
    // The first packet expected is the caller's first number, so the last one received is set to
    // the number before it.
    m_iRcvLastAck = m_iRcvLastSkipAck = m_iRcvLastAckAck = m_iPeerISN;
    m_iRcvCurrSeqNo = SeqNumber::prev(m_iPeerISN);
    m_iRcvCurrPhySeqNo = SeqNumber::prev(m_iPeerISN);
    // The accepted side takes the caller's number for its own sending too. The caller checks this
    // at the end of startConnect.
    m_iISN = w_hs.m_iISN;
    m_iSndLastAck = m_iSndLastFullAck = m_iSndLastDataAck = m_iSndNextSeqNo = m_iISN;
    m_iSndLastAck2 = m_iISN;
    m_iSndCurrSeqNo = SeqNumber::prev(m_iISN);
    m_PeerID = w_hs.m_iID;
    m_SndLastAck2Time = SteadyClock::now();
    // Our own address as the caller sees it. This and m_iID above must be read before
    // rewriteHandshakeData puts our values in their place.
    memcpy(m_piSelfIP, w_hs.m_piPeerIP, sizeof m_piSelfIP);
    if (m_parent) {
        m_parent->m_SelfAddr = agent;
        pton(m_parent->m_SelfAddr, m_piSelfIP, peer);
    }
    rewriteHandshakeData(peer, w_hs);
    // The payload limit must be final before the buffers are made. A segment of 1500 gives 1456;
    // FECv2 lowers that to 1440, plain FEC to 1452, and the two reductions exclude each other.
    m_iMaxSRTPayloadSize = m_config.iSegmentSize - 44;
    LOGC(cnlog.Debug, "acceptAndRespond: PAYLOAD SIZE: " << m_iMaxSRTPayloadSize);
    // The v2 form needs both the caller's offer and support on this side; otherwise plain FEC is
    // used if the caller asked for it.
    if (isHaveFECv2(w_hs, hspkt) && CUDTUnited::instance().fecV2Available()) {
        LOGC(cnlog.Debug, "set CUDT m_bUseCauchyFEC true.");
        m_config.iFECv2 = 1;
        m_bUseCauchyFEC = true;
        m_iMaxSRTPayloadSize -= 16;
    }
    if (isHaveFEC(w_hs, hspkt) && !m_bUseCauchyFEC)
        m_iMaxSRTPayloadSize -= 4;
    if (!prepareConnectionObjects(w_hs, HSD_DRAW, nullptr)) {
        LOGC(cnlog.Error, "acceptAndRespond: prepareConnectionObjects failed - responding with REJECT.");
        w_hs.m_iReqType = URQ_FAILURE_TYPES + m_RejectReason;
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    }
    adoptPeerCache(peer);
    m_PeerAddr = peer;
    uint32_t kmdata[26];
    size_t kmdatasize = 26;
    // Comes after the objects because the crypter is among them. kmdatasize goes in as the room in
    // words and is passed on with kmdata to createSrtHandshake below, which puts the key answer
    // into the response.
    if (!interpretSrtHandshake(w_hs, hspkt, kmdata, &kmdatasize)) {
        LOGC(cnlog.Error, "acceptAndRespond: interpretSrtHandshake failed - responding with REJECT.");
        w_hs.m_iReqType = URQ_FAILURE_TYPES + m_RejectReason;
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    }
    updateAfterSrtHandshake(w_hs.m_iVersion);
    const int r = setupCC();
    if (r != 0) {
        w_hs.m_iReqType = URQ_FAILURE_TYPES + r;
        m_RejectReason = r;
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    }
    // The socket is connected and handed to the receive queue before the answer leaves, since the
    // caller may send data as soon as it has that answer.
    m_bConnected = true;
    markOnRcvList();
    m_pRcvQueue->setNewEntry(this);
    m_ConnRes = w_hs;

    CSrtPacket response;
    response.pack(UMSG_HANDSHAKE);
    response.allocateData(kHsPacketRoom);
    response.setDataLength(size_t(m_iMaxSRTPayloadSize));
    LOGC(cnlog.Debug, "acceptAndRespond: creating CONCLUSION response (HSv5: with HSRSP/KMRSP) buffer size="
                          << m_iMaxSRTPayloadSize);
    if (!createSrtHandshake(SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, kmdatasize, response, w_hs)) {
        LOGC(cnlog.Error, "acceptAndRespond: error creating handshake response");
        throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
    }
    LOGC(cnlog.Debug, "acceptAndRespond: sending HS from agent @" << m_SocketID << " to peer @" << m_PeerID
                                                                  << "HS:" << w_hs.show());
    addressAndSend(response);
}

// Binds the configured congestion controller, sets up the packet filter if one is wanted, and
// starts the timers. Both sides call it once the handshake settings are known. Returns 0 or a
// reject reason, which the callers pass on.
int CUDT::setupCC()
{
    using namespace srt;
    const int64_t idx = CongCtl::find(m_config.sCongestionType.str());
    if (idx == CongCtl::NONE)
        return 13;
    m_CongCtl.select(idx);
    if (!m_CongCtl.configure(*this))
        return 13;
    m_iFilterArqLevel = 2;
    const std::string filter = m_config.sFilterConfig.str();
    // The filter is for connections without FECv2, and one that is already configured is left
    // alone.
    if (!m_bUseCauchyFEC && !filter.empty() && !m_PacketFilter.configured()) {
        LOGC(cnlog.Debug, "filter: Configuring: " << filter);
        m_config.zPayloadCap = uint64_t(m_iMaxSRTPayloadSize);
        FilterInitParams init;
        init.socket_id = m_SocketID;
        // These are the last numbers used, not the next: an accepted socket with a first number of
        // 1000 passes 999 for both.
        init.send_seq = m_iSndCurrSeqNo;
        init.recv_seq = m_iRcvCurrSeqNo;
        init.payload_size = uint64_t(m_iMaxSRTPayloadSize);
        init.recv_buffer_packets = uint64_t(m_config.iRcvBufPkts);
        try {
            if (!m_PacketFilter.configure(init, m_pRcvQueue ? &m_pRcvQueue->unitQueue() : nullptr, filter,
                                          &m_StatsLock, &m_stats))
                return 14;
        } catch (const CUDTException& e) {
            LOGC(cnlog.Error, "setupCC: packet filter refused: " << e.errorCode());
            return 14;
        }
        m_iFilterArqLevel = m_PacketFilter.arqLevel();
    }
    // 0 means the controller has no wish of its own, and the present minimum stays.
    const int64_t minNak = m_CongCtl->minNakPeriodUs();
    if (minNak)
        m_tdMinNakInterval = fromMicroseconds(minNak);
    // All the timers start from one moment, so the time spent on the handshake does not count as
    // silence from the peer.
    const TimePoint now = SteadyClock::now();
    m_tsLastRspTime = m_tsLastRecvDataTime = m_tsLastRspAckTime = m_tsLastSndTime = m_tsLastSendDataTime = now;
    m_tsLastAckRecvUs = now.sinceEpoch();
    m_tsNextACKTime = now + m_tdACKInterval;
    m_tsNextNAKTime = now + m_tdNAKInterval;
    LOGC(cnlog.Debug, "setupCC: setting parameters: mss=" << m_config.iSegmentSize << " maxCWNDSize/FlowWindowSize="
                                                          << m_iFlowWindowSize << " rtt=" << m_iSRTT
                                                          << " bw=" << m_iBandwidth);
    // The controller is initialised last, when the send buffer, the cached round-trip time and the
    // payload limit are in place.
    if (!updateCC(TEV_INIT, TransmissionEventArg::ofInit(TEV_INIT_RESET))) {
        LOGC(cnlog.Error, "setupCC: IPE: resrouces not yet initialized!");
        return 6;
    }
    return 0;
}

// Passes an event to the congestion controller and takes over the send interval and window it
// returns. False means that it could not run, for instance before the send buffer exists.
bool CUDT::updateCC(srt::ETransmissionEvent evt, srt::TransmissionEventArg arg)
{
    using namespace srt;
    if (!m_CongCtl.ready() || !m_pSndBuffer) {
        LOGC(cnlog.Error, "updateCC: CAN'T DO UPDATE - congctl " << (m_CongCtl.ready() ? "ready" : "NOT READY")
                                                                 << "; sending buf "
                                                                 << (m_pSndBuffer ? "created" : "NOT CREATED"));
        return false;
    }
    const int64_t maxBW = m_config.llMaxBW;
    // Sets input-rate sampling at initialisation. A reset always gets here, a change of overhead
    // never does, and other stages do so only when no maximum bandwidth is set.
    if (evt == TEV_INIT && arg.stage != TEV_INIT_OHEADBW && !(arg.stage != TEV_INIT_RESET && maxBW != 0)) {
        const int64_t inputRate = m_config.llInputRate;
        // A set maximum wins; otherwise the configured input rate plus overhead counts: 1000000
        // with 25 percent gives 1250000. A positive result turns sampling off, while 0 leaves the
        // rate to be measured over periods of 500000.
        const int64_t bw = maxBW != 0 ? maxBW : inputRate ? inputRate * (100 + m_config.iOverheadPct) / 100 : 0;
        // A negative maximum means "no limit", which samples the input rate.
        m_pSndBuffer->setRateSamplePeriod(bw <= 0 ? 500000 : 0);
    }
    int64_t period = m_tdSendInterval.load();
    double window = m_dCongestionWindow;
    const bool ok = m_CongCtl.updateCC(*this, m_config, m_pSndBuffer.get(), evt, arg, &period, &window);
    // The controller works on local copies. For send, receive and ACKACK events its results are
    // dropped, so those events cannot change the sending pace.
    if (ok && evt != TEV_SEND && evt != TEV_RECEIVE && evt != TEV_ACKACK) {
        m_tdSendInterval = period;
        m_dCongestionWindow = window;
    }
    return ok;
}
