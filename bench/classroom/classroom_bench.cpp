/* Multicast relay between two network namespaces joined by a veth pair: a
 * teacher's multicast send box cuts messages into pieces, a student's
 * multicast receive box puts them together (MB/s of whole messages
 * delivered). Beside it, the anchor: iperf3 -u over the same pair with
 * datagrams of the same size (1441 bytes), unpaced and with the largest
 * socket buffers it can set, its received rate. A table of
 * the ratio closes the output. Needs root, iproute2 and iperf3; skipped
 * with the reason otherwise. */
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <glib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench-ratio.h"
#include "bench-session.h"
#include "netns-pair.h"
#include "tavro-electronic-classrooms.h"
#include "tavro-udp-pieces.h"

using tavro::bench::BenchSession;
using tavro::classroom::test::NetnsPair;

namespace {

constexpr const char *kGroup = "225.9.0.1";
constexpr int kPort = 48458;
constexpr int kBatch = 16;
/* The most bytes of messages the sender lets be under way (sent, not yet
 * delivered): the stream never stops to drain, as iperf3's does not, and
 * stays well inside the student's receive buffer. */
constexpr size_t kWindowBytes = 4u * 1024 * 1024;
constexpr uint8_t kFill = 0x5A;

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

std::unique_ptr<NetnsPair> &pair_or_reason(std::string *why)
{
    static std::string reason;
    static std::unique_ptr<NetnsPair> pair = NetnsPair::create(&reason);
    *why = reason;
    return pair;
}

/* The kernel's count of UDP datagrams dropped at full receive buffers in
 * a namespace (every socket there); -1 when it cannot be read. */
double udp_receive_buffer_errors(const std::string &ns)
{
    double value = -1;
    NetnsPair::run_in(ns, [&] {
        FILE *f = std::fopen("/proc/thread-self/net/snmp", "r");
        if (f == nullptr)
            return;
        char names[1024] = "", values[1024] = "";
        while (std::fgets(names, sizeof names, f) != nullptr) {
            if (std::strncmp(names, "Udp:", 4) != 0 || std::fgets(values, sizeof values, f) == nullptr)
                continue;
            /* a line of names, then the line of their values */
            char *name_save = nullptr, *value_save = nullptr;
            char *n = strtok_r(names, " \n", &name_save), *v = strtok_r(values, " \n", &value_save);
            for (; n != nullptr && v != nullptr; n = strtok_r(nullptr, " \n", &name_save),
                                                 v = strtok_r(nullptr, " \n", &value_save))
                if (std::strcmp(n, "RcvbufErrors") == 0)
                    value = std::atof(v);
            break;
        }
        std::fclose(f);
    });
    return value;
}

/* What the student's box handed on. A message whose pieces did not all
 * come is still delivered (after the box's time-out, the missing pieces
 * zero): one byte of every piece tells it apart. */
/* System time of the whole process (sender, receiver and the kernel's
 * work on their behalf), in seconds. */
double system_seconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

struct Delivered {
    std::mutex mu;
    std::condition_variable cv;
    size_t bytes = 0;
    size_t messages = 0;
    size_t damaged = 0;

    static void on_data(gpointer self, const guint8 *data, gsize size)
    {
        auto *d = static_cast<Delivered *>(self);
        bool whole = size > 0 && data[size - 1] == kFill;
        for (gsize at = 0; whole && at < size; at += MTU_MAX_SIZE)
            whole = data[at] == kFill;
        std::lock_guard<std::mutex> guard(d->mu);
        d->bytes += size;
        d->messages++;
        d->damaged += whole ? 0 : 1;
        d->cv.notify_all();
    }
};

struct Side {
    explicit Side(const std::string &ns)
    {
        NetnsPair::run_in(ns, [this] {
            session = std::make_unique<BenchSession>(0);
            session->start();
        });
        classrooms = tavro_electronic_classrooms_new(session->get());
    }
    ~Side() { tavro_electronic_classrooms_destroy(classrooms); }
    std::unique_ptr<BenchSession> session;
    TavroElectronicClassrooms *classrooms;
};

void BM_MulticastRelay(benchmark::State &state)
{
    g_log_set_default_handler(quiet, nullptr);
    std::string why;
    auto &pair = pair_or_reason(&why);
    if (!pair) {
        state.SkipWithError(("no network namespaces: " + why).c_str());
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    Delivered delivered;
    size_t delivered_bytes = 0;
    {
        Side student(pair->student());
        Side teacher(pair->teacher());
        tavro_electronic_classrooms_add_new_tunnel_tool_box(student.classrooms, Delivered::on_data, nullptr,
                                                            &delivered, g_strdup(kGroup), kPort, 0,
                                                            NETWORK_TYPE_MULTICAST_RECV);
        int tx = tavro_electronic_classrooms_add_new_tunnel_tool_box(teacher.classrooms, nullptr, nullptr,
                                                                     nullptr, g_strdup(kGroup), kPort, 0,
                                                                     NETWORK_TYPE_MULTICAST_SEND);
        tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher.classrooms, 1, tx);
        std::vector<uint8_t> message(size, kFill);
        const size_t window = std::max<size_t>(1, kWindowBytes / size);
        size_t sent = 0;
        const double drops_before = udp_receive_buffer_errors(pair->student());
        const double system_before = system_seconds();
        for (auto _ : state) {
            for (int i = 0; i < kBatch; i++) {
                {
                    /* A lost piece costs its message, which then comes only
                     * after the box's time-out: the wait is bounded. */
                    std::unique_lock<std::mutex> lock(delivered.mu);
                    delivered.cv.wait_for(lock, std::chrono::seconds(1),
                                          [&] { return sent - delivered.messages < window; });
                }
                tavro_electronic_classrooms_send_data(teacher.classrooms, 1, message.data(), message.size());
                sent++;
            }
        }
        const double datagrams = static_cast<double>(sent) * tavro::classroom::udp_piece_cut(size).total_pieces;
        state.counters["sys_us_per_datagram"] = (system_seconds() - system_before) * 1e6 / datagrams;
        {
            /* What came within the timed loop is the rate; the rest under
             * way is waited for only to count what was lost. */
            std::unique_lock<std::mutex> lock(delivered.mu);
            delivered_bytes = delivered.bytes;
            delivered.cv.wait_for(lock, std::chrono::seconds(1), [&] { return delivered.messages >= sent; });
            state.counters["lost_messages"] =
                static_cast<double>(sent - delivered.messages + delivered.damaged);
        }
        state.counters["kernel_drops"] = udp_receive_buffer_errors(pair->student()) - drops_before;
    }
    state.counters["bytes_per_second"] =
        benchmark::Counter(static_cast<double>(delivered_bytes), benchmark::Counter::kIsRate);
}

/* The largest socket buffer iperf3 -w can have here: the system's cap on
 * what an unprivileged request is granted, counted twice as the kernel
 * reports it (iperf3 refuses to run when it gets less than it asked for). */
std::string iperf3_window()
{
    long cap = -1;
    for (const char *path : {"/proc/sys/net/core/wmem_max", "/proc/sys/net/core/rmem_max"}) {
        FILE *f = std::fopen(path, "r");
        long value = -1;
        if (f != nullptr) {
            if (std::fscanf(f, "%ld", &value) != 1)
                value = -1;
            std::fclose(f);
        }
        if (value > 0 && (cap < 0 || value < cap))
            cap = value;
    }
    return std::to_string(cap > 0 ? 2 * cap : 212992);
}

/* iperf3 -u from the teacher's namespace to a one-off server in the
 * student's: the rate the server received, in bytes per second. */
double iperf3_udp_rate(NetnsPair &pair, std::string *error)
{
    std::vector<std::string> server_argv = {"ip", "netns", "exec", pair.student(), "iperf3", "-s", "-1", "-p", "5299"};
    std::vector<char *> args;
    for (auto &a : server_argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    GPid server = 0;
    GError *gerror = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &server, &gerror)) {
        *error = gerror->message;
        g_error_free(gerror);
        return 0;
    }
    std::string output;
    bool ok = false;
    /* The server needs a moment to listen: a few bounded attempts. */
    for (int attempt = 0; attempt < 20 && !ok; attempt++) {
        ok = NetnsPair::run({"ip", "netns", "exec", pair.teacher(), "iperf3", "-u", "-c", NetnsPair::kStudentIp,
                             "-p", "5299", "-b", "0", "-l", "1441", "-w", iperf3_window(), "-t", "3", "-J"},
                            &output);
        if (!ok)
            g_usleep(100000);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    g_spawn_close_pid(server);
    if (!ok) {
        *error = "iperf3 failed: " + output.substr(0, 200);
        return 0;
    }
    cJSON *root = cJSON_Parse(output.c_str());
    cJSON *sum = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "end"), "sum");
    double bits = cJSON_GetNumberValue(cJSON_GetObjectItem(sum, "bits_per_second"));
    double lost = cJSON_GetNumberValue(cJSON_GetObjectItem(sum, "lost_percent"));
    cJSON_Delete(root);
    if (bits != bits || lost != lost) {
        *error = "no rate in the iperf3 report";
        return 0;
    }
    return bits / 8 * (1 - lost / 100);
}

void BM_Iperf3Udp(benchmark::State &state)
{
    std::string why;
    auto &pair = pair_or_reason(&why);
    if (!pair) {
        state.SkipWithError(("no network namespaces: " + why).c_str());
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        rate = iperf3_udp_rate(*pair, &why);
        state.SetIterationTime(3);
    }
    if (rate <= 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["bytes_per_second"] = rate;
}

} // namespace

/* Repetitions of the relay and of the anchor run shuffled together, so that
 * a change of the machine's load falls on both alike. */
constexpr int kRepetitions = 5;

BENCHMARK(BM_MulticastRelay)
    ->ArgName("message")
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iperf3Udp)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    tavro::bench::initialize_shuffled(argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second", "lost_messages", "kernel_drops", "sys_us_per_datagram"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const tavro::bench::Spread anchor = reporter.spread("BM_Iperf3Udp", "bytes_per_second");
    std::printf("\nMedian [min-max] over %d repetitions each, shuffled together\n", kRepetitions);
    std::printf("%-10s %22s %22s %13s %14s %13s %16s\n", "message", "relay (MB/s)", "iperf3 -u (MB/s)",
                "relay/iperf3", "lost messages", "kernel drops", "sys us/datagram");
    for (int size : {64 * 1024, 1024 * 1024}) {
        const std::string name = "BM_MulticastRelay/message:" + std::to_string(size) + "/";
        const tavro::bench::Spread relay = reporter.spread(name, "bytes_per_second");
        const tavro::bench::Spread lost = reporter.spread(name, "lost_messages");
        const tavro::bench::Spread drops = reporter.spread(name, "kernel_drops");
        const tavro::bench::Spread system = reporter.spread(name, "sys_us_per_datagram");
        char r[64], a[64];
        std::snprintf(r, sizeof r, "%.1f [%.1f-%.1f]", relay.median / 1e6, relay.min / 1e6, relay.max / 1e6);
        std::snprintf(a, sizeof a, "%.1f [%.1f-%.1f]", anchor.median / 1e6, anchor.min / 1e6, anchor.max / 1e6);
        std::printf("%-10d %22s %22s %13.2f %14.0f %13.0f %16.2f\n", size, r, a,
                    anchor.median > 0 ? relay.median / anchor.median : 0.0, lost.max, drops.max, system.median);
    }
    std::printf("(lost messages: the most any repetition lost or got with a piece missing; kernel drops: the most datagrams the student's\n"
                " namespace dropped at full UDP receive buffers in one repetition; sys us/datagram: the median system\n"
                " time of sender and receiver together per piece sent)\n");
    benchmark::Shutdown();
    std::string unused;
    pair_or_reason(&unused).reset(); /* removes the namespaces */
    return 0;
}
