/* Channel throughput on loopback, plain TCP against TLS in the same run:
 * batches of messages from the host through the transport, the read path
 * and the worker (MB/s of message bytes). Beside them, the anchor: a bare
 * OpenSSL TLS 1.3 stream over loopback TCP, one thread per end, the writer
 * writing 256 KiB buffers back to back and the reader reading 256 KiB at a
 * time, measured over as many bytes per iteration as ours. Every
 * case is repeated, the repetitions of all cases shuffled together; tables
 * of medians and ranges close the output: throughput, and the CPU time of
 * the whole process per MB (both ends of the stream together, a figure
 * that a busy machine disturbs less), each with ours beside the anchor. */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench-link.h"
#include "bench-ratio.h"
#include "test-certs.h"

namespace {

constexpr int kBatch = 64;
/* Batches the host may send before the worker has handled the earlier ones:
 * the channel streams as the anchor does. */
constexpr int kInFlight = 4;

/* CPU time of all the process's threads: what both ends of the stream
 * cost together, whatever share of the machine the run got. */
double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void count_bytes(benchmark::State &state, size_t block_size, double cpu_seconds)
{
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(block_size);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block_size));
    if (bytes > 0)
        state.counters["cpu_us_per_MB"] = cpu_seconds * 1e6 / (bytes / 1e6);
}

void BM_HostToWorker(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    const bool tls = state.range(0) != 0;
    const size_t body_size = static_cast<size_t>(state.range(1));
    state.SetLabel(tls ? "TLS" : "plain TCP");

    tavro::bench::Link link(tls);
    if (!link.host_channel()) {
        state.SkipWithError("channel did not link");
        return;
    }
    const tavro::testhost::Bytes block = tavro::bench::message_block(body_size, kBatch);
    const double cpu = process_cpu_seconds();
    link.pump(state, block, kBatch, kInFlight);
    count_bytes(state, block.size(), process_cpu_seconds() - cpu);
}

/* The anchor: a bare TLS 1.3 stream over loopback TCP as OpenSSL runs it
 * at its best. One thread per end: the writer's thread writes 256 KiB
 * buffers without pause, the reading thread reads 256 KiB at a time (read
 * ahead on, so that it takes whole socket buffers rather than one record
 * header at a time). An iteration is the reader taking as many bytes as
 * one batch of ours carries. */
constexpr size_t kAnchorBuffer = 256 * 1024;

class BareTls {
public:
    BareTls()
    {
        const auto &certs = tavro::test::TestCerts::get();
        server_ctx_ = SSL_CTX_new(TLS_server_method());
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(server_ctx_, TLS1_3_VERSION);
        SSL_CTX_set_min_proto_version(client_ctx_, TLS1_3_VERSION);
        SSL_CTX_set_read_ahead(client_ctx_, 1);
        SSL_CTX_set_default_read_buffer_len(client_ctx_, kAnchorBuffer);
        ok_ = SSL_CTX_use_certificate_chain_file(server_ctx_, certs.path("server.pem").c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(server_ctx_, certs.path("server.key").c_str(), SSL_FILETYPE_PEM) == 1;

        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok_ = ok_ && ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
        client_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ok_ && ::connect(client_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        server_fd_ = ok_ ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        ok_ = ok_ && server_fd_ >= 0;
        if (!ok_) {
            return;
        }
        for (int fd : {client_fd_, server_fd_}) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        client_ = SSL_new(client_ctx_);
        server_ = SSL_new(server_ctx_);
        SSL_set_fd(client_, client_fd_);
        SSL_set_fd(server_, server_fd_);
        writer_ = std::thread([this] { write_loop(); });
        ok_ = SSL_connect(client_) == 1;
    }

    ~BareTls()
    {
        stop_.store(true);
        if (client_fd_ >= 0) {
            ::shutdown(client_fd_, SHUT_RDWR);
        }
        if (server_fd_ >= 0) {
            ::shutdown(server_fd_, SHUT_RDWR);
        }
        if (writer_.joinable()) {
            writer_.join();
        }
        SSL_free(client_);
        SSL_free(server_);
        if (client_fd_ >= 0) {
            ::close(client_fd_);
        }
        if (server_fd_ >= 0) {
            ::close(server_fd_);
        }
        SSL_CTX_free(client_ctx_);
        SSL_CTX_free(server_ctx_);
    }

    bool ok() const { return ok_; }

    /* Reads `bytes` of the stream. */
    bool take(size_t bytes, std::vector<uint8_t> &buf)
    {
        while (bytes > 0) {
            const int n = SSL_read(client_, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                return false;
            }
            bytes -= std::min(bytes, static_cast<size_t>(n));
        }
        return true;
    }

private:
    void write_loop()
    {
        if (SSL_accept(server_) != 1) {
            return;
        }
        std::vector<uint8_t> block(kAnchorBuffer, 0x5A);
        while (!stop_.load()) {
            if (SSL_write(server_, block.data(), static_cast<int>(block.size())) <= 0) {
                return;
            }
        }
    }

    SSL_CTX *server_ctx_ = nullptr, *client_ctx_ = nullptr;
    SSL *server_ = nullptr, *client_ = nullptr;
    int client_fd_ = -1, server_fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

void BM_BareOpenSslTls13(benchmark::State &state)
{
    const size_t body_size = static_cast<size_t>(state.range(0));
    state.SetLabel("OpenSSL TLS 1.3 stream, 256 KiB writes");
    const size_t batch_bytes = tavro::bench::message_block(body_size, kBatch).size();
    BareTls pair;
    if (!pair.ok()) {
        state.SkipWithError("TLS pair did not connect");
        return;
    }
    std::vector<uint8_t> buf(kAnchorBuffer);
    const double cpu = process_cpu_seconds();
    for (auto _ : state) {
        if (!pair.take(batch_bytes, buf)) {
            state.SkipWithError("TLS stream broke");
            break;
        }
    }
    count_bytes(state, batch_bytes, process_cpu_seconds() - cpu);
}

constexpr int kRepetitions = 7;

BENCHMARK(BM_HostToWorker)
    ->ArgNames({"tls", "body"})
    ->ArgsProduct({{0, 1}, {16 * 1024, 256 * 1024}})
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenSslTls13)
    ->ArgName("body")
    ->Arg(16 * 1024)
    ->Arg(256 * 1024)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::string cell(const tavro::bench::Spread &s, double scale)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f [%.0f-%.0f]", s.median / scale, s.min / scale, s.max / scale);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    /* The anchor's writer may be writing when its pair is torn down. */
    std::signal(SIGPIPE, SIG_IGN);
    tavro::bench::initialize_shuffled(argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second", "cpu_us_per_MB"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Table {
        const char *title;
        const char *counter;
        double scale;
        bool lower_is_better;
    } tables[] = {
        {"Throughput, MB/s", "bytes_per_second", 1e6, false},
        {"CPU of both ends together, us per MB", "cpu_us_per_MB", 1, true},
    };
    for (const Table &t : tables) {
        std::printf("\n%s over %d repetitions: median [min-max]; the ratio is ours to the anchor's, %s\n", t.title,
                    kRepetitions, t.lower_is_better ? "inverted (above 1: ours costs less)" : "above 1: ours is faster");
        std::printf("%-8s %-22s %-22s %-22s %9s\n", "body", "plain TCP", "TLS channel", "bare TLS 1.3", "TLS:bare");
        for (int body : {16 * 1024, 256 * 1024}) {
            const std::string b = std::to_string(body);
            const auto plain = reporter.spread("BM_HostToWorker/tls:0/body:" + b + "/", t.counter);
            const auto tls = reporter.spread("BM_HostToWorker/tls:1/body:" + b + "/", t.counter);
            const auto bare = reporter.spread("BM_BareOpenSslTls13/body:" + b + "/", t.counter);
            double ratio = 0;
            if (tls.median > 0 && bare.median > 0)
                ratio = t.lower_is_better ? bare.median / tls.median : tls.median / bare.median;
            std::printf("%-8d %-22s %-22s %-22s %9.2f\n", body, cell(plain, t.scale).c_str(),
                        cell(tls, t.scale).c_str(), cell(bare, t.scale).c_str(), ratio);
        }
    }
    benchmark::Shutdown();
    return 0;
}
