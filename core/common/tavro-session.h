/* The object of one connection to a remote desktop host: its settings, its
 * channels and the event loop (thread "tavro-session") on which all network
 * I/O of those channels runs.
 *
 * Threads: the owner sets the properties and calls thread_start, connect
 * and close from its own thread; connect and close post to the loop (close
 * waits for its part on the loop). Channel bookkeeping and the timers run
 * on the loop; the main channel's worker sets the values it learns through
 * the setters below. Every getter and setter of a scalar may be called from
 * any thread (atomic); the channel lists are under their locks.
 * Signals:
 * - "disconnected": on the session thread, after its loop has ended; it is
 *   the thread's last act but dropping its reference.
 * - "tavro-channel-new": on the thread that constructs the channel (the
 *   loop); "tavro-channel-close": on the thread that disposes of the channel
 *   (the loop, when the worker's reference goes).
 * - "heartbeat-timeout", "tavro-connect-premissionerror": on the loop.
 * - "client-offline", "desktop-locked": on the main channel's worker.
 * - "stream-mode-update", "broadcast-decode-notify": on the thread that calls
 *   tavro_session_notify_broadcast_*.
 * A handler that touches another object's state posts to that object's
 * thread. */
#pragma once

#include <glib-object.h>

#include "tavro-mainloop.h"
#include "tavro-media-channel-params.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_SESSION (tavro_session_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroSession, tavro_session, TAVRO, SESSION, GObject)

struct _TavroSessionClass {
    GObjectClass parent_class;

    void (*channel_new)(TavroSession *session, TavroChannel *channel);
    void (*channel_close)(TavroSession *session, TavroChannel *channel);
};

/* Clipboard directions and kinds that the "clipboard-control" property
 * forbids. */
typedef enum {
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_TEXT = 1,
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_IMAGE = 2,
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST = 3,
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_TEXT = 4,
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_IMAGE = 8,
    TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET = 12,
} TavroSessionClipboardControl;

GType tavro_session_clipboard_control_get_type(void);
#define TAVRO_TYPE_SESSION_CLIPBOARD_CONTROL (tavro_session_clipboard_control_get_type())

/* Construction and access. */
TavroSession *tavro_session_new(void);
/* Any thread; NULL once the session thread has ended its loop. */
TavroMainloop *tavro_session_get_mainloop(TavroSession *session);
TavroMainloop *tavro_session_mainloop(TavroSession *session);
TavroMediaChannelParams *tavro_session_get_media_channel_params(TavroSession *session);
TavroChannel *tavro_session_get_main_channel(TavroSession *session);
/* The USB device controller; NULL while USB redirection is not built in. */
gpointer tavro_session_get_usb_controller(TavroSession *session);

/* Channels of the session. */
GQueue *tavro_session_get_ready_channels(TavroSession *session); /* free the queue only */
int tavro_session_get_channels_count(TavroSession *session);
/* Sums of the bytes received and sent so far by the ready channels, taken
 * under the channel list's lock so that no channel goes away meanwhile;
 * any thread. */
void tavro_session_get_traffic_totals(TavroSession *session, guint64 *read, guint64 *write);
TavroChannel *tavro_session_get_default_inputs_channel(TavroSession *session);
/* The same with a reference for the caller, who drops it; any thread. The
 * channel leaves this record (under the channels lock) before its worker's
 * reference goes, so the reference is taken while the channel lives. */
TavroChannel *tavro_session_ref_default_inputs_channel(TavroSession *session);
TavroChannel *tavro_session_get_data_channel(TavroSession *session);
TavroChannel *tavro_session_get_playback_channel(TavroSession *session);
TavroChannel *tavro_session_get_record_channel(TavroSession *session);
TavroChannel *tavro_session_find_display_channel(TavroSession *session, int id);

/* Values set by the main channel. */
void tavro_session_set_name(TavroSession *session, const char *name);
void tavro_session_set_uuid(TavroSession *session, const guint8 uuid[16]);
void tavro_session_set_connection_id(TavroSession *session, int id);
int tavro_session_get_connection_id(TavroSession *session);
void tavro_session_set_display_channel_count(TavroSession *session, int count);
int tavro_session_get_display_channel_count(TavroSession *session);
void tavro_session_set_client_offline(TavroSession *session, const char *client_ip);
int tavro_session_get_client_offline(TavroSession *session);

/* Settings read by other subsystems. */
gboolean tavro_session_get_usbredir_enabled(TavroSession *session);
gboolean tavro_session_device_model_contains(TavroSession *session, const char *text);
gboolean tavro_session_os_is_android(TavroSession *session);
gboolean tavro_is_vapp_mode(void);
gboolean tavro_is_vapp_client(void);
const char *tavro_audio_codec_to_string(int codec);
const char *tavro_session_get_libuv_version(void);
void tavro_session_change_main_app_status(TavroSession *session, int state);
int tavro_session_get_portrait_layout(TavroSession *session);
void tavro_session_set_portrait_layout(TavroSession *session, int flag);
void tavro_session_set_speed_limit(TavroSession *session, int type, guint32 limit);
guint32 tavro_session_get_speed_limit(TavroSession *session, int type);

/* Screen sharing and peripherals. */
void tavro_session_set_screen_sharing_role(TavroSession *session, int role);
int tavro_session_get_screen_sharing_role(TavroSession *session);
void tavro_session_set_allow_record(TavroSession *session, gboolean allowed);
void tavro_session_set_allow_playback(TavroSession *session, gboolean allowed);
gboolean tavro_session_get_allow_record(TavroSession *session);
gboolean tavro_session_get_allow_playback(TavroSession *session);
void tavro_session_set_can_usb_redir(TavroSession *session, int allowed);
void tavro_session_set_can_use_cam(TavroSession *session, int allowed);
int tavro_session_get_can_all_peripherals(TavroSession *session);
gboolean tavro_session_user_account_match(TavroSession *session, const char *name);
/* Audio processing: reset frees the session's object and makes a new one
 * from the setting "record-apm-process-type" (owner thread, before the
 * audio channels exist); get returns it (borrowed, may be NULL). */
void tavro_session_reset_apm(TavroSession *session);
struct TavroApm *tavro_session_get_apm(TavroSession *session);
void tavro_session_notify_broadcast_decoded(TavroSession *session);
void tavro_session_notify_broadcast_stream_state(TavroSession *session, gboolean state);

/* Weak-network choice. */
void tavro_session_set_net_protocol(TavroSession *session, int protocol);
int tavro_session_get_net_protocol(TavroSession *session);
void tavro_session_set_weak_network_port(TavroSession *session, int port);
int tavro_session_get_weak_network_port(TavroSession *session);
/* True once tavro_session_close has been called. */
gboolean tavro_session_is_closing(TavroSession *session);

/* Channel bookkeeping, called by the channels. */
void tavro_session_channel_new(TavroSession *session, TavroChannel *channel);
/* The channel's connection has opened and now owns its creating reference
 * (dropped when the connection ends). */
void tavro_session_on_channel_connecting(TavroSession *session, TavroChannel *channel);
void tavro_session_on_channel_up(TavroSession *session, TavroChannel *channel);
void tavro_session_on_channel_close(TavroSession *session, TavroChannel *channel);
void tavro_session_remove_channel(TavroSession *session, TavroChannel *channel);

/* Channels offered by the server (main channel's worker). Each channel is
 * a connection and a worker thread of its own, so a host may make the
 * session hold at most TAVRO_SESSION_MAX_CHANNELS of them, at most
 * TAVRO_SESSION_MAX_CHANNELS_PER_TYPE of one type, and display channels
 * only with the ids 0 to TAVRO_SESSION_MAX_DISPLAY_CHANNELS - 1 (the front
 * end's display slots). The main channel is not counted. */
#define TAVRO_SESSION_MAX_CHANNELS 48
#define TAVRO_SESSION_MAX_CHANNELS_PER_TYPE 16
#define TAVRO_SESSION_MAX_DISPLAY_CHANNELS 16
typedef enum {
    TAVRO_SUPPORTED_CHANNEL_ADDED,   /* a channel the session did not know */
    TAVRO_SUPPORTED_CHANNEL_KNOWN,   /* listed before: the same channel */
    TAVRO_SUPPORTED_CHANNEL_REFUSED, /* past the bounds above */
} TavroSupportedChannelResult;
TavroSupportedChannelResult tavro_session_add_supported_channel(TavroSession *session, int type, int id);
/* Emits "tavro-connect-done" on the main channel the first time it is
 * called for this session; later calls do nothing. Any thread. */
void tavro_session_connect_done(TavroSession *session, TavroChannel *main_channel);
void tavro_session_channel_connect(TavroSession *session);
gboolean tavro_session_is_allowed_channel_new(TavroSession *session, int type);

/* Loop thread, connect, login and close. */
void tavro_session_thread_start(TavroSession *session);
gboolean tavro_session_connect(TavroSession *session);
void tavro_session_login(TavroSession *session);
void tavro_session_close(TavroSession *session);

/* Timers: thread-ping check every 10 s, heartbeat check every 3 s. */
void tavro_session_init_timers(TavroSession *session);
gboolean tavro_thread_ping_checker(gpointer session);

/* Scale of the session timers' periods and the thread-ping thresholds:
 * 1.0 in production; tests may change it. */
#ifdef TAVRO_TEST_HOOKS
void tavro_session_set_time_scale_for_testing(double scale);
#endif
double tavro_session_time_scale(void);

/* Data-proxy table: key text -> TavroDataProxyConn (tavro-data-proxy.h).
 * The data channel's worker and the proxy service on the loop hold the
 * proxy lock while they use the table or a record. */
GHashTable *tavro_session_get_proxy_table(TavroSession *session);
void tavro_session_proxy_lock(TavroSession *session);
void tavro_session_proxy_unlock(TavroSession *session);
/* Room for one more record (lock held): below TAVRO_PROXY_MAX_RECORDS at
 * once; at it the oldest closed or failed record with no socket work left
 * is freed. FALSE when every record is in use: the refusal is logged once
 * until the table has room again. */
gboolean tavro_session_proxy_make_room(TavroSession *session, guint32 connection_id);
/* 80003, 80005, 80007, ... in a new session; -1 without a session. */
int tavro_session_new_proxy_id(TavroSession *session);
gpointer tavro_session_proxy_table_lookup(TavroSession *session, const char *key);
gpointer tavro_session_proxy_table_find(TavroSession *session, guint32 connection_id, guint32 source_port,
                                        guint32 address, guint32 port, guint32 protocol);

G_END_DECLS
