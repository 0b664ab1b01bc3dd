/* The unreliable channel (type 13): a port channel whose transport is UDP
 * (SRT in datagram form with a UDP side channel). Besides the port
 * messages, it sends guest data as UDP datagrams of kind 1 through the
 * session's UDP connection.
 *
 * Threads: as the port channel; tavro_unreliable_send_msg may be called from
 * any thread: the datagram is posted to the session's loop thread, which
 * owns the UDP connection. */
#pragma once

#include "tavro-port-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_UNRELIABLE_CHANNEL (tavro_unreliable_channel_get_type())
G_DECLARE_FINAL_TYPE(TavroUnreliableChannel, tavro_unreliable_channel, TAVRO, UNRELIABLE_CHANNEL, TavroPortChannel)

#define TAVRO_UDP_MSG_UNRELIABLE 1

void tavro_unreliable_send_msg(TavroUnreliableChannel *channel, const void *data, int size);
/* Total bytes handed to tavro_unreliable_send_msg. */
guint64 tavro_unreliable_channel_get_bytes_sent(TavroUnreliableChannel *channel);
/* TRUE while the port's cancellable is live (opened and not cancelled). */
gboolean tavro_unreliable_channel_is_live(TavroUnreliableChannel *channel);

/* The session's UDP sender (kind, payload copy): installed by the owner of
 * the session's UDP connection; runs on the session's loop thread. Without
 * it datagrams are dropped with a log. */
typedef int (*TavroUdpSendFunc)(TavroSession *session, int kind, const void *data, size_t length);
void tavro_unreliable_channel_set_udp_sender(TavroUdpSendFunc func);

G_END_DECLS
