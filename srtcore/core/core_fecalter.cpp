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
    return std::string(pkt.payload(), strnlen(pkt.payload(), len));
}


std::string mapGetOrDefault(const std::map<std::string, std::string>& m, const std::string& key,
                            const std::string& def)
{
    auto it = m.find(key);
    return it == m.end() ? def : it->second;
}

// strtol of a configuration value, clamped into int.
int configNumber(const std::string& text)
{
    const long v = strtol(text.c_str(), nullptr, 10);
    return v > 0x7FFFFFFFL ? 0x7FFFFFFF : v < -0x7FFFFFFFL ? -0x7FFFFFFF : int(v);
}

int32_t firstWord(const CSrtPacket& p)
{
    int32_t w;
    std::memcpy(&w, p.payload(), 4);
    return w;
}
} // namespace

int CUDT::fecLossPercent(float losses, float received)
{
    const float x = losses / received * 100.0f;
    const int i = int(x);
    if (i != 0 && int(x * 10.0f) % 10 == 0)
        return i;
    return int(x + 1.0f);
}

int CUDT::resetfecmetrix_(int cols, int rows, const std::string& arq, const std::string& layout)
{
    const std::string text = formatfecconfig(cols, rows, arq, layout);
    if (text.empty())
        return -1;
    m_config.sFilterConfig.set(text);
    m_config.zPayloadCap = uint64_t(m_iMaxSRTPayloadSize);
    bool ok = false;
    try {
        ok = m_PacketFilter.resetConfig(text);
    } catch (const CUDTException&) {
        ok = false;
    }
    if (!ok) {
        LOGC(cnlog.Debug, "FEC: reset fec config error! ");
        return -1;
    }
    LOGC(cnlog.Debug, "FEC: reset fec config success: " << " cols: " << cols << " rows: " << rows << " arq: " << arq
                                                        << "layout: " << layout);
    return 0;
}

bool CUDT::applyFecConfigText(const std::string& text)
{
    srt::FilterConfig cfg;
    srt::parseFilterConfig(text, cfg); // the pairs read before a failure count
    const int cols = configNumber(mapGetOrDefault(cfg.params, "cols", ""));
    const int rows = configNumber(mapGetOrDefault(cfg.params, "rows", ""));
    return resetfecmetrix_(cols, rows, mapGetOrDefault(cfg.params, "arq", ""),
                           mapGetOrDefault(cfg.params, "layout", "")) == 0;
}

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
        CBytePerfMon perf;
        collectStats(perf, true, false);
        if (perf.pktRecv != 0) {
            int32_t pct = fecLossPercent(float(perf.pktRcvLoss), float(perf.pktRecv));
            sendCtrl(UMSG_FECALTERACK, nullptr, &pct, 4);
        }
        LOGC(cnlog.Debug, "FEC: reset cauchy fec config success, send UMSG_FECALTERACK ");
        return;
    }
    const std::string text = payloadText(ctrlpkt, len);
    if (applyFecConfigText(text)) {
        std::string own = m_config.sFilterConfig.str();
        for (int i = 0; i < 2; ++i)
            sendCtrl(UMSG_FECALTERACK, nullptr, own.empty() ? nullptr : &own[0], int(own.size()));
    }
    LOGC(cnlog.Debug, "FEC: reset EOR fec config success, send UMSG_FECALTERACK ");
}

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
    applyFecConfigText(payloadText(ctrlpkt, len));
    LOGC(cnlog.Debug, "FEC: reset EOR fec config after peer! ");
}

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
    // Our sender switches before the request leaves: every control packet
    // of the old layout is then ahead of it on the way to the peer, which
    // switches its receiver on the request. Ours follows on the answer.
    if (!m_PacketFilter.resetSenderConfig(text)) {
        LOGC(cnlog.Error, "FEC: alter to [" << text << "] refused by our own filter, not sent");
        return;
    }
    // Whole words go on the wire (every payload word changes byte order on
    // the way); the tail after the text stays zero.
    std::vector<char> body((text.size() + 1 + 3) / 4 * 4, 0);
    memcpy(body.data(), text.data(), text.size());
    sendCtrl(UMSG_FECALTER, nullptr, body.data(), int(body.size()));
    LOGC(cnlog.Debug, "FEC: send alter EOR fec msg");
}
