/* The main channel: the first channel of every session. This is the part
 * that the session needs — the server's channel list, the login senders and
 * the application state; the start-up exchange, mouse modes and the guest
 * agent grow here. */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_MAIN_CHANNEL (tavro_main_channel_get_type())
#define TAVRO_MAIN_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_MAIN_CHANNEL, TavroMainChannel))
#define TAVRO_IS_MAIN_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_MAIN_CHANNEL))

typedef struct _TavroMainChannel TavroMainChannel;
GType tavro_main_channel_get_type(void);

/* Main-channel capabilities. */
#define TAVRO_MAIN_CAP_NAME_AND_UUID 1
#define TAVRO_MAIN_CAP_AGENT_CONNECTED_TOKENS 2
#define TAVRO_MAIN_CAP_VIRTUAL_APP 6
#define TAVRO_MAIN_CAP_LOGIN_INFO_EARLY 11

void tavro_main_channel_send_client2server_custom(TavroChannel *channel, const void *data, guint32 size);
void tavro_main_send_client_login_info(TavroChannel *channel, const char *session_id, guint32 desktop_id,
                                       const char *device_type, const char *device_code, const char *user_account);
void tavro_main_send_kavet_access_info(TavroChannel *channel, const char *token);
void tavro_main_client_app_status(TavroChannel *channel, int state);

G_END_DECLS
