#include "tavro-proxy-connection.h"

#include <arpa/inet.h>
#include <string.h>

#include <openssl/crypto.h>

enum {
    PROP_0,
    PROP_DSTIP,
    PROP_DSTPORT,
    PROP_USERNAME,
    PROP_PASSWORD,
    N_PROPS,
};

typedef struct {
    int state;
    int proxy_type;
    char *strings[N_PROPS]; /* indexed by property id */
} TavroProxyConnectionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroProxyConnection, tavro_proxy_connection, TAVRO_TYPE_BASE_CONNECTION)

#define GET_PRIV(c) \
    static_cast<TavroProxyConnectionPrivate *>(tavro_proxy_connection_get_instance_private(TAVRO_PROXY_CONNECTION(c)))

namespace {

struct StringProp {
    const char *name;
    const char *default_value;
};

const StringProp kProps[N_PROPS] = {
    {NULL, NULL},
    {"dstip", "localhost"},
    {"dstport", NULL},
    {"username", NULL},
    {"password", NULL},
};

/* SOCKS5 (RFC 1928 / RFC 1929). */
constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kSocksAuthVersion = 1;
constexpr uint8_t kSocksMethodNone = 0;
constexpr uint8_t kSocksMethodPassword = 2;
constexpr uint8_t kSocksNoAcceptableMethod = 0xFF;
constexpr uint8_t kSocksCmdConnect = 1;
constexpr uint8_t kSocksAddrIpv4 = 1;
constexpr uint8_t kSocksAddrDomain = 3;
constexpr uint8_t kSocksAddrIpv6 = 4;
constexpr size_t kSocksCredentialMax = 255;

/* Largest HTTP response head awaited before the proxy is given up on. */
constexpr size_t kHttpHeadMax = 16384;

const char *str(TavroBaseConnection *conn, int id)
{
    return GET_PRIV(conn)->strings[id];
}

gboolean is_set(const char *s)
{
    return s && *s;
}

void destroy(TavroBaseConnection *conn)
{
    tavro_base_connection_destroy(conn);
}

void call_proxied_connected(TavroBaseConnection *conn)
{
    TavroProxyConnectionClass *klass = TAVRO_PROXY_CONNECTION_GET_CLASS(conn);
    if (klass->proxied_connected)
        klass->proxied_connected(conn);
}

void call_proxied_data_received(TavroBaseConnection *conn)
{
    TavroProxyConnectionClass *klass = TAVRO_PROXY_CONNECTION_GET_CLASS(conn);
    if (klass->proxied_data_received)
        klass->proxied_data_received(conn);
}

/* The negotiation is over: the tunnel is open. Bytes of the destination
 * that followed the proxy's reply go up at once. */
void tunnel_open(TavroBaseConnection *conn)
{
    call_proxied_connected(conn);
    TavroBuffer *rb = tavro_base_connection_get_read_buffer(conn);
    if (tavro_base_connection_get_state(conn) == TAVRO_CONN_STATE_CONNECTED && rb &&
        tavro_buffer_get_data_size(rb) > 0)
        call_proxied_data_received(conn);
}

/* Destination port from its decimal text; 0 when it is not a port number. */
int parse_port(const char *text)
{
    if (!is_set(text))
        return 0;
    guint64 port = 0;
    if (!g_ascii_string_to_unsigned(text, 10, 1, 65535, &port, NULL))
        return 0;
    return static_cast<int>(port);
}

/* ---- SOCKS5 ----------------------------------------------------------- */

void socks5_send_method_request(TavroBaseConnection *conn)
{
    static const uint8_t request[4] = {kSocksVersion, 2, kSocksMethodNone, kSocksMethodPassword};
    g_info("[Socks5] sending Socks5 version methods!");
    tavro_base_connection_write(conn, request, sizeof request);
    GET_PRIV(conn)->state = TAVRO_SOCKS5_METHOD_SENT;
}

gboolean socks5_send_auth_request(TavroBaseConnection *conn)
{
    const char *user = str(conn, PROP_USERNAME);
    const char *pass = str(conn, PROP_PASSWORD);
    if (!is_set(user) || !is_set(pass)) {
        g_warning("[Socks5] Socks5 Server needs a username and password, but none is set");
        return FALSE;
    }
    size_t ulen = strlen(user), plen = strlen(pass);
    if (ulen > kSocksCredentialMax || plen > kSocksCredentialMax) {
        g_warning("[Socks5] username or password longer than %zu bytes", kSocksCredentialMax);
        return FALSE;
    }
    size_t size = 3 + ulen + plen;
    uint8_t *request = static_cast<uint8_t *>(g_malloc(size));
    request[0] = kSocksAuthVersion;
    request[1] = static_cast<uint8_t>(ulen);
    memcpy(request + 2, user, ulen);
    request[2 + ulen] = static_cast<uint8_t>(plen);
    memcpy(request + 3 + ulen, pass, plen);
    tavro_base_connection_write(conn, request, size);
    OPENSSL_cleanse(request, size);
    g_free(request);
    GET_PRIV(conn)->state = TAVRO_SOCKS5_AUTH_SENT;
    return TRUE;
}

gboolean socks5_send_connect_request(TavroBaseConnection *conn)
{
    g_info("[Socks5] Create Socks5 connect request.");
    const char *host = str(conn, PROP_DSTIP);
    uint8_t request[10] = {kSocksVersion, kSocksCmdConnect, 0, kSocksAddrIpv4};
    struct in_addr addr;
    if (!host || inet_pton(AF_INET, host, &addr) != 1) {
        g_warning("[Socks5] destination %s is not an IPv4 address", host ? host : "(null)");
        return FALSE;
    }
    int port = parse_port(str(conn, PROP_DSTPORT));
    if (!port) {
        g_warning("[Socks5] destination port '%s' invalid", str(conn, PROP_DSTPORT) ? str(conn, PROP_DSTPORT) : "");
        return FALSE;
    }
    memcpy(request + 4, &addr, 4);
    request[8] = static_cast<uint8_t>(port >> 8);
    request[9] = static_cast<uint8_t>(port);
    tavro_base_connection_write(conn, request, sizeof request);
    GET_PRIV(conn)->state = TAVRO_SOCKS5_CONNECT_SENT;
    return TRUE;
}

/* Size of a complete CONNECT reply whose first five bytes are at hand; 0 for
 * an unknown address type. */
size_t socks5_reply_size(const uint8_t *reply)
{
    switch (reply[3]) {
    case kSocksAddrIpv4:
        return 10;
    case kSocksAddrIpv6:
        return 22;
    case kSocksAddrDomain:
        return 7 + static_cast<size_t>(reply[4]);
    default:
        return 0;
    }
}

const char *socks5_reply_text(uint8_t code)
{
    switch (code) {
    case 1:
        return "[Socks5] general SOCKS server failure!";
    case 3:
        return "[Socks5] Network unreachable!";
    case 4:
        return "[Socks5] Host unreachable!";
    case 5:
        return "[Socks5] Connection Refused!";
    default:
        return "[Socks5] Unknown Error!";
    }
}

/* Each step consumes the reply it acts on; replies split over several reads
 * are waited for. */
void socks5_step(TavroBaseConnection *conn)
{
    TavroProxyConnectionPrivate *priv = GET_PRIV(conn);
    TavroBuffer *rb = tavro_base_connection_get_read_buffer(conn);
    const uint8_t *data = tavro_buffer_get_read_ptr(rb);
    size_t avail = tavro_buffer_get_data_size(rb);

    switch (priv->state) {
    case TAVRO_SOCKS5_METHOD_SENT: {
        g_info("[Socks5] recv server method response");
        TavroProxyReply reply = tavro_socks5_read_reply(priv->state, data, avail);
        if (reply.status == TAVRO_PROXY_REPLY_INCOMPLETE)
            return;
        if (reply.status == TAVRO_PROXY_REPLY_MALFORMED) {
            g_warning("[Socks5] Socks5 Server returned bad version!");
            destroy(conn);
            return;
        }
        tavro_buffer_discard(rb, reply.length);
        if (reply.code == kSocksMethodPassword) {
            g_info("[Socks5] Socks5 Server need password authentication");
            if (!socks5_send_auth_request(conn))
                destroy(conn);
        } else if (reply.code == kSocksNoAcceptableMethod) {
            g_warning("[Socks5] Socks5 Server rejected all of methods!");
            destroy(conn);
        } else if (reply.code == kSocksMethodNone) {
            g_info("[Socks5] Sock5 Server No authentication required!");
            if (!socks5_send_connect_request(conn))
                destroy(conn);
        } else {
            g_warning("[Socks5] Socks5 Server chose method %d, which was not offered", reply.code);
            destroy(conn);
        }
        return;
    }
    case TAVRO_SOCKS5_AUTH_SENT: {
        g_info("[Socks5] recv server auth response");
        TavroProxyReply reply = tavro_socks5_read_reply(priv->state, data, avail);
        if (reply.status == TAVRO_PROXY_REPLY_INCOMPLETE)
            return;
        tavro_buffer_discard(rb, reply.length);
        if (reply.status != TAVRO_PROXY_REPLY_ACCEPTED) {
            g_warning("[Socks5] Socks server authentication failed!");
            destroy(conn);
            return;
        }
        if (!socks5_send_connect_request(conn)) {
            destroy(conn);
            return;
        }
        g_info("[Socks5] client has send connect_req");
        return;
    }
    case TAVRO_SOCKS5_CONNECT_SENT: {
        g_info("[Socks5] recv server request response!");
        TavroProxyReply reply = tavro_socks5_read_reply(priv->state, data, avail);
        switch (reply.status) {
        case TAVRO_PROXY_REPLY_INCOMPLETE:
            return;
        case TAVRO_PROXY_REPLY_MALFORMED:
            if (data[0] != kSocksVersion)
                g_warning("[Socks5] Socks5 Server returned bad version!");
            else
                g_warning("[Socks5] Socks5 Server replied with address type %u", data[3]);
            destroy(conn);
            return;
        case TAVRO_PROXY_REPLY_REFUSED:
            g_warning("%s (reply code %d)", socks5_reply_text(static_cast<uint8_t>(reply.code)), reply.code);
            tavro_buffer_discard(rb, reply.length);
            priv->state = TAVRO_SOCKS5_FAILED;
            destroy(conn);
            return;
        case TAVRO_PROXY_REPLY_ACCEPTED:
            tavro_buffer_discard(rb, reply.length);
            g_info("[Socks5] Socks5 connected Success!");
            priv->state = TAVRO_SOCKS5_CONNECTED;
            g_info("[Socks5] starting TLS connecting....");
            tunnel_open(conn);
            return;
        }
        return;
    }
    case TAVRO_SOCKS5_FAILED:
        destroy(conn);
        return;
    default:
        g_warning("[Socks5] error connection state %d", priv->state);
    }
}

/* ---- HTTP CONNECT ----------------------------------------------------- */

gboolean has_line_break(const char *s)
{
    return s && strpbrk(s, "\r\n") != NULL;
}

/* The CONNECT request, or NULL when it cannot be made safely. */
char *http_build_request(TavroBaseConnection *conn)
{
    const char *host = str(conn, PROP_DSTIP);
    const char *user = str(conn, PROP_USERNAME);
    const char *pass = str(conn, PROP_PASSWORD);
    int port = parse_port(str(conn, PROP_DSTPORT));
    if (!is_set(host) || !port) {
        g_warning("[HTTP] destination %s:%s invalid", host ? host : "", str(conn, PROP_DSTPORT) ? str(conn, PROP_DSTPORT) : "");
        return NULL;
    }
    if (has_line_break(host) || has_line_break(user) || has_line_break(pass)) {
        g_warning("[HTTP] destination or credentials contain a line break; request refused");
        return NULL;
    }
    char *request;
    if (is_set(user) && is_set(pass)) {
        g_info("[HTTP] creating connect request.");
        char *login = g_strdup_printf("%s:%s", user, pass);
        size_t login_len = strlen(login);
        char *auth = tavro_base64_encode(reinterpret_cast<const uint8_t *>(login), login_len);
        request = g_strdup_printf("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Authorization: Basic %s\r\n\r\n",
                                  host, port, host, port, auth);
        OPENSSL_cleanse(login, login_len);
        OPENSSL_cleanse(auth, strlen(auth));
        g_free(login);
        g_free(auth);
    } else {
        request = g_strdup_printf("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", host, port, host, port);
    }
    size_t len = strlen(request);
    if (len > TAVRO_HTTP_CONNECT_MAX) {
        g_warning("[HTTP] connect request of %zu characters is longer than %d; refused", len, TAVRO_HTTP_CONNECT_MAX);
        OPENSSL_cleanse(request, len);
        g_free(request);
        return NULL;
    }
    return request;
}

gboolean http_send_request(TavroBaseConnection *conn)
{
    char *request = http_build_request(conn);
    if (!request)
        return FALSE;
    size_t len = strlen(request);
    tavro_base_connection_write(conn, request, len);
    OPENSSL_cleanse(request, len);
    g_free(request);
    GET_PRIV(conn)->state = TAVRO_HTTP_CONNECT_SENT;
    return TRUE;
}

/* Length of the response head up to and including its blank line; 0 while
 * it is incomplete. */
size_t http_head_length(const uint8_t *data, size_t avail)
{
    static const char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i + 4 <= avail; i++)
        if (memcmp(data + i, kEnd, 4) == 0)
            return i + 4;
    return 0;
}

void http_log_unexpected(const uint8_t *data, size_t len)
{
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(data), MIN(len, (size_t)256));
    g_autofree char *escaped = g_strescape(text, NULL);
    g_warning("Unexpected http response: '%s'.", escaped);
}

void http_step(TavroBaseConnection *conn)
{
    TavroProxyConnectionPrivate *priv = GET_PRIV(conn);
    TavroBuffer *rb = tavro_base_connection_get_read_buffer(conn);
    const uint8_t *data = tavro_buffer_get_read_ptr(rb);
    size_t avail = tavro_buffer_get_data_size(rb);

    switch (priv->state) {
    case TAVRO_HTTP_CONNECT_SENT: {
        g_info("[HTTP] recv server connect response");
        TavroProxyReply reply = tavro_http_read_reply(data, avail);
        if (reply.status == TAVRO_PROXY_REPLY_INCOMPLETE)
            return;
        if (reply.status == TAVRO_PROXY_REPLY_MALFORMED) {
            http_log_unexpected(data, reply.length);
            destroy(conn);
            return;
        }
        tavro_buffer_discard(rb, reply.length);
        if (reply.status == TAVRO_PROXY_REPLY_ACCEPTED) {
            g_info("[HTTP] http proxy Connected Success");
            priv->state = TAVRO_HTTP_CONNECTED;
            g_info("[HTTP] starting TLS connecting....");
            tunnel_open(conn);
        } else {
            g_warning("[HTTP] http proxy Connected Failed, error_code is %d", reply.code);
            priv->state = TAVRO_HTTP_FAILED;
            destroy(conn);
        }
        return;
    }
    case TAVRO_HTTP_FAILED:
        destroy(conn);
        return;
    default:
        g_warning("[HTTP] error connection state %d", priv->state);
    }
}

/* ---- class handlers --------------------------------------------------- */

void proxy_on_connected(TavroBaseConnection *conn)
{
    switch (GET_PRIV(conn)->proxy_type) {
    case TAVRO_PROXY_TYPE_SOCKS5:
        socks5_send_method_request(conn);
        break;
    case TAVRO_PROXY_TYPE_HTTP:
        if (!http_send_request(conn))
            destroy(conn);
        break;
    case TAVRO_PROXY_TYPE_NONE:
        call_proxied_connected(conn);
        break;
    default:
        /* Nothing would ever reach the layer above: end the connection. */
        g_warning("Unknown proxy type!");
        destroy(conn);
    }
}

void proxy_on_data_received(TavroBaseConnection *conn)
{
    TavroProxyConnectionPrivate *priv = GET_PRIV(conn);
    switch (priv->proxy_type) {
    case TAVRO_PROXY_TYPE_SOCKS5:
        if (priv->state == TAVRO_SOCKS5_CONNECTED)
            call_proxied_data_received(conn);
        else
            socks5_step(conn);
        break;
    case TAVRO_PROXY_TYPE_HTTP:
        if (priv->state == TAVRO_HTTP_CONNECTED)
            call_proxied_data_received(conn);
        else
            http_step(conn);
        break;
    case TAVRO_PROXY_TYPE_NONE:
        call_proxied_data_received(conn);
        break;
    default:
        g_warning("Unknown proxy type!");
    }
}

} // namespace

static void tavro_proxy_connection_init(TavroProxyConnection *)
{
}

static void tavro_proxy_connection_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    if (id == 0 || id >= N_PROPS) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    TavroProxyConnectionPrivate *priv = GET_PRIV(object);
    if (priv->strings[id] && id == PROP_PASSWORD)
        OPENSSL_cleanse(priv->strings[id], strlen(priv->strings[id]));
    g_free(priv->strings[id]);
    priv->strings[id] = g_value_dup_string(value);
}

static void tavro_proxy_connection_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    if (id == 0 || id >= N_PROPS) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    g_value_set_string(value, GET_PRIV(object)->strings[id]);
}

static void tavro_proxy_connection_finalize(GObject *object)
{
    TavroProxyConnectionPrivate *priv = GET_PRIV(object);
    g_info("%s %p", "tavro_proxy_connection_finalize", object);
    for (int id = 1; id < N_PROPS; id++) {
        if (priv->strings[id])
            OPENSSL_cleanse(priv->strings[id], strlen(priv->strings[id]));
        g_free(priv->strings[id]);
    }
    G_OBJECT_CLASS(tavro_proxy_connection_parent_class)->finalize(object);
}

static void tavro_proxy_connection_class_init(TavroProxyConnectionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_proxy_connection_set_property;
    object_class->get_property = tavro_proxy_connection_get_property;
    object_class->finalize = tavro_proxy_connection_finalize;

    TavroBaseConnectionClass *base = TAVRO_BASE_CONNECTION_CLASS(klass);
    base->connected = proxy_on_connected;
    base->data_received = proxy_on_data_received;

    GParamFlags flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    for (int id = 1; id < N_PROPS; id++)
        g_object_class_install_property(object_class, id,
                                        g_param_spec_string(kProps[id].name, kProps[id].name, kProps[id].name,
                                                            kProps[id].default_value, flags));
}

void tavro_proxy_connection_set_proxy_type(TavroProxyConnection *conn, int type)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->proxy_type = type;
}

int tavro_proxy_connection_get_proxy_type(TavroProxyConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->proxy_type;
}

int tavro_proxy_connection_get_state(TavroProxyConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->state;
}

char *tavro_base64_encode(const uint8_t *data, size_t length)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t out_len = 4 * ((length + 2) / 3);
    char *out = static_cast<char *>(g_malloc(out_len + 1));
    char *p = out;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t n = static_cast<uint32_t>(data[i]) << 16;
        size_t left = length - i;
        if (left > 1)
            n |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2)
            n |= data[i + 2];
        *p++ = kAlphabet[(n >> 18) & 63];
        *p++ = kAlphabet[(n >> 12) & 63];
        *p++ = left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
        *p++ = left > 2 ? kAlphabet[n & 63] : '=';
    }
    *p = '\0';
    return out;
}

TavroProxyReply tavro_socks5_read_reply(int state, const uint8_t *data, size_t avail)
{
    TavroProxyReply reply = {TAVRO_PROXY_REPLY_INCOMPLETE, 0, 0};
    switch (state) {
    case TAVRO_SOCKS5_METHOD_SENT:
        if (avail < 2)
            return reply;
        reply.length = 2;
        reply.code = data[1];
        reply.status = data[0] == kSocksVersion ? TAVRO_PROXY_REPLY_ACCEPTED : TAVRO_PROXY_REPLY_MALFORMED;
        return reply;
    case TAVRO_SOCKS5_AUTH_SENT:
        if (avail < 2)
            return reply;
        reply.length = 2;
        reply.code = data[1];
        reply.status = data[1] == 0 ? TAVRO_PROXY_REPLY_ACCEPTED : TAVRO_PROXY_REPLY_REFUSED;
        return reply;
    case TAVRO_SOCKS5_CONNECT_SENT: {
        if (avail < 1)
            return reply;
        if (data[0] != kSocksVersion) {
            reply.status = TAVRO_PROXY_REPLY_MALFORMED;
            return reply;
        }
        if (avail < 2)
            return reply;
        reply.code = data[1];
        if (data[1] != 0) {
            reply.status = TAVRO_PROXY_REPLY_REFUSED;
            reply.length = avail;
            return reply;
        }
        if (avail < 5)
            return reply;
        size_t size = socks5_reply_size(data);
        if (!size) {
            reply.status = TAVRO_PROXY_REPLY_MALFORMED;
            return reply;
        }
        if (avail < size)
            return reply;
        reply.status = TAVRO_PROXY_REPLY_ACCEPTED;
        reply.length = size;
        return reply;
    }
    default:
        reply.status = TAVRO_PROXY_REPLY_MALFORMED;
        return reply;
    }
}

TavroProxyReply tavro_http_read_reply(const uint8_t *data, size_t avail)
{
    TavroProxyReply reply = {TAVRO_PROXY_REPLY_INCOMPLETE, 0, 0};
    size_t head = http_head_length(data, avail);
    if (!head) {
        if (avail > kHttpHeadMax) {
            reply.status = TAVRO_PROXY_REPLY_MALFORMED;
            reply.length = avail;
        }
        return reply;
    }
    reply.length = head;
    const uint8_t *space = static_cast<const uint8_t *>(memchr(data, ' ', head));
    if (!space) {
        reply.status = TAVRO_PROXY_REPLY_MALFORMED;
        return reply;
    }
    int code = 0;
    for (const uint8_t *p = space + 1; p < data + head && g_ascii_isdigit(*p) && code < 1000; p++)
        code = code * 10 + (*p - '0');
    reply.code = code;
    reply.status = code == 200 ? TAVRO_PROXY_REPLY_ACCEPTED : TAVRO_PROXY_REPLY_REFUSED;
    return reply;
}
