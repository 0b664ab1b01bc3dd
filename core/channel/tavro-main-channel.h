/* The main channel: the first channel of every session. It runs the
 * start-up exchange (session identity, mouse mode, version negotiation, the
 * list of further channels), carries the guest-agent stream and the
 * product's control messages, and publishes what it learns as properties
 * and signals. Senders take the channel as a TavroChannel and refuse any
 * other channel type.
 *
 * Threads: the handlers run on the channel's worker and emit every signal
 * of the main channel there ("main-mouse-update", "main-agent-update", the
 * agent and product signals, "tavro-connect-done"); the session signals
 * "client-offline" and "desktop-locked" are emitted on the session from the
 * same worker. The senders may be called from any thread: the agent queue
 * has its own lock and messages go through the channel's locked send
 * queues. */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_MAIN_CHANNEL (tavro_main_channel_get_type())
#define TAVRO_MAIN_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_MAIN_CHANNEL, TavroMainChannel))
#define TAVRO_IS_MAIN_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_MAIN_CHANNEL))

typedef struct _TavroMainChannel TavroMainChannel;
GType tavro_main_channel_get_type(void);

/* Main-channel capabilities of this client. */
#define TAVRO_MAIN_CAP_NAME_AND_UUID 1
#define TAVRO_MAIN_CAP_AGENT_CONNECTED_TOKENS 2
#define TAVRO_MAIN_CAP_VIRTUAL_APP 6
#define TAVRO_MAIN_CAP_LOGIN_INFO_EARLY 11
/* Peer capabilities that change behaviour. */
#define TAVRO_MAIN_CAP_VERSION_NEGOTIATE 8
#define TAVRO_MAIN_CAP_IMAGE_TYPE 10
#define TAVRO_MAIN_CAP_DEBUG_OPTIONS 12
#define TAVRO_MAIN_CAP_VAPP_UUID_JSON 13

/* Start-up, mouse mode and state. */
void tavro_main_channel_request_mouse_mode(TavroChannel *channel, int mode);
void tavro_main_channel_change_tavro_server_mouse_mode_only(TavroChannel *channel, int mode);
gboolean tavro_main_agent_connected(TavroChannel *channel);
gboolean tavro_main_channel_agent_test_capability(TavroChannel *channel, guint32 cap);
int tavro_main_get_max_clipboard(TavroChannel *channel);
void tavro_main_set_max_clipboard(TavroChannel *channel, int max);
/* Clipboard to the guest agent (selection 0 is the ordinary clipboard;
 * types 1 UTF-8 text, 2 PNG). Grab and data follow the session's
 * "clipboard-control"; any thread. */
void tavro_main_channel_clipboard_selection_grab(TavroChannel *channel, guint selection, const guint32 *types,
                                                 guint ntypes);
void tavro_main_channel_clipboard_selection_notify(TavroChannel *channel, guint selection, guint32 type,
                                                   const guint8 *data, gsize size);
void tavro_main_channel_clipboard_selection_request(TavroChannel *channel, guint selection, guint32 type);
void tavro_main_channel_clipboard_selection_release(TavroChannel *channel, guint selection);
/* Image type announced in the version negotiation (1 to 5). */
int get_enc_image_type_to_send(TavroChannel *channel);

/* Control messages. */
void tavro_main_channel_send_client2server_custom(TavroChannel *channel, const void *data, guint32 size);
void tavro_main_channel_send_speed_control_list(TavroChannel *channel, guint32 type, guint32 speed);
void tavro_main_send_udp_control(TavroChannel *channel, guint32 a, guint32 b);
void tavro_main_client_app_status(TavroChannel *channel, int state);

/* Login, access and virtual-app information. */
void tavro_main_send_client_login_info(TavroChannel *channel, const char *session_id, guint32 desktop_id,
                                       const char *device_type, const char *device_code, const char *user_account);
void tavro_main_send_kavet_access_info(TavroChannel *channel, const char *token);
void tavro_main_send_vapp_session_uuid(TavroChannel *channel, const char *uuid);
void tavro_main_send_vapp_session_uuid_v2(TavroChannel *channel, const char *uuid);

/* Guest-agent messages. tavro_agent_msg_queue_many takes pairs (data
 * pointer, size as guint32) ending with a NULL data pointer; false when
 * the message was refused (the queue of messages waiting for the agent's
 * tokens is full, logged). */
gboolean tavro_agent_msg_queue_many(TavroChannel *channel, guint32 type, const void *data, ...);
void tavro_agent_flush_queue(TavroChannel *channel);
gboolean tavro_test_agent_cap(TavroChannel *channel, guint32 cap);
void tavro_main_send_agent_text(TavroChannel *channel, const char *text);
gboolean tavro_main_send_custom_data(TavroChannel *channel, const char *text);
void tavro_main_send_redir_printer_data(TavroChannel *channel, const void *data, guint32 size);
void tavro_main_send_display_add(TavroChannel *channel, guint32 id);
void tavro_main_send_display_remove(TavroChannel *channel, guint32 id);
/* Agent types 85 (on) and 86 (off): latency detection in the guest. */
void tavro_latency_detection(TavroMainChannel *channel, int on);

/* Monitors configuration. */
void tavro_main_channel_update_display_enabled(TavroChannel *channel, int id, gboolean enabled, gboolean update);
void tavro_main_channel_update_display(TavroChannel *channel, int id, int x, int y, int width, int height,
                                       gboolean update);
void tavro_main_channel_send_monitor_config(TavroChannel *channel);
/* Display mode and frame-rate limits for agents above 102039999 (or with
 * gpu type 1), as a custom message. */
void tavro_main_send_display_setting_to_agent(TavroChannel *channel, guint32 agent_version);

/* Debug panel. Queues the debug-options message (four values, then count
 * bytes) on the high-priority queue when the server holds the debug-options
 * capability; it leaves with the channel's next flush. Any thread. */
void tavro_main_channel_debug_options_setting(TavroChannel *channel, guint32 a, guint32 b, guint32 c, guint32 d,
                                              guint32 count, const guint8 *bytes);
/* The panel's switch states: TAVRO_DEBUG_SWITCH_ALL, _1 or _2. Any thread. */
enum { TAVRO_DEBUG_SWITCH_ALL = 0, TAVRO_DEBUG_SWITCH_1 = 1, TAVRO_DEBUG_SWITCH_2 = 2 };
gboolean tavro_main_channel_get_debug_switch(TavroChannel *channel, int which);
void tavro_main_channel_set_debug_switch(TavroChannel *channel, int which, gboolean on);
/* Name of the setting (tavro-settings.h) that keeps the server's last debug
 * text. */
#define TAVRO_DEBUG_DISPLAY_SETTING "tavro-debug-display"

G_END_DECLS
