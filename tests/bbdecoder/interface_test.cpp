/* The plain-function interface: version choice, copy-out rules. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bbdecoder-v1.h"
#include "bbdecoder-v2.h"
#include "decoder-fixture.h"
#include "log-capture.h"

namespace {

// Drives the decoder through its plain functions on payloads built by the test encoder, then
// checks the results against the source pictures, the captured log and a statistics record. One
// decoder object carries state between calls: the first successful copy after a decode is widened
// to the whole frame, so tests of small rectangles spend that copy first. The parameterized
// fixture repeats the copy rules for encoder versions 2000000 and 2005000. The last two tests
// share a record between decoding threads, and copy on one thread while another decodes.
TEST(DecoderInterface, VersionChoiceAndNegotiation)
{
    struct Row {
        uint32_t enc;
        bool v1;
        uint32_t negotiated;
    };
    // 2001000 and 2001001 bracket the switch between the two classes. The negotiated value can be
    // lower than the encoder's: 2003999 gives 2003000, and 2009999 stops at 2005000, the decoder's
    // own version.
    const Row rows[] = {
        {2000000, true, 2000000}, {2001000, true, 2001000}, {2001001, false, 2001000},
        {2003999, false, 2003000}, {2009999, false, 2005000}, {1036000, true, 1036000},
    };
    EXPECT_EQ(BB_decoder_get_version(), 2005000u);
    for (const Row &r : rows) {
        DecoderPtr dec = make_decoder({r.enc, testenc::RGB24}, 64, 64);
        bbdec::BBDecoder *obj = BB_decoder_object(dec.get());
        // The cast yields null when the object is of another class, so this shows which
        // implementation was chosen.
        EXPECT_EQ(dynamic_cast<bbdec::BBDecoder_v1 *>(obj) != nullptr, r.v1) << r.enc;
        EXPECT_EQ(obj->negotiated_version(), r.negotiated) << r.enc;
        /* version 1 always works in RGB32 */
        EXPECT_EQ(BB_decoder_get_image_format(dec.get()), r.v1 ? 0 : int(testenc::RGB24)) << r.enc;
        EXPECT_EQ(BB_decoder_get_rk_work(dec.get()), 0);
    }
}

TEST(DecoderInterface, DestroyingNullIsLogged)
{
    LogCapture log;
    BB_decoder_destroy(nullptr);
    EXPECT_TRUE(log.contains("[compression status]"));
    EXPECT_TRUE(log.contains("destory a NULL BBDecoder."));
}

/* Copy-out rules on a decoded 64 x 40 picture, for both versions (the
 * version-2 image is 64 x 64 inside but copies at the surface's size). */
class CopyOut : public ::testing::TestWithParam<uint32_t> {
protected:
    // A failed ASSERT here keeps the test body from running. The payload is local and gone once
    // this returns, so the tests copy from what the decoder holds.
    void SetUp() override
    {
        params_ = {GetParam(), testenc::RGB32};
        surface_ = testenc::test_pattern(kW, kH, 4, 5);
        dec_ = make_decoder(params_, kW, kH);
        const auto payload = testenc::PictureEncoder(params_, kW, kH).encode_head(surface_);
        ASSERT_NE(BB_decoder_begin_decode(dec_.get(), payload.data(), static_cast<uint32_t>(payload.size())),
                  nullptr);
    }
    // The rectangle is taken by value, so changes the decoder makes to it are lost here; a test
    // that needs them calls the function directly.
    bool copy(BBImgRect rect, std::vector<uint8_t> &out, int32_t size, int to_screen = 0)
    {
        return BB_decoder_get_decode_data(dec_.get(), out.data(), size, &rect, to_screen);
    }

    static constexpr uint32_t kW = 64, kH = 40;
    testenc::StreamParams params_;
    testenc::Surface surface_;
    DecoderPtr dec_;
};

TEST_P(CopyOut, RectangleLimits)
{
    std::vector<uint8_t> out(kW * kH * 4, 0);
    // Although the rectangle is 1 x 1, this copy writes the full frame, so the buffer must hold 64
    // * 40 * 4 = 10240 bytes. The size -1 is accepted.
    ASSERT_TRUE(copy({0, 0, 1, 1}, out, -1)); /* consumes the full-frame copy */
    struct Row {
        BBImgRect rect;
        bool ok;
    };
    // Right and bottom are exclusive: 64 and 40 pass, 65 and 41 fail. An empty rectangle succeeds,
    // while negative origins and swapped edges are refused.
    const Row rows[] = {
        {{0, 0, 64, 40}, true},  {{10, 10, 10, 10}, true}, {{0, 0, 65, 40}, false}, {{0, 0, 64, 41}, false},
        {{-1, 0, 10, 10}, false}, {{0, -1, 10, 10}, false}, {{5, 0, 4, 10}, false}, {{0, 5, 10, 4}, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(copy(r.rect, out, static_cast<int32_t>(out.size())), r.ok)
            << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom;
    }
}

TEST_P(CopyOut, SizeCheck)
{
    std::vector<uint8_t> out(kW * kH * 4, 0x5A);
    ASSERT_TRUE(copy({0, 0, 1, 1}, out, -1));
    // The full-frame copy overwrote the buffer; refilling it lets the check below prove that the
    // refused copy wrote nothing.
    std::fill(out.begin(), out.end(), 0x5A);

    LogCapture log;
    // (24 - 8) * (16 - 8) * 4 = 512, so 511 is one byte short.
    const BBImgRect rect{8, 8, 24, 16}; /* 16 x 8 pixels: 512 bytes */
    EXPECT_FALSE(copy(rect, out, 511));
    EXPECT_TRUE(log.contains("error , overflow. buffer size[511] < data size[512]"));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(copy(rect, out, 512));
    // Compares the first row, 16 pixels of 4 bytes, which lands at the start of the buffer and not
    // at its screen position.
    EXPECT_EQ(memcmp(out.data(), surface_.at(8, 8), 64), 0);

    /* the screen copy needs a whole screen */
    EXPECT_FALSE(copy(rect, out, 512, 1));
    // Same rectangle, but the size is now 10240 bytes, enough for the whole screen.
    EXPECT_TRUE(copy(rect, out, static_cast<int32_t>(out.size()), 1));

    log.clear();
    BBImgRect r2 = rect;
    EXPECT_FALSE(BB_decoder_get_decode_data(dec_.get(), nullptr, 512, &r2, 0));
    EXPECT_TRUE(log.contains("outter buffer is null"));
}

TEST_P(CopyOut, FullFrameSurvivesAFailedCopy)
{
    std::vector<uint8_t> out(kW * kH * 4, 0);
    BBImgRect rect{0, 0, 1, 1};
    // 16 bytes would hold the one pixel asked for, but the full frame is still due and needs
    // 10240, so the copy fails and must leave the full frame pending.
    EXPECT_FALSE(BB_decoder_get_decode_data(dec_.get(), out.data(), 16, &rect, 0));
    rect = {0, 0, 1, 1};
    ASSERT_TRUE(BB_decoder_get_decode_data(dec_.get(), out.data(), static_cast<int32_t>(out.size()), &rect, 0));
    // The decoder writes the widened rectangle back to the caller: right goes from 1 to 64.
    EXPECT_EQ(rect.right, 64);
    EXPECT_TRUE(out == surface_.pixels);
}

INSTANTIATE_TEST_SUITE_P(Versions, CopyOut, ::testing::Values(2000000u, 2005000u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return "enc" + std::to_string(info.param);
                         });

TEST(DecoderInterface, StatisticsCountDecodedPictures)
{
    testenc::StreamParams params{2000000, testenc::RGB32};
    const auto surface = testenc::test_pattern(64, 64, 4);
    testenc::PictureEncoder enc(params, 64, 64);
    DecoderPtr dec = make_decoder(params, 64, 64);
    BBDecStatistics stats{};
    BB_decoder_set_statistics(dec.get(), &stats);
    const auto payload = enc.encode_head(surface);
    BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
    // The same payload again still counts as another picture.
    BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(stats.counted_pictures, 2u);
    EXPECT_EQ(stats.slow_pictures, 0u);
    // Null detaches the record, so the third decode leaves the count at 2.
    BB_decoder_set_statistics(dec.get(), nullptr);
    BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(stats.counted_pictures, 2u);
}

/* One record collects the counts of decoders working on their own
 * threads; none is lost. */
TEST(DecoderInterface, StatisticsSharedByDecodersOnSeveralThreads)
{
    testenc::StreamParams params{2000000, testenc::RGB32};
    const auto surface = testenc::test_pattern(64, 64, 4);
    testenc::PictureEncoder enc(params, 64, 64);
    const auto payload = enc.encode_head(surface);
    BBDecStatistics stats{};
    constexpr int kPictures = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The threads capture by reference and share the payload, parameters and record, while
        // each has its own decoder. The joins below must come before the count is read and before
        // these locals go away.
        threads.emplace_back([&] {
            DecoderPtr dec = make_decoder(params, 64, 64);
            BB_decoder_set_statistics(dec.get(), &stats);
            for (int i = 0; i < kPictures; ++i)
                BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(stats.counted_pictures, 3u * kPictures);
}

/* Copies made while pictures are decoded see one whole picture or the
 * other, never a mix. */
TEST(DecoderInterface, CopiesSeeWholePictures)
{
    for (uint32_t enc_version : {2000000u, 2005000u}) {
        testenc::StreamParams params{enc_version, testenc::RGB32};
        testenc::PictureEncoder enc(params, 96, 64);
        const auto a = testenc::test_pattern(96, 64, 4, 1);
        const auto b = testenc::test_pattern(96, 64, 4, 2);
        const auto pa = enc.encode_head(a);
        const auto pb = enc.encode_head(b);
        DecoderPtr dec = make_decoder(params, 96, 64);
        // Picture a is decoded before the reader starts, so a successful copy has a picture to
        // match from the beginning. A failure here returns while no thread is running.
        ASSERT_NE(BB_decoder_begin_decode(dec.get(), pa.data(), static_cast<uint32_t>(pa.size())), nullptr);

        std::atomic<bool> done{false};
        std::atomic<int> mixed{0};
        std::thread reader([&] {
            std::vector<uint8_t> out(a.pixels.size());
            while (!done.load()) {
                BBImgRect rect{0, 0, 96, 64};
                // Refused copies are not counted; a successful one is mixed when it equals neither
                // source picture.
                if (BB_decoder_get_decode_data(dec.get(), out.data(), static_cast<int32_t>(out.size()), &rect, 0) &&
                    out != a.pixels && out != b.pixels) {
                    mixed++;
                }
            }
        });
        // Starts with b, since a is already in place, so the picture changes on each pass.
        for (int i = 0; i < 40; i++) {
            const auto &p = (i % 2) ? pa : pb;
            BB_decoder_begin_decode(dec.get(), p.data(), static_cast<uint32_t>(p.size()));
        }
        // The reader loops until this is set, so joining first would never return.
        done = true;
        reader.join();
        EXPECT_EQ(mixed.load(), 0) << enc_version;
    }
}

} // namespace
