/* Pictures the decoder must refuse: each is logged, and the screen keeps
 * the last good picture. */
#include <gtest/gtest.h>

#include <functional>

#include "decoder-fixture.h"
#include "log-capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct BadCase {
    const char *name;
    uint32_t enc_version;
    /* builds the bad payload from the encoder and a good picture's data */
    std::function<Bytes(const testenc::PictureEncoder &, const Bytes &data)> make;
    const char *log_text;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class Malformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(Malformed, IsRefusedAndLeavesTheImage)
{
    const BadCase &c = GetParam();
    constexpr uint32_t w = 64, h = 40;
    testenc::StreamParams params{c.enc_version, testenc::RGB32};
    testenc::PictureEncoder enc(params, w, h);
    const auto good = testenc::test_pattern(w, h, params.bpp(), 1);
    const auto other = testenc::test_pattern(w, h, params.bpp(), 2);

    DecoderPtr dec = make_decoder(params, w, h);
    const Bytes first = enc.encode_head(good);
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), first.data(), static_cast<uint32_t>(first.size())), nullptr);
    ASSERT_TRUE(fetch_screen(dec.get(), w, h, params.bpp()) == good.pixels);

    const Bytes bad = c.make(enc, enc.head_picture(other, {.img_id = 9, .cached = {{1, 5}}, .black_screen = false}));
    LogCapture log;
    BB_decoder_begin_decode(dec.get(), bad.data(), static_cast<uint32_t>(bad.size()));
    EXPECT_TRUE(log.contains(c.log_text)) << c.name;
    EXPECT_FALSE(log.contains("Head image")) << c.name;
    EXPECT_TRUE(fetch_screen(dec.get(), w, h, params.bpp()) == good.pixels) << c.name;
}

Bytes truncate_payload(const testenc::PictureEncoder &enc, const Bytes &data)
{
    Bytes payload = enc.compress(data);
    payload.resize(payload.size() / 2);
    return payload;
}

Bytes qoi_past_data(const testenc::PictureEncoder &enc, Bytes data)
{
    /* qoi_size one byte larger than everything after the header */
    const uint32_t size = static_cast<uint32_t>(data.size() - 12 + 1);
    data[8] = static_cast<uint8_t>(size >> 24);
    data[9] = static_cast<uint8_t>(size >> 16);
    data[10] = static_cast<uint8_t>(size >> 8);
    data[11] = static_cast<uint8_t>(size);
    return enc.compress(data);
}

Bytes short_block_map(const testenc::PictureEncoder &enc, Bytes data)
{
    /* cut inside the block map (the trailing slot and flag bytes go too) */
    const uint32_t qoi_size = static_cast<uint32_t>(data[8]) << 24 | data[9] << 16 | data[10] << 8 | data[11];
    data.resize(12 + qoi_size + (enc.block_count() + 7) / 8 - 1);
    return enc.compress(data);
}

Bytes short_header(const testenc::PictureEncoder &enc, Bytes data)
{
    data.resize(10);
    return enc.compress(data);
}

Bytes garbage(const testenc::PictureEncoder &, const Bytes &)
{
    return Bytes(100, 0xA5);
}

INSTANTIATE_TEST_SUITE_P(
    V1Zlib, Malformed,
    ::testing::Values(BadCase{"truncated", 2000000, truncate_payload, "Uncompress  failed!\n"},
                      BadCase{"not_zlib", 2000000, garbage, "Uncompress  failed!\n"},
                      BadCase{"qoi_past_data", 2000000, qoi_past_data, "BBDEC Decode first qoi  Error!! qoi_size["},
                      BadCase{"short_block_map", 2000000, short_block_map, "BBDEC Decode first blkmap Error!!"},
                      BadCase{"short_header", 2000000, short_header, "BBDEC Decode first Error!!"}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST(SurfaceSize, BelowTheMinimumGetsNoImage)
{
    for (uint32_t enc_version : {2000000u, 2005000u}) {
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{31, 64}, {64, 31}, {0, 0}}) {
            LogCapture log;
            DecoderPtr dec = make_decoder({enc_version, testenc::RGB32}, w, h);
            EXPECT_TRUE(log.contains("below the minimum of 32 pixels")) << w << "x" << h;
            const Bytes junk(64, 0);
            EXPECT_EQ(BB_decoder_begin_decode(dec.get(), junk.data(), static_cast<uint32_t>(junk.size())), nullptr);
            std::vector<uint8_t> out(64 * 64 * 4);
            BBImgRect rect{0, 0, 1, 1};
            EXPECT_FALSE(BB_decoder_get_decode_data(dec.get(), out.data(), -1, &rect, 0));
        }
    }
}

} // namespace
