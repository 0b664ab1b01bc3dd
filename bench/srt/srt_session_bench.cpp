/* A session's channel over the weak-network transport against a bare SRT
 * connection with the session's own options (file preset, the same filter
 * text, option 64), on loopback: throughput of batches of messages from
 * the host to the channel's worker (MB/s), and the delivery time of one
 * 64 KiB frame-sized message (ms per round). Both run without loss and
 * with 5% of all datagrams dropped (the same seeded loss hook). The bare
 * connection, the anchor, is SRT at its best: one writer thread sending
 * the batch with one blocking send, the reading thread taking it with
 * blocking receives of 64 KiB. Plain TCP runs beside them for reference.
 * Repetitions of every case are shuffled together; a table of medians and
 * of ours to the anchor closes the output. */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench-link.h"
#include "bench-ratio.h"
#include "channel.h"
#include "srt.h"

namespace {

constexpr int kBatch = 64;
constexpr size_t kBody = 16 * 1024;
constexpr size_t kFrame = 64 * 1024;
constexpr int kRepetitions = 5;
constexpr const char *kFecFilter = "fec,cols:90,rows:45,arq:always,layout:staircase";

/* range(0): -1 TCP, otherwise the SRT loss in percent. range(1): 0
 * throughput, 1 one-frame latency. */
void BM_Channel(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const int loss = static_cast<int>(state.range(0));
    const bool latency = state.range(1) != 0;
    std::unique_ptr<tavro::bench::Link> link =
        loss < 0 ? std::make_unique<tavro::bench::Link>(false) : tavro::bench::Link::over_srt(loss);
    state.SetLabel(loss < 0 ? "session over TCP" : "session over SRT, " + std::to_string(loss) + "% loss");
    if (!link->host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    const int batch = latency ? 1 : kBatch;
    const tavro::testhost::Bytes block = tavro::bench::message_block(latency ? kFrame : kBody, batch);
    link->pump(state, block, batch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["ms_per_round"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["retransmitted"] = static_cast<double>(link->srt_retransmitted());
}

bool set_int(SRTSOCKET fd, SRT_SOCKOPT opt, int value)
{
    return srt_setsockflag(fd, opt, &value, sizeof value) == 0;
}

/* The session's options on a bare socket: file preset, the filter, option
 * 64 (which takes once the codec's self test has passed). */
bool set_session_options(SRTSOCKET fd)
{
    if (!set_int(fd, SRTO_TRANSMISSIONTYPE, SRTT_FILE) ||
        srt_setsockflag(fd, SRTO_PACKETFILTER, kFecFilter, static_cast<int>(std::strlen(kFecFilter))) != 0)
        return false;
    set_int(fd, SRTO_FECv2, 1);
    return true;
}

/* A connected SRT pair on loopback; the accepted end sends from its own
 * thread one block each time it is asked to. */
class BareSrt {
public:
    BareSrt(double loss_percent, const tavro::testhost::Bytes &block) : block_(block)
    {
        srt_startup();
        srt_start_testfecv2();
        if (loss_percent > 0)
            CChannelLossHook::configure(loss_percent, 7);
        listener_ = srt_create_socket();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (listener_ < 0 || !set_session_options(listener_) ||
            srt_bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            srt_listen(listener_, 1) != 0 || srt_getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        reader_ = srt_create_socket();
        const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        if (reader_ < 0 || !set_session_options(reader_) ||
            srt_setsockflag(reader_, SRTO_UPSTREAM, url.c_str(), static_cast<int>(url.size())) != 0 ||
            srt_connect(reader_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return;
        writer_fd_ = srt_accept(listener_, nullptr, nullptr);
        if (writer_fd_ < 0)
            return;
        ok_ = true;
        writer_ = std::thread([this] { write_loop(); });
    }

    ~BareSrt()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (SRTSOCKET fd : {reader_, writer_fd_, listener_})
            if (fd >= 0)
                srt_close(fd);
        if (writer_.joinable())
            writer_.join();
        CChannelLossHook::disable();
        srt_cleanup();
    }

    bool ok() const { return ok_; }

    int64_t retransmitted() const
    {
        SRT_TRACEBSTATS perf{};
        return writer_fd_ >= 0 && srt_bstats(writer_fd_, &perf, 0) == 0 ? perf.pktRetransTotal : 0;
    }

    /* Asks for one block and reads all of it. */
    bool round(std::vector<char> &buf)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            wanted_++;
        }
        cv_.notify_one();
        size_t got = 0;
        while (got < block_.size()) {
            const int n = srt_recv(reader_, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    void write_loop()
    {
        uint64_t sent = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop_ || wanted_ > sent; });
                if (stop_)
                    return;
            }
            sent++;
            const char *p = reinterpret_cast<const char *>(block_.data());
            for (size_t left = block_.size(); left > 0;) {
                const int n = srt_send(writer_fd_, p, static_cast<int>(left));
                if (n <= 0)
                    return;
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
    }

    const tavro::testhost::Bytes &block_;
    SRTSOCKET listener_ = -1, reader_ = -1, writer_fd_ = -1;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t wanted_ = 0;
    bool stop_ = false;
    std::thread writer_;
};

void BM_BareSrt(benchmark::State &state)
{
    const int loss = static_cast<int>(state.range(0));
    const bool latency = state.range(1) != 0;
    state.SetLabel("bare SRT, " + std::to_string(loss) + "% loss");
    const tavro::testhost::Bytes block = tavro::bench::message_block(latency ? kFrame : kBody, latency ? 1 : kBatch);
    BareSrt pair(loss, block);
    if (!pair.ok()) {
        state.SkipWithError("SRT pair did not connect");
        return;
    }
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        if (!pair.round(buf)) {
            state.SkipWithError("SRT stream broke");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["ms_per_round"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["retransmitted"] = static_cast<double>(pair.retransmitted());
}

BENCHMARK(BM_Channel)
    ->ArgNames({"loss", "latency"})
    ->ArgsProduct({{-1, 0, 5}, {0, 1}})
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSrt)
    ->ArgNames({"loss", "latency"})
    ->ArgsProduct({{0, 5}, {0, 1}})
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    tavro::bench::initialize_shuffled(argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second", "ms_per_round"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto median = [&](const char *bench, int loss, int latency, const char *counter) {
        return reporter
            .spread(std::string(bench) + "/loss:" + std::to_string(loss) + "/latency:" + std::to_string(latency) + "/",
                    counter)
            .median;
    };
    std::printf("\nMedians over %d repetitions; ratios are ours to the bare SRT connection's\n", kRepetitions);
    std::printf("%-10s %12s %12s %10s %16s %16s %10s %12s %14s\n", "loss", "ours MB/s", "bare MB/s", "ratio",
                "ours frame ms", "bare frame ms", "ratio", "TCP MB/s", "TCP frame ms");
    const double tcp_rate = median("BM_Channel", -1, 0, "bytes_per_second");
    const double tcp_frame = median("BM_Channel", -1, 1, "ms_per_round");
    for (int loss : {0, 5}) {
        const double ours = median("BM_Channel", loss, 0, "bytes_per_second");
        const double bare = median("BM_BareSrt", loss, 0, "bytes_per_second");
        const double ours_ms = median("BM_Channel", loss, 1, "ms_per_round") * 1e3;
        const double bare_ms = median("BM_BareSrt", loss, 1, "ms_per_round") * 1e3;
        std::printf("%-10s %12.2f %12.2f %10.3f %16.3f %16.3f %10.3f %12.1f %14.3f\n",
                    (std::to_string(loss) + "%").c_str(), ours / 1e6, bare / 1e6, bare > 0 ? ours / bare : 0,
                    ours_ms, bare_ms, bare_ms > 0 ? ours_ms / bare_ms : 0, tcp_rate / 1e6, tcp_frame * 1e3);
    }
    std::printf("(throughput: batches of %d messages of %zu bytes; frame: one message of %zu bytes delivered per "
                "round, target: MB/s ratio >= 0.9, frame ms ratio <= 1.2)\n",
                kBatch, kBody, kFrame);
    benchmark::Shutdown();
    return 0;
}
