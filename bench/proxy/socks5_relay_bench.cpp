/* SOCKS5 download throughput on loopback (MB/s of relayed bytes): a local
 * source sends 64 MiB per connection, a SOCKS5 client reads it through
 *   - the client's SOCKS5 proxy, reached through the guest-agent stand-in
 *     (every byte crosses the agent records, acknowledged as written), and
 *   - the anchor: microsocks, a stock SOCKS5 server, on the same loopback.
 * A table of the ratio closes the output. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench-ratio.h"
#include "loopback-source.h"
#include "proxy-bridge.h"
#include "proxy-loop-context.h"
#include "tavro-proxy.h"

// Times SOCKS5 downloads through two servers in turn: the client's own proxy, reached over a
// ProxyBridge, and a microsocks process spawned here. Both go through socks5_fetch and read from
// the same LoopbackSource, so the two arms differ in the server between. World owns the source,
// the proxy loop, the bridge and the child process; main builds it once and the benchmark reaches
// it through g_world. The network has to be entered before World exists, since the source listens
// on the address chosen there.
extern char **environ;

namespace {

constexpr size_t kTransfer = 64u << 20;

using tavro::bench::connect_local;
using tavro::bench::listen_local;
using Source = tavro::bench::LoopbackSource;

// source is the first member and so is destroyed last, after the destructor body has stopped the
// servers that read from it.
struct World {
    Source source{kTransfer};
    std::unique_ptr<tavro::proxytest::LoopContext> loop;
    std::unique_ptr<tavro::proxytest::ProxyBridge> bridge;
    uint16_t microsocks_port = 0;
    pid_t microsocks = -1;

    World()
    {
        // The loop comes first because the proxy and the bridge are both started on its context.
        loop = std::make_unique<tavro::proxytest::LoopContext>();
        tavro_socks5_proxy_start(loop->context());
        bridge = std::make_unique<tavro::proxytest::ProxyBridge>(loop->context());
        bridge->keep_payloads(false);
        // Opened just to learn a port number, then closed so that microsocks can bind the same
        // port.
        close(listen_local(&microsocks_port));
        std::string port = std::to_string(microsocks_port);
        const char *argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's stdout and stderr to /dev/null, which keeps its output out of the
        // results.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn leaves -1, which skips the wait below, the anchor benchmark and the kill
        // in the destructor.
        if (posix_spawnp(&microsocks, "microsocks", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            microsocks = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Tries to connect every 10 ms, at most 200 times (about 2 s), so the first download does
        // not meet a server that is not listening yet.
        for (int i = 0; i < 200 && microsocks > 0; i++) {
            int fd = connect_local(microsocks_port);
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(10000);
        }
    }
    ~World()
    {
        // The test matters beyond tidiness: kill with -1 would signal every process this user may
        // signal. waitpid then reaps the child.
        if (microsocks > 0) {
            kill(microsocks, SIGTERM);
            waitpid(microsocks, nullptr, 0);
        }
        // The bridge was built on the loop's context, so it goes before the loop.
        bridge.reset();
        loop.reset();
    }
};

// Borrowed from main, which owns the World; valid while the benchmarks run.
World *g_world = nullptr;

void BM_Socks5Download(benchmark::State &state)
{
    bool anchor = state.range(0) == 1;
    uint16_t port = anchor ? g_world->microsocks_port : g_world->bridge->tcp_port();
    if (anchor && g_world->microsocks < 0) {
        state.SkipWithError("microsocks is not installed");
        return;
    }
    for (auto _ : state) {
        size_t n = tavro::bench::socks5_fetch(port, g_world->source.port());
        // socks5_fetch returns 0 when connecting or the handshake fails and a smaller count when
        // the stream ends early, so this one comparison catches both.
        if (n != kTransfer) {
            state.SkipWithError("transfer cut short");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTransfer));
}

} // namespace

// Wall-clock time is used because much of the work is done by other threads and by the microsocks
// process, which this thread's CPU time would not show.
BENCHMARK(BM_Socks5Download)->ArgName("microsocks")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Must precede World: its source starts a thread, and unshare moves only the calling thread
    // and what that thread starts later. microsocks inherits the network in the same way.
    tavro::bench::enter_far_network();
    benchmark::Initialize(&argc, argv);
    /* The relay's own log lines would drown the table. */
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    World world;
    g_world = &world;
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.first("BM_Socks5Download/microsocks:0/");
    const double stock = reporter.first("BM_Socks5Download/microsocks:1/");
    std::printf("\n%-22s %12s %12s %10s\n", "download (MB/s)", "tavro relay", "microsocks", "ratio");
    // A skipped anchor leaves no rate to divide by, so the ratio then prints as 0.
    std::printf("%-22s %12.0f %12.0f %10.2f\n", "64 MiB, 1 connection", ours / 1e6, stock / 1e6,
                stock > 0 ? ours / stock : 0.0);
    g_world = nullptr;
    benchmark::Shutdown();
    return 0;
}
