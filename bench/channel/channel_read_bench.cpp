/* Display-sized messages from the loopback host through a channel's read
 * path to its worker: messages/s and MB/s. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tavro-channel-msg.h"
#include "tavro-channel.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-test-host.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_handled = 0;

void count_handler(TavroChannel *, TavroMsgIn *)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_handled++;
    g_cv.notify_all();
}

typedef struct {
    TavroChannel parent;
} BenchChannel;
typedef struct {
    TavroChannelClass parent_class;
} BenchChannelClass;

G_DEFINE_TYPE(BenchChannel, bench_channel, TAVRO_TYPE_CHANNEL)

void bench_channel_init(BenchChannel *) {}

void bench_channel_class_init(BenchChannelClass *klass)
{
    TavroMsgHandler handlers[TAVRO_MSG_TAVROVMC_DATA + 1] = {};
    handlers[TAVRO_MSG_TAVROVMC_DATA] = count_handler;
    tavro_channel_register_handlers(TAVRO_CHANNEL_CLASS(klass), handlers, G_N_ELEMENTS(handlers));
}

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void BM_HostToWorker(benchmark::State &state)
{
    g_log_set_default_handler(quiet_log, nullptr);
    const size_t body_size = static_cast<size_t>(state.range(0));
    const int batch = 256;

    tavro::testhost::Host host;
    TavroSession *session = tavro_session_new();
    std::string port = std::to_string(host.port());
    g_object_set(session, "host", "127.0.0.1", "port", port.c_str(), NULL);
    std::atomic<bool> disconnected{false};
    g_signal_connect(session, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer d) {
                         static_cast<std::atomic<bool> *>(d)->store(true);
                     }),
                     &disconnected);
    g_object_ref(session);
    tavro_session_thread_start(session);
    std::atomic<bool> running{false};
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session),
        [](gpointer d) { static_cast<std::atomic<bool> *>(d)->store(true); }, &running, nullptr);
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    struct Ctx {
        TavroSession *session;
        TavroChannel *channel;
    } ctx{session, nullptr};
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session),
        [](gpointer d) {
            auto *c = static_cast<Ctx *>(d);
            c->channel = TAVRO_CHANNEL(g_object_new(bench_channel_get_type(), "tavro-session", c->session,
                                                    "channel-type", TAVRO_CHANNEL_TYPE_PORT, "channel-id", 0, NULL));
            tavro_channel_connect(c->channel);
        },
        &ctx, nullptr);
    auto hc = host.wait_linked(TAVRO_CHANNEL_TYPE_PORT, 0, std::chrono::seconds(5));
    if (!hc) {
        state.SkipWithError("channel did not link");
        return;
    }
    /* One wire block holding a batch of messages. */
    tavro::testhost::Bytes block;
    {
        tavro::testhost::BodyWriter w;
        tavro::testhost::Bytes body(body_size, 0x5A);
        for (int i = 0; i < batch; i++)
            w.u16(TAVRO_MSG_TAVROVMC_DATA).u32(static_cast<uint32_t>(body_size)).bytes(body);
        block = w.take();
    }
    uint64_t expected;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        expected = g_handled;
    }
    for (auto _ : state) {
        hc->send_raw(block);
        expected += batch;
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait(lock, [&] { return g_handled >= expected; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(body_size + 6));

    tavro_session_close(session);
    while (!disconnected)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_object_unref(session);
    host.stop();
}

BENCHMARK(BM_HostToWorker)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
