/*
 * Lends out packet units from blocks that each own their units and one payload buffer. init makes
 * the first block and increase appends more; takeFreeUnit only finds a free unit, and the caller
 * must then call markTaken to claim it and markFree to return it. The unit flags say what is lent
 * out, and m_iCount is a running total that increase recomputes from them. When a pool ends, its
 * wholly free blocks move to a process-wide store under a lock, and makeBlock looks there before
 * allocating.
 */
#include "unit_queue.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "logging.h"

using namespace srt_logging;

// Blocks of ended pools, with their unit size; guarded by the lock.
struct CUnitQueue::SpareBlocks {
    std::mutex lock;
    std::vector<std::pair<int, std::unique_ptr<CUnitBlock>>> blocks;
    size_t bytes = 0;
};

CUnitQueue::SpareBlocks& CUnitQueue::spareBlocks()
{
    // Never destroyed: pools may end during the process's own exit.
    static SpareBlocks* spare = new SpareBlocks;
    return *spare;
}

CUnitQueue::~CUnitQueue()
{
    for (auto& b : m_blocks) {
        // The prefault thread must be done before the block can be handed to another pool.
        if (b->prefault.joinable())
            b->prefault.join();
        bool free = true;
        for (int i = 0; i < b->count && free; ++i)
            free = b->units[size_t(i)].m_iFlag == 0;
        const size_t bytes = size_t(b->count) * size_t(m_iUnitSize);
        if (!free)
            continue; // a unit still lent out: the block goes with the pool
        SpareBlocks& spare = spareBlocks();
        std::lock_guard<std::mutex> lk(spare.lock);
        // Over the limit the block stays in m_blocks and is freed with it after this body. A
        // smaller block later in the loop may still fit.
        if (spare.bytes + bytes > SPARE_BYTES)
            continue;
        spare.bytes += bytes;
        spare.blocks.emplace_back(m_iUnitSize, std::move(b));
    }
}

std::unique_ptr<CUnitQueue::CUnitBlock> CUnitQueue::takeSpareBlock(int count)
{
    SpareBlocks& spare = spareBlocks();
    std::lock_guard<std::mutex> lk(spare.lock);
    // An index equal to the size means "none found". With kept blocks of 512, 2048 and 1024 units,
    // a request for 600 picks the one with 1024.
    size_t best = spare.blocks.size();
    for (size_t i = 0; i < spare.blocks.size(); ++i) {
        const CUnitBlock& b = *spare.blocks[i].second;
        if (spare.blocks[i].first != m_iUnitSize || b.count < count)
            continue;
        if (best == spare.blocks.size() || b.count < spare.blocks[best].second->count)
            best = i;
    }
    if (best == spare.blocks.size())
        return nullptr;
    std::unique_ptr<CUnitBlock> block = std::move(spare.blocks[best].second);
    spare.blocks.erase(spare.blocks.begin() + std::ptrdiff_t(best));
    spare.bytes -= size_t(block->count) * size_t(m_iUnitSize);
    return block;
}

void* CUnitQueue::prefaultBlock(void* block)
{
    prefaultPoolMemory(static_cast<CUnitBlock*>(block)->buffer);
    return nullptr;
}

std::unique_ptr<CUnitQueue::CUnitBlock> CUnitQueue::makeBlock(int count)
{
    // A kept block had all flags at 0 and has the same unit size, so flags and payload pointers
    // are not set again. It may hold more units than asked for, so callers read its count back.
    if (auto kept = takeSpareBlock(count)) {
        for (int i = 0; i < kept->count; ++i)
            kept->units[size_t(i)].m_iCauchyRow = 0;
        return kept;
    }
    // The prefault thread gets the raw block pointer, which stays valid when the unique_ptr is
    // moved into m_blocks because the block itself does not move.
    auto block = std::make_unique<CUnitBlock>();
    block->units.reset(new CPoolUnit[size_t(count)]);
    block->buffer = allocatePoolMemory(size_t(count) * size_t(m_iUnitSize));
    block->count = count;
    // Without the thread the worker faults the pages in as it goes.
    if (isMapped(block->buffer))
        srt::sync::StartThread(block->prefault, &CUnitQueue::prefaultBlock, block.get(), "SRT:RcvQ:fault");
    for (int i = 0; i < count; ++i) {
        CPoolUnit& u = block->units[size_t(i)];
        u.m_iFlag = 0;
        u.m_iCauchyRow = 0;
        u.m_Packet.setPayload(block->buffer.get() + size_t(i) * size_t(m_iUnitSize), size_t(m_iUnitSize));
    }
    return block;
}

int CUnitQueue::init(int count, int unitSize, int ipVersion)
{
    m_iUnitSize = unitSize;
    m_iIPversion = ipVersion;
    try {
        m_blocks.push_back(makeBlock(count));
        count = m_blocks.back()->count;
    } catch (const std::bad_alloc&) {
        m_blocks.clear();
        return -1;
    }
    m_iSize = count;
    m_iStep = count;
    m_iCurrBlock = 0;
    m_iCursor = 0;
    return 0;
}

int CUnitQueue::increase()
{
    int taken = 0;
    for (const auto& b : m_blocks)
        for (int i = 0; i < b->count; ++i)
            if (b->units[size_t(i)].m_iFlag != 0)
                ++taken;
    m_iCount = taken;
    // The fresh count decides: of 1000 units, 899 taken refuses growth and 900 allows it.
    if (m_iSize == 0 || double(taken) / m_iSize < 0.9)
        return -1;
    // With a first block of 512, a pool of 1024 grows by 512 and a pool of 4096 by 1024.
    const int step = std::max(m_iStep, m_iSize / 4);
    try {
        m_blocks.push_back(makeBlock(step));
    } catch (const std::bad_alloc&) {
        LOGC(rslog.Error, "CUnitQueue: cannot grow the pool");
        return -1;
    }
    m_iSize += m_blocks.back()->count;
    return 0;
}

CPoolUnit* CUnitQueue::takeFreeUnit()
{
    if (m_blocks.empty())
        return nullptr;
    // Widened to 64 bits so the products cannot overflow. The result of increase is ignored, since
    // the units still free can serve this call.
    if (int64_t(m_iCount.load()) * 10 > int64_t(m_iSize) * 9)
        increase();
    if (m_iCount.load() >= m_iSize)
        return nullptr;
    int passed = 0;
    // The search resumes where the last one stopped, and the cursor stays on the unit returned.
    // The limit is tested only between blocks, so a start in mid-block may look at some units
    // twice.
    while (passed < m_iSize) {
        CUnitBlock& b = *m_blocks[m_iCurrBlock];
        for (; m_iCursor < b.count; ++m_iCursor, ++passed) {
            if (b.units[size_t(m_iCursor)].m_iFlag == 0)
                return &b.units[size_t(m_iCursor)];
        }
        m_iCurrBlock = (m_iCurrBlock + 1) % m_blocks.size();
        m_iCursor = 0;
    }
    // A full round found nothing although the count promised a free unit, so increase recounts.
    // Any block it adds serves the next call, not this one.
    increase();
    return nullptr;
}

// The old flag is not checked here or in markFree, so each must be called once per loan or the
// count drifts from the flags.
void CUnitQueue::markTaken(CPoolUnit* unit)
{
    ++m_iCount;
    unit->m_iFlag = 1;
}

void CUnitQueue::markFree(CPoolUnit* unit)
{
    unit->m_iFlag = 0;
    --m_iCount;
}
