/* Channel throughput on loopback, plain TCP against TLS in the same run:
 * batches of messages from the host through the transport, the read path
 * and the worker (MB/s of message bytes). */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tavro-channel-msg.h"
#include "tavro-channel.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-test-host.h"
#include "test-certs.h"

namespace {

using tavro::test::TestCerts;
using namespace tavro::testhost;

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
} CountingChannel;
typedef struct {
    TavroChannelClass parent_class;
} CountingChannelClass;

G_DEFINE_TYPE(CountingChannel, counting_channel, TAVRO_TYPE_CHANNEL)

void counting_channel_init(CountingChannel *) {}

void counting_channel_class_init(CountingChannelClass *klass)
{
    TavroMsgHandler handlers[TAVRO_MSG_TAVROVMC_DATA + 1] = {};
    handlers[TAVRO_MSG_TAVROVMC_DATA] = count_handler;
    tavro_channel_register_handlers(TAVRO_CHANNEL_CLASS(klass), handlers, G_N_ELEMENTS(handlers));
}

void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

HostOptions host_options(bool tls)
{
    HostOptions o;
    if (tls) {
        const TestCerts &c = TestCerts::get();
        o.tls = TlsOptions{c.path("server.pem"), c.path("server.key"), ""};
    }
    return o;
}

/* A session whose one channel is linked to a loopback host. */
class Link {
public:
    explicit Link(bool tls) : host_(host_options(tls))
    {
        session_ = tavro_session_new();
        std::string port = std::to_string(host_.port());
        if (tls)
            g_object_set(session_, "host", "127.0.0.1", "tls-port", port.c_str(), "ca-file",
                         TestCerts::get().text("ca.pem").c_str(), NULL);
        else
            g_object_set(session_, "host", "127.0.0.1", "port", port.c_str(), NULL);
        g_signal_connect(session_, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer d) {
                             static_cast<std::atomic<bool> *>(d)->store(true);
                         }),
                         &disconnected_);
        g_object_ref(session_);
        tavro_session_thread_start(session_);
        /* Synchronous calls run inline until the loop thread runs. */
        std::atomic<bool> running{false};
        tavro_mainloop_post_job(
            tavro_session_get_mainloop(session_),
            [](gpointer d) { static_cast<std::atomic<bool> *>(d)->store(true); }, &running, nullptr);
        while (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tavro_mainloop_call_sync(
            tavro_session_get_mainloop(session_),
            [](gpointer d) {
                auto *self = static_cast<Link *>(d);
                self->channel_ = TAVRO_CHANNEL(g_object_new(counting_channel_get_type(), "tavro-session",
                                                            self->session_, "channel-type", TAVRO_CHANNEL_TYPE_PORT,
                                                            "channel-id", 0, NULL));
                tavro_channel_connect(self->channel_);
            },
            this, nullptr);
        host_channel_ = host_.wait_linked(TAVRO_CHANNEL_TYPE_PORT, 0, std::chrono::seconds(5));
    }

    ~Link()
    {
        tavro_session_close(session_);
        while (!disconnected_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_object_unref(session_);
        host_.stop();
    }

    std::shared_ptr<Channel> host_channel() const { return host_channel_; }

private:
    Host host_;
    TavroSession *session_ = nullptr;
    TavroChannel *channel_ = nullptr;
    std::shared_ptr<Channel> host_channel_;
    std::atomic<bool> disconnected_{false};
};

void BM_HostToWorker(benchmark::State &state)
{
    g_log_set_default_handler(quiet_log, nullptr);
    const bool tls = state.range(0) != 0;
    const size_t body_size = static_cast<size_t>(state.range(1));
    const int batch = 64;
    state.SetLabel(tls ? "TLS" : "plain TCP");

    Link link(tls);
    auto hc = link.host_channel();
    if (!hc) {
        state.SkipWithError("channel did not link");
        return;
    }
    BodyWriter w;
    Bytes body(body_size, 0x5A);
    for (int i = 0; i < batch; i++)
        w.u16(TAVRO_MSG_TAVROVMC_DATA).u32(static_cast<uint32_t>(body_size)).bytes(body);
    Bytes block = w.take();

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
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

BENCHMARK(BM_HostToWorker)
    ->ArgNames({"tls", "body"})
    ->ArgsProduct({{0, 1}, {16 * 1024, 256 * 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
