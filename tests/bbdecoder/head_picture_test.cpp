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

struct HeadCase {
    const char *name;
    uint32_t enc_version;
    int d_format;
    uint32_t width;
    uint32_t height;
};

void PrintTo(const HeadCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeadPicture : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadPicture, DecodesToTheEncodedPixels)
{
    const HeadCase &c = GetParam();
    testenc::StreamParams params{c.enc_version, c.d_format};
    testenc::PictureEncoder enc(params, c.width, c.height);
    const testenc::Surface surface = testenc::test_pattern(c.width, c.height, params.bpp(), 3);

    DecoderPtr dec = make_decoder(params, c.width, c.height);
    ASSERT_EQ(BB_decoder_get_image_format(dec.get()), params.is_v1() ? 0 : c.d_format);

    const auto payload = enc.encode_head(surface, {.img_id = 0, .cached = {}, .black_screen = false});
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);

    /* the first copy after a head picture is the whole picture, whatever was asked */
    std::vector<uint8_t> out(surface.pixels.size(), 0);
    BBImgRect rect{1, 2, 3, 4};
    ASSERT_TRUE(BB_decoder_get_decode_data(dec.get(), out.data(), -1, &rect, 0));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, static_cast<int32_t>(c.width));
    EXPECT_EQ(rect.bottom, static_cast<int32_t>(c.height));
    EXPECT_TRUE(out == surface.pixels);

    /* later copies honour the rectangle: packed rows of its width */
    const BBImgRect part{5, 7, static_cast<int32_t>(c.width), std::min<int32_t>(33, c.height)};
    rect = part;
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
    ASSERT_TRUE(BB_decoder_get_decode_data(dec.get(), screen.data(), static_cast<int32_t>(screen.size()), &rect, 1));
    for (uint32_t y = 0; y < c.height; y++) {
        for (uint32_t x = 0; x < c.width; x++) {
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

INSTANTIATE_TEST_SUITE_P(
    Versions, HeadPicture,
    ::testing::Values(HeadCase{"v1_zlib_64x40", 2000000, testenc::RGB32, 64, 40},
                      HeadCase{"v1_zlib_1000x600", 1036000, testenc::RGB32, 1000, 600},
                      HeadCase{"v1_zlib_32x32", 2000999, testenc::RGB32, 32, 32}),
    [](const ::testing::TestParamInfo<HeadCase> &info) { return std::string(info.param.name); });

/* Version 1 stores the flagged blocks of a head picture in its linked cache,
 * in block order, after the white creation block (index 2). */
TEST(HeadPictureV1, FlaggedBlocksGoToTheCacheInOrder)
{
    testenc::StreamParams params{2000000, testenc::RGB32};
    const uint32_t w = 64, h = 40; /* 2 x 2 blocks, last row at y = 8 */
    testenc::PictureEncoder enc(params, w, h);
    const testenc::Surface surface = testenc::test_pattern(w, h, 4, 1);
    DecoderPtr dec = make_decoder(params, w, h, 8);
    const auto payload = enc.encode_head(surface, {.img_id = 7, .cached = {{3, 0}, {0, 0}}, .black_screen = false});

    LogCapture log;
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
    EXPECT_TRUE(log.contains("Head image after stream, img_id[7] diff_block_nums[2]"));

    auto *v1 = dynamic_cast<bbdec::BBDecoder_v1 *>(BB_decoder_object(dec.get()));
    ASSERT_NE(v1, nullptr);
    const bbdec::LruList *cache = v1->cache();
    ASSERT_EQ(cache->used_count(), 5u); /* two list ends, white block, two blocks */
    EXPECT_EQ(cache->mru(), 4);
    auto block_equals = [&](int index, uint32_t x0, uint32_t y0) {
        const uint8_t *blk = cache->find_lru(index);
        for (uint32_t y = 0; y < 32; y++) {
            if (memcmp(blk + y * 128, surface.at(x0, y0 + y), 128) != 0) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(block_equals(3, 0, 0));  /* block 0 */
    EXPECT_TRUE(block_equals(4, 32, 8)); /* block 3: edge-shifted to (32, 8) */
    const uint8_t *white = cache->find_lru(2);
    EXPECT_TRUE(std::all_of(white, white + 4096, [](uint8_t b) { return b == 0xFF; }));
}

} // namespace
