// Cache of the last round-trip time and bandwidth seen per peer address.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "netaddr.h"
#include "sync.h"

// Carries a peer's address together with the figures remembered for it, so that one entry type
// serves as both the search key and the result of the mutex-guarded, size-limited cache.
class CPeerCacheEntry {
public:
    void fromAddress(const SocketAddress& addr);
    int hashKey() const;
    bool sameAddress(const CPeerCacheEntry& other) const;
    void assign(const CPeerCacheEntry& other) { *this = other; }
    std::unique_ptr<CPeerCacheEntry> clone() const { return std::make_unique<CPeerCacheEntry>(*this); }

    uint32_t m_piIP[4] = {0, 0, 0, 0};
    int32_t m_iIPversion = 0;
    uint64_t m_ullTimeStamp = 0;
    int32_t m_iSRTT = 0;
    int32_t m_iBandwidth = 0;
    int32_t m_iLossRate = 0;
    int32_t m_iReorderDistance = 0;
    double m_dInterval = 0;
    double m_dCWnd = 0;
};

class CPeerCache {
public:
    explicit CPeerCache(int maxSize = 1024);

    int lookup(CPeerCacheEntry& entry);
    int update(const CPeerCacheEntry& entry);
    int size();

private:
    using Storage = std::list<std::unique_ptr<CPeerCacheEntry>>;
    size_t bucketOf(int key) const;

    Storage m_StorageList;
    // These iterators stay valid while other nodes are added, moved or erased, which is what lets
    // update reorder m_StorageList without touching the other buckets.
    std::vector<std::list<Storage::iterator>> m_vHashPtr;
    int m_iMaxSize;
    int m_iHashSize;
    int m_iCurrSize = 0;
    srt::sync::Mutex m_Lock;
};
