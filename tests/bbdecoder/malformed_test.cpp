/* Pictures the decoder must refuse: each is logged, the screen keeps the
 * last good picture, and the next good picture is decoded. */
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "decoder-fixture.h"
#include "log-capture.h"
#include "qoi-encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the suites below. `log_text` is looked up as a substring, so a row may give just the
// start of the expected line.
struct BadCase {
    const char *name;
    uint32_t enc_version;
    /* builds the bad payload from the encoder and a good picture's data */
    std::function<Bytes(const testenc::PictureEncoder &, const Bytes &data)> make;
    const char *log_text;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class Malformed : public ::testing::TestWithParam<BadCase> {};

// Decodes a good picture, then the damaged one, then another good one with the same decoder, so
// both the kept screen and the decoder's later state are checked.
TEST_P(Malformed, IsRefusedAndLeavesTheImage)
{
    const BadCase &c = GetParam();
    constexpr uint32_t w = 64, h = 40;
    testenc::StreamParams params{c.enc_version, testenc::RGB32};
    testenc::PictureEncoder enc(params, w, h);
    const auto good = testenc::test_pattern(w, h, params.bpp(), 1);
    // The bad payload is built from this second pattern. If any of it reached the screen, the
    // comparison with `good` would fail.
    const auto other = testenc::test_pattern(w, h, params.bpp(), 2);

    DecoderPtr dec = make_decoder(params, w, h);
    const Bytes first = enc.encode_head(good);
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), first.data(), static_cast<uint32_t>(first.size())), nullptr);
    ASSERT_TRUE(fetch_screen(dec.get(), w, h, params.bpp()) == good.pixels);

    // `head_picture` gives the data before compression, so each `make` function can damage it
    // either before or after compressing. The cached entry gives the data a slot, which
    // `short_slots` needs to cut.
    const Bytes bad = c.make(enc, enc.head_picture(other, {.img_id = 9, .cached = {{1, 5}}, .black_screen = false}));
    // Created after the first good picture, so lines logged for that one cannot satisfy or spoil
    // the checks.
    LogCapture log;
    BB_decoder_begin_decode(dec.get(), bad.data(), static_cast<uint32_t>(bad.size()));
    EXPECT_TRUE(log.contains(c.log_text)) << c.name;
    EXPECT_FALSE(log.contains("Head image")) << c.name;
    EXPECT_TRUE(fetch_screen(dec.get(), w, h, params.bpp()) == good.pixels) << c.name;

    /* nothing of the refused picture stays behind: the next one is decoded */
    const Bytes next = enc.encode_head(other);
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), next.data(), static_cast<uint32_t>(next.size())), nullptr);
    EXPECT_TRUE(fetch_screen(dec.get(), w, h, params.bpp()) == other.pixels) << c.name;
}

// Cuts after compressing, so it is the compressed stream that ends early. The other cutting
// helpers shorten the data first and then compress it whole, which lets the damage get past
// decompression to the picture parser.
Bytes truncate_payload(const testenc::PictureEncoder &enc, const Bytes &data)
{
    Bytes payload = enc.compress(data);
    payload.resize(payload.size() / 2);
    return payload;
}

// Takes `data` by value because it edits its own copy. With 1000 bytes of data, 988 follow the
// 12-byte header and the size written is 989.
Bytes qoi_past_data(const testenc::PictureEncoder &enc, Bytes data)
{
    /* qoi_size one byte larger than everything after the header */
    const uint32_t size = static_cast<uint32_t>(data.size() - 12 + 1);
    // The size field fills bytes 8 to 11, most significant byte first.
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
    // The map has one bit for each block, rounded up to whole bytes, and one byte less than that
    // is kept. A count of 10 blocks needs (10 + 7) / 8 = 2 bytes, so 1 stays. The QOI image before
    // it remains complete, so its own size check is not what fails.
    data.resize(12 + qoi_size + (enc.block_count() + 7) / 8 - 1);
    return enc.compress(data);
}

Bytes short_header(const testenc::PictureEncoder &enc, Bytes data)
{
    // Ten bytes end in the middle of the size field, which takes bytes 8 to 11.
    data.resize(10);
    return enc.compress(data);
}

Bytes garbage(const testenc::PictureEncoder &, const Bytes &)
{
    // Sent without compression. 0xA5 starts neither a zlib header nor a zstd frame, so
    // decompression already has to fail.
    return Bytes(100, 0xA5);
}

// The rows run from damage that decompression meets to damage inside well-compressed data, and the
// expected text tells which stage refused the picture.
INSTANTIATE_TEST_SUITE_P(
    V1Zlib, Malformed,
    ::testing::Values(BadCase{"truncated", 2000000, truncate_payload, "Uncompress  failed!\n"},
                      BadCase{"not_zlib", 2000000, garbage, "Uncompress  failed!\n"},
                      BadCase{"qoi_past_data", 2000000, qoi_past_data, "BBDEC Decode first qoi  Error!! qoi_size["},
                      BadCase{"short_block_map", 2000000, short_block_map, "BBDEC Decode first blkmap Error!!"},
                      BadCase{"short_header", 2000000, short_header, "BBDEC Decode first Error!!"}),
    CaseName());

Bytes other_dictionary(const testenc::PictureEncoder &enc, const Bytes &data)
{
    // Works on a copy, so `enc` keeps the dictionary the decoder shares and can still encode the
    // good picture that follows.
    testenc::PictureEncoder other = enc;
    other.set_dictionary(testenc::make_dictionary(4242, testenc::kDictSize, 7));
    return other.compress(data);
}

Bytes no_black_flag(const testenc::PictureEncoder &enc, Bytes data)
{
    // The black-screen flag is the last byte of the data, so everything before it stays complete.
    data.pop_back();
    return enc.compress(data);
}

Bytes short_slots(const testenc::PictureEncoder &enc, Bytes data)
{
    data.resize(data.size() - 2); /* the flag and half of the slot */
    return enc.compress(data);
}

// `v2_truncated` accepts any line with the common "BBDEC Decode" text, while the other rows name
// the exact complaint.
INSTANTIATE_TEST_SUITE_P(
    Zstd, Malformed,
    ::testing::Values(BadCase{"v2_truncated", 2005000, truncate_payload, "BBDEC Decode"},
                      BadCase{"v2_not_zstd", 2005000, garbage, "holds no picture"},
                      BadCase{"v2_other_dictionary", 2005000, other_dictionary, "holds no picture"},
                      BadCase{"v1_other_dictionary", 2001000, other_dictionary, "holds no picture"},
                      BadCase{"v2_qoi_past_data", 2005000, qoi_past_data, "BBDEC Decode first qoi  Error!! qoi_size["},
                      BadCase{"v2_short_block_map", 2005000, short_block_map, "BBDEC Decode first blkmap Error!!"},
                      BadCase{"v2_short_slots", 2005000, short_slots, "BBDEC Decode first slot Error!!"},
                      BadCase{"v2_no_black_flag", 2005000, no_black_flag, "BBDEC Decode first black flag Error!!"}),
    CaseName());

/* A QOI image that is not the surface (other size, other variant) is refused. */
TEST(HeadPictureQoi, MustBeTheSurface)
{
    constexpr uint32_t w = 64, h = 64;
    testenc::StreamParams params{2005000, testenc::RGB32};
    testenc::PictureEncoder enc(params, w, h);
    const auto good = testenc::test_pattern(w, h, 4, 1);
    DecoderPtr dec = make_decoder(params, w, h);
    const Bytes first = enc.encode_head(good);
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), first.data(), static_cast<uint32_t>(first.size())), nullptr);

    // 32x128 has the same 4096 pixels as the 64x64 surface, so comparing pixel counts would not
    // reveal it. 64x63 is one row short, and the last entry has the right size but 1 byte per
    // pixel.
    for (auto [qw, qh, bpp] : {std::tuple<uint32_t, uint32_t, int>{32, 128, 4}, {64, 63, 4}, {64, 64, 1}}) {
        const auto pattern = testenc::test_pattern(qw, qh, bpp, 2);
        const Bytes qoi = testenc::qoi_encode(pattern.pixels.data(), qw, qh, bpp);
        Bytes data;
        // Builds the picture by hand: two header words, the QOI size at byte 8, the image, the
        // block map and the flag. The sizes all agree, which leaves the image itself as the reason
        // for refusal.
        testenc::put_u32(data, 0);
        testenc::put_u32(data, 1);
        testenc::put_u32(data, static_cast<uint32_t>(qoi.size()));
        data.insert(data.end(), qoi.begin(), qoi.end());
        // A map with no bit set, so no slots are written between it and the flag.
        data.insert(data.end(), (enc.block_count() + 7) / 8, 0);
        data.push_back(0); /* black-screen flag */
        LogCapture log;
        const Bytes payload = enc.compress(data);
        BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
        EXPECT_TRUE(log.contains("BBDEC Decode first qoi  Error!! qoi image[")) << qw << "x" << qh << "x" << bpp;
        EXPECT_TRUE(fetch_screen(dec.get(), w, h, 4) == good.pixels);
    }
}

TEST(SurfaceSize, BelowTheMinimumGetsNoImage)
{
    for (uint32_t enc_version : {2000000u, 2005000u}) {
        // Each dimension is tried one below the limit while the other is large enough, then both
        // are zero.
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{31, 64}, {64, 31}, {0, 0}}) {
            // Has to exist before the decoder, because the complaint is logged while the decoder
            // is being made.
            LogCapture log;
            DecoderPtr dec = make_decoder({enc_version, testenc::RGB32}, w, h);
            EXPECT_TRUE(log.contains("below the minimum of 32 pixels")) << w << "x" << h;
            const Bytes junk(64, 0);
            EXPECT_EQ(BB_decoder_begin_decode(dec.get(), junk.data(), static_cast<uint32_t>(junk.size())), nullptr);
            // Far larger than the 1x1 rectangle asked for, so the false result cannot come from
            // lack of room.
            std::vector<uint8_t> out(64 * 64 * 4);
            BBImgRect rect{0, 0, 1, 1};
            EXPECT_FALSE(BB_decoder_get_decode_data(dec.get(), out.data(), -1, &rect, 0));
        }
    }
}

} // namespace
