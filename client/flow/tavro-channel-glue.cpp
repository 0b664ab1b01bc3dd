/* Channel signal glue: connects the session's and the channels' signals to
 * small handlers that turn them into events for the front end. The display,
 * cursor, inputs and data-channel wiring joins here with the display glue
 * and the guest services.
 *
 * Threads: the handlers run on the thread that emits the signal.
 *   session "tavro-channel-new": the thread that creates the channel (the
 *     session loop for the main channel, the main channel's worker for the
 *     channels the server offers);
 *   session "tavro-channel-close": the thread that drops the channel's last
 *     reference; "disconnected": the session loop thread as it ends;
 *   session "heartbeat-timeout", "client-offline", "desktop-locked",
 *     "tavro-connect-premissionerror": the session loop or the main
 *     channel's worker;
 *   main channel signals ("vdagent-*", "server-*", "notify::*", camera and
 *     USB notices, "tavro-connect-done"): the main channel's worker.
 * A handler never touches another object's fields in place: front-end
 * events go to the event sink (queued on the front end's thread), the
 * context's shared fields follow the rules in tavro-context.h (atomics,
 * end lock), input state its own lock, and the end paths are ordered by
 * the teardown (tavro-teardown.cpp). */
#include <stdlib.h>

#include <cjson/cJSON.h>

#include "tavro-agent-setup.h"
#include "tavro-camera-glue.h"
#include "tavro-clipboard.h"
#include "tavro-connect.h"
#include "tavro-context.h"
#include "tavro-delay-probe.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-input-glue.h"
#include "tavro-local-pipes.h"
#include "tavro-main-channel.h"
#include "tavro-samba.h"
#include "tavro-session.h"
#include "tavro-session-camera.h"
#include "tavro-video-device.h"

extern "C" {
void client_offline(TavroSession *session, gpointer context);
void heartbeat_timeout_cb(TavroSession *session, gpointer context);
void on_tavro_channel_close(TavroSession *session, TavroChannel *channel, gpointer context);
void internal_session_disconnected(TavroSession *session, gpointer context);
}

namespace {

TavroContext *ctx(gpointer data)
{
    return TAVRO_CONTEXT(data);
}

void desktop_locked(TavroSession *, gpointer)
{
    g_info("[tavro] desktop_locked(do nothing)");
}

void permission_error(TavroSession *, gpointer data)
{
    cp_pipe_notify_status(ctx(data), 12);
}

void heartbeat_delay(TavroChannel *channel, int delay, gpointer)
{
    const int type = tavro_channel_get_channel_type(channel);
    g_debug("[%d,%d]on channel heartbeat delay %d", type, tavro_channel_get_channel_id(channel), delay);
    tavro_heartbeat_delay_add(type, delay);
    if (TAVRO_IS_MAIN_CHANNEL(channel))
        main_send_net_delay_to_agent(channel, delay);
}

void thread_stuck(TavroChannel *channel, gpointer data)
{
    g_warning("[channel %s, id:%d]on channel thread stuck",
              tavro_channel_type_to_string(tavro_channel_get_channel_type(channel)),
              tavro_channel_get_channel_id(channel));
    tavro_notify_thread_stuck(ctx(data));
}

void vdagent_heartbeat(TavroChannel *, gpointer data)
{
    tavro_notify_remote_state(ctx(data), 0);
}

void vdagent_shutdown(TavroChannel *, gpointer data)
{
    tavro_notify_remote_state(ctx(data), 1);
}

void vdagent_no_action(TavroChannel *, gpointer)
{
}

void vdagent_enter_input(TavroChannel *, const char *, gpointer)
{
}

void mgr_msg(TavroChannel *, const char *text, gpointer data)
{
    tavro_notify_message_state(ctx(data), text);
}

void net_delay_time(TavroChannel *, glong, gpointer)
{
    g_info("tavro_main_delay_time_report\n");
}

void server_version(TavroChannel *, const char *version, gpointer data)
{
    tavro_notify_service_version(ctx(data), version);
    g_warning("【tavro】server version:%s", version);
}

void server_custom(TavroChannel *, guint size, gpointer bytes, gpointer data)
{
    g_autofree char *text = g_strndup(static_cast<const char *>(bytes), size);
    g_debug("[tavro] tavro_server_custom_msg: %s", text);
    tavro_notify_server_data(ctx(data), text);
}

void vdagent_custom(TavroChannel *, const char *text, gpointer data)
{
    tavro_agent_custom_text(ctx(data), text);
}

void agent_connected_changed(GObject *object, GParamSpec *, gpointer data)
{
    TavroContext *context = ctx(data);
    if (tavro_main_agent_connected(TAVRO_CHANNEL(object))) {
        g_warning("[TAVRO] agent connected");
        g_info("[tavro] notify_vdagent_connected");
        tavro_notify_vdagent_state(context, 1);
        tavro_agent_setup(context);
    } else {
        tavro_file_redirect_agent_gone(context);
        g_warning("[TAVRO] agent disconnected");
        if (TavroSession *session = tavro_context_ref_session(context)) {
            video_device_set_agent_connected(tavro_session_get_video_device(session), 0);
            g_object_unref(session);
        }
        tavro_camera_clean_all_on_agent_disconnect(context);
        tavro_notify_vdagent_state(context, 2);
    }
}

void statistic(TavroChannel *, guint value, gpointer data)
{
    if (value != 60)
        return;
    g_info("statistic: start capture type=%d,name=%d,usecase=%d,purpose=%d", 60, 69, 68, 68);
    tavro_notify_scene_stat(ctx(data), 60, 69, 68, 68);
}

void camera_start_before(TavroChannel *, const char *name, gpointer data)
{
    tavro_notify_camera_reopen(ctx(data), name);
}

/* The fields of a camera notice: numbers separated by single spaces. A
 * notice with fewer fields than its kind needs is dropped. */
gboolean notice_fields(const char *text, int count, int *out)
{
    if (!text)
        return FALSE;
    g_auto(GStrv) parts = g_strsplit(text, " ", -1);
    if (static_cast<int>(g_strv_length(parts)) < count) {
        g_warning("[tavro] camera notice with too few fields: %s", text);
        return FALSE;
    }
    for (int i = 0; i < count; i++) {
        char *end = NULL;
        out[i] = static_cast<int>(strtol(parts[i], &end, 10));
        if (end == parts[i] || *end) {
            g_warning("[tavro] camera notice with a bad field: %s", text);
            return FALSE;
        }
    }
    return TRUE;
}

void stop_capture(TavroChannel *, const char *text, gpointer data)
{
    int v[2];
    g_info("[tavro] camera stop capture msg :%s", text ? text : "");
    if (!notice_fields(text, 2, v))
        return;
    tavro_notify_stop_capture(ctx(data), v[0], v[1]);
    g_info("[USB] tavro notify stop capture on %04x:%04x", v[0], v[1]);
}

void set_parameters(TavroChannel *, const char *text, gpointer data)
{
    g_info("[tavro] camera set parameters msg :%s", text ? text : "");
    g_auto(GStrv) parts = text ? g_strsplit(text, " ", 2) : NULL;
    if (!parts || g_strv_length(parts) < 2) {
        g_warning("[tavro] camera notice with too few fields: %s", text ? text : "");
        return;
    }
    tavro_notify_set_parameters(ctx(data), parts[0], parts[1]);
}

void usb_no_channel(TavroChannel *, gpointer data)
{
    g_info("[USB] pop usb error msg:no usb channel");
    tavro_send_popup_notice(ctx(data), 2002005, 1, "USB连接异常",
                            "系统检测到USB策略已开启，但当前没有USB重定向通道，如需使用，重启桌面后生效。", 9000);
}

void usb_disabled(TavroChannel *, gpointer data)
{
    g_info("[USB] pop usb error msg:disable usbredir");
    tavro_send_popup_notice(ctx(data), 2002005, 1, "USB连接异常",
                            "系统检测到USB策略未开启，如需使用请联系管理员，开通后重启桌面生效。", 9000);
}

void mouse_mode_changed(GObject *object, GParamSpec *, gpointer data)
{
    int mode = 0;
    g_object_get(object, "mouse-mode", &mode, NULL);
    tavro_context_update_mouse_mode(ctx(data), mode);
}

void connect_main_channel(TavroContext *context, TavroChannel *channel)
{
    TavroDisplay *display = tavro_context_get_display(context);
    if (display == NULL) {
        display = tavro_display_new(context->session);
        tavro_display_set_context(display, context);
        g_atomic_pointer_set(&context->display, display);
        tavro_context_input_gain_focus(context);
    }
    tavro_display_set_main_channel(display, channel);
    g_atomic_pointer_set(&context->main_channel, TAVRO_MAIN_CHANNEL(channel));
    struct {
        const char *name;
        GCallback callback;
    } const handlers[] = {
        {"vdagent-heartbeat", G_CALLBACK(vdagent_heartbeat)},
        {"vdagent-shutdown", G_CALLBACK(vdagent_shutdown)},
        {"vdagent-enter-input", G_CALLBACK(vdagent_enter_input)},
        {"vdagent-exit-input", G_CALLBACK(vdagent_no_action)},
        {"main-recv-mgr-msg", G_CALLBACK(mgr_msg)},
        {"main-net-delay-time", G_CALLBACK(net_delay_time)},
        {"vdagent-custom", G_CALLBACK(vdagent_custom)},
        {"notify::agent-connected", G_CALLBACK(agent_connected_changed)},
        {"notify::mouse-mode", G_CALLBACK(mouse_mode_changed)},
        {"server-version", G_CALLBACK(server_version)},
        {"tavro-connect-done", G_CALLBACK(internal_notify_connect_done)},
        {"server2client-custom", G_CALLBACK(server_custom)},
        {"notify-disable-usbredir", G_CALLBACK(usb_disabled)},
        {"notify-no-usbchannel", G_CALLBACK(usb_no_channel)},
        {"notify-stop-capture", G_CALLBACK(stop_capture)},
        {"notify-set-parameters", G_CALLBACK(set_parameters)},
        {"statistic-msg", G_CALLBACK(statistic)},
        {"camera-start-before", G_CALLBACK(camera_start_before)},
    };
    for (const auto &h : handlers)
        g_signal_connect_object(channel, h.name, h.callback, context, G_CONNECT_DEFAULT);
    tavro_clipboard_glue_connect(context, channel);
    tavro_notify_camera_info(context);
}

void on_tavro_channel_new(TavroSession *, TavroChannel *channel, gpointer data)
{
    TavroContext *context = ctx(data);
    int type = tavro_channel_get_channel_type(channel);
    g_debug("<Tavro Connect Info>: new conn connect %s channel (#%d)", tavro_channel_type_to_string(type),
            tavro_channel_get_channel_id(channel));
    g_signal_connect_object(channel, "heartbeat-delay", G_CALLBACK(heartbeat_delay), context, G_CONNECT_DEFAULT);
    g_signal_connect_object(channel, "thread-stuck", G_CALLBACK(thread_stuck), context, G_CONNECT_DEFAULT);
    if (type == TAVRO_CHANNEL_TYPE_MAIN && TAVRO_IS_MAIN_CHANNEL(channel))
        connect_main_channel(context, channel);
    else
        tavro_display_channel_new(context, channel);
}

} // namespace

void tavro_connect_signals(TavroContext *context)
{
    TavroSession *session = context->session;
    /* Every handler is bound to the context's life: a context released by
     * its teardown is never reached from a late signal. */
    g_signal_connect_object(session, "heartbeat-timeout", G_CALLBACK(heartbeat_timeout_cb), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "client-offline", G_CALLBACK(client_offline), context, G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "desktop-locked", G_CALLBACK(desktop_locked), context, G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "tavro-channel-new", G_CALLBACK(on_tavro_channel_new), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "tavro-connect-premissionerror", G_CALLBACK(permission_error), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "tavro-channel-close", G_CALLBACK(on_tavro_channel_close), context,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(session, "disconnected", G_CALLBACK(internal_session_disconnected), context,
                            G_CONNECT_DEFAULT);
}
