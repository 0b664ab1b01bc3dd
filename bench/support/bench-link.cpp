/*
 * Measures how fast channel messages get from a loopback host to a handler in the session. A Link
 * builds the host, an optional SRT relay and the session, then connects a channel whose one
 * handler just counts. pump() sends prebuilt blocks from the host and sleeps on a condition
 * variable until that count reaches its target. The count and target are globals under one mutex,
 * shared by all Links, so only one pump() may run at a time.
 */
#include "bench-link.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tavro-channel-msg.h"
#include "tavro-channel.h"
#include "tavro-log.h"
#include "tavro-protocol.h"
#include "test-certs.h"

namespace tavro::bench {
namespace {

using tavro::test::TestCerts;
using namespace tavro::testhost;

std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_handled = 0;
uint64_t g_awaited = 0; /* the count the pumping thread waits for */

/* Wakes the pumping thread only when what it waits for is there: a wake-up
 * per message would be the benchmark's own cost. */
void count_handler(TavroChannel *, TavroMsgIn *)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (++g_handled == g_awaited)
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
    // Indexed by message type, so the array ends at the one type that gets a handler; the other
    // entries stay null.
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

} // namespace

void quiet_logs()
{
    /* As the client runs: the logging handler at the default level, so that
     * the lines it drops cost what they cost there; what it keeps goes to a
     * temporary directory. */
    static char *dir = g_dir_make_tmp("tavro-bench-log-XXXXXX", nullptr);
    // Without a directory or a working log, the default handler drops its messages rather than
    // printing them among the results.
    if (dir == nullptr || tavro_log_init(3, dir) != 0)
        g_log_set_default_handler(quiet_log, nullptr);
}

Bytes message_block(size_t body_size, int batch)
{
    BodyWriter w;
    Bytes body(body_size, 0x5A);
    for (int i = 0; i < batch; i++)
        w.u16(TAVRO_MSG_TAVROVMC_DATA).u32(static_cast<uint32_t>(body_size)).bytes(body);
    return w.take();
}

Link::Link(bool tls) : Link(tls, -1) {}

std::unique_ptr<Link> Link::over_srt(double loss_percent)
{
    return std::unique_ptr<Link>(new Link(false, loss_percent));
}

Link::Link(bool tls, double srt_loss)
    : host_(host_options(tls)), session_(host_.port(), tls ? TestCerts::get().text("ca.pem").c_str() : nullptr)
{
    // Zero still builds the relay, just without loss; only a negative value connects directly. The
    // session must be pointed at the relay before it starts.
    if (srt_loss >= 0) {
        SrtRelayOptions o;
        o.tcp_port = host_.port();
        o.loss_percent = srt_loss;
        o.loss_seed = 7;
        relay_ = std::make_unique<SrtRelay>(o);
        tavro_session_set_net_protocol(session_.get(), 2);
        tavro_session_set_weak_network_port(session_.get(), relay_->port());
    }
    session_.start();
    session_.on_loop([this] {
        channel_ = TAVRO_CHANNEL(g_object_new(counting_channel_get_type(), "tavro-session", session_.get(),
                                              "channel-type", TAVRO_CHANNEL_TYPE_PORT, "channel-id", 0, NULL));
        tavro_channel_connect(channel_);
    });
    host_channel_ = host_.wait_linked(TAVRO_CHANNEL_TYPE_PORT, 0, std::chrono::seconds(5));
}

Link::~Link()
{
    // The session closes first because it waits for its disconnect, while relay and host are still
    // running.
    session_.close();
    if (relay_)
        relay_->stop();
    host_.stop();
}

void Link::pump(benchmark::State &state, const Bytes &block, int batch, int in_flight)
{
    // With batch 10 and in_flight 3, ahead is 20: from a zero count, the first two sends don't
    // wait and the third waits for 10 handled messages.
    const uint64_t ahead = static_cast<uint64_t>(batch) * static_cast<uint64_t>(std::max(in_flight, 1) - 1);
    uint64_t expected;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        expected = g_handled;
    }
    for (auto _ : state) {
        host_channel_->send_raw(block);
        expected += batch;
        std::unique_lock<std::mutex> lock(g_mu);
        // Set under the lock that the handler takes, so the count cannot slip past the target
        // between this line and the wait.
        g_awaited = expected - ahead;
        g_cv.wait(lock, [&] { return g_handled + ahead >= expected; });
    }
    // Drains what is still in flight, or late messages would count towards the next call, which
    // starts from the current g_handled.
    std::unique_lock<std::mutex> lock(g_mu);
    g_awaited = expected;
    g_cv.wait(lock, [&] { return g_handled >= expected; });
}

} // namespace tavro::bench
