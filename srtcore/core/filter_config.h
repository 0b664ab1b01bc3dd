// Packet-filter configuration text ("fec,cols:90,rows:45,...") and the
// transport URL ("tcp://a.b.c.d:port").
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace srt {

struct FilterConfig {
    std::string type_name;
    std::map<std::string, std::string> params;
    size_t extra_header_size = 0;
};

// Splits at every separator: n separators give n + 1 pieces; "" gives none.
std::vector<std::string> splitPieces(const std::string& text, char sep);

// Parses into cfg, keeping keys the text does not name. False on a piece
// that is not exactly key:value, and on an empty text.
bool parseFilterConfig(const std::string& text, FilterConfig& cfg);

} // namespace srt

bool checkTransportUrl(const std::string& url);
