/* Channel throughput on loopback, plain TCP against TLS in the same run:
 * batches of messages from the host through the transport, the read path
 * and the worker (MB/s of message bytes). */
#include <benchmark/benchmark.h>

#include "bench-link.h"

namespace {

void BM_HostToWorker(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const bool tls = state.range(0) != 0;
    const size_t body_size = static_cast<size_t>(state.range(1));
    const int batch = 64;
    state.SetLabel(tls ? "TLS" : "plain TCP");

    tavro::bench::Link link(tls);
    if (!link.host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    const tavro::testhost::Bytes block = tavro::bench::message_block(body_size, batch);
    link.pump(state, block, batch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

BENCHMARK(BM_HostToWorker)
    ->ArgNames({"tls", "body"})
    ->ArgsProduct({{0, 1}, {16 * 1024, 256 * 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
