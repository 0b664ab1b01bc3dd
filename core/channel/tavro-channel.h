/* Base type of every channel of a session: one typed message stream with its
 * own transport, link handshake, read path, three send queues and one worker
 * thread that runs the message handlers.
 *
 * Threads:
 * - The loop thread (the session's "tavro-session") runs connect, the
 *   transport events, the link, the read path, flushing, close and the stop
 *   of the worker (tavro_channel_connect, _close, _up, _flush,
 *   _enable/_disable_auto_flush, _write and the connection getters).
 * - The worker thread "worker_<type>_<id>" runs every message handler, each
 *   function queued with tavro_channel_exec*, and the timers bound to the
 *   channel. Handlers run one at a time, in queue order.
 * - Any thread may queue to the worker (exec, exec_first, exec_task,
 *   update_thread_ping_time), build and send messages (send queues are
 *   locked; tavro_channel_safe_flush posts the flush to the loop), read the
 *   ready flag, the last send/receive times, the ping time and the
 *   construction-time getters (session, id, type, name).
 * - The peer's messages waiting for the worker are bounded
 *   (TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES / _MAX_BYTES): past them the
 *   loop stops reading the connection, and the worker, once down to half,
 *   posts the restart to the loop. Nothing is dropped.
 * - Stopping the worker queues the close message behind what is already
 *   queued (at most the bound above of the peer's messages); the worker
 *   handles that, ends, and is joined on the loop thread before the
 *   worker's reference of the channel is dropped.
 * Signals:
 * - "heartbeat-delay": emitted on the worker, by the heartbeat handler.
 * - "thread-stuck": emitted on the loop thread by the session's thread-ping
 *   check.
 * - The signals of the channel types are emitted by their message handlers,
 *   so on the channel's worker, unless their header says otherwise; a
 *   handler connected to them that touches another object's state posts to
 *   that object's thread. */
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <stdint.h>

#include "tavro-mainloop.h"

G_BEGIN_DECLS

typedef struct _TavroSession TavroSession;

#define TAVRO_TYPE_CHANNEL (tavro_channel_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroChannel, tavro_channel, TAVRO, CHANNEL, GObject)

typedef enum {
    TAVRO_CHANNEL_TYPE_MAIN = 1,
    TAVRO_CHANNEL_TYPE_DISPLAY = 2,
    TAVRO_CHANNEL_TYPE_INPUTS = 3,
    TAVRO_CHANNEL_TYPE_CURSOR = 4,
    TAVRO_CHANNEL_TYPE_PLAYBACK = 5,
    TAVRO_CHANNEL_TYPE_RECORD = 6,
    TAVRO_CHANNEL_TYPE_TUNNEL = 7,
    TAVRO_CHANNEL_TYPE_SMARTCARD = 8,
    TAVRO_CHANNEL_TYPE_USBREDIR = 9,
    TAVRO_CHANNEL_TYPE_PORT = 10,
    TAVRO_CHANNEL_TYPE_WEBDAV = 11,
    TAVRO_CHANNEL_TYPE_DATA = 12,
    TAVRO_CHANNEL_TYPE_UNRELIABLE = 13,
} TavroChannelType;

/* Common capabilities every channel announces. */
#define TAVRO_COMMON_CAP_PROTOCOL_AUTH_SELECTION 0
#define TAVRO_COMMON_CAP_AUTH_TICKET 1
#define TAVRO_COMMON_CAP_MINI_HEADER 3

typedef struct TavroMsgIn TavroMsgIn;
typedef struct TavroMsgOut TavroMsgOut;
typedef struct TavroChannelClassPrivate TavroChannelClassPrivate;

/* A message handler; runs on the channel's worker thread. The message is
 * the worker's; a handler that keeps it takes its own reference. */
typedef void (*TavroMsgHandler)(TavroChannel *channel, TavroMsgIn *in);

struct _TavroChannelClass {
    GObjectClass parent_class;

    TavroChannelClassPrivate *priv; /* handler table */
    void (*handle_msg)(TavroChannel *channel, TavroMsgIn *msg);
    void (*channel_up)(TavroChannel *channel);
    void (*channel_reset)(TavroChannel *channel);
    void (*channel_reset_capabilities)(TavroChannel *channel);
    void (*pre_worker_stop)(TavroChannel *channel);
    void (*queue_overload)(TavroChannel *channel, int length);
};

/* A function and its completion, run on a channel's worker. */
typedef void (*TavroChannelTaskFunc)(gpointer data);
typedef struct TavroChannelTask {
    TavroChannelTaskFunc func;
    TavroChannelTaskFunc complete;
    gpointer data;
    int at_head;
} TavroChannelTask;

GQuark tavro_client_error_quark(void);
#define TAVRO_CLIENT_ERROR tavro_client_error_quark()

const char *tavro_channel_type_to_string(int type);
TavroChannel *tavro_channel_new(TavroSession *session, int type, int id);
gboolean tavro_channel_connect(TavroChannel *channel);
void tavro_channel_close(TavroChannel *channel);
void tavro_channel_up(TavroChannel *channel);

/* Capabilities. */
void tavro_caps_set(GArray *caps, int cap, const char *desc);
#define TAVRO_CAPS_SET(caps, cap) tavro_caps_set(caps, cap, #cap)
gboolean tavro_channel_test_capability(TavroChannel *channel, guint32 cap);
gboolean tavro_channel_test_common_capability(TavroChannel *channel, guint32 cap);
/* The channel's own channel capability words (for the channel types). */
GArray *tavro_channel_get_caps(TavroChannel *channel);

/* Getters. */
TavroSession *tavro_channel_get_session(TavroChannel *channel);
int tavro_channel_get_channel_id(TavroChannel *channel);
int tavro_channel_get_channel_type(TavroChannel *channel);
/* The log name "%s-%d:%d" (type name, type number, id). */
const char *tavro_channel_get_name(TavroChannel *channel);
gboolean tavro_channel_is_ready(TavroChannel *channel);
/* Connection open, link not done, not closing. Loop thread. */
gboolean tavro_channel_is_linking(TavroChannel *channel);
gint64 tavro_channel_get_last_recv_time_ms(TavroChannel *channel);
gint64 tavro_channel_get_last_send_time_ms(TavroChannel *channel);
int tavro_channel_get_pending_data_count(TavroChannel *channel);
size_t tavro_channel_get_uv_pendings_count(TavroChannel *channel);
guint64 tavro_channel_get_private_read_bytes(TavroChannel *channel);
guint64 tavro_channel_get_private_write_bytes(TavroChannel *channel);
int tavro_channel_get_pending_req_count(TavroChannel *channel);
gboolean tavro_channel_use_mini_header(TavroChannel *channel);
guint64 tavro_channel_get_last_message_serial(TavroChannel *channel);

/* Send queues and flushing. */
void tavro_channel_flush(TavroChannel *channel);
void tavro_channel_safe_flush(TavroChannel *channel);
int tavro_channel_enable_auto_flush(TavroChannel *channel, int rate);
void tavro_channel_disable_auto_flush(TavroChannel *channel);
void tavro_channel_write(TavroChannel *channel, const void *data, size_t count);
size_t tavro_channel_get_xmit_queue_size(TavroChannel *channel);

/* Worker thread. */
void tavro_channel_exec(TavroChannel *channel, GSourceFunc func, gpointer data);
void tavro_channel_exec_first(TavroChannel *channel, GSourceFunc func, gpointer data);
void tavro_channel_exec_task(TavroChannel *channel, TavroChannelTask *task);
void tavro_channel_update_thread_ping_time(TavroChannel *channel);
gint64 tavro_channel_get_thread_ping_time(TavroChannel *channel);

/* Handlers and base messages. */
void tavro_channel_register_handlers(TavroChannelClass *klass, const TavroMsgHandler *handlers, int n);
void tavro_channel_handle_msg(TavroChannel *channel, TavroMsgIn *msg);
void tavro_channel_send_heartbeat(TavroChannel *channel);
void tavro_vmc_write_async(TavroChannel *channel, const void *buffer, gsize count, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data);
void tavro_vmc_write_data_async(TavroChannel *channel, const void *data, gsize count, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);
gssize tavro_vmc_write_finish(TavroChannel *channel, GAsyncResult *result, GError **error);

G_END_DECLS
