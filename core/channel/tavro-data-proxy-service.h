/* The data proxies' socket service: TCP and UDP sockets on the session's
 * loop that carry the guest's proxy connections (tavro-data-proxy.h) to the
 * client's network, and ports that the guest asks the client to open for
 * local programs.
 *
 * Listening sockets (TCP and UDP) bind 127.0.0.1 only: they are for local
 * programs. A UDP connection the guest opened takes datagrams only from its
 * destination address and port; others are dropped.
 *
 * Threads: the operations are called by the data channel's worker with the
 * session's proxy lock held; each posts its work to the session loop (UDP
 * open included). Everything else runs on the loop thread and takes the
 * proxy lock around the table and a record's state and queue. Records live
 * in the session's table until the session is freed, after its loop has
 * ended, so a posted job may hold a record without a reference. Messages to
 * the guest go out with tavro_send_data_to_vm on the loop thread. */
#pragma once

#include "tavro-data-proxy.h"

G_BEGIN_DECLS

/* Largest data of one message to the guest. */
#define TAVRO_PROXY_PIECE 1988
/* Local port of a guest-opened UDP connection without a source port. */
#define TAVRO_PROXY_UDP_DEFAULT_PORT 56338

void tcp_proxy_connect(TavroDataProxyConn *conn);
void tcp_proxy_listen(TavroDataProxyConn *conn);
void tcp_proxy_push_data(TavroDataProxyConn *conn, const guint8 *message, guint32 size);
void tcp_proxy_close(TavroDataProxyConn *conn);
void udp_proxy_open(TavroDataProxyConn *conn);
void udp_proxy_listen(TavroDataProxyConn *conn);
void udp_proxy_push_data(TavroDataProxyConn *conn, const guint8 *message, guint32 size);
void udp_proxy_close(TavroDataProxyConn *conn);

/* The operations above as the table the data channel calls. */
const TavroDataProxyOps *tavro_data_proxy_service_ops(void);

G_END_DECLS
