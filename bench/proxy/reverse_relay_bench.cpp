/* Reverse-proxy download throughput on loopback (MB/s): a local program
 * reads 100 MB that a loopback source sends, through
 *   - a direct TCP server of the reverse proxy and the stand-in of the
 *     guest agent (every byte crosses an agent data message of at most
 *     1800 bytes and one session-loop round trip),
 *   - the forward relay beside it: the client's SOCKS5 proxy and its
 *     guest-agent stand-in, reading the same source, and
 *   - the anchor: the same source read over a plain loopback connection.
 * A table closes the output, with where a reverse message's time goes:
 * the messages, their mean trip through the client's entry point (one
 * round trip to the session loop each) and the share of the wall time the
 * trips took. */
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "bench-ratio.h"
#include "loopback-source.h"
#include "proxy-bridge.h"
#include "proxy-loop-context.h"
#include "reverse-agent.h"
#include "tavro-proxy.h"

namespace {

constexpr size_t kTransfer = 100u * 1000 * 1000;

tavro::bench::LoopbackSource *g_source = nullptr;

/* The reverse proxy, with its direct server to the source. The agent
 * stand-ins of the two relays take the same send hook, so each relay's
 * world lives only while its benchmark runs. */
struct ReverseWorld {
    std::unique_ptr<tavro::proxytest::LoopContext> loop = std::make_unique<tavro::proxytest::LoopContext>();
    std::unique_ptr<tavro::proxytest::ReverseAgent> agent =
        std::make_unique<tavro::proxytest::ReverseAgent>(loop->context());
    uint16_t direct_port = 0;

    ReverseWorld()
    {
        agent->keep_payloads(false);
        tavro_net_reverse_proxy_attach(loop->context());
        direct_port = tavro_net_reverse_proxy_start_direct_server(loop->context(), 0, tavro::bench::source_address(),
                                                                   g_source->port());
    }
    ~ReverseWorld()
    {
        agent.reset();
        loop.reset();
    }
};

struct ForwardWorld {
    std::unique_ptr<tavro::proxytest::LoopContext> loop = std::make_unique<tavro::proxytest::LoopContext>();
    std::unique_ptr<tavro::proxytest::ProxyBridge> bridge;

    ForwardWorld()
    {
        tavro_socks5_proxy_start(loop->context());
        bridge = std::make_unique<tavro::proxytest::ProxyBridge>(loop->context());
        bridge->keep_payloads(false);
    }
    ~ForwardWorld()
    {
        bridge.reset();
        loop.reset();
    }
};

tavro::proxytest::ReverseAgent::Trips g_trips;
double g_reverse_wall_ns = 0;

/* relay 0: reverse, 1: forward, 2: plain TCP. */
void BM_Download(benchmark::State &state)
{
    const int relay = static_cast<int>(state.range(0));
    std::unique_ptr<ReverseWorld> reverse = relay == 0 ? std::make_unique<ReverseWorld>() : nullptr;
    std::unique_ptr<ForwardWorld> forward = relay == 1 ? std::make_unique<ForwardWorld>() : nullptr;
    if (reverse && reverse->direct_port == 0) {
        state.SkipWithError("no direct server");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        size_t n = 0;
        if (forward) {
            n = tavro::bench::socks5_fetch(forward->bridge->tcp_port(), g_source->port());
        } else {
            int fd = reverse ? tavro::bench::connect_local(reverse->direct_port)
                             : tavro::bench::connect_at(tavro::bench::source_address(), g_source->port());
            n = fd >= 0 ? tavro::bench::drain(fd) : 0;
            if (fd >= 0)
                close(fd);
        }
        if (n != kTransfer) {
            state.SkipWithError("transfer cut short");
            return;
        }
    }
    if (reverse) {
        g_trips = reverse->agent->trips();
        g_reverse_wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTransfer));
}

} // namespace

BENCHMARK(BM_Download)->ArgName("relay")->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    tavro::bench::enter_far_network();
    benchmark::Initialize(&argc, argv);
    /* The relay's own log lines would drown the table. */
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    tavro::bench::LoopbackSource source{kTransfer};
    g_source = &source;
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double reverse = reporter.first("BM_Download/relay:0/");
    const double forward = reporter.first("BM_Download/relay:1/");
    const double plain = reporter.first("BM_Download/relay:2/");
    std::printf("\n%-22s %14s %14s %12s %14s\n", "download (MB/s)", "reverse proxy", "forward relay", "plain TCP",
                "reverse/plain");
    std::printf("%-22s %14.0f %14.0f %12.0f %14.3f\n", "100 MB, 1 connection", reverse / 1e6, forward / 1e6,
                plain / 1e6, plain > 0 ? reverse / plain : 0.0);
    if (g_trips.messages > 0 && g_reverse_wall_ns > 0)
        std::printf("reverse: %llu messages down, one trip each, %.1f us a trip, %.0f%% of the wall time\n",
                    static_cast<unsigned long long>(g_trips.messages),
                    static_cast<double>(g_trips.nanoseconds) / static_cast<double>(g_trips.messages) / 1e3,
                    100.0 * static_cast<double>(g_trips.nanoseconds) / g_reverse_wall_ns);
    g_source = nullptr;
    benchmark::Shutdown();
    return 0;
}
