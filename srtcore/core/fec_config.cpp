/*
 * Checks a parsed "fec" configuration key by key, stopping at the first bad value with its reason
 * in error, and creates the filter from a text. Unknown keys are found last by subtracting the
 * known ones from a copy. The check leaves a missing 'cols' alone; FECFilterBuiltin::readGeometry
 * refuses it when the geometry is read.
 */
#include "fec_config.h"

#include <cstdlib>

#include "fec_filter.h"

namespace srt {

int32_t fecConfigInt(const std::string& text)
{
    return int32_t(strtoll(text.c_str(), nullptr, 10));
}

bool checkFecConfig(const FilterConfig& config, std::string& error)
{
    const auto& p = config.params;
    auto layout = p.find("layout");
    if (layout != p.end() && layout->second != "even" && layout->second != "staircase") {
        error = "value for 'layout' must be 'even' or 'staircase'";
        return false;
    }
    auto cols = p.find("cols");
    // Text without leading digits reads as 0, so it is refused here as well.
    if (cols != p.end() && fecConfigInt(cols->second) < 2) {
        error = "at least 'cols' must be specified and > 1";
        return false;
    }
    // A column number travels in one signed byte of the FEC header.
    if (cols != p.end() && fecConfigInt(cols->second) > FECFilterBuiltin::MAX_COLS) {
        error = "'cols' must not exceed 128";
        return false;
    }
    auto rows = p.find("rows");
    if (rows != p.end()) {
        const int32_t r = fecConfigInt(rows->second);
        // A negative value means columns only with that many rows: -5 is five rows without row
        // control packets. -1 would be columns of a single packet.
        if (r == -1 || r == 0) {
            error = "'rows' must be >=1 or negative < -1";
            return false;
        }
        if (r > FecFilterFactory::MAX_ROWS || r < -FecFilterFactory::MAX_ROWS) {
            error = "'rows' must not exceed 1024 either way";
            return false;
        }
    }
    auto arq = p.find("arq");
    // An empty value is what the filter's own lookup of an absent key leaves
    // behind; like an empty value in a text, it counts as absent.
    if (arq != p.end() && !arq->second.empty() && arq->second != "never" && arq->second != "onreq" && arq->second != "always") {
        error = "'arq' value '" + arq->second + "' invalid. Allowed: never, onreq, always";
        return false;
    }
    // The default text doubles as the list of allowed keys: rows, layout and arq. 'cols' has no
    // default, so it is erased separately.
    FilterConfig defaults;
    parseFilterConfig(FecFilterFactory::DEFAULT_CONFIG, defaults);
    auto extra = p;
    for (const auto& kv : defaults.params)
        extra.erase(kv.first);
    extra.erase("cols");
    if (!extra.empty()) {
        error = "Extra parameters. Allowed only: cols, rows, layout, arq";
        return false;
    }
    return true;
}

SrtPacketFilterBase* FecFilterFactory::createFilter(const FilterInitParams& init,
                                                    std::vector<FilterPacket>& rebuilt,
                                                    const std::string& config)
{
    return new FECFilterBuiltin(init, rebuilt, config);
}

} // namespace srt
