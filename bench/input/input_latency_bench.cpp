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

#include "bench-link.h"
#include "bench-session.h"
#include "tavro-channel.h"
#include "tavro-input-glue.h"
#include "tavro-session.h"
#include "tavro-test-host-input.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace th = tavro::testhost;

struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> at; /* by event number (the x coordinate) */
    int mouse_messages = 0;
};

void BM_MouseToHost(benchmark::State &state)
{
    tavro::bench::quiet_logs();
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

    tavro::bench::BenchSession session(host.port());
    session.start();
    TavroChannel *channel = nullptr;
    session.on_loop([&] {
        channel = tavro_channel_new(session.get(), TAVRO_CHANNEL_TYPE_INPUTS, 0);
        g_object_ref(channel);
        tavro_channel_connect(channel);
    });
    auto hc = host.wait_linked(TAVRO_CHANNEL_TYPE_INPUTS, 0, std::chrono::seconds(5));
    auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (hc && !tavro_channel_is_ready(channel) && Clock::now() < ready_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!hc || !tavro_channel_is_ready(channel)) {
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
            tavro_input_mouse_event(input, channel, &e);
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
    session.close();
    g_object_unref(channel);
    host.stop();
}

BENCHMARK(BM_MouseToHost)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
