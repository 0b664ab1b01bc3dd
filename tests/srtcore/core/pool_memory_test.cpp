#include <gtest/gtest.h>

#include <cstdint>

#include <netinet/in.h>

#include "pool_memory.h"
#include "unit_queue.h"

namespace {

// Sizes on both sides of the point where pools get their own huge-page
// mapping: each is zero-filled and usable to its last byte.
TEST(SrtPoolMemory, ZeroFilledAndUsableToTheEnd)
{
    constexpr size_t kHuge = size_t(2) << 20;
    for (const size_t bytes : {size_t(0), size_t(1), kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 12345}) {
        SCOPED_TRACE(bytes);
        PoolMemory m = allocatePoolMemory(bytes);
        ASSERT_NE(m.get(), nullptr);
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; i += 4096)
            nonzero += m[i] != 0;
        if (bytes > 0) {
            nonzero += m[bytes - 1] != 0;
            m[0] = 1;
            m[bytes - 1] = 1;
        }
        EXPECT_EQ(nonzero, 0u);
        if (bytes >= kHuge) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m.get()) % kHuge, 0u);
        }
    }
}

// Arrays whose initial value is all-zero bytes, small and mapped: a fresh
// record of inverted fields reads -1 and keeps what is written.
TEST(SrtPoolMemory, ZeroedArraysStartAtTheirInitialValue)
{
    struct Record {
        MinusOneWhenZero first;
        MinusOneWhenZero second;
    };
    for (const size_t n : {size_t(1), size_t(100), size_t(200000)}) {
        SCOPED_TRACE(n);
        ZeroedArray<Record> records(n);
        ZeroedArray<int64_t> counts(n);
        ASSERT_EQ(records.size(), n);
        EXPECT_EQ(int32_t(records[0].first), -1);
        EXPECT_EQ(int32_t(records[n - 1].second), -1);
        EXPECT_EQ(counts[n - 1], 0);
        records[n - 1] = Record{7, -1};
        EXPECT_EQ(int32_t(records[n - 1].first), 7);
        EXPECT_EQ(int32_t(records[n - 1].second), -1);
        records[n - 1].first = 0;
        EXPECT_EQ(int32_t(records[n - 1].first), 0);
    }
}

// The blocks of a pool that ended serve the next pool of the same unit
// size, whole, and no pool of another size. (Unit sizes that no other pool
// of this program uses.)
TEST(SrtUnitPool, EndedPoolsBlocksServeTheNextPoolOfTheirUnitSize)
{
    const char* kept = nullptr;
    {
        CUnitQueue pool;
        ASSERT_EQ(pool.init(64, 1113, AF_INET), 0);
        CPoolUnit* u = pool.takeFreeUnit();
        ASSERT_NE(u, nullptr);
        kept = u->m_Packet.payload();
    }
    CUnitQueue sized;
    ASSERT_EQ(sized.init(64, 1112, AF_INET), 0);
    CPoolUnit* other = sized.takeFreeUnit();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->m_Packet.payload(), kept) << "another unit size";
    CUnitQueue next;
    ASSERT_EQ(next.init(32, 1113, AF_INET), 0);
    EXPECT_EQ(next.size(), 64) << "the kept block, whole";
    CPoolUnit* first = next.takeFreeUnit();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_Packet.payload(), kept);
}

} // namespace
