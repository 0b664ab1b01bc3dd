// Pool of preallocated receive units: packets whose payload points into a
// pool-owned buffer. Grows by whole blocks when nine-tenths are taken; each
// new block adds a quarter of the pool (at least the first block's count),
// so a fast stream that holds many packets until their play time reaches
// its size in a few steps instead of thousands of small ones, each of which
// would count the taken units anew. A block of 2 MiB or more is faulted in
// by a short-lived thread of its own while the receive worker goes on with
// the units it has; the block joins it when it goes.
//
// Fresh memory is the dearest part of a pool: the kernel zeroes every page
// on its first touch. When a pool ends (its port is no longer used), its
// blocks whose units are all free are kept, up to SPARE_BYTES in all, and
// the next pool of the same unit size takes them before it maps new
// memory, so a connection that follows another (a reconnect) does not pay
// for its receive storage again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "packet.h"
#include "pool_memory.h"
#include "sync.h"

struct CPoolUnit {
    CSrtPacket m_Packet;
    std::atomic<int> m_iFlag{0};
    uint8_t m_iCauchyRow = 0;
};

class CUnitQueue {
public:
    // Bytes of ended pools' blocks kept for later pools, at most.
    static constexpr size_t SPARE_BYTES = size_t(128) << 20;

    CUnitQueue() = default;
    ~CUnitQueue();
    CUnitQueue(const CUnitQueue&) = delete;
    CUnitQueue& operator=(const CUnitQueue&) = delete;

    int init(int count, int unitSize, int ipVersion);
    CPoolUnit* takeFreeUnit();
    void markTaken(CPoolUnit* unit);
    void markFree(CPoolUnit* unit);
    int increase();
    int getIPversion() const { return m_iIPversion; }
    int size() const { return m_iSize; }
    int takenCount() const { return m_iCount.load(); }
    int unitSize() const { return m_iUnitSize; }

private:
    struct CUnitBlock {
        std::unique_ptr<CPoolUnit[]> units;
        PoolMemory buffer;
        int count = 0;
        // Faults a mapped buffer's pages in beside the receive worker, which
        // then rarely waits for fresh memory itself; joined before the
        // buffer goes.
        srt::sync::Thread prefault;
        CUnitBlock() = default;
        CUnitBlock(const CUnitBlock&) = delete;
        CUnitBlock& operator=(const CUnitBlock&) = delete;
        ~CUnitBlock()
        {
            if (prefault.joinable())
                prefault.join();
        }
    };
    static void* prefaultBlock(void* block);
    std::unique_ptr<CUnitBlock> makeBlock(int count);
    // A kept block of this pool's unit size with at least count units
    // (the smallest such), or none.
    std::unique_ptr<CUnitBlock> takeSpareBlock(int count);
    struct SpareBlocks;
    static SpareBlocks& spareBlocks();

    std::vector<std::unique_ptr<CUnitBlock>> m_blocks;
    size_t m_iCurrBlock = 0;
    int m_iCursor = 0;
    int m_iSize = 0;
    std::atomic<int> m_iCount{0};
    int m_iUnitSize = 0;
    int m_iIPversion = 0;
    int m_iStep = 0;
};
