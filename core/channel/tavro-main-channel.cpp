/* Main channel: type, properties, signals, the start-up exchange and the
 * product's control messages. Guest-agent messaging is in
 * tavro-main-agent.cpp, the monitors configuration in
 * tavro-main-monitors.cpp. */
#include "tavro-main-channel.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <cjson/cJSON.h>

#include "tavro-log.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel-priv.h"
#include "tavro-marshallers.h"
#include "tavro-media-channel-params.h"
#include "tavro-messages.h"
#include "tavro-platform.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-settings.h"

// The instance struct holds only its parent. The state lives in the TavroMainChannelPrivate block
// that GObject allocates with each instance and fills with zeros, so mouse_mode, the agent tokens
// and the debug switches start at 0 without being set. parent must stay the first member, because
// the GObject casts use one address for both types.
struct _TavroMainChannel {
    TavroChannel parent;
};

// mouse_update and agent_update are the default-handler slots of main-mouse-update and
// main-agent-update, which install_signals finds by their offsets. class_init leaves both empty,
// so they run only for a subclass that fills them. parent_class must come first, as in the
// instance struct.
typedef struct {
    TavroChannelClass parent_class;
    void (*mouse_update)(TavroChannel *channel);
    void (*agent_update)(TavroChannel *channel);
} TavroMainChannelClass;

// Generates the get_type function, tavro_main_channel_parent_class and the private-data accessor.
// It expects tavro_main_channel_init and tavro_main_channel_class_init under exactly these names.
G_DEFINE_TYPE_WITH_PRIVATE(TavroMainChannel, tavro_main_channel, TAVRO_TYPE_CHANNEL)

TavroMainChannelPrivate *tavro_main_channel_get_priv(TavroChannel *channel)
{
    // The generated accessor is static to this source file, so the main channel's other sources
    // reach the private block through this function.
    return static_cast<TavroMainChannelPrivate *>(
        tavro_main_channel_get_instance_private(TAVRO_MAIN_CHANNEL(channel)));
}

// A NULL pointer or one of another type logs a critical message and returns at once, with val
// where a result is due. GLib drops these checks when built with G_DISABLE_CHECKS, so the tested
// expression must have no side effects.
#define MAIN_GUARD(channel) g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel))
#define MAIN_GUARD_VAL(channel, val) g_return_val_if_fail(TAVRO_IS_MAIN_CHANNEL(channel), val)

/* Block-image decoder version announced in the version negotiation. */
#define TAVRO_BBDEC_VERSION 2005000u
// Also the upper end of the range 1 to 16 that lru_length_mode_to_send accepts.
#define TAVRO_DEFAULT_LRU_LENGTH_MODE 16

/* ---- properties ---------------------------------------------------------- */

enum {
    // GObject reserves property id 0, so the real properties start at 1.
    PROP_0,
    PROP_MOUSE_MODE,
    PROP_AGENT_CONNECTED,
    PROP_AGENT_CAPS_0,
    PROP_DISABLE_WALLPAPER,
    PROP_DISABLE_FONT_SMOOTH,
    PROP_DISABLE_ANIMATION,
    PROP_COLOR_DEPTH,
    PROP_DISABLE_DISPLAY_POSITION,
    PROP_DISABLE_DISPLAY_ALIGN,
    PROP_MAX_CLIPBOARD,
};

namespace {

/* Boolean properties backed by one bit of display_flags. */
struct FlagProp {
    guint id;
    const char *name;
    const char *nick;
    const char *blurb;
    // GObject applies it at construction, as these are construct properties. The only TRUE in the
    // table is disable-display-position, so a channel created without property values starts with
    // display_flags 0x08.
    gboolean default_value;
    // A mask with one bit set, not a bit number. display_flags is a guint8, so 0x80 is the highest
    // mask that fits.
    guint8 bit;
};

// Installing, setting and reading these properties all work from this table. A new flag needs a
// PROP_ id, a mask and a row here, but no case in the two switches.
const FlagProp kFlagProps[] = {
    {PROP_DISABLE_WALLPAPER, "disable-wallpaper", "Disable guest wallpaper", "Disable guest wallpaper", FALSE,
     TAVRO_DISPLAY_FLAG_DISABLE_WALLPAPER},
    {PROP_DISABLE_FONT_SMOOTH, "disable-font-smooth", "Disable guest font smooth", "Disable guest font smoothing",
     FALSE, TAVRO_DISPLAY_FLAG_DISABLE_FONT_SMOOTH},
    {PROP_DISABLE_ANIMATION, "disable-animation", "Disable guest animations", "Disable guest animations", FALSE,
     TAVRO_DISPLAY_FLAG_DISABLE_ANIMATION},
    {PROP_DISABLE_DISPLAY_POSITION, "disable-display-position", "Disable display position",
     "Disable using display position when setting monitor config", TRUE,
     TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_POSITION},
    {PROP_DISABLE_DISPLAY_ALIGN, "disable-display-align", "Disable display align",
     "Disable display position alignment", FALSE, TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_ALIGN},
};

// NULL means that the id is not a flag; the property functions then go on to their switch.
const FlagProp *flag_prop(guint id)
{
    for (const auto &p : kFlagProps)
        if (p.id == id)
            return &p;
    return NULL;
}

// Signals that have a slot in the class struct. Their ids are kept in fixed_signals, while those
// in kSignals are looked up by name when emitted.
enum {
    SIGNAL_MAIN_MOUSE_UPDATE,
    SIGNAL_MAIN_AGENT_UPDATE,
    SIGNAL_LAST_FIXED,
};

/* Signals with plain parameters, created from this table. */
struct SignalDef {
    const char *name;
    GSignalFlags flags;
    GType ret;
    // How many entries of params g_signal_newv reads; it must not exceed the array's 4.
    guint n;
    GType params[4];
};

// The signals get no accumulator, so whoever emits one that returns a boolean receives the value
// of the last handler run. G_TYPE_POINTER arguments travel as a bare address that GLib neither
// copies nor frees, so a handler that wants to keep the data must copy it.
const SignalDef kSignals[] = {
    {"main-clipboard-selection", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 4,
     {G_TYPE_UINT, G_TYPE_UINT, G_TYPE_POINTER, G_TYPE_UINT}},
    {"main-clipboard-selection-grab", G_SIGNAL_RUN_LAST, G_TYPE_BOOLEAN, 3, {G_TYPE_UINT, G_TYPE_POINTER, G_TYPE_UINT}},
    {"main-clipboard-selection-request", G_SIGNAL_RUN_LAST, G_TYPE_BOOLEAN, 2, {G_TYPE_UINT, G_TYPE_UINT}},
    {"main-clipboard-selection-release", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_UINT}},
    {"new-file-transfer", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_OBJECT}},
    {"main-received-ping", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"vdagent-heartbeat", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"vdagent-shutdown", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"vdagent-enter-input", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"vdagent-exit-input", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"main-recv-mgr-msg", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"main-net-delay-time", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_LONG}},
    {"vdagent-custom", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"redir-printer-data-client", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_OBJECT}},
    {"server-version", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"redir-printer-json-data", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"tavro-connect-done", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"notify-start-capture", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-stop-capture", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-set-parameters", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-start-sensor-capture", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-stop-sensor-capture", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-disable-usbredir", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
    {"server2client-custom", G_SIGNAL_RUN_FIRST, G_TYPE_NONE, 2, {G_TYPE_UINT, G_TYPE_POINTER}},
    {"statistic-msg", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_UINT}},
    {"camera-start-before", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 1, {G_TYPE_STRING}},
    {"notify-no-usbchannel", G_SIGNAL_RUN_LAST, G_TYPE_NONE, 0, {}},
};

// Filled by install_signals while the class is set up, so the ids are valid before the first
// instance exists.
guint fixed_signals[SIGNAL_LAST_FIXED];

/* A text copied out of a length-prefixed message field, always terminated. */
char *copy_text(const uint8_t *data, guint32 len)
{
    // len need not count a terminator, since g_strndup adds one. A zero inside the field ends the
    // text there.
    return g_strndup(reinterpret_cast<const char *>(data), len);
}

} // namespace

static void tavro_main_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // The flag properties are settled here and never reach the switch. Clearing works on the
    // inverted mask: with flags 0x09, clearing 0x08 ands with 0xF7 and leaves 0x01.
    if (const FlagProp *p = flag_prop(id)) {
        if (g_value_get_boolean(value))
            c->display_flags |= p->bit;
        else
            c->display_flags &= static_cast<guint8>(~p->bit);
        return;
    }
    switch (id) {
    case PROP_COLOR_DEPTH: {
        guint depth = g_value_get_uint(value);
        // The property's range is 0 to 32, so 0, 8, 16, 24 and 32 pass. A depth such as 15 logs a
        // critical message and the old value stays.
        g_return_if_fail(depth % 8 == 0);
        c->display_color_depth = static_cast<guint8>(depth);
        break;
    }
    case PROP_MAX_CLIPBOARD:
        // This also runs during construction with the default value. GObject sets construct
        // properties after the instance init function, so the message queue and its lock exist by
        // then.
        tavro_main_set_max_clipboard(channel, g_value_get_int(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_main_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (const FlagProp *p = flag_prop(id)) {
        g_value_set_boolean(value, (c->display_flags & p->bit) != 0);
        return;
    }
    switch (id) {
    case PROP_MOUSE_MODE:
        g_value_set_int(value, c->mouse_mode);
        break;
    case PROP_AGENT_CONNECTED:
        // Read atomically because the worker writes it while other threads may ask.
        g_value_set_boolean(value, g_atomic_int_get(&c->agent_connected));
        break;
    case PROP_AGENT_CAPS_0:
        // The property is a signed int with minimum 0, so bit 31 is masked off: capability bits
        // 0x80000001 read as 1. A caller that needs bit 31 can't learn it from here.
        g_value_set_int(value, static_cast<gint>(static_cast<guint32>(g_atomic_int_get(&c->agent_caps[0])) & G_MAXINT));
        break;
    case PROP_COLOR_DEPTH:
        g_value_set_uint(value, c->display_color_depth);
        break;
    case PROP_MAX_CLIPBOARD:
        // Goes through the getter, so the property shows the environment's value when there is
        // one, not necessarily the value last set.
        g_value_set_int(value, tavro_main_get_max_clipboard(channel));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

int tavro_main_get_max_clipboard(TavroChannel *channel)
{
    MAIN_GUARD_VAL(channel, 0);
    // The environment variable wins over the stored limit and is read anew on every call. atoi
    // does no checking: "-1" gives -1, and a text without a leading number gives 0.
    const char *env = g_getenv("TAVRO_MAX_CLIPBOARD");
    if (env)
        return atoi(env);
    return g_atomic_int_get(&tavro_main_channel_get_priv(channel)->max_clipboard);
}


/* ---- capabilities -------------------------------------------------------- */

static void main_set_caps(TavroChannel *channel)
{
    // Runs when an instance is created and again as the channel_reset_capabilities hook, so both
    // must yield the same set. A capability added elsewhere would be missing after a reset unless
    // it is added here too.
    GArray *caps = tavro_channel_get_caps(channel);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_NAME_AND_UUID);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_AGENT_CONNECTED_TOKENS);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_LOGIN_INFO_EARLY);
    if (tavro_is_vapp_client()) {
        g_info("[vapp] set TAVRO_MAIN_CAP_VIRTUAL_APP for vapp client");
        TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_VIRTUAL_APP);
    }
}

/* ---- senders --------------------------------------------------------------- */

void tavro_main_send_now(TavroMsgOut *out)
{
    // Taken out of the message first, so that out is not touched any more once it has been handed
    // to the send call.
    TavroChannel *channel = out->channel;
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
}

// Sends the request without recording it; whether requested_mouse_mode changes is the one thing in
// which its two public callers differ. The mode is cut to 16 bits for the message.
static void send_mouse_mode(TavroChannel *channel, int mode)
{
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_MOUSE_MODE_REQUEST);
    TavroMsgcMainMouseModeRequest body = {static_cast<uint16_t>(mode)};
    out->marshallers->msgc_main_mouse_mode_request(out->marshaller, &body);
    tavro_main_send_now(out);
}

void tavro_main_channel_request_mouse_mode(TavroChannel *channel, int mode)
{
    MAIN_GUARD(channel);
    g_debug("%s: request mouse mode %d", tavro_channel_get_name(channel), mode);
    // Recorded before sending and kept whatever the server answers. main_mouse_mode_rule compares
    // later server reports with it and asks again where the mode is supported.
    tavro_main_channel_get_priv(channel)->requested_mouse_mode = mode;
    send_mouse_mode(channel, mode);
}

// Leaves requested_mouse_mode alone, so main_mouse_mode_rule still aims for the mode last given to
// tavro_main_channel_request_mouse_mode. With 2 recorded, asking for 1 here and getting a report
// of current 1 makes the rule request 2 again if the server supports it.
void tavro_main_channel_change_tavro_server_mouse_mode_only(TavroChannel *channel, int mode)
{
    MAIN_GUARD(channel);
    g_info("%s: change tavro server mouse mode %d", tavro_channel_get_name(channel), mode);
    send_mouse_mode(channel, mode);
}

gboolean tavro_main_agent_connected(TavroChannel *channel)
{
    MAIN_GUARD_VAL(channel, FALSE);
    TavroMainChannelPrivate *priv = tavro_main_channel_get_priv(channel);
    g_return_val_if_fail(priv != NULL, FALSE);
    // The answer is a snapshot: the worker may change the flag right after the read, so a caller
    // can't rely on the agent still being there when it sends.
    return g_atomic_int_get(&priv->agent_connected);
}

gboolean tavro_main_channel_agent_test_capability(TavroChannel *channel, guint32 cap)
{
    return tavro_test_agent_cap(channel, cap);
}

void tavro_main_channel_send_client2server_custom(TavroChannel *channel, const void *data, guint32 size)
{
    MAIN_GUARD(channel);
    // Data offered before the channel is ready is dropped with a log line, not kept for later, and
    // the caller gets no result that tells it so.
    if (!tavro_channel_is_ready(channel)) {
        g_info("tavro_main_channel_send_client2server_custom  main channel is not ready");
        return;
    }
    g_info("tavro_main_channel_send_client2server_custom size %d", size);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_CLIENT2SERVER_CUSTOM);
    TavroMsgcMainClient2ServerCustom body = {size, static_cast<uint8_t *>(const_cast<void *>(data))};
    out->marshallers->msgc_main_client2server_custom(out->marshaller, &body);
    tavro_main_send_now(out);
}

void tavro_main_channel_send_speed_control_list(TavroChannel *channel, guint32 type, guint32 speed)
{
    MAIN_GUARD(channel);
    g_info("tavro_main_channel_send_speed_control_list type: %u, speed: %u", type, speed);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_SPEED_CONTROL);
    TavroMsgcMainSpeedControl body = {type, speed};
    out->marshallers->msgc_main_speed_control(out->marshaller, &body);
    tavro_main_send_now(out);
}

void tavro_main_send_udp_control(TavroChannel *channel, guint32 a, guint32 b)
{
    MAIN_GUARD(channel);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_UDP_CONTROL);
    TavroMsgcMainUdpControl body = {a, b};
    out->marshallers->msgc_main_udp_control(out->marshaller, &body);
    tavro_main_send_now(out);
}

void tavro_main_client_app_status(TavroChannel *channel, int state)
{
    g_return_if_fail(channel != NULL);
    MAIN_GUARD(channel);
    TavroSession *session = tavro_channel_get_session(channel);
    // The state is stored in the session's media parameters as given, while the message below only
    // tells 0 (front) from everything else (back). Without a valid session the store is skipped
    // and the message still goes out.
    if (TAVRO_IS_SESSION(session))
        g_object_set(tavro_session_get_media_channel_params(session), "app-state", state, NULL);
    if (state == 0)
        g_info("send app status: front");
    else
        g_info("send app status: back");
    tavro_main_send_now(tavro_msg_out_new(channel, state == 0 ? TAVRO_MSGC_MAIN_APP_FRONT : TAVRO_MSGC_MAIN_APP_BACK));
}

/* A text with its terminating zero, or nothing for an absent text. */
static guint32 text_size(const char *text)
{
    // The terminating zero is counted: "ab" gives 3 and an empty text gives 1, so an empty text
    // stays distinct from an absent one, which gives 0.
    return text ? static_cast<guint32>(strlen(text) + 1) : 0;
}

// Drops const only to fit the pointer type of the message structs. NULL stays NULL and pairs with
// the 0 from text_size.
static uint8_t *text_bytes(const char *text)
{
    return reinterpret_cast<uint8_t *>(const_cast<char *>(text));
}

void tavro_main_send_client_login_info(TavroChannel *channel, const char *session_id, guint32 desktop_id,
                                       const char *device_type, const char *device_code, const char *user_account)
{
    MAIN_GUARD(channel);
    g_info("[SESSION] %d desktop_id: %u, session_id: %s, device_type:%s, device_code:%s, user_account:%s",
           TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO, desktop_id, session_id ? session_id : "(null)",
           device_type ? device_type : "(null)", device_code ? device_code : "(null)",
           user_account ? user_account : "(null)");
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO);
    // Each text is a length followed by its pointer, both derived from the same argument. The
    // order must match the struct's fields, since the initializer names none of them.
    TavroMsgcMainClientLoginInfo body = {desktop_id,
                                         text_size(session_id), text_bytes(session_id),
                                         text_size(device_type), text_bytes(device_type),
                                         text_size(device_code), text_bytes(device_code),
                                         text_size(user_account), text_bytes(user_account)};
    out->marshallers->msgc_main_client_login_info(out->marshaller, &body);
    tavro_main_send_now(out);
}

void tavro_main_send_kavet_access_info(TavroChannel *channel, const char *token)
{
    MAIN_GUARD(channel);
    // An empty token is treated like an absent one: nothing is sent.
    if (!token || !*token) {
        g_info("kavet_access_token is NULL so it will not be sent to server.");
        return;
    }
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_ACCESS_INFO);
    TavroMsgcMainAccessInfo body = {text_size(token), text_bytes(token)};
    out->marshallers->msgc_main_access_info(out->marshaller, &body);
    tavro_main_send_now(out);
}

/* 120 and 125: 32-bit length, then the text and its zero. */
static void send_sized_text(TavroChannel *channel, int type, const char *text)
{
    // text must not be NULL: text_size would return 0, but memcpy still needs a valid source.
    // Callers check their text first.
    guint32 size = text_size(text);
    TavroMsgOut *out = tavro_msg_out_new(channel, type);
    // Room for the 32-bit length and the bytes after it: "abc" has size 4 with its zero and takes
    // 8 bytes. Both message types use this one struct, so only the marshalling function differs
    // below.
    g_autofree auto *body = static_cast<TavroMsgcMainVappSessionUuid *>(g_malloc(sizeof(guint32) + size));
    body->size = size;
    memcpy(body->data, text, size);
    if (type == TAVRO_MSGC_MAIN_VAPP_SESSION_UUID)
        out->marshallers->msgc_main_vapp_session_uuid(out->marshaller, body);
    else
        out->marshallers->msgc_main_vapp_session_uuid_v2(out->marshaller, body);
    tavro_main_send_now(out);
}

void tavro_main_send_vapp_session_uuid(TavroChannel *channel, const char *uuid)
{
    MAIN_GUARD(channel);
    // main_handle_init passes the session's property on unchecked, so an unset uuid ends here with
    // a log line and no message.
    if (!uuid) {
        g_info("[vapp] vapp session uuid not exist");
        return;
    }
    g_info("[vapp] send vapp session uuid (%s) to server", uuid);
    send_sized_text(channel, TAVRO_MSGC_MAIN_VAPP_SESSION_UUID, uuid);
}

void tavro_main_send_vapp_session_uuid_v2(TavroChannel *channel, const char *uuid)
{
    MAIN_GUARD(channel);
    if (!uuid) {
        g_info("[vapp] vapp session uuid not exist");
        return;
    }
    TavroSession *session = tavro_channel_get_session(channel);
    if (!session) {
        g_info("[vapp] session not exist, vapp session uuid not exist");
        return;
    }
    g_autofree char *device_code = NULL;
    // g_object_get returns a copy of the string, which g_autofree releases on return; it is NULL
    // while the session has no device code.
    g_object_get(session, "device-code", &device_code, NULL);
    /* Built with the JSON library so that both values are escaped. */
    cJSON *object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "type", 1);
    cJSON_AddStringToObject(object, "vappSessionUuid", uuid);
    // A missing code becomes a JSON null, so the key is present in either case. With uuid "u" and
    // no code the text is
    // {"type":1,"vappSessionUuid":"u","deviceCode":null,"kickOffPreviousClient":false}.
    if (device_code)
        cJSON_AddStringToObject(object, "deviceCode", device_code);
    else
        cJSON_AddNullToObject(object, "deviceCode");
    cJSON_AddFalseToObject(object, "kickOffPreviousClient");
    char *text = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    g_info("[vapp] send vapp session uuid (%s) to server. jsonString: %s", uuid, text);
    send_sized_text(channel, TAVRO_MSGC_MAIN_VAPP_SESSION_UUID_V2, text);
    // The text comes from cJSON's allocator, so it goes back through cJSON_free and not g_free.
    cJSON_free(text);
}

/* ---- start-up exchange ----------------------------------------------------- */

static TavroMediaChannelParams *session_params(TavroChannel *channel)
{
    TavroSession *session = tavro_channel_get_session(channel);
    // NULL when the channel has no valid session; callers must test for it.
    return TAVRO_IS_SESSION(session) ? tavro_session_get_media_channel_params(session) : NULL;
}

// Brings the client's mouse mode in line with a server report, from the init message or a later
// mode message, and then asks for the wanted mode if the server isn't in it. Example: requested 2,
// supported 3, current 1 stores 1 and sends a request for 2; the report of 2 that follows ends the
// exchange. With supported 1 no request is sent, as 2 & 1 is 0.
static void main_mouse_mode_rule(TavroChannel *channel, guint32 supported, guint32 current)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (static_cast<gint32>(current) != c->mouse_mode) {
        // Stored before the signal and the property notification, so handlers that read mouse-mode
        // see the new value. mouse_mode starts at 0, so the first report of another mode triggers
        // both.
        c->mouse_mode = static_cast<gint32>(current);
        g_signal_emit(channel, fixed_signals[SIGNAL_MAIN_MOUSE_UPDATE], 0);
        g_object_notify(G_OBJECT(channel), "mouse-mode");
    }
    if (c->mouse_mode != c->requested_mouse_mode && (c->requested_mouse_mode & supported) != 0)
        tavro_main_channel_request_mouse_mode(channel, c->requested_mouse_mode);
}

/* The client's cache length mode for the version negotiation. */
static guint32 lru_length_mode_to_send(void)
{
    const char *text = tavro_setting_get("bbenc-lru-length-mode");
    int mode = 0;
    if (!text || !*text)
        g_info("[compression status] invalid bbenc_lru_length_mode to send [%s]", text ? text : "(null)");
    else
        mode = atoi(text);
    // Covers a missing or empty setting, a text that isn't a number (atoi gives 0) and a number
    // out of range alike. "8" is sent as 8, while "20" and "abc" both become 16.
    if (mode < 1 || mode > 16) {
        g_info("[compression status] illegal bbenc_lru_length_mode %d, using default enc_lru_length_mode: %d", 16,
               TAVRO_DEFAULT_LRU_LENGTH_MODE);
        mode = TAVRO_DEFAULT_LRU_LENGTH_MODE;
    }
    return static_cast<guint32>(mode);
}

// Settles the image type for the version negotiation and writes it back to the media parameters,
// so the session holds the same type that the server is told. Without a session it returns 3 and
// stores nothing.
int get_enc_image_type_to_send(TavroChannel *channel)
{
    TavroMediaChannelParams *params = session_params(channel);
    if (!params)
        return 3;
    int type = 0;
    g_object_get(params, "image-type", &type, NULL);
    if (type < 1 || type > 5) {
        g_info("[compression status] get_enc_image_type_to_send illegal enc_image_type: %d, uising image type %d",
               type, 3);
        type = 3;
    }
    // Type 4 is kept for vapp mode: there it replaces whatever was configured, and elsewhere a
    // configured 4 turns into 3.
    if (tavro_is_vapp_mode())
        type = 4;
    else if (type == 4)
        type = 3;
    const char *no_webgl = tavro_setting_get("no-webgl-support");
    // Runs last, so it overrides the step above. With the setting at "1", types 1 and 5 become 1
    // and the others become 4; outside vapp mode a configured 4 therefore goes to 3 and back to 4.
    if (no_webgl && g_str_equal(no_webgl, "1"))
        type = (type == 1 || type == 5) ? 1 : 4;
    g_object_set(params, "image-type", type, NULL);
    return type;
}

// Starts the attaching of channels, either directly from main_handle_init or after the reply to an
// early login. If the server can negotiate versions, only the version goes out here, and the
// attach request follows in main_handle_version_negotiate once the server has answered. Otherwise
// the attach request is queued here.
static void main_attach_step(TavroChannel *channel)
{
    if (tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_VERSION_NEGOTIATE)) {
        tavro_compression_log_status(G_LOG_LEVEL_INFO, TAVRO_STRLOC, G_STRFUNC, "%s",
                                     "tavro server has version negotiate cap");
        const TavroVersionInfo *v = tavro_platform_version_info();
        // The low 24 bits carry the decoder version and bits 24 to 26 the image type. 2005000 is
        // 0x1E9808, so with type 3 the word is 0x031E9808. If the server lacks the image type
        // capability, the type bits stay 0.
        guint32 codec = TAVRO_BBDEC_VERSION & 0xFFFFFF;
        if (tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_IMAGE_TYPE))
            codec |= (static_cast<guint32>(get_enc_image_type_to_send(channel)) & 7) << 24;
        TavroMsgcMainVersionNegotiate body = {v->major, v->minor, v->micro, lru_length_mode_to_send(), codec};
        TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_VERSION_NEGOTIATE);
        out->marshallers->msgc_main_version_negotiate(out->marshaller, &body);
        tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    } else {
        g_info("version negotiate cap is not supported in tavro server, attach channels");
        tavro_msg_out_send_with_priority(tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_ATTACH_CHANNELS),
                                         TAVRO_MSG_PRIORITY_HIGH);
    }
    // Sent in both cases. Its flush also pushes out the message queued above, which was sent
    // without one.
    tavro_main_send_now(tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_ATTACH_CHANNELS_DONE));
}

// First message of the exchange: takes over the connection id, mouse modes, media time, cache
// hints and agent tokens, then continues along one of two paths. With early login it starts the
// login and leaves main_attach_step to main_handle_client_login_info_res; without it, the attach
// step runs right here.
static void main_handle_init(TavroChannel *channel, TavroMsgIn *in)
{
    auto *init = static_cast<TavroMsgMainInit *>(tavro_msg_in_parsed(in));
    g_return_if_fail(init != NULL);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));

    tavro_session_set_connection_id(session, static_cast<int>(init->session_id));
    if (tavro_is_vapp_client()) {
        g_autofree char *uuid = NULL;
        g_object_get(session, "vapp-session-uuid", &uuid, NULL);
        // The capability decides between the JSON form and the plain text form. Either function
        // handles a missing uuid itself.
        if (tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_VAPP_UUID_JSON))
            tavro_main_send_vapp_session_uuid_v2(channel, uuid);
        else
            tavro_main_send_vapp_session_uuid(channel, uuid);
    }
    main_mouse_mode_rule(channel, init->supported_mouse_modes, init->current_mouse_mode);
    TavroMediaChannelParams *params = tavro_session_get_media_channel_params(session);
    tavro_media_channel_params_set_mm_time(params, init->multi_media_time);
    tavro_media_channel_params_set_caches_hints(params, static_cast<int>(init->ram_hint),
                                                static_cast<int>(init->display_channels_hint));
    g_info("agent init tokens: %d. set tokens: %u", g_atomic_int_get(&c->agent_tokens), init->agent_tokens);
    // Replaces the count instead of adding to it, since the server states the agent's starting
    // credit. It is done before tavro_agent_start, so that the agent starts with the new count.
    g_atomic_int_set(&c->agent_tokens, static_cast<gint>(init->agent_tokens));

    if (tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_LOGIN_INFO_EARLY)) {
        // The agent is started here only in vapp mode (setting present and not "0"). In other
        // cases on this path it is started by one of the agent-connected messages.
        tavro_session_login(session);
        const char *vapp = tavro_setting_get("vapp-mode");
        if (vapp && !g_str_equal(vapp, "0") && init->agent_connected)
            tavro_agent_start(channel);
        // Going on would run main_attach_step twice: once here and once more on the login reply.
        return;
    }
    // A vapp client doesn't start the agent from the init message on this path; it is left to the
    // agent-connected handlers.
    if (!tavro_is_vapp_client() && init->agent_connected)
        tavro_agent_start(channel);
    main_attach_step(channel);
}

static void main_handle_client_login_info_res(TavroChannel *channel, TavroMsgIn *in)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    auto *res = static_cast<TavroMsgMainClientLoginInfoRes *>(tavro_msg_in_parsed(in));
    g_return_if_fail(res != NULL);
    // The result is only logged; the attach step follows whatever its value.
    g_info("[tavro][connect][screen sharing] login info res %d", res->result);
    main_attach_step(channel);
}

static void main_handle_version_negotiate(TavroChannel *channel, TavroMsgIn *in)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    auto *v = static_cast<TavroMsgMainVersionNegotiate *>(tavro_msg_in_parsed(in));
    g_return_if_fail(v != NULL);
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_info("main_handle_version_negotiate %p. ver %u.%u.%u", channel, v->major, v->minor, v->micro);
    // Three decimal digits each for minor and micro: 2.5.0 becomes 2005000. The sum is built in 64
    // bits so that a large major number can't wrap before the check below.
    guint64 version = static_cast<guint64>(v->major) * 1000000 + static_cast<guint64>(v->minor) * 1000 + v->micro;
    /* The session keeps versions from its own minimum on; older servers
     * are recorded as that minimum. */
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(session), "server-version");
    // The minimum is read from the property itself, so it can't drift from the session's
    // definition. GObject's range check would reject a value below it with a warning and leave the
    // property unchanged. The property must be of type uint for this cast.
    guint min = pspec ? G_PARAM_SPEC_UINT(pspec)->minimum : 0;
    // Without the cap, the cast to guint would wrap: 4295.0.0 gives 4295000000, which would be
    // stored as 32704 and look like a very old server.
    if (version > G_MAXUINT32)
        version = G_MAXUINT32;
    g_object_set(session, "server-version", MAX(static_cast<guint>(version), min), NULL);
    // Splits the word the way main_attach_step builds it: 0x031E9808 gives version 2005000 and,
    // further down, type 3.
    guint32 codec_version = v->codec & 0xFFFFFF;
    // 103600 is the first version recorded; for lower ones bbenc-version keeps its earlier value.
    if (codec_version > 103599) {
        g_info("main_handle_bbenc_init_param %p. bbenc-version %u", channel, codec_version);
        g_object_set(session, "bbenc-version", MAX(codec_version, min), NULL);
    }
    if (tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_IMAGE_TYPE)) {
        guint32 type = (v->codec >> 24) & 7;
        // Three bits can hold 0 to 7, so 0, 6 and 7 have to be caught; they become 4.
        if (type >= 1 && type <= 5) {
            g_info("main_handle_bbenc_init_param %p. image-type %u", channel, type);
        } else {
            g_info("main_handle_bbenc_init_param illegal image-type: %d, uising image type %d", type, 4);
            type = 4;
        }
        // Overwrites the type that get_enc_image_type_to_send stored, so from here on the server's
        // choice applies.
        g_object_set(tavro_session_get_media_channel_params(session), "image-type", static_cast<gint>(type), NULL);
    }
    /* Leaves with the channel's next flush. */
    tavro_msg_out_send_with_priority(tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_ATTACH_CHANNELS),
                                     TAVRO_MSG_PRIORITY_HIGH);
}

/* Channel list: hands every offered channel that this client wants to the
 * session, which creates and connects them on its loop. The session holds
 * a bounded number of channels (tavro-session.h); what a list names past
 * that is refused, with one line for the whole list. */
static void main_handle_channels_list(TavroChannel *channel, TavroMsgIn *in)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    auto *msg = static_cast<TavroMsgChannels *>(tavro_msg_in_parsed(in));
    g_return_if_fail(msg != NULL);
    g_info("main_handle_channels_list %p, num_of_channels: %u", channel, msg->num_of_channels);
    g_object_notify(G_OBJECT(session), "uuid");
    g_autofree char *device_type = NULL;
    g_object_get(session, "device-type", &device_type, NULL);
    // An unset device type counts as not being a web client.
    gboolean web_client = device_type && g_str_equal(device_type, "99");
    guint added = 0, refused = 0;
    for (guint32 i = 0; i < msg->num_of_channels; i++) {
        int type = msg->channels[i].type;
        int id = msg->channels[i].id;
        if (!tavro_session_is_allowed_channel_new(session, type))
            continue;
        /* The main channel is this channel: never a second one. */
        if (type == TAVRO_CHANNEL_TYPE_MAIN || type == TAVRO_CHANNEL_TYPE_WEBDAV)
            continue;
        /* The unreliable channel carries the UDP side channel, which only
         * the "auto" net protocol uses. */
        if (type == TAVRO_CHANNEL_TYPE_UNRELIABLE && tavro_session_get_net_protocol(session) != 1)
            continue;
        if (web_client && (type == TAVRO_CHANNEL_TYPE_PLAYBACK || type == TAVRO_CHANNEL_TYPE_RECORD)) {
            g_info("web client skip audio channel %d", type);
            continue;
        }
        // Three outcomes matter here: refused, newly added, and accepted without being new. Only
        // the refused ones skip the added counter.
        TavroSupportedChannelResult result = tavro_session_add_supported_channel(session, type, id);
        if (result == TAVRO_SUPPORTED_CHANNEL_REFUSED) {
            refused++;
            continue;
        }
        // Counted before the test for a new channel, so a list that repeats known channels still
        // leads to the connect call after the loop.
        added++;
        // The steps below are for new channels only. Without this test, a second list naming the
        // same display would raise the display count again.
        if (result != TAVRO_SUPPORTED_CHANNEL_ADDED)
            continue;
        if (type == TAVRO_CHANNEL_TYPE_DISPLAY)
            tavro_session_set_display_channel_count(session, tavro_session_get_display_channel_count(session) + 1);
        if (type == TAVRO_CHANNEL_TYPE_USBREDIR)
            g_object_set(session, "enable-usb-strategy-channel", TRUE, NULL);
    }
    if (refused)
        g_warning("%s: %u listed channels refused: at most %d channels, %d of a type, display ids below %d",
                  tavro_channel_get_name(channel), refused, TAVRO_SESSION_MAX_CHANNELS,
                  TAVRO_SESSION_MAX_CHANNELS_PER_TYPE, TAVRO_SESSION_MAX_DISPLAY_CHANNELS);
    /* A list that names nothing this client takes changes nothing. */
    if (added)
        tavro_session_channel_connect(session);
    // Tested after the loop, so that displays from this list are counted. If the session has none
    // at all, no display will follow to complete the connection, and it is reported as done with
    // the main channel alone.
    if (tavro_session_get_display_channel_count(session) == 0) {
        g_info("%s: only main channel is important", tavro_channel_get_name(channel));
        tavro_session_connect_done(session, channel);
    }
}

/* ---- other server messages ------------------------------------------------- */

static void main_handle_empty(TavroChannel *, TavroMsgIn *)
{
}

// A later change of mode runs through the same rule as the init message, so it too can trigger a
// new request for the wanted mode.
static void main_handle_mouse_mode(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainMouseMode *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    main_mouse_mode_rule(channel, m->supported_modes, m->current_mode);
}

static void main_handle_mm_time(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainMultiMediaTime *>(tavro_msg_in_parsed(in));
    TavroMediaChannelParams *params = session_params(channel);
    // Both are checked together: the message may fail to parse, and session_params returns NULL
    // without a valid session.
    g_return_if_fail(m != NULL && params != NULL);
    tavro_media_channel_params_set_mm_time(params, m->time);
}

static void main_handle_name(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainName *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // The name comes with a length and no promise of a terminator, so it is copied before being
    // used as a string.
    g_autofree char *name = copy_text(m->name, m->name_len);
    g_info("server name: %s", name);
    tavro_session_set_name(tavro_channel_get_session(channel), name);
}

static void main_handle_uuid(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainUuid *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // 16 bytes give 32 hex digits, and with 4 dashes and the terminating zero that makes 37. The
    // text is for the log; the session receives the raw bytes.
    char text[37];
    const uint8_t *u = m->uuid;
    g_snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
               u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    g_info("server uuid: %s", text);
    tavro_session_set_uuid(tavro_channel_get_session(channel), m->uuid);
}

static void main_handle_client_offline(TavroChannel *channel, TavroMsgIn *in)
{
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    auto *m = static_cast<TavroMsgMainClientOffline *>(tavro_msg_in_parsed(in));
    if (!m) {
        g_info("===offline is null");
        return;
    }
    // Stored before the signal goes out, so that a client-offline handler can already read the
    // address from the session.
    tavro_session_set_client_offline(session, m->address);
    g_signal_emit_by_name(session, "client-offline");
    g_info("====TAVRO_CHANNEL_CLIENT_OFFLINE has already emited, client_ip: %s", m->address);
}

static void main_handle_desktop_locked(TavroChannel *channel, TavroMsgIn *)
{
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_signal_emit_by_name(session, "desktop-locked");
    g_info("====TAVRO_CHANNEL_DESKTOP_LOCKED has already emited!!");
}

static void main_handle_mgr_msg(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainText *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // The copy is freed when the function returns. GLib duplicates string arguments for the
    // emission, but a handler that keeps the text must make its own copy.
    g_autofree char *text = copy_text(m->data, m->len);
    g_info("[kafka]  message: %s\n", text);
    g_signal_emit_by_name(channel, "main-recv-mgr-msg", text);
}

static void main_handle_server_version(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainServerVersion *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // version is a fixed-size array. The limit keeps the copy inside it even if the server fills
    // every byte, in which case the last byte is left out.
    g_autofree char *text = g_strndup(m->version, sizeof m->version - 1);
    g_warning("【main】server version:%s", text);
    g_signal_emit_by_name(channel, "server-version", text);
}

static void main_handle_server2client_custom(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainServer2ClientCustom *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // Handlers get the address of the parsed message's own data with its size, not a copy, so they
    // must not keep the pointer past the emission.
    g_signal_emit_by_name(channel, "server2client-custom", m->size, m->data);
}

// format must contain exactly one %s and no other conversion, since the text is the only argument
// passed.
static void log_text_message(TavroMsgIn *in, const char *format)
{
    auto *m = static_cast<TavroMsgMainText *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    g_autofree char *text = copy_text(m->data, m->len);
    g_info(format, text);
}

static void main_handle_start_sensor_capture(TavroChannel *, TavroMsgIn *in)
{
    log_text_message(in, "【MAIN】main_handle_start_sensor_capture: %s");
}

static void main_handle_stop_sensor_capture(TavroChannel *, TavroMsgIn *in)
{
    log_text_message(in, "【MAIN】main_handle_stop_sensor_capture: %s");
}

static void main_handle_start_camera_capture(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainText *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    g_autofree char *text = copy_text(m->data, m->len);
    // The copy is freed as soon as this returns, while capture itself starts in a job on the
    // session loop; a job that needs the text must have its own copy.
    tavro_main_camera_server_start(channel, text);
}

static void main_handle_stop_camera_capture(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainText *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    g_autofree char *text = copy_text(m->data, m->len);
    tavro_main_camera_server_stop(channel, text);
}

static void main_handle_channel_redir_info(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainChannelRedirInfo *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    tavro_main_channel_redir_info(channel, m->channel_type, m->channel_id, m->virtual_bus, m->virtual_port);
}

static void main_handle_set_camera_parameters(TavroChannel *, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainText *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    g_autofree char *text = copy_text(m->data, m->len);
    g_info("【MAIN】main_handle_set_camera_parameters: %s", text);
    g_info("received vdagent set parameters %s", text);
}

void tavro_main_channel_debug_options_setting(TavroChannel *channel, guint32 a, guint32 b, guint32 c, guint32 d,
                                              guint32 count, const guint8 *bytes)
{
    MAIN_GUARD(channel);
    // Without the capability the request is dropped silently.
    if (!tavro_channel_test_capability(channel, TAVRO_MAIN_CAP_DEBUG_OPTIONS))
        return;
    tavro_compression_log_info(G_LOG_LEVEL_INFO, TAVRO_STRLOC, G_STRFUNC, "tavro server has DebugOpts cap");
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_DEBUG_OPTIONS);
    // A NULL byte pointer forces the count to 0, so the marshaller is never told to read bytes
    // that aren't there.
    TavroMsgcMainDebugOptions body = {a, b, c, d, bytes != NULL ? count : 0, const_cast<guint8 *>(bytes)};
    out->marshallers->msgc_main_debug_options(out->marshaller, &body);
    // Queued without a flush, unlike tavro_main_send_now, so it leaves with the channel's next
    // flush.
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
}

gboolean tavro_main_channel_get_debug_switch(TavroChannel *channel, int which)
{
    g_return_val_if_fail(TAVRO_IS_MAIN_CHANNEL(channel), FALSE);
    // Valid indexes are 0 to 2, the size of debug_switch. Others log a critical message and read
    // as off.
    g_return_val_if_fail(which >= 0 && which < 3, FALSE);
    return g_atomic_int_get(&tavro_main_channel_get_priv(channel)->debug_switch[which]) != 0;
}

void tavro_main_channel_set_debug_switch(TavroChannel *channel, int which, gboolean on)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    g_return_if_fail(which >= 0 && which < 3);
    // Any nonzero gboolean is stored as 1. The atomic store pairs with the atomic read above, as
    // different threads use the two.
    g_atomic_int_set(&tavro_main_channel_get_priv(channel)->debug_switch[which], on ? 1 : 0);
}

/* The server's text for the debug panel replaces the one kept before. */
static void main_handle_client_debug_opts(TavroChannel *, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainClientDebugOpts *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    const char *text = reinterpret_cast<const char *>(m->data);
    g_info("DebugOpts %s ", text);
    tavro_setting_set(TAVRO_DEBUG_DISPLAY_SETTING, text, TRUE);
}

static void main_handle_reason_notice(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainReasonNotice *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // The fixed part is 42 characters and a 32-bit number takes at most 11, so 96 bytes are
    // enough. Reason 5 gives {"data":{"reason":5,"type":404},"type":404}, which goes out through
    // the signal for custom agent messages.
    char text[96];
    g_snprintf(text, sizeof text, "{\"data\":{\"reason\":%d,\"type\":404},\"type\":404}", m->reason);
    g_signal_emit_by_name(channel, "vdagent-custom", text);
}

static void main_handle_bbenc_init_param(TavroChannel *channel, TavroMsgIn *in)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    auto *m = static_cast<TavroMsgMainBbencInitParam *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    g_info("reveive BBEncInitParams  [bbenc_init_params1 : %u] [reserved_param1 : %u] [reserved_param2 : %u] "
           "[reserved_param3 : %u]",
           m->init_param, m->reserved1, m->reserved2, m->reserved3);
}

static void main_handle_agent_connected(TavroChannel *channel, TavroMsgIn *)
{
    tavro_agent_start(channel);
}

static void main_handle_agent_disconnected(TavroChannel *channel, TavroMsgIn *)
{
    tavro_agent_stopped(channel);
}

static void main_handle_agent_token(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainAgentTokens *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    // Adds to the credit, unlike the init and agent-connected messages, which set it. The queue is
    // flushed afterwards because messages may have been waiting for just these tokens; flushing
    // first would leave them there until the next grant.
    g_atomic_int_add(&tavro_main_channel_get_priv(channel)->agent_tokens, static_cast<gint>(m->num_tokens));
    tavro_agent_flush_queue(channel);
}

static void main_handle_agent_connected_tokens(TavroChannel *channel, TavroMsgIn *in)
{
    auto *m = static_cast<TavroMsgMainAgentTokens *>(tavro_msg_in_parsed(in));
    g_return_if_fail(m != NULL);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    g_info("agent connected now tokens: %d. set tokens: %u", g_atomic_int_get(&c->agent_tokens), m->num_tokens);
    // A newly connected agent starts with its own credit, so the old count is replaced. It is
    // stored before tavro_agent_start, as in main_handle_init.
    g_atomic_int_set(&c->agent_tokens, static_cast<gint>(m->num_tokens));
    tavro_agent_start(channel);
}

/* ---- GObject ----------------------------------------------------------------- */

static void tavro_main_channel_reset(TavroChannel *channel)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // Tokens belong to the connection that is ending. Zeroing them first means nothing can be sent
    // on old credit while the queue is dropped and the agent is marked as stopped; the next
    // connection brings a new count.
    g_atomic_int_set(&c->agent_tokens, 0);
    tavro_agent_drop_queue(channel);
    tavro_agent_stopped(channel);
    TavroChannelClass *parent = TAVRO_CHANNEL_CLASS(tavro_main_channel_parent_class);
    // The parent's reset comes last, after this class has put its own state in order, and only if
    // the parent defines one.
    if (parent->channel_reset)
        parent->channel_reset(channel);
}

static void tavro_main_channel_init(TavroMainChannel *self)
{
    TavroChannel *channel = TAVRO_CHANNEL(self);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // Queue and lock must be ready here, because the construct properties are applied right after
    // this function and tavro_agent_drop_queue needs both later on.
    c->agent_msg_queue = g_queue_new();
    g_mutex_init(&c->agent_msg_queue_lock);
    // The mode the client asks for until a caller picks another. It is tested as a bit against the
    // server's supported modes.
    c->requested_mouse_mode = 2;
    main_set_caps(channel);
}

static void tavro_main_channel_finalize(GObject *object)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    g_clear_pointer(&c->agent_msg_data, g_free);
    // Frees the waiting messages while the queue and its lock still exist; only then can the two
    // be released. g_queue_free alone would free the list but not the messages in it.
    tavro_agent_drop_queue(channel);
    g_queue_free(c->agent_msg_queue);
    g_mutex_clear(&c->agent_msg_queue_lock);
    // Must come last: the parent's finalize ends the object's life, after which the private block
    // may not be touched.
    G_OBJECT_CLASS(tavro_main_channel_parent_class)->finalize(object);
}

static void install_properties(GObjectClass *object_class)
{
    // The static flag lets GLib keep the name and text pointers without copying them, so they must
    // live as long as the program; string literals and kFlagProps do.
    const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    // G_PARAM_CONSTRUCT makes GObject call the setter for each of these on every new instance,
    // with the default if the creator gave no value. That is how display_flags and max_clipboard
    // get their starting values.
    const auto rwc = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_MOUSE_MODE,
                                    g_param_spec_int("mouse-mode", "Mouse mode", "Mouse mode", 0, G_MAXINT, 0, ro));
    g_object_class_install_property(object_class, PROP_AGENT_CONNECTED,
                                    g_param_spec_boolean("agent-connected", "Agent connected",
                                                         "Whether the agent is connected", FALSE, ro));
    g_object_class_install_property(object_class, PROP_AGENT_CAPS_0,
                                    g_param_spec_int("agent-caps-0", "Agent caps 0", "Agent capability bits 0 -> 31",
                                                     0, G_MAXINT, 0, ro));
    for (const auto &p : kFlagProps)
        g_object_class_install_property(object_class, p.id,
                                        g_param_spec_boolean(p.name, p.nick, p.blurb, p.default_value, rwc));
    g_object_class_install_property(object_class, PROP_COLOR_DEPTH,
                                    g_param_spec_uint("color-depth", "Color depth", "Color depth", 0, 32, 0, rwc));
    // The default of 104857600 bytes is 100 MiB. -1 is the lowest value the property accepts.
    g_object_class_install_property(object_class, PROP_MAX_CLIPBOARD,
                                    g_param_spec_int("max-clipboard", "max clipboard", "Maximum clipboard data size",
                                                     -1, G_MAXINT, 104857600, rwc));
}

static void install_signals(TavroMainChannelClass *klass)
{
    GType type = G_TYPE_FROM_CLASS(klass);
    fixed_signals[SIGNAL_MAIN_MOUSE_UPDATE] =
        g_signal_new("main-mouse-update", type, G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET(TavroMainChannelClass, mouse_update),
                     NULL, NULL, NULL, G_TYPE_NONE, 0);
    fixed_signals[SIGNAL_MAIN_AGENT_UPDATE] =
        g_signal_new("main-agent-update", type, G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET(TavroMainChannelClass, agent_update),
                     NULL, NULL, NULL, G_TYPE_NONE, 0);
    // These signals get no class closure, so only connected handlers run. The cast is needed
    // because g_signal_newv takes a non-const array, though it only reads it.
    for (const auto &s : kSignals)
        g_signal_newv(s.name, type, s.flags, NULL, NULL, NULL, NULL, s.ret, s.n,
                      const_cast<GType *>(s.params));
}

// Lets the agent code in another source file raise the signal, as fixed_signals is visible only in
// this one.
void tavro_main_channel_emit_agent_update(TavroChannel *channel)
{
    g_signal_emit(channel, fixed_signals[SIGNAL_MAIN_AGENT_UPDATE], 0);
}

static void tavro_main_channel_class_init(TavroMainChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_main_channel_set_property;
    object_class->get_property = tavro_main_channel_get_property;
    object_class->finalize = tavro_main_channel_finalize;

    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    channel_class->channel_reset = tavro_main_channel_reset;
    // Restores this client's capability bits whenever the base class resets them.
    channel_class->channel_reset_capabilities = main_set_caps;

    // Indexed by message type and zero-filled, so a type without an assignment below has a NULL
    // handler. The size follows from the highest type used; a handler for a higher one needs a
    // larger array, or its assignment would write past the end.
    TavroMsgHandler handlers[TAVRO_MSG_MAIN_SET_CAMERA_PARAMETERS + 1] = {};
    // The migration messages get a handler that does nothing, so they are accepted without any
    // effect.
    for (int type : {TAVRO_MSG_MAIN_MIGRATE_BEGIN, TAVRO_MSG_MAIN_MIGRATE_CANCEL, TAVRO_MSG_MAIN_MIGRATE_SWITCH_HOST,
                     TAVRO_MSG_MAIN_MIGRATE_END, TAVRO_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS,
                     TAVRO_MSG_MAIN_MIGRATE_DST_SEAMLESS_ACK, TAVRO_MSG_MAIN_MIGRATE_DST_SEAMLESS_NACK})
        handlers[type] = main_handle_empty;
    handlers[TAVRO_MSG_MAIN_INIT] = main_handle_init;
    handlers[TAVRO_MSG_MAIN_CHANNELS_LIST] = main_handle_channels_list;
    handlers[TAVRO_MSG_MAIN_MOUSE_MODE] = main_handle_mouse_mode;
    handlers[TAVRO_MSG_MAIN_MULTI_MEDIA_TIME] = main_handle_mm_time;
    handlers[TAVRO_MSG_MAIN_AGENT_CONNECTED] = main_handle_agent_connected;
    handlers[TAVRO_MSG_MAIN_AGENT_DISCONNECTED] = main_handle_agent_disconnected;
    handlers[TAVRO_MSG_MAIN_AGENT_DATA] = main_handle_agent_data;
    handlers[TAVRO_MSG_MAIN_AGENT_TOKEN] = main_handle_agent_token;
    handlers[TAVRO_MSG_MAIN_NAME] = main_handle_name;
    handlers[TAVRO_MSG_MAIN_UUID] = main_handle_uuid;
    handlers[TAVRO_MSG_MAIN_AGENT_CONNECTED_TOKENS] = main_handle_agent_connected_tokens;
    handlers[TAVRO_MSG_MAIN_CLIENT_OFFLINE] = main_handle_client_offline;
    handlers[TAVRO_MSG_MAIN_DESKTOP_LOCKED] = main_handle_desktop_locked;
    handlers[TAVRO_MSG_MAIN_MGR_MSG] = main_handle_mgr_msg;
    handlers[TAVRO_MSG_MAIN_SERVER_VERSION] = main_handle_server_version;
    handlers[TAVRO_MSG_MAIN_SERVER2CLIENT_CUSTOM] = main_handle_server2client_custom;
    handlers[TAVRO_MSG_MAIN_START_SENSOR_CAPTURE] = main_handle_start_sensor_capture;
    handlers[TAVRO_MSG_MAIN_STOP_SENSOR_CAPTURE] = main_handle_stop_sensor_capture;
    handlers[TAVRO_MSG_MAIN_VERSION_NEGOTIATE] = main_handle_version_negotiate;
    handlers[TAVRO_MSG_MAIN_REASON_NOTICE] = main_handle_reason_notice;
    handlers[TAVRO_MSG_MAIN_BBENC_INIT_PARAM] = main_handle_bbenc_init_param;
    handlers[TAVRO_MSG_MAIN_CLIENT_LOGIN_INFO_RES] = main_handle_client_login_info_res;
    handlers[TAVRO_MSG_MAIN_SET_CAMERA_PARAMETERS] = main_handle_set_camera_parameters;
    handlers[TAVRO_MSG_MAIN_START_CAMERA_CAPTURE] = main_handle_start_camera_capture;
    handlers[TAVRO_MSG_MAIN_STOP_CAMERA_CAPTURE] = main_handle_stop_camera_capture;
    handlers[TAVRO_MSG_MAIN_CLIENT_DEBUG_OPTS] = main_handle_client_debug_opts;
    handlers[TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO] = main_handle_channel_redir_info;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));

    install_properties(object_class);
    // Comes in class_init so that each signal exists before a handler can connect to it or a
    // message handler can emit it by name.
    install_signals(klass);
}
