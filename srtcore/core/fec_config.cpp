#include "fec_config.h"

#include <atomic>
#include <cstdlib>

namespace srt {

namespace {
std::atomic<FecFilterFactory::Creator> g_creator{nullptr};
}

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
    if (cols != p.end() && fecConfigInt(cols->second) < 2) {
        error = "at least 'cols' must be specified and > 1";
        return false;
    }
    auto rows = p.find("rows");
    if (rows != p.end()) {
        const int32_t r = fecConfigInt(rows->second);
        if (r == -1 || r == 0) {
            error = "'rows' must be >=1 or negative < -1";
            return false;
        }
    }
    auto arq = p.find("arq");
    if (arq != p.end() && arq->second != "never" && arq->second != "onreq" && arq->second != "always") {
        error = "'arq' value '" + arq->second + "' invalid. Allowed: never, onreq, always";
        return false;
    }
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

void FecFilterFactory::setCreator(Creator creator)
{
    g_creator.store(creator);
}

SrtPacketFilterBase* FecFilterFactory::createFilter(const FilterInitParams& init,
                                                    std::vector<FilterPacket>& rebuilt,
                                                    const std::string& config)
{
    Creator c = g_creator.load();
    return c ? c(init, rebuilt, config) : nullptr;
}

} // namespace srt
