/* The GStreamer playback engine with its sink replaced through
 * TAVRO_GST_AUDIOSINK by a fakesink: the stream reaches the sink whole and
 * at its frequency, the speed-up and rebuild thresholds, dropping while the
 * source is full, volume and mute. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "tavro-audio-codec.h"
#include "tavro-audio-playback.h"
#include "tavro-gstaudio-playback.h"
#include "tavro-test-host-audio.h"
#include "test-time.h"

namespace {

using namespace tavro::testhost;
using namespace std::chrono_literals;

constexpr char kFakeSink[] =
    "appsrc is-live=1 max-bytes=128000 do-timestamp=0 format=time "
    "caps=\"audio/x-raw,format=S16LE,channels=2,rate=48000,layout=interleaved\" name=appsrc ! audioconvert ! "
    "volume name=audiovol ! fakesink name=audiosink sync=false signal-handoffs=true";

struct SinkTap {
    std::mutex mu;
    Bytes data;
    void add(GstBuffer *buffer)
    {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        std::lock_guard<std::mutex> lock(mu);
        data.insert(data.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mu);
        return data.size();
    }
};

class GstPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_setenv("TAVRO_GST_AUDIOSINK", kFakeSink, TRUE);
        engine_ = tavro_audio_playback_new(TRUE, 3);
        ASSERT_NE(engine_, nullptr);
        block_ = pcm_bytes(sine(kFrame, 1000, 3000));
    }
    void TearDown() override
    {
        g_object_unref(engine_);
        g_unsetenv("TAVRO_GST_AUDIOSINK");
    }
    void start()
    {
        tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 2, 48000);
        GstElement *pipeline = tavro_gstaudio_playback_get_pipeline(engine_);
        ASSERT_NE(pipeline, nullptr);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "audiosink");
        g_signal_connect_swapped(sink, "handoff",
                                 G_CALLBACK(+[](SinkTap *tap, GstBuffer *buffer) { tap->add(buffer); }), &tap_);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    void queue(const Bytes &pcm, double speed = 1.5, int buffer_ms = 500)
    {
        tavro_audio_playback_queue_data(engine_, static_cast<guint32>(pcm.size()), 0, 0, 0, pcm.data(), speed,
                                        buffer_ms);
    }
    TavroGstaudioPlaybackState state() { return tavro_gstaudio_playback_get_state(engine_); }

    TavroAudioPlayback *engine_ = nullptr;
    Bytes block_;
    SinkTap tap_;
};

TEST_F(GstPlaybackTest, StreamReachesTheSinkWholeAndAtItsFrequency)
{
    EXPECT_FALSE(tavro_audio_playback_check_ready(engine_));
    start();
    EXPECT_TRUE(tavro_audio_playback_check_ready(engine_));
    size_t handed = 0;
    tavro_audio_playback_set_data_handler(engine_, &handed, [](gpointer d, const guint8 *, gsize len) {
        *static_cast<size_t *>(d) += len;
    });
    Pcm signal = sine(kFrame * 100, 1000, 5000);
    Bytes all = pcm_bytes(signal);
    /* At speed 1: a machine too busy to drain the speed changer in time
     * would otherwise start the speed-up (its own test is below), which
     * rightly plays fewer bytes. */
    for (size_t off = 0; off < all.size(); off += kFrameBytes) {
        queue(Bytes(all.begin() + off, all.begin() + off + kFrameBytes), 1.0);
        std::this_thread::sleep_for(1ms); /* paced like a live source */
    }
    /* Everything queued is played: nothing dropped, the sink never starved
     * of what was given. */
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(5s);
    while (tap_.size() < all.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(tap_.size(), all.size());
    EXPECT_FALSE(state().dropping);
    std::lock_guard<std::mutex> lock(tap_.mu);
    Pcm played = bytes_pcm(tap_.data.data(), tap_.data.size());
    EXPECT_NEAR(dominant_frequency(played), 1000, 20);
    EXPECT_NEAR(rms(played), 5000 / std::sqrt(2.0), 300);
    tavro_audio_playback_set_data_handler(engine_, nullptr, nullptr);
    EXPECT_GT(handed, 0u);
}

TEST_F(GstPlaybackTest, SpeedUpStartsAtTheBufferTime)
{
    /* No pipeline (the description does not parse): the speed changer
     * alone holds every block. */
    g_setenv("TAVRO_GST_AUDIOSINK", "no-such-element name=appsrc", TRUE);
    tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 2, 48000);
    EXPECT_FALSE(tavro_audio_playback_check_ready(engine_));
    /* 500 ms = 24000 frames: a block finding 23520 does not switch, the one
     * finding 24000 switches to 1.5. */
    for (int i = 0; i < 50; i++)
        queue(block_);
    EXPECT_FALSE(state().accelerating);
    EXPECT_EQ(state().frames_waiting, 24000);
    queue(block_);
    EXPECT_TRUE(state().accelerating);
    EXPECT_FLOAT_EQ(state().speed, 1.5f);
}

TEST_F(GstPlaybackTest, FiveSecondsWaitingDiscardsTheBlockAndReopens)
{
    g_setenv("TAVRO_GST_AUDIOSINK", "no-such-element name=appsrc", TRUE);
    tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 2, 48000);
    Bytes big = pcm_bytes(sine(kFrame * 100, 1000, 3000)); /* 48000 frames a call */
    for (int i = 0; i < 5; i++)
        queue(big, 1.0, 100000);
    ASSERT_EQ(state().frames_waiting, 240000);
    queue(big, 1.0, 100000); /* finds 240000 waiting: discarded */
    EXPECT_EQ(state().frames_waiting, 240000);
}

TEST_F(GstPlaybackTest, VolumeAndMuteReachTheVolumeElement)
{
    guint16 half[1] = {48830 / 2};
    tavro_audio_playback_mute_changed(engine_, 1); /* before any pipeline: remembered */
    start();
    EXPECT_EQ(state().mute, 1);
    GstElement *pipeline = tavro_gstaudio_playback_get_pipeline(engine_);
    GstElement *vol = gst_bin_get_by_name(GST_BIN(pipeline), "audiovol");
    gboolean muted = FALSE;
    g_object_get(vol, "mute", &muted, NULL);
    EXPECT_TRUE(muted);
    tavro_audio_playback_mute_changed(engine_, 0);
    g_object_get(vol, "mute", &muted, NULL);
    EXPECT_FALSE(muted);
    tavro_audio_playback_volume_changed(engine_, half, 1);
    EXPECT_NEAR(state().volume, 0.5, 0.001);
    double linear = 0;
    g_object_get(vol, "volume", &linear, NULL);
    EXPECT_NEAR(linear, 0.125, 0.001); /* cubic 0.5 */
    guint16 over[1] = {60000};
    tavro_audio_playback_volume_changed(engine_, over, 1);
    EXPECT_DOUBLE_EQ(state().volume, 1.0);
    gst_object_unref(vol);
    gst_object_unref(pipeline);
}

TEST_F(GstPlaybackTest, EnoughDataDropsUntilNeedData)
{
    start();
    GstElement *pipeline = tavro_gstaudio_playback_get_pipeline(engine_);
    /* In READY the source's streaming thread has ended and asks for
     * nothing itself: only the signals emitted here reach the back end. */
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "appsrc");
    g_signal_emit_by_name(src, "enough-data");
    EXPECT_TRUE(state().dropping);
    int before = state().frames_waiting;
    queue(block_);
    EXPECT_EQ(state().frames_waiting, before);
    g_signal_emit_by_name(src, "need-data", 4096u);
    EXPECT_FALSE(state().dropping);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

} // namespace
