/* Reverse-proxy download throughput on loopback (MB/s): a local program
 * reads 100 MB that a loopback source sends, through
 *   - a direct TCP server of the reverse proxy and the stand-in of the
 *     guest agent (every byte crosses an agent data message of at most
 *     1800 bytes and one session-loop round trip), and
 *   - the anchor: the same source read over a plain loopback connection.
 * A table of the ratio closes the output. */
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <memory>

#include "bench-ratio.h"
#include "loopback-source.h"
#include "proxy-loop-context.h"
#include "reverse-agent.h"
#include "tavro-proxy.h"

namespace {

constexpr size_t kTransfer = 100u * 1000 * 1000;

struct World {
    tavro::bench::LoopbackSource source{kTransfer};
    std::unique_ptr<tavro::proxytest::LoopContext> loop;
    std::unique_ptr<tavro::proxytest::ReverseAgent> agent;
    uint16_t direct_port = 0;

    World()
    {
        loop = std::make_unique<tavro::proxytest::LoopContext>();
        agent = std::make_unique<tavro::proxytest::ReverseAgent>(loop->context());
        agent->keep_payloads(false);
        tavro_net_reverse_proxy_attach(loop->context());
        direct_port = tavro_net_reverse_proxy_start_direct_server(loop->context(), 0, "127.0.0.1", source.port());
    }
    ~World()
    {
        agent.reset();
        loop.reset();
    }
};

World *g_world = nullptr;

void BM_ReverseDownload(benchmark::State &state)
{
    bool anchor = state.range(0) == 1;
    uint16_t port = anchor ? g_world->source.port() : g_world->direct_port;
    for (auto _ : state) {
        int fd = tavro::bench::connect_local(port);
        size_t n = fd >= 0 ? tavro::bench::drain(fd) : 0;
        if (fd >= 0)
            close(fd);
        if (n != kTransfer) {
            state.SkipWithError("transfer cut short");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTransfer));
}

} // namespace

BENCHMARK(BM_ReverseDownload)->ArgName("plain")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    /* The relay's own log lines would drown the table. */
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    World world;
    g_world = &world;
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.first("BM_ReverseDownload/plain:0/");
    const double plain = reporter.first("BM_ReverseDownload/plain:1/");
    std::printf("\n%-24s %14s %14s %8s\n", "download (MB/s)", "direct server", "plain TCP", "ratio");
    std::printf("%-24s %14.0f %14.0f %8.3f\n", "100 MB, 1 connection", ours / 1e6, plain / 1e6,
                plain > 0 ? ours / plain : 0.0);
    g_world = nullptr;
    benchmark::Shutdown();
    return 0;
}
