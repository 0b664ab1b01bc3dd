/*
 * Exercises the allocation, chunk-list and byte-buffer helpers through their return values and
 * visible fields. Cases where a helper must abort run as gtest death tests: the statement executes
 * in a child process, and its error output is matched against a regular expression. The chunk and
 * buffer tests build a small object, drive it through its life and release it at the end.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "tavro-mem.h"

TEST(Mem, ZeroSizesGiveNull)
{
    EXPECT_EQ(tavro_malloc(0), nullptr);
    EXPECT_EQ(tavro_malloc0(0), nullptr);
    void *block = tavro_malloc(16);
    EXPECT_EQ(tavro_realloc(block, 0), nullptr);
}

TEST(MemDeathTest, OverflowAndExhaustionAbortNamingTheSize)
{
    // SIZE_MAX / 8 + 1 is 2^61, the smallest count whose product with 8 reaches 2^64 and wraps to
    // 0. The star is escaped because the text is a regular expression.
    EXPECT_DEATH(tavro_malloc_n(SIZE_MAX / 8 + 1, 8),
                 "overflow allocating 2305843009213693952\\*8 bytes");
    // The product of these arguments still fits in size_t, so what overflows is adding 1 to
    // SIZE_MAX.
    EXPECT_DEATH(tavro_malloc_n_m(1, SIZE_MAX, 1), "tavro_malloc_n: overflow allocating");
    EXPECT_DEATH(tavro_malloc0_n(SIZE_MAX / 2 + 1, 2), "tavro_malloc0_n: overflow allocating");
    EXPECT_DEATH(tavro_realloc_n(nullptr, SIZE_MAX / 4 + 1, 4), "tavro_realloc_n: overflow");
}

/* Under AddressSanitizer an impossible allocation must come back as NULL, as
 * it does from the system allocator, so that the helpers' own message shows. */
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

TEST(MemDeathTest, ExhaustionAbortsNamingTheSize)
{
    EXPECT_DEATH(tavro_malloc(SIZE_MAX / 2), "tavro_malloc unable to allocate 9223372036854775807 bytes");
    EXPECT_DEATH(tavro_malloc0(SIZE_MAX / 2), "tavro_malloc0 unable to allocate 9223372036854775807 bytes");
    EXPECT_DEATH(tavro_realloc(nullptr, SIZE_MAX / 2), "tavro_realloc unable to allocate");
}

TEST(Mem, StrndupPadsWithZeros)
{
    char *copy = tavro_strndup("abc", 5);
    // Six bytes are compared: three letters, two of padding up to length 5, and the terminator.
    EXPECT_EQ(0, memcmp(copy, "abc\0\0\0", 6));
    free(copy);
    EXPECT_EQ(tavro_strdup(nullptr), nullptr);
}

TEST(Mem, LinearizeJoinsChunks)
{
    TavroChunks *chunks = tavro_chunks_new(3);
    chunks->flags = TAVRO_CHUNKS_FLAGS_OWNED | TAVRO_CHUNKS_FLAGS_VOLATILE;
    const char *parts[] = {"ab", "", "cdefg"};
    chunks->data_size = 7;
    for (int i = 0; i < 3; i++) {
        chunks->chunk[i].len = strlen(parts[i]);
        chunks->chunk[i].data = static_cast<uint8_t *>(tavro_memdup(parts[i], strlen(parts[i])));
    }
    tavro_chunks_linearize(chunks);
    ASSERT_EQ(chunks->num_chunks, 1u);
    // Joining drops the volatile flag, while the list still owns its data.
    EXPECT_EQ(chunks->flags, TAVRO_CHUNKS_FLAGS_OWNED);
    EXPECT_EQ(0, memcmp(chunks->chunk[0].data, "abcdefg", 7));
    tavro_chunks_destroy(chunks);

    uint8_t one[3] = {1, 2, 3};
    TavroChunks *linear = tavro_chunks_new_linear(one, 3);
    tavro_chunks_linearize(linear);
    EXPECT_EQ(linear->flags, 0u);
    // A single chunk is left in place: it still points at the caller's array, which the list does
    // not own.
    EXPECT_EQ(linear->chunk[0].data, one);
    tavro_chunks_destroy(linear);
}

TEST(Mem, MemBufferGrowsAndShifts)
{
    TavroMemBuffer buf = {};
    tavro_mem_buffer_reserve(&buf, 10);
    // 10 requested bytes plus 1024 give 1034.
    EXPECT_EQ(buf.capacity, 1034u);
    tavro_mem_buffer_append(&buf, "hello", 5);
    EXPECT_EQ(tavro_mem_buffer_remove(&buf, 2), 2u);
    char out[8] = {};
    EXPECT_EQ(tavro_mem_buffer_copy(&buf, out, sizeof out), 3u);
    EXPECT_STREQ(out, "llo");
    EXPECT_EQ(tavro_mem_buffer_remove(&buf, 99), 3u);
    EXPECT_TRUE(tavro_mem_buffer_empty(&buf));
    tavro_mem_buffer_free(&buf);
}
