/*
 * Keeps entries in one list ordered by last update, with hash buckets of iterators into it for
 * finding an address. update moves a known address to the front, or adds it there and evicts from
 * the back when the limit is reached; lookup copies the stored entry over the caller's without
 * changing the order. Both run under m_Lock and return -1 for a negative key.
 */
#include "peer_cache.h"

#include <cstring>

using srt::sync::ScopedLock;

// Sets the address words alone; m_iIPversion must be set separately, since hashing and comparison
// depend on it.
void CPeerCacheEntry::fromAddress(const SocketAddress& addr)
{
    addr.toHandshakeIp(m_piIP);
}

int CPeerCacheEntry::hashKey() const
{
    if (m_iIPversion == AF_INET)
        return int32_t(m_piIP[0]);
    uint32_t sum = 0;
    for (uint32_t w : m_piIP)
        sum += w;
    return int32_t(sum);
}

bool CPeerCacheEntry::sameAddress(const CPeerCacheEntry& other) const
{
    if (m_iIPversion != other.m_iIPversion)
        return false;
    if (m_iIPversion == AF_INET)
        return m_piIP[0] == other.m_piIP[0];
    return memcmp(m_piIP, other.m_piIP, sizeof m_piIP) == 0;
}

CPeerCache::CPeerCache(int maxSize) : m_iMaxSize(maxSize), m_iHashSize(maxSize * 3)
{
    m_vHashPtr.resize(size_t(m_iHashSize));
}

size_t CPeerCache::bucketOf(int key) const
{
    // Needs a non-negative key. With the default size of 1024, key 1000 stays 1000 and 5000
    // becomes 5000 % 3072 = 1928.
    return size_t(key < m_iMaxSize ? key : key % m_iHashSize);
}

int CPeerCache::lookup(CPeerCacheEntry& entry)
{
    ScopedLock lock(m_Lock);
    const int key = entry.hashKey();
    if (key < 0)
        return -1;
    for (const auto& pos : m_vHashPtr[bucketOf(key)]) {
        if ((*pos)->sameAddress(entry)) {
            entry.assign(**pos);
            return 0;
        }
    }
    return -1;
}

int CPeerCache::update(const CPeerCacheEntry& entry)
{
    ScopedLock lock(m_Lock);
    const int key = entry.hashKey();
    if (key < 0)
        return -1;
    auto& bucket = m_vHashPtr[bucketOf(key)];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if ((**it)->sameAddress(entry)) {
            (**it)->assign(entry);
            m_StorageList.splice(m_StorageList.begin(), m_StorageList, *it);
            bucket.splice(bucket.begin(), bucket, it);
            return 0;
        }
    }
    m_StorageList.push_front(entry.clone());
    bucket.push_front(m_StorageList.begin());
    ++m_iCurrSize;

    // Evicts on reaching the limit, so at most m_iMaxSize - 1 entries remain.
    if (m_iCurrSize >= m_iMaxSize) {
        auto oldest = std::prev(m_StorageList.end());
        auto& oldBucket = m_vHashPtr[bucketOf((*oldest)->hashKey())];
        for (auto it = oldBucket.begin(); it != oldBucket.end(); ++it) {
            if ((**it)->sameAddress(**oldest)) {
                // The iterator must leave its bucket before the node is erased, or it would
                // dangle.
                oldBucket.erase(it);
                break;
            }
        }
        m_StorageList.erase(oldest);
        --m_iCurrSize;
    }
    return 0;
}

int CPeerCache::size()
{
    ScopedLock lock(m_Lock);
    return m_iCurrSize;
}
