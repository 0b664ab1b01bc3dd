#include <gtest/gtest.h>

#include <cstdint>

#include "pool_memory.h"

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
        if (bytes >= kHuge)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m.get()) % kHuge, 0u);
    }
}

} // namespace
