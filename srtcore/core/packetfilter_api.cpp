#include "packetfilter_api.h"

#include <map>
#include <set>
#include <sstream>

#include "fec_config.h"
#include "logging.h"
#include "sync.h"

using namespace srt_logging;

namespace srt {

namespace {
struct Registry {
    srt::sync::Mutex lock;
    std::map<std::string, std::unique_ptr<PacketFilter::Factory>> factories;
    std::set<std::string> builtins;
};

Registry& registry()
{
    static Registry r;
    return r;
}
} // namespace

void PacketFilter::registerFactory(const std::string& name, std::unique_ptr<Factory> factory)
{
    Registry& r = registry();
    srt::sync::ScopedLock lock(r.lock);
    r.factories[name] = std::move(factory);
}

void PacketFilter::registerBuiltins()
{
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

} // namespace srt
