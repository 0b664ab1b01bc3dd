/*
 * Steps one reader over seven bytes in both byte orders, then tries its end conditions, and checks
 * the free put and get functions on a three-byte buffer.
 */
#include <gtest/gtest.h>

#include "tavro-wire.h"

namespace {

TEST(WireReader, ReadsInBothByteOrdersAndRefusesPastTheEnd)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
    TavroWireReader r(bytes, bytes + sizeof(bytes));
    uint64_t v = 0;
    ASSERT_TRUE(r.read(2, &v));
    EXPECT_EQ(v, 0x0201u);
    ASSERT_TRUE(r.read_be(4, &v));
    EXPECT_EQ(v, 0x03040506u);
    EXPECT_FALSE(r.read(2, &v));
    EXPECT_FALSE(r.read_be(2, &v));
    EXPECT_EQ(r.offset(), 6u) << "a refused read does not move";
    EXPECT_EQ(r.take(2), nullptr);
    EXPECT_EQ(r.take(1), bytes + 6);
    EXPECT_EQ(r.remaining(), 0u);
    // With nothing left, a zero-length take still returns a pointer, so null means a refusal and
    // not an empty range.
    EXPECT_NE(r.take(0), nullptr);

    TavroWireReader at(bytes, bytes);
    EXPECT_TRUE(r.at(6, &at));
    EXPECT_EQ(at.remaining(), 1u);
    // Offset 7 equals the length and is already refused.
    EXPECT_FALSE(r.at(7, &at));
    EXPECT_FALSE(r.has(UINT64_MAX));

    uint8_t out[3];
    tavro_wire_put_be(out, 0x0A0B0C, 3);
    EXPECT_EQ(tavro_wire_get_be(out, 3), 0x0A0B0Cu);
    tavro_wire_put_le(out, 0x0A0B0C, 3);
    EXPECT_EQ(out[0], 0x0C);
    EXPECT_EQ(tavro_wire_get_le(out, 3), 0x0A0B0Cu);
}

} // namespace
