/* The session side of a UDP connection: its audio datagrams reach the
 * session's playback channel. */
#pragma once

#include "tavro-session.h"
#include "tavro-udp-connection.h"

G_BEGIN_DECLS

/* Records the session in the connection and installs the audio sink that
 * hands each audio datagram to the session's playback channel (which may be
 * missing). The session must outlive the connection; it destroys it. Loop
 * thread, before the connection is opened. */
void tavro_session_attach_udp_connection(TavroSession *session, TavroUdpConnection *conn);

G_END_DECLS
