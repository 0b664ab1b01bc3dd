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

/* The session's UDP side channel: when enabled (the connect flow enables it
 * with net protocol 1, "auto"), the unreliable channel's connect brings up
 * the session's UDP connection on its SRT datagram connection. Any thread. */
void tavro_session_set_udp_side_channel(TavroSession *session, gboolean enabled);
gboolean tavro_session_udp_side_channel_enabled(TavroSession *session);
/* The unreliable channel's UDP sender: one datagram of that kind through
 * the attached connection; 1 when queued. Loop thread. */
int tavro_session_udp_send(TavroSession *session, int kind, const void *data, size_t length);
/* Destroys the attached UDP connection (its handle closes on the loop);
 * nothing without one. Loop thread, when the unreliable channel goes. */
void tavro_session_destroy_udp_connection(TavroSession *session);

/* Kinds of client datagrams. */
#define TAVRO_UDP_SEND_RECORD 1
#define TAVRO_UDP_SEND_PING 3

/* Whether messages may go over UDP: a UDP connection is attached and not
 * yet destroyed. Any thread. */
gboolean tavro_session_enable_unreliable_msg(TavroSession *session);
/* The last network delay sample in ms, 0 while none is known; set by the
 * client's delay probe on its own thread, sampled by the UDP probe below.
 * Any thread. */
guint tavro_session_get_udp_delay(TavroSession *session);
void tavro_session_set_udp_delay(TavroSession *session, guint delay_ms);
/* Posts one datagram of that kind to the loop, which sends it through the
 * attached connection (dropped when there is none); takes ownership of data
 * (g_malloc'd). Any thread. */
void tavro_session_send_udp_data(TavroSession *session, int kind, guint8 *data, gsize length);

/* The UDP probe. While the session's UDP connection is up, a probe decides
 * every 3 s whether latency-sensitive data (record audio) goes by UDP or by
 * TCP, and tells the host with the main channel's UDP control message: UDP
 * once at least 30 % of the last ten delay samples (the word set with
 * tavro_session_set_udp_delay) exceed 2 ms and the host has answered a
 * ping; back to TCP when ten pings go unanswered. Everything here runs on
 * the session's loop thread except tavro_session_get_udp_choice (any
 * thread). */
#define TAVRO_UDP_PROBE_SLOTS 11
#define TAVRO_UDP_PROBE_DELAY_MS 2

/* Stores a sample in the first empty slot and empties the next one (the
 * ring keeps one slot empty, so at most the last ten samples); the slot
 * written. */
int tavro_udp_probe_store_sample(int samples[TAVRO_UDP_PROBE_SLOTS], int sample);
/* Clears the samples and the choice and starts the probe timer (first run
 * after 100 ms, then every 3 s); its id. */
int tavro_session_start_udp_delay_time_timer(TavroSession *session);
/* One probe run (the probe timer's callback). */
void tavro_session_udp_delay_test(TavroSession *session);
/* Starts the ping timer of conn (first after 1 s, then every 3 s) and keeps
 * its id in conn; the id. */
int tavro_session_start_udp_ping_timer(TavroSession *session, TavroUdpConnection *conn);
/* One ping step: a 4-byte ping, or after ten unanswered pings the end of the
 * probe and of the ping timer. */
void tavro_session_udp_ping_timer(TavroSession *session);
/* Stops the probe: choice TCP, told to the host with (0, 0). */
void tavro_session_stop_udp_delay_time_timer(TavroSession *session);
/* 0 TCP, 1 UDP; 0 while the probe is stopped. Any thread. */
int tavro_session_get_udp_choice(TavroSession *session);
/* The main channel's UDP control message with the two words. */
void tavro_session_udp_control_notify(TavroSession *session, guint32 first, guint32 second);

G_END_DECLS
