/* Private state of a session, shared by the session's source files. */
#pragma once

#include "tavro-apm.h"
#include "tavro-prop-table.h"
#include "tavro-session.h"

G_BEGIN_DECLS

/* Property ids; 15, 16 and 22 are not used. */
enum {
    PROP_0,
    PROP_TAVRO_ADDRESS = 2,
    PROP_DESKTOP_ID,
    PROP_SESSION_ID,
    PROP_DEVICE_CODE,
    PROP_DEVICE_TYPE,
    PROP_USER_ACCOUNT,
    PROP_HOST,
    PROP_PORT,
    PROP_TLS_PORT,
    PROP_PASSWORD,
    PROP_CA_FILE,
    PROP_CERT_FILE,
    PROP_KEY_FILE,
    PROP_PROTOCOL = 17,
    PROP_CERT_SUBJECT,
    PROP_ENABLE_USBREDIR,
    PROP_INHIBIT_KEYBOARD_GRAB,
    PROP_COLOR_DEPTH,
    PROP_UUID = 23,
    PROP_NAME,
    PROP_USERNAME,
    PROP_SSL_TIME,
    PROP_KAVET_ACCESS_TOKEN,
    PROP_UDISK_REDIR_TYPE,
    PROP_USB_VIDEO_FRAMERATE,
    PROP_USB_VIDEO_TRANSFER,
    PROP_USB_VIDEO_QUALITY,
    PROP_USB_ISO_COMPRESS,
    PROP_USB_SCSI_COMPRESS,
    PROP_USB_REDIR_STRATEGY_SWITCH,
    PROP_USB_VIDEO_FRAMERATE_ADJUST,
    PROP_USB_VIDEO_COMPRESSION_TYPE,
    PROP_USB_VIDEO_MAX_WIDTH,
    PROP_USB_DEVICE_RULE_TRANSFER,
    PROP_CLIPBOARD_CONTROL,
    PROP_ALLOWED_CHANNELS,
    PROP_AVAILABLE_MEM,
    PROP_OS_NAME,
    PROP_DEVICE_MODEL,
    PROP_CPU_MODEL,
    PROP_DISABLE_CAMERA,
    PROP_CAM_ADJUSTABLE,
    PROP_VAPP_SESSION_UUID,
    PROP_SERVER_VERSION,
    PROP_PTYPE,
    PROP_DSTIP,
    PROP_DSTPORT,
    PROP_USR,
    PROP_PASS,
    PROP_BBENC_VERSION,
    PROP_USER_NAME,
    PROP_USER_ID,
    PROP_ALLOW_RECORD,
    PROP_ALLOW_PLAYBACK,
    PROP_ENABLE_USB_STRATEGY_CHANNEL,
    PROP_USER_CUSTOM_INFO,
    PROP_LAST,
};

/* One channel the server offered on the main channel. */
typedef struct TavroSupportedChannel {
    TavroSession *session;
    int type;
    int id;
    int pending; /* 1 while the channel still has to be created */
} TavroSupportedChannel;

/* One rule per field. "Loop" is the session thread "tavro-session". */
typedef struct TavroSessionPrivate {
    /* Property storage by id; "uuid" points at uuid once it is set. Set by
     * the owner before the session connects (then read by the loop and the
     * workers), and by the main channel's worker during start-up; the owner
     * reads them after connect-done. */
    tavro::PropSlot props[PROP_LAST];
    guint8 uuid[16];

    int connection_id; /* atomic */
    GQueue channels; /* of TavroChannel, not referenced; guarded by channels_lock */
    GMutex channels_lock;
    TavroChannel *main_channel;       /* guarded by main_channel_lock */
    TavroChannel *unreliable_channel; /* guarded by main_channel_lock */
    GMutex main_channel_lock;
    /* Written by tavro_session_thread_start before the thread runs; joined
     * (or, on the thread itself, released) at finalisation. */
    GThread *loop_thread;
    int loop_running; /* atomic */
    /* Created at init; the loop thread clears this when the loop ends.
     * Atomic: read it with session_loop(), write it with
     * g_atomic_pointer_set. A pointer read before the clear stays valid
     * (held_loop keeps the struct): on it an ended loop refuses jobs. */
    TavroMainloop *mainloop;
    TavroMainloop *held_loop; /* init to finalisation */
    TavroMediaChannelParams *media_params; /* init to finalisation */
    int thread_ping_timer_id; /* loop */
    int heartbeat_timer_id;   /* loop */
    TavroChannel *default_inputs_channel; /* guarded by channels_lock */
    int closing;    /* atomic */
    int destroying; /* loop */
    gint64 last_thread_ping_check_ms; /* loop */
    GQueue supported_channels; /* of TavroSupportedChannel, guarded by supported_channels_lock */
    GMutex supported_channels_lock;
    /* Channels the create step made but did not connect; their creating
     * reference is dropped at close. A channel leaves the set when its
     * connection opens: from then on the connection's end drops that
     * reference. Guarded by the channels lock. */
    GHashTable *parked_channels;
    /* Scalars set by the main channel's worker or the owner and read by
     * any thread: each atomic. */
    int client_offline;
    char *client_ip; /* main channel's worker */
    int display_channel_count;
    int connect_done; /* set once, when "tavro-connect-done" is emitted */
    guint32 speed_limits[6];
    int unreliable_messages;
    int net_protocol;
    int weak_network_port;
    int portrait_layout;
    int screen_sharing_role;
    int can_usb_redirect;
    int can_use_camera;
    int can_all_peripherals;
    /* Data-proxy table and id counter (tavro-session-proxy.cpp). */
    GHashTable *proxy_table; /* proxy_lock */
    GMutex proxy_lock;
    gboolean proxy_full_logged; /* proxy_lock: the refusal at the cap was logged */
    int proxy_id; /* atomic */
    /* Audio processing (tavro_session_reset_apm): replaced by the owner
     * before the audio channels exist, borrowed by them; atomic pointer. */
    TavroApm *apm;
    /* Camera registry and its device monitor (tavro-session-camera.h):
     * init to dispose; atomic pointers. */
    struct TavroDeviceMonitor *device_monitor;
    struct TavroVideoDevice *video_device;
} TavroSessionPrivate;

/* The session's loop; NULL once its thread has ended it. */
static inline TavroMainloop *session_loop(TavroSessionPrivate *priv)
{
    return static_cast<TavroMainloop *>(g_atomic_pointer_get(&priv->mainloop));
}

TavroSessionPrivate *tavro_session_get_priv(TavroSession *session);

/* Data-proxy table (tavro-session-proxy.cpp). */
void tavro_session_proxy_init(TavroSessionPrivate *priv);
void tavro_session_proxy_free(TavroSessionPrivate *priv);

/* Property table (tavro-session-props.cpp). */
void tavro_session_install_properties(GObjectClass *klass);
void tavro_session_props_instance_init(TavroSessionPrivate *priv);
void tavro_session_props_free(TavroSessionPrivate *priv);

/* Signals (tavro-session.cpp). */
enum {
    SIGNAL_DISCONNECTED,
    SIGNAL_STREAM_MODE_UPDATE,
    SIGNAL_HEARTBEAT_TIMEOUT,
    SIGNAL_CLIENT_OFFLINE,
    SIGNAL_DESKTOP_LOCKED,
    SIGNAL_CONNECT_PREMISSIONERROR,
    SIGNAL_CHANNEL_NEW,
    SIGNAL_CHANNEL_CLOSE,
    SIGNAL_BROADCAST_DECODE_NOTIFY,
    SIGNAL_LAST,
};
extern guint tavro_session_signals[SIGNAL_LAST];

/* Close sequence pieces (tavro-session-connect.cpp). */
void tavro_session_free_supported_channels(TavroSessionPrivate *priv);

G_END_DECLS
