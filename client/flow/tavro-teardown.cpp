/* The end of a connection: "stop", the client going offline, a heartbeat
 * time-out or a closed channel end the session; when the session reports
 * "disconnected" the context leaves the registry and its services stop.
 *
 * The end paths start on different threads (JS thread, the session's loop
 * thread, channel workers) and may start at the same time. The ones that a
 * session signal starts (client offline, heartbeat time-out, a closed
 * channel) run on the session's loop thread: a handler on a channel worker
 * posts its end step to the loop instead of closing the session from the
 * worker, as the close waits for the loop, which stops and joins that
 * worker. The first path to move the context's end phase from 0 to 1 runs
 * the shutdown steps; the others return at once. The one path that must report after them (state 5
 * from the teardown) waits until state 4 has been reported; it runs on the
 * loop thread after the session's close has returned, so the wait never
 * blocks the shutdown it waits for. */
#include <string.h>

#include "tavro-clipboard.h"
#include "tavro-connect.h"
#include "tavro-context.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-search.h"
#include "tavro-vprinter.h"
#include "tavro-events.h"
#include "tavro-main-channel.h"
#include "tavro-broadcast.h"
#include "tavro-proxy.h"
#include "tavro-samba.h"
#include "tavro-display.h"
#include "tavro-feature-reporter.h"
#include "tavro-delay-probe.h"
#include "tavro-device-rule-service.h"
#include "tavro-self-test.h"
#include "tavro-srt-bridge.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"
#include "tavro-session-classrooms.h"
#include "tavro-stat.h"

namespace {

enum { END_RUNNING = 0, END_DISCONNECTING = 1, END_DISCONNECTED = 2 };

void set_end_phase(TavroContext *context, gint32 phase)
{
    std::lock_guard<std::mutex> guard(context->end_lock);
    context->end_phase = phase;
    context->end_cond.notify_all();
}

void wait_disconnect_done(TavroContext *context)
{
    std::unique_lock<std::mutex> guard(context->end_lock);
    context->end_cond.wait(guard, [context] { return context->end_phase != END_DISCONNECTING; });
}

struct LoopStep {
    TavroContext *context; /* one reference */
    void (*step)(TavroContext *context);
};

void run_loop_step(gpointer data)
{
    auto *job = static_cast<LoopStep *>(data);
    job->step(job->context);
}

void free_loop_step(gpointer data)
{
    auto *job = static_cast<LoopStep *>(data);
    g_object_unref(job->context);
    g_free(job);
}

/* Runs step(context) on the session's loop thread: in place when called
 * there, otherwise queued (the job keeps the context alive). A session
 * whose loop has ended runs nothing: its "disconnected" ends the context. */
void on_session_loop(TavroContext *context, TavroSession *session, void (*step)(TavroContext *))
{
    TavroMainloop *loop = tavro_session_get_mainloop(session);
    if (loop == NULL || tavro_mainloop_is_loop_thread(loop)) {
        if (loop != NULL)
            step(context);
        return;
    }
    LoopStep *job = g_new0(LoopStep, 1);
    job->context = TAVRO_CONTEXT(g_object_ref(context));
    job->step = step;
    tavro_mainloop_post_job(loop, run_loop_step, job, free_loop_step);
}

void client_offline_step(TavroContext *context)
{
    int state = g_atomic_int_get(&context->state);
    if (state != TAVRO_STATE_CONNECTING && state != TAVRO_STATE_CONNECTED)
        return;
    internal_connect_failed_proc(context);
}

} // namespace

void internal_disconnect_proc(TavroContext *context)
{
    int state = g_atomic_int_get(&context->state);
    g_info("[tavro] internal_disconnect_proc, state = %d, context = %p", state, (void *)context);
    TavroSession *session = tavro_context_ref_session(context);
    if (!session || state == TAVRO_STATE_DISCONNECTED) {
        g_clear_object(&session);
        return;
    }
    context->end_lock.lock();
    gboolean first = context->end_phase == END_RUNNING;
    if (first)
        context->end_phase = END_DISCONNECTING;
    context->end_lock.unlock();
    if (!first) {
        g_object_unref(session);
        return;
    }
    tavro_broadcast_local_broadcast_destroy(context);
    tavro_session_destroy_eclassrooms(session);
    tavro_broadcast_clear(&context->broadcast);
    /* What the session loop owns (the proxies, their timers and handles)
     * stops on it here, before the close below ends the loop; an attach
     * that comes now sees the end phase and refuses or undoes itself. */
    tavro_adb_proxy_server_set_enabled(context, FALSE);
    tavro_socks5_proxy_stop(context);
    tavro_dns_proxy_detach(context);
    tavro_net_proxy_daemon_detach(context);
    tavro_net_reverse_proxy_detach(context);
    cp_net_printer_context_free(context);
    tavro_vprinter_finalize(context);
    tavro_cloud_printer_search_cache_free(context);
    tavro_clipboard_set_connect_state(1);
    tavro_session_close(session);
    g_object_unref(session);
    internal_fire_connect_state(context, TAVRO_STATE_DISCONNECTED);
    set_end_phase(context, END_DISCONNECTED);
}

void internal_connect_failed_proc(TavroContext *context)
{
    g_info("[tavro] internal_connect_failed_proc context = %p", (void *)context);
    if (g_atomic_int_get(&context->state) == TAVRO_STATE_CONNECT_FAILED)
        return;
    internal_disconnect_proc(context);
    wait_disconnect_done(context);
    if (g_atomic_int_compare_and_exchange(&context->failed_fired, 0, 1))
        internal_fire_connect_state(context, TAVRO_STATE_CONNECT_FAILED);
}

void internal_connect_error_proc(TavroContext *context)
{
    int state = g_atomic_int_get(&context->state);
    if (state == TAVRO_STATE_DISCONNECTED || state == TAVRO_STATE_CONNECT_FAILED) {
        g_info("[tavro] internal_connect_error_proc fire but not deal, state = %d context = %p", state,
               (void *)context);
        return;
    }
    g_info("[tavro] internal_connect_error_proc, state = %d, context = %p", state, (void *)context);
    internal_disconnect_proc(context);
}

void tavro_disconnect(TavroContext *context)
{
    g_return_if_fail(TAVRO_IS_CONTEXT(context));
    int state = g_atomic_int_get(&context->state);
    g_info("[tavro] tavro_disconnect state = %d, context = %p", state, (void *)context);
    if (state != TAVRO_STATE_DISCONNECTED && state != TAVRO_STATE_CONNECT_FAILED)
        internal_disconnect_proc(context);
}

extern "C" void client_offline(TavroSession *session, gpointer data)
{
    g_return_if_fail(data != NULL);
    TavroContext *context = TAVRO_CONTEXT(data);
    int state = g_atomic_int_get(&context->state);
    if (state != TAVRO_STATE_CONNECTING && state != TAVRO_STATE_CONNECTED)
        return;
    g_info("[tavro] CLIENT OFFLINE");
    tavro_notify_system_state(context, 0);
    on_session_loop(context, session, client_offline_step);
}

extern "C" void heartbeat_timeout_cb(TavroSession *session, gpointer data)
{
    g_info("[tavro] heartbeat_timeout_cb");
    on_session_loop(TAVRO_CONTEXT(data), session, internal_connect_error_proc);
}

extern "C" void on_tavro_channel_close(TavroSession *session, TavroChannel *channel, gpointer data)
{
    g_debug("on_tavro_channel_close");
    int type = tavro_channel_get_channel_type(channel);
    int id = tavro_channel_get_channel_id(channel);
    if (type == TAVRO_CHANNEL_TYPE_CURSOR && id >= 1)
        return;
    if (!data) {
        g_warning("%s error context is NULL!", "on_tavro_channel_close");
        return;
    }
    TavroContext *context = TAVRO_CONTEXT(data);
    switch (type) {
    case TAVRO_CHANNEL_TYPE_MAIN:
        g_atomic_pointer_set(&context->main_channel, NULL);
        break;
    case TAVRO_CHANNEL_TYPE_DISPLAY:
        /* The display glue detaches the channel from its slot; secondary
         * displays do not end the connection. */
        if (TavroDisplay *display = tavro_context_get_display(context); display && id < TAVRO_DISPLAY_SLOTS)
            tavro_display_remove_channel(display, channel);
        if (id >= 1)
            return;
        break;
    case TAVRO_CHANNEL_TYPE_DATA:
        if (TavroDisplay *display = tavro_context_get_display(context)) {
            g_autoptr(TavroChannel) kept = tavro_display_get_data_channel(display);
            if (kept == channel)
                tavro_display_set_data_channel(display, NULL);
        }
        break;
    default:
        break;
    }
    on_session_loop(context, session, internal_connect_error_proc);
}

extern "C" void internal_session_disconnected(TavroSession *, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(g_object_ref(data));
    g_info("[tavro] internal_session_disconnected context = %p", (void *)context);
    tavro_context_registry_remove(context);
    g_info("[tavro] internal_session_disconnected g_slist_length = %u", tavro_context_registry_length());
    g_info("[tavro] tavro session disconnected new context = %p", (void *)context);

    context->end_lock.lock();
    TavroSession *session = context->session;
    context->session = NULL;
    context->end_lock.unlock();
    if (session)
        tavro_srt_detect_release(session);
    g_clear_object(&session);

    tavro_sqlite_device_rule_finalize(context);
    tavro_delay_probe_stop(static_cast<TavroDelayProbe *>(context->delay_probe));
    context->delay_probe = NULL;
    /* The reporter drops its reference of the usage block with it. */
    tavro_feature_reporter_stop(static_cast<TavroFeatureReporter *>(context->feature_reporter));
    context->feature_reporter = NULL;
    context->feature_data = NULL;
    tavro_self_test_stop(static_cast<TavroSelfTest *>(context->self_test));
    context->self_test = NULL;
    samba_state_set_exiting(context);
    tavro_samba_free_all_treelist(context);
    samba_parameter_free(context);
    tavro_clipboard_files_stop(context);
    /* Channels still recording keep the block through the media
     * parameters; the front end's commands look at the field under the
     * end lock. */
    context->end_lock.lock();
    TavroStat *stat = context->stat;
    context->stat = NULL;
    context->end_lock.unlock();
    tavro_stat_unref(stat);
    tavro_platform_uninit_context(context);
    if (context->weak_network == 1 || context->weak_network == 2) {
        g_info("begin to detectcleanup srt");
        tavro_srt_detect_cleanup();
        g_info("detectcleanup srt finished");
        /* Only a start-up of this connection is undone: SRT may serve
         * other sessions of the process. */
        if (context->srt_started) {
            g_info("begin to cleanup srt");
            tavro_srt_cleanup();
            g_info("cleanup srt finished");
            context->srt_started = FALSE;
        }
    }
    internal_connect_failed_proc(context);
    g_clear_pointer(&context->user_name, g_free);
    g_clear_pointer(&context->desktop_code, g_free);
    g_object_unref(context);
}
