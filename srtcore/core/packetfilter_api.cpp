/*
 * Keeps the registry of filter types, settles configurations between two peers and runs one
 * connection's filter. A configuration text is parsed, its type is looked up among the factories,
 * and configure has the factory build the filter. On the sending side feedSource shows packets to
 * the filter and packControlPacket fetches what it produced. On the receiving side receive runs a
 * packet through it, copies rebuilt packets from m_rebuilt into pool units and returns the result
 * in sequence order. Without a filter these calls do nothing or return false.
 */
#include "packetfilter_api.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "fec_config.h"
#include "logging.h"
#include "sync.h"
#include "unit_queue.h"

using namespace srt_logging;

namespace srt {

namespace {
struct Registry {
    srt::sync::Mutex lock;
    std::map<std::string, std::unique_ptr<PacketFilter::Factory>> factories;
    std::set<std::string> builtins;
};

// A function-local static is built on first use, so factories can be registered during static
// initialisation elsewhere, and its construction is thread-safe.
Registry& registry()
{
    static Registry r;
    return r;
}
} // namespace

// Registering a name again destroys the earlier factory, so a pointer obtained from findFactory
// for that name must no longer be in use.
void PacketFilter::registerFactory(const std::string& name, std::unique_ptr<Factory> factory)
{
    Registry& r = registry();
    srt::sync::ScopedLock lock(r.lock);
    r.factories[name] = std::move(factory);
}

void PacketFilter::registerBuiltins()
{
    // registerFactory takes the registry lock itself, so it is called before this function takes
    // it.
    registerFactory("fec", std::make_unique<FecFilterFactory>());
    Registry& r = registry();
    srt::sync::ScopedLock lock(r.lock);
    r.builtins.insert("fec");
}

PacketFilter::Factory* PacketFilter::findFactory(const std::string& name)
{
    Registry& r = registry();
    srt::sync::ScopedLock lock(r.lock);
    auto it = r.factories.find(name);
    return it == r.factories.end() ? nullptr : it->second.get();
}

// factory is written only on success; cfg goes to the parser before the type is looked up, so its
// content means nothing after a false return.
bool PacketFilter::parseConfigWithFactory(const std::string& text, FilterConfig& cfg, Factory** factory)
{
    if (!parseFilterConfig(text, cfg))
        return false;
    Factory* f = findFactory(cfg.type_name);
    if (!f)
        return false;
    if (factory)
        *factory = f;
    cfg.extra_header_size = f->extraHeaderSize();
    return true;
}

bool PacketFilter::parseConfig(const std::string& text, FilterConfig& cfg)
{
    return parseConfigWithFactory(text, cfg, nullptr);
}

bool PacketFilter::checkConfigType(const FilterConfig& cfg)
{
    auto it = cfg.params.find("type");
    if (it == cfg.params.end() || it->second == "adaptive")
        return true;
    return findFactory(it->second) != nullptr;
}

std::string filterParamsText(const FilterConfig& cfg)
{
    std::ostringstream out;
    out << "[ ";
    for (const auto& [k, v] : cfg.params)
        out << "{" << k << " " << v << "} ";
    out << "]";
    return out.str();
}

bool CheckFilterCompat(FilterConfig& agent, FilterConfig peer)
{
    PacketFilter::Factory* f = PacketFilter::findFactory(agent.type_name);
    if (!f)
        return false;
    FilterConfig defaults;
    if (!parseFilterConfig(f->defaultConfigText(), defaults))
        return false;

    // keys collects what either side wrote, before defaults are added. A key named by one side is
    // copied to the other, so a conflict needs both sides to name it with different values: cols
    // 10 against no cols passes, cols 10 against cols 20 fails.
    std::set<std::string> keys;
    for (const auto& [k, v] : agent.params) {
        keys.insert(k);
        if (!peer.params.count(k))
            peer.params[k] = v;
    }
    for (const auto& [k, v] : peer.params) {
        keys.insert(k);
        if (!agent.params.count(k))
            agent.params[k] = v;
    }
    LOGC(cnlog.Debug, "CheckFilterCompat: re-filled: AGENT:" << filterParamsText(agent)
                          << " PEER:" << filterParamsText(peer));
    // Defaults complete the agent's configuration for later use. They can't cause a collision,
    // since both sides get the same value and keys is not extended.
    for (const auto& [k, v] : defaults.params) {
        if (!agent.params.count(k))
            agent.params[k] = v;
        if (!peer.params.count(k))
            peer.params[k] = v;
    }
    for (const std::string& k : keys) {
        if (agent.params[k] != peer.params[k]) {
            LOGC(cnlog.Debug, "Packet Filter (" << defaults.type_name << "): collision on '" << k
                                  << "' parameter (agent:" << agent.params[k] << " peer:" << peer.params[k] << ")");
            return false;
        }
    }
    return true;
}

bool SameFilterConfig(const FilterConfig& a, const FilterConfig& b)
{
    if (a.type_name != b.type_name)
        return false;
    PacketFilter::Factory* f = PacketFilter::findFactory(a.type_name);
    FilterConfig defaults;
    if (!f || !parseFilterConfig(f->defaultConfigText(), defaults))
        return false;
    // Each side overlays its own values on the defaults, so a key left out equals one written with
    // its default value.
    std::map<std::string, std::string> left = defaults.params, right = defaults.params;
    for (const auto& [k, v] : a.params)
        left[k] = v;
    for (const auto& [k, v] : b.params)
        right[k] = v;
    if (left == right)
        return true;
    for (const auto& [k, v] : left)
        if (right[k] != v)
            LOGC(cnlog.Debug, "Packet Filter (" << a.type_name << "): rendezvous peers differ on '" << k
                                  << "' (agent:" << v << " peer:" << right[k] << ")");
    return false;
}

PacketFilter::~PacketFilter() = default;

bool PacketFilter::configure(const FilterInitParams& init, CUnitQueue* units, const std::string& text,
                             sync::Mutex* statsLock, CConnStats* stats)
{
    FilterConfig cfg;
    Factory* factory = nullptr;
    if (!parseConfigWithFactory(text, cfg, &factory) || !factory)
        return false;
    m_statsLock = statsLock;
    m_stats = stats;
    // The filter gets a reference to m_rebuilt, where receive looks for recovered packets. An
    // existing filter is replaced only once the new one exists.
    std::unique_ptr<SrtPacketFilterBase> f(factory->createFilter(init, m_rebuilt, text));
    if (!f)
        return false;
    m_filter = std::move(f);
    m_units = units;
    return true;
}

void PacketFilter::countStat(StatPkt CConnStats::*which, int n)
{
    if (!m_stats || !m_statsLock)
        return;
    sync::ScopedLock sl(*m_statsLock);
    (m_stats->*which).count(n);
}

bool PacketFilter::packControlPacket(int32_t seq, int keyFlags, CSrtPacket& packet)
{
    if (!m_filter || !m_filter->packControlPacket(m_ctlPacket, seq))
        return false;
    std::memcpy(packet.m_nHeader, m_ctlPacket.header, sizeof packet.m_nHeader);
    packet.setPayload(m_ctlPacket.payload, m_ctlPacket.length);
    // Replaces word 1 after the header copy: both boundary bits set (PB_SOLO), key flags in bits
    // 27 and 28, message number 0. keyFlags 1 gives 0xC8000000.
    packet.m_nHeader[1] = 0xC0000000u | (uint32_t(keyFlags & 3) << 27);
    return true;
}

void PacketFilter::feedSource(const CSrtPacket& packet)
{
    if (m_filter)
        m_filter->feedSource(packet);
}

void PacketFilter::receive(CPoolUnit* unit, std::vector<CPoolUnit*>& incoming, loss_ranges& ranges)
{
    if (!m_filter)
        return;
    const bool pass = m_filter->receive(unit->m_Packet, ranges);
    if (pass) {
        // Taken so that InsertRebuilt cannot be handed the same unit.
        if (m_units)
            m_units->markTaken(unit);
        LOGC(pflog.Debug, "FILTER: PASSTHRU current packet %" << unit->m_Packet.m_iSeqNo);
        incoming.push_back(unit);
    } else {
        countStat(&CConnStats::filterExtraRecv, 1);
    }
    for (const auto& [first, last] : ranges) {
        // Both ends are inclusive, so a range from 100 to 104 counts as 5.
        const int32_t n = SeqNumber::offset(first, last) + 1;
        if (n > 0)
            countStat(&CConnStats::filterLoss, n);
        else
            LOGC(pflog.Debug, "FILTER: IPE: loss record: invalid loss: %" << first << " - %" << last);
    }
    if (!m_rebuilt.empty()) {
        const size_t n = m_rebuilt.size();
        LOGC(pflog.Debug, "FILTER: inserting REBUILT packets (" << n << "):");
        InsertRebuilt(incoming, m_units);
        countStat(&CConnStats::filterSupplied, int(n));
    }
    // Every unit of incoming was marked taken here exactly once (the one that
    // arrived only when it passed); the receive buffer takes what it keeps.
    if (m_units)
        for (CPoolUnit* u : incoming)
            m_units->markFree(u);
    // compare allows for wrap-around, so 0x7FFFFFFF sorts before 0; a plain < would put the newer
    // packet first.
    std::stable_sort(incoming.begin(), incoming.end(), [](const CPoolUnit* a, const CPoolUnit* b) {
        return SeqNumber::compare(a->m_Packet.m_iSeqNo, b->m_Packet.m_iSeqNo) < 0;
    });
}

void PacketFilter::InsertRebuilt(std::vector<CPoolUnit*>& incoming, CUnitQueue* units)
{
    for (const FilterPacket& fp : m_rebuilt) {
        CPoolUnit* u = units ? units->takeFreeUnit() : nullptr;
        // With no free unit, or no queue, the rest of m_rebuilt is dropped by the clear below.
        if (!u) {
            LOGC(pflog.Error, "FILTER: LOCAL STORAGE DEPLETED. Can't return rebuilt packets.");
            break;
        }
        units->markTaken(u);
        CSrtPacket& p = u->m_Packet;
        std::memcpy(p.m_nHeader, fp.header, sizeof p.m_nHeader);
        const size_t n = std::min(fp.length, size_t(units->unitSize()));
        std::memcpy(p.payload(), fp.payload, n);
        p.setDataLength(n);
        LOGC(pflog.Debug, "FILTER: PROVIDING rebuilt packet %" << p.m_iSeqNo);
        incoming.push_back(u);
    }
    // Without this the next receive would insert the same packets again.
    m_rebuilt.clear();
}

bool PacketFilter::resetConfig(const std::string& text)
{
    if (!m_filter)
        return false;
    // scratch exists to check that the text parses and names a registered type; the filter then
    // works from the text itself.
    FilterConfig scratch;
    if (!parseConfig(text, scratch))
        return false;
    return m_filter->resetFecConfig(text);
}

bool PacketFilter::switchSender(const std::string& text, int32_t& start)
{
    FilterConfig scratch;
    // start is left as it was when this check fails, because the filter is not called.
    if (!m_filter || !parseConfig(text, scratch))
        return false;
    return m_filter->switchSender(text, start);
}

void PacketFilter::releaseSender()
{
    if (m_filter)
        m_filter->releaseSender();
}

bool PacketFilter::switchReceiver(const std::string& text, int32_t start)
{
    FilterConfig scratch;
    if (!m_filter || !parseConfig(text, scratch))
        return false;
    return m_filter->switchReceiver(text, start);
}

} // namespace srt
