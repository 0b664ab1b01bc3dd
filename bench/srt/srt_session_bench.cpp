/* A session's channel over the weak-network transport against the same
 * channel over plain TCP, on loopback: throughput of batches of messages
 * from the host to the channel's worker (MB/s), and the delivery latency
 * of one 64 KiB frame-sized message (time per round). SRT runs without
 * loss and with 5% of all datagrams dropped (seeded); TCP, the anchor,
 * runs without loss. A table of SRT / TCP ratios closes the output. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench-link.h"
#include "bench-ratio.h"

namespace {

constexpr int kBatch = 64;
constexpr size_t kBody = 16 * 1024;
constexpr size_t kFrame = 64 * 1024;

/* range(0): -1 TCP, otherwise the SRT loss in percent. range(1): 0
 * throughput, 1 one-frame latency. */
void BM_Channel(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const int loss = static_cast<int>(state.range(0));
    const bool latency = state.range(1) != 0;
    std::unique_ptr<tavro::bench::Link> link =
        loss < 0 ? std::make_unique<tavro::bench::Link>(false) : tavro::bench::Link::over_srt(loss);
    state.SetLabel(loss < 0 ? "TCP" : "SRT " + std::to_string(loss) + "% loss");
    if (!link->host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    const int batch = latency ? 1 : kBatch;
    const tavro::testhost::Bytes block = tavro::bench::message_block(latency ? kFrame : kBody, batch);
    link->pump(state, block, batch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["retransmitted"] = static_cast<double>(link->srt_retransmitted());
}

BENCHMARK(BM_Channel)
    ->ArgNames({"loss", "latency"})
    ->Args({-1, 0})
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({-1, 1})
    ->Args({0, 1})
    ->Args({5, 1})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter throughput({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&throughput);
    auto get = [&](int loss, int latency) {
        return throughput.first("BM_Channel/loss:" + std::to_string(loss) + "/latency:" + std::to_string(latency));
    };
    const double tcp_rate = get(-1, 0), tcp_frame = get(-1, 1);
    std::printf("\n%-16s %14s %14s %10s %18s %18s %10s\n", "transport", "MB/s", "TCP MB/s", "ratio",
                "frame rounds/s", "TCP rounds/s", "ratio");
    for (int loss : {0, 5}) {
        const double rate = get(loss, 0), frame = get(loss, 1);
        std::printf("%-16s %14.1f %14.1f %10.3f %18.1f %18.1f %10.3f\n",
                    ("SRT " + std::to_string(loss) + "% loss").c_str(), rate / 1e6, tcp_rate / 1e6,
                    tcp_rate > 0 ? rate / tcp_rate : 0, frame / (kFrame + 6), tcp_frame / (kFrame + 6),
                    tcp_frame > 0 ? frame / tcp_frame : 0);
    }
    std::printf("(frame rounds/s: one 64 KiB message delivered to the worker per round; its inverse is the "
                "delivery latency)\n");
    benchmark::Shutdown();
    return 0;
}
