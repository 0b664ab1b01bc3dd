/* The session side of a UDP connection: its audio datagrams reach the
 * session's playback channel, and the record channel's datagrams leave
 * through it. */
#pragma once

#include "tavro-session.h"
#include "tavro-udp-connection.h"

G_BEGIN_DECLS

/* Records the session in the connection and installs the audio sink that
 * hands each audio datagram to the session's playback channel (which may be
 * missing). The session must outlive the connection; it destroys it. Loop
 * thread, before the connection is opened. */
void tavro_session_attach_udp_connection(TavroSession *session, TavroUdpConnection *conn);

/* Kinds of client datagrams. */
#define TAVRO_UDP_SEND_RECORD 1

/* Whether messages may go over UDP: a UDP connection is attached and not
 * yet destroyed. Any thread. */
gboolean tavro_session_enable_unreliable_msg(TavroSession *session);
/* The last measured UDP delay in ms, 0 while none is known; set by the
 * transport that measures it. Any thread. */
guint tavro_session_get_udp_delay(TavroSession *session);
void tavro_session_set_udp_delay(TavroSession *session, guint delay_ms);
/* Posts one datagram of that kind to the loop, which sends it through the
 * attached connection (dropped when there is none); takes ownership of data
 * (g_malloc'd). Any thread. */
void tavro_session_send_udp_data(TavroSession *session, int kind, guint8 *data, gsize length);

G_END_DECLS
