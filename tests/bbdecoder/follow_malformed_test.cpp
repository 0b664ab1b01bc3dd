/* Follow pictures that break the format: every bad part is logged and
 * refused without reading or writing outside the decoder's buffers, the rest
 * of the picture goes on, and the decoder keeps decoding afterwards. */
#include <gtest/gtest.h>

#include <functional>

#include "decoder-fixture.h"
#include "follow-encoder.h"
#include "jpeg-encoder.h"
#include "log-capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Blocks are 32 x 32, so they are numbered 0 to 3 in two rows of two: index 4 is the first one
// outside, and a fifth header is one too many.
constexpr uint32_t kW = 64, kH = 64; /* four blocks */

Bytes jpeg_of(int w, int h, int layout = 3)
{
    Bytes px(static_cast<size_t>(w) * h * 4, 0x40);
    return testenc::jpeg_encode(px.data(), w, h, static_cast<size_t>(w) * 4, JCS_EXT_BGRA, layout);
}

// Braced arguments become byte lists: {40, 32} is the two bytes 40 and 32, while the parenthesised
// Bytes(8, 0) is eight zeros. Swapping the two forms changes the record length without a compile
// error.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes u16(uint16_t v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

/* block index, Btype, Etype: the three bytes every header starts with */
Bytes start(uint16_t blk, int btype, int etype)
{
    // Btype takes the top three bits and Etype the low five, so Btype 5 with Etype 0 gives 0xA0.
    // An Etype above 31 would spill into Btype.
    return {static_cast<uint8_t>(blk >> 8), static_cast<uint8_t>(blk), static_cast<uint8_t>(btype << 5 | etype)};
}

/* The tail after the header section: two empty QOI images and, in version
 * 2, the JPEG header record. */
Bytes default_tail(bool v1)
{
    Bytes t(8, 0);
    if (!v1) {
        const Bytes header = jpeg_of(8, 8);
        // The record is a 16-bit length, two zero bytes and the first 623 bytes of a real JPEG;
        // the rest of that JPEG is dropped. jpeg_record cuts at the same offset, so the two
        // numbers must change together.
        t = cat({t, u16(623), {0, 0}, Bytes(header.begin(), header.begin() + 623)});
    }
    return t;
}

/* Picture data of a follow picture around a hand-made header section. */
Bytes follow_data(bool v1, const Bytes &section, const Bytes &tail, uint32_t l_size)
{
    Bytes d;
    testenc::put_u32(d, 7);
    testenc::put_u32(d, 0); /* pre_mv_size */
    if (!v1) {
        testenc::put_u32(d, 0); /* fuzzy */
    }
    testenc::put_u32(d, l_size);
    if (!v1) {
        d.push_back(3); /* jpeg_yuv_type */
        d.push_back(0); /* black-screen flag */
    }
    return cat({d, section, tail});
}

// Sections and tails are functions, so the JPEGs are encoded when a test runs and not while the
// suite is being registered.
struct BadFollow {
    const char *name;
    bool v1;
    std::function<Bytes()> section;
    std::function<Bytes(bool v1)> tail; /* null: the default tail */
    const char *log_text;
    bool l_size_past_data = false;
};

void PrintTo(const BadFollow &c, std::ostream *os)
{
    *os << c.name;
}

class FollowMalformed : public ::testing::TestWithParam<BadFollow> {};

TEST_P(FollowMalformed, IsLoggedAndContained)
{
    const BadFollow &c = GetParam();
    // The version must agree with c.v1, because the section and tail bytes are laid out by that
    // flag.
    const testenc::StreamParams params{c.v1 ? 2000000u : 2005000u, testenc::RGB32};
    testenc::StreamEncoder enc(params, kW, kH, kTestCacheLen);
    DecoderPtr dec = make_decoder(params, kW, kH);
    const auto head = enc.head(testenc::test_pattern(kW, kH, 4, 1));
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), head.data(), static_cast<uint32_t>(head.size())), nullptr);

    const Bytes section = c.section();
    const Bytes tail = c.tail ? c.tail(c.v1) : default_tail(c.v1);
    // Cases that overstate the length add the tail and 100 more bytes. In version 1 a 5-byte
    // section and an 8-byte tail give 5 + 8 + 100 = 113, with only 13 bytes present.
    const uint32_t l_size = static_cast<uint32_t>(section.size() + (c.l_size_past_data ? tail.size() + 100 : 0));
    // The broken picture goes through the encoder's own compressor between the two heads, so
    // payloads are compressed in the order the decoder receives them. The encoder's model is not
    // told about it.
    const Bytes payload = enc.pictures().compress(follow_data(c.v1, section, tail, l_size));
    LogCapture log;
    // A non-null result is expected even here: a bad part must not make the whole picture fail.
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size())), nullptr);
    EXPECT_TRUE(log.contains(c.log_text)) << c.name;

    /* the decoder goes on */
    const auto next = enc.head(testenc::test_pattern(kW, kH, 4, 2));
    ASSERT_NE(BB_decoder_begin_decode(dec.get(), next.data(), static_cast<uint32_t>(next.size())), nullptr);
    // A head repaints the whole picture, so the screen must match the model again whatever the
    // broken picture left behind. fetch_screen returns an empty vector on failure, which also
    // fails this comparison.
    EXPECT_TRUE(fetch_screen(dec.get(), kW, kH, 4) == enc.expected().pixels) << c.name;
}

/* a whole-block cache reference to slot 2 (zeros) */
Bytes zero_block(uint16_t blk)
{
    return cat({start(blk, 0, 0), u16(2)});
}

/* a whole new block with an inline / separate JPEG */
Bytes jpeg_block(bool v1, const Bytes &jpeg)
{
    // The zero byte after the header selects JPEG; the QOI case of the suite has 1 there. Version
    // 1 puts length and JPEG inline, while version 2 ignores the argument and takes the image from
    // the tail.
    return v1 ? cat({start(0, 0, 12), {0}, u16(static_cast<uint16_t>(jpeg.size())), jpeg}) : cat({start(0, 0, 12), {0}});
}

/* a version-2 JPEG record of w x h for a complete JPEG */
Bytes jpeg_record(const Bytes &jpeg, int w, int h)
{
    // The JPEG must have at least 623 bytes. The sizes written are the ones given, not read from
    // the JPEG, and each must fit in one byte.
    const Bytes scan(jpeg.begin() + 623, jpeg.end());
    return cat({u16(static_cast<uint16_t>(scan.size())), {static_cast<uint8_t>(w), static_cast<uint8_t>(h)}, scan});
}

// Taken by value, so the caller's JPEG stays intact and can still supply good scan data.
Bytes corrupt_sampling(Bytes jpeg)
{
    // The byte lies within the first 623, so the damage also reaches a version 2 header record cut
    // from this JPEG.
    jpeg[169] = 0x00; /* no sampling factor: the library's fatal error */
    return jpeg;
}

// Packed fields are shifted within their bytes: history index 3 is 3 << 3 = 0x18, split count 40
// is 40 << 1 = 0x50, and a count of 16 is 0x20.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowMalformed,
    ::testing::Values(
        BadFollow{"v1_corrupt_inline_jpeg", true, [] { return jpeg_block(true, corrupt_sampling(jpeg_of(32, 32))); },
                  nullptr, "jpeg error"},
        BadFollow{"v1_inline_jpeg_larger_than_its_block", true, [] { return jpeg_block(true, jpeg_of(64, 64)); },
                  nullptr, "jpeg of block 0 is 64x64, its part 32x32"},
        BadFollow{"v1_fuzzy_jpeg_larger_than_its_block", true,
                  [] {
                      const Bytes j = jpeg_of(48, 32, 1);
                      // 0xFF80 is -128 as a signed 16-bit value. Version 1 has one more byte
                      // before the JPEG length than version 2 does.
                      return cat({start(1, 0, 13), u16(0xFF80), {0}, u16(static_cast<uint16_t>(j.size())), j});
                  },
                  nullptr, "fuzzy jpeg of block 1 is 48x32"},
        BadFollow{"v2_fuzzy_jpeg_larger_than_its_block", false,
                  [] {
                      const Bytes j = jpeg_of(64, 64, 1);
                      return cat({start(1, 0, 13), u16(0xFF80), u16(static_cast<uint16_t>(j.size())), j});
                  },
                  nullptr, "fuzzy jpeg of block 1 is 64x64"},
        BadFollow{"v2_corrupt_jpeg_header_record", false, [] { return jpeg_block(false, {}); },
                  [](bool v1) {
                      const Bytes j = jpeg_of(32, 32);
                      const Bytes bad = corrupt_sampling(j);
                      // The header record is damaged but the block record is cut from the good
                      // JPEG, which ties the expected error to the header.
                      return cat({Bytes(8, 0), u16(623), {0, 0}, Bytes(bad.begin(), bad.begin() + 623),
                                  jpeg_record(j, 32, 32)});
                      (void)v1;
                  },
                  "jpeg error"},
        BadFollow{"v2_jpeg_block_of_wrong_size", false, [] { return jpeg_block(false, {}); },
                  [](bool v1) { return cat({default_tail(v1), jpeg_record(jpeg_of(16, 32), 16, 32)}); },
                  "does not fill the 32x32 part"},
        BadFollow{"v2_empty_jpeg_block", false, [] { return jpeg_block(false, {}); },
                  [](bool v1) { return cat({default_tail(v1), u16(0), {32, 32}}); },
                  "jpeg block 0 (32x32) does not fill the 32x32 part of block 0"},
        BadFollow{"v2_jpeg_block_size_outside_1_to_32", false, [] { return jpeg_block(false, {}); },
                  [](bool v1) { return cat({default_tail(v1), u16(3), {40, 32}, {1, 2, 3}}); },
                  "jpeg block size error!"},
        BadFollow{"v2_jpeg_part_not_ending_at_the_data_end", false, [] { return Bytes{}; },
                  [](bool v1) { return cat({default_tail(v1), u16(200), {32, 32}, {1, 2, 3}}); },
                  "dec_jpeg_part error!"},
        BadFollow{"v2_more_jpeg_parts_than_records", false, [] { return jpeg_block(false, {}); }, nullptr,
                  "has no jpeg block"},
        BadFollow{"header_index_past_the_blocks_ends_the_walk", false,
                  [] { return cat({start(4, 0, 14), zero_block(0)}); }, nullptr, "index[4] outside the picture"},
        BadFollow{"more_headers_than_blocks", false,
                  [] { return cat({zero_block(0), zero_block(1), zero_block(2), zero_block(3), zero_block(0)}); },
                  nullptr, "more block headers than blocks"},
        BadFollow{"section_past_the_data", false, [] { return zero_block(0); }, nullptr, "L_Size", true},
        BadFollow{"v1_section_past_the_data", true, [] { return zero_block(0); }, nullptr, "loss_size", true},
        BadFollow{"unknown_btype", false, [] { return start(0, 5, 0); }, nullptr, "enc unrecognized Btype[5]"},
        BadFollow{"unknown_etype", false, [] { return start(0, 0, 20); }, nullptr, "enc unrecognized Etype[20]"},
        BadFollow{"cache_index_outside_the_cache", false, [] { return cat({start(0, 0, 0), u16(9999)}); }, nullptr,
                  "uncorrect lru find index 9999"},
        BadFollow{"history_index_without_entry", false, [] { return cat({start(0, 0, 6), {0x18}}); }, nullptr,
                  "history index 3 of block 0 names no vector"},
        BadFollow{"vector_leaving_the_picture", false,
                  [] { return cat({start(3, 0, 5), {0x00, 0x80, 0x00, 0x00}}); }, nullptr, "leaves the picture"},
        BadFollow{"split_count_above_32", false,
                  /* Etype 2: index 2, n 40, hash 0; index 2, hash 0 */
                  [] { return cat({start(0, 2, 2), {0x00, 0x02, 0x50, 0x00, 0x00, 0x20}}); }, nullptr,
                  "split count 40"},
        BadFollow{"hash_type_1_for_a_left_part", false,
                  /* Etype 2, Btype 1: index 2, n 16, hash 1; index 2, hash 0 */
                  [] { return cat({start(0, 1, 2), {0x00, 0x02, 0x20, 0x20, 0x00, 0x20}}); }, nullptr,
                  "reads outside the cached block"},
        BadFollow{"qoi_part_without_pixels", false, [] { return cat({start(0, 0, 12), {1}}); }, nullptr,
                  "qoi part of block 0 asks 1024 pixels, 0 left"}),
    CaseName());

} // namespace
