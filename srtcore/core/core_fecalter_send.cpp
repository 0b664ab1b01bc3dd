// The sending side of a run-time FEC change: the configuration text and the
// FEC-alter control message (type 12) that asks the peer for new FEC.
#include <cstdio>
#include <cstring>

#include "core.h"
#include "filter_config.h"
#include "logging.h"

using namespace srt_logging;

std::string formatfecconfig(int cols, int rows, const std::string& arq, const std::string& layout)
{
    char text[65] = {0};
    const int n = snprintf(text, 64, "fec,cols:%d,rows:%d,arq:%s,layout:%s", cols, rows, arq.c_str(), layout.c_str());
    if (n < 0 || n >= 64) {
        LOGC(cnlog.Debug, "FEC: fec config error, snprintf format error! ");
        return std::string();
    }
    return text;
}

void CUDT::sendFecAlterMsg(int cols, int rows, const std::string& arq, const std::string& layout, int n)
{
    if (m_bUseCauchyFEC) {
        // The Cauchy code takes only the strength: 4 bytes of payload.
        int32_t strength = n;
        sendCtrl(UMSG_FECALTER, nullptr, &strength, sizeof strength);
        return;
    }
    const std::string current = m_config.sFilterConfig.str();
    if (!m_bConnected || m_bBroken || m_bClosing || current.empty())
        return;
    cols = std::max(cols, 2);
    rows = std::max(rows, 1);
    srt::FilterConfig cfg;
    if (srt::parseFilterConfig(current, cfg) && cfg.params["arq"] == arq && cfg.params["layout"] == layout &&
        cfg.params["cols"] == std::to_string(cols) && cfg.params["rows"] == std::to_string(rows))
        return;
    std::string text = formatfecconfig(cols, rows, arq, layout);
    if (text.empty())
        return;
    // Whole words go on the wire; the tail after the text stays zero.
    std::vector<char> body((text.size() + 1 + 3) / 4 * 4, 0);
    memcpy(body.data(), text.data(), text.size());
    sendCtrl(UMSG_FECALTER, nullptr, body.data(), int(body.size()));
}
