/* A connection that first opens a tunnel to its destination through a SOCKS5
 * proxy or an HTTP proxy (CONNECT method), then hands the stream to the layer
 * above through its two class slots. The TCP connection itself goes to the
 * proxy; the properties "dstip" and "dstport" name the destination behind it.
 * With proxy type 0 the stream is handed on as soon as TCP is connected.
 * Loop thread only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-base-connection.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_PROXY_CONNECTION (tavro_proxy_connection_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroProxyConnection, tavro_proxy_connection, TAVRO, PROXY_CONNECTION, TavroBaseConnection)

enum {
    TAVRO_PROXY_TYPE_NONE = 0,
    TAVRO_PROXY_TYPE_SOCKS5 = 1,
    TAVRO_PROXY_TYPE_HTTP = 2,
};

/* Negotiation states. SOCKS5: */
enum {
    TAVRO_SOCKS5_METHOD_SENT = 1,
    TAVRO_SOCKS5_AUTH_SENT = 2,
    TAVRO_SOCKS5_CONNECT_SENT = 3,
    TAVRO_SOCKS5_FAILED = 4,
    TAVRO_SOCKS5_CONNECTED = 5,
};
/* HTTP CONNECT: */
enum {
    TAVRO_HTTP_CONNECT_SENT = 1,
    TAVRO_HTTP_FAILED = 2,
    TAVRO_HTTP_CONNECTED = 3,
};

/* Longest HTTP CONNECT request sent, in characters. */
#define TAVRO_HTTP_CONNECT_MAX 1023

struct _TavroProxyConnectionClass {
    TavroBaseConnectionClass parent_class;

    /* Bytes for the layer above are in the read buffer. */
    void (*proxied_data_received)(TavroBaseConnection *conn);
    /* The path to the destination is open. */
    void (*proxied_connected)(TavroBaseConnection *conn);
};

void tavro_proxy_connection_set_proxy_type(TavroProxyConnection *conn, int type);
int tavro_proxy_connection_get_proxy_type(TavroProxyConnection *conn);
/* The negotiation state (0 before the TCP connect). */
int tavro_proxy_connection_get_state(TavroProxyConnection *conn);

/* What the bytes at the start of a proxy's reply say. */
typedef enum {
    TAVRO_PROXY_REPLY_INCOMPLETE, /* more bytes are needed */
    TAVRO_PROXY_REPLY_ACCEPTED,
    TAVRO_PROXY_REPLY_REFUSED,    /* code holds the proxy's answer */
    TAVRO_PROXY_REPLY_MALFORMED,
} TavroProxyReplyStatus;

typedef struct {
    TavroProxyReplyStatus status;
    size_t length; /* bytes the reply takes (to discard once acted upon) */
    int code;      /* SOCKS5: chosen method, status or reply code; HTTP: status code */
} TavroProxyReply;

/* Reads the SOCKS5 reply awaited in a negotiation state (method, auth or
 * CONNECT sent) from avail bytes. An accepted CONNECT reply is whole
 * (bound address included); a refused one takes every byte at hand. */
TavroProxyReply tavro_socks5_read_reply(int state, const uint8_t *data, size_t avail);
/* Reads the response head of an HTTP CONNECT (up to its blank line);
 * status 200 accepts. A head that does not end within 16 kB is malformed. */
TavroProxyReply tavro_http_read_reply(const uint8_t *data, size_t avail);

/* Standard Base64 with "=" padding; a new string (free with g_free). */
char *tavro_base64_encode(const uint8_t *data, size_t length);

G_END_DECLS
