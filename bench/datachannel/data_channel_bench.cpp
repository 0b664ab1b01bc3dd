/* Data-channel throughput on loopback, both ways, beside the channel core's
 * raw message throughput in the same run (the anchor):
 * - host to client: batches of data-channel messages (28-byte header and
 *   payload) cut into port data messages, reassembled by the data channel
 *   and handed to the dispatcher signal; anchor: the same port data
 *   messages, without the data-channel header, to a counting channel's
 *   worker;
 * - client to host: tavro_send_data_to_vm batches received by the host;
 *   anchor: raw port data messages of the same size queued on the same
 *   channel.
 * MB/s of payload bytes; a table of the ratios closes the output. */
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench-link.h"
#include "bench-ratio.h"
#include "bench-session.h"
#include "tavro-channel-msg.h"
#include "tavro-data-channel.h"
#include "tavro-protocol.h"
#include "tavro-test-host-agent.h"

namespace {

using namespace tavro::testhost;

constexpr int kBatch = 64;

/* Counts what the dispatcher signal receives and what the host receives. */
struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
    void add(uint64_t n)
    {
        std::lock_guard<std::mutex> lock(mu);
        count += n;
        cv.notify_all();
    }
    void wait_for(uint64_t target)
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return count >= target; });
    }
    uint64_t now()
    {
        std::lock_guard<std::mutex> lock(mu);
        return count;
    }
};

void on_bypass(TavroChannel *, gpointer, gpointer data)
{
    static_cast<Counter *>(data)->add(1);
}

/* A session with a data channel linked to a host whose port is open. */
class DataLink {
public:
    DataLink() : session_(host_.port())
    {
        host_.on_message([this](Channel &ch, const Message &m) {
            if (ch.type() == kChannelData && m.type == kMsgcVmcData)
                received_.add(m.body.size());
        });
        session_.start();
        session_.on_loop([this] {
            channel_ = tavro_channel_new(session_.get(), TAVRO_CHANNEL_TYPE_DATA, 0);
            g_signal_connect(channel_, "tavro-data-bypass", G_CALLBACK(on_bypass), &bypassed_);
            tavro_channel_connect(channel_);
        });
        host_channel_ = host_.wait_linked(kChannelData, 0, std::chrono::seconds(5));
        if (host_channel_)
            host_channel_->send(kMsgPortInit, port_init_body("org.tavro-space.data.0", true));
        /* Messages queued before the client has the link result wait for
         * nothing: let the channel come up first. */
        for (int i = 0; host_channel_ && i < 5000 && !tavro_channel_is_ready(channel_); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!tavro_channel_is_ready(channel_))
            host_channel_ = nullptr;
    }
    ~DataLink()
    {
        session_.close();
        if (channel_)
            g_object_unref(channel_);
        host_.stop();
    }
    bool ok() const { return host_channel_ != nullptr; }

    Host host_;
    tavro::bench::BenchSession session_;
    TavroChannel *channel_ = nullptr;
    std::shared_ptr<Channel> host_channel_;
    Counter bypassed_;
    Counter received_;
};

/* kBatch data messages of `size` payload bytes as one stream, in port
 * data messages of at most 64 KiB (wire bytes with 6-byte headers). */
Bytes data_block(size_t size)
{
    Bytes stream;
    Bytes m = data_message(99, Bytes(size, 0x5A));
    for (int i = 0; i < kBatch; i++)
        stream.insert(stream.end(), m.begin(), m.end());
    BodyWriter w;
    for (size_t off = 0; off < stream.size(); off += 65536) {
        size_t n = std::min<size_t>(65536, stream.size() - off);
        w.u16(kMsgVmcData).u32(static_cast<uint32_t>(n)).bytes(stream.data() + off, n);
    }
    return w.take();
}

void BM_DataHostToClient(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const size_t size = static_cast<size_t>(state.range(0));
    DataLink link;
    if (!link.ok()) {
        state.SkipWithError("data channel did not link");
        return;
    }
    const Bytes block = data_block(size);
    uint64_t expected = link.bypassed_.now();
    for (auto _ : state) {
        link.host_channel_->send_raw(block);
        expected += kBatch;
        link.bypassed_.wait_for(expected);
    }
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

void BM_RawHostToClient(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const size_t size = static_cast<size_t>(state.range(0));
    tavro::bench::Link link(false);
    if (!link.host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    link.pump(state, tavro::bench::message_block(size, kBatch), kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

/* Client to host: each iteration queues a batch and waits until the host
 * has read it; raw = port data messages without the data header. */
void client_to_host(benchmark::State &state, bool raw)
{
    tavro::bench::quiet_logs();
    const size_t size = static_cast<size_t>(state.range(0));
    DataLink link;
    if (!link.ok()) {
        state.SkipWithError("data channel did not link");
        return;
    }
    Bytes payload(size, 0x33);
    TavroDataChannel *dc = TAVRO_DATA_CHANNEL(link.channel_);
    uint64_t expected = link.received_.now();
    const uint64_t per_message = raw ? size : size + 28;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (raw) {
                TavroMsgOut *out = tavro_msg_out_new(link.channel_, TAVRO_MSGC_TAVROVMC_DATA);
                tavro_marshaller_add(out->marshaller, payload.data(), payload.size());
                tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
            } else {
                tavro_send_data_to_vm(dc, payload.data(), static_cast<int>(size), 99);
            }
        }
        tavro_channel_safe_flush(link.channel_);
        expected += kBatch * per_message;
        link.received_.wait_for(expected);
    }
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(size));
}

void BM_DataClientToHost(benchmark::State &state)
{
    client_to_host(state, false);
}

void BM_RawClientToHost(benchmark::State &state)
{
    client_to_host(state, true);
}

} // namespace

#define SIZES ->ArgName("payload")->Arg(2000)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DataHostToClient) SIZES;
BENCHMARK(BM_RawHostToClient) SIZES;
BENCHMARK(BM_DataClientToHost) SIZES;
BENCHMARK(BM_RawClientToHost) SIZES;

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-10s %-16s %12s %12s %8s\n", "payload", "direction", "data MB/s", "raw MB/s", "ratio");
    for (int size : {2000, 64 * 1024}) {
        const std::string s = std::to_string(size);
        for (const char *dir : {"HostToClient", "ClientToHost"}) {
            const double data = reporter.first(std::string("BM_Data") + dir + "/payload:" + s);
            const double raw = reporter.first(std::string("BM_Raw") + dir + "/payload:" + s);
            std::printf("%-10d %-16s %12.1f %12.1f %8.2f\n", size, dir, data / 1e6, raw / 1e6,
                        raw > 0 ? data / raw : 0.0);
        }
    }
    benchmark::Shutdown();
    return 0;
}
