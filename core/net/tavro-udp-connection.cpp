/*
 * Receives, decrypts and dispatches small UDP datagrams and sends framed ones, as a GObject around
 * one embedded libuv handle. Incoming bytes go from on_alloc and on_recv through the class's
 * datagram_received hook, which decrypts in place and then hands audio to the sink or notes a
 * pong. Outgoing messages are copied into a block that lives until the send callback. Destroy ends
 * the connection: it moves the close to the loop thread and gives up the caller's reference once
 * libuv has let go of the handle.
 */
#include "tavro-udp-connection.h"

#include "uv-srt.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tavro-net-settings.h"

#define TAVRO_UDP_AES_BLOCK 16

typedef struct {
    TavroSession *session;
    TavroUdpAudioSink audio_sink;
    gpointer audio_sink_data;
    struct sockaddr_in peer;
    char *host;
    int port;
    TavroMainloop *mainloop;
    // Lies in the object's own zero-filled memory, so its type is not UV_UDP until libuv or the
    // SRT connect sets it up; open, send and close all test that type. The object must outlive the
    // handle's close callback.
    uv_udp_t handle;
    int received_pong;
    int ping_timer;
    int ping_count;
    gboolean receiving;
    gboolean closing;
    // TRUE only when both the key and the cipher context exist, so decrypt_blocks needs no checks
    // of its own.
    gboolean has_key;
    uint8_t key[TAVRO_UDP_AES_KEY_SIZE];
    EVP_CIPHER_CTX *cipher;
} TavroUdpConnectionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroUdpConnection, tavro_udp_connection, G_TYPE_OBJECT)

#define GET_PRIV(c) static_cast<TavroUdpConnectionPrivate *>(tavro_udp_connection_get_instance_private(c))

namespace {

// One allocation for libuv's request and the bytes it sends. req must stay the first member,
// because the callback casts its pointer back to the whole block.
struct SendRequest {
    uv_udp_send_t req;
    uint8_t data[]; /* header and payload copy */
};

// Works byte by byte, so neither the alignment of p nor the host's byte order matters: bytes 2, 1,
// 0, 0 give 2 + 256 = 258.
uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

gboolean tavro_udp_aes_key_load(uint8_t key[TAVRO_UDP_AES_KEY_SIZE])
{
    char *text = tavro_net_setting_get(TAVRO_UDP_AES_KEY_ENV, TAVRO_UDP_AES_KEY_SETTING);
    if (!text) {
        g_info("[udp] no UDP AES key set (%s or \"%s\"); encrypted UDP data stays off", TAVRO_UDP_AES_KEY_ENV,
               TAVRO_UDP_AES_KEY_SETTING);
        return FALSE;
    }
    g_strstrip(text);
    size_t len = strlen(text);
    gboolean ok = len == 2 * TAVRO_UDP_AES_KEY_SIZE;
    for (size_t i = 0; ok && i < TAVRO_UDP_AES_KEY_SIZE; i++) {
        // A pair such as "a3" gives 10 and 3, hence 10 * 16 + 3 = 163; a character that is no hex
        // digit gives -1 and ends the loop.
        int hi = g_ascii_xdigit_value(text[2 * i]), lo = g_ascii_xdigit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            ok = FALSE;
        else
            key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    OPENSSL_cleanse(text, len);
    g_free(text);
    if (!ok) {
        OPENSSL_cleanse(key, TAVRO_UDP_AES_KEY_SIZE);
        g_warning("[udp] the UDP AES key setting is not %d hex digits; encrypted UDP data stays off",
                  2 * TAVRO_UDP_AES_KEY_SIZE);
    }
    return ok;
}

namespace {

/* Reads the payload key setting; the value itself is never logged. */
void load_key(TavroUdpConnectionPrivate *priv)
{
    if (!tavro_udp_aes_key_load(priv->key))
        return;
    priv->cipher = EVP_CIPHER_CTX_new();
    priv->has_key = priv->cipher != NULL;
}

/* Decrypts n bytes (whole blocks) in place, each block on its own. */
gboolean decrypt_blocks(TavroUdpConnectionPrivate *priv, uint8_t *data, size_t n)
{
    int out = 0;
    // Starts afresh for each datagram, so nothing carries over from the one before. Padding must
    // be off: with it OpenSSL would hold back the last block, and 32 bytes in would give 16 out.
    return EVP_DecryptInit_ex(priv->cipher, EVP_aes_256_ecb(), NULL, priv->key, NULL) == 1 &&
           EVP_CIPHER_CTX_set_padding(priv->cipher, 0) == 1 &&
           EVP_DecryptUpdate(priv->cipher, data, &out, data, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(out) == n;
}

void log_pong(const uint8_t *payload, size_t length, uint32_t value)
{
    // The payload need not end in a zero byte, so at most 64 bytes go into a terminated copy;
    // escaping keeps control characters out of the log.
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(payload), MIN(length, (size_t)64));
    g_autofree char *escaped = g_strescape(text, NULL);
    g_info("receive udp pong msg %s %zu", escaped, static_cast<size_t>(value));
}

void tavro_udp_connection_datagram(TavroUdpConnection *conn, uint8_t *data, size_t length)
{
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    // Exactly 20 bytes pass and mean an empty payload; anything shorter would make payload_len
    // wrap.
    if (length <= TAVRO_UDP_HEADER_SIZE - 1) {
        g_warning("[udp] msg header size %zu invalid", length);
        return;
    }
    uint32_t type = get_le32(data + 8);
    uint32_t size = get_le32(data + 12);
    uint32_t encrypted = get_le32(data + 16);
    uint8_t *payload = data + TAVRO_UDP_HEADER_SIZE;
    size_t payload_len = length - TAVRO_UDP_HEADER_SIZE;
    if (encrypted > 0) {
        if (!priv->has_key) {
            g_debug("[udp] encrypted datagram of type %u dropped: no key", type);
            return;
        }
        // Limits the sender's count to what arrived and rounds down to whole blocks. With 40
        // announced and 36 present, 36 / 16 * 16 = 32 bytes are decrypted and the last 4 stay as
        // they came.
        size_t n = MIN(static_cast<size_t>(encrypted), payload_len) / TAVRO_UDP_AES_BLOCK * TAVRO_UDP_AES_BLOCK;
        if (n && !decrypt_blocks(priv, payload, n)) {
            g_warning("[udp] failed to decrypt a datagram of type %u", type);
            return;
        }
    }
    switch (type) {
    case TAVRO_UDP_MSG_AUDIO: {
        // The length word counts 12 more than the audio: 172 means 160 audio bytes, which need a
        // datagram of at least 180. Testing for less than 12 first keeps the subtraction from
        // wrapping.
        if (size < 12 || size - 12 > payload_len) {
            g_warning("[udp] audio length %u does not fit the datagram of %zu bytes", size, length);
            return;
        }
        if (priv->audio_sink)
            priv->audio_sink(data, payload, size - 12, priv->audio_sink_data);
        break;
    }
    case TAVRO_UDP_MSG_PONG:
        priv->received_pong = 1;
        priv->ping_count = 0;
        log_pong(payload, payload_len, size);
        break;
    default:
        g_info("error msg type");
    }
}

void on_alloc(uv_handle_t *, size_t suggested, uv_buf_t *buf)
{
    *buf = uv_buf_init(static_cast<char *>(g_malloc0(suggested)), static_cast<unsigned int>(suggested));
}

void on_recv(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *, unsigned)
{
    auto *conn = TAVRO_UDP_CONNECTION(handle->data);
    if (nread == -1) {
        g_warning("udp connection read error!");
        TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
        if (priv->receiving) {
            uv_udp_recv_stop(handle);
            priv->receiving = FALSE;
        }
    } else if (nread > 0) {
        // Called through the class, so a subclass can replace the handling. The block is freed
        // right after, which is why pointers into it must not be kept.
        TavroUdpConnectionClass *klass = TAVRO_UDP_CONNECTION_GET_CLASS(conn);
        if (klass->datagram_received)
            klass->datagram_received(conn, reinterpret_cast<uint8_t *>(buf->base), static_cast<size_t>(nread));
    }
    // libuv also calls with nread 0 when there is nothing to read, and the block from on_alloc
    // must be freed then too.
    g_free(buf->base);
}

// Frees request, header and payload together. A failure here is just logged, since the sender has
// already been told 1.
void tavro_udp_send_cb(uv_udp_send_t *req, int status)
{
    if (status < 0)
        g_warning("%s error %s", "tavro_udp_send_cb", uv_strerror(status));
    g_free(reinterpret_cast<SendRequest *>(req));
}

// Runs when libuv no longer uses the handle. The unref comes last, because it may free the object
// and the handle inside it.
void on_handle_closed(uv_handle_t *handle)
{
    uv_udp_srt_forget(reinterpret_cast<uv_udp_t *>(handle));
    g_object_unref(handle->data);
}

// Takes over the reference given to destroy: on_handle_closed drops it after the close, or it is
// dropped here when there is no open handle to wait for.
void close_on_loop(gpointer data)
{
    auto *conn = TAVRO_UDP_CONNECTION(data);
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    if (priv->receiving) {
        uv_udp_recv_stop(&priv->handle);
        priv->receiving = FALSE;
    }
    if (uv_handle_get_type(reinterpret_cast<uv_handle_t *>(&priv->handle)) == UV_UDP &&
        !uv_is_closing(reinterpret_cast<uv_handle_t *>(&priv->handle))) {
        priv->handle.data = conn;
        uv_close(reinterpret_cast<uv_handle_t *>(&priv->handle), on_handle_closed);
    } else {
        g_object_unref(conn);
    }
}

/* The close posted from another thread. A loop that has ended refuses it:
 * its last pass closed the handle, so only the handle's reference is left
 * to drop. */
struct CloseJob {
    TavroUdpConnection *conn;
    bool ran;
};

void close_job_run(gpointer data)
{
    auto *job = static_cast<CloseJob *>(data);
    job->ran = true;
    close_on_loop(job->conn);
}

void close_job_done(gpointer data)
{
    auto *job = static_cast<CloseJob *>(data);
    if (!job->ran)
        g_object_unref(job->conn);
    delete job;
}

} // namespace

static void tavro_udp_connection_init(TavroUdpConnection *conn)
{
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    priv->handle.data = conn;
    load_key(priv);
}

static void tavro_udp_connection_dispose(GObject *object)
{
    g_info("%s %p", "tavro_udp_connection_dispose", object);
    G_OBJECT_CLASS(tavro_udp_connection_parent_class)->dispose(object);
}

static void tavro_udp_connection_finalize(GObject *object)
{
    TavroUdpConnectionPrivate *priv = GET_PRIV(TAVRO_UDP_CONNECTION(object));
    g_free(priv->host);
    OPENSSL_cleanse(priv->key, sizeof priv->key);
    EVP_CIPHER_CTX_free(priv->cipher);
    G_OBJECT_CLASS(tavro_udp_connection_parent_class)->finalize(object);
}

static void tavro_udp_connection_class_init(TavroUdpConnectionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_udp_connection_dispose;
    object_class->finalize = tavro_udp_connection_finalize;
    klass->datagram_received = tavro_udp_connection_datagram;
}

TavroUdpConnection *tavro_udp_connection_new(void)
{
    auto *conn = TAVRO_UDP_CONNECTION(g_object_new(TAVRO_TYPE_UDP_CONNECTION, NULL));
    g_info("%s %p", "tavro_udp_connection_new", conn);
    return conn;
}

void tavro_udp_connection_set_session(TavroUdpConnection *conn, TavroSession *session)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->session = session;
}

TavroSession *tavro_udp_connection_get_session(TavroUdpConnection *conn)
{
    g_return_val_if_fail(conn != NULL, NULL);
    return GET_PRIV(conn)->session;
}

void tavro_udp_connection_set_audio_sink(TavroUdpConnection *conn, TavroUdpAudioSink sink, gpointer user_data)
{
    g_return_if_fail(conn != NULL);
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    priv->audio_sink = sink;
    priv->audio_sink_data = user_data;
}

uv_udp_t *tavro_udp_connection_get_handle(TavroUdpConnection *conn)
{
    g_return_val_if_fail(conn != NULL, NULL);
    return &GET_PRIV(conn)->handle;
}

// host must be a numeric IPv4 address, since uv_ip4_addr resolves no names.
void tavro_udp_connection_open_host(TavroMainloop *mainloop, TavroUdpConnection *conn, const char *host, int port)
{
    g_return_if_fail(conn != NULL);
    g_return_if_fail(mainloop != NULL);
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    // Stored before the address is checked, so destroy can still tell the loop thread from others
    // when opening fails.
    priv->mainloop = mainloop;
    g_free(priv->host);
    priv->host = g_strdup(host);
    priv->port = port;
    int rc = host ? uv_ip4_addr(host, port, &priv->peer) : UV_EINVAL;
    if (rc != 0) {
        g_warning("[udp] %s uv_ip4_addr error result %s", "tavro_udp_connection_open_host", uv_strerror(rc));
        return;
    }
    g_info("tavro_udp_connection_open_host %s %d %p", host, port, conn);
    uv_handle_t *handle = reinterpret_cast<uv_handle_t *>(&priv->handle);
    if (uv_handle_get_type(handle) != UV_UDP) {
        /* Not set up as the SRT socket's side channel: use a socket of our
         * own, connected to the host. */
        rc = uv_udp_init(tavro_mainloop_get_uv_loop(mainloop), &priv->handle);
        if (rc == 0)
            rc = uv_udp_connect(&priv->handle, reinterpret_cast<const struct sockaddr *>(&priv->peer));
        if (rc != 0)
            g_warning("[udp] cannot open a socket to %s:%d: %s", host, port, uv_strerror(rc));
    }
    priv->handle.data = conn;
    if (uv_handle_get_type(handle) == UV_UDP && !priv->receiving &&
        uv_udp_recv_start(&priv->handle, on_alloc, on_recv) == 0)
        priv->receiving = TRUE;
}

int tavro_udp_connection_send(TavroUdpConnection *conn, int type, const void *payload, size_t length)
{
    g_return_val_if_fail(conn != NULL, 0);
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    // The largest payload is 65507 - 20 = 65487 bytes. length is compared without adding the
    // header, so a huge value cannot wrap past the test.
    if (length > 65507 - TAVRO_UDP_HEADER_SIZE || (length && !payload)) {
        g_warning("%s error %s", "tavro_udp_connection_send", "payload too large");
        return 0;
    }
    if (uv_handle_get_type(reinterpret_cast<uv_handle_t *>(&priv->handle)) != UV_UDP || priv->closing) {
        g_warning("%s error %s", "tavro_udp_connection_send", "not open");
        return 0;
    }
    // Zero-filled, so the header words not set below go out as 0. The bytes must stay in place
    // until the callback, as the send may finish after this call returns.
    auto *req = static_cast<SendRequest *>(g_malloc0(sizeof(SendRequest) + TAVRO_UDP_HEADER_SIZE + length));
    put_le32(req->data + 8, static_cast<uint32_t>(type));
    if (length)
        memcpy(req->data + TAVRO_UDP_HEADER_SIZE, payload, length);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(req->data),
                               static_cast<unsigned int>(TAVRO_UDP_HEADER_SIZE + length));
    /* The binding puts the side channel's header in front when the handle
     * is an SRT connection's side channel, and sends plainly otherwise. */
    int rc = uv_udp_srt_send(&req->req, &priv->handle, &buf, 1, NULL, tavro_udp_send_cb);
    // No callback follows for a request refused here, so the block is freed now.
    if (rc < 0) {
        g_warning("%s error %s", "tavro_udp_connection_send", uv_strerror(rc));
        g_free(req);
        return 0;
    }
    return 1;
}

// Consumes the caller's reference, so it is used in place of g_object_unref. A second call while
// the close is pending does nothing, as the reference is already given up.
void tavro_udp_connection_destroy(TavroUdpConnection *conn)
{
    g_return_if_fail(conn != NULL);
    TavroUdpConnectionPrivate *priv = GET_PRIV(conn);
    g_info("%s %p", "tavro_udp_connection_destroy", conn);
    if (priv->closing)
        return;
    priv->closing = TRUE;
    if (priv->mainloop && !tavro_mainloop_is_loop_thread(priv->mainloop))
        tavro_mainloop_post_job(priv->mainloop, close_job_run, new CloseJob{conn, false}, close_job_done);
    else
        close_on_loop(conn);
}

void tavro_udp_connection_inc_ping_count(TavroUdpConnection *conn)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->ping_count++;
}

int tavro_udp_connection_get_ping_count(TavroUdpConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->ping_count;
}

int tavro_udp_get_received_pong(TavroUdpConnection *conn)
{
    return conn ? GET_PRIV(conn)->received_pong : 0;
}

void tavro_udp_connection_set_ping_timer(TavroUdpConnection *conn, int id)
{
    g_return_if_fail(conn != NULL);
    // Just stores the id: the connection neither starts the timer nor cancels it, not even in
    // destroy.
    GET_PRIV(conn)->ping_timer = id;
}

int tavro_udp_connection_get_ping_timer(TavroUdpConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->ping_timer;
}

gboolean tavro_udp_connection_has_key(TavroUdpConnection *conn)
{
    g_return_val_if_fail(conn != NULL, FALSE);
    return GET_PRIV(conn)->has_key;
}
