/* Pass-through decoder and the player that owns it. */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tavro-h264-scan.h"
#include "tavro-video-player.h"

namespace {

// Drives a video decoder and the player around it with counted frames, and checks order, queue
// bound and release counts. Each test frame carries an owner record holding its bytes and a
// pointer to a counter; the release callback raises that counter and frees both, so one number
// shows how many frames came back. The counter lives on the test's stack and must outlive the
// decoder or player, since dropping the last reference also releases queued frames. The parameter
// set scan at the end works on plain byte vectors and uses none of this.
struct Released {
    int count = 0;
};

struct Owned {
    // Borrowed from the test and not freed with the record.
    Released *released;
    std::vector<uint8_t> bytes;
};

// Reads the owner before the frame is freed. A second call for the same frame would touch freed
// memory, so the code under test must call it once per frame.
void release_frame(TavroStreamFrame *frame)
{
    auto *owned = static_cast<Owned *>(frame->owner);
    owned->released->count++;
    delete owned;
    g_free(frame);
}

TavroStreamFrame *make_frame(Released *released, std::vector<uint8_t> bytes)
{
    auto *owned = new Owned{released, std::move(bytes)};
    // Zeroes the fields not set below and pairs with g_free in release_frame, while the owner
    // record pairs new with delete.
    auto *frame = g_new0(TavroStreamFrame, 1);
    // Taken after the bytes were moved into the record, so it points at their final buffer. The
    // vector must not grow or shrink while the frame is alive.
    frame->data = owned->bytes.data();
    frame->size = static_cast<uint32_t>(owned->bytes.size());
    frame->owner = owned;
    frame->release = release_frame;
    return frame;
}

TEST(VideoDecoder, PassThroughHandsFramesOutInOrderAndReleasesEachOnce)
{
    Released released;
    TavroVideoDecoder *decoder = tavro_video_decoder_new(3, 640, 480);
    int samples = 0;
    // The swapped connect passes the user data as first argument, so the lambda gets the counter.
    // The unary plus turns the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect_swapped(decoder, "new-sample", G_CALLBACK(+[](int *n) { (*n)++; }), &samples);
    // Starts the decoder. Without it a queued frame is released at once, as the next test shows.
    tavro_video_decoder_mark(decoder, 1);
    for (uint8_t i = 1; i <= 3; i++)
        EXPECT_EQ(tavro_video_decoder_queue_frame(decoder, make_frame(&released, {i, i})), 1);
    EXPECT_EQ(tavro_video_decoder_queue_frame(decoder, make_frame(&released, {})), 1) << "empty frame accepted";
    EXPECT_EQ(released.count, 1) << "empty frame released at once";
    EXPECT_EQ(samples, 3);
    // The empty frame raised no signal and takes no place in the queue: four were queued, three
    // count.
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(decoder), 3);
    for (uint8_t i = 1; i <= 3; i++) {
        TavroDecodedFrame *out = tavro_video_decoder_handle_stream_data(decoder);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->format, static_cast<uint32_t>(TAVRO_FRAME_FORMAT_PASSTHROUGH));
        EXPECT_EQ(out->width, 640);
        EXPECT_EQ(out->size, 2);
        EXPECT_EQ(out->data[0], i);
        out->release(out);
    }
    EXPECT_EQ(tavro_video_decoder_handle_stream_data(decoder), nullptr);
    // One empty frame plus the three pulled ones.
    EXPECT_EQ(released.count, 4);
    /* frames still queued go with the decoder */
    tavro_video_decoder_queue_frame(decoder, make_frame(&released, {9}));
    g_object_unref(decoder);
    EXPECT_EQ(released.count, 5);
}

TEST(VideoDecoder, NeverStartedDecoderReleasesFrames)
{
    Released released;
    TavroVideoDecoder *decoder = tavro_video_decoder_new(3, 16, 16);
    // The result is 1 although the frame is not kept, so it does not tell whether a frame was
    // queued.
    EXPECT_EQ(tavro_video_decoder_queue_frame(decoder, make_frame(&released, {1})), 1);
    EXPECT_EQ(released.count, 1);
    g_object_unref(decoder);
}

TEST(VideoDecoder, PassThroughQueueStopsAtItsBound)
{
    /* A front end that never pulls: the newest frames beyond the bound are
     * released at once; the first ones stay, in order. */
    Released released;
    TavroVideoDecoder *decoder = tavro_video_decoder_new(3, 16, 16);
    tavro_video_decoder_mark(decoder, 1);
    const int bound = TAVRO_VIDEO_DECODER_MAX_QUEUED;
    // The byte wraps past 255, which does no harm here: the value is checked for the head frame
    // alone, where i is 0.
    for (int i = 0; i < bound + 50; i++)
        tavro_video_decoder_queue_frame(decoder, make_frame(&released, {static_cast<uint8_t>(i)}));
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(decoder), bound);
    EXPECT_EQ(released.count, 50);
    TavroDecodedFrame *first = tavro_video_decoder_handle_stream_data(decoder);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data[0], 0);
    first->release(first);
    g_object_unref(decoder);
    // 50 turned away, one pulled and bound - 1 still queued when the decoder goes.
    EXPECT_EQ(released.count, bound + 50);
}

TEST(VideoPlayer, CodecSupportByOutputFormat)
{
    struct Case {
        // Rows give the format first, but the call below takes the codec first.
        int format, codec, supported;
    } cases[] = {{5, 3, 1}, {5, 1, 0}, {4, 3, 1}, {4, 5, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(tavro_video_decoder_type_support_codec(c.codec, c.format), c.supported)
            << "format " << c.format << " codec " << c.codec;
}

TEST(VideoPlayer, StartKeepsOrReplacesTheDecoderAndRelaysSamples)
{
    Released released;
    TavroVideoPlayer *player = tavro_video_player_new(4, FALSE);
    int samples = 0;
    g_signal_connect_swapped(player, "new-sample", G_CALLBACK(+[](int *n) { (*n)++; }), &samples);
    ASSERT_EQ(tavro_video_player_start(player, 3, 320, 240, 0), 1);
    // Starts as TRUE so that the check passes only if the property read really writes FALSE.
    gboolean first = TRUE;
    g_object_get(player, "first-frame-decoded", &first, NULL);
    EXPECT_FALSE(first);
    EXPECT_EQ(tavro_video_player_queue_frame(player, make_frame(&released, {1})), 1);
    g_object_get(player, "first-frame-decoded", &first, NULL);
    EXPECT_TRUE(first);
    EXPECT_EQ(samples, 1);
    /* same values: the decoder and its frame stay */
    ASSERT_EQ(tavro_video_player_start(player, 3, 320, 240, 0), 1);
    EXPECT_EQ(tavro_video_player_get_decoding_length(player), 1);
    /* another height: a new decoder, the old frame released */
    ASSERT_EQ(tavro_video_player_start(player, 3, 320, 200, 0), 1);
    EXPECT_EQ(tavro_video_player_get_decoding_length(player), 0);
    // The frame was never pulled; it went with the replaced decoder.
    EXPECT_EQ(released.count, 1);
    /* a stopped decoder still takes frames */
    tavro_video_player_stop(player);
    EXPECT_EQ(tavro_video_player_queue_frame(player, make_frame(&released, {2})), 1);
    TavroDecodedFrame *out = tavro_video_player_handle_stream_data(player);
    ASSERT_NE(out, nullptr);
    // 200 and not 240, so the frame came through the replacement decoder.
    EXPECT_EQ(out->height, 200);
    out->release(out);
    g_object_unref(player);
    EXPECT_EQ(released.count, 2);
}

TEST(VideoPlayer, WithoutADecoderClassFramesAreRefusedAndReleased)
{
    Released released;
    /* the GStreamer decoder takes codec types 1 to 5 only */
    TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
    EXPECT_EQ(tavro_video_player_start(player, 9, 64, 64, 0), 0);
    // A refused frame is still consumed: the result is 0 and the release has already run, so a
    // caller must not release it again.
    EXPECT_EQ(tavro_video_player_queue_frame(player, make_frame(&released, {1})), 0);
    EXPECT_EQ(released.count, 1);
    EXPECT_EQ(tavro_video_player_handle_stream_data(player), nullptr);
    g_object_unref(player);
}

TEST(H264Scan, FindsParameterSetsFollowedByAnotherUnit)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
    // The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8
    // (PPS) and 0x65 is 5 (IDR slice).
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80}, idr = {0x65, 0x88, 0x84, 0x00};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char *name;
        Bytes bytes;
        bool sps, pps;
        // Offsets and lengths include the start code: a 4-byte code and 4 unit bytes make 8, so
        // the PPS begins at 8; with 3-byte codes both numbers are 7.
        size_t sps_offset, sps_length, pps_offset, pps_length;
    } cases[] = {
        {"4-byte start codes", join({sc4, sps, sc4, pps, sc4, idr}), true, true, 0, 8, 8, 8},
        {"3-byte start codes", join({sc3, sps, sc3, pps, sc3, idr}), true, true, 0, 7, 7, 7},
        {"sets end the unit: the PPS is never closed", join({sc4, sps, sc4, pps}), true, false, 0, 8, 0, 0},
        {"P frame", join({sc4, Bytes{0x41, 0x9A, 0x21, 0x6C}, sc4, idr}), false, false, 0, 0, 0, 0},
        {"start codes only", join({sc3, sc3, sc4, sc4}), false, false, 0, 0, 0, 0},
        {"four bytes", sc4, false, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        TavroH264ParameterSets sets = tavro_h264_find_parameter_sets(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(sets.has_sps, c.sps) << c.name;
        EXPECT_EQ(sets.has_pps, c.pps) << c.name;
        // Offset and length are compared only for a set that should be found.
        if (c.sps) {
            EXPECT_EQ(std::make_pair(sets.sps.offset, sets.sps.length), std::make_pair(c.sps_offset, c.sps_length))
                << c.name;
        }
        if (c.pps) {
            EXPECT_EQ(std::make_pair(sets.pps.offset, sets.pps.length), std::make_pair(c.pps_offset, c.pps_length))
                << c.name;
        }
    }
}

} // namespace
