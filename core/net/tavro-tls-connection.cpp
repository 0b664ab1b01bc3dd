/*
 * Runs a TLS client session over the stream that the proxy layer opens. Once the path is open, the
 * context and SSL object are built and the handshake starts; arriving bytes then drive either the
 * handshake or the owner's decrypted-data slot. Ciphertext comes in through a custom BIO over the
 * connection's read buffer and goes out through a BIO pair, which has to be emptied to the socket
 * after SSL calls that may have produced output. Certificates and names are used when TLS is set
 * up, so they must be set before the connection opens.
 */
#include "tavro-tls-connection.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tavro-log.h"
#include "tavro-tls-certs.h"

// State of one TLS session. The SSL pointers stay NULL until the path to the destination is open,
// and the methods test them to tell whether TLS has started.
typedef struct {
    SSL *ssl;
    SSL_CTX *ctx;
    // Belongs to the SSL object once SSL_set_bio has run.
    BIO *ssl_bio;
    // The other half of the pair, holding outgoing ciphertext; it stays owned by this struct.
    BIO *net_bio;
    char *cert;
    // Wiped before it is freed, unlike the other texts.
    char *key;
    char *ca;
    // Name sent to the server in the handshake (SNI); it plays no part in checking the
    // certificate.
    char *server_name;
    char *verify_host;
    char *verify_subject;
    // Set just before tls_connected is called, so the owner already sees a finished handshake
    // inside that slot.
    gboolean connected_reported;
} TavroTlsConnectionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroTlsConnection, tavro_tls_connection, TAVRO_TYPE_PROXY_CONNECTION)

#define GET_PRIV(c) \
    static_cast<TavroTlsConnectionPrivate *>(tavro_tls_connection_get_instance_private(TAVRO_TLS_CONNECTION(c)))

namespace {

// Asked after a slot has run, since the owner may destroy the connection from inside it.
gboolean destroyed(TavroBaseConnection *conn)
{
    return tavro_base_connection_get_state(conn) == TAVRO_CONN_STATE_DESTROYED;
}

void free_secret(char **text)
{
    // OPENSSL_cleanse is used because a plain memset right before a free may be optimised away.
    if (*text)
        OPENSSL_cleanse(*text, strlen(*text));
    g_clear_pointer(text, g_free);
}

/* TRUE when the result is a real error; logs it and takes one entry off the
 * error queue. */
gboolean tavro_tls_dump_error(SSL *ssl, const char *name, int ret)
{
    // SSL_get_error also looks at the error queue, so it has to run before an entry is taken off.
    // Wanting to read or write is the normal state of a non-blocking session, not an error.
    int code = SSL_get_error(ssl, ret);
    unsigned long queued = ERR_peek_error();
    g_debug("ssl dump error ret code %d, get error ret %ld", code, static_cast<long>(queued));
    if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return FALSE;
    char text[256];
    if (code == SSL_ERROR_ZERO_RETURN)
        g_strlcpy(text, "the peer closed the TLS session", sizeof text);
    else if (queued)
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
    else
        g_snprintf(text, sizeof text, "SSL error %d", code);
    g_warning(" %s error %s\n", name, text);
    return TRUE;
}

/* Moves everything OpenSSL produced to the socket. */
void _send_pending(TavroBaseConnection *conn)
{
    if (!conn) {
        g_warning("%s conn is null!", "_send_pending");
        return;
    }
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    if (!priv->net_bio)
        return;
    // Counts what the SSL object has written into its half of the pair and the socket has not yet
    // been given.
    size_t pending = BIO_ctrl_pending(priv->net_bio);
    if (!pending)
        return;
    uint8_t *block = static_cast<uint8_t *>(g_try_malloc(pending));
    if (!block) {
        g_warning("%s failed to alloc memory!", "_send_pending");
        return;
    }
    int p = BIO_read(priv->net_bio, block, static_cast<int>(pending));
    if (p != static_cast<int>(pending))
        g_warning("%s p(%d) != pending(%d)!", "_send_pending", p, static_cast<int>(pending));
    else
        tavro_base_connection_write(conn, block, pending);
    g_free(block);
}

/* The read side of the SSL object: records are taken straight from the
 * connection's read buffer, where the socket put them, so ciphertext is
 * held in one place only and a read takes as much as has arrived. */
int source_read(BIO *bio, char *dest, size_t size, size_t *done)
{
    auto *conn = static_cast<TavroBaseConnection *>(BIO_get_data(bio));
    TavroBuffer *rb = conn ? tavro_base_connection_get_read_buffer(conn) : NULL;
    // Hands over what is there, up to the size asked for: with 3 bytes buffered and 5 wanted it
    // gives 3, and the next call finds the buffer empty.
    size_t n = rb ? MIN(size, tavro_buffer_get_data_size(rb)) : 0;
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (n == 0) {
        // An empty buffer means "not yet", not end of stream. The retry flag makes SSL_get_error
        // answer SSL_ERROR_WANT_READ; without it the session would fail at the first gap in the
        // data.
        BIO_set_retry_read(bio);
        return 0;
    }
    memcpy(dest, tavro_buffer_get_read_ptr(rb), n);
    // From here on the SSL object holds these bytes, including any part of an unfinished record.
    tavro_buffer_discard(rb, n);
    *done = n;
    return 1;
}

// Pending reports the ciphertext still in the read buffer. Flush succeeds because nothing is held
// back here; other commands get 0.
long source_ctrl(BIO *bio, int cmd, long, void *)
{
    if (cmd == BIO_CTRL_PENDING) {
        auto *conn = static_cast<TavroBaseConnection *>(BIO_get_data(bio));
        TavroBuffer *rb = conn ? tavro_base_connection_get_read_buffer(conn) : NULL;
        return rb ? static_cast<long>(tavro_buffer_get_data_size(rb)) : 0;
    }
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int source_create(BIO *bio)
{
    // OpenSSL refuses to read from a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

/* A read-only BIO over the connection's read buffer (not owning it). */
BIO *source_bio_new(TavroBaseConnection *conn)
{
    // The method table is built once and shared by all connections. If building it fails it stays
    // NULL, and this function returns NULL from then on.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro read buffer");
        if (m && (BIO_meth_set_read_ex(m, source_read) != 1 || BIO_meth_set_ctrl(m, source_ctrl) != 1 ||
                  BIO_meth_set_create(m, source_create) != 1)) {
            BIO_meth_free(m);
            m = NULL;
        }
        return m;
    }();
    BIO *bio = method ? BIO_new(method) : NULL;
    // A plain pointer without a reference: the connection must outlive the BIO, which holds
    // because finalize frees the SSL object.
    if (bio)
        BIO_set_data(bio, conn);
    return bio;
}

// NULL clears the slot. The old text is freed before the new one is copied, so value must not
// point into the slot's own text.
void replace_text(char **slot, const char *value)
{
    g_free(*slot);
    *slot = g_strdup(value);
}

void call_slot(TavroBaseConnection *conn, void (*slot)(TavroBaseConnection *))
{
    if (slot)
        slot(conn);
}

// Takes the handshake as far as the buffered bytes allow. If more are needed rc is negative
// without being an error, neither branch below applies, and the next arriving bytes lead back here
// through tls_feed.
void tavro_tls_handshake_step(TavroBaseConnection *conn)
{
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    // Entries left by earlier calls would make SSL_get_error report a failure that did not happen
    // now.
    ERR_clear_error();
    int rc = SSL_do_handshake(priv->ssl);
    if (tavro_tls_dump_error(priv->ssl, "SSL_do_handshake", rc)) {
        g_warning("conn %p handshake error!", conn);
        tavro_base_connection_destroy(conn);
        return;
    }
    // Needed even while the handshake waits: the server cannot answer a message that is still in
    // the pair. After the last step it sends the client's closing message.
    _send_pending(conn);
    g_info("SSL_version %s  SSL_client_version %d", SSL_get_version(priv->ssl), SSL_client_version(priv->ssl));
    if (rc == 1) {
        g_info("tls handshake ok");
        // Must come before the slot, so that data arriving later goes to tls_decrypted and not
        // into another handshake step.
        priv->connected_reported = TRUE;
        call_slot(conn, TAVRO_TLS_CONNECTION_GET_CLASS(conn)->tls_connected);
        /* Records that came in behind the server's last handshake message. */
        if (!destroyed(conn) && (SSL_has_pending(priv->ssl) ||
                                 tavro_buffer_get_data_size(tavro_base_connection_get_read_buffer(conn)) > 0))
            call_slot(conn, TAVRO_TLS_CONNECTION_GET_CLASS(conn)->tls_decrypted);
    } else if (rc == 0) {
        g_warning("handshake fail with %d, close", rc);
        tavro_base_connection_destroy(conn);
    }
}

// Builds the session in the order OpenSSL needs. On failure it leaves what it has made in the
// private struct, where finalize frees it.
gboolean tls_setup(TavroBaseConnection *conn)
{
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    priv->ctx = SSL_CTX_new(TLS_client_method());
    g_info("openssl_version %s", OpenSSL_version(OPENSSL_VERSION));
    if (!priv->ctx) {
        g_warning("conn %p SSL ctx failed", conn);
        return FALSE;
    }
    /* SSL 3.0 and TLS 1.0 are off; TLS 1.1 and later remain. */
    SSL_CTX_set_min_proto_version(priv->ctx, TLS1_1_VERSION);
    // Has to precede SSL_new, which copies the certificate and verify settings from the context;
    // changes made to them later would not reach this session.
    tavro_tls_load_certificates(priv->ctx, priv->cert, priv->key, priv->ca);

    priv->ssl = SSL_new(priv->ctx);
    g_debug("%s conn:%p, ssl:%p, ctx: %p", "on_tls_connected", conn, priv->ssl, priv->ctx);
    if (!priv->ssl) {
        g_warning("conn %p failed to new ssl", conn);
        return FALSE;
    }
    if (priv->server_name && *priv->server_name)
        SSL_set_tlsext_host_name(priv->ssl, priv->server_name);
    // Without a usable subject, host name or address the connection is given up before any
    // handshake message is sent.
    if (!tavro_tls_check_server_name(priv->ssl, priv->verify_host, priv->verify_subject))
        return FALSE;
    /* OpenSSL writes into the pair, whose network side _send_pending
     * empties; it reads from the connection's read buffer directly. */
    BIO *source = source_bio_new(conn);
    // Size 0 selects OpenSSL's default buffer size for both halves. Until SSL_set_bio runs nobody
    // else owns source, so the failure path frees it; BIO_free accepts NULL.
    if (!source || BIO_new_bio_pair(&priv->ssl_bio, 0, &priv->net_bio, 0) != 1) {
        g_warning("failed to new bio pair %d, ssl: %p, ctx: %p", 0, priv->ssl, priv->ctx);
        BIO_free(source);
        return FALSE;
    }
    // Reading and writing use different BIOs, and the SSL object takes ownership of both.
    SSL_set_bio(priv->ssl, source, priv->ssl_bio);
    // Chooses the client role; SSL_do_handshake fails if no role has been set.
    SSL_set_connect_state(priv->ssl);
    return TRUE;
}

/* The path to the destination is open: start TLS. */
void on_tls_connected(TavroBaseConnection *conn)
{
    if (!tls_setup(conn)) {
        tavro_base_connection_destroy(conn);
        return;
    }
    tavro_tls_handshake_step(conn);
}

/* Socket bytes stay in the connection's read buffer, where the handshake
 * or the owner's reads take them from. */
void tls_feed(TavroBaseConnection *conn)
{
    // Runs when stream bytes are in the read buffer. It does not decrypt anything itself: after
    // the handshake the owner has to call tavro_tls_connection_read from tls_decrypted.
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    TavroBuffer *rb = tavro_base_connection_get_read_buffer(conn);
    if (!priv->ssl || !priv->net_bio) {
        /* Bytes before TLS started (a proxy's stray output). */
        tavro_buffer_discard(rb, tavro_buffer_get_data_size(rb));
        return;
    }
    // Both conditions are needed. SSL_read also drives an unfinished handshake, so OpenSSL may be
    // done before tls_connected was called; the handshake step then finds nothing left to do and
    // reports it.
    if (SSL_is_init_finished(priv->ssl) && priv->connected_reported)
        call_slot(conn, TAVRO_TLS_CONNECTION_GET_CLASS(conn)->tls_decrypted);
    else
        tavro_tls_handshake_step(conn);
}

void tls_on_shutdown(TavroBaseConnection *conn)
{
    g_debug("conn %p tls shutdown", conn);
    if (tavro_base_connection_is_connected(conn))
        g_info("_on_shutdown _do_tls_shutdown");
    call_slot(conn, TAVRO_TLS_CONNECTION_GET_CLASS(conn)->tls_shutdown);
}

} // namespace

// GObject hands out the private struct zeroed, which is the empty state that the NULL tests rely
// on.
static void tavro_tls_connection_init(TavroTlsConnection *)
{
}

// Also cleans up after a setup that stopped halfway, so each pointer is tested by itself.
static void tavro_tls_connection_finalize(GObject *object)
{
    TavroTlsConnectionPrivate *priv = GET_PRIV(object);
    g_info("%s %p", "tavro_tls_connection_finalize", object);
    free_secret(&priv->key);
    g_clear_pointer(&priv->cert, g_free);
    g_clear_pointer(&priv->ca, g_free);
    g_clear_pointer(&priv->server_name, g_free);
    g_clear_pointer(&priv->verify_host, g_free);
    g_clear_pointer(&priv->verify_subject, g_free);
    // SSL_free releases the read-side BIO as well, so ssl_bio must not be freed a second time. It
    // runs before the parent's finalize, while the connection that BIO points to still exists.
    if (priv->ssl)
        SSL_free(priv->ssl); /* with the SSL side of the pair */
    else if (priv->ssl_bio)
        BIO_free(priv->ssl_bio);
    if (priv->net_bio)
        BIO_free(priv->net_bio);
    if (priv->ctx)
        SSL_CTX_free(priv->ctx);
    // Chained up last, because the private struct lives in the instance memory that is released
    // afterwards.
    G_OBJECT_CLASS(tavro_tls_connection_parent_class)->finalize(object);
}

static void tavro_tls_connection_class_init(TavroTlsConnectionClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tavro_tls_connection_finalize;
    TAVRO_BASE_CONNECTION_CLASS(klass)->shutdown = tls_on_shutdown;
    TavroProxyConnectionClass *proxy = TAVRO_PROXY_CONNECTION_CLASS(klass);
    // TLS hangs on the proxy layer's slots and not on the TCP connect, so the first handshake
    // message goes to the destination and not to the proxy.
    proxy->proxied_connected = on_tls_connected;
    proxy->proxied_data_received = tls_feed;
}

TavroTlsConnection *tavro_tls_connection_new(int proxy_type)
{
    auto *conn = TAVRO_TLS_CONNECTION(g_object_new(TAVRO_TYPE_TLS_CONNECTION, NULL));
    tavro_proxy_connection_set_proxy_type(TAVRO_PROXY_CONNECTION(conn), proxy_type);
    if (proxy_type == TAVRO_PROXY_TYPE_NONE)
        g_info("Proxy not use");
    return conn;
}

// Copies the texts; NULL clears one. They are read when TLS is set up, so a call after that does
// not change the running session.
void tavro_tls_connection_set_certificates(TavroTlsConnection *conn, const char *cert, const char *key,
                                           const char *ca)
{
    g_return_if_fail(conn != NULL);
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    // Wipes the old key as well as freeing it, which g_free alone would not do.
    free_secret(&priv->key);
    g_free(priv->cert);
    g_free(priv->ca);
    priv->cert = g_strdup(cert);
    priv->key = g_strdup(key);
    priv->ca = g_strdup(ca);
}

// NULL or an empty name leaves the server name out of the handshake.
void tavro_tls_connection_set_server_name(TavroTlsConnection *conn, const char *name)
{
    g_return_if_fail(conn != NULL);
    replace_text(&GET_PRIV(conn)->server_name, name);
}

// Used when no subject is set; it may differ from the name sent to the server.
void tavro_tls_connection_set_verify_host(TavroTlsConnection *conn, const char *host)
{
    g_return_if_fail(conn != NULL);
    replace_text(&GET_PRIV(conn)->verify_host, host);
}

// When set and not empty, this replaces the host check.
void tavro_tls_connection_set_verify_subject(TavroTlsConnection *conn, const char *subject)
{
    g_return_if_fail(conn != NULL);
    replace_text(&GET_PRIV(conn)->verify_subject, subject);
}

gboolean tavro_tls_connection_is_handshake_done(TavroTlsConnection *conn)
{
    g_return_val_if_fail(conn != NULL, FALSE);
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    return priv->ssl && SSL_is_init_finished(priv->ssl) && priv->connected_reported;
}

// A hint that a read is worth trying, not a count of plain bytes: 100 decrypted bytes waiting and
// 29 bytes of ciphertext in the read buffer give 129. Even a positive result may yield nothing if
// the record is incomplete.
size_t tavro_tls_connection_get_readable(TavroTlsConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    if (!priv->ssl)
        return 0;
    TavroBuffer *rb = tavro_base_connection_get_read_buffer(TAVRO_BASE_CONNECTION(conn));
    return static_cast<size_t>(SSL_pending(priv->ssl)) + (rb ? tavro_buffer_get_data_size(rb) : 0);
}

// Fills dest up to size over as many calls as it takes. Returns 1 when full, 0 when more data is
// needed and -1 on error or end of session. The caller keeps filled between calls: with size 10
// and 4 bytes available it becomes 4 and the result is 0; the next call asks for the remaining 6.
int tavro_tls_connection_read(TavroTlsConnection *conn, void *dest, int size, int *filled)
{
    g_return_val_if_fail(conn != NULL, -1);
    if (!dest || size <= 0 || !filled || *filled < 0 || *filled > size) {
        g_warning("%s data %p or size %d invalid!", "tavro_tls_connection_read", dest, size);
        return -1;
    }
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    TavroBaseConnection *base = TAVRO_BASE_CONNECTION(conn);
    if (!priv->ssl)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(dest);
    // Loops because one SSL_read returns data from at most one record. A buffer that is already
    // full skips the loop and gives 1.
    while (*filled < size) {
        ERR_clear_error();
        int ret = SSL_read(priv->ssl, out + *filled, size - *filled);
        TAVRO_DEBUG(" SSL read finish ret %d, offset %d, size %d", ret, *filled, size);
        if (ret > 0) {
            *filled += ret;
            continue;
        }
        int code = SSL_get_error(priv->ssl, ret);
        if (code == SSL_ERROR_WANT_READ) {
            // Reading can produce output too, such as a handshake message or a reply to a key
            // update, and the server may be waiting for it.
            _send_pending(base);
            return 0;
        }
        if (code == SSL_ERROR_WANT_WRITE) {
            _send_pending(base);
            return 0;
        }
        // Sends any alert that OpenSSL queued for the server before the error is reported.
        _send_pending(base);
        unsigned long e;
        char text[256];
        if (code == SSL_ERROR_ZERO_RETURN)
            g_warning(" SSL_read error %s\n", "the peer closed the TLS session");
        // Empties the whole queue, so that nothing from this failure is taken for the result of a
        // later SSL call.
        while ((e = ERR_get_error())) {
            ERR_error_string_n(e, text, sizeof text);
            g_warning(" SSL_read error %s\n", text);
        }
        return -1;
    }
    _send_pending(base);
    return 1;
}

// Encrypts data and passes the records to the socket layer. Returns length when all of it was
// taken, 0 when the same call has to be repeated later, and -1 on error or when TLS has not
// started.
int tavro_tls_connection_write(TavroTlsConnection *conn, const void *data, int length)
{
    g_return_val_if_fail(conn != NULL, -1);
    TavroTlsConnectionPrivate *priv = GET_PRIV(conn);
    if (!priv->ssl || !data || length <= 0)
        return -1;
    ERR_clear_error();
    int ret = SSL_write(priv->ssl, data, length);
    TAVRO_DEBUG("ssl write return %d", ret);
    // Partial writes are not enabled, so a positive result means the whole length was taken.
    if (ret > 0) {
        _send_pending(TAVRO_BASE_CONNECTION(conn));
        return length;
    }
    int code = SSL_get_error(priv->ssl, ret);
    // OpenSSL may already have processed part of the data, so the retry must pass the same data
    // and length.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return 0;
    tavro_tls_dump_error(priv->ssl, "SSL_write", ret);
    return -1;
}
