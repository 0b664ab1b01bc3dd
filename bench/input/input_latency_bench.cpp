/* Input-to-host latency: front-end mouse events at 1000 a second through the
 * mouse glue and the inputs channel to the loopback host, which acknowledges
 * every bunch of mouse messages as a server does. Reports the latency from
 * the call to the host reading the message (median, 99th percentile, max)
 * and the share of events that arrived as their own message (the others were
 * merged into a newer position while the motion window was full). */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-channel.h"
#include "tavro-input-glue.h"
#include "tavro-session.h"
#include "tavro-test-host-input.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace th = tavro::testhost;

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> at; /* by event number (the x coordinate) */
    int mouse_messages = 0;
};

void BM_MouseToHost(benchmark::State &state)
{
    g_log_set_default_handler(quiet_log, nullptr);
    const int rate = static_cast<int>(state.range(0)); /* events per second */
    const int events = rate * 2;
    const auto period = std::chrono::nanoseconds(1000000000LL / rate);

    Arrivals arrivals;
    arrivals.at.resize(static_cast<size_t>(events));
    th::Host host;
    host.on_message([&](th::Channel &ch, const th::Message &m) {
        if (m.type != th::kMsgcMousePosition && m.type != th::kMsgcMouseMotion)
            return;
        auto now = Clock::now();
        bool ack;
        {
            std::lock_guard<std::mutex> lock(arrivals.mu);
            if (m.type == th::kMsgcMousePosition && m.body.size() >= 11) {
                uint32_t x = th::get_u32(m.body, 0);
                if (x < arrivals.at.size())
                    arrivals.at[x] = now;
            }
            ack = ++arrivals.mouse_messages % 4 == 0;
        }
        if (ack)
            ch.send(th::kMsgInputsMotionAck, {});
    });

    TavroSession *session = tavro_session_new();
    std::string port = std::to_string(host.port());
    g_object_set(session, "host", "127.0.0.1", "port", port.c_str(), NULL);
    std::atomic<bool> disconnected{false};
    g_signal_connect(session, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer d) {
                         static_cast<std::atomic<bool> *>(d)->store(true);
                     }),
                     &disconnected);
    g_object_ref(session);
    tavro_session_thread_start(session);
    /* Calls made before the loop thread runs would run inline here. */
    std::atomic<bool> running{false};
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session),
        [](gpointer d) { static_cast<std::atomic<bool> *>(d)->store(true); }, &running, nullptr);
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    struct Ctx {
        TavroSession *session;
        TavroChannel *channel;
    } ctx{session, nullptr};
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session),
        [](gpointer d) {
            auto *c = static_cast<Ctx *>(d);
            c->channel = tavro_channel_new(c->session, TAVRO_CHANNEL_TYPE_INPUTS, 0);
            g_object_ref(c->channel);
            tavro_channel_connect(c->channel);
        },
        &ctx, nullptr);
    auto hc = host.wait_linked(TAVRO_CHANNEL_TYPE_INPUTS, 0, std::chrono::seconds(5));
    auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (hc && !tavro_channel_is_ready(ctx.channel) && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!hc || !tavro_channel_is_ready(ctx.channel)) {
        state.SkipWithError("inputs channel did not link");
        return;
    }

    TavroInputState *input = tavro_input_state_new();
    tavro_input_set_mouse_mode(input, 2);
    std::vector<Clock::time_point> sent(static_cast<size_t>(events));
    for (auto _ : state) {
        auto next = Clock::now();
        for (int i = 0; i < events; i++) {
            std::this_thread::sleep_until(next);
            next += period;
            TavroMouseEvent e{static_cast<float>(i), 100.0f, 0, 1, 0};
            sent[static_cast<size_t>(i)] = Clock::now();
            tavro_input_mouse_event(input, ctx.channel, &e);
        }
        /* Let the last messages arrive. */
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::vector<double> lat_us;
    {
        std::lock_guard<std::mutex> lock(arrivals.mu);
        for (size_t i = 0; i < sent.size(); i++)
            if (arrivals.at[i] != Clock::time_point{})
                lat_us.push_back(std::chrono::duration<double, std::micro>(arrivals.at[i] - sent[i]).count());
    }
    std::sort(lat_us.begin(), lat_us.end());
    auto pct = [&](double p) {
        return lat_us.empty() ? 0.0 : lat_us[static_cast<size_t>(p * static_cast<double>(lat_us.size() - 1))];
    };
    state.counters["p50_us"] = pct(0.5);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = lat_us.empty() ? 0.0 : lat_us.back();
    state.counters["delivered"] = static_cast<double>(lat_us.size()) / events;

    tavro_input_state_free(input);
    tavro_session_close(session);
    g_object_unref(ctx.channel);
    while (!disconnected)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_object_unref(session);
    host.stop();
}

BENCHMARK(BM_MouseToHost)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
