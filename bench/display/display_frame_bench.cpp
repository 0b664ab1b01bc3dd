/* Display path end to end: 1920x1080 block-coded pictures from the loopback
 * host through the display channel, its decode thread and the display
 * object into the front end's buffer. Reports frames/s, megapixels/s and the
 * latency from the host's send to the "image-change" event. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench-link.h"
#include "bench-session.h"
#include "tavro-channel.h"
#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-event-sink.h"
#include "tavro-session.h"
#include "tavro-test-host-desktop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guards the two values below, which on_event writes and the timed loop reads. They are globals
// because the callback is handed only the context and the text. The count is not reset between
// runs: the loop compares it with a value read just before each send.
std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_image_changes = 0;
Clock::time_point g_last_change;

// Picks out image changes by a substring of the event text and ignores other events. The time is
// taken here, not in the waiting loop, so the latency leaves out the delay of waking that thread.
int on_event(TavroContext *, const char *text)
{
    if (strstr(text, "\"name\":\"image-change\"") == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    g_image_changes++;
    g_last_change = Clock::now();
    g_cv.notify_all();
    return 0;
}

// Keeps one frame under way at a time: the next is sent only after the last has been announced and
// fetched. The frame rate is therefore that of full round trips, not of a filled pipeline.
void BM_HostToFrontEnd(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    tavro_set_event_callback(on_event);
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));

    tavro::testhost::Host host;
    host.set_reply([](const tavro::testhost::LinkRequest &req) {
        return req.channel_type == 2 ? tavro::testhost::display_link_reply() : tavro::testhost::LinkReply{};
    });
    TavroContext *context = tavro_new();
    tavro::bench::BenchSession session(host.port());
    context->display = tavro_display_new(session.get());
    tavro_display_set_context(context->display, context);
    session.start();
    TavroChannel *channel = nullptr;
    session.on_loop([&] {
        channel = tavro_channel_new(session.get(), 2, 0);
        // This reference keeps the pointer usable for the readiness poll below and until the unref
        // at the end.
        g_object_ref(channel);
        tavro_display_channel_new(context, channel);
        tavro_channel_connect(channel);
    });
    auto hc = host.wait_linked(2, 0, std::chrono::milliseconds(5000));
    // The host can see the link before the client side is ready, so the client is polled too.
    // Without a host channel the loop is skipped and the error below reported.
    while (hc && !tavro_channel_is_ready(channel))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!hc) {
        state.SkipWithError("display channel did not link");
        return;
    }

    tavro::testhost::Desktop desktop(width, height);
    desktop.create_surface(*hc);
    /* pre-encoded frames: the host's encoding is not part of the client's
     * cost */
    std::vector<tavro::testhost::Bytes> bodies;
    for (uint32_t n = 0; n < 4; n++)
        bodies.push_back(tavro::testhost::draw_copy_body(
            0, {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)}, tavro::testhost::kImageTypeBbenc,
            width, height, desktop.encode(n), n + 1));
    // Four bytes per pixel: 1920 x 1080 x 4 = 8294400. The cast comes first so that the product is
    // computed as size_t.
    std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 4);

    double latency_us = 0;
    uint64_t frames = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        uint64_t before;
        {
            // Must be read before the send: an event counted before this read would leave the wait
            // below expecting another one.
            std::lock_guard<std::mutex> lock(g_mu);
            before = g_image_changes;
        }
        Clock::time_point sent = Clock::now();
        hc->send(tavro::testhost::kMsgDrawCopy, bodies[n++ % bodies.size()]);
        Clock::time_point changed;
        {
            std::unique_lock<std::mutex> lock(g_mu);
            // The predicate also covers an event that came before the wait began.
            if (!g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return g_image_changes > before; })) {
                state.SkipWithError("no image-change");
                break;
            }
            changed = g_last_change;
        }
        latency_us += std::chrono::duration<double, std::micro>(changed - sent).count();
        int x, y, w, h, fw, fh, type;
        // Fetching the picture counts towards the frame rate but not the latency, which was added
        // up above.
        if (tavro_display_image_get(context, 0, &x, &y, &w, &h, &fw, &fh, buffer.data(), buffer.size(), &type) == 0)
            frames++;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["Mpixel_per_s"] = benchmark::Counter(static_cast<double>(frames) * width * height / 1e6,
                                                        benchmark::Counter::kIsRate);
    state.counters["send_to_image_change_us"] =
        state.iterations() ? latency_us / static_cast<double>(state.iterations()) : 0;

    session.close();
    g_object_unref(channel);
    tavro_context_registry_remove(context);
    host.stop();
    tavro_set_event_callback(nullptr);
}

// Wall-clock time, since decoding runs on another thread, whose work this thread's CPU time would
// miss.
BENCHMARK(BM_HostToFrontEnd)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
