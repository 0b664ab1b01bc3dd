/* Display-sized messages from the loopback host through a channel's read
 * path to its worker: messages/s and MB/s. */
#include <benchmark/benchmark.h>

#include "bench-link.h"

namespace {

void BM_HostToWorker(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const size_t body_size = static_cast<size_t>(state.range(0));
    const int batch = 256;

    tavro::bench::Link link(false);
    if (!link.host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    /* One wire block holding a batch of messages. */
    const tavro::testhost::Bytes block = tavro::bench::message_block(body_size, batch);
    link.pump(state, block, batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(body_size + 6));
}

BENCHMARK(BM_HostToWorker)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
