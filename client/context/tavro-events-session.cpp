/* Events about the connection, the session, the guest agent, the displays
 * and local input. */
#include "tavro-events.h"

#include <stdio.h>
#include <string.h>

#include <glib.h>

#include <string>
#include <string_view>

#include "tavro-context.h"
#include "tavro-event-sink.h"
#include "tavro-events-build.h"

// The single-number events here go through tavro_notify_numbers, which sends nothing for a NULL
// context. The value is passed on without a range check.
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

// Shared path of the events that carry one text. The context is tested first, so no tree is built
// when there is nobody to send to, and tavro_notify_event then takes the tree over.
static void notify_text(TavroContext *context, const char *name, const char *key,
                        const char *text)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    // NULL becomes an empty string, so the front end finds the key in every such event. cJSON
    // copies the text, and the caller's buffer need not outlive the call.
    cJSON_AddStringToObject(arg, key, text != NULL ? text : "");
    tavro_notify_event(context, NULL, name, arg);
}

void tavro_notify_message_state(TavroContext *context, const char *msg)
{
    notify_text(context, "message-state", "msg", msg);
}

void tavro_notify_net_delay(TavroContext *context, int64_t delay)
{
    // The test comes before tavro_notify_numbers, which would drop the event silently, so that a
    // lost report leaves a line in the log.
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
    // The event name is fixed; what tells one report from another is mType and subType.
    cJSON_AddStringToObject(arg, "eventName", "client_network_exception");
    // cJSON numbers are doubles, so an int64_t is exact up to 2^53 (9007199254740992). A value
    // such as 1700000000000000 still passes unchanged, a larger one than the limit may be rounded.
    cJSON_AddNumberToObject(arg, "eventTime", (double)event_time);
    cJSON_AddStringToObject(arg, "mType", m_type != NULL ? m_type : "");
    cJSON_AddNumberToObject(arg, "timeInterval", (double)time_interval);
    cJSON_AddStringToObject(arg, "subType", sub_type != NULL ? sub_type : "");
    cJSON_AddNumberToObject(arg, "mValue", (double)m_value);
    tavro_notify_event(context, NULL, "tavro-feature-state", arg);
}

// Sends under the same event name as the builder above, but with a tree the caller made.
// tavro_notify_event frees that tree on each of its paths, so it must not be used after this call.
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
    // Drops a coordinate beyond 16 bits. As the arguments are unsigned, a negative int converted
    // by a caller arrives as a huge value and is dropped here too.
    if (x > 65535 || y > 65535)
        return;
    char text[64];
    // The longest result, with 65535 twice, is 40 characters including the newline, so the 64 byte
    // buffer never cuts the JSON. The cursor-move handler builds its warp message in the same
    // form.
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
    // An empty list still makes an object, so this event carries "arg":{} and not a missing "arg".
    tavro_notify_numbers(context, "thread-stuck", {});
}

void tavro_notify_video_type(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "video-type", {{"type", (double)type}});
}

// Built by hand because tavro_notify_numbers can only make numbers and "enabled" has to be a JSON
// boolean.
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
    // The tree passes straight to tavro_notify_event, which owns it from here on, even when the
    // event is refused.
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

// Builds the argument shared by the plain and the flush event, so both keep the same keys. The
// type goes out twice, as "type" and as "isYUV"; a change to one must keep the other in step.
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
    // Only the flush event has this key. The two events share the name "image-change", so the
    // presence of "isFlush" is what tells them apart.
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
    // Widened before multiplying: 65536 x 65536 x 4 would wrap in 32 bits, while even two times
    // the largest int, times 4, still fits in 64.
    guint64 size = (guint64)width * (guint64)height * 4;
    if (size > G_MAXINT32)
        return NULL;
    if (!qt_mode)
        return g_base64_encode(pixels, (gsize)size);

    // The pixels belong to the caller and are const, so the swap works on a private copy.
    guint8 *copy = static_cast<guint8 *>(g_memdup2(pixels, (gsize)size));
    // Swaps bytes 0 and 2 of each pixel and leaves 1 and 3: 10 20 30 40 becomes 30 20 10 40. The
    // size is a multiple of 4, so i + 2 stays inside the copy.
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
    // When the pixels are missing or their size is unusable, the event still goes out with
    // position and size, just without "data".
    char *data = encode_cursor_pixels(pixels, width, height, qt_mode);
    if (data != NULL)
        cJSON_AddStringToObject(arg, "data", data);
    // The text comes from GLib's allocator, hence g_free and not cJSON_free. cJSON has its own
    // copy by now, and g_free accepts NULL.
    g_free(data);
    tavro_notify_event(context, NULL, "mouse-img", arg);
}

void tavro_notify_mouse_state(TavroContext *context, int state, int display_id)
{
    tavro_notify_numbers(context, "mouse-state",
                         {{"state", (double)state}, {"display_id", (double)display_id}});
}

/* Appends size bytes of text escaped as the printer escapes a string. */
static void append_escaped(std::string &out, const char *text, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative,
        // pass the test for values under 32 and be escaped by mistake.
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char *pair = nullptr;
        switch (c) {
        case '"': pair = "\\\""; break;
        case '\\': pair = "\\\\"; break;
        case '\b': pair = "\\b"; break;
        case '\f': pair = "\\f"; break;
        case '\n': pair = "\\n"; break;
        case '\r': pair = "\\r"; break;
        case '\t': pair = "\\t"; break;
        default: break;
        }
        if (pair != nullptr) {
            out.append(pair, 2);
        } else if (c < 32) {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(escape, 6);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

/* The guest's clipboard may be as large as the agent's limit: its text is
 * printed straight into the one buffer that then goes to the sink, with
 * no copy of the data on the way (no tree, no second printing). The text
 * is the one the envelope printer makes. */
void tavro_notify_clipboard_update(TavroContext *context, int type, const void *bytes, size_t size)
{
    if (context == NULL)
        return;
    const char *data = static_cast<const char *>(bytes);
    /* A text ends at its first zero byte, as a C string would. */
    if (type != 2)
        size = data != NULL ? strnlen(data, size) : 0;
    else if (data == NULL)
        size = 0;
    // The exact printed length, known before anything large is allocated. Base64 turns each
    // started group of 3 bytes into 4 characters: 10 bytes give (10 + 2) / 3 * 4 = 16.
    size_t data_size = type == 2 ? (size + 2) / 3 * 4 : tavro_event_escaped_size(data, size);

    char context_text[TAVRO_CONTEXT_TEXT_SIZE];
    cJSON *arg = tavro_event_numbers({{"type", (double)type}});
    // The envelope is printed with an empty "data" first; the real content is spliced between its
    // two quotes below.
    cJSON_AddStringToObject(arg, "data", "");
    char *printed = tavro_event_print(tavro_context_to_string(context, context_text), NULL, "clipboard-update", arg);
    if (printed == NULL) {
        g_warning("[tavro] event clipboard-update could not be printed");
        return;
    }
    std::string_view envelope(printed);
    constexpr std::string_view kData = R"("data":")";
    // The first match is the right one: "arg" is printed before "context", and quotes inside a
    // printed string are escaped, so the context text cannot contain this pattern.
    size_t at = envelope.find(kData);
    // Compared by subtraction, so that a very large data_size cannot wrap a sum and slip under the
    // bound.
    if (at == std::string_view::npos || data_size > kEventMaxTextBytes - envelope.size()) {
        if (at != std::string_view::npos)
            g_warning("[tavro] clipboard-update of %zu bytes would print %zu bytes, over the bound of %zu: refused",
                      size, data_size + envelope.size(), kEventMaxTextBytes);
        cJSON_free(printed);
        tavro_event_sink_drop(context);
        return;
    }
    // Moves from the start of the key to just behind the opening quote of its value.
    at += kData.size();
    std::string text;
    // Room for the whole event at once, so appending a large text does not move the buffer again
    // and again.
    text.reserve(envelope.size() + data_size);
    text.append(envelope.substr(0, at));
    if (type == 2) {
        size_t from = text.size();
        /* The encoder's own slack: up to 4 bytes past the last group. */
        text.resize(from + data_size + 4);
        // The encoder keeps the 1 or 2 bytes that do not fill a group of 3 in these two variables;
        // both must start at 0 and pass on to the close call, which writes them with padding.
        gint state = 0, save = 0;
        gsize written = g_base64_encode_step(reinterpret_cast<const guchar *>(data), size, FALSE, &text[from],
                                             &state, &save);
        written += g_base64_encode_close(FALSE, &text[from + written], &state, &save);
        // Cuts off the slack, otherwise zero bytes would stand between the data and the closing
        // quote.
        text.resize(from + written);
    } else {
        append_escaped(text, data, size);
    }
    text.append(envelope.substr(at));
    // The envelope is a view into this buffer, so it may be freed only after the tail has been
    // appended.
    cJSON_free(printed);
    tavro_event_sink_hand(context, std::move(text));
}

void tavro_notify_local_clipboard_update(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "local-clipboard-update", {{"type", (double)type}});
}

// Reads exactly seven values by position, so whoever fills the array must keep this order. It
// reads them before the context is tested.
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
    // The type is reduced to true or false like the modifier flags; only the key keeps its number.
    cJSON_AddBoolToObject(arg, "type", type != 0);
    cJSON_AddBoolToObject(arg, "ctrl", ctrl != 0);
    cJSON_AddBoolToObject(arg, "alt", alt != 0);
    cJSON_AddBoolToObject(arg, "shift", shift != 0);
    cJSON_AddNumberToObject(arg, "key", key);
    tavro_notify_event(context, NULL, "key-input", arg);
}
