/* GStreamer start-up, the GStreamer decoder and the player decoding real
 * H.264 made by a GStreamer encoder in the test. */
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log-capture.h"
#include "tavro-media-init.h"
#include "tavro-video-decoder-ffmux.h"
#include "tavro-video-decoder-gst.h"
#include "tavro-video-decoder-gstdemux.h"
#include "tavro-video-player.h"

namespace {

/* GStreamer's leak tracer, asked below how many pipelines are alive. It
 * must be named before GStreamer starts. */
[[maybe_unused]] const bool kLeakTracer = g_setenv("GST_TRACERS", "leaks", FALSE);

/* The leak tracer, or null (its reference is the caller's). */
GstTracer *leak_tracer()
{
    GList *tracers = gst_tracing_get_active_tracers();
    GstTracer *found = NULL;
    for (GList *l = tracers; l; l = l->next)
        if (!found && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") == 0)
            found = GST_TRACER(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

/* Objects of the type made since tracking began that are not gone yet:
 * live is brought up to the tracer's last checkpoint and its size returned.
 * An object made before (an earlier test's pipeline that a teardown thread
 * is still finalising) is not counted when it goes. (The tracer's list of
 * live objects would take references of objects that other threads are
 * finalising.) */
int made_and_not_gone(GstTracer *tracer, const char *type_name, std::set<std::string> &live)
{
    GstStructure *info = NULL;
    g_signal_emit_by_name(tracer, "activity-get-checkpoint", &info);
    for (const char *field : {"objects-created-list", "objects-removed-list"}) {
        const GValue *list = info ? gst_structure_get_value(info, field) : NULL;
        for (guint i = 0; list && i < gst_value_list_get_size(list); i++) {
            const GstStructure *object = gst_value_get_structure(gst_value_list_get_value(list, i));
            if (g_strcmp0(gst_structure_get_string(object, "type-name"), type_name) != 0)
                continue;
            const char *address = gst_structure_get_string(object, "address");
            if (field[8] == 'c')
                live.insert(address ? address : "");
            else
                live.erase(address ? address : "");
        }
    }
    if (info)
        gst_structure_free(info);
    return static_cast<int>(live.size());
}

/* One encoded access unit and the I420 picture it was made from. */
struct EncodedFrame {
    std::vector<uint8_t> unit;
    std::vector<uint8_t> source;
};

std::vector<std::vector<uint8_t>> pull_all(GstElement *pipeline, const char *name)
{
    std::vector<std::vector<uint8_t>> out;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    return out;
}

/* A moving ball encoded with x264 (no B-frames, one access unit per
 * picture), with the raw source pictures beside the units. */
std::vector<EncodedFrame> encode_h264(int width, int height, int count)
{
    gchar *description = g_strdup_printf(
        "videotestsrc pattern=ball num-buffers=%d ! video/x-raw,format=I420,width=%d,height=%d,framerate=30/1 ! "
        "tee name=t t. ! queue ! appsink name=raw sync=false "
        "t. ! queue ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=30 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=enc sync=false",
        count, width, height);
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    g_free(description);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (pipeline == NULL)
        return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto raw = pull_all(pipeline, "raw");
    auto enc = pull_all(pipeline, "enc");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    EXPECT_EQ(raw.size(), enc.size());
    std::vector<EncodedFrame> frames;
    for (size_t i = 0; i < raw.size() && i < enc.size(); i++)
        frames.push_back({std::move(enc[i]), std::move(raw[i])});
    return frames;
}

/* Stream frames that record when they are released. */
struct Feed {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bool> released;
    int releases = 0;

    struct Owned {
        Feed *feed;
        size_t index;
        std::vector<uint8_t> bytes;
    };

    static void release(TavroStreamFrame *frame)
    {
        auto *owned = static_cast<Owned *>(frame->owner);
        {
            std::lock_guard<std::mutex> lock(owned->feed->mutex);
            if (owned->index < owned->feed->released.size())
                owned->feed->released[owned->index] = true;
            owned->feed->releases++;
            owned->feed->cv.notify_all();
        }
        delete owned;
        g_free(frame);
    }

    TavroStreamFrame *make(size_t index, std::vector<uint8_t> bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (released.size() <= index)
                released.resize(index + 1, false);
        }
        auto *owned = new Owned{this, index, std::move(bytes)};
        auto *frame = g_new0(TavroStreamFrame, 1);
        frame->data = owned->bytes.data();
        frame->size = static_cast<uint32_t>(owned->bytes.size());
        frame->owner = owned;
        frame->release = release;
        return frame;
    }

    /* The oldest frame still held: the one a just-pulled decoded frame came
     * from, since older ones are dropped when a newer one is handed out. */
    size_t oldest_held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < released.size(); i++)
            if (!released[i])
                return i;
        return released.size();
    }

    /* Waits until at most `held` frames of `made` are still held. */
    bool wait_held_at_most(int made, int held)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return made - releases <= held; });
    }

    /* Frames may be released on a GStreamer thread shortly after the
     * player goes, when its last reference went inside a frame
     * announcement. */
    bool wait_released(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return releases >= count; });
        EXPECT_EQ(releases, count);
        return all;
    }
};

/* Counts "new-sample" signals, which arrive on GStreamer threads. */
struct SampleWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    int samples = 0;

    static void on_sample(SampleWaiter *self)
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->samples++;
        self->cv.notify_all();
    }

    bool wait_beyond(int seen, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return samples > seen; });
    }

    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
};

double luma_psnr(const TavroDecodedFrame *frame, const std::vector<uint8_t> &source, int width, int height)
{
    double squared = 0;
    for (int y = 0; y < height; y++) {
        const uint8_t *decoded = frame->data + frame->offset[0] + static_cast<int64_t>(y) * frame->stride[0];
        const uint8_t *original = source.data() + static_cast<size_t>(y) * GST_ROUND_UP_4(width);
        for (int x = 0; x < width; x++) {
            double d = static_cast<double>(decoded[x]) - original[x];
            squared += d * d;
        }
    }
    double mse = squared / (static_cast<double>(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

/* Feeds the stream one unit at a time and pulls what the player hands out;
 * returns how many frames came out, each checked for size and pixels. */
int play_and_check(TavroVideoPlayer *player, SampleWaiter &waiter, Feed &feed,
                   const std::vector<EncodedFrame> &frames, size_t first_index, int width, int height)
{
    int pulled = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        int seen = waiter.count();
        EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(first_index + i, frames[i].unit)), 1);
        if (!waiter.wait_beyond(seen, std::chrono::seconds(2)))
            continue;
        TavroDecodedFrame *out = tavro_video_player_handle_stream_data(player);
        if (out == NULL)
            continue; /* the sample was counted after the signal: the next one brings it */
        size_t index = feed.oldest_held() - first_index;
        EXPECT_EQ(out->width, width);
        EXPECT_EQ(out->height, height);
        EXPECT_EQ(out->format, static_cast<uint32_t>(TAVRO_FRAME_FORMAT_I420));
        EXPECT_GE(out->stride[0], width);
        EXPECT_GE(out->size, static_cast<int64_t>(width) * height * 3 / 2);
        EXPECT_LT(index, frames.size());
        if (index < frames.size()) {
            EXPECT_GT(luma_psnr(out, frames[index].source, width, height), 30.0) << "frame " << index;
        }
        out->release(out);
        pulled++;
    }
    return pulled;
}

class GstVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tavro_platform_gst_init(); }
};

TEST_F(GstVideo, StartUpMakesThePipelineElementsAvailableAndNamesMissingPlugins)
{
    for (const char *name : {"playbin", "appsrc", "appsink", "parsebin", "h264parse"}) {
        GstElement *element = gst_element_factory_make(name, NULL);
        EXPECT_NE(element, nullptr) << name;
        if (element)
            gst_object_unref(gst_object_ref_sink(element));
    }
    LogCapture log;
    /* "videoconvert" is an element of the merged plugin "videoconvertscale" */
    const char *names[] = {"coreelements", "videoconvert", "no-such-plugin"};
    EXPECT_EQ(tavro_gst_find_plugins(names, 3), 1u);
    EXPECT_TRUE(log.contains("no-such-plugin"));
    EXPECT_FALSE(log.contains("videoconvert"));
}

bool gst_inspect_finds(const char *element)
{
    gchar *argv[] = {const_cast<gchar *>("gst-inspect-1.0"), const_cast<gchar *>(element), NULL};
    gint status = -1;
    if (!g_spawn_sync(NULL, argv, NULL,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      NULL, NULL, NULL, NULL, &status, NULL))
        return false;
    return g_spawn_check_wait_status(status, NULL);
}

TEST_F(GstVideo, DecodableCodecsMatchTheInstalledDecoders)
{
    /* VP9 and H.265 are offered only with a hardware decoder */
    struct Case {
        int codec;
        std::vector<const char *> decoders;
    } cases[] = {
        {TAVRO_VIDEO_CODEC_TYPE_MJPEG, {"jpegdec", "avdec_mjpeg"}},
        {TAVRO_VIDEO_CODEC_TYPE_VP8, {"vp8dec", "avdec_vp8"}},
        {TAVRO_VIDEO_CODEC_TYPE_H264, {"avdec_h264", "openh264dec"}},
        {TAVRO_VIDEO_CODEC_TYPE_VP9, {"vaapivp9dec"}},
        {TAVRO_VIDEO_CODEC_TYPE_H265, {"vaapih265dec"}},
        {0, {}},
        {6, {}},
    };
    for (const Case &c : cases) {
        bool present = false;
        for (const char *name : c.decoders)
            present = present || gst_inspect_finds(name);
        EXPECT_EQ(tavro_video_decoder_gst_support_codec(c.codec), present ? 1 : 0) << "codec " << c.codec;
        EXPECT_EQ(tavro_video_decoder_type_support_codec(c.codec, 0), present ? 1 : 0) << "codec " << c.codec;
    }
    EXPECT_EQ(tavro_video_decoder_gst_new(0, 16, 16), nullptr);
    EXPECT_EQ(tavro_video_decoder_gst_new(6, 16, 16), nullptr);
}

TEST_F(GstVideo, PlayerDecodesH264AndRecreatesTheDecoderOnANewSize)
{
    Feed feed;
    SampleWaiter waiter;
    TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
    g_signal_connect_swapped(player, "new-sample", G_CALLBACK(SampleWaiter::on_sample), &waiter);

    struct Size {
        int width, height;
    } sizes[] = {{320, 240}, {176, 144}};
    size_t index = 0;
    for (const Size &size : sizes) {
        auto frames = encode_h264(size.width, size.height, 20);
        ASSERT_EQ(frames.size(), 20u);
        ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, size.width, size.height, 0), 1);
        gboolean first = TRUE;
        g_object_get(player, "first-frame-decoded", &first, NULL);
        EXPECT_FALSE(first);
        EXPECT_GT(play_and_check(player, waiter, feed, frames, index, size.width, size.height), 0)
            << size.width << "x" << size.height;
        g_object_get(player, "first-frame-decoded", &first, NULL);
        EXPECT_TRUE(first);
        index += frames.size();
    }
    g_object_unref(player);
    EXPECT_TRUE(feed.wait_released(static_cast<int>(index))) << "every queued frame released once";
}

TEST_F(GstVideo, BadInputIsSurvivedAndAValidStreamDecodesAfterIt)
{
    auto frames = encode_h264(160, 120, 10);
    ASSERT_EQ(frames.size(), 10u);
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> truncated(frames[0].unit.begin(), frames[0].unit.begin() + frames[0].unit.size() / 3);
    std::vector<uint8_t> start_code_only = {0, 0, 0, 1};
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"garbage", garbage},
        {"truncated access unit", truncated},
        {"start code only", start_code_only},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        Feed feed;
        SampleWaiter waiter;
        TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
        g_signal_connect_swapped(player, "new-sample", G_CALLBACK(SampleWaiter::on_sample), &waiter);
        ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 160, 120, 0), 1);
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(i, c.bytes)), 1) << c.name;
        EXPECT_EQ(tavro_video_player_handle_stream_data(player), nullptr) << c.name;
        /* the stream goes on from its key frame */
        EXPECT_GT(play_and_check(player, waiter, feed, frames, 5, 160, 120), 0) << c.name;
        g_object_unref(player);
        EXPECT_TRUE(feed.wait_released(15)) << c.name;
    }
}

TEST_F(GstVideo, DestroyWhileDecodingReleasesEveryFrame)
{
    auto frames = encode_h264(320, 240, 30);
    ASSERT_EQ(frames.size(), 30u);
    Feed feed;
    TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
    ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 320, 240, 0), 1);
    for (size_t i = 0; i < frames.size(); i++)
        tavro_video_player_queue_frame(player, feed.make(i, frames[i].unit));
    /* a frame handed out may outlive the player */
    TavroDecodedFrame *held = tavro_video_player_handle_stream_data(player);
    g_object_unref(player);
    if (held)
        held->release(held);
    EXPECT_TRUE(feed.wait_released(static_cast<int>(frames.size())));
}

TEST_F(GstVideo, StoppedDecoderHandsNothingOutAndResetReplacesIt)
{
    auto frames = encode_h264(160, 120, 10);
    ASSERT_EQ(frames.size(), 10u);
    Feed feed;
    SampleWaiter waiter;
    TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
    g_signal_connect_swapped(player, "new-sample", G_CALLBACK(SampleWaiter::on_sample), &waiter);
    ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 160, 120, 0), 1);
    tavro_video_player_stop(player);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(i, frames[i].unit)), 1);
    EXPECT_FALSE(waiter.wait_beyond(0, std::chrono::seconds(1))) << "stopped: the sink drops every picture";
    EXPECT_EQ(tavro_video_player_handle_stream_data(player), nullptr);

    /* reset drops the GStreamer decoder; the next frame makes and starts a new one */
    tavro_video_player_reset(player);
    EXPECT_EQ(tavro_video_player_get_decoding_length(player), 0);
    EXPECT_GT(play_and_check(player, waiter, feed, frames, frames.size(), 160, 120), 0);
    g_object_unref(player);
    EXPECT_TRUE(feed.wait_released(static_cast<int>(2 * frames.size())));
}

/* A stream created again at each new size, then closed: every pipeline it
 * had is gone. */
TEST_F(GstVideo, RecreatedAndClosedStreamsLeaveNoPipeline)
{
    GstTracer *tracer = leak_tracer();
    ASSERT_NE(tracer, nullptr) << "GST_TRACERS=leaks";
    g_signal_emit_by_name(tracer, "activity-start-tracking");
    const int rounds = 12;
    auto frames = encode_h264(160, 120, 5);
    ASSERT_EQ(frames.size(), 5u);
    Feed feed;
    TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
    int queued = 0;
    std::set<std::string> live;
    for (int i = 0; i < rounds; i++) {
        /* a new size each time: the decoder and its pipeline are made again */
        ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 160 + 2 * i, 120, 0), 1);
        for (const auto &frame : frames)
            tavro_video_player_queue_frame(player, feed.make(queued++, frame.unit));
        EXPECT_LE(made_and_not_gone(tracer, "GstPlayBin", live), 1) << "round " << i;
    }
    g_object_unref(player);
    EXPECT_TRUE(feed.wait_released(queued));
    EXPECT_EQ(made_and_not_gone(tracer, "GstPlayBin", live), 0) << "after the close";
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    gst_object_unref(tracer);
}

/* A stream whose pictures never come out must not hold its frames without
 * end: the pending records and the frames waiting in the source are
 * bounded, whatever keeps the pictures back. */
TEST_F(GstVideo, AStreamWithoutOutputHoldsABoundedNumberOfFrames)
{
    constexpr int kFrames = 800;
    auto frames = encode_h264(160, 120, kFrames);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    std::vector<uint8_t> garbage(2048);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    struct Case {
        const char *name;
        bool garbage;
        bool stopped;
        int max_held; /* pending records, plus what the pipeline itself may hold */
    } cases[] = {
        {"undecodable units", true, false, 100},
        {"a stopped decoder, whose sink drops every picture", false, true, 100},
        {"a consumer that never pulls", false, false, 300 + 100 + 40},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Feed feed;
        TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
        ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 160, 120, 0), 1);
        if (c.stopped)
            tavro_video_player_stop(player);
        for (int i = 0; i < kFrames; i++)
            EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(i, c.garbage ? garbage : frames[i].unit)), 1)
                << c.name;
        EXPECT_LE(tavro_video_player_get_decoding_length(player), 100) << c.name;
        EXPECT_TRUE(feed.wait_held_at_most(kFrames, c.max_held)) << c.name;
        EXPECT_TRUE(log.contains("frames pending without a picture, dropping the oldest")) << c.name;
        if (!c.garbage && !c.stopped) {
            EXPECT_TRUE(log.contains("300 frames wait for the pipeline, dropping this one")) << c.name;
        }
        g_object_unref(player);
        EXPECT_TRUE(feed.wait_released(kFrames)) << c.name;
    }
}

/* The relay's decoder hands the H.264 stream out parsed, one access unit a
 * frame, undecoded; it survives bad input and comes back after a stop. */
TEST_F(GstVideo, DemuxDecoderHandsOutTheAccessUnitsItWasGiven)
{
    auto frames = encode_h264(160, 120, 12);
    ASSERT_EQ(frames.size(), 12u);
    Feed feed;
    SampleWaiter waiter;
    TavroVideoDecoder *demux = tavro_video_decoder_gstdemux_new();
    ASSERT_NE(demux, nullptr);
    g_signal_connect_swapped(demux, "new-sample", G_CALLBACK(SampleWaiter::on_sample), &waiter);
    tavro_video_decoder_mark(demux, 1);
    std::vector<uint8_t> garbage(1024, 0x5A);
    EXPECT_EQ(tavro_video_decoder_queue_frame(demux, feed.make(0, garbage)), 1);
    EXPECT_EQ(tavro_video_decoder_queue_frame(demux, feed.make(1, {})), 1) << "an empty unit is consumed";
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    int pulled = 0;
    /* the parser sees where a unit ends when the next one begins: the last
     * unit stays behind */
    const int expected = static_cast<int>(frames.size()) - 1;
    for (size_t i = 0; i < frames.size(); i++) {
        if (static_cast<int>(i) < expected)
            in.insert(in.end(), frames[i].unit.begin(), frames[i].unit.end());
        EXPECT_EQ(tavro_video_decoder_queue_frame(demux, feed.make(2 + i, frames[i].unit)), 1);
    }
    while (pulled < expected && waiter.wait_beyond(pulled, std::chrono::seconds(5))) {
        while (TavroDecodedFrame *frame = tavro_video_decoder_handle_stream_data(demux)) {
            EXPECT_EQ(frame->format, static_cast<uint32_t>(TAVRO_FRAME_FORMAT_UNKNOWN));
            EXPECT_EQ(frame->width, 0);
            EXPECT_TRUE(frame->size > 4 && frame->data[0] == 0 && frame->data[1] == 0 &&
                        (frame->data[2] == 1 || (frame->data[2] == 0 && frame->data[3] == 1)))
                << "a byte stream unit";
            out.insert(out.end(), frame->data, frame->data + frame->size);
            frame->release(frame);
            pulled++;
        }
    }
    EXPECT_EQ(pulled, expected) << "one frame per access unit";
    /* the parser may rewrite start codes; the pictures stay */
    auto slices = [](const std::vector<uint8_t> &bytes) {
        int n = 0;
        for (size_t i = 0; i + 3 < bytes.size(); i++)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 &&
                ((bytes[i + 3] & 0x1F) == 1 || (bytes[i + 3] & 0x1F) == 5))
                n++;
        return n;
    };
    EXPECT_EQ(slices(out), slices(in)) << "the slices of the units given";
    EXPECT_EQ(tavro_video_decoder_handle_stream_data(demux), nullptr);

    /* stopped: the pipeline goes; the next unit makes a new one */
    tavro_video_decoder_mark(demux, 0);
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(demux), 0);
    int seen = waiter.count();
    EXPECT_EQ(tavro_video_decoder_queue_frame(demux, feed.make(100, frames[0].unit)), 1);
    EXPECT_EQ(tavro_video_decoder_queue_frame(demux, feed.make(101, frames[1].unit)), 1);
    EXPECT_TRUE(waiter.wait_beyond(seen));
    g_object_unref(demux);
    EXPECT_TRUE(feed.wait_released(static_cast<int>(frames.size()) + 4));
}

/* Runs ffprobe on the bytes written to a file; returns its output. */
std::string ffprobe(const std::vector<uint8_t> &bytes, const char *entries, bool count_frames)
{
    gchar *path = NULL;
    gint fd = g_file_open_tmp("tavro-fmp4-XXXXXX.mp4", &path, NULL);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return "";
    close(fd);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::vector<gchar *> argv = {const_cast<gchar *>("ffprobe"), const_cast<gchar *>("-v"),
                                 const_cast<gchar *>("error")};
    if (count_frames)
        argv.push_back(const_cast<gchar *>("-count_frames"));
    argv.insert(argv.end(), {const_cast<gchar *>("-show_entries"), const_cast<gchar *>(entries),
                             const_cast<gchar *>("-of"), const_cast<gchar *>("default=nw=1"), path, NULL});
    gchar *out = NULL;
    gint status = -1;
    EXPECT_TRUE(g_spawn_sync(NULL, argv.data(), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out, NULL, &status, NULL));
    std::string text = out ? out : "";
    g_free(out);
    g_unlink(path);
    g_free(path);
    return text;
}

bool starts_mp4(const TavroDecodedFrame *frame)
{
    return frame->size > 8 && memcmp(frame->data + 4, "ftyp", 4) == 0;
}

/* Pulls every chunk waiting and appends it to stream. */
int pull_chunks(TavroVideoDecoder *decoder, std::vector<uint8_t> &stream, bool *first_starts_mp4 = nullptr)
{
    int n = 0;
    while (TavroDecodedFrame *out = tavro_video_decoder_handle_stream_data(decoder)) {
        EXPECT_EQ(out->format, static_cast<uint32_t>(TAVRO_FRAME_FORMAT_FMP4));
        if (n == 0 && first_starts_mp4)
            *first_starts_mp4 = starts_mp4(out);
        stream.insert(stream.end(), out->data, out->data + out->size);
        out->release(out);
        n++;
    }
    return n;
}

TEST_F(GstVideo, PlayerMuxesH264IntoAFragmentedMp4ThatFfprobeReads)
{
    auto frames = encode_h264(320, 240, 20);
    ASSERT_EQ(frames.size(), 20u);
    Feed feed;
    LogCapture log;
    TavroVideoPlayer *player = tavro_video_player_new(5, FALSE);
    ASSERT_EQ(tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, 320, 240, 0), 1);
    /* a frame without parameter sets cannot start the stream */
    EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(0, frames[1].unit)), 1);
    EXPECT_EQ(tavro_video_player_handle_stream_data(player), nullptr);
    EXPECT_TRUE(log.contains("cannot get sps pps"));

    std::vector<uint8_t> stream;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(tavro_video_player_queue_frame(player, feed.make(i + 1, frames[i].unit)), 1);
        TavroDecodedFrame *out = tavro_video_player_handle_stream_data(player);
        ASSERT_NE(out, nullptr) << "one chunk per frame";
        EXPECT_EQ(out->format, static_cast<uint32_t>(TAVRO_FRAME_FORMAT_FMP4));
        EXPECT_EQ(out->width, 320);
        EXPECT_EQ(starts_mp4(out), i == 0) << "frame " << i;
        stream.insert(stream.end(), out->data, out->data + out->size);
        out->release(out);
    }
    std::string probe = ffprobe(stream, "stream=codec_name,width,height,nb_read_frames", true);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=20"), std::string::npos) << probe;
    g_object_unref(player);
    EXPECT_TRUE(feed.wait_released(21));
}

struct FakeClock {
    gint64 now = 1000000;
    static gint64 read(gpointer data) { return static_cast<FakeClock *>(data)->now; }
};

TEST_F(GstVideo, MuxedTimestampsFollowTheClockAndARestartWritesANewHeader)
{
    auto frames = encode_h264(160, 120, 6);
    ASSERT_EQ(frames.size(), 6u);
    Feed feed;
    FakeClock clock;
    TavroVideoDecoder *decoder = tavro_video_decoder_ffmux_new(TAVRO_VIDEO_CODEC_TYPE_H264, 160, 120);
    tavro_video_decoder_ffmux_set_clock(decoder, FakeClock::read, &clock);
    tavro_video_decoder_mark(decoder, 1);

    /* Gap since the previous frame -> the timestamp written: +gap ms, 1 ms
     * for no gap, 40 ms for 201 ms or more. Each frame is a fragment of
     * its own, one millisecond long, and a demuxer starts a fragment where
     * the previous sample ended: the time read back is the previous
     * frame's timestamp plus 1 ms. */
    struct Step {
        gint64 gap_ms;
        int written_ms;
        const char *pts_time;
    } steps[] = {{0, 0, "pts_time=0.000000"},    {33, 33, "pts_time=0.001000"}, {250, 73, "pts_time=0.034000"},
                 {0, 74, "pts_time=0.074000"},   {5, 79, "pts_time=0.075000"},  {201, 119, "pts_time=0.080000"}};
    std::vector<uint8_t> stream;
    size_t index = 0;
    for (const Step &step : steps) {
        clock.now += step.gap_ms * 1000;
        tavro_video_decoder_queue_frame(decoder, feed.make(index, frames[index].unit));
        index++;
    }
    bool header = false;
    EXPECT_EQ(pull_chunks(decoder, stream, &header), 6);
    EXPECT_TRUE(header);
    std::string probe = ffprobe(stream, "packet=pts_time", false);
    std::istringstream lines(probe);
    std::string line;
    for (const Step &step : steps) {
        std::getline(lines, line);
        EXPECT_EQ(line, step.pts_time) << "after a gap of " << step.gap_ms << " ms, written at " << step.written_ms;
    }

    /* stop drops the waiting chunks; a new start writes a new header */
    tavro_video_decoder_queue_frame(decoder, feed.make(index, frames[1].unit));
    index++;
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(decoder), 1);
    tavro_video_decoder_mark(decoder, 0);
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(decoder), 0);
    tavro_video_decoder_mark(decoder, 1);
    tavro_video_decoder_queue_frame(decoder, feed.make(index, frames[0].unit));
    index++;
    stream.clear();
    EXPECT_EQ(pull_chunks(decoder, stream, &header), 1);
    EXPECT_TRUE(header) << "a new stream starts with its header";

    /* over 1000 chunks waiting, frames are dropped */
    for (int i = 0; i < 1002; i++) {
        tavro_video_decoder_queue_frame(decoder, feed.make(index, frames[1 + i % 5].unit));
        index++;
    }
    EXPECT_EQ(tavro_video_decoder_get_decoding_queue_length(decoder), 1001);
    g_object_unref(decoder);
    EXPECT_TRUE(feed.wait_released(static_cast<int>(index)));
}

} // namespace
