// Run-time FEC change: the FEC-alter request (control type 12) and its
// acknowledgement (13). A 4-byte payload is the Cauchy variant (the peer's
// loss percentage sets the send buffer's parity count); a longer one is a
// row/column filter configuration text applied to the live filter.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "filter_config.h"
#include "logging.h"
#include "packetfilter_api.h"

using namespace srt::sync;
using namespace srt_logging;

// "fec,cols:%d,rows:%d,arq:%s,layout:%s", or "" when it needs 64 bytes or more.
std::string formatfecconfig(int cols, int rows, const std::string& arq, const std::string& layout)
{
    // snprintf returns the length the whole text would have had, so a result of 64 or more means
    // it was cut. "fec,cols:10,rows:5,arq:onreq,layout:even" takes 40 characters and passes. The
    // longest text that passes, 63 characters, pads to 64 bytes, which is still within the filter
    // block limit of interpretSrtHandshake.
    char text[65] = {};
    const int n = snprintf(text, 64, "fec,cols:%d,rows:%d,arq:%s,layout:%s", cols, rows, arq.c_str(), layout.c_str());
    if (n < 0 || n >= 64) {
        LOGC(cnlog.Debug, "FEC: fec config error, snprintf format error! ");
        return std::string();
    }
    return std::string(text, size_t(n));
}

namespace {
// A configuration text padded with zeros to whole words ends at its first zero.
std::string payloadText(const CSrtPacket& pkt, size_t len)
{
    // strnlen stops at len, so a text that fills the payload without a closing zero is not read
    // past its end.
    return std::string(pkt.payload(), strnlen(pkt.payload(), len));
}


// Looks a key up without inserting it, as operator[] would, and returns a copy, so the result may
// outlive the map.
std::string mapGetOrDefault(const std::map<std::string, std::string>& m, const std::string& key,
                            const std::string& def)
{
    auto it = m.find(key);
    return it == m.end() ? def : it->second;
}

// strtol of a configuration value, clamped into int.
int configNumber(const std::string& text)
{
    // strtol gives 0 for a text without leading digits, which is how a missing key passed as ""
    // becomes 0; "12x" gives 12.
    const long v = strtol(text.c_str(), nullptr, 10);
    return v > 0x7FFFFFFFL ? 0x7FFFFFFF : v < -0x7FFFFFFFL ? -0x7FFFFFFF : int(v);
}

// The payload must hold at least 4 bytes; both callers have checked for a length of exactly 4.
// Copying through memcpy makes no demand on the alignment of the payload.
int32_t firstWord(const CSrtPacket& p)
{
    int32_t w;
    std::memcpy(&w, p.payload(), 4);
    return w;
}
} // namespace

int CUDT::fecLossPercent(float losses, float received)
{
    // Single precision on purpose: 21 lost of 1000 computes to 2.0999999 %.
    // The bound keeps x * 10 within int; below it nothing changes.
    if (!(received > 0) || !(losses > 0))
        return 1;
    // Without the cap in play, 1 lost for 4 received gives 25.0, whose first decimal is 0, so 25
    // is returned. 1 lost for 8 gives 12.5, whose first decimal is 5, so it goes up to 13.
    const float x = std::min(losses / received * 100.0f, float(FEC_LOSS_PERCENT_MAX));
    const int i = int(x);
    if (i != 0 && int(x * 10.0f) % 10 == 0)
        return i;
    // A loss below one percent lands here with i == 0 and becomes 1, so a real loss is not
    // reported as zero: 0.1 gives int(1.1) = 1.
    return int(x + 1.0f);
}

// Restarts the live filter in both directions at once, with no agreed sequence number. Returns 0
// on success and -1 when the text does not fit or the filter refuses it.
int CUDT::resetfecmetrix_(int cols, int rows, const std::string& arq, const std::string& layout)
{
    const std::string text = formatfecconfig(cols, rows, arq, layout);
    if (text.empty())
        return -1;
    m_config.sFilterConfig.set(text);
    m_config.zPayloadCap = uint64_t(m_iMaxSRTPayloadSize);
    bool ok = false;
    // A configuration that the filter rejects by throwing is turned into the same failure result
    // as a false return, so a bad text from the peer does not unwind through the control packet
    // handler.
    try {
        ok = m_PacketFilter.resetConfig(text);
    } catch (const CUDTException&) {
        ok = false;
    }
    if (!ok) {
        LOGC(cnlog.Debug, "FEC: reset fec config error! ");
        return -1;
    }
    {
        // Both halves restarted from the first sequence numbers: nothing
        // of a switch at an agreed sequence number is pending any more.
        ScopedLock lk(m_FecAlterLock);
        // sendFecAlterMsg compares against this text, so a later local request for the same
        // configuration sends nothing.
        m_sFecSndText = text;
        m_bFecAlterPending = false;
        m_bFecRcvSwitched = false;
    }
    LOGC(cnlog.Debug, "FEC: reset fec config success: " << " cols: " << cols << " rows: " << rows << " arq: " << arq
                                                        << "layout: " << layout);
    return 0;
}

// Rebuilds the configuration from the four known keys instead of passing the received text on, so
// other keys are dropped. Missing numbers count as 0 and missing words as empty; whether the
// filter takes them is decided in resetConfig.
bool CUDT::applyFecConfigText(const std::string& text)
{
    srt::FilterConfig cfg;
    srt::parseFilterConfig(text, cfg); // the pairs read before a failure count
    const int cols = configNumber(mapGetOrDefault(cfg.params, "cols", ""));
    const int rows = configNumber(mapGetOrDefault(cfg.params, "rows", ""));
    return resetfecmetrix_(cols, rows, mapGetOrDefault(cfg.params, "arq", ""),
                           mapGetOrDefault(cfg.params, "layout", "")) == 0;
}

// Sorts a request by its payload. Four bytes go to the Cauchy path, a text marked in the header
// goes to a switch at an agreed sequence number, and an unmarked text restarts the filter
// immediately.
void CUDT::processCtrlFecAlter(const CSrtPacket& ctrlpkt)
{
    if (ctrlpkt.ctrlType() != UMSG_FECALTER)
        return;
    const size_t len = ctrlpkt.dataLength();
    if (len < 4) {
        LOGC(cnlog.Warn, "FEC: alter request of " << len << " bytes ignored");
        return;
    }
    if (len == 4) {
        if (m_pSndBuffer)
            m_pSndBuffer->setCauchyParams(0, firstWord(ctrlpkt), 1);
        // The answer carries the loss measured on our receiving side, because the peer uses it to
        // set the parity of what it sends to us. Until a packet has been received there is nothing
        // to measure and no answer goes out.
        CBytePerfMon perf;
        if (tryCollectStats(perf, true, false) && perf.pktRecv != 0) {
            int32_t pct = fecLossPercent(float(perf.pktRcvLoss), float(perf.pktRecv));
            sendCtrl(UMSG_FECALTERACK, nullptr, &pct, 4);
        }
        LOGC(cnlog.Debug, "FEC: reset cauchy fec config success, send UMSG_FECALTERACK ");
        return;
    }
    const std::string text = payloadText(ctrlpkt, len);
    // The second header word carries both the mark and the start sequence number, as
    // sendFecSwitchMsg packs them; clearing the mark leaves the number.
    if (ctrlpkt.m_nHeader[1] & FEC_SWITCH_MARK) {
        processFecSwitchRequest(text, int32_t(ctrlpkt.m_nHeader[1] & ~FEC_SWITCH_MARK));
        return;
    }
    if (applyFecConfigText(text)) {
        // sendCtrl takes a pointer to non-const data, hence the local copy. It is sent twice, so
        // the loss of one packet still leaves the peer an answer.
        std::string own = m_config.sFilterConfig.str();
        for (int i = 0; i < 2; ++i)
            sendCtrl(UMSG_FECALTERACK, nullptr, own.empty() ? nullptr : &own[0], int(own.size()));
    }
    LOGC(cnlog.Debug, "FEC: reset EOR fec config success, send UMSG_FECALTERACK ");
}

// Mirrors the request handler on the side that asked. A marked answer has to match the pending
// switch, while a Cauchy word or an unmarked text is applied as it comes.
void CUDT::processCtrlFecAlterAck(const CSrtPacket& ctrlpkt)
{
    if (ctrlpkt.ctrlType() != UMSG_FECALTERACK)
        return;
    const size_t len = ctrlpkt.dataLength();
    if (len < 4) {
        LOGC(cnlog.Warn, "FEC: alter acknowledgement of " << len << " bytes ignored");
        return;
    }
    if (len == 4) {
        if (m_pSndBuffer)
            m_pSndBuffer->setCauchyParams(0, firstWord(ctrlpkt), 1);
        LOGC(cnlog.Debug, "FEC: reset cauchy fec config after peer! ");
        return;
    }
    const std::string text = payloadText(ctrlpkt, len);
    if (ctrlpkt.m_nHeader[1] & FEC_SWITCH_MARK) {
        const int32_t start = int32_t(ctrlpkt.m_nHeader[1] & ~FEC_SWITCH_MARK);
        bool confirmed = false;
        {
            ScopedLock lk(m_FecAlterLock);
            // The start and the text must both match the open request, so an answer to an earlier
            // switch cannot confirm a newer one. The peer sends each answer twice; the second copy
            // finds nothing pending and ends as ignored.
            confirmed = m_bFecAlterPending && start == m_iFecAlterStart && text == m_sFecAlterText;
            if (confirmed) {
                m_bFecAlterPending = false;
                m_config.sFilterConfig.set(text);
            }
        }
        if (!confirmed) {
            LOGC(cnlog.Debug, "FEC: answer for a switch at %" << start << " that is not pending, ignored");
            return;
        }
        // Reached once per confirmed switch, after the lock is released. Until then the filter
        // holds back its control packets, since the peer may not yet know the new layout.
        m_PacketFilter.releaseSender();
        LOGC(cnlog.Debug, "FEC: reset EOR fec config after peer! ");
        return;
    }
    applyFecConfigText(text);
    LOGC(cnlog.Debug, "FEC: reset EOR fec config after peer! ");
}

bool CUDT::hasPendingFecAlter() const
{
    ScopedLock lk(m_FecAlterLock);
    return m_bFecAlterPending;
}

// Sends a request or an answer for a switch at start. The number must leave the mark bit clear,
// because the receiver strips that bit to get it back.
void CUDT::sendFecSwitchMsg(int type, const std::string& text, int32_t start)
{
    // Whole words go on the wire (every payload word changes byte order on
    // the way); the tail after the text stays zero.
    std::vector<char> body((text.size() + 1 + 3) / 4 * 4, 0);
    memcpy(body.data(), text.data(), text.size());
    // The extra byte in the size above keeps at least one zero behind the text: 39 characters fill
    // 40 bytes, and 40 characters take 44.
    const int32_t word = int32_t(FEC_SWITCH_MARK | uint32_t(start));
    sendCtrl(type, &word, body.data(), int(body.size()));
}

namespace {
// Time between two copies of an unanswered switch request: twice the
// loss-report interval, at least 50 ms; once the first copies went
// unanswered, once a second.
srt::sync::Duration fecAlterInterval(int srtt, int rttvar, int tries)
{
    if (tries >= CUDT::FEC_ALTER_TRIES)
        return srt::sync::fromMilliseconds(1000);
    // A smoothed round trip of 100000 us with a variance of 10000 gives 2 * 140000 = 280 ms; 10000
    // with 2000 gives 36 ms and is raised to 50. The sum is widened to 64 bits before it is
    // multiplied.
    return srt::sync::fromMicroseconds(std::max<int64_t>(2 * (int64_t(srtt) + 4 * int64_t(rttvar)), 50000));
}
} // namespace

// Moves our sending half to the new layout first and then tells the peer where it starts. If our
// own filter refuses, no state changes here and nothing is sent.
void CUDT::requestFecSenderSwitch(const std::string& text)
{
    int32_t start = 0;
    {
        // Held from the switch until the request is recorded, and the message goes out afterwards,
        // so even a fast answer finds the complete pending state to compare with.
        ScopedLock lk(m_FecAlterLock);
        if (!m_PacketFilter.switchSender(text, start)) {
            LOGC(cnlog.Error, "FEC: alter to [" << text << "] refused by our own filter, not sent");
            return;
        }
        m_sFecSndText = text;
        m_bFecAlterPending = true;
        m_sFecAlterText = text;
        m_iFecAlterStart = start;
        m_iFecAlterTries = 1;
        m_tsFecAlterNext = SteadyClock::now() + fecAlterInterval(m_iSRTT, m_iRTTVar, 1);
    }
    sendFecSwitchMsg(UMSG_FECALTER, text, start);
    LOGC(cnlog.Debug, "FEC: send alter EOR fec msg");
}

// Repeats an unanswered request with the same text and start, which lets the peer recognise it as
// a repeat. Text and start are copied under the lock and sent after it is released.
void CUDT::resendFecAlter(const TimePoint& now)
{
    std::string text;
    int32_t start = 0;
    {
        ScopedLock lk(m_FecAlterLock);
        if (!m_bFecAlterPending || now < m_tsFecAlterNext)
            return;
        // Testing for equality logs the warning once, while the requests themselves go on at one
        // per second.
        if (m_iFecAlterTries == FEC_ALTER_TRIES)
            LOGC(cnlog.Warn, "FEC: switch to [" << m_sFecAlterText << "] unanswered after " << m_iFecAlterTries
                                                << " requests; our control packets stay held");
        ++m_iFecAlterTries;
        m_tsFecAlterNext = now + fecAlterInterval(m_iSRTT, m_iRTTVar, m_iFecAlterTries);
        text = m_sFecAlterText;
        start = m_iFecAlterStart;
    }
    sendFecSwitchMsg(UMSG_FECALTER, text, start);
}

// Moves our receiving half to the peer's new layout, acknowledges it, and then lets our own
// sending half follow if it still uses another layout.
void CUDT::processFecSwitchRequest(const std::string& text, int32_t start)
{
    bool repeated = false;
    {
        ScopedLock lk(m_FecAlterLock);
        // With a switch taken at 5000, a different request at 4800 or at 5000 is stale and
        // dropped. The identical request passes, because its answer may have been lost.
        if (m_bFecRcvSwitched && !(text == m_sFecRcvText && start == m_iFecRcvStart) &&
            SeqNumber::compare(start, m_iFecRcvStart) <= 0) {
            LOGC(cnlog.Debug, "FEC: switch at %" << start << " older than the one taken at %" << m_iFecRcvStart
                                                 << ", ignored");
            return;
        }
        // A repeated request is answered again without a second switch of the filter.
        repeated = m_bFecRcvSwitched && text == m_sFecRcvText && start == m_iFecRcvStart;
    }
    bool ownSwitch = false;
    if (!repeated) {
        // Bounds of the geometry and of the start are the filter's.
        if (!m_PacketFilter.switchReceiver(text, start)) {
            LOGC(cnlog.Warn, "FEC: peer's alter to [" << text << "] at %" << start << " refused");
            return;
        }
        // Read before it is overwritten: as long as no text was recorded for our sending half,
        // that half still runs on this earlier configuration.
        const std::string before = m_config.sFilterConfig.str();
        m_config.sFilterConfig.set(text);
        m_config.zPayloadCap = uint64_t(m_iMaxSRTPayloadSize);
        ScopedLock lk(m_FecAlterLock);
        m_bFecRcvSwitched = true;
        m_sFecRcvText = text;
        m_iFecRcvStart = start;
        const std::string& ours = m_sFecSndText.empty() ? before : m_sFecSndText;
        // This ends the exchange. When the peer follows our switch with one of its own, its text
        // equals what we already send with, so no further request goes back.
        ownSwitch = ours != text && !(m_bFecAlterPending && m_sFecAlterText == text);
    }
    const std::string own = m_config.sFilterConfig.str();
    for (int i = 0; i < 2; ++i)
        sendFecSwitchMsg(UMSG_FECALTERACK, own, start);
    LOGC(cnlog.Debug, "FEC: reset EOR fec config success, send UMSG_FECALTERACK ");
    // Our own packets to the peer follow with a switch of their own.
    if (ownSwitch)
        requestFecSenderSwitch(text);
}

// Asks for other FEC on our outgoing stream. In Cauchy mode the loss value is sent and the
// geometry is ignored; otherwise a call without a connection, without a configured filter or
// without a real change does nothing.
void CUDT::sendFecAlterMsg(int cols, int rows, const std::string& arq, const std::string& layout, int loss)
{
    if (m_bUseCauchyFEC) {
        int32_t word = loss;
        sendCtrl(UMSG_FECALTER, nullptr, &word, 4);
        LOGC(cnlog.Debug, "FEC: send alter cauchy fec msg");
        return;
    }
    const std::string current = m_config.sFilterConfig.str();
    if (m_bBroken || !m_bConnected || m_bClosing || current.empty())
        return;
    srt::FilterConfig cfg;
    srt::PacketFilter::parseConfig(current, cfg);
    if (mapGetOrDefault(cfg.params, "arq", "") == arq && mapGetOrDefault(cfg.params, "layout", "") == layout &&
        configNumber(mapGetOrDefault(cfg.params, "cols", "")) == cols &&
        configNumber(mapGetOrDefault(cfg.params, "rows", "")) == rows)
        return;
    std::string text = formatfecconfig(std::max(cols, 2), rows > 0 ? rows : 1, arq, layout);
    if (text.empty())
        return;
    {
        // The scope closes before requestFecSenderSwitch, which takes the same lock itself.
        ScopedLock lk(m_FecAlterLock);
        if (m_sFecSndText == text)
            return; // asked for already
    }
    requestFecSenderSwitch(text);
}
