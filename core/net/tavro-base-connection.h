/* Byte-stream transport of a channel: one TCP connection, or one SRT stream
 * of the weak-network transport, living on the session's event loop.
 *
 * Everything read is appended to a growable read buffer from which the owner
 * takes whole pieces; writes are copied and queued. Events reach the owner
 * through the callback slots of the class structure. All calls but the
 * counter getters must be made on the loop thread, and every callback slot
 * runs there; the counters are atomic and may be read from any thread. The
 * proxy and TLS connections derive from this type and add their slots
 * behind these and follow the same rule. */
#pragma once

#include <glib-object.h>
#include <stdint.h>

#include "tavro-buffer.h"
#include "tavro-mainloop.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_BASE_CONNECTION (tavro_base_connection_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroBaseConnection, tavro_base_connection, TAVRO, BASE_CONNECTION, GObject)

typedef struct _TavroUdpConnection TavroUdpConnection;

/* Connection states. */
enum {
    TAVRO_CONN_STATE_IDLE = 0,
    TAVRO_CONN_STATE_CONNECTING = 1,
    TAVRO_CONN_STATE_CONNECTED = 3,
    TAVRO_CONN_STATE_DESTROYED = 4,
};

struct _TavroBaseConnectionClass {
    GObjectClass parent_class;

    void (*connected)(TavroBaseConnection *conn);
    void (*data_received)(TavroBaseConnection *conn);
    void (*shutdown)(TavroBaseConnection *conn);
    void (*error)(TavroBaseConnection *conn, int status);
    void (*write_done)(TavroBaseConnection *conn, size_t length);
    void (*closed)(TavroBaseConnection *conn);
};

/* The read buffer size of a channel's connection (also its growth step). */
#define TAVRO_CONNECTION_READ_BUFFER_SIZE 2097152

TavroBaseConnection *tavro_base_connection_new(void);
void tavro_base_connection_set_user_data(TavroBaseConnection *conn, gpointer owner);
gpointer tavro_base_connection_get_user_data(TavroBaseConnection *conn);
void tavro_base_connection_use_srt(TavroBaseConnection *conn);
void tavro_base_connection_set_sni(TavroBaseConnection *conn, const char *name);
void tavro_base_connection_set_send_buffer(TavroBaseConnection *conn, int size);
void tavro_base_connection_open_host(TavroMainloop *mainloop, TavroBaseConnection *conn, const char *host,
                                     int port, size_t buffer_size);
void tavro_base_connection_connect(TavroBaseConnection *conn);
int tavro_base_connection_connect_udp(TavroBaseConnection *conn, TavroUdpConnection *udp);
void tavro_base_connection_write(TavroBaseConnection *conn, const void *data, size_t length);
int tavro_base_connection_read(TavroBaseConnection *conn, void *dest, int n, int *count);
/* Stops (FALSE) or starts again (TRUE) taking data from the socket, for an
 * owner that cannot keep up: what the read buffer holds stays there, and
 * the peer's further data waits in the network until reading starts again.
 * A connection reads from its connect on; a destroyed one ignores this. */
void tavro_base_connection_set_reading(TavroBaseConnection *conn, gboolean reading);
void tavro_base_connection_destroy(TavroBaseConnection *conn);
gboolean tavro_base_connection_is_connected(TavroBaseConnection *conn);
int tavro_base_connection_get_state(TavroBaseConnection *conn);
int tavro_base_connection_get_last_status(TavroBaseConnection *conn);
int tavro_base_connection_get_local_port(TavroBaseConnection *conn);
TavroBuffer *tavro_base_connection_get_read_buffer(TavroBaseConnection *conn);
TavroMainloop *tavro_base_connection_get_mainloop(TavroBaseConnection *conn);

/* Bytes one connection holds for a peer that does not take them. Past
 * TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES written and not yet completed
 * (counted with each write's own bookkeeping: get_pending_cost),
 * tavro_base_connection_write_full is TRUE: the owner then stops adding to
 * them (the channel keeps its messages queued and stops reading that peer)
 * until tavro_base_connection_write_below_half. A write itself is never
 * refused for it, so nothing a caller hands over is lost. Loop thread. */
#define TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES (4 * 1024 * 1024)
gboolean tavro_base_connection_write_full(TavroBaseConnection *conn);
size_t tavro_base_connection_get_pending_cost(TavroBaseConnection *conn);
gboolean tavro_base_connection_write_below_half(TavroBaseConnection *conn);

int tavro_base_connection_get_pending_req_count(TavroBaseConnection *conn);
int tavro_base_connection_get_pending_data_count(TavroBaseConnection *conn);
size_t tavro_base_connection_get_uv_pending_data_count(TavroBaseConnection *conn);
guint64 tavro_base_connection_get_total_read_bytes(TavroBaseConnection *conn);
guint64 tavro_base_connection_get_total_write_bytes(TavroBaseConnection *conn);
void tavro_base_connection_set_total_read_bytes(TavroBaseConnection *conn, guint64 bytes);
void tavro_base_connection_set_total_write_bytes(TavroBaseConnection *conn, guint64 bytes);

typedef void (*TavroTransTypeFunc)(gpointer user_data, int mode);
void tavro_base_connection_set_trans_type(TavroBaseConnection *conn, TavroTransTypeFunc callback, int mode,
                                          gpointer user_data);

G_END_DECLS
