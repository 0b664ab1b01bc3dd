// The legacy (HSv4) SRT handshake: HSREQ, HSRSP and key-material messages
// carried as user-defined control packets after the UDT-style handshake,
// with the initiator's limited HSREQ repeats.
#include <cstring>

#include "api.h"
#include "core.h"
#include "logging.h"
#include "queue.h"

using namespace srt::sync;
using namespace srt_logging;

// Offers the packet to processSrtMsg first. A true result means the subtype was recognised, not
// that its handler succeeded, and it keeps the message away from the congestion controller.
void CUDT::processCtrlUserDefined(const CSrtPacket& ctrlpkt)
{
    LOGC(inlog.Debug, "CONTROL EXT MSG RECEIVED:" << controlTypeName(ctrlpkt.ctrlType(), ctrlpkt.ctrlSubtype())
                                                  << ", value=" << ctrlpkt.ctrlSubtype());
    const int subtype = ctrlpkt.ctrlSubtype();
    if (processSrtMsg(ctrlpkt)) {
        if (subtype == SRT_CMD_HSREQ || subtype == SRT_CMD_HSRSP)
            updateAfterSrtHandshake(4);
        return;
    }
    // Not an SRT message (a reject message among them): the congestion
    // controller may know it.
    updateCC(srt::TEV_CUSTOM, srt::TransmissionEventArg::ofPacket(ctrlpkt));
}

bool CUDT::processSrtMsg(const CSrtPacket& ctrlpkt)
{
    const int subtype = ctrlpkt.ctrlSubtype();
    const size_t bytelen = ctrlpkt.dataLength();
    // Whole words only: the payload is read as 32-bit words in host order.
    uint32_t words[CCryptoControl::KM_MSG_WORDS] = {0};
    // A payload longer than the array is cut to its size, and a shorter one leaves the remaining
    // words zero.
    memcpy(words, ctrlpkt.payload(), std::min(bytelen, sizeof words));
    const size_t len = std::min(bytelen, sizeof words);
    LOGC(cnlog.Debug, "Dispatching message type=" << subtype << " data length=" << bytelen / 4);
    // The HSREQ and HSRSP handlers return the command to answer with, and SRT_CMD_NONE means no
    // answer. The key-material cases return by themselves and never reach the send at the end.
    int res = SRT_CMD_NONE;
    switch (subtype) {
    case SRT_CMD_HSREQ:
        res = processSrtMsg_HSREQ(words, len, ctrlpkt.timestampField(), 4);
        break;
    case SRT_CMD_HSRSP:
        res = processSrtMsg_HSRSP(words, len, ctrlpkt.timestampField(), 4);
        break;
    case SRT_CMD_KMREQ: {
        uint32_t answer[CCryptoControl::KM_MSG_WORDS];
        // Goes in as the capacity of answer and is then read as the number of words to send back.
        size_t answerWords = CCryptoControl::KM_MSG_WORDS;
        int cmd = SRT_CMD_NONE;
        {
            // Closing the connection destroys the key-material control
            // under this lock.
            srt::sync::ScopedLock bl(m_RcvBufferLock);
            // Without a key-material control the message is dropped but still counts as handled.
            if (!m_pCryptoControl)
                return true;
            cmd = m_pCryptoControl->processSrtMsg_KMREQ(words, len, 4, answer, answerWords);
        }
        if (cmd != SRT_CMD_KMRSP) {
            LOGC(cnlog.Warn, "KMREQ failed to process the request - ignoring");
            return true;
        }
        // A one-word answer is a state code instead of key material. With enforced encryption
        // nothing is sent back; otherwise the peer gets that state in a KMRSP.
        if (answerWords == 1) {
            const int state = int(answer[0]);
            if (m_config.bRequireEncryption) {
                LOGC(cnlog.Warn, "KMREQ FAILURE: " << kmStateName(state) << " - rejecting per enforced encryption");
                return true;
            }
            LOGC(cnlog.Debug, "MKREQ -> KMRSP FAILURE state: " << kmStateName(state));
        } else {
            LOGC(cnlog.Debug, "KMREQ -> requested to send KMRSP length=" << answerWords);
        }
        // Sent only after the block above has released m_RcvBufferLock, because sendSrtMsg takes
        // the same lock for KMRSP.
        sendSrtMsg(SRT_CMD_KMRSP, answer, answerWords);
        return true;
    }
    case SRT_CMD_KMRSP: {
        srt::sync::ScopedLock bl(m_RcvBufferLock);
        if (m_pCryptoControl)
            m_pCryptoControl->processSrtMsg_KMRSP(words, len, 4);
        return true;
    }
    default:
        return false;
    }
    if (res != SRT_CMD_NONE)
        sendSrtMsg(res);
    return true;
}

// Builds the message body and sends it as one UMSG_EXT packet. The handshake commands generate
// their own body, so srtdata_in and srtlen_in matter only for KMREQ and KMRSP, where srtdata_in
// must hold at least the words that are copied.
void CUDT::sendSrtMsg(int cmd, const uint32_t* srtdata_in, size_t srtlen_in)
{
    uint32_t body[CCryptoControl::KM_MSG_WORDS] = {0};
    size_t words = 0;
    switch (cmd) {
    case SRT_CMD_REJECT:
    case SRT_CMD_HSREQ:
    case SRT_CMD_HSRSP:
        // A reject message carries an HSRSP body under subtype 0.
        words = fillSrtHandshake(body, CCryptoControl::KM_MSG_WORDS, cmd == SRT_CMD_REJECT ? SRT_CMD_HSRSP : cmd, 4);
        break;
    case SRT_CMD_KMREQ:
    case SRT_CMD_KMRSP:
        // Anything beyond KM_MSG_WORDS is cut off so that body cannot overflow.
        words = std::min(srtlen_in, CCryptoControl::KM_MSG_WORDS);
        // Swapped so that the send conversion restores their stored order.
        for (size_t i = 0; i < words; ++i)
            body[i] = __builtin_bswap32(srtdata_in[i]);
        {
            srt::sync::ScopedLock bl(m_RcvBufferLock);
            if (m_pCryptoControl)
                m_pCryptoControl->updateKmState(cmd, words);
        }
        break;
    default:
        LOGC(cnlog.Error, "sndSrtMsg: IPE: cmd=" << cmd << " unsupported");
        return;
    }
    // An empty body, whether from fillSrtHandshake or a zero srtlen_in, sends nothing.
    if (words == 0)
        return;
    CSrtPacket srtpkt;
    const int32_t subtype = cmd;
    srtpkt.pack(UMSG_EXT, &subtype, body, words * 4);
    addressAndSend(srtpkt);
}

// Sends one HSREQ if the connection is a TSBPD sender with attempts left. A zero timebase asks for
// the initial request, which goes out only while the counter is still above 10. A non-zero
// timebase is the earliest moment for a repeat, so calls before it change nothing and use up no
// attempt.
void CUDT::considerLegacySrtHandshake(const TimePoint& timebase)
{
    if (!m_config.bTsbpdMode || !m_config.bSenderSide)
        return;
    int left = m_iSrtHsRetriesLeft.load();
    if (left <= 0) {
        LOGC(cnlog.Debug, "Legacy HSREQ: not needed, expire counter=" << left);
        return;
    }
    const TimePoint now = SteadyClock::now();
    if (!timebase.isZero()) {
        if (timebase > now) {
            LOGC(cnlog.Debug, "Legacy HSREQ: TOO EARLY, will still retry " << left << " times");
            return;
        }
    } else if (left <= 10) {
        LOGC(cnlog.Debug, "Legacy HSREQ: INITIAL, REPEATED, so not to be done. Will repeat on sending " << left
                                                                                                      << " times");
        return;
    }
    // The send and receive workers may both get here: one of them sends.
    if (!m_iSrtHsRetriesLeft.compare_exchange_strong(left, left - 1))
        return;
    LOGC(cnlog.Debug, "Legacy HSREQ: SENDING, will repeat " << left << " times if no response");
    // checkSndTimers measures the next repeat from this time, so it has to be updated with each
    // request.
    m_tsLastSrtHsReq = now.sinceEpoch();
    sendSrtMsg(SRT_CMD_HSREQ);
}

void CUDT::checkSndTimers()
{
    // Repeats wait one and a half smoothed round trips: an m_iSRTT of 100000 gives 150000
    // microseconds after the last request. The product is formed in 64 bits so that tripling a
    // large value cannot overflow.
    if (m_SrtHsSide == HSD_INITIATOR)
        considerLegacySrtHandshake(TimePoint(m_tsLastSrtHsReq.load()) + fromMicroseconds(int64_t(m_iSRTT.load()) * 3 / 2));
    // Key regeneration has nothing to do without a cipher.
}
