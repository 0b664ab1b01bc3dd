#include "unit_queue.h"

#include <algorithm>
#include <new>

#include "logging.h"

using namespace srt_logging;

void* CUnitQueue::prefaultBlock(void* block)
{
    prefaultPoolMemory(static_cast<CUnitBlock*>(block)->buffer);
    return nullptr;
}

std::unique_ptr<CUnitQueue::CUnitBlock> CUnitQueue::makeBlock(int count)
{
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
    if (m_iSize == 0 || double(taken) / m_iSize < 0.9)
        return -1;
    const int step = std::max(m_iStep, m_iSize / 4);
    try {
        m_blocks.push_back(makeBlock(step));
    } catch (const std::bad_alloc&) {
        LOGC(rslog.Error, "CUnitQueue: cannot grow the pool");
        return -1;
    }
    m_iSize += step;
    return 0;
}

CPoolUnit* CUnitQueue::takeFreeUnit()
{
    if (m_blocks.empty())
        return nullptr;
    if (int64_t(m_iCount.load()) * 10 > int64_t(m_iSize) * 9)
        increase();
    if (m_iCount.load() >= m_iSize)
        return nullptr;
    int passed = 0;
    while (passed < m_iSize) {
        CUnitBlock& b = *m_blocks[m_iCurrBlock];
        for (; m_iCursor < b.count; ++m_iCursor, ++passed) {
            if (b.units[size_t(m_iCursor)].m_iFlag == 0)
                return &b.units[size_t(m_iCursor)];
        }
        m_iCurrBlock = (m_iCurrBlock + 1) % m_blocks.size();
        m_iCursor = 0;
    }
    increase();
    return nullptr;
}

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
