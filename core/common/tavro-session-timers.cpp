/* Session timers: the heartbeat checker every 3 seconds and the thread-ping
 * checker every 10 seconds, which watches that the loop and every ready
 * channel's worker thread still make progress. */
#include "tavro-session-priv.h"

#include <atomic>

#include "tavro-channel.h"
#include "tavro-clock.h"
#include "tavro-heartbeat-checker.h"

#define GET_PRIV(s) tavro_session_get_priv(s)

namespace {

constexpr gint64 kThreadPingIntervalMs = 10000;
// Twice the check interval, so a single slightly late run does not warn.
constexpr gint64 kLoopSlowMs = 20000;
constexpr gint64 kWorkerStuckMs = 60000;

#ifdef TAVRO_TEST_HOOKS
std::atomic<double> g_time_scale{1.0};
#endif

// Applies the test scale to intervals and limits alike, keeping their proportions: at 0.01, 10000
// becomes 100 and 60000 becomes 600. The result is at least 1, so a tiny scale cannot yield a zero
// interval.
gint64 scaled(gint64 ms)
{
    gint64 value = static_cast<gint64>(static_cast<double>(ms) * tavro_session_time_scale());
    return value > 0 ? value : 1;
}

} // namespace

#ifdef TAVRO_TEST_HOOKS
// Call this before tavro_session_init_timers: the intervals are computed once there, while the
// limits are scaled anew at each check. Zero or a negative scale restores 1.0.
void tavro_session_set_time_scale_for_testing(double scale)
{
    g_time_scale.store(scale > 0 ? scale : 1.0);
}

double tavro_session_time_scale(void)
{
    return g_time_scale.load();
}
#else
double tavro_session_time_scale(void)
{
    return 1.0;
}
#endif

// Needs a live loop; without one it returns and no timer is created.
void tavro_session_init_timers(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_if_fail(session_loop(priv) != NULL);
    g_info("%s %p", "tavro_session_init_timers", session);
    gint64 ping = scaled(kThreadPingIntervalMs);
    gint64 heartbeat = scaled(TAVRO_HEARTBEAT_INTERVAL_MS);
    priv->thread_ping_timer_id =
        tavro_timeout_add(session_loop(priv), ping, ping, tavro_thread_ping_checker, session, NULL);
    priv->heartbeat_timer_id =
        tavro_timeout_add(session_loop(priv), heartbeat, heartbeat, tavro_heartbeat_checker, session, NULL);
}

// Runs on the loop it watches, so a long gap between two runs means that the loop itself was held
// up.
gboolean tavro_thread_ping_checker(gpointer data)
{
    g_return_val_if_fail(data != NULL, FALSE);
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_val_if_fail(priv != NULL, FALSE);
    g_debug("%s", "tavro_thread_ping_checker");

    gint64 now = tavro_monotonic_time() / 1000;
    // Zero marks the first run, which has nothing to compare with. Later, runs at 10000 and 35000
    // give 25000, above the limit of 20000, and are logged.
    if (priv->last_thread_ping_check_ms != 0) {
        gint64 diff = now - priv->last_thread_ping_check_ms;
        if (diff > scaled(kLoopSlowMs))
            g_warning("%s check diff %lld. main thread slow!", "tavro_thread_ping_checker",
                      static_cast<long long>(diff));
    }
    priv->last_thread_ping_check_ms = now;

    GQueue *ready = tavro_session_get_ready_channels(session);
    for (GList *l = ready->head; l; l = l->next) {
        if (!TAVRO_IS_CHANNEL(l->data))
            continue;
        TavroChannel *channel = TAVRO_CHANNEL(l->data);
        // Read before the update below, so diff reflects the time left by earlier rounds.
        gint64 ping = tavro_channel_get_thread_ping_time(channel) / 1000;
        gint64 diff = now - ping;
        if (diff > scaled(kWorkerStuckMs)) {
            g_warning("%s: check thread ping fail. diff %lld, channel may stuck.", tavro_channel_get_name(channel),
                      static_cast<long long>(diff));
            // Handlers run right here on the loop, before the next channel is checked.
            g_signal_emit_by_name(channel, "thread-stuck");
        }
        tavro_channel_update_thread_ping_time(channel);
    }
    // Frees the list only, not the channels in it.
    g_queue_free(ready);
    return TRUE;
}
