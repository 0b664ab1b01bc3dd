/* QOI variants: the published format and the 2- and 1-byte variants. */
#include <gtest/gtest.h>

#include "bbdec-qoi.h"
#include "picture-encoder.h"
#include "qoi-encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bbdec::QoiDesc;

Bytes qoi_stream(uint32_t w, uint32_t h, uint8_t channels, uint8_t colorspace, const Bytes &ops)
{
    Bytes out = {'q', 'o', 'i', 'f'};
    tavro::testenc::put_u32(out, w);
    tavro::testenc::put_u32(out, h);
    out.push_back(channels);
    out.push_back(colorspace);
    out.insert(out.end(), ops.begin(), ops.end());
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

Bytes decode(const Bytes &data, int kind, size_t *size_out = nullptr)
{
    QoiDesc desc;
    size_t size = 0;
    bbdec::bbdec_qoi_decode(data.data(), data.size(), &desc, kind, nullptr, &size);
    if (size_out) {
        *size_out = size;
    }
    Bytes out(size, 0xCD);
    if (size == 0 || bbdec::bbdec_qoi_decode(data.data(), data.size(), &desc, kind, out.data(), &size) == nullptr) {
        return {};
    }
    return out;
}

TEST(Qoi, EmptyOpStreamGivesTheInitialPixel)
{
    struct Row {
        int kind;
        uint8_t channels, colorspace;
        Bytes pixel;
    };
    const Row rows[] = {
        {4, 4, 0, {0, 0, 0, 255}}, {3, 3, 0, {0, 0, 0}}, {2, 2, 0, {0, 0}}, {1, 1, 1, {0}},
    };
    for (const Row &r : rows) {
        const Bytes data = qoi_stream(1, 1, r.channels, r.colorspace, {});
        ASSERT_EQ(data.size(), 22u);
        EXPECT_EQ(decode(data, r.kind), r.pixel) << "kind " << r.kind;
    }
}

TEST(Qoi, Rgb565Ops)
{
    /* 0xFF is a run of 64 */
    Bytes out = decode(qoi_stream(64, 1, 2, 0, {0xFE, 0x1F, 0x00, 0xFF}), 2);
    ASSERT_EQ(out.size(), 128u);
    /* v = 0x001F: the 5-bit fields come out exchanged */
    EXPECT_EQ(out[0] | out[1] << 8, 0xF800);
    EXPECT_EQ(out[126] | out[127] << 8, 0xF800);
    /* a run of 64 from the initial state */
    out = decode(qoi_stream(64, 1, 2, 1, {0xFF}), 2);
    EXPECT_EQ(out, Bytes(128, 0));
    /* DIFF and LUMA: A/G/B move as the op says, halves rounded down */
    out = decode(qoi_stream(3, 1, 2, 0, {0x7F, 0x80 | 40, 0x00}), 2);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0] | out[1] << 8, (1 << 11) | (1 << 5) | 1); /* B, G, A each +1 */
    /* LUMA d = 40: G += 8, A += floor((0 + 0) / 2) = 0, B += 0 */
    EXPECT_EQ(out[2] | out[3] << 8, (1 << 11) | (9 << 5) | 1);
}

TEST(Qoi, Mono8Ops)
{
    /* 0xBF sets v = 63; 0x7F then gives 63 + 31 - 16 = 78 mod 64 = 14 */
    const Bytes out = decode(qoi_stream(3, 1, 1, 1, {0xBF, 0x7F, 0x25}), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 252);
    EXPECT_EQ(out[1], 56);
    /* index 5 was never stored: zero */
    EXPECT_EQ(out[2], 0);
    const Bytes idx = decode(qoi_stream(3, 1, 1, 1, {0x05, 0x10, 0x25}), 1);
    EXPECT_EQ(idx, (Bytes{20, 64, 20}));
}

TEST(Qoi, RefusedHeaders)
{
    struct Row {
        const char *name;
        Bytes data;
        int kind;
    };
    Bytes bad_magic = qoi_stream(1, 1, 4, 0, {});
    bad_magic[0] = 'x';
    Bytes short_data = qoi_stream(1, 1, 4, 0, {});
    short_data.pop_back();
    const Row rows[] = {
        {"mono8 with 3 channels", qoi_stream(1, 1, 3, 1, {}), 1},
        {"mono8 colorspace 0", qoi_stream(1, 1, 1, 0, {}), 1},
        {"rgb565 colorspace 2", qoi_stream(1, 1, 2, 2, {}), 2},
        {"rgba with 2 channels", qoi_stream(1, 1, 2, 0, {}), 4},
        {"20000 x 20000", qoi_stream(20000, 20000, 4, 0, {}), 4},
        {"zero width", qoi_stream(0, 5, 4, 0, {}), 4},
        {"bad magic", bad_magic, 4},
        {"21 bytes", short_data, 4},
        {"unknown kind", qoi_stream(1, 1, 4, 0, {}), 5},
    };
    for (const Row &r : rows) {
        size_t size = 0;
        EXPECT_TRUE(decode(r.data, r.kind, &size).empty()) << r.name;
        EXPECT_EQ(size, 0u) << r.name;
    }
    /* just below the limit is accepted (size query only) */
    const Bytes big = qoi_stream(20000, 19999, 4, 0, {});
    QoiDesc desc;
    size_t size = 0;
    EXPECT_EQ(bbdec::bbdec_qoi_decode(big.data(), big.size(), &desc, 4, nullptr, &size), nullptr);
    EXPECT_EQ(size, 20000u * 19999u * 4u);
}

/* Ops that run out: the last pixel repeats; nothing is read past the data. */
TEST(Qoi, OpsRunningOutRepeatTheLastPixel)
{
    const Bytes out = decode(qoi_stream(4, 1, 4, 0, {0xFE, 1, 2, 3}), 4);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255}));
    /* an RGBA op whose operands would run into the padding stays inside the data */
    const Bytes cut = decode(qoi_stream(2, 1, 4, 0, {0xFF}), 4);
    EXPECT_EQ(cut.size(), 8u);
}

/* Runs are cut at the last pixel, and a 3-byte pixel at the very end is
 * written without touching the byte after the destination. */
TEST(Qoi, OutputStopsAtTheLastPixel)
{
    struct Row {
        const char *name;
        int kind;
        uint8_t channels;
        Bytes ops;
        Bytes pixels;
    };
    const Row rows[] = {
        {"run of 62 into 2 pixels", 4, 4, {0xFE, 1, 2, 3, 0xFD}, {1, 2, 3, 255, 1, 2, 3, 255}},
        {"rgb, 3 bytes each", 3, 3, {0xFE, 1, 2, 3, 0xFE, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"rgba decoded to 3 bytes", 3, 4, {0xFF, 1, 2, 3, 4, 0xC0}, {1, 2, 3, 1, 2, 3}},
        {"ops left over", 4, 4, {0x7F, 0x7F, 0x7F}, {1, 1, 1, 255, 2, 2, 2, 255}},
    };
    for (const Row &r : rows) {
        /* decode() gives a destination of exactly the output size */
        EXPECT_EQ(decode(qoi_stream(2, 1, r.channels, 0, r.ops), r.kind), r.pixels) << r.name;
    }
}

/* The test encoder and the decoder agree for every variant. */
TEST(Qoi, EncoderRoundTrip)
{
    for (int bpp : {4, 3, 2, 1}) {
        const auto s = tavro::testenc::test_pattern(100, 70, bpp, 9);
        const Bytes data = tavro::testenc::qoi_encode(s.pixels.data(), s.width, s.height, bpp);
        EXPECT_EQ(decode(data, bbdec::qoi_kind_for_bpp(bpp)), s.pixels) << "bpp " << bpp;
    }
    /* noise with changing alpha: every op of the published format */
    uint32_t seed = 12345;
    for (int bpp : {4, 3}) {
        Bytes px(97 * 61 * bpp);
        for (size_t i = 0; i < px.size(); i++) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t prev = i >= static_cast<size_t>(bpp) ? px[i - bpp] : 0;
            /* mostly small steps (DIFF, LUMA, INDEX), some jumps (RGB, RGBA) */
            px[i] = (seed >> 28) < 11 ? static_cast<uint8_t>(prev + ((seed >> 16) & 3)) : static_cast<uint8_t>(seed >> 16);
        }
        const Bytes data = tavro::testenc::qoi_encode(px.data(), 97, 61, bpp);
        EXPECT_EQ(decode(data, bbdec::qoi_kind_for_bpp(bpp)), px) << "noise bpp " << bpp;
    }
    /* long runs, including the 63-pixel run that RGB565 must split */
    for (int bpp : {2, 1}) {
        Bytes px(200 * bpp, 0x40);
        for (size_t i = 63 * bpp; i < px.size(); i++) {
            px[i] = 0x80;
        }
        const Bytes data = tavro::testenc::qoi_encode(px.data(), 200, 1, bpp);
        EXPECT_EQ(decode(data, bbdec::qoi_kind_for_bpp(bpp)), px) << "bpp " << bpp;
    }
}

} // namespace
