/*
 * Keeps a session's channels alive and reports a dead link by emitting "heartbeat-timeout" on the
 * session. Each pass walks the ready channels, sends heartbeats and measures how long each has
 * received nothing; one channel silent past the long limit, or all of them past the short one,
 * raises the signal. A second entry point raises the same signal without looking at any channel,
 * through a job on the session's main loop.
 */
#include "tavro-heartbeat-checker.h"

#include "tavro-channel-types.h"
#include "tavro-channel-priv.h"

// Every path returns TRUE, the failed guards and the timeouts included, because a GLib source
// function that returns FALSE is removed and the checking would end.
gboolean tavro_heartbeat_checker(gpointer data)
{
    g_debug("%s", "tavro_heartbeat_checker");
    g_return_val_if_fail(data != NULL, TRUE);
    TavroSession *session = TAVRO_SESSION(data);
    g_return_val_if_fail(tavro_session_get_mainloop(session) != NULL, TRUE);
    gint64 now = tavro_monotonic_time() / 1000;
    /* Thresholds follow the session timers' scale (1.0 outside tests). */
    double scale = tavro_session_time_scale();
    gint64 port_idle_ms = static_cast<gint64>(TAVRO_HEARTBEAT_PORT_IDLE_MS * scale);
    gint64 timeout_ms = static_cast<gint64>(TAVRO_HEARTBEAT_TIMEOUT_MS * scale);
    gint64 all_silent_ms = static_cast<gint64>(TAVRO_HEARTBEAT_ALL_SILENT_MS * scale);
    GQueue *ready = tavro_session_get_ready_channels(session);
    if (!ready)
        return TRUE;
    gboolean android = tavro_session_os_is_android(session);
    int taking_part = 0;
    int silent = 0;
    gboolean timed_out = FALSE;
    for (GList *l = ready->head; l; l = l->next) {
        if (!l->data) {
            g_log("common/heartbeat-checker", G_LOG_LEVEL_WARNING, "missing channel in ready list");
            continue;
        }
        TavroChannel *channel = TAVRO_CHANNEL(l->data);
        if (TAVRO_IS_UNRELIABLE_CHANNEL(channel))
            continue;
        taking_part++;
        /* A channel this client has stopped reading is not silent: the
         * host may well be sending what waits for us in the network. */
        gint64 silence = tavro_channel_reading_held(channel) ? 0 : now - tavro_channel_get_last_recv_time_ms(channel);
        // Idle-only channels get a heartbeat only after port_idle_ms without data, the others on
        // each pass. At scale 1.0 a port channel silent for 10000 ms is left alone; at 40000 ms it
        // gets one.
        gboolean idle_only = android ? tavro_channel_get_channel_type(channel) != TAVRO_CHANNEL_TYPE_MAIN
                                     : TAVRO_IS_PORT_CHANNEL(channel);
        if (!idle_only || silence >= port_idle_ms)
            tavro_channel_send_heartbeat(channel);
        if (silence >= timeout_ms) {
            g_info("%s: last_recv_diff %lld, last_send_diff %lld. channel heartbeat timeout.",
                   tavro_channel_get_name(channel), static_cast<long long>(silence),
                   static_cast<long long>(now - tavro_channel_get_last_send_time_ms(channel)));
            timed_out = TRUE;
            break;
        }
        if (silence >= all_silent_ms)
            silent++;
    }
    g_queue_free(ready);
    // The signal waits until the walk is over and the list is freed, so its handlers never run in
    // the middle of the loop. The taking_part test keeps an empty list, where 0 equals 0, from
    // counting as a timeout.
    if (timed_out) {
        g_signal_emit_by_name(session, "heartbeat-timeout");
    } else if (taking_part > 0 && silent == taking_part) {
        /* The limit in force: 20000 but under a test's time scale. */
        g_warning("none of the channels was received data in %d ms, heartbeat timeout.",
                  static_cast<int>(all_silent_ms));
        g_signal_emit_by_name(session, "heartbeat-timeout");
    }
    return TRUE;
}

static void tavro_heartbeat_srt_triger_cb(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    g_warning("srt switch conn type triger reconnect. session:%p call back", session);
    g_signal_emit_by_name(session, "heartbeat-timeout");
}

void tavro_heartbeat_srt_triger(gpointer data)
{
    g_return_if_fail(data != NULL);
    TavroSession *session = TAVRO_SESSION(data);
    g_warning("srt switch conn type triger reconnect. session:%p", session);
    tavro_mainloop_post_job(tavro_session_get_mainloop(session), tavro_heartbeat_srt_triger_cb, session, NULL);
}
