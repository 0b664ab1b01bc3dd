// Rendezvous connections: the cookie contest, the state machine and the
// processing of each handshake a rendezvous socket receives while it is not
// yet connected.
#include <cstring>

#include "api.h"
#include "core.h"
#include "logging.h"
#include "queue.h"
#include "rendezvous.h"

using namespace srt::sync;
using namespace srt_logging;

// Decides this side's role from the signed 32-bit cookies of both ends. The winner is read from
// bit 31 of the difference, not from a plain comparison: own 5 against peer 3 gives 2, so
// initiator, while the other end computes -2, has bit 31 set and becomes responder. For far-apart
// cookies the larger one can lose: 2000000000 against -2000000000 gives 0xEE6B2800, which makes
// the larger side the responder.
int cookieContestSide(int32_t own, int32_t peer)
{
    // A zero cookie counts as not yet known, so no role can be drawn from it.
    if (own == 0 || peer == 0)
        return HSD_DRAW;
    // Widened to 64 bits first, because subtracting two int32_t values may overflow, which is
    // undefined behaviour in C++.
    const int64_t contest = int64_t(own) - int64_t(peer);
    if ((contest & 0xFFFFFFFF) == 0)
        return HSD_DRAW;
    return (contest & 0x80000000) ? HSD_RESPONDER : HSD_INITIATOR;
}

// Text for the log line of a step. Without an extension the second flag has no say, so a stray
// needsHsrsp still yields NONE.
const char* rendezvousExtText(bool needsExtension, bool needsHsrsp)
{
    if (!needsExtension)
        return "NONE";
    return needsHsrsp ? "HSRSP" : "HSREQ";
}

namespace {
// Builds one row of the transition table in the order new state, answer to send, attach an
// extension, make that extension an HSRSP. The two trailing booleans are easy to swap, so check
// them first when editing a row.
RendezvousStep to(int state, int32_t answer, bool ext, bool hsrsp)
{
    RendezvousStep s;
    s.newState = state;
    s.answer = answer;
    s.needsExtension = ext;
    s.needsHsrsp = hsrsp;
    return s;
}

// Takes the row by value and returns it with log text attached; the transition itself is
// untouched. If both flags are set, the logging in rendezvousSwitchState lets error win over
// warning.
RendezvousStep withNote(RendezvousStep s, const char* note, bool warning = false, bool error = false)
{
    s.note = note;
    s.noteIsWarning = warning;
    s.noteIsError = error;
    return s;
}

// A combination the table has no row for: back to waving, rogue peer.
RendezvousStep invalidTransition(int state)
{
    // The answer lies above URQ_FAILURE_TYPES, and that is what makes processRendezvous reject.
    // The state argument selects the reason text alone; the new state is waving in every case.
    RendezvousStep s = to(RDV_WAVING, URQ_FAILURE_TYPES + 4, false, false);
    switch (state) {
    case RDV_WAVING: s.reason = "WAVING -> WAVEAHAND or CONCLUSION"; break;
    case RDV_ATTENTION:
        s.reason = "ATTENTION -> WAVEAHAND(conclusion), CONCLUSION(agreement/conclusion), AGREEMENT "
                   "(done/conclusion)";
        break;
    case RDV_FINE: s.reason = "FINE -> CONCLUSION(agreement), AGREEMENT(done)"; break;
    case RDV_INITIATED: s.reason = "INITIATED -> AGREEMENT(done)"; break;
    default: break;
    }
    return s;
}
} // namespace

// The transition table as a function of its arguments, with no socket state touched; r is the
// peer's request type and f tells whether its handshake carried extension flags. When both ends
// wave at once, each goes to ATTENTION and sends CONCLUSION, the initiator's with HSREQ. The
// responder then moves to INITIATED and answers CONCLUSION+HSRSP, the initiator moves to CONNECTED
// and answers AGREEMENT, and the responder reaches CONNECTED with DONE.
RendezvousStep rendezvousStep(int state, int32_t r, bool f, int side, int32_t answer)
{
    // On a draw both flags are false, so such a caller falls through to the rows that name neither
    // side.
    const bool initiator = side == HSD_INITIATOR;
    const bool responder = side == HSD_RESPONDER;
    switch (state) {
    case RDV_WAVING:
        if (r == URQ_WAVEAHAND)
            return to(RDV_ATTENTION, URQ_CONCLUSION, initiator, false);
        // The peer has already seen our wave and skipped ahead, so ATTENTION is bypassed. Both
        // roles attach an extension here: HSRSP from the responder, HSREQ from the initiator.
        if (r == URQ_CONCLUSION)
            return to(RDV_FINE, URQ_CONCLUSION, true, responder);
        return invalidTransition(state);
    case RDV_ATTENTION:
        if (r == URQ_WAVEAHAND)
            return to(RDV_ATTENTION, URQ_CONCLUSION, initiator, false);
        if (r == URQ_CONCLUSION) {
            // A bare CONCLUSION is what a responder sends before it has seen our HSREQ. The
            // initiator stays put and repeats its request until a CONCLUSION with extensions
            // arrives.
            if (initiator && !f)
                return withNote(to(RDV_ATTENTION, URQ_CONCLUSION, true, false),
                                "rendezvousSwitchState: {INITIATOR}[ATTENTION] awaits CONCLUSION+HSRSP, got "
                                "CONCLUSION, remain in [ATTENTION]");
            if (initiator)
                return to(RDV_CONNECTED, URQ_AGREEMENT, false, false);
            if (responder && !f)
                return withNote(to(RDV_ATTENTION, URQ_CONCLUSION, false, false),
                                "rendezvousSwitchState: (IPE!){RESPONDER}[ATTENTION] awaits CONCLUSION+HSREQ, got "
                                "CONCLUSION, remain in [ATTENTION]",
                                true);
            if (responder)
                return to(RDV_INITIATED, URQ_CONCLUSION, true, true);
            return withNote(to(RDV_INVALID, URQ_FAILURE_TYPES + 9, false, false),
                            "RENDEZVOUS COOKIE DRAW! Cannot resolve to a valid state.", false, true);
        }
        if (r == URQ_AGREEMENT) {
            if (initiator)
                return to(RDV_CONNECTED, URQ_DONE, false, false);
            // An agreement does not connect the responder from here, since it has not yet passed
            // through INITIATED; it stays and sends its HSRSP.
            if (responder)
                return to(RDV_ATTENTION, URQ_CONCLUSION, true, true);
        }
        return invalidTransition(state);
    case RDV_FINE:
        if (r == URQ_CONCLUSION) {
            if (initiator && !f)
                return withNote(to(RDV_FINE, URQ_CONCLUSION, true, false),
                                "rendezvousSwitchState: {INITIATOR}[FINE] <CONCLUSION without HSRSP. Stay in [FINE], "
                                "await CONCLUSION+HSRSP");
            if (responder)
                return withNote(to(RDV_FINE, URQ_CONCLUSION, true, true),
                                "rendezvousSwitchState: {RESPONDER}[FINE] <CONCLUSION. Stay in [FINE], await "
                                "AGREEMENT");
            // Reached by the initiator once the peer's CONCLUSION carries extensions; the two
            // cases above have taken the others.
            return to(RDV_CONNECTED, URQ_AGREEMENT, false, false);
        }
        if (r == URQ_AGREEMENT)
            return to(RDV_CONNECTED, URQ_DONE, false, false);
        return invalidTransition(state);
    case RDV_INITIATED:
        if (r == URQ_AGREEMENT)
            return withNote(to(RDV_CONNECTED, URQ_DONE, false, false), "<-- AGREEMENT: switched to connected");
        // A repeated CONCLUSION means the peer has not acted on our HSRSP yet, for example because
        // it was lost. The same answer goes out again whatever f says; f changes just the log
        // text.
        if (r == URQ_CONCLUSION) {
            const char* note =
                responder ? "rendezvousSwitchState: {RESPONDER}[INITIATED] awaits AGREEMENT, got CONCLUSION, sending "
                            "CONCLUSION+HSRSP"
                : f ? "rendezvousSwitchState: {INITIATOR}[INITIATED] awaits AGREEMENT, got CONCLUSION+HSREQ, "
                      "responding CONCLUSION+HSRSP"
                    : "rendezvousSwitchState: {INITIATOR}[INITIATED] awaits AGREEMENT, got empty CONCLUSION, STILL "
                      "RESPONDING CONCLUSION+HSRSP";
            return withNote(to(RDV_INITIATED, URQ_CONCLUSION, true, true), note);
        }
        return invalidTransition(state);
    case RDV_CONNECTED:
        // Late or duplicate handshakes leave a connected socket connected, and DONE means there is
        // nothing to send back.
        return to(RDV_CONNECTED, URQ_DONE, false, false);
    default:
        return to(RDV_INVALID, answer, false, false);
    }
}

// ------------------------------------------------------------ connection

void CUDT::cookieContest()
{
    // Once a role is settled it is kept for later handshakes; a draw is tried again on the next
    // call.
    if (m_SrtHsSide != HSD_DRAW)
        return;
    LOGC(cnlog.Error, "cookieContest: agent=" << m_ConnReq.m_iCookie << " peer=" << m_ConnRes.m_iCookie);
    m_SrtHsSide = cookieContestSide(m_ConnReq.m_iCookie, m_ConnRes.m_iCookie);
}

// Runs the table on the peer's latest handshake, m_ConnRes, and stores the resulting state.
// w_rsptype is read as well as written: its incoming value is the fallback answer for a state the
// table does not know. The two booleans are pure outputs.
void CUDT::rendezvousSwitchState(int32_t& w_rsptype, bool& w_needs_extension, bool& w_needs_hsrsp)
{
    LOGC(cnlog.Debug, "rendezvousSwitchState: HS: " << m_ConnRes.show());
    const int old = m_RdvState;
    const int32_t r = m_ConnRes.m_iReqType;
    // Extension flags sit in the low 16 bits of the type field; the upper half is masked off, so
    // 0x00020000 counts as no extension.
    const bool f = (m_ConnRes.m_iType & 0xFFFF) != 0;
    const RendezvousStep step = rendezvousStep(old, r, f, m_SrtHsSide, w_rsptype);
    if (!step.note.empty()) {
        if (step.noteIsError)
            LOGC(cnlog.Error, step.note);
        else if (step.noteIsWarning)
            LOGC(cnlog.Warn, step.note);
        else
            LOGC(cnlog.Debug, step.note);
    }
    if (!step.reason.empty())
        LOGC(cnlog.Debug, "rendezvousSwitchState: INVALID STATE TRANSITION, result: INVALID");
    // Stored before the caller inspects the answer, so after an invalid transition the socket is
    // already back in waving when processRendezvous rejects.
    m_RdvState = step.newState;
    w_rsptype = step.answer;
    w_needs_extension = step.needsExtension;
    w_needs_hsrsp = step.needsHsrsp;
    // The end-of-step line, written whatever the exit.
    LOGC(cnlog.Debug, "rendezvousSwitchState: STATE[" << rendezvousStateName(old) << "->"
                                                      << rendezvousStateName(step.newState) << "] REQTYPE["
                                                      << reqTypeStr(r) << "->" << reqTypeStr(step.answer) << "] "
                                                      << "ext:" << rendezvousExtText(step.needsExtension, step.needsHsrsp)
                                                      << (step.reason.empty() ? "" : " reason:" + step.reason));
}

// Handles one handshake, or a call without a new packet, in a fixed order: settle the role, step
// the state machine, apply the peer's settings, prepare the connection objects, then build the
// answer in w_reqpkt. CONN_CONCLUDING means the exchange goes on, CONN_ACCEPTED that this side is
// connected, CONN_REJECTED that the attempt ends.
EConnProcessing CUDT::processRendezvous(const CSrtPacket* response, const SocketAddress& serv_addr,
                                        ChannelRecvStatus rst, CSrtPacket& w_reqpkt)
{
    if (m_RdvState == RDV_CONNECTED) {
        LOGC(cnlog.Debug, "processRendezvous: already in CONNECTED state.");
        return CONN_ACCEPTED;
    }
    // Must precede the state switch, because the table's rows depend on the role. An unresolved
    // draw is rejected below before any transition takes place.
    cookieContest();
    if (m_SrtHsSide == HSD_DRAW) {
        m_RejectReason = 9;
        LOGC(cnlog.Error, "COOKIE CONTEST UNRESOLVED: can't assign connection roles, please wait another minute.");
        return CONN_REJECTED;
    }
    bool needs_extension = (m_ConnRes.m_iType & 0xFFFF) != 0;
    bool needs_hsrsp = false;
    int32_t rsptype = URQ_FAILURE_TYPES;
    rendezvousSwitchState(rsptype, needs_extension, needs_hsrsp);
    // Answers above URQ_FAILURE_TYPES encode a refusal as that base plus a reason; ordinary
    // answers do not exceed it. The strict comparison lets the bare base value through.
    if (rsptype > URQ_FAILURE_TYPES) {
        m_RejectReason = rejectReasonOf(rsptype);
        LOGC(cnlog.Error, "processRendezvous: rejecting due to switch-state response: " << reqTypeStr(rsptype));
        return CONN_REJECTED;
    }
    checkUpdateCryptoKeyLen("processRendezvous", m_ConnRes.m_iType);
    // m_ConnReq becomes the answer under construction, while m_ConnRes stays the peer's last
    // handshake.
    m_ConnReq.m_iReqType = rsptype;
    m_ConnReq.m_extension = needs_extension;

    if (!applyResponseSettings(false)) {
        LOGC(cnlog.Error, "processRendezvous: rogue peer");
        return CONN_REJECTED;
    }
    if (!prepareConnectionObjects(m_ConnRes, m_SrtHsSide, nullptr)) {
        LOGC(cnlog.Error, "processRendezvous: rejecting due to problems in prepareConnectionObjects.");
        return CONN_REJECTED;
    }

    // True when a packet really came in with this call. The null test has to come before
    // dataLength(), as response may be null when nothing was received.
    const bool fresh = rst == RECV_OK && response && response->dataLength() != size_t(-1);
    // Answering with HSRSP. None of the table rows that ask for it lead to CONNECTED, so this
    // branch ends in CONN_CONCLUDING or an error and leaves postConnect to a later AGREEMENT.
    if (needs_hsrsp) {
        uint32_t kmdata[26];
        // Counted in 32-bit words, matching the array above, not in bytes.
        size_t kmdatasize = 26;
        if (rst == RECV_OK) {
            // Zeroing the last request time makes the answer due at once instead of after the
            // usual resend interval.
            m_tsLastReqTime = 0;
            if (!fresh) {
                m_RejectReason = 6;
                LOGC(cnlog.Error, "IPE: rst=RST_OK, but the packet has set -1 length - REJECTING (REQ-TIME: LOW)");
                return CONN_REJECTED;
            }
            // Has to run before createSrtHandshake below, which puts the key material collected in
            // kmdata into the response.
            if (!interpretSrtHandshake(m_ConnRes, *response, kmdata, &kmdatasize)) {
                LOGC(cnlog.Error,
                     "processRendezvous: rejecting due to problems in interpretSrtHandshake REQ-TIME: LOW.");
                // Told, the peer ends its attempt now rather than at its
                // connect time-out.
                m_ConnReq.m_iReqType = URQ_FAILURE_TYPES + m_RejectReason;
                // The refusal is a bare handshake record, so it must not announce an extension.
                m_ConnReq.m_extension = false;
                sendRendezvousRefusal(w_reqpkt, serv_addr, "HSREQ");
                return CONN_REJECTED;
            }
            updateAfterSrtHandshake(5);
            LOGC(cnlog.Debug, "processRendezvous: setting REQ-TIME: LOW. Forced to respond immediately.");
        } else {
            // No new packet to interpret, so the key material response is made without one. A
            // nonzero result is itself the connection status to return.
            const int r = craftKmResponse(kmdata, kmdatasize);
            if (r != 0)
                return EConnProcessing(r);
        }
        m_ConnReq.m_extension = true;
        LOGC(cnlog.Debug, "processRendezvous: HSREQ extension ok, creating HSRSP response. kmdatasize="
                              << kmdatasize);
        w_reqpkt.setDataLength(size_t(m_iMaxSRTPayloadSize));
        if (!createSrtHandshake(SRT_CMD_HSRSP, SRT_CMD_KMRSP, kmdata, kmdatasize, w_reqpkt, m_ConnReq)) {
            LOGC(cnlog.Error, "processRendezvous: rejecting due to problems in createSrtHandshake. REQ-TIME: LOW");
            m_tsLastReqTime = 0;
            return CONN_REJECTED;
        }
        return CONN_CONCLUDING;
    }

    // The table answers AGREEMENT just when the initiator got a CONCLUSION with extensions, so
    // this is where the peer's HSRSP is read. No key material buffer is passed, since an agreement
    // carries no key response back.
    if (m_SrtHsSide == HSD_INITIATOR && rsptype == URQ_AGREEMENT) {
        if (fresh) {
            LOGC(cnlog.Debug, "processRendezvous: INITIATOR, will send AGREEMENT - interpreting HSRSP extension");
            if (!interpretSrtHandshake(m_ConnRes, *response, nullptr, nullptr)) {
                // The agreement carries the refusal to the peer; this side
                // does not count itself connected to a peer it refused.
                m_ConnReq.m_iReqType = URQ_FAILURE_TYPES + m_RejectReason;
                m_ConnReq.m_extension = false;
                sendRendezvousRefusal(w_reqpkt, serv_addr, "HSRSP");
                return CONN_REJECTED;
            }
        } else {
            LOGC(cnlog.Debug, "processRendezvous: no INCOMING packet, NOT interpreting extensions (relying on "
                              "exising data)");
        }
        // Both AGREEMENT rows of the table declare no extension; this guard catches a future row
        // that breaks the rule.
        if (needs_extension) {
            LOGC(cnlog.Error, "IPE: INITIATOR responding AGREEMENT should declare no extensions to HS");
            needs_extension = false;
        }
        updateAfterSrtHandshake(5);
    }

    LOGC(cnlog.Debug, "processRendezvous: COOKIES Agent/Peer: "
                          << m_ConnReq.m_iCookie << "/" << m_ConnRes.m_iCookie << " HSD:"
                          << (m_SrtHsSide == HSD_INITIATOR ? "initiator" : "responder")
                          << " STATE:" << rendezvousStateName(m_RdvState) << " ..."
                          << (rsptype == URQ_DONE ? std::string("... WON'T SEND any response, both sides considered "
                                                                "connected")
                                                  : "... WILL SEND " + reqTypeStr(rsptype) + " " +
                                                        (needs_extension ? "with" : "without") +
                                                        " SRT HS extensions"));
    // Written a second time because the guard above may have cleared the flag since the first
    // assignment.
    m_ConnReq.m_extension = needs_extension;
    w_reqpkt.setDataLength(size_t(m_iMaxSRTPayloadSize));

    // Completing the connection comes before any answer is sent, so a failure in postConnect means
    // the peer gets no AGREEMENT from a side that could not connect. It also has to precede the
    // DONE exit below.
    if (m_RdvState == RDV_CONNECTED) {
        if (postConnect(response, true, nullptr) == CONN_REJECTED) {
            LOGC(cnlog.Error, "processRendezvous: rejecting due to problems in postConnect.");
            return CONN_REJECTED;
        }
    }
    if (rsptype == URQ_DONE) {
        LOGC(cnlog.Debug, "processRendezvous: rsp=DONE, reporting ACCEPT (nothing to respond)");
        return CONN_ACCEPTED;
    }
    if (!createSrtHandshake(SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0, w_reqpkt, m_ConnReq)) {
        LOGC(cnlog.Error, "createSrtHandshake failed (IPE?), connection rejected. REQ-TIME: LOW");
        m_tsLastReqTime = 0;
        return CONN_REJECTED;
    }
    // The agreement is sent from here because the function returns CONN_ACCEPTED, and any later
    // call would leave at the CONNECTED check on top without building another.
    if (rsptype == URQ_AGREEMENT && m_RdvState == RDV_CONNECTED) {
        const TimePoint now = SteadyClock::now();
        m_tsLastReqTime = now.sinceEpoch();
        // Packet time is relative to the socket's start: 1.5 seconds after it, the stamp is
        // 1500000.
        w_reqpkt.m_iTimeStamp = int32_t(countMicroseconds(now - m_tsStartTime));
        w_reqpkt.m_iID = m_ConnRes.m_iID;
        LOGC(cnlog.Debug, "processRendezvous: rsp=AGREEMENT, reporting ACCEPT and sending just this one, REQ-TIME "
                          "HIGH.");
        m_pSndQueue->sendto(serv_addr, w_reqpkt);
        return CONN_ACCEPTED;
    }
    // A received packet deserves a prompt reply, so the timer is reset. Without one the old time
    // stands and the resend pace is kept; resetting it here too would make every idle pass send
    // again.
    if (rst == RECV_OK) {
        LOGC(cnlog.Debug, "processRendezvous: rsp=" << reqTypeStr(m_ConnReq.m_iReqType)
                                                   << " REQ-TIME: LOW to send immediately, consider yourself "
                                                      "conencted");
        m_tsLastReqTime = 0;
    } else {
        LOGC(cnlog.Debug, "processRendezvous: REQ-TIME: remains previous value, consider yourself connected");
    }
    return CONN_CONCLUDING;
}

// Sends the bare handshake in m_ConnReq straight to the peer. The caller must first set its
// request type to the failure code and clear the extension flag. Direct sending matters because
// the caller returns CONN_REJECTED right afterwards and makes no further answer.
void CUDT::sendRendezvousRefusal(CSrtPacket& w_reqpkt, const SocketAddress& serv_addr, const char* refused)
{
    size_t size = CHandshakeRecord::CONTENT_SIZE;
    w_reqpkt.setDataLength(size);
    // If the record cannot be stored, nothing is sent; the caller rejects the connection all the
    // same.
    if (m_ConnReq.storeTo(w_reqpkt.payload(), size) != 0)
        return;
    w_reqpkt.setDataLength(size);
    w_reqpkt.m_iID = m_ConnRes.m_iID;
    w_reqpkt.m_iTimeStamp = int32_t(countMicroseconds(SteadyClock::now() - m_tsStartTime));
    LOGC(cnlog.Error, "processRendezvous: peer's " << refused << " refused, sending " << reqTypeStr(m_ConnReq.m_iReqType));
    m_pSndQueue->sendto(serv_addr, w_reqpkt);
}

// Sorts a rendezvous handshake by version, working on m_ConnRes, which must already hold the
// peer's handshake. Versions above 4 are handed on through CONN_RENDEZVOUS with no state changed;
// version 4 is finished here without the state machine.
EConnProcessing CUDT::processRendezvousResponse(const CSrtPacket& response)
{
    if (m_ConnRes.m_iReqType == URQ_INDUCTION) {
        m_RejectReason = 4;
        LOGC(cnlog.Error, "processConnectResponse: Rendezvous-point received INDUCTION handshake (expected "
                          "WAVEAHAND). Rejecting.");
        return CONN_REJECTED;
    }
    if (m_ConnRes.m_iVersion > 4) {
        LOGC(cnlog.Debug, "processConnectResponse: Rendezvous HSv5 DETECTED.");
        return CONN_RENDEZVOUS;
    }
    LOGC(cnlog.Debug, "processConnectResponse: Rendsezvous HSv4 DETECTED.");
    // Both ends must be past waving to connect. If either request type is still WAVEAHAND, this
    // side moves on to CONCLUSION below and waits for another handshake.
    if (m_ConnReq.m_iReqType != URQ_WAVEAHAND && m_ConnRes.m_iReqType != URQ_WAVEAHAND) {
        LOGC(cnlog.Debug, "processConnectResponse: Rendezvous HSv4 PAST waveahand");
        return postConnect(&response, false, nullptr);
    }
    LOGC(cnlog.Debug, "processConnectResponse: REQ-TIME LOW. got HS RDV. Agent state:"
                          << reqTypeStr(m_ConnReq.m_iReqType) << " Peer HS:" << m_ConnRes.show());
    // This path runs no cookie contest; the role follows from configuration, the sending side
    // being initiator.
    const int hsd = m_config.bSenderSide ? HSD_INITIATOR : HSD_RESPONDER;
    m_tsLastReqTime = 0;
    if (!createCrypter(hsd, false)) {
        m_RejectReason = 3;
        // Records the failure in the pending request as well as in the reject reason; nothing is
        // sent from here.
        m_ConnReq.m_iReqType = URQ_FAILURE_TYPES + 3;
        return CONN_REJECTED;
    }
    m_ConnReq.m_iReqType = URQ_CONCLUSION;
    return CONN_CONCLUDING;
}
