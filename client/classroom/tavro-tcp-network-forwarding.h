/* The TCP kind of network forwarding (type 3): sub-type 7 listens and
 * accepts clients, sub-type 8 is one connection (opened here or accepted by
 * a listener). Every connection carries "REDQ"-framed messages both ways.
 * Threads as for the base: everything but construction and get_peer_addr
 * runs on the session loop thread. */
#pragma once

#include "tavro-base-network-forwarding.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_TCP_NETWORK_FORWARDING (tavro_tcp_network_forwarding_get_type())
G_DECLARE_FINAL_TYPE(TavroTcpNetworkForwarding, tavro_tcp_network_forwarding, TAVRO,
                     TCP_NETWORK_FORWARDING, TavroBaseNetworkForwarding)

TavroBaseNetworkForwarding *tavro_tcp_network_forwarding_new(int sub_type);

/* What one connection may hold of ours while its peer does not read:
 * bytes the kernel has not taken, and write requests not yet done. A
 * message on a connection past either is refused (one frame always goes
 * on a connection with nothing waiting). */
#define TAVRO_TCP_SEND_BACKLOG_MAX_BYTES (8u * 1024u * 1024u)
#define TAVRO_TCP_SEND_BACKLOG_MAX_WRITES 4096u

/* A connection's receive buffer at rest: it grows to hold the frame being
 * read, and shrinks back to this once the frame has been handed on, so an
 * idle connection costs this much. */
#define TAVRO_TCP_RECV_IDLE_BYTES 4096u
/* What the accepted clients of one listener may buffer together beyond
 * their idle receive buffers (four frames of the longest length), and
 * what those from one peer address may (one such frame and room beside
 * it): a machine cannot take what the others' long messages need. A
 * client whose frame would take either past its bound is dropped; the
 * others keep theirs. */
#define TAVRO_TCP_LISTENER_RECV_MAX_BYTES (64u * 1024u * 1024u)
#define TAVRO_TCP_PEER_RECV_MAX_BYTES (20u * 1024u * 1024u)

/* Frames and writes one message (the caller keeps its bytes): -1 when the
 * connection is not ready, UV_EMSGSIZE when the message is longer than a
 * frame may be (kTcpFrameMaxBody), UV_ENOBUFS when its backlog is full
 * (nothing is queued in either case; the owner decides whether the
 * connection goes), else the status of the write request. */
int tavro_base_network_forwarding_send_tcp(TavroBaseNetworkForwarding *forwarding,
                                           const guint8 *payload, gsize size);
int tavro_base_network_forwarding_close_tcp(TavroBaseNetworkForwarding *forwarding);
int tavro_base_forwarding_connection_read(TavroBaseNetworkForwarding *forwarding, guint8 *dest,
                                          long n, gsize *count);
/* Loop thread: bytes the accepted clients of a listener hold beyond their
 * idle receive buffers. */
size_t tavro_tcp_network_forwarding_recv_held(TavroBaseNetworkForwarding *listener);
/* Loop thread: the peer's address (no port) of an accepted client; "" for
 * other forwardings. */
const char *tavro_tcp_network_forwarding_peer_ip(TavroBaseNetworkForwarding *client);
/* Any thread: new text (g_free) with the peer address of the connection. */
char *tavro_base_network_forwarding_get_peer_addr(TavroBaseNetworkForwarding *forwarding);

G_END_DECLS
