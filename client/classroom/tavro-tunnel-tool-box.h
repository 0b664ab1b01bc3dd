/* A tunnel tool box: one classroom tunnel, made of one network forwarding
 * plus the classroom traffic on top of it (a UDP send queue, cutting and
 * reassembly of pieces, TCP messages to a connection or to a listener's
 * clients, and the user's callbacks).
 *
 * Threads:
 * - The sends, drop_client, set_split_udp_data_flag, set_callbacks,
 *   close_network and reset_network_dstaddr may be called from any thread; each runs its
 *   socket work on the session loop through the synchronous loop call and
 *   returns once it has run there, so the datagrams of one caller leave in
 *   order. The send queue is GLib's thread-safe asynchronous queue.
 * - Every user callback, the receive handler and the receive timer run on
 *   the session loop thread; the clients list and the reassembly state are
 *   touched there only.
 * - The box id and group id counters are atomic; the closing flag and the
 *   split flag are atomic. */
#pragma once

#include <glib-object.h>

#include "tavro-base-network-forwarding.h"
#include "tavro-session.h"

G_BEGIN_DECLS

typedef enum {
    NETWORK_TYPE_TCP_LISTEN = 1,
    NETWORK_TYPE_TCP_CONNECT = 2,
    NETWORK_TYPE_UDP_RECV = 4,
    NETWORK_TYPE_UDP_SEND = 8,
    NETWORK_TYPE_MULTICAST_RECV = 16,
    NETWORK_TYPE_MULTICAST_SEND = 32,
    NETWORK_TYPE_BROADCAST_RECV = 64,
    NETWORK_TYPE_BROADCAST_SEND = 128,
} TavroNetworkType;

typedef struct _TavroElectronicClassrooms TavroElectronicClassrooms;

#define TAVRO_TYPE_TUNNEL_TOOL_BOX (tavro_tunnel_tool_box_get_type())
G_DECLARE_FINAL_TYPE(TavroTunnelToolBox, tavro_tunnel_tool_box, TAVRO, TUNNEL_TOOL_BOX, GObject)

/* A whole message arrived (valid during the call only). */
typedef void (*TavroToolBoxDataFunc)(gpointer user_data, const guint8 *data, gsize size);
/* New client of a listener, or a connection that completed. */
typedef void (*TavroToolBoxPeerFunc)(gpointer user_data, const char *peer, guint32 conn_id);
/* Connect failed, connection ended (error) or closed. */
typedef void (*TavroToolBoxConnFunc)(gpointer user_data, guint32 conn_id);
typedef void (*TavroToolBoxWriteDoneFunc)(gpointer user_data, guint32 conn_id, gsize size);
/* The event callbacks of a box (each may be NULL), set before its network
 * starts so that no event of a fast connection finds them missing. */
typedef struct {
    TavroToolBoxPeerFunc new_client;
    TavroToolBoxPeerFunc connected;
    TavroToolBoxConnFunc connect_failed;
    TavroToolBoxWriteDoneFunc write_done;
    TavroToolBoxConnFunc error;
    TavroToolBoxConnFunc closed;
} TavroToolBoxCallbacks;

TavroTunnelToolBox *tavro_tunnel_tool_box_new(TavroSession *session, int box_type);
/* What the container fills in before the set-up: the box takes host. */
void tavro_tunnel_tool_box_attach(TavroTunnelToolBox *box, TavroToolBoxDataFunc data_cb,
                                  gpointer user_data, gchar *host, int port,
                                  TavroElectronicClassrooms *container,
                                  TavroBaseNetworkForwarding *forwarding);
int tavro_tunnel_tool_box_setup_network(TavroTunnelToolBox *box,
                                        TavroBaseNetworkForwarding *forwarding, int sub_type);
/* A new client or a completed connection that came before the first
 * set_callbacks is handed to the callbacks it sets, in order. */
void tavro_tunnel_tool_box_set_callbacks(TavroTunnelToolBox *box, TavroToolBoxPeerFunc new_client,
                                         TavroToolBoxPeerFunc connected,
                                         TavroToolBoxConnFunc connect_failed,
                                         TavroToolBoxWriteDoneFunc write_done,
                                         TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed);
void tavro_tunnel_tool_box_set_split_udp_data_flag(TavroTunnelToolBox *box, int flag);
int tavro_tunnel_tool_box_get_split_udp_data_flag(TavroTunnelToolBox *box);
int tavro_tunnel_tool_box_send_pieces(TavroTunnelToolBox *box, const guint8 *data, gsize size);
/* Queues one finished datagram (taken, g_malloc) and flushes the queue. */
void tavro_tunnel_tool_box_send_udp_data(TavroTunnelToolBox *box, guint8 *datagram, gsize size);
/* What a TCP send came to. */
typedef enum {
    TOOL_BOX_SEND_OK = 0,
    TOOL_BOX_SEND_NOT_CONNECTED = -1, /* no connection, or no such client */
    TOOL_BOX_SEND_TOO_LONG = -2,      /* longer than a frame may be: nothing sent */
    TOOL_BOX_SEND_BACKLOG_FULL = -3,  /* the connection does not read: nothing sent */
} TavroToolBoxSendResult;

/* To the box's connection, or to a listener's client (0: every client;
 * then the message counts as sent when one client took it). A client whose
 * backlog is full is dropped as one whose connection broke. */
TavroToolBoxSendResult tavro_tunnel_tool_box_send_tcp_data(TavroTunnelToolBox *box, const guint8 *message,
                                                           gsize size, guint32 target_conn_id);
/* Closes one client of a listener box at its owner's request (no callback
 * follows); false when there is no such client. */
gboolean tavro_tunnel_tool_box_drop_client(TavroTunnelToolBox *box, guint32 conn_id);
/* Closes the forwarding and the clients and drops the container's
 * reference to the box. */
int tunnel_tool_box_close_network(TavroTunnelToolBox *box);
void tunnel_tool_box_reset_network_dstaddr(TavroTunnelToolBox *box, const char *host, int port);

/* The receive handler of UDP boxes and their timer (loop thread). */
void _tool_box_handle_recv_udp_data(gpointer box, guint32 conn_id, gsize size, const guint8 *data);
gboolean tool_box_recv_timer_func(gpointer box);

/* Inside a TCP box's data callback: the connection id the message came
 * from (the client's for a listener box); 0 outside one. */
guint32 tavro_tunnel_tool_box_current_conn_id(void);

/* Accessors (any thread). */
guint32 tavro_tunnel_tool_box_get_box_id(TavroTunnelToolBox *box);
int tavro_tunnel_tool_box_get_box_type(TavroTunnelToolBox *box);
gint64 tavro_tunnel_tool_box_get_conn_id(TavroTunnelToolBox *box);
TavroBaseNetworkForwarding *tavro_tunnel_tool_box_get_forwarding(TavroTunnelToolBox *box);
void tavro_tunnel_tool_box_set_closing(TavroTunnelToolBox *box);
gboolean tavro_tunnel_tool_box_is_closing(TavroTunnelToolBox *box);
/* Sets the next group id (tests of the wrap-around). */
void tavro_tunnel_tool_box_set_next_gid(TavroTunnelToolBox *box, guint32 gid);
/* Number of accepted clients of a listener box, and the bytes they hold
 * beyond their idle receive buffers (loop thread). */
guint tavro_tunnel_tool_box_client_count(TavroTunnelToolBox *box);
gsize tavro_tunnel_tool_box_clients_recv_held(TavroTunnelToolBox *box);

/* A listener box keeps at most this many clients (two roles of every
 * student of the largest classroom), and at most this many from one peer
 * address (a student's two roles, and each of them coming back before the
 * old connection is known to be gone); later ones are closed at once. */
#define TAVRO_TOOL_BOX_MAX_CLIENTS 512u
#define TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS 4u

G_END_DECLS
