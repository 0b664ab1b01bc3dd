/* JPEG decoders of the block stream, the motion-vector history, and the
 * version-2 pool with many JPEG blocks per picture. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "bbdec-mv-history.h"
#include "bbdecoder-v2.h"
#include "decoder-fixture.h"
#include "follow-encoder.h"
#include "jpeg-encoder.h"
#include "jpegdecoder-v1.h"
#include "jpegdecoder-v2.h"
#include "log-capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* A block of flat colours in 8 x 8 squares: JPEG keeps it almost exact. */
Bytes squares(int w, int h, int bpp)
{
    Bytes px(static_cast<size_t>(w) * h * bpp);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int k = 0; k < bpp; k++) {
                px[(static_cast<size_t>(y) * w + x) * bpp + k] =
                    static_cast<uint8_t>(k == 3 ? 255 : 40 + ((x / 8) * 50 + (y / 8) * 30 + k * 70) % 180);
            }
        }
    }
    return px;
}

TEST(JpegHeaders, BuiltInHeadersAreTheStreamLayout)
{
    for (int layout = 0; layout <= 6; layout++) {
        const Bytes &h = bbdec::jpeg_builtin_header(layout);
        ASSERT_EQ(h.size(), layout == 0 ? 328u : 623u) << layout;
        /* the same bytes as a stream header, apart from the frame size */
        Bytes px = squares(32, 26, layout == 0 ? 1 : 3);
        Bytes j = testenc::jpeg_encode(px.data(), 32, 26, layout == 0 ? 32 : 96, layout == 0 ? JCS_GRAYSCALE : JCS_RGB,
                                       layout);
        EXPECT_EQ(memcmp(h.data(), j.data(), h.size()), 0) << layout;
        if (layout != 0) {
            static const uint8_t kSampling[] = {0, 0x11, 0x12, 0x21, 0x22, 0x41, 0x42};
            EXPECT_EQ(h[169], kSampling[layout]);
            EXPECT_EQ(h[163] << 8 | h[164], 26);
            EXPECT_EQ(h[165] << 8 | h[166], 32);
        }
    }
}

TEST(JpegHeaders, QualityEstimate)
{
    static const uint16_t k1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    EXPECT_EQ(bbdec::jpeg_quality_estimate(k1), 80);
    uint16_t q75[64];
    for (int i = 0; i < 64; i++) {
        q75[i] = static_cast<uint16_t>(std::clamp((k1[i] * 50 + 50) / 100, 1, 255));
    }
    EXPECT_EQ(bbdec::jpeg_quality_estimate(q75), 75);

    /* measured once, on the first block */
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 0);
    const Bytes px = squares(32, 32, 4);
    const Bytes j = testenc::jpeg_encode(px.data(), 32, 32, 128, JCS_EXT_BGRA, 3);
    Bytes out(32 * 32 * 4);
    ASSERT_TRUE(jdec.begin_decode_with_header(j.data() + 623, j.size() - 623, 32, 32));
    EXPECT_EQ(jdec.quality(), 75);
}

/* Output byte order follows the D and E formats; a block of 8 x 32 fills 32
 * rows of 8 pixels. */
TEST(JpegDecoderV2, OutputOrderAndBlockShape)
{
    const Bytes px = squares(8, 32, 4); /* B, G, R, A in memory */
    const Bytes j = testenc::jpeg_encode(px.data(), 8, 32, 32, JCS_EXT_BGRA, 3);
    const Bytes bgra = testenc::jpeg_decode(j, JCS_EXT_BGRA);
    for (int e_format : {BBDEC_IMG_RGB32, BBDEC_IMG_RGB24}) {
        bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, e_format, 1);
        Bytes out(32 * 32 * 4, 0xEE);
        ASSERT_TRUE(jdec.begin_decode_with_header(j.data() + 623, j.size() - 623, 8, 32));
        ASSERT_TRUE(jdec.decode(out.data(), 8 * 4, 32));
        for (size_t p = 0; p < 8 * 32; p++) {
            const uint8_t *o = out.data() + p * 4;
            const uint8_t *r = bgra.data() + p * 4;
            if (e_format == BBDEC_IMG_RGB32) {
                ASSERT_EQ(memcmp(o, r, 4), 0) << p;
            } else {
                ASSERT_TRUE(o[0] == r[2] && o[1] == r[1] && o[2] == r[0] && o[3] == 255) << p;
            }
        }
        EXPECT_EQ(out[8 * 32 * 4], 0xEE); /* nothing past the 32 rows of 8 pixels */
    }
}

/* Whole images of every layout and of sizes that are not whole MCUs (odd,
 * narrow, wide, one MCU row, chroma rows shared across MCU rows) give the
 * library's own pixels in both output orders, and nothing past their rows. */
TEST(JpegDecoderV2, WholeImagesGiveTheLibrarysPixels)
{
    const std::pair<int, int> sizes[] = {{5, 5}, {6, 40}, {4, 9}, {37, 19}, {64, 64}, {255, 130}, {300, 17}, {1, 1}, {1000, 18}};
    for (const auto &[w, h] : sizes) {
        Bytes px(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px.size(); i++) {
            px[i] = static_cast<uint8_t>((i % 4 == 3) ? 255 : (i * 7 + (i / 977) * 31 + (i * i) % 23) & 0xFF);
        }
        for (int layout = 1; layout <= 6; layout++) {
            const Bytes j = testenc::jpeg_encode(px.data(), w, h, static_cast<size_t>(w) * 4, JCS_EXT_BGRA, layout);
            for (int e_format : {BBDEC_IMG_RGB32, BBDEC_IMG_RGB24}) {
                const Bytes want = testenc::jpeg_decode(j, e_format == BBDEC_IMG_RGB32 ? JCS_EXT_BGRA : JCS_EXT_RGBA);
                bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, e_format, 0);
                jdec.get_jpeg_header(layout);
                Bytes out(want.size() + 64, 0xEE);
                ASSERT_TRUE(jdec.begin_decode_with_header(j.data() + 623, j.size() - 623, w, h));
                ASSERT_TRUE(jdec.decode(out.data(), static_cast<size_t>(w) * 4, static_cast<uint32_t>(h)));
                const std::string name = std::to_string(w) + "x" + std::to_string(h) + " layout " +
                                         std::to_string(layout) + " e_format " + std::to_string(e_format);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << name;
                ASSERT_EQ(std::count(out.begin() + static_cast<long>(want.size()), out.end(), 0xEE), 64) << name;
            }
        }
    }
}

/* A 32 x 32 block at another quality than the stream's: same header
 * length, other quantisation tables. */
Bytes encode_at_quality(const Bytes &px, int quality)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = 32;
    cinfo.image_height = 32;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2; /* layout 3 */
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < 32) {
        JSAMPROW row = const_cast<uint8_t *>(px.data()) + cinfo.next_scanline * 128;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes j(out, out + size);
    free(out);
    return j;
}

/* The stored header's tables are read once and follow every change of the
 * header record: each block gives the pixels of libjpeg on its whole JPEG.
 * A header that does not split into tables and the rest (a segment the
 * split does not know, here a DNL in place of the JFIF marker) is read
 * whole and decodes the same; one with broken tables is refused, and the
 * next good header decodes again. */
TEST(JpegDecoderV2, StoredHeaderTablesFollowItsChanges)
{
    Bytes px(32 * 32 * 4);
    for (size_t i = 0; i < px.size(); i++) {
        px[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i * 37 + (i / 128) * 11) % 251);
    }
    const Bytes q75 = testenc::jpeg_encode(px.data(), 32, 32, 128, JCS_EXT_BGRA, 3);
    const Bytes q30 = encode_at_quality(px, 30);
    Bytes dnl = q75;
    ASSERT_EQ(dnl[3], 0xE0);
    dnl[3] = 0xDC;
    Bytes broken = q30;
    const Bytes dht = {0xFF, 0xC4};
    const auto at = std::search(broken.begin(), broken.begin() + 623, dht.begin(), dht.end());
    ASSERT_NE(at, broken.begin() + 623);
    at[4] = 0x7F; /* a table class and number the library refuses */
    const Bytes want75 = testenc::jpeg_decode(q75, JCS_EXT_BGRA);
    const Bytes want30 = testenc::jpeg_decode(q30, JCS_EXT_BGRA);
    ASSERT_NE(want75, want30);
    ASSERT_EQ(q30.size() > 623 && memcmp(q30.data(), q75.data(), 623) != 0, true);

    struct Step {
        const char *name;
        const Bytes &jpeg;
        const Bytes *want; /* null: refused */
        bool tables_once;
    };
    const Step steps[] = {
        {"stream header", q75, &want75, true},      {"same header again", q75, &want75, true},
        {"other tables", q30, &want30, true},       {"back to the first", q75, &want75, true},
        {"header read whole", dnl, &want75, false}, {"broken tables", broken, nullptr, false},
        {"good again", q30, &want30, true},
    };
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 0);
    for (const Step &s : steps) {
        LogCapture log;
        jdec.copy_header(s.jpeg.data());
        Bytes out(32 * 32 * 4, 0xEE);
        const bool ok = jdec.begin_decode_with_header(s.jpeg.data() + 623, s.jpeg.size() - 623, 32, 32) &&
                        jdec.decode(out.data(), 32 * 4, 32);
        EXPECT_EQ(ok, s.want != nullptr) << s.name;
        if (s.want != nullptr) {
            EXPECT_EQ(out, *s.want) << s.name;
        } else {
            EXPECT_TRUE(log.contains("jpeg error")) << s.name;
        }
        EXPECT_EQ(jdec.reads_tables_once(), s.tables_once) << s.name;
    }
}

/* Runs of whole blocks decoded as one image give, block by block, the
 * pixels and answers of the single-block path, which are libjpeg's on each
 * whole JPEG: every chroma layout and RGB output order, with blocks cut
 * short, with bytes after their data, with a marker inside, without an
 * end-of-image marker, and garbage, anywhere in a run. */
TEST(JpegDecoderV2, RunsOfWholeBlocksMatchSingleBlocks)
{
    struct Output {
        int d_format, e_format;
        J_COLOR_SPACE space;
    };
    const Output outputs[] = {{BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, JCS_EXT_BGRA},
                              {BBDEC_IMG_RGB32, BBDEC_IMG_RGB24, JCS_EXT_RGBA},
                              {BBDEC_IMG_RGB24, BBDEC_IMG_RGB24, JCS_RGB},
                              {BBDEC_IMG_RGB24, BBDEC_IMG_RGB32, JCS_EXT_BGR}};
    enum Fault { kGood, kCut, kExtra, kMarker, kNoEnd, kGarbage };
    const std::vector<std::vector<Fault>> runs = {
        {kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood},
        {kGood, kGood, kCut, kGood},
        {kGood, kExtra, kGood},
        {kMarker, kGood, kGood},
        {kGood, kGood, kNoEnd},
        {kGood, kNoEnd, kGood},
        {kGood, kGarbage, kGood},
    };
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int layout = 1; layout <= 6; layout++) {
        for (const Output &out : outputs) {
            bbdec::JpegDecoder_v2 runner(out.d_format, out.e_format, 0);
            bbdec::JpegDecoder_v2 single(out.d_format, out.e_format, 1);
            const int bpp = out.d_format == BBDEC_IMG_RGB32 ? 4 : 3;
            for (size_t r = 0; r < runs.size(); r++) {
                const std::string name = "layout " + std::to_string(layout) + " space " +
                                         std::to_string(out.space) + " run " + std::to_string(r);
                std::vector<Bytes> scans;
                Bytes header;
                for (Fault f : runs[r]) {
                    Bytes px(32 * 32 * 4);
                    for (size_t i = 0; i < px.size(); i++) {
                        const size_t x = i / 4 % 32, y = i / 128;
                        px[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (x * 5 + y * 3 * (i % 4) + next() % 90) % 256);
                    }
                    const Bytes j = testenc::jpeg_encode(px.data(), 32, 32, 128, JCS_EXT_BGRA, layout);
                    header.assign(j.begin(), j.begin() + 623); /* the header record, as a stream sends it */
                    Bytes scan(j.begin() + 623, j.end());
                    switch (f) {
                    case kCut: scan.resize(scan.size() / 2); break;
                    case kExtra: scan.insert(scan.end() - 2, {0x12, 0x34, 0x56}); break;
                    case kMarker: scan.insert(scan.begin() + static_cast<long>(scan.size() / 2), {0xFF, 0xD3}); break;
                    case kNoEnd: scan.resize(scan.size() - 2); break;
                    case kGarbage: scan.assign(200, 0x5A); break;
                    case kGood: break;
                    }
                    scans.push_back(scan);
                }
                runner.copy_header(header.data());
                single.copy_header(header.data());
                const size_t n = scans.size();
                Bytes got(n * 32 * 32 * bpp, 0xEE), want(got);
                std::vector<bbdec::JpegBlockScan> blocks;
                for (size_t i = 0; i < n; i++) {
                    blocks.push_back({scans[i].data(), scans[i].size(), got.data() + i * 32 * 32 * bpp});
                }
                std::vector<int> answers(n, -1);
                auto done = [](void *a, size_t i, bool ok) { (*static_cast<std::vector<int> *>(a))[i] = ok; };
                const size_t in_runs = runner.blocks_in_runs();
                {
                    LogCapture quiet;
                    runner.decode_blocks(blocks.data(), n, done, &answers);
                }
                if (r == 0) {
                    EXPECT_EQ(runner.blocks_in_runs() - in_runs, n) << name; /* all good: one image */
                }
                for (size_t i = 0; i < n; i++) {
                    LogCapture quiet;
                    const bool ok = single.begin_decode_with_header(scans[i].data(), scans[i].size(), 32, 32) &&
                                    single.decode(want.data() + i * 32 * 32 * bpp, 32 * bpp, 32);
                    EXPECT_EQ(answers[i], static_cast<int>(ok)) << name << " block " << i;
                }
                ASSERT_EQ(got, want) << name;
            }
        }
    }
}

TEST(JpegDecoderV2, RefusalsLeaveItUsable)
{
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 2);
    LogCapture log;
    jdec.get_jpeg_header(0);
    EXPECT_TRUE(log.contains("unknown jpeg_yuv_type[0]!"));
    EXPECT_EQ(jdec.yuv_type(), 3);
    EXPECT_FALSE(jdec.begin_decode_with_header(nullptr, 0, 32, 32));
    EXPECT_TRUE(log.contains("data is null"));

    /* a frame larger than the destination is refused before any row */
    const Bytes big = squares(32, 32, 4);
    const Bytes j = testenc::jpeg_encode(big.data(), 32, 32, 128, JCS_EXT_BGRA, 3);
    Bytes out(16 * 16 * 4, 0xEE);
    ASSERT_TRUE(jdec.begin_decode_with_header(j.data() + 623, j.size() - 623, 32, 32));
    EXPECT_FALSE(jdec.decode(out.data(), 16 * 4, 16));
    EXPECT_EQ(out, Bytes(16 * 16 * 4, 0xEE));

    /* garbage: the library's error ends this decoding only */
    const Bytes junk(300, 0x5A);
    int w = 0, h = 0;
    EXPECT_FALSE(jdec.begin_decode_fuzzy_res(junk.data(), junk.size(), &w, &h));
    Bytes full(32 * 32 * 4);
    ASSERT_TRUE(jdec.begin_decode_with_header(j.data() + 623, j.size() - 623, 32, 32));
    EXPECT_TRUE(jdec.decode(full.data(), 32 * 4, 32));
    EXPECT_EQ(full, testenc::jpeg_decode(j, JCS_EXT_BGRA));

    /* version 1: complete images, truncated input gives fewer rows, no error */
    bbdec::JpegDecoder_v1 v1;
    ASSERT_TRUE(v1.begin_decode(j.data(), 623 + (j.size() - 623) / 2, &w, &h));
    EXPECT_EQ(w, 32);
    EXPECT_TRUE(v1.decode(full.data(), 32 * 4, 32));
    EXPECT_FALSE(v1.begin_decode(nullptr, 0, &w, &h));
}

TEST(MvHistory, PushAndMoveToFront)
{
    bbdec::MvHistory h;
    for (int16_t i = 0; i < 10; i++) {
        h.push({i, 0});
    }
    ASSERT_EQ(h.size(), 10u);
    h.push({100, 0}); /* the oldest goes, the new one is in front */
    bbdec::MotionVector v;
    EXPECT_EQ(h.size(), 10u);
    ASSERT_TRUE(h.get(0, &v));
    EXPECT_EQ(v.x, 100);
    ASSERT_TRUE(h.get(9, &v));
    EXPECT_EQ(v.x, 1);
    h.push({5, 0}); /* already there: moved, nothing dropped */
    EXPECT_EQ(h.size(), 10u);
    ASSERT_TRUE(h.get(0, &v));
    EXPECT_EQ(v.x, 5);
    ASSERT_TRUE(h.get(9, &v));
    EXPECT_EQ(v.x, 1);
    h.move_to_front({1, 0});
    ASSERT_TRUE(h.get(0, &v));
    EXPECT_EQ(v.x, 1);
    EXPECT_FALSE(h.get(10, &v));
    EXPECT_FALSE(h.get(-16, &v));
}

/* Long runs of pushes and moves over few distinct vectors (so that most
 * are already in the list) keep the same entries, in the same order, as a
 * plain list that takes the equal vector out, drops the oldest of ten, and
 * puts the new one in front. */
TEST(MvHistory, MatchesAPlainListOverRandomRuns)
{
    for (const int distinct : {3, 10, 11, 40}) {
        SCOPED_TRACE(distinct);
        bbdec::MvHistory h;
        std::deque<std::pair<int16_t, int16_t>> model;
        uint32_t seed = 12345u + static_cast<uint32_t>(distinct);
        for (int step = 0; step < 2000; step++) {
            seed = seed * 1103515245u + 12345u;
            const auto x = static_cast<int16_t>((seed >> 8) % static_cast<uint32_t>(distinct) - distinct / 2);
            const bbdec::MotionVector v{x, static_cast<int16_t>(-x)};
            if ((seed >> 24) & 1) {
                h.push(v);
            } else {
                h.move_to_front(v);
            }
            const auto same = std::find(model.begin(), model.end(), std::make_pair(v.x, v.y));
            if (same != model.end()) {
                model.erase(same);
            } else if (model.size() == bbdec::MvHistory::kMaxEntries) {
                model.pop_back();
            }
            model.emplace_front(v.x, v.y);
            ASSERT_EQ(h.size(), model.size()) << "step " << step;
            for (size_t k = 0; k < model.size(); k++) {
                bbdec::MotionVector got;
                ASSERT_TRUE(h.get(static_cast<int>(k), &got));
                ASSERT_EQ(std::make_pair(got.x, got.y), model[k]) << "step " << step << " entry " << k;
            }
        }
    }
}

/* Many JPEG blocks per picture, whole or parts, go through the pool of four
 * threads and give the pixels of a serial decoding with libjpeg, and so do
 * pictures with fewer blocks than threads; identifier 1 is not counted in
 * the statistics. */
TEST(Version2Pool, ManyJpegBlocksMatchASerialDecode)
{
    constexpr uint32_t w = 320, h = 192; /* 60 blocks */
    const testenc::StreamParams params{2005000, testenc::RGB32};
    testenc::StreamEncoder enc(params, w, h, kTestCacheLen);
    DecoderPtr dec = make_decoder(params, w, h);
    auto *v2 = dynamic_cast<bbdec::BBDecoder_v2 *>(BB_decoder_object(dec.get()));
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->has_pool());
    BBDecStatistics stats{};
    BB_decoder_set_statistics(dec.get(), &stats);

    auto head = enc.head(testenc::test_pattern(w, h, 4, 1));
    BB_decoder_begin_decode(dec.get(), head.data(), static_cast<uint32_t>(head.size()));
    const uint32_t jpeg_blocks[] = {60, 1, 3, 60, 5};
    for (uint32_t pic = 1; pic <= 5; pic++) {
        testenc::FollowOptions o;
        o.img_id = pic;
        o.jpeg_layout = static_cast<int>(pic % 6 + 1);
        for (uint32_t b = 0; b < jpeg_blocks[pic - 1]; b++) {
            testenc::BlockSpec s{.block = b, .etype = 12, .jpeg = true};
            if (pic == 4) {
                /* whole blocks only: runs of them decoded as one image */
            } else if (b % 3 == 1) {
                s = {.block = b, .btype = 2, .etype = 4, .n = static_cast<int>(8 + b % 20), .cache = 2, .slot = 3, .jpeg = true};
            } else if (b % 3 == 2) {
                s = {.block = b, .btype = 1, .etype = 3, .n = static_cast<int>(4 + b % 25), .cache = 1, .hash = 3, .slot = 4, .jpeg = true};
            }
            o.blocks.push_back(s);
        }
        const auto p = enc.follow(testenc::test_pattern(w, h, 4, 10 + pic), o);
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), p.data(), static_cast<uint32_t>(p.size())), nullptr);
        ASSERT_TRUE(fetch_screen(dec.get(), w, h, 4) == enc.expected().pixels) << pic;
    }
    EXPECT_EQ(stats.counted_pictures, 5u); /* the head and 2 to 5 */
}

/* Pictures large enough for the pool to place whole blocks into their cells
 * and to share the copy into the output image: the blocks land in the order
 * of their headers whatever thread decodes them (a block written twice, a
 * cache store, a cache reference or a motion vector over a new block), edge
 * cells included, and a smaller picture after them is still right; and so
 * they do on the decode thread alone. */
class Version2Placed : public ::testing::TestWithParam<bool> {};

TEST_P(Version2Placed, BlocksKeepTheOrderOfTheirHeaders)
{
    constexpr uint32_t w = 1000, h = 330; /* 32 x 11 blocks, the last column and row shifted */
    constexpr uint32_t blocks = 32 * 11;
    const testenc::StreamParams params{2005000, testenc::RGB32};
    testenc::StreamEncoder enc(params, w, h, kTestCacheLen);
    DecoderPtr dec = make_decoder(params, w, h);
    if (!GetParam()) {
        auto *v2 = dynamic_cast<bbdec::BBDecoder_v2 *>(BB_decoder_object(dec.get()));
        ASSERT_NE(v2, nullptr);
        v2->decode_without_pool();
    }
    auto head = enc.head(testenc::test_pattern(w, h, 4, 1));
    BB_decoder_begin_decode(dec.get(), head.data(), static_cast<uint32_t>(head.size()));
    for (uint32_t pic = 1; pic <= 4; pic++) {
        testenc::FollowOptions o;
        o.img_id = pic;
        o.jpeg_layout = static_cast<int>(pic + 1);
        /* no more headers than blocks: in the later pictures half the
         * blocks have two and the others none */
        for (uint32_t b = 0; b < (pic == 4 ? 40 : blocks); b++) {
            if (pic > 1 && b % 6 >= 3) {
                continue;
            }
            const int slot = static_cast<int>(3 + b % 40);
            o.blocks.push_back(b % 7 == 0 ? testenc::BlockSpec{.block = b, .etype = 1, .slot = slot, .jpeg = true}
                                          : testenc::BlockSpec{.block = b, .etype = 12, .jpeg = true});
            if (pic == 1) {
                continue;
            }
            switch (b % 6) {
            case 0: /* a cache reference over it */
                o.blocks.push_back({.block = b, .etype = 0, .cache = static_cast<int>(3 + (b + 1) % 40)});
                break;
            case 1: /* a second new block */
                o.blocks.push_back({.block = b, .etype = 12, .jpeg = true});
                break;
            default: /* the block above, as it was */
                if (b >= 32) {
                    o.blocks.push_back({.block = b, .etype = 5, .vx = 0, .vy = -32});
                }
                break;
            }
        }
        const auto p = enc.follow(testenc::test_pattern(w, h, 4, 10 + pic), o);
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), p.data(), static_cast<uint32_t>(p.size())), nullptr);
        ASSERT_TRUE(fetch_screen(dec.get(), w, h, 4) == enc.expected().pixels) << pic;
    }
}

INSTANTIATE_TEST_SUITE_P(PoolOrNot, Version2Placed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "pool" : "decode_thread");
                         });

/* The info line: identifiers up to 14, multiples of 200, and up to four
 * pictures after a suspected black screen. */
TEST(Version2Info, LinesAfterABlackScreen)
{
    const testenc::StreamParams params{2005000, testenc::RGB32};
    testenc::StreamEncoder enc(params, 64, 64, kTestCacheLen);
    DecoderPtr dec = make_decoder(params, 64, 64);
    auto head = enc.head(testenc::test_pattern(64, 64, 4, 1));
    BB_decoder_begin_decode(dec.get(), head.data(), static_cast<uint32_t>(head.size()));
    const auto target = testenc::test_pattern(64, 64, 4, 2);
    struct Step {
        uint32_t id;
        bool black;
        bool logged;
    };
    for (const Step s : {Step{17, false, false}, Step{100, true, true}, Step{104, false, true},
                         Step{105, false, false}, Step{400, false, true}}) {
        testenc::FollowOptions o;
        o.img_id = s.id;
        o.black_screen = s.black;
        const auto p = enc.follow(target, o);
        LogCapture log;
        BB_decoder_begin_decode(dec.get(), p.data(), static_cast<uint32_t>(p.size()));
        EXPECT_EQ(log.contains("BBDEC Info DC_ID[0] Img[" + std::to_string(s.id) + "]"), s.logged) << s.id;
        EXPECT_EQ(log.contains("This frame supected black screen!"), s.black) << s.id;
    }
}

} // namespace
