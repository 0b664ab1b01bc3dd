/*
 * Checks how a byte buffer makes room, refuses bad requests and stops growing. Data goes in by
 * reserve, a copy to the write pointer and commit, and leaves by discard; peek copies without
 * consuming. The initial size is also the growth step.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tavro-buffer.h"

namespace {

struct BufferPtr {
    TavroBuffer *b;
    explicit BufferPtr(size_t n) : b(tavro_buffer_new(n)) {}
    ~BufferPtr() { tavro_buffer_free(b); }
};

void fill(TavroBuffer *b, const char *text)
{
    size_t n = strlen(text);
    ASSERT_TRUE(tavro_buffer_reserve(b, n));
    memcpy(tavro_buffer_get_write_ptr(b), text, n);
    tavro_buffer_commit(b, n);
}

TEST(BufferTest, ReserveCompactsThenGrowsByWholeSteps)
{
    BufferPtr buf(10);
    fill(buf.b, "0123456789");
    tavro_buffer_discard(buf.b, 8);
    // The 2 unread bytes plus 9 need 11, more than 10 even after moving them to the front, so one
    // step makes 20 and leaves 18 free.
    ASSERT_TRUE(tavro_buffer_reserve(buf.b, 9));
    EXPECT_EQ(buf.b->capacity, 20u);
    EXPECT_EQ(buf.b->read_offset, 0u);
    EXPECT_EQ(tavro_buffer_get_data_size(buf.b), 2u);
    EXPECT_EQ(memcmp(tavro_buffer_get_read_ptr(buf.b), "89", 2), 0);
    EXPECT_EQ(tavro_buffer_get_free_size(buf.b), 18u);

    /* Several steps at once when one is not enough. */
    ASSERT_TRUE(tavro_buffer_reserve(buf.b, 45));
    // 2 + 45 = 47, rounded up to whole steps of 10.
    EXPECT_EQ(buf.b->capacity, 50u);
    EXPECT_EQ(memcmp(tavro_buffer_get_read_ptr(buf.b), "89", 2), 0);
}

TEST(BufferTest, RefusalsLeaveTheBufferUnchanged)
{
    BufferPtr buf(8);
    fill(buf.b, "abcd");
    tavro_buffer_discard(buf.b, 5); /* more than unread */
    EXPECT_EQ(tavro_buffer_get_data_size(buf.b), 4u);
    tavro_buffer_commit(buf.b, 5); /* more than free */
    EXPECT_EQ(tavro_buffer_get_data_size(buf.b), 4u);
    char out[8];
    EXPECT_FALSE(tavro_buffer_peek(buf.b, out, 5));
    EXPECT_FALSE(tavro_buffer_peek(buf.b, nullptr, 1));
    ASSERT_TRUE(tavro_buffer_peek(buf.b, out, 4));
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    EXPECT_EQ(tavro_buffer_get_data_size(buf.b), 4u) << "peek consumes nothing";
}

TEST(BufferTest, GrowthStopsAtTheLimit)
{
    BufferPtr buf(1 << 20);
    EXPECT_TRUE(tavro_buffer_reserve(buf.b, 8u << 20));
    size_t capacity = buf.b->capacity;
    // 8 MiB was granted above, so the limit lies between that and 64 MiB.
    EXPECT_FALSE(tavro_buffer_reserve(buf.b, 64u << 20));
    EXPECT_EQ(buf.b->capacity, capacity) << "a refused growth keeps the storage";
}

} // namespace
