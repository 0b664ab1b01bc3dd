// Configuration check of the built-in "fec" filter and its registry factory.
#pragma once

#include <string>

#include "packetfilter_api.h"

namespace srt {

// Leading decimal digits with an optional sign, as a 32-bit value (no digits: 0).
int32_t fecConfigInt(const std::string& text);

// Verifies a parsed "fec" configuration; on failure error holds the reason.
bool checkFecConfig(const FilterConfig& config, std::string& error);

class FecFilterFactory : public PacketFilter::Factory {
public:
    static constexpr const char* DEFAULT_CONFIG = "fec,rows:1,layout:staircase,arq:onreq";
    static constexpr size_t EXTRA_HEADER_SIZE = 4;

    // Largest |rows|: bounds the cell matrix a peer's configuration asks for.
    static constexpr int32_t MAX_ROWS = 1024;

    SrtPacketFilterBase* createFilter(const FilterInitParams& init, std::vector<FilterPacket>& rebuilt,
                                      const std::string& config) override;
    size_t extraHeaderSize() const override { return EXTRA_HEADER_SIZE; }
    std::string defaultConfigText() const override { return DEFAULT_CONFIG; }
    bool checkConfig(const FilterConfig& config, std::string& error) const override
    {
        return checkFecConfig(config, error);
    }
};

} // namespace srt
