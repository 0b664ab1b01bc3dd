/* Encode rate of 1280x720 camera frames through the camera encoder, JPEG
 * (raw camera encoded with jpegenc) and H.264 (openh264enc), against the
 * plain pipeline gst-launch-1.0 would run with the same elements:
 *   videotestsrc num-buffers=N ! video/x-raw,width=1280,height=720 !
 *     videorate drop-only=true ! videoconvert ! <encoder> ! appsink
 * The camera source is videotestsrc (no camera here) producing as fast as
 * it can; both sinks run without the clock. Ours also hands every frame to
 * a camera port of a session (not connected: the port drops it after its
 * checks). Prints frames/s of both and their ratio. */
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench-ratio.h"
#include "bench-session.h"
#include "tavro-channel.h"
#include "tavro-channel-types.h"
#include "tavro-port-channel.h"
#include "tavro-session-camera.h"
#include "tavro-video-encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both pipelines end after this many buffers, so the two rates rest on the same amount of work.
constexpr int kFrames = 120;

// Shared between the streaming thread, which fills it through the pad probe, and the benchmark
// thread, which waits on cv. mu guards the fields while the stream runs; end is meaningful only
// once eos is set.
struct Run {
    std::mutex mu;
    std::condition_variable cv;
    int frames = 0;
    bool eos = false;
    Clock::time_point first, end;
};

GstPadProbeReturn count(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *run = static_cast<Run *>(data);
    std::lock_guard<std::mutex> g(run->mu);
    // The probe is registered for buffers and downstream events only, so whatever is not a buffer
    // can be read as an event.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        // The clock starts at the first encoded frame, which leaves pipeline start-up out of the
        // measured time.
        if (run->frames++ == 0)
            run->first = Clock::now();
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
        run->eos = true;
        run->end = Clock::now();
        run->cv.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

// Needs an element named "sink" in the pipeline. The probe keeps the bare run pointer, so run must
// outlive the streaming.
void watch_sink(GstElement *pipeline, Run *run)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "sync", FALSE, NULL);
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), count,
                      run, NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
}

// Pipeline hook for the camera encoder: it bounds the source so that end of stream arrives, and
// turns live mode off so frames are not paced to real time.
void limit_source(void *pipeline, void *data)
{
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    g_object_set(src, "num-buffers", kFrames, "is-live", FALSE, NULL);
    gst_object_unref(src);
    watch_sink(GST_ELEMENT(pipeline), static_cast<Run *>(data));
}

/* Seconds from the first encoded frame to the end of the stream. */
double wait_end(Run &run, benchmark::State &state)
{
    std::unique_lock<std::mutex> g(run.mu);
    // The predicate also covers a stream that ended before this call. On timeout the benchmark is
    // marked failed and 0 is returned, because end was never set.
    if (!run.cv.wait_for(g, std::chrono::seconds(120), [&] { return run.eos; })) {
        state.SkipWithError("the stream did not end");
        return 0;
    }
    return std::chrono::duration<double>(run.end - run.first).count();
}

void BM_CameraEncoder(benchmark::State &state)
{
    const int codec = (int)state.range(0);
    gst_init(nullptr, nullptr);
    tavro::bench::BenchSession session(1);
    session.start();
    TavroChannel *port = nullptr;
    session.on_loop([&] { port = tavro_channel_new(session.get(), TAVRO_CHANNEL_TYPE_PORT, 0); });
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    tavro_video_encoder_set_source_factory("videotestsrc");
    int frames = 0;
    for (auto _ : state) {
        Run run;
        // Set again in each round, before the encoder is created, because the hook data points at
        // this round's Run.
        tavro_video_encoder_set_pipeline_hook(limit_source, &run);
        TavroVideoEncoder *e = tavro_create_video_encoder(TAVRO_PORT_CHANNEL(port), codec, "device=/dev/video0",
                                                          "video/x-raw, width=1280, height=720", 0, 0);
        if (e == nullptr) {
            state.SkipWithError("no encoder");
            break;
        }
        tavro_video_encoder_enable_send_frame(e);
        double seconds = wait_end(run, state);
        tavro_destroy_video_encoder(e);
        /* the next encoder starts once this pipeline has stopped */
        while (tavro_port_get_pipeline_stopped_val(TAVRO_PORT_CHANNEL(port)) == 0)
            std::this_thread::yield();
        frames = run.frames;
        // Manual time replaces the measured wall time, so creating and destroying the encoder does
        // not count.
        state.SetIterationTime(seconds);
    }
    // The last Run is gone by now, so the hook must not keep pointing at it.
    tavro_video_encoder_set_pipeline_hook(nullptr, nullptr);
    // kIsRate divides by the summed manual time: three rounds of 120 frames at 0.5 s each give 360
    // / 1.5 = 240 frames/s.
    state.counters["fps"] = benchmark::Counter((double)frames * (double)state.iterations(), benchmark::Counter::kIsRate);
    g_log_set_default_handler(g_log_default_handler, nullptr);
    session.on_loop([&] { g_object_unref(port); });
    session.close();
}

void BM_GstLaunch(benchmark::State &state)
{
    const int codec = (int)state.range(0);
    gst_init(nullptr, nullptr);
    std::string encoder = codec == 3 ? "jpegenc idct-method=1 quality=80"
                                     : "openh264enc multi-thread=8 slice-mode=5 gop-size=30 enable-frame-skip=false "
                                       "complexity=low rate-control=1 qp-min=21 qp-max=45 ! "
                                       "video/x-h264,stream-format=byte-stream,profile=baseline";
    std::string description = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                              " ! video/x-raw,width=1280,height=720 ! videorate drop-only=true ! videoconvert ! " +
                              encoder + " ! appsink name=sink";
    int frames = 0;
    for (auto _ : state) {
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            state.SkipWithError(error->message);
            g_error_free(error);
            break;
        }
        Run run;
        watch_sink(pipeline, &run);
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        // Nothing pulls from this appsink. Without drop, its one-buffer queue would fill and block
        // the stream before its end; the probe sits on the sink pad, so dropped frames are still
        // counted.
        g_object_set(sink, "emit-signals", FALSE, "drop", TRUE, "max-buffers", 1, NULL);
        gst_object_unref(sink);
        // The probe is already attached here, so the first frame cannot slip past it.
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        double seconds = wait_end(run, state);
        // Going to NULL stops the streaming threads, so the frame count below is final and run can
        // leave scope.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        frames = run.frames;
        state.SetIterationTime(seconds);
    }
    state.counters["fps"] = benchmark::Counter((double)frames * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// Argument 3 selects JPEG and 2 H.264, matching the "/3" and "/2" rows in main.
BENCHMARK(BM_CameraEncoder)->Arg(3)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GstLaunch)->Arg(3)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"fps"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-28s %14s %14s %8s\n", "1280x720 frames/s", "camera encoder", "gst-launch", "ratio");
    const struct {
        const char *name;
        const char *arg;
    } rows[] = {{"JPEG (jpegenc)", "/3"}, {"H.264 (openh264enc)", "/2"}};
    for (const auto &r : rows) {
        // The registered names carry further suffixes for the iteration count and manual time, so
        // this passes only the leading part.
        double ours = reporter.first(std::string("BM_CameraEncoder") + r.arg);
        double anchor = reporter.first(std::string("BM_GstLaunch") + r.arg);
        // A missing or zero anchor prints a ratio of 0.00 instead of dividing by zero; 60 against
        // 50 prints 1.20.
        std::printf("%-28s %14.1f %14.1f %8.2f\n", r.name, ours, anchor, anchor > 0 ? ours / anchor : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
