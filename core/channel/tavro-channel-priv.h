/* Private state of a channel, shared by the files of the channel core. */
#pragma once

#include <atomic>

#include "tavro-work-queue.h"

#include "tavro-base-connection.h"
#include "tavro-channel-msg.h"
#include "tavro-clock.h"
#include "tavro-session.h"
#include "tavro-marshallers.h"

G_BEGIN_DECLS

#define TAVRO_LINK_MAGIC 0x51444552u /* "REDQ" */
#define TAVRO_VERSION_MAJOR 2u
#define TAVRO_VERSION_MINOR 2u
#define TAVRO_LINK_HEADER_SIZE 16
#define TAVRO_LINK_MESS_SIZE 18
#define TAVRO_LINK_REPLY_SIZE 178
#define TAVRO_TICKET_PUBKEY_BYTES 162
#define TAVRO_MAX_PASSWORD_LENGTH 60
/* Largest link reply or message body accepted: what the read buffer can
 * ever hold. */
#define TAVRO_MAX_MESSAGE_SIZE TAVRO_BUFFER_MAX_SIZE

typedef enum {
    TAVRO_CHANNEL_STATE_NONE = 0,
    TAVRO_CHANNEL_STATE_READY = 1,
    TAVRO_CHANNEL_STATE_SEND_LINK = 2,
    TAVRO_CHANNEL_STATE_RECV_LINK_HDR = 3,
    TAVRO_CHANNEL_STATE_RECV_LINK_MSG = 4,
    TAVRO_CHANNEL_STATE_RECV_AUTH = 5,
    TAVRO_CHANNEL_STATE_READ_HEADER = 6,
    TAVRO_CHANNEL_STATE_READ_BODY = 7,
    TAVRO_CHANNEL_STATE_ERROR = 8,
} TavroChannelState;

typedef struct TavroThreadWorker TavroThreadWorker;
struct TavroLocalMsg;

typedef struct {
    GQueue queue;
    GMutex lock;
    size_t size;
} TavroSendQueue;

/* One rule per field. "Loop" is the session's loop thread, "worker" the
 * channel's worker thread; "construction" means written before the channel
 * is handed to any other thread and only read afterwards. */
typedef struct TavroChannelPrivate {
    TavroSession *session; /* construction */
    int channel_id;        /* construction */
    int channel_type;      /* construction */
    char name[16];         /* construction */

    tavro_parse_channel_func_t parser;          /* construction (channel type) */
    const TavroMessageMarshallers *marshallers; /* construction (channel type) */
    int use_mini_header; /* atomic: written by the link on the loop, read by message builders anywhere */
    guint64 out_serial;  /* atomic (fetch-add by message builders on any thread) */
    guint64 in_serial;   /* loop */

    TavroSendQueue xmit[3];      /* indexed by priority; each guarded by its own lock */
    gboolean xmit_queue_blocked; /* guarded by the normal queue's lock */

    /* Link handshake and read path: loop only. */
    uint8_t link_hdr[TAVRO_LINK_HEADER_SIZE];
    uint8_t *peer_hdr;
    uint8_t *peer_msg;
    uint32_t peer_msg_size;
    uint32_t peer_minor; /* loop; read by the worker only for messages the loop queued after the link */
    uint32_t header_size;

    int ack_window; /* atomic: set by the worker's ACK-sync handler, read by the loop */
    int ack_count;  /* atomic */

    /* Capabilities: own ones filled at construction and by a reset on the
     * loop; the peer's filled by the link on the loop, read by handlers on
     * the worker only after the link queued their messages. */
    GArray *caps;
    GArray *common_caps;
    GArray *remote_caps;
    GArray *remote_common_caps;

    std::atomic<guint64> last_message_serial; /* written by the loop's read path, read anywhere */
    TavroMsgIn *msg_in; /* loop */

    std::atomic<gint64> heartbeat_res_time;
    std::atomic<gint64> heartbeat_send_time;

    int ready;       /* atomic */
    int state;       /* loop */
    gboolean tls;    /* loop */
    int connect_ref; /* loop */
    TavroBaseConnection *conn; /* loop */

    /* The queue pointer is guarded by worker_lock (the queue itself is
     * thread-safe); it is released only after the worker has been joined. */
    GMutex worker_lock;
    tavro::WorkQueue<TavroLocalMsg *> *worker_queue;
    /* Peer messages waiting in the worker queue and their body bytes: the
     * loop adds as it queues, the worker takes off as it handles. Past
     * TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES or _MAX_BYTES the loop stops
     * reading this channel (read_paused 1) until the worker is down to half
     * of both; the worker then moves read_paused to 2 and posts the restart
     * to the loop, which sets it back to 0. */
    std::atomic<int> worker_messages;
    std::atomic<size_t> worker_bytes;
    std::atomic<int> read_paused;
    /* Loop only: 1 while the connection holds more than its bound of bytes
     * the host has not taken (tavro-base-connection.h): the send queues
     * keep their messages and this channel is not read, whatever
     * read_paused says, until the writes are down to half. */
    int write_paused;
    /* Written by the constructing thread before the worker starts, then only
     * on the loop thread (stop, join, free). */
    TavroThreadWorker *worker;
    gint64 thread_ping_time; /* guarded by thread_ping_lock */
    GMutex thread_ping_lock;

    /* Loop only. */
    uint8_t *read_buf;
    size_t read_buf_size;
    size_t read_fill;

    int closing; /* atomic */
    std::atomic<gint64> last_recv_time;
    std::atomic<gint64> last_send_time;

    int auto_flush_id;   /* loop */
    int auto_flush_rate; /* loop */
    gint64 last_overload_log_ms; /* worker */
} TavroChannelPrivate;

struct TavroChannelClassPrivate {
    GType owner;
    GArray *handlers; /* of TavroMsgHandler */
};

TavroChannelPrivate *tavro_channel_get_priv(TavroChannel *channel);

/* Link state machine (tavro-channel-link.cpp / tavro-channel-read.cpp). */
void _channel_state_machine(TavroChannel *channel);
gboolean tavro_channel_send_tavro_ticket(TavroChannel *channel);
int tavro_channel_read_exact(TavroChannel *channel, size_t n, uint8_t **out);
gboolean _state_func_channel_read_header(TavroChannel *channel);
gboolean _state_func_channel_read_body(TavroChannel *channel);

/* Worker (tavro-channel-worker.cpp). */
/* The bounds of what a peer's messages may hold in a channel's worker
 * queue before the channel stops reading its connection: the peer's
 * further data then waits in the network, and a stop reaches the worker
 * behind at most this much. A single message larger than the byte bound
 * still goes, alone. */
#define TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES 64
#define TAVRO_CHANNEL_WORKER_QUEUE_MAX_BYTES (256u * 1024u)

/* Loop thread: the connection's writes completed; reading and flushing
 * start again once a held backlog is down to half. */
void tavro_channel_writes_taken(TavroChannel *channel);
/* Loop thread: TRUE while this client does not read the channel (its
 * worker is behind, or the host does not take its writes). The heartbeat
 * judge does not count that time as the host's silence. */
gboolean tavro_channel_reading_held(TavroChannel *channel);

void tavro_channel_worker_queue_init(TavroChannel *channel);
/* Loop thread, after a peer message was queued: stops reading while the
 * queue is past its bounds. */
void tavro_channel_worker_queue_check(TavroChannel *channel);
void tavro_channel_worker_start(TavroChannel *channel);
void tavro_channel_worker_queue_drain(TavroChannel *channel);
/* Finalisation: joins a worker still recorded, drains and releases. */
void tavro_channel_worker_clear(TavroChannel *channel);
void tavro_channel_queue_message(TavroChannel *channel, TavroMsgIn *msg);
void on_channnel_stop_worker(TavroChannel *channel);

/* Send queues (tavro-channel-send.cpp). */
void tavro_channel_send_queues_init(TavroChannel *channel);
void tavro_channel_send_queues_clear(TavroChannel *channel);
void tavro_channel_send_queues_reset(TavroChannel *channel);

/* Handlers (tavro-channel-handlers.cpp). */
void tavro_channel_class_init_handlers(TavroChannelClass *klass);
TavroMsgHandler tavro_channel_class_get_handler(TavroChannelClass *klass, int type, guint *len);

G_END_DECLS
