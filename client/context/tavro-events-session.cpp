/* Events about the connection, the session, the guest agent, the displays
 * and local input. */
#include "tavro-events.h"

#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "tavro-events-build.h"

void tavro_notify_connect_state(TavroContext *context, int state)
{
    tavro_notify_numbers(context, "connect-state", {{"state", (double)state}});
}

void tavro_notify_system_state(TavroContext *context, int state)
{
    tavro_notify_numbers(context, "system-state", {{"state", (double)state}});
}

void tavro_notify_real_conn_type(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "real-conn-type", {{"realConnType", (double)type}});
}

static void notify_text(TavroContext *context, const char *name, const char *key,
                        const char *text)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, key, text != NULL ? text : "");
    tavro_notify_event(context, NULL, name, arg);
}

void tavro_notify_message_state(TavroContext *context, const char *msg)
{
    notify_text(context, "message-state", "msg", msg);
}

void tavro_notify_net_delay(TavroContext *context, int64_t delay)
{
    if (context == NULL) {
        g_info("tavro udp delay time report context NULL");
        return;
    }
    tavro_notify_numbers(context, "net-delay", {{"delay", (double)delay}});
}

void tavro_notify_udp_delay(TavroContext *context, int64_t delay)
{
    tavro_notify_numbers(context, "udp-delay", {{"delay", (double)delay}});
}

void tavro_notify_tavro_feature_state(TavroContext *context, int64_t event_time,
                                      const char *m_type, int64_t time_interval,
                                      const char *sub_type, int64_t m_value)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, "eventName", "client_network_exception");
    cJSON_AddNumberToObject(arg, "eventTime", (double)event_time);
    cJSON_AddStringToObject(arg, "mType", m_type != NULL ? m_type : "");
    cJSON_AddNumberToObject(arg, "timeInterval", (double)time_interval);
    cJSON_AddStringToObject(arg, "subType", sub_type != NULL ? sub_type : "");
    cJSON_AddNumberToObject(arg, "mValue", (double)m_value);
    tavro_notify_event(context, NULL, "tavro-feature-state", arg);
}

void tavro_notify_device_feature_state(TavroContext *context, cJSON *object)
{
    tavro_notify_event(context, NULL, "tavro-feature-state", object);
}

void tavro_notify_service_version(TavroContext *context, const char *version)
{
    notify_text(context, "service-version", "version", version);
}

void tavro_notify_vdagent_data(TavroContext *context, const char *data)
{
    notify_text(context, "vdagent-data", "data", data);
}

void tavro_notify_vdagent_cursor_position(TavroContext *context, unsigned x, unsigned y)
{
    if (x > 65535 || y > 65535)
        return;
    char text[64];
    snprintf(text, sizeof text, "{\"data\":{\"x\":%u,\"y\":%u},\"type\":8}\n", x, y);
    notify_text(context, "vdagent-data", "data", text);
}

void tavro_notify_server_data(TavroContext *context, const char *data)
{
    notify_text(context, "server-data", "data", data);
}

void tavro_notify_vdagent_state(TavroContext *context, int state)
{
    tavro_notify_numbers(context, "vdagent-state", {{"state", (double)state}});
}

void tavro_notify_remote_state(TavroContext *context, int state)
{
    tavro_notify_numbers(context, "remote-state", {{"state", (double)state}});
}

void tavro_notify_thread_stuck(TavroContext *context)
{
    tavro_notify_numbers(context, "thread-stuck", {});
}

void tavro_notify_video_type(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "video-type", {{"type", (double)type}});
}

void tavro_notify_video_capture(TavroContext *context, int enabled)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddBoolToObject(arg, "enabled", enabled != 0);
    tavro_notify_event(context, NULL, "video-capture", arg);
}

void tavro_notify_tavro_debug_interact(TavroContext *context, cJSON *options)
{
    tavro_notify_event(context, NULL, "tavro-debug-interact", options);
}

void tavro_notify_tavro_debug_display(TavroContext *context, cJSON *panel)
{
    tavro_notify_event(context, NULL, "tavro-debug-display", panel);
}

void tavro_notify_display_change(TavroContext *context, int width, int height, int display_id)
{
    tavro_notify_numbers(context, "display-change",
                         {{"width", (double)width},
                          {"height", (double)height},
                          {"display_id", (double)display_id}});
}

void tavro_notify_display_state(TavroContext *context, int state, int display_id)
{
    tavro_notify_numbers(context, "display-state",
                         {{"state", (double)state}, {"display_id", (double)display_id}});
}

static cJSON *image_change_arg(int display_id, int width, int height, int x, int y, int w, int h,
                               int type)
{
    return tavro_event_numbers({{"display_id", (double)display_id},
                                {"width", (double)width},
                                {"height", (double)height},
                                {"invalidate_x", (double)x},
                                {"invalidate_y", (double)y},
                                {"invalidate_w", (double)w},
                                {"invalidate_h", (double)h},
                                {"type", (double)type},
                                {"isYUV", (double)type}});
}

void tavro_notify_image_change(TavroContext *context, int display_id, int width, int height,
                               int x, int y, int w, int h, int type)
{
    if (context == NULL)
        return;
    tavro_notify_event(context, NULL, "image-change",
                       image_change_arg(display_id, width, height, x, y, w, h, type));
}

void tavro_notify_image_change_flush(TavroContext *context, int display_id, int width,
                                     int height, int x, int y, int w, int h, int type)
{
    if (context == NULL)
        return;
    cJSON *arg = image_change_arg(display_id, width, height, x, y, w, h, type);
    cJSON_AddNumberToObject(arg, "isFlush", 1);
    tavro_notify_event(context, NULL, "image-change", arg);
}

void tavro_notify_stream_open_state(TavroContext *context, int state, int display_id)
{
    tavro_notify_numbers(context, "stream-open-state",
                         {{"state", (double)state}, {"display_id", (double)display_id}});
}

/* Base64 of width x height x 4 cursor bytes; NULL when the size is not
 * usable. */
static char *encode_cursor_pixels(const uint8_t *pixels, int width, int height, int qt_mode)
{
    if (pixels == NULL || width <= 0 || height <= 0)
        return NULL;
    guint64 size = (guint64)width * (guint64)height * 4;
    if (size > G_MAXINT32)
        return NULL;
    if (!qt_mode)
        return g_base64_encode(pixels, (gsize)size);

    guint8 *copy = static_cast<guint8 *>(g_memdup2(pixels, (gsize)size));
    for (guint64 i = 0; i < size; i += 4) {
        guint8 first = copy[i];
        copy[i] = copy[i + 2];
        copy[i + 2] = first;
    }
    char *text = g_base64_encode(copy, (gsize)size);
    g_free(copy);
    return text;
}

void tavro_notify_mouse_img(TavroContext *context, int x, int y, int width, int height,
                            int display_id, const uint8_t *pixels, int qt_mode)
{
    if (context == NULL)
        return;
    cJSON *arg = tavro_event_numbers({{"x", (double)x},
                                      {"y", (double)y},
                                      {"width", (double)width},
                                      {"height", (double)height},
                                      {"display_id", (double)display_id}});
    char *data = encode_cursor_pixels(pixels, width, height, qt_mode);
    if (data != NULL)
        cJSON_AddStringToObject(arg, "data", data);
    g_free(data);
    tavro_notify_event(context, NULL, "mouse-img", arg);
}

void tavro_notify_mouse_state(TavroContext *context, int state, int display_id)
{
    tavro_notify_numbers(context, "mouse-state",
                         {{"state", (double)state}, {"display_id", (double)display_id}});
}

void tavro_notify_clipboard_update(TavroContext *context, int type, const char *data)
{
    if (context == NULL)
        return;
    cJSON *arg = tavro_event_numbers({{"type", (double)type}});
    cJSON_AddStringToObject(arg, "data", data != NULL ? data : "");
    tavro_notify_event(context, NULL, "clipboard-update", arg);
}

void tavro_notify_local_clipboard_update(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "local-clipboard-update", {{"type", (double)type}});
}

void tavro_notify_display_stuck(TavroContext *context, const int values[7])
{
    tavro_notify_numbers(context, "display-stuck",
                         {{"type", (double)values[0]},
                          {"count_recv_pic_stuck", (double)values[1]},
                          {"duration_max_recv_pic_stuck", (double)values[2]},
                          {"count_decode_pic_stuck", (double)values[3]},
                          {"duration_max_decode_pic_stuck", (double)values[4]},
                          {"fps_input", (double)values[5]},
                          {"fps_decode", (double)values[6]}});
}

void tavro_notify_key_input(TavroContext *context, int type, int ctrl, int alt, int shift,
                            int key)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddBoolToObject(arg, "type", type != 0);
    cJSON_AddBoolToObject(arg, "ctrl", ctrl != 0);
    cJSON_AddBoolToObject(arg, "alt", alt != 0);
    cJSON_AddBoolToObject(arg, "shift", shift != 0);
    cJSON_AddNumberToObject(arg, "key", key);
    tavro_notify_event(context, NULL, "key-input", arg);
}
