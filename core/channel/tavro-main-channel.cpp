/* Main channel: channel list, login senders and application state. */
#include "tavro-main-channel.h"

#include <string.h>

#include "tavro-channel-msg.h"
#include "tavro-marshallers.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-session.h"

struct _TavroMainChannel {
    TavroChannel parent;
};

typedef struct {
    TavroChannelClass parent_class;
} TavroMainChannelClass;

G_DEFINE_TYPE(TavroMainChannel, tavro_main_channel, TAVRO_TYPE_CHANNEL)

enum { SIGNAL_CONNECT_DONE, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static void main_set_caps(TavroChannel *channel)
{
    GArray *caps = tavro_channel_get_caps(channel);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_NAME_AND_UUID);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_AGENT_CONNECTED_TOKENS);
    TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_LOGIN_INFO_EARLY);
    if (tavro_is_vapp_client()) {
        g_info("[vapp] set TAVRO_MAIN_CAP_VIRTUAL_APP for vapp client");
        TAVRO_CAPS_SET(caps, TAVRO_MAIN_CAP_VIRTUAL_APP);
    }
}

/* Channel list: hands every offered channel that this client wants to the
 * session, which creates and connects them on its loop. */
static void main_handle_channels_list(TavroChannel *channel, TavroMsgIn *in)
{
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    auto *msg = static_cast<TavroMsgChannels *>(tavro_msg_in_parsed(in));
    g_return_if_fail(msg != NULL);
    g_info("main_handle_channels_list %p, num_of_channels: %u", channel, msg->num_of_channels);
    g_object_notify(G_OBJECT(session), "uuid");
    g_autofree char *device_type = NULL;
    g_object_get(session, "device-type", &device_type, NULL);
    gboolean web_client = device_type && g_str_equal(device_type, "99");
    for (guint32 i = 0; i < msg->num_of_channels; i++) {
        int type = msg->channels[i].type;
        int id = msg->channels[i].id;
        if (!tavro_session_is_allowed_channel_new(session, type))
            continue;
        if (type == TAVRO_CHANNEL_TYPE_DISPLAY)
            tavro_session_set_display_channel_count(session, tavro_session_get_display_channel_count(session) + 1);
        if (type == TAVRO_CHANNEL_TYPE_UNRELIABLE || type == TAVRO_CHANNEL_TYPE_WEBDAV)
            continue;
        if (web_client && (type == TAVRO_CHANNEL_TYPE_PLAYBACK || type == TAVRO_CHANNEL_TYPE_RECORD)) {
            g_info("web client skip audio channel %d", type);
            continue;
        }
        if (type == TAVRO_CHANNEL_TYPE_USBREDIR)
            g_object_set(session, "enable-usb-strategy-channel", TRUE, NULL);
        tavro_session_add_supported_channel(session, type, id);
    }
    tavro_session_channel_connect(session);
    if (tavro_session_get_display_channel_count(session) == 0) {
        g_info("%s: only main channel is important", tavro_channel_get_name(channel));
        g_signal_emit(channel, signals[SIGNAL_CONNECT_DONE], 0);
    }
}

static void tavro_main_channel_init(TavroMainChannel *self)
{
    main_set_caps(TAVRO_CHANNEL(self));
}

static void tavro_main_channel_class_init(TavroMainChannelClass *klass)
{
    TavroMsgHandler handlers[TAVRO_MSG_MAIN_CHANNELS_LIST + 1] = {};
    handlers[TAVRO_MSG_MAIN_CHANNELS_LIST] = main_handle_channels_list;
    tavro_channel_register_handlers(TAVRO_CHANNEL_CLASS(klass), handlers, G_N_ELEMENTS(handlers));
    TAVRO_CHANNEL_CLASS(klass)->channel_reset_capabilities = main_set_caps;
    signals[SIGNAL_CONNECT_DONE] = g_signal_new("tavro-connect-done", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                                                0, NULL, NULL, NULL, G_TYPE_NONE, 0);
}

/* ---- senders ------------------------------------------------------------ */

static void send_now(TavroMsgOut *out)
{
    TavroChannel *channel = out->channel;
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
}

void tavro_main_channel_send_client2server_custom(TavroChannel *channel, const void *data, guint32 size)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    if (!tavro_channel_is_ready(channel)) {
        g_info("tavro_main_channel_send_client2server_custom  main channel is not ready");
        return;
    }
    g_info("tavro_main_channel_send_client2server_custom size %d", size);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_CLIENT2SERVER_CUSTOM);
    TavroMsgcMainClient2ServerCustom body = {size, static_cast<uint8_t *>(const_cast<void *>(data))};
    out->marshallers->msgc_main_client2server_custom(out->marshaller, &body);
    send_now(out);
}

/* A text with its terminating zero, or nothing for an absent text. */
static guint32 text_size(const char *text)
{
    return text ? static_cast<guint32>(strlen(text) + 1) : 0;
}

void tavro_main_send_client_login_info(TavroChannel *channel, const char *session_id, guint32 desktop_id,
                                       const char *device_type, const char *device_code, const char *user_account)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    g_info("[SESSION] %d desktop_id: %u, session_id: %s, device_type:%s, device_code:%s, user_account:%s",
           TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO, desktop_id, session_id ? session_id : "(null)",
           device_type ? device_type : "(null)", device_code ? device_code : "(null)",
           user_account ? user_account : "(null)");
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO);
    auto bytes = [](const char *text) { return reinterpret_cast<uint8_t *>(const_cast<char *>(text)); };
    TavroMsgcMainClientLoginInfo body = {desktop_id,
                                         text_size(session_id), bytes(session_id),
                                         text_size(device_type), bytes(device_type),
                                         text_size(device_code), bytes(device_code),
                                         text_size(user_account), bytes(user_account)};
    out->marshallers->msgc_main_client_login_info(out->marshaller, &body);
    send_now(out);
}

void tavro_main_send_kavet_access_info(TavroChannel *channel, const char *token)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    if (!token || !*token) {
        g_info("kavet_access_token is NULL so it will not be sent to server.");
        return;
    }
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_ACCESS_INFO);
    TavroMsgcMainAccessInfo body = {text_size(token), reinterpret_cast<uint8_t *>(const_cast<char *>(token))};
    out->marshallers->msgc_main_access_info(out->marshaller, &body);
    send_now(out);
}

void tavro_main_client_app_status(TavroChannel *channel, int state)
{
    g_return_if_fail(channel != NULL);
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    TavroSession *session = tavro_channel_get_session(channel);
    if (TAVRO_IS_SESSION(session))
        g_object_set(tavro_session_get_media_channel_params(session), "app-state", state, NULL);
    if (state == 0)
        g_info("send app status: front");
    else
        g_info("send app status: back");
    send_now(tavro_msg_out_new(channel, state == 0 ? TAVRO_MSGC_MAIN_APP_FRONT : TAVRO_MSGC_MAIN_APP_BACK));
}
