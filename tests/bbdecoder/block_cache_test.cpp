/* Block cache modes and the bit reader. */
#include <gtest/gtest.h>

#include "bbdec-bitreader.h"
#include "bbdec-lru-list.h"
#include "log-capture.h"

namespace {

using bbdec::LruList;

std::vector<uint8_t> block(uint8_t v)
{
    return std::vector<uint8_t>(4096, v);
}

TEST(LruList, LinkedModeDropsTheLeastRecentlyUsed)
{
    LruList cache(5, 4, 2000000);
    ASSERT_TRUE(cache.linked());
    auto insert = [&](uint8_t v) {
        if (cache.used_count() == cache.capacity()) {
            cache.remove_lru();
        }
        cache.insert(block(v).data());
    };
    insert('W');
    insert('X');
    insert('Y');
    EXPECT_EQ(cache.find_lru(2)[0], 'W');
    EXPECT_EQ(cache.find_lru(3)[0], 'X');
    EXPECT_EQ(cache.find_lru(4)[0], 'Y');
    insert('Z'); /* full: W goes, Z takes index 2 */
    EXPECT_EQ(cache.find_lru(2)[0], 'Z');
    EXPECT_EQ(cache.mru(), 2);
    EXPECT_EQ(cache.lru(), 3);

    /* a reference makes X most recent; Y is dropped next */
    cache.update_lru(3);
    insert('V');
    EXPECT_EQ(cache.find_lru(4)[0], 'V');
}

TEST(LruList, LinkedModeRefusals)
{
    LruList cache(5, 4, 2000000);
    cache.insert(block(1).data());
    LogCapture log;
    cache.remove_lru();
    const int fill = cache.fill_index();
    cache.remove_lru();
    EXPECT_TRUE(log.contains("WRONG: cannot remove continuously\n"));
    EXPECT_EQ(cache.fill_index(), fill);

    log.clear();
    cache.update_lru(1);
    EXPECT_TRUE(log.contains("WRONG:uncorrect lru update index 1\n"));
    EXPECT_EQ(cache.find_lru(1), nullptr);
    EXPECT_TRUE(log.contains("WRONG:uncorrect lru find index 1\n"));
    EXPECT_EQ(cache.find_lru(5), nullptr);
    /* moving an entry that was just removed does not corrupt the list */
    cache.update_lru(fill);
    cache.insert(block(2).data());
    EXPECT_EQ(cache.mru(), fill);
}

TEST(LruList, LinkedModeKeepsRoomForOneBlock)
{
    LruList cache(1, 4, 2000000);
    EXPECT_EQ(cache.capacity(), 3u);
    cache.insert(block(7).data());
    EXPECT_EQ(cache.find_lru(2)[0], 7);
}

TEST(LruList, SlotMode)
{
    LruList cache(4, 2, 2001001);
    ASSERT_FALSE(cache.linked());
    std::vector<uint8_t> image(64 * 32 * 2);
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = static_cast<uint8_t>(i);
    }
    cache.store_at(image.data() + 64, 64, 1); /* the block at x = 32 */
    const uint8_t *b = cache.find_lru(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 64);
    EXPECT_EQ(b[64], static_cast<uint8_t>(128 + 64)); /* second row */
    cache.store_at(image.data(), 64, 0);  /* written, never found */
    cache.store_at(image.data(), 64, 4);  /* outside: not written */
    cache.store_at(image.data(), 64, -1);
    EXPECT_EQ(cache.find_lru(0), nullptr);
    EXPECT_EQ(cache.find_lru(4), nullptr);
}

TEST(BitReader, FieldsAndSignExtension)
{
    /* 14 bits 0x3FFF, 16 bits 0x8000, 5 bits 0x10, 14 bits 0x2000, then 13
     * bits 0x0123 after an align */
    const uint8_t data[] = {0xFF, 0xFE, 0x00, 0x02, 0x10, 0x00, 0x00, 0x01, 0x23};
    bbdec::BitReader r;
    r.set_window(data, sizeof data);
    EXPECT_EQ(r.decode_bits(14), -1);
    EXPECT_EQ(r.decode_bits(16), -32768);
    EXPECT_EQ(r.decode_bits(5), -16);
    EXPECT_EQ(r.decode_bits(14), -8192);
    r.align();
    EXPECT_EQ(r.decode_bits(3), 0);
    EXPECT_EQ(r.decode_bits(13), 0x0123);
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.overrun());
    /* past the end: zero bits, no read outside the window */
    EXPECT_EQ(r.decode_bits(8), 0);
    EXPECT_TRUE(r.overrun());
}

TEST(BitReader, WholeBytesAndLongFields)
{
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    bbdec::BitReader r;
    r.set_window(data, sizeof data);
    EXPECT_EQ(r.read_u32(), 0x12345678u);
    /* the byte just read counts as the current one with none of its bits used */
    EXPECT_EQ(r.read_byte(), 0x9A);
    EXPECT_EQ(r.decode_bits(8), static_cast<int8_t>(0x9A));
    EXPECT_EQ(r.decode_bits(64), 0x0102030405060708);
    LogCapture log;
    EXPECT_EQ(r.decode_bits(65), 0);
    EXPECT_TRUE(log.contains("data too long to decode"));
}

} // namespace
