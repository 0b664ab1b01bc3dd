// Packet-filter framework: the filter interface, the records that cross it,
// the process-wide registry of filter types and configuration negotiation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter_config.h"

namespace srt {

struct FilterInitParams {
    int32_t socket_id = 0;
    int32_t send_seq = 0;
    int32_t recv_seq = 0;
    uint64_t payload_size = 0;
    uint64_t recv_buffer_packets = 0;
};

struct FilterPacket {
    uint32_t header[4] = {0, 0, 0, 0};
    char payload[1456];
    size_t length = 0;
};

using loss_ranges = std::vector<std::pair<int32_t, int32_t>>;


// What every filter implements; the holder owns it.
class SrtPacketFilterBase {
public:
    explicit SrtPacketFilterBase(const FilterInitParams& init) : m_init(init) {}
    virtual ~SrtPacketFilterBase() = default;
    const FilterInitParams& initParams() const { return m_init; }

private:
    FilterInitParams m_init;
};

class PacketFilter {
public:
    class Factory {
    public:
        virtual SrtPacketFilterBase* createFilter(const FilterInitParams& init,
                                                  std::vector<FilterPacket>& rebuilt,
                                                  const std::string& config) = 0;
        virtual size_t extraHeaderSize() const = 0;
        virtual std::string defaultConfigText() const = 0;
        virtual bool checkConfig(const FilterConfig& config, std::string& error) const = 0;
        virtual ~Factory() = default;
    };

    // Registers the built-in "fec" type (replacing an earlier registration).
    static void registerBuiltins();
    static void registerFactory(const std::string& name, std::unique_ptr<Factory> factory);
    static Factory* findFactory(const std::string& name);

    static bool parseConfigWithFactory(const std::string& text, FilterConfig& cfg, Factory** factory = nullptr);
    static bool parseConfig(const std::string& text, FilterConfig& cfg);
    static bool checkConfigType(const FilterConfig& cfg);
};

// Negotiation of the two ends' configurations; the agent's is completed in place.
bool CheckFilterCompat(FilterConfig& agent, FilterConfig peer);

// "[ {key value} ... ]" text of a configuration's parameters.
std::string filterParamsText(const FilterConfig& cfg);

} // namespace srt
