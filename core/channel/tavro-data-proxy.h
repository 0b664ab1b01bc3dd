/* Data-proxy connection records: one TCP or UDP connection that the data
 * channel's proxy service relays between the guest and the client's
 * network, found in the session's data-proxy table by its key.
 *
 * Threads: records are made and looked up by the data channel's worker and
 * by the proxy service on the session loop; both hold the session's proxy
 * lock (tavro_session_proxy_lock) while they use the table or a record's
 * state. The socket work itself is the proxy service's, through the
 * operations it installs (tavro_data_proxy_set_ops). */
#pragma once

#include <glib.h>
#include <stdint.h>

#include "tavro-channel.h"

G_BEGIN_DECLS

enum {
    TAVRO_PROXY_PROTOCOL_TCP = 1,
    TAVRO_PROXY_PROTOCOL_UDP = 2,
};

/* Socket states used by the data channel (the proxy service has more). */
enum {
    TAVRO_PROXY_STATE_INIT = 0,
    TAVRO_PROXY_STATE_CONNECTING = 1,
    TAVRO_PROXY_STATE_CONNECTED = 2,
    TAVRO_PROXY_STATE_CONNECT_FAILED = 4,
    TAVRO_PROXY_STATE_WAIT_STOP_ACK = 5,
    TAVRO_PROXY_STATE_LISTENING = 7,
    TAVRO_PROXY_STATE_CLOSED = 8,
};

/* Records one session's table may hold. At the cap the oldest closed or
 * failed record with no socket work left makes room; when there is none a
 * new connection is refused (a TCP one the guest asked for gets a stop). */
#define TAVRO_PROXY_MAX_RECORDS 1024u
/* Guest bytes one record may hold that are not yet written to its socket
 * (waiting for the connect, or for a peer that reads slowly). Beyond it a
 * TCP connection is stopped and closed; a UDP datagram is dropped. */
#define TAVRO_PROXY_MAX_QUEUED_BYTES (512u * 1024u)

typedef struct TavroDataProxyConn {
    char *key;
    guint32 connection_id;
    guint32 protocol;
    guint32 operation;
    guint32 address; /* IPv4, most significant byte first when printed */
    guint32 port;
    guint32 source_ip;
    guint32 source_port;
    TavroSession *session; /* borrowed: the table lives in the session */
    TavroChannel *channel; /* borrowed: the data channel that made it */
    int state;
    gint64 stop_time_ms;
    GQueue *send_queue; /* of GBytes; NULL for listening records */
    gsize queued_bytes; /* guest bytes not yet written (queued or in a write) */
    guint busy;         /* the service's work in progress (posted jobs, open or
                           closing handles, a close timer): freed only at 0 */
    gboolean overflowed; /* refused for TAVRO_PROXY_MAX_QUEUED_BYTES (logged) */
    gpointer service;   /* the proxy service's own state */
    GDestroyNotify service_free;
} TavroDataProxyConn;

/* "%d" of the id (TCP) or "%d_%d_%d:%d" of id, source port, address and
 * port (UDP); NULL with "[data-proyx] unknow protocol: %d" otherwise. The
 * caller frees the text. */
char *tavro_data_proxy_make_key(guint32 connection_id, guint32 source_port, guint32 address, guint32 port,
                                guint32 protocol);
TavroDataProxyConn *tavro_data_proxy_conn_new(void);
void tavro_data_proxy_conn_free(TavroDataProxyConn *conn);
/* Drains every record's queue, removes the entries, releases the table. */
void tavro_data_proxy_table_free(GHashTable *table);

/* The proxy service's socket operations, installed once at start-up;
 * without them the records are kept and nothing is relayed. Each is called
 * with the session's proxy lock held. */
typedef struct TavroDataProxyOps {
    void (*tcp_proxy_listen)(TavroDataProxyConn *conn);
    void (*udp_proxy_listen)(TavroDataProxyConn *conn);
    void (*tcp_proxy_connect)(TavroDataProxyConn *conn);
    void (*udp_proxy_open)(TavroDataProxyConn *conn);
    /* The whole control record (header and data) of one data message. */
    void (*tcp_proxy_push_data)(TavroDataProxyConn *conn, const guint8 *message, guint32 size);
    void (*udp_proxy_push_data)(TavroDataProxyConn *conn, const guint8 *message, guint32 size);
    void (*tcp_proxy_close)(TavroDataProxyConn *conn);
    void (*udp_proxy_close)(TavroDataProxyConn *conn);
} TavroDataProxyOps;
void tavro_data_proxy_set_ops(const TavroDataProxyOps *ops);
const TavroDataProxyOps *tavro_data_proxy_get_ops(void);

G_END_DECLS
