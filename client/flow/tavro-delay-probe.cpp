/*
 * Measures the UDP round trip to a server periodically and publishes it, along with heartbeat
 * averages, as events, a statistics text and process-wide figures. Channels feed samples in
 * through tavro_heartbeat_delay_add. A timer on the worker's thread calls probe_run, which
 * averages them, opens the socket if there is none, waits for the echo, notifies the context and
 * arms the timer again. ProbeFigures outlives a single probe and is shared under one lock. The
 * calls go new, start, start_thread, stop; stop also frees the probe.
 */
#include "tavro-delay-probe.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <gio/gio.h>

#include <mutex>
#include <string>

#include "tavro-context-ops.h"
#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-log.h"
#include "tavro-udp-audio.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"

namespace {

constexpr guint32 kRunPeriodMs = 2000;
// The last microsecond whose whole millisecond is still 460, so round_trip cannot return more than
// the time-out value. An echo after 460,000 to 460,999 us yields 460 and therefore counts as lost
// too.
constexpr gint64 kEchoLimitUs = 460999;
// The counter stops rising at 6, one past this limit. With the socket opened in run 1, runs 1 to 5
// may set echo_seen and "net-delay" events start in run 6.
constexpr int kConnectCounterLimit = 5;
/* Heartbeat channel types in the order of the averages: main, playback,
 * inputs, display, data. */
constexpr int kHeartbeatTypes[5] = {1, 5, 3, 2, 12};

struct ProbeFigures {
    std::mutex lock;
    int connect_counter = 0;
    bool echo_seen = false;
    int last_delay = 0;
    guint32 sum[5] = {};
    guint32 count[5] = {};
    // Starts true so that the first heartbeat sample opens a fresh window.
    bool averaged = true;
    guint32 average[5] = {};
    std::string text;
};

ProbeFigures &figures()
{
    static ProbeFigures f;
    return f;
}

/* The period between runs; tests shorten it with the session timers' scale. */
guint32 run_period_ms()
{
    // A very small scale still gives at least 1 ms: 2000 * 0.0001 = 0.2 would otherwise truncate
    // to a zero period.
    const double scaled = kRunPeriodMs * tavro_session_time_scale();
    return scaled >= 1 ? static_cast<guint32>(scaled) : 1;
}

int heartbeat_slot(int type)
{
    for (int i = 0; i < 5; i++)
        if (kHeartbeatTypes[i] == type)
            return i;
    return -1;
}

} // namespace

struct TavroDelayProbe {
    TavroContextWorker *worker;
    TavroDelayProbeFunc callback;
    TavroStat *stat;
    TavroFpsFeatureData *fps;
    TavroNetFeatureData *net;
    TavroDelayFeatureData *delays;
    /* Used when the caller hands none in. */
    TavroFpsFeatureData own_fps;
    TavroNetFeatureData own_net;
    TavroDelayFeatureData own_delays;
    TavroContext *context;
    char *host;
    int port;
    TavroContextTimer *timer;
    // NULL until open_socket succeeds; that is how probe_run knows it has to connect.
    GSocket *socket;
    GSocketAddress *address;
    /* Cancelled by the stop: a round trip blocked on a silent peer ends at
     * once instead of holding the teardown for the socket's time-out. */
    GCancellable *stopping;
    guint runs;
};

// Copes with a half-built pair, so open_socket can call it from its error paths. Both pointers end
// up NULL, which lets the next run try again.
static void close_socket(TavroDelayProbe *probe)
{
    g_clear_object(&probe->address);
    if (probe->socket) {
        g_socket_close(probe->socket, NULL);
        g_clear_object(&probe->socket);
    }
}

static bool open_socket(TavroDelayProbe *probe)
{
    g_info("%s", "init_kd_udp_conn_1");
    // Parses numeric addresses only; a host name is not resolved and makes the open fail.
    GInetAddress *inet = g_inet_address_new_from_string(probe->host ? probe->host : "");
    if (!inet) {
        g_warning("kd tcp socket create error! %s", "address");
        return false;
    }
    probe->address = g_inet_socket_address_new(inet, static_cast<guint16>(probe->port));
    g_object_unref(inet);
    GError *error = NULL;
    probe->socket = g_socket_new(g_socket_address_get_family(probe->address), G_SOCKET_TYPE_DATAGRAM,
                                 G_SOCKET_PROTOCOL_UDP, &error);
    if (!probe->socket) {
        g_warning("kd tcp socket create error! %s", error ? error->message : "");
        g_clear_error(&error);
        close_socket(probe);
        return false;
    }
    g_socket_set_blocking(probe->socket, TRUE);
    // One second bounds a blocking receive. It is longer than the 460 ms limit, so a missing echo
    // is judged by the elapsed time or by the receive error, with the same result.
    g_socket_set_timeout(probe->socket, 1);
    // Connecting a datagram socket sends nothing. It fixes the peer, so the send needs no address
    // and datagrams from other senders are not delivered.
    if (!g_socket_connect(probe->socket, probe->address, NULL, &error)) {
        g_warning("kd connet socket fail!");
        if (error && error->message)
            g_warning("kd connet socket error:%s", error->message);
        g_clear_error(&error);
        close_socket(probe);
        return false;
    }
    return true;
}

/* One round trip: the delay in milliseconds, 460 for a lost or late echo. */
static int round_trip(TavroDelayProbe *probe)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    char sent[32];
    // The wall-clock microseconds are just a label for this request: 1700000000 s and 250 us give
    // "1700000000000250". The delay itself comes from the monotonic clock, which clock adjustments
    // do not disturb.
    int len = g_snprintf(sent, sizeof sent, "%lld", (long long)tv.tv_sec * 1000000 + tv.tv_usec);
    gint64 start = g_get_monotonic_time();
    if (g_socket_send(probe->socket, sent, static_cast<gsize>(len), probe->stopping, NULL) < 0)
        return TAVRO_DELAY_PROBE_TIMEOUT_MS;
    // A datagram that differs from the request, such as a late echo of an earlier run, is dropped
    // and the wait goes on against the same start time.
    for (;;) {
        char reply[32] = {0};
        gssize n = g_socket_receive(probe->socket, reply, static_cast<gsize>(len), probe->stopping, NULL);
        gint64 elapsed = g_get_monotonic_time() - start;
        if (elapsed > kEchoLimitUs) {
            TAVRO_DEBUG("tavro kd UDP_SET_TIME_OUT");
            return TAVRO_DELAY_PROBE_TIMEOUT_MS;
        }
        if (n < 0)
            return TAVRO_DELAY_PROBE_TIMEOUT_MS;
        // Whole milliseconds, but at least 1, because probe_run uses 0 for "no socket": 37,400 us
        // gives 37 and 600 us gives 1.
        if (n == len && memcmp(reply, sent, static_cast<size_t>(len)) == 0)
            return elapsed / 1000 > 0 ? static_cast<int>(elapsed / 1000) : 1;
    }
}

static void probe_run(gpointer data)
{
    auto *probe = static_cast<TavroDelayProbe *>(data);
    ProbeFigures &f = figures();
    if (++probe->runs % 10 == 0)
        g_info("[DISPLAY][compression status] CT_Client_AvalMem[%d]",
               static_cast<int>(tavro_platform_get_available_memory()));
    // Must come before the figures are read below, so that this run's events, maxima and text use
    // the newest averages.
    tavro_heartbeat_delay_average();
    if (!probe->socket) {
        g_warning("[stat] kd_check_conn is NULL");
        bool ok = open_socket(probe);
        std::lock_guard<std::mutex> g(f.lock);
        if (ok) {
            f.echo_seen = false;
            f.connect_counter = 1;
        } else {
            g_info("[stat] tcping fail , sock connet error");
            // Failed opens count as well, so an unreachable target still gets to "net-delay"
            // events, which then carry the main channel's average.
            if (f.connect_counter <= kConnectCounterLimit)
                f.connect_counter++;
        }
    } else {
        std::lock_guard<std::mutex> g(f.lock);
        if (f.connect_counter <= kConnectCounterLimit)
            f.connect_counter++;
    }
    int delay = 0;
    if (!probe->socket) {
        g_info("kd net cul 0");
    } else {
        // Called without the lock: it can block for more than a second, and the getters and
        // heartbeat_delay_add would wait that long.
        delay = round_trip(probe);
        /* Stopped in the middle of a round trip: nothing was measured. */
        if (g_cancellable_is_cancelled(probe->stopping))
            return;
        if (delay != TAVRO_DELAY_PROBE_TIMEOUT_MS) {
            std::lock_guard<std::mutex> g(f.lock);
            if (f.connect_counter <= kConnectCounterLimit && !f.echo_seen) {
                g_info("tavro udp is forbid!");
                f.echo_seen = true;
            }
        }
    }
    int counter;
    bool echo;
    guint32 main_average;
    {
        // Copies are taken so that the notifications below run unlocked; the mutex is not
        // recursive, and a handler that called one of the getters would deadlock.
        std::lock_guard<std::mutex> g(f.lock);
        counter = f.connect_counter;
        echo = f.echo_seen;
        main_average = f.average[0];
    }
    if (probe->context) {
        // The measured delay is used if an echo came in the early runs; otherwise the main
        // channel's heartbeat average stands in for it.
        if (counter > kConnectCounterLimit)
            tavro_notify_net_delay(probe->context, echo ? delay : static_cast<int64_t>(main_average));
        tavro_notify_udp_delay(probe->context, delay);
        /* The session's UDP probe samples this word. */
        if (TavroSession *session = tavro_context_ref_session(probe->context)) {
            tavro_session_set_udp_delay(session, static_cast<guint>(MAX(delay, 0)));
            g_object_unref(session);
        }
    }
    // Takes the figures' lock itself, so it has to stay outside the locked block below.
    tavro_heartbeat_delay_update_max(probe->delays);
    gint32 *report = probe->stat ? tavro_stat_handle_stuck_info(probe->stat, probe->fps) : NULL;
    if (delay == TAVRO_DELAY_PROBE_TIMEOUT_MS)
        probe->net->delay_alerts++;
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.last_delay = delay;
        // Stays zero when there is no stat. With delay 37 and a main average of 12 the text then
        // reads 3:0#4:0#5:0#7:0#8:0#9:0#11:0#12:37#16:12#17:0#18:0#19:0#20:0.
        gint32 r[TAVRO_STAT_REPORT_SIZE] = {0};
        if (report)
            memcpy(r, report, sizeof r);
        r[8] = delay; /* the report's network delay */
        char text[128];
        g_snprintf(text, sizeof text, "3:%d#4:%d#5:%d#7:%d#8:%d#9:%d#11:%d#12:%d#16:%d#17:%d#18:%d#19:%d#20:%d", r[7],
                   r[0], r[1], r[2], r[3], r[4], r[6], r[8], f.average[0], f.average[1], f.average[2],
                   f.average[3], f.average[4]);
        f.text = text;
    }
    g_free(report);
    // Armed again only after the work, so a slow round trip delays the next run instead of
    // overlapping it.
    tavro_context_timer_update(probe->timer, run_period_ms());
    if (probe->callback)
        probe->callback(probe, delay);
}

// The worker's quit hook. The timer may still be NULL here if start was never called.
static void probe_quit(gpointer data)
{
    auto *probe = static_cast<TavroDelayProbe *>(data);
    if (probe->timer) {
        tavro_context_timer_free(probe->timer);
        probe->timer = NULL;
    }
    close_socket(probe);
}

TavroDelayProbe *tavro_delay_probe_new(gpointer callback, TavroStat *stat, gpointer fps_data, gpointer net_data,
                                       gpointer delay_data)
{
    // The parentheses zero the plain members, which the NULL checks on timer, socket and host rely
    // on.
    auto *probe = new TavroDelayProbe();
    probe->stopping = g_cancellable_new();
    probe->worker = tavro_context_worker_new();
    probe->worker->on_quit = probe_quit;
    probe->worker->on_quit_data = probe;
    probe->callback = reinterpret_cast<TavroDelayProbeFunc>(callback);
    probe->stat = stat;
    // A missing block is replaced by the probe's own, so the runs need no NULL checks. Blocks
    // passed in are borrowed and must outlive the worker.
    probe->fps = fps_data ? static_cast<TavroFpsFeatureData *>(fps_data) : &probe->own_fps;
    probe->net = net_data ? static_cast<TavroNetFeatureData *>(net_data) : &probe->own_net;
    probe->delays = delay_data ? static_cast<TavroDelayFeatureData *>(delay_data) : &probe->own_delays;
    return probe;
}

void tavro_delay_probe_start_thread(TavroDelayProbe *probe)
{
    g_return_if_fail(probe != NULL);
    tavro_context_worker_start(probe->worker, "tcping_thread");
}

void tavro_delay_probe_start(TavroContext *context, TavroDelayProbe *probe, const char *host, int port)
{
    g_return_if_fail(probe != NULL && probe->timer == NULL);
    probe->context = context;
    g_free(probe->host);
    probe->host = g_strdup(host);
    probe->port = port;
    /* The worker's thread is not running yet (see the header): its first run
     * is due at once when it starts, and the thread's start hands it over. */
    probe->timer = tavro_context_timer_new(&probe->worker->ops, probe_run, probe);
    tavro_context_timer_update(probe->timer, 0);
}

// Order matters: cancel first, so that the worker's end does not wait on a receive, and release
// host, cancellable and probe only after the worker has stopped, since a run uses them.
void tavro_delay_probe_stop(TavroDelayProbe *probe)
{
    if (!probe)
        return;
    g_cancellable_cancel(probe->stopping);
    tavro_context_worker_stop(probe->worker);
    {
        // Only the echo flag and the counter are reset; the last delay, the averages and the text
        // stay readable after the stop.
        ProbeFigures &f = figures();
        std::lock_guard<std::mutex> g(f.lock);
        f.echo_seen = false;
        f.connect_counter = 0;
    }
    g_free(probe->host);
    g_object_unref(probe->stopping);
    delete probe;
}

// The pointer stays valid until the same thread calls again and must not be freed. NULL means that
// no run has composed a text yet.
const char *tavro_delay_probe_get_stats_text(void)
{
    /* The text lives in a per-thread copy, so that a reader never sees it
     * change under it. */
    static thread_local std::string copy;
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.text.empty())
        return NULL;
    copy = f.text;
    return copy.c_str();
}

// 0 before the first finished run or when the last run had no socket; 460 for a lost echo.
int tavro_delay_probe_get_last_delay(void)
{
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    return f.last_delay;
}

int tavro_delay_probe_udp_echo_seen(void)
{
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    return f.echo_seen ? 1 : 0;
}

double tavro_delay_probe_get_packet_loss(void)
{
    return -2.0;
}

void tavro_heartbeat_delay_add(int channel_type, int delay_ms)
{
    int slot = heartbeat_slot(channel_type);
    if (slot < 0)
        return;
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    // Clearing waits for the first sample after an averaging. Until then the old sums remain, so a
    // run without new heartbeats computes the same averages again.
    if (f.averaged) {
        memset(f.sum, 0, sizeof f.sum);
        memset(f.count, 0, sizeof f.count);
        f.averaged = false;
    }
    f.sum[slot] += static_cast<guint32>(delay_ms);
    f.count[slot]++;
}

// Integer division: samples 10 and 15 give 25 / 2 = 12. A channel without samples in the current
// window keeps its previous average.
void tavro_heartbeat_delay_average(void)
{
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    for (int i = 0; i < 5; i++)
        if (f.count[i] != 0)
            f.average[i] = f.sum[i] / f.count[i];
    f.averaged = true;
}

void tavro_heartbeat_delay_update_max(TavroDelayFeatureData *data)
{
    if (!data)
        return;
    // Exchange reads and clears the request in one step, so one raised meanwhile by another thread
    // is not lost. The maxima then restart from the current averages: a maximum of 80 with an
    // average of 35 becomes 35.
    if (data->reset_request.exchange(0) != 0)
        for (auto &m : data->delay_max)
            m = 0;
    ProbeFigures &f = figures();
    std::lock_guard<std::mutex> g(f.lock);
    for (int i = 0; i < 5; i++)
        if (f.average[i] > data->delay_max[i])
            data->delay_max[i] = f.average[i];
}
