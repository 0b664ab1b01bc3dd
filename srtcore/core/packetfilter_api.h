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
#include "packet.h"
#include "stats.h"
#include "sync.h"

class CUnitQueue;
struct CPoolUnit;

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

    // Send worker: true when ctl now holds a packet of the filter's own.
    virtual bool packControlPacket(FilterPacket& ctl, int32_t seq) = 0;
    // Send worker: every new data packet once, before it is sent.
    virtual void feedSource(const CSrtPacket& packet) = 0;
    // Receive worker: true when the packet is data to pass on; the filter
    // may append rebuilt packets and ranges it gave up on.
    virtual bool receive(const CSrtPacket& packet, loss_ranges& ranges) = 0;
    virtual int getArqLevel() = 0;
    // Receive worker: applies a new configuration to the live filter.
    virtual bool resetFecConfig(const std::string& text) = 0;
    // Switching the layout at an agreed sequence number (filters with a
    // sending and a receiving half; the defaults refuse):
    // switchSender puts the sending half on the new configuration from the
    // next packet it is fed, returned in start, and holds its control
    // packets until releaseSender (the peer has confirmed that its
    // receiving half switched at start). Any thread.
    virtual bool switchSender(const std::string&, int32_t&) { return false; }
    virtual void releaseSender() {}
    // Receive worker: the receiving half takes the new configuration with
    // its groups starting at start; control packets sent before start
    // belong to the old layout and are not used.
    virtual bool switchReceiver(const std::string&, int32_t) { return false; }

private:
    FilterInitParams m_init;
};

// The filter holder of one connection.
//
// Threads: configure runs once at connection set-up before data flows;
// packControlPacket on the send worker; receive and resetConfig on the
// receive worker. The holder takes no lock itself; the filter guards its
// own state and the counters are updated under the connection's statistics
// lock given to configure.
class PacketFilter {
public:
    PacketFilter() = default;
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;
    ~PacketFilter();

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

    // Creates the filter; false when the text does not name a registered
    // type. A filter constructor's CUDTException passes through.
    bool configure(const FilterInitParams& init, CUnitQueue* units, const std::string& text,
                   sync::Mutex* statsLock, CConnStats* stats);
    bool configured() const { return m_filter != nullptr; }
    int arqLevel() const { return m_filter ? m_filter->getArqLevel() : 2; }
    SrtPacketFilterBase* filter() const { return m_filter.get(); }

    // True when packet now holds a filter control packet; its payload
    // points into the holder and stays valid until the next call.
    bool packControlPacket(int32_t seq, int keyFlags, CSrtPacket& packet);
    void feedSource(const CSrtPacket& packet);
    // incoming: the units to offer to the receive buffer, sorted by sequence.
    void receive(CPoolUnit* unit, std::vector<CPoolUnit*>& incoming, loss_ranges& ranges);
    void InsertRebuilt(std::vector<CPoolUnit*>& incoming, CUnitQueue* units);
    bool resetConfig(const std::string& text);
    bool switchSender(const std::string& text, int32_t& start);
    void releaseSender();
    bool switchReceiver(const std::string& text, int32_t start);

private:
    void countStat(StatPkt CConnStats::*which, int n);

    std::unique_ptr<SrtPacketFilterBase> m_filter;
    FilterPacket m_ctlPacket;
    CUnitQueue* m_units = nullptr;
    std::vector<FilterPacket> m_rebuilt;
    sync::Mutex* m_statsLock = nullptr;
    CConnStats* m_stats = nullptr;
};

// Negotiation of the two ends' configurations; the agent's is completed in place.
bool CheckFilterCompat(FilterConfig& agent, FilterConfig peer);

// Whether two configurations name the same filter with the same value for
// every key once each is completed with the filter's defaults: the test two
// rendezvous peers must pass, however each wrote its text.
bool SameFilterConfig(const FilterConfig& a, const FilterConfig& b);

// "[ {key value} ... ]" text of a configuration's parameters.
std::string filterParamsText(const FilterConfig& cfg);

} // namespace srt
