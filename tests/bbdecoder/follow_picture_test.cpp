/* Follow pictures over a head picture, in every version and format: each
 * block type, split layout, cache reference, motion vector, QOI and JPEG
 * part, strips and fuzzy block; the decoder must show what the encoder's
 * model of it shows. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "decoder-fixture.h"
#include "follow-encoder.h"
#include "log-capture.h"

namespace {

using testenc::BlockSpec;
using testenc::FollowOptions;

using FollowCase = StreamCase;

/* largest byte difference, or -1 when the sizes differ */
int max_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size()) {
        return -1;
    }
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) {
        worst = std::max(worst, abs(a[i] - b[i]));
    }
    return worst;
}

class FollowSequence : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowSequence, DecodesToTheModel)
{
    const FollowCase &c = GetParam();
    const testenc::StreamParams params{c.enc_version, c.d_format};
    const bool v1 = params.is_v1();
    const bool fuzzy_ok = c.d_format != testenc::RGB16;
    testenc::StreamEncoder enc(params, c.width, c.height, kTestCacheLen);
    DecoderPtr dec = make_decoder(params, c.width, c.height);
    const int bpp = params.bpp();
    auto run = [&](const std::vector<uint8_t> &payload, const char *what, int tolerance) {
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
        const int diff = max_diff(fetch_screen(dec.get(), c.width, c.height, bpp), enc.expected().pixels);
        EXPECT_GE(diff, 0) << what;
        EXPECT_LE(diff, tolerance) << what;
    };

    run(enc.head(testenc::test_pattern(c.width, c.height, bpp, 1), {.img_id = 0, .cached = {{4, 20}}}), "head", 0);
    const int head_cached = v1 ? 3 : 20;   /* block 4 of the head picture */
    const int first_stored = v1 ? 4 : 10;  /* the first block stored below */

    /* whole blocks: cache, new QOI / JPEG (stored or not), vectors, history, global */
    FollowOptions p1;
    p1.img_id = 1;
    p1.history = {{-32, 0}, {0, -32}};
    p1.global = true;
    p1.gmv = {3, -5};
    p1.jpeg_layout = 1;
    p1.blocks = {
        {.block = 0, .etype = 0, .cache = 2},
        {.block = 1, .etype = 1, .slot = 10},
        {.block = 2, .etype = 1, .slot = 11, .jpeg = true},
        {.block = 3, .etype = 12},
        {.block = 5, .etype = 5, .vx = -32, .vy = -32},
        {.block = 6, .etype = 6, .history = 1},
        {.block = 7, .etype = 12, .jpeg = true},
        {.block = 8, .etype = 14},
        {.block = 9, .etype = 0, .cache = head_cached},
    };
    run(enc.follow(testenc::test_pattern(c.width, c.height, bpp, 2), p1), "whole blocks", 0);

    /* split blocks of every layout, both directions */
    FollowOptions p2;
    p2.img_id = 2;
    p2.global = true;
    p2.gmv = {-4, 2};
    p2.fuzzy_words = 2;
    p2.jpeg_layout = 4;
    p2.blocks = {
        {.block = 0, .btype = 2, .etype = 2, .n = 8, .cache = first_stored, .hash = 1, .cache2 = 2, .hash2 = 1},
        {.block = 1, .btype = 1, .etype = 3, .n = 12, .cache = first_stored, .hash = 3, .slot = 12},
        {.block = 2, .btype = 2, .etype = 4, .n = 20, .cache = 2, .slot = 13, .jpeg = true},
        /* the whole block from the first vector (version 1's 6-bit count stops at 31) */
        {.block = 5, .btype = 1, .etype = 7, .n = v1 ? 31 : 32, .vx = -32, .vy = -32, .vx2 = -32, .vy2 = -32},
        {.block = 6, .btype = 2, .etype = 7, .n = 10, .vx = -32, .vy = 0, .vx2 = 0, .vy2 = -32},
        {.block = 7, .btype = 2, .etype = 8, .n = 16, .cache2 = head_cached, .hash2 = 1, .vx = -32, .vy = -32},
        {.block = 9, .btype = 1, .etype = 9, .n = 5, .cache = 2, .hash = 3, .vx2 = -32, .vy2 = -32},
        {.block = 10, .btype = 2, .etype = 10, .n = 6, .vx = -64, .vy = 0, .slot = 14, .jpeg = true},
        {.block = 11, .btype = 1, .etype = 11, .n = 9, .vx = -32, .vy = 0, .slot = 15},
        {.block = 3, .etype = static_cast<int>(fuzzy_ok ? 13 : 15), .delta = -128},
    };
    run(enc.follow(testenc::test_pattern(c.width, c.height, bpp, 3), p2), "split blocks", 2);

    /* stored blocks come back; a fuzzy residual is used again (version 1) */
    FollowOptions p3;
    p3.img_id = 3;
    p3.jpeg_layout = 6;
    p3.blocks = {
        {.block = 4, .etype = 0, .cache = v1 ? 5 : 12},
        {.block = 8, .etype = 0, .cache = v1 ? 6 : 13},
        {.block = 0, .etype = 1, .slot = 16, .jpeg = true},
        {.block = 1, .etype = 15},
        {.block = 3, .etype = static_cast<int>(fuzzy_ok ? 13 : 15), .delta = 5, .reuse_residual = v1},
    };
    run(enc.follow(testenc::test_pattern(c.width, c.height, bpp, 4), p3), "cache and fuzzy", 2);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FollowSequence,
    ::testing::Values(FollowCase{"v1_zlib", 2000000, testenc::RGB32, 100, 70},
                      FollowCase{"v1_zstd", 2001000, testenc::RGB32, 128, 96},
                      FollowCase{"v2_rgb32", 2005000, testenc::RGB32, 100, 70},
                      FollowCase{"v2_rgb32_no_black_flag", 2002000, testenc::RGB32, 128, 96},
                      FollowCase{"v2_rgb24", 2005000, testenc::RGB24, 128, 96},
                      FollowCase{"v2_rgb16", 2005000, testenc::RGB16, 100, 70},
                      FollowCase{"v2_mono8", 2005000, testenc::MONO8, 128, 96},
                      FollowCase{"v2_yuv24", 2005000, testenc::YUV24, 100, 70}),
    CaseName());

} // namespace
