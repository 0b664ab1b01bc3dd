/*
 * Splits comma- and colon-separated text for filter settings and transport URLs. Both the filter
 * parser and the URL check go through splitPieces, so empty pieces are kept and each caller
 * decides what they mean.
 */
#include "filter_config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace srt {

std::vector<std::string> splitPieces(const std::string& text, char sep)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool parseFilterConfig(const std::string& text, FilterConfig& cfg)
{
    const std::vector<std::string> pieces = splitPieces(text, ',');
    if (pieces.empty())
        return false;
    cfg.type_name = pieces[0];
    // Pairs are stored as they are read: "fec,cols:90,rows" has already set type_name and cols
    // when the bare "rows" returns false. An empty value, as in "cols:", leaves the earlier
    // setting alone.
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::vector<std::string> kv = splitPieces(pieces[i], ':');
        if (kv.size() != 2)
            return false;
        if (!kv[1].empty())
            cfg.params[kv[0]] = kv[1];
    }
    return true;
}

} // namespace srt

bool checkTransportUrl(const std::string& url)
{
    if (url.size() < 6 || (url.compare(0, 6, "tcp://") != 0 && url.compare(0, 6, "udp://") != 0))
        return false;
    const std::vector<std::string> pieces = srt::splitPieces(url.substr(6), ':');
    if (pieces.size() < 2)
        return false;
    in_addr addr;
    if (inet_pton(AF_INET, pieces[0].c_str(), &addr) != 1)
        return false;
    const long port = strtol(pieces[1].c_str(), nullptr, 10);
    return uint32_t(port) <= 65535;
}
