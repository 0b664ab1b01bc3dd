/* Print-job throughput: a 50 MB job from the host playing the guest, as
 * printer data messages (type 1) on the data channel, through the printer
 * relay to a TCP "printer" on the far end of a private network (the relay
 * takes the guest nowhere on this machine's loopback), which counts the job done when the
 * relay closes the connection after the last byte (type 3). Anchor in the
 * same run: the same bytes copied by a plain TCP client to the same kind of
 * printer. MB/s of job bytes; the ratio closes the output. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench-link.h"
#include "bench-ratio.h"
#include "bench-session.h"
#include "tavro-data-channel.h"
#include "tavro-event-sink.h"
#include "tavro-far-network.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-print.h"

namespace {

using namespace tavro::testhost;
using tavro::testnet::kFarAddress;

// Two benchmarks send the same generated bytes to a LoopbackPrinter on kFarAddress, and main
// prints how their rates compare. BM_RelayJob cuts the job into data messages sent from the host
// side of a linked session, while BM_PlainTcpCopy writes it straight to a socket. Both count a job
// as done when the printer has seen one more connection close, so their timings end at the same
// event. main has to enter the private network before either benchmark runs, because the printers
// listen on an address that exists there.
constexpr size_t kJob = 50u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr auto kJobTimeout = std::chrono::seconds(120);

// Multiplying by 31 alone would repeat every 256 bytes. Adding i >> 12 shifts the pattern by one
// for each 4096-byte block (byte 0 is 0, byte 4096 is 1), so it repeats only after 1 MiB and
// neighbouring blocks differ.
Bytes job_bytes()
{
    Bytes job(kJob);
    for (size_t i = 0; i < job.size(); i++)
        job[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    return job;
}

void BM_RelayJob(benchmark::State &state)
{
    tavro_print_transport_install();
    tavro_glib_thread_start();
    Host host;
    // Declared outside the inner block, so the printer and the host outlive the session that uses
    // them.
    LoopbackPrinter printer(kFarAddress);
    {
        tavro::bench::BenchSession session(host.port());
        session.start();
        TavroChannel *channel = nullptr;
        session.on_loop([&] {
            channel = tavro_channel_new(session.get(), TAVRO_CHANNEL_TYPE_DATA, 0);
            tavro_channel_connect(channel);
        });
        std::shared_ptr<Channel> hc = host.wait_linked(kChannelData, 0, std::chrono::seconds(5));
        if (hc)
            hc->send(kMsgPortInit, port_init_body("org.tavro-space.data.0", true));
        const Bytes job = job_bytes();
        // Raised before use, so the first job has id 101. Each iteration takes a new id, which its
        // data messages and its closing message share.
        uint32_t id = 100;
        int done = 0;
        for (auto _ : state) {
            // Checked inside the loop, so a failed link ends the benchmark on its first iteration
            // before hc is used.
            if (!hc) {
                state.SkipWithError("data channel did not link");
                break;
            }
            id++;
            // 52,428,800 bytes in pieces of 65,536 make 800 messages. The std::min covers a
            // shorter last piece, should kJob stop being a multiple of kPiece.
            for (size_t off = 0; off < job.size(); off += kPiece) {
                Bytes piece(job.begin() + off, job.begin() + off + std::min(kPiece, job.size() - off));
                send_port_stream(*hc, data_message(1, printer_data_payload(id, kFarAddress, printer.port(), piece)),
                                 0);
            }
            send_port_stream(*hc, data_message(3, BodyWriter().u32(id).take()), 0);
            // The count runs over the printer's whole life: the second iteration waits for the
            // second closed connection, not for one more from now.
            if (!printer.wait_closed(++done, kJobTimeout)) {
                state.SkipWithError("job did not finish");
                break;
            }
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kJob));
        // Compares the total over all iterations: three finished jobs must add up to 157,286,400
        // bytes.
        if (printer.received_size() != static_cast<size_t>(done) * kJob)
            state.SkipWithError("printer bytes differ from the jobs sent");
        session.close();
        if (channel)
            g_object_unref(channel);
    }
    // Comes after the inner block, so the session is gone before its host stops.
    host.stop();
    tavro_glib_thread_stop();
}

void BM_PlainTcpCopy(benchmark::State &state)
{
    LoopbackPrinter printer(kFarAddress);
    const Bytes job = job_bytes();
    int done = 0;
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kFarAddress, &a.sin_addr);
        a.sin_port = htons(printer.port());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            close(fd);
            break;
        }
        for (size_t off = 0; off < job.size();) {
            // send may take fewer bytes than offered, so off advances by what it returned.
            // MSG_NOSIGNAL turns a connection closed by the printer into an error return instead
            // of a SIGPIPE that would end the process.
            ssize_t n = send(fd, job.data() + off, std::min(kPiece, job.size() - off), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(fd);
        if (!printer.wait_closed(++done, kJobTimeout)) {
            state.SkipWithError("copy did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kJob));
}

} // namespace

BENCHMARK(BM_RelayJob)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!tavro::testnet::enter_far_network()) {
        std::fprintf(stderr, "no private network here (run as root): the relay refuses this machine's printers\n");
        return 1;
    }
    tavro::bench::quiet_logs();
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double relay = reporter.first("BM_RelayJob");
    const double plain = reporter.first("BM_PlainTcpCopy");
    // Rates are in units of 1e6 bytes while the job is 50 MiB, so a job that takes 0.1 s shows as
    // 524.3 MB/s.
    std::printf("\n%-28s %12s %12s %8s\n", "job", "relay MB/s", "TCP MB/s", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "50 MB host -> relay -> printer", relay / 1e6, plain / 1e6,
                plain > 0 ? relay / plain : 0.0);
    benchmark::Shutdown();
    return 0;
}
