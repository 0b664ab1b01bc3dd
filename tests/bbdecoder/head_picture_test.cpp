/* Head pictures through the decoder interface: every version path, sizes
 * that are and are not multiples of 32, every output format. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "bbdec-lru-list.h"
#include "bbdecoder-v1.h"
#include "bbdecoder-v2.h"
#include "decoder-fixture.h"
#include "log-capture.h"

namespace {

using HeadCase = StreamCase;

class HeadPicture : public ::testing::TestWithParam<HeadCase> {};

// Order matters: the first copy after the head covers the whole picture, so the partial copies can
// only be tested after it.
TEST_P(HeadPicture, DecodesToTheEncodedPixels)
{
    const HeadCase &c = GetParam();
    testenc::StreamParams params{c.enc_version, c.d_format};
    testenc::PictureEncoder enc(params, c.width, c.height);
    const testenc::Surface surface = testenc::test_pattern(c.width, c.height, params.bpp(), 3);

    DecoderPtr dec = make_decoder(params, c.width, c.height);
    // Version 1 is expected to report 0, version 2 the format it was created with.
    ASSERT_EQ(BB_decoder_get_image_format(dec.get()), params.is_v1() ? 0 : c.d_format);

    const auto payload = enc.encode_head(surface, {.img_id = 0, .cached = {}, .black_screen = false});
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);

    /* the first copy after a head picture is the whole picture, whatever was asked */
    std::vector<uint8_t> out(surface.pixels.size(), 0);
    BBImgRect rect{1, 2, 3, 4};
    // The rectangle is input and output: {1, 2, 3, 4} must come back as the full picture. The call
    // must succeed with a size of -1, so out has to hold the whole surface.
    ASSERT_TRUE(BB_decoder_get_decode_data(dec.get(), out.data(), -1, &rect, 0));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, static_cast<int32_t>(c.width));
    EXPECT_EQ(rect.bottom, static_cast<int32_t>(c.height));
    EXPECT_TRUE(out == surface.pixels);

    /* later copies honour the rectangle: packed rows of its width */
    const BBImgRect part{5, 7, static_cast<int32_t>(c.width), std::min<int32_t>(33, c.height)};
    // The previous call wrote to rect, so it is set again before each copy.
    rect = part;
    // For 64 x 40 at 4 bytes, a row is (64 - 5) * 4 = 236 bytes and there are 33 - 7 = 26 rows.
    // Bottom 33 reaches one row into the second row of blocks; at height 32 it is clipped to 32.
    const size_t row = static_cast<size_t>(part.right - part.left) * surface.bpp;
    std::vector<uint8_t> sub(row * (part.bottom - part.top));
    ASSERT_TRUE(BB_decoder_get_decode_data(dec.get(), sub.data(), static_cast<int32_t>(sub.size()), &rect, 0));
    EXPECT_EQ(rect.left, part.left);
    for (int32_t y = part.top; y < part.bottom; y++) {
        ASSERT_EQ(memcmp(sub.data() + (y - part.top) * row, surface.at(part.left, y), row), 0) << "row " << y;
    }

    /* the screen copy puts the rectangle at its own place and nothing else */
    std::vector<uint8_t> screen(surface.pixels.size(), 0xEE);
    rect = part;
    // With the last argument 1 the target has the full picture's row length, and the 0xEE fill
    // shows which pixels the copy left alone.
    ASSERT_TRUE(BB_decoder_get_decode_data(dec.get(), screen.data(), static_cast<int32_t>(screen.size()), &rect, 1));
    for (uint32_t y = 0; y < c.height; y++) {
        for (uint32_t x = 0; x < c.width; x++) {
            // The right edge needs no test, because part.right is the picture width.
            const bool inside = static_cast<int32_t>(x) >= part.left && static_cast<int32_t>(y) >= part.top &&
                                static_cast<int32_t>(y) < part.bottom;
            const uint8_t *got = screen.data() + (static_cast<size_t>(y) * c.width + x) * surface.bpp;
            if (inside) {
                ASSERT_EQ(memcmp(got, surface.at(x, y), surface.bpp), 0) << x << "," << y;
            } else {
                ASSERT_EQ(got[0], 0xEE) << x << "," << y;
            }
        }
    }
}

// 2000999 and 2001000 sit on either side of the change from zlib to zstd. In 1000 x 600 neither
// side is a multiple of 32: 1000 = 31 * 32 + 8 and 600 = 18 * 32 + 24.
INSTANTIATE_TEST_SUITE_P(
    Versions, HeadPicture,
    ::testing::Values(HeadCase{"v1_zlib_64x40", 2000000, testenc::RGB32, 64, 40},
                      HeadCase{"v1_zlib_1000x600", 1036000, testenc::RGB32, 1000, 600},
                      HeadCase{"v1_zlib_32x32", 2000999, testenc::RGB32, 32, 32},
                      HeadCase{"v1_zstd_64x40", 2001000, testenc::RGB32, 64, 40},
                      HeadCase{"v2_rgb32_64x40", 2005000, testenc::RGB32, 64, 40},
                      HeadCase{"v2_rgb24_64x40", 2005000, testenc::RGB24, 64, 40},
                      HeadCase{"v2_rgb16_64x40", 2005000, testenc::RGB16, 64, 40},
                      HeadCase{"v2_mono8_64x40", 2005000, testenc::MONO8, 64, 40},
                      HeadCase{"v2_yuv24_64x40", 2005000, testenc::YUV24, 64, 40},
                      HeadCase{"v2_noflag_rgb32_96x64", 2002000, testenc::RGB32, 96, 64},
                      HeadCase{"v2_rgb32_1000x600", 2004000, testenc::RGB32, 1000, 600},
                      HeadCase{"v2_rgb16_1000x600", 2005000, testenc::RGB16, 1000, 600},
                      HeadCase{"v2_mono8_1000x600", 2005000, testenc::MONO8, 1000, 600},
                      HeadCase{"v2_rgb24_1000x600", 2005000, testenc::RGB24, 1000, 600}),
    CaseName());

/* Version 1 stores the flagged blocks of a head picture in its linked cache,
 * in block order, after the white creation block (index 2). */
TEST(HeadPictureV1, FlaggedBlocksGoToTheCacheInOrder)
{
    testenc::StreamParams params{2000000, testenc::RGB32};
    // The last row would run from 32 to 64, past the height, so it is moved up to 40 - 32 = 8 and
    // overlaps the first.
    const uint32_t w = 64, h = 40; /* 2 x 2 blocks, last row at y = 8 */
    testenc::PictureEncoder enc(params, w, h);
    const testenc::Surface surface = testenc::test_pattern(w, h, 4, 1);
    DecoderPtr dec = make_decoder(params, w, h, 8);
    // The list names block 3 before block 0, yet the checks below expect block 0 at index 3 and
    // block 3 at index 4: version 1 numbers entries as it stores them, not by the slot given here.
    const auto payload = enc.encode_head(surface, {.img_id = 7, .cached = {{3, 0}, {0, 0}}, .black_screen = false});

    LogCapture log;
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
    EXPECT_TRUE(log.contains("Head image after stream, img_id[7] diff_block_nums[2]"));

    // The cast also proves that this version number creates a version 1 decoder. The object
    // belongs to the handle, so v1 and cache are valid only while dec lives.
    auto *v1 = dynamic_cast<bbdec::BBDecoder_v1 *>(BB_decoder_object(dec.get()));
    ASSERT_NE(v1, nullptr);
    const bbdec::LruList *cache = v1->cache();
    // Asserted, because the lookups below need entries 3 and 4 to exist.
    ASSERT_EQ(cache->used_count(), 5u); /* two list ends, white block, two blocks */
    EXPECT_EQ(cache->mru(), 4);
    auto block_equals = [&](int index, uint32_t x0, uint32_t y0) {
        return block_matches(cache->find_lru(index), surface, x0, y0);
    };
    EXPECT_TRUE(block_equals(3, 0, 0));  /* block 0 */
    EXPECT_TRUE(block_equals(4, 32, 8)); /* block 3: edge-shifted to (32, 8) */
    const uint8_t *white = cache->find_lru(2);
    EXPECT_TRUE(std::all_of(white, white + 4096, [](uint8_t b) { return b == 0xFF; }));
}

/* Version 2 stores each flagged block of a head picture into the slot the
 * picture names, and reports a suspected black screen. */
TEST(HeadPictureV2, FlaggedBlocksGoToTheirSlots)
{
    testenc::StreamParams params{2005000, testenc::RGB24};
    // 1000 pixels need 32 columns, the last moved left to 1000 - 32 = 968. Numbers run row by row,
    // so block 31 ends the first row and 63 = 32 + 31 ends the second.
    const uint32_t w = 1000, h = 40; /* last column at x = 968, last row at y = 8 */
    testenc::PictureEncoder enc(params, w, h);
    const testenc::Surface surface = testenc::test_pattern(w, h, 3, 4);
    DecoderPtr dec = make_decoder(params, w, h, 16);
    auto *v2 = dynamic_cast<bbdec::BBDecoder_v2 *>(BB_decoder_object(dec.get()));
    ASSERT_NE(v2, nullptr);
    // Each side is rounded up to a multiple of 32, while the render rectangle at the end stays
    // 1000 x 40.
    EXPECT_EQ(BB_decoder_get_align_width(dec.get()), 1024);
    EXPECT_EQ(BB_decoder_get_align_high(dec.get()), 64);

    const bbdec::LruList *cache = v2->cache();
    // Reads a full block of 1024 pixels at 3 bytes, so the slot must hold one.
    auto all = [&](int slot, uint8_t value) {
        const uint8_t *blk = cache->find_lru(slot);
        return std::all_of(blk, blk + 1024 * 3, [&](uint8_t b) { return b == value; });
    };
    // Checked before any picture is decoded, so these are creation contents. Slot 2 is zeros here
    // but white in version 1.
    EXPECT_TRUE(all(1, 0xFF)); /* presets */
    EXPECT_TRUE(all(2, 0x00));

    /* blocks 31 (row 0, last column) and 63 (last row, last column) */
    const auto payload =
        enc.encode_head(surface, {.img_id = 0, .cached = {{63, 9}, {31, 4}, {1, 15}}, .black_screen = true});
    LogCapture log;
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
    EXPECT_TRUE(log.contains("This frame supected black screen!"));
    EXPECT_TRUE(log.contains("Head image, Img[0] Dblk[3]"));
    EXPECT_EQ(v2->last_black_pic(), 0u);

    auto block_equals = [&](int slot, uint32_t x0, uint32_t y0) {
        return block_matches(cache->find_lru(slot), surface, x0, y0);
    };
    // Each block lands in the slot paired with it, whatever the order of the list; 15 is the last
    // slot of this cache of 16.
    EXPECT_TRUE(block_equals(15, 32, 0));
    EXPECT_TRUE(block_equals(4, 968, 0));
    EXPECT_TRUE(block_equals(9, 968, 8));

    BBImgRect rect{};
    BB_decoder_get_render_rect(dec.get(), &rect);
    EXPECT_EQ(rect.right, 1000);
    EXPECT_EQ(rect.bottom, 40);
}

/* A slot outside the cache is not written and nothing else breaks. */
TEST(HeadPictureV2, SlotOutsideTheCacheIsIgnored)
{
    testenc::StreamParams params{2005000, testenc::RGB32};
    testenc::PictureEncoder enc(params, 64, 64);
    const auto surface = testenc::test_pattern(64, 64, 4, 2);
    DecoderPtr dec = make_decoder(params, 64, 64, 8);
    // The cache has slots 0 to 7, so 8 is the first index outside and 65535 the largest 16-bit
    // one.
    const auto payload = enc.encode_head(surface, {.img_id = 3, .cached = {{0, 8}, {1, 65535}}, .black_screen = false});
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
    EXPECT_TRUE(fetch_screen(dec.get(), 64, 64, 4) == surface.pixels);
}

/* A follow picture without blocks leaves the screen as it was. */
TEST(FollowPicture, WithoutBlocksKeepsTheScreen)
{
    for (uint32_t enc_version : {2000000u, 2005000u}) {
        testenc::StreamParams params{enc_version, testenc::RGB32};
        testenc::PictureEncoder enc(params, 64, 64);
        const auto surface = testenc::test_pattern(64, 64, 4, 6);
        DecoderPtr dec = make_decoder(params, 64, 64);
        const auto head = enc.encode_head(surface);
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), head.data(), static_cast<uint32_t>(head.size())), nullptr);
        // This uses up the whole-picture copy that follows a head, so the later fetch shows what
        // the follow picture left.
        ASSERT_FALSE(fetch_screen(dec.get(), 64, 64, 4).empty());

        std::vector<uint8_t> follow;
        // The section length is zero in both layouts: it is the third word in version 1 and the
        // fourth in version 2, which has the fuzzy word before it.
        for (uint32_t word : {5u, 0u, 0u, 0u, 0u}) {
            testenc::put_u32(follow, word);
        }
        const auto payload = enc.compress(follow);
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
        EXPECT_TRUE(fetch_screen(dec.get(), 64, 64, 4) == surface.pixels) << enc_version;
    }
}

} // namespace
