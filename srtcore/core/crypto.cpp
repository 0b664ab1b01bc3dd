/*
 * Tracks how far key exchange has come in each direction, for a transport that has no cipher of
 * its own. init sets the starting states, updateKmState moves the sender on when a request goes
 * out, and processSrtMsg_KMRSP settles both states from the peer's reply. That reply is either a
 * one-word status or an echo compared with the two stored key messages. A request from the peer is
 * refused, and decrypt reports that it is not supported. No lock is taken here, so callers must
 * serialise access to the states and slots.
 */
#include "crypto.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "logging.h"
#include "socketconfig.h"

using namespace srt_logging;

std::string kmStateName(int state)
{
    // Indexed directly by the state value, so the order must follow KmState and the bound below
    // must grow with it.
    static const char* const names[] = {"UNSECURED", "SECURING", "SECURED", "NOSECRET", "BADSECRET"};
    if (state >= 0 && state <= 4)
        return names[state];
    char buf[32];
    snprintf(buf, sizeof buf, "??? (%d)", state);
    return buf;
}

CCryptoControl::CCryptoControl(const CSocketConfig* config, int32_t socketId)
    : m_config(config), m_SocketID(socketId)
{
}

bool CCryptoControl::init(int hsSide, bool bidirectional)
{
    LOGC(cnlog.Debug, "CCryptoControl::init: HS SIDE:" << (hsSide == 1 ? "INITIATOR" : "RESPONDER")
                          << " DIRECTION:"
                          << (bidirectional ? "BOTH" : (hsSide == 1 ? "SENDER" : "RECEIVER")));
    m_RcvKmState = SRT_KM_S_UNSECURED;
    // A secret alone does not secure the sender: it starts as SECURING and reaches SECURED only
    // when a reply matches a stored key message.
    m_SndKmState = m_KmSecret.len ? SRT_KM_S_SECURING : SRT_KM_S_UNSECURED;
    // Without a configuration both counters keep the values they already had.
    if (m_config) {
        m_KmRefreshRatePkt = m_config->uKeyRefreshPkts;
        m_KmPreAnnouncePkt = m_config->uKeyAnnouncePkts;
    }
    // Both branches only log, so the states and counters set above are the whole effect of init.
    if (hsSide == 1) {
        if (m_KmSecret.len)
            LOGC(cnlog.Error, "CCryptoControl::init: IPE: encryption not supported");
        else
            LOGC(cnlog.Debug, "CCryptoControl::init: CAN'T CREATE crypto: key length for SND = " << m_iSndKmKeyLen);
    } else {
        LOGC(cnlog.Debug, "CCryptoControl::init: NOT creating crypto contexts - will be created upon reception of KMREQ");
    }
    return true;
}

// The request is not read at all. The caller must supply room for at least one answer word, which
// carries the refusal as a plain state number.
int CCryptoControl::processSrtMsg_KMREQ(const uint32_t*, size_t, int, uint32_t* answer, size_t& answerWords)
{
    LOGC(cnlog.Warn, "processSrtMsg_KMREQ: Encryption not enabled at compile time - must reject...");
    m_RcvKmState = SRT_KM_S_NOSECRET;
    answer[0] = SRT_KM_S_NOSECRET;
    answerWords = 1;
    return SRT_CMD_KMRSP;
}

int CCryptoControl::processSrtMsg_KMRSP(const uint32_t* srcdata, size_t bytelen, int)
{
    // Counts whole words only, so 10 bytes give 2. The word count alone decides between a status
    // (exactly 1) and a key message.
    const size_t n = bytelen / 4;
    uint32_t work[KM_MSG_WORDS] = {0};
    // Bounds the copy to the work buffer. Words are put in network order because the stored
    // messages are compared byte by byte.
    const size_t copied = n < KM_MSG_WORDS ? n : KM_MSG_WORDS;
    for (size_t i = 0; i < copied; ++i)
        work[i] = htonl(srcdata[i]);
    m_bErrorReported = false;

    int result;
    if (n == 1) {
        // Undoes the htonl above, so p equals srcdata[0] and can be compared with the KmState
        // values.
        const uint32_t p = ntohl(work[0]);
        // A status reply ends the exchange for both keys, so neither slot keeps a retry count.
        m_SndKmMsg[0].iPeerRetry = 0;
        m_SndKmMsg[1].iPeerRetry = 0;
        switch (p) {
        case SRT_KM_S_NOSECRET:
            m_RcvKmState = SRT_KM_S_UNSECURED;
            m_SndKmState = SRT_KM_S_NOSECRET;
            result = -1;
            break;
        case SRT_KM_S_BADSECRET:
            m_RcvKmState = m_SndKmState = SRT_KM_S_BADSECRET;
            result = -1;
            break;
        // The one status that is not treated as a failure: it yields 0, while the other cases
        // yield -1.
        case SRT_KM_S_UNSECURED:
            m_RcvKmState = SRT_KM_S_NOSECRET;
            m_SndKmState = SRT_KM_S_UNSECURED;
            result = 0;
            break;
        default:
            LOGC(cnlog.Fatal, "processSrtMsg_KMRSP: IPE: unknown peer error state: " << kmStateName(int(p)) << " ("
                                  << int(p) << ")");
            m_RcvKmState = m_SndKmState = SRT_KM_S_NOSECRET;
            result = -1;
            break;
        }
        LOGC(cnlog.Warn, "processSrtMsg_KMRSP: received failure report. STATE: " << kmStateName(m_RcvKmState));
    } else {
        LOGC(cnlog.Debug, "processSrtMsg_KMRSP: received key response len=" << bytelen);
        // A response longer than a key message can never match a slot.
        const bool fits = n <= KM_MSG_WORDS;
        int matched = -1;
        // Stops at the first match, so slot 0 wins if both slots hold the same message. Comparing
        // lengths first means a mere common prefix is no match.
        for (int slot = 0; slot < 2 && matched < 0 && fits; ++slot)
            if (m_SndKmMsg[slot].MsgLen == bytelen && memcmp(m_SndKmMsg[slot].Msg, work, bytelen) == 0)
                matched = slot;
        if (matched >= 0) {
            // Only the confirmed key stops being retried; the other slot may still await its own
            // reply.
            m_SndKmMsg[matched].iPeerRetry = 0;
            m_RcvKmState = m_SndKmState = SRT_KM_S_SECURED;
            LOGC(cnlog.Debug, "processSrtMsg_KMRSP: KM response matches " << (matched == 0 ? "EVEN" : "ODD") << " key");
            result = 1;
        } else {
            LOGC(cnlog.Error, "processSrtMsg_KMRSP: IPE??? KM response key matches no key");
            m_RcvKmState = m_SndKmState = SRT_KM_S_BADSECRET;
            result = -1;
        }
        LOGC(cnlog.Debug, "processSrtMsg_KMRSP: key[0]: len=" << m_SndKmMsg[0].MsgLen << " retry="
                              << m_SndKmMsg[0].iPeerRetry << "; key[1]: len=" << m_SndKmMsg[1].MsgLen
                              << " retry=" << m_SndKmMsg[1].iPeerRetry);
    }
    LOGC(cnlog.Note, formatKmMessage("processSrtMsg_KMRSP", SRT_CMD_KMRSP, n));
    return result;
}

void CCryptoControl::updateKmState(int cmd, size_t words)
{
    // Only an UNSECURED sender moves. Sending a request for a new key while SECURED therefore does
    // not lower the state.
    if (cmd == SRT_CMD_KMREQ && m_SndKmState == SRT_KM_S_UNSECURED)
        m_SndKmState = SRT_KM_S_SECURING;
    LOGC(cnlog.Note, formatKmMessage("sendSrtMsg", cmd, words));
}

void CCryptoControl::getKmMsg_markSent(size_t slot, bool runtime)
{
    // There are two slots, so a larger index is ignored and leaves the send time unchanged.
    if (slot > 1)
        return;
    m_tsSndKmLastTime = srt::sync::SteadyClock::now();
    // Only a send at run time uses up one of the slot's retries; otherwise just the send time is
    // renewed.
    if (runtime) {
        --m_SndKmMsg[slot].iPeerRetry;
        LOGC(cnlog.Debug, "getKmMsg_markSent: key[" << slot << "]: len=" << m_SndKmMsg[slot].MsgLen
                              << " retry=" << m_SndKmMsg[slot].iPeerRetry);
    } else {
        LOGC(cnlog.Debug, "getKmMsg_markSent: key[" << slot << "]: len=" << m_SndKmMsg[slot].MsgLen
                              << " STILL IN USE.");
    }
}

void CCryptoControl::createFakeSndContext()
{
    // Gives the sender a nonzero key length of 16, but keeps a length that is already set.
    if (m_iSndKmKeyLen == 0)
        m_iSndKmKeyLen = 16;
    LOGC(cnlog.Debug, "Error: Can't create fake crypto context for sending - sending will return ERROR!");
}

EncryptionStatus CCryptoControl::decrypt(CSrtPacket&)
{
    return ENCS_NOTSUP;
}

void CCryptoControl::close()
{
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as a dead
    // store. The length is zeroed too, so a later init would start the sender as UNSECURED.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&m_KmSecret);
    for (size_t i = 0; i < sizeof m_KmSecret; ++i)
        p[i] = 0;
}

std::string CCryptoControl::formatKmMessage(const std::string& hdr, int cmd, size_t words) const
{
    // Takes a length in words and prints bytes, so 26 words show as len=104. Commands other than
    // KMREQ are labelled KMRSP.
    return hdr + ": cmd=" + std::to_string(cmd) + "(" + (cmd == SRT_CMD_KMREQ ? "KMREQ" : "KMRSP") +
           ") len=" + std::to_string(words * 4) + " KmState: SND=" + kmStateName(m_SndKmState) +
           " RCV=" + kmStateName(m_RcvKmState);
}
