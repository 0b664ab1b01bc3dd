/* Small datagrams beside the unreliable channel: the session's UDP probe
 * (ping and pong) and playback audio. The SRT connect in datagram form sets
 * the UDP handle up on the SRT socket's port; a handle that it did not set
 * up is opened here as a plain UDP socket connected to the host.
 *
 * Every datagram starts with a 20-byte header of little-endian words:
 * 0, 0, message type, a length (server to client) and the number of
 * encrypted payload bytes (server to client). The server encrypts its
 * payloads with AES-256, each 16-byte block on its own; the key is the
 * setting TAVRO_UDP_AES_KEY / "udp-aes-key" (64 hex digits, see
 * tavro-net-settings.h). Without it encrypted datagrams are dropped.
 * Audio datagrams go to the sink the connection's owner installs.
 * Loop thread only, except tavro_udp_connection_destroy. */
#pragma once

#include <glib-object.h>
#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "tavro-mainloop.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_UDP_CONNECTION (tavro_udp_connection_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroUdpConnection, tavro_udp_connection, TAVRO, UDP_CONNECTION, GObject)

typedef struct _TavroSession TavroSession;

#define TAVRO_UDP_HEADER_SIZE 20
#define TAVRO_UDP_AES_KEY_ENV "TAVRO_UDP_AES_KEY"
#define TAVRO_UDP_AES_KEY_SETTING "udp-aes-key"
#define TAVRO_UDP_AES_KEY_SIZE 32

enum {
    TAVRO_UDP_MSG_AUDIO = 2, /* server to client */
    TAVRO_UDP_MSG_PING = 3,  /* client to server */
    TAVRO_UDP_MSG_PONG = 4,  /* server to client */
};

struct _TavroUdpConnectionClass {
    GObjectClass parent_class;

    /* One datagram as received; the block stays the caller's. */
    void (*datagram_received)(TavroUdpConnection *conn, uint8_t *data, size_t length);
};

/* Receives the audio of a type-2 datagram: the whole datagram and the audio
 * bytes inside it, both the connection's, only valid during the call. Runs
 * on the loop thread. */
typedef void (*TavroUdpAudioSink)(const uint8_t *datagram, const uint8_t *audio, size_t length,
                                  gpointer user_data);

TavroUdpConnection *tavro_udp_connection_new(void);
void tavro_udp_connection_set_session(TavroUdpConnection *conn, TavroSession *session);
TavroSession *tavro_udp_connection_get_session(TavroUdpConnection *conn);
/* Installed by the owner before opening (the session side installs the one
 * that reaches the playback channel); without a sink audio is dropped.
 * user_data stays the caller's and must outlive the connection. */
void tavro_udp_connection_set_audio_sink(TavroUdpConnection *conn, TavroUdpAudioSink sink, gpointer user_data);
/* The handle the SRT datagram connect sets up as its side channel. */
uv_udp_t *tavro_udp_connection_get_handle(TavroUdpConnection *conn);
void tavro_udp_connection_open_host(TavroMainloop *mainloop, TavroUdpConnection *conn, const char *host, int port);
/* Sends the header and a copy of the payload as one datagram; 1 when queued. */
int tavro_udp_connection_send(TavroUdpConnection *conn, int type, const void *payload, size_t length);
void tavro_udp_connection_destroy(TavroUdpConnection *conn);

void tavro_udp_connection_inc_ping_count(TavroUdpConnection *conn);
int tavro_udp_connection_get_ping_count(TavroUdpConnection *conn);
int tavro_udp_get_received_pong(TavroUdpConnection *conn);
void tavro_udp_connection_set_ping_timer(TavroUdpConnection *conn, int id);
int tavro_udp_connection_get_ping_timer(TavroUdpConnection *conn);
/* Reads the AES-256 key setting (64 hex digits) into key; FALSE, with key
 * cleared, when it is missing or malformed. The value is never logged. Any
 * thread. */
gboolean tavro_udp_aes_key_load(uint8_t key[TAVRO_UDP_AES_KEY_SIZE]);
/* TRUE when a payload key is set, so that encrypted datagrams are read. */
gboolean tavro_udp_connection_has_key(TavroUdpConnection *conn);

G_END_DECLS
