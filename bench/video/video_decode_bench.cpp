/* Decode rate of one 1080p H.264 stream (the test host's moving picture,
 * encoded once with x264) through the client's video player, pulled frame
 * by frame as the front end pulls them, against the plain GStreamer
 * pipeline that gst-launch-1.0 would run on the same stream:
 *   filesrc location=F ! h264parse ! avdec_h264 ! fakesink sync=false
 * parsed and run to its end in this process. Prints frames/s of both and
 * their ratio. */
#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench-ratio.h"
#include "tavro-media-init.h"
#include "tavro-test-host-video.h"
#include "tavro-video-player.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro::testhost::Bytes;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFrames = 240;
/* frames queued ahead of the last picture handed out, as a live stream
 * keeps the decoder busy without piling up */
constexpr uint32_t kInFlight = 24;
/* A decoder keeps a few pictures back until more input (or the end of the
 * stream) comes: the player gets units beyond the timed ones. */
constexpr uint32_t kExtra = 32;

struct Stream {
    std::vector<Bytes> units; /* unit i holds picture i + 1 */
    std::string file;         /* the first kFrames units as one Annex B file */
};

const Stream &stream()
{
    static Stream s = [] {
        Stream out;
        tavro::testhost::StreamEncoder encoder(tavro::testhost::kCodecH264, kWidth, kHeight, 60);
        for (uint32_t n = 1; n <= kFrames + kExtra; n++)
            out.units.push_back(encoder.encode(tavro::testhost::test_picture_i420(kWidth, kHeight, n)));
        gchar *path = nullptr;
        gint fd = g_file_open_tmp("tavro-bench-XXXXXX.h264", &path, nullptr);
        if (fd >= 0)
            close(fd);
        std::ofstream file(path, std::ios::binary);
        for (uint32_t i = 0; i < kFrames; i++)
            file.write(reinterpret_cast<const char *>(out.units[i].data()),
                       static_cast<std::streamsize>(out.units[i].size()));
        out.file = path;
        g_free(path);
        return out;
    }();
    return s;
}

/* What the player's "new-sample" wakes. */
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t samples = 0;

    static void on_sample(Signal *self)
    {
        std::lock_guard<std::mutex> lock(self->mu);
        self->samples++;
        self->cv.notify_all();
    }
};

void release_unit(TavroStreamFrame *frame)
{
    g_free(frame);
}

/* Picture number of a decoded I420 frame. */
uint32_t picture_of(const TavroDecodedFrame *frame)
{
    if (frame->data == nullptr || frame->format != TAVRO_FRAME_FORMAT_I420)
        return 0;
    return tavro::testhost::test_picture_number(frame->data + frame->offset[0],
                                                static_cast<uint32_t>(frame->stride[0]));
}

void BM_TavroPlayer(benchmark::State &state)
{
    const Stream &s = stream();
    tavro_platform_gst_init();
    uint64_t handed_out = 0;
    for (auto _ : state) {
        Signal signal;
        TavroVideoPlayer *player = tavro_video_player_new(0, FALSE);
        g_signal_connect_swapped(player, "new-sample", G_CALLBACK(Signal::on_sample), &signal);
        tavro_video_player_start(player, TAVRO_VIDEO_CODEC_TYPE_H264, kWidth, kHeight, 0);
        auto start = Clock::now();
        uint32_t next = 0, last = 0;
        uint64_t seen = 0;
        bool stalled = false;
        while (last < kFrames && !stalled) {
            while (next < kFrames + kExtra && next < last + kInFlight) {
                auto *frame = g_new0(TavroStreamFrame, 1);
                frame->data = const_cast<uint8_t *>(s.units[next].data());
                frame->size = static_cast<uint32_t>(s.units[next].size());
                frame->release = release_unit;
                tavro_video_player_queue_frame(player, frame);
                next++;
            }
            {
                std::unique_lock<std::mutex> lock(signal.mu);
                stalled = !signal.cv.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return signal.samples > seen; });
                seen = signal.samples;
            }
            while (TavroDecodedFrame *frame = tavro_video_player_handle_stream_data(player)) {
                uint32_t n = picture_of(frame);
                if (n > last)
                    last = n;
                handed_out++;
                frame->release(frame);
            }
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        g_object_unref(player);
        if (stalled) {
            state.SkipWithError("the player stopped handing out pictures");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                               benchmark::Counter::kIsRate);
    state.counters["handed_out"] = static_cast<double>(handed_out) / static_cast<double>(state.iterations());
}

void BM_GstLaunchAvdec(benchmark::State &state)
{
    const Stream &s = stream();
    gst_init(nullptr, nullptr);
    for (auto _ : state) {
        std::string description = "filesrc location=" + s.file + " ! h264parse ! avdec_h264 ! fakesink sync=false";
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            state.SkipWithError(error->message);
            g_error_free(error);
            break;
        }
        auto start = Clock::now();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (!ok) {
            state.SkipWithError("the pipeline did not reach its end");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TavroPlayer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GstLaunchAvdec)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"fps"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.first("BM_TavroPlayer");
    const double anchor = reporter.first("BM_GstLaunchAvdec");
    std::printf("\n%-34s %12s %12s %8s\n", "1080p H.264, frames/s", "tavro player", "gst avdec", "ratio");
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "decode (goal: ratio >= 0.9)", ours, anchor,
                anchor > 0 ? ours / anchor : 0.0);
    if (!stream().file.empty())
        g_unlink(stream().file.c_str());
    benchmark::Shutdown();
    return 0;
}
