/*
 * Wraps one libuv TCP or SRT handle in a GObject that reports to its class hooks. A caller chooses
 * SRT first if wanted, then opens the host, which initialises the handle and parses the address,
 * and then connects. Once connected, incoming bytes go into the read buffer and the data_received
 * hook is told, so the owner can take them out. Writes are copied, queued on the handle and
 * counted until they complete. The handle lives inside the object, so destroying closes it first
 * and releases the caller's reference only when the close has finished.
 */
#include "tavro-base-connection.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "tavro-log.h"
#include "tavro-mem.h"
#include "tavro-udp-connection.h"
#include "uv-srt.h"

namespace {

// One queued write. req must stay the first member, since on_write_done casts the uv_write_t
// pointer back to this struct. conn is a plain pointer without a reference: on a TCP handle, libuv
// completes or cancels queued writes before it runs the close callback, which is where the
// reference given to destroy is released.
struct WriteRequest {
    uv_write_t req;
    uv_buf_t buf;
    TavroBaseConnection *conn;
};

// Storage for either transport. The handle and stream views work on TCP because libuv gives
// uv_tcp_t the same leading fields. use_srt tells which member is live, so it must not change once
// the handle is initialised.
union StreamHandle {
    uv_handle_t handle;
    uv_stream_t stream;
    uv_tcp_t tcp;
    uv_srt_t srt;
};

} // namespace

// Private state, zero-filled by GObject before init runs. The atomic counters can be read from
// other threads, but the other fields are unguarded, and libuv handles may be used only on the
// loop's thread.
typedef struct {
    gpointer owner;
    int state;
    struct sockaddr_storage peer;
    gboolean peer_valid;
    int last_status;
    TavroBuffer *read_buffer;
    char *host;
    int port;
    TavroMainloop *mainloop;
    int destroyed;
    std::atomic<int> pending_requests;
    std::atomic<int> pending_bytes;
    std::atomic<guint64> total_read;
    std::atomic<guint64> total_write;
    int use_srt;
    char *server_name;
    int send_buffer_size;
    // Set once the handle is initialised and never cleared, so it does not tell whether the handle
    // has since been closed; destroyed and state do that.
    gboolean handle_open;
    gboolean read_paused; /* the owner asked to stop taking data */
    uv_connect_t connect_req;
    StreamHandle handle;
} TavroBaseConnectionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroBaseConnection, tavro_base_connection, G_TYPE_OBJECT)

#define GET_PRIV(c) static_cast<TavroBaseConnectionPrivate *>(tavro_base_connection_get_instance_private(c))

static void tavro_base_connection_init(TavroBaseConnection *conn)
{
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    // GObject hands out zeroed memory and runs no C++ constructors, so the atomics are constructed
    // in place before use.
    new (&priv->pending_requests) std::atomic<int>(0);
    new (&priv->pending_bytes) std::atomic<int>(0);
    new (&priv->total_read) std::atomic<guint64>(0);
    new (&priv->total_write) std::atomic<guint64>(0);
    // -1 means that no size was asked for, and connect_finish then leaves the system's buffer size
    // alone.
    priv->send_buffer_size = -1;
}

static void tavro_base_connection_dispose(GObject *object)
{
    TavroBaseConnection *conn = TAVRO_BASE_CONNECTION(object);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    g_info("%s %p", "tavro_base_connection_dispose", conn);
    TavroBaseConnectionClass *klass = TAVRO_BASE_CONNECTION_GET_CLASS(conn);
    if (klass->closed)
        klass->closed(conn);
    g_clear_pointer(&priv->server_name, g_free);
    G_OBJECT_CLASS(tavro_base_connection_parent_class)->dispose(object);
}

static void tavro_base_connection_finalize(GObject *object)
{
    TavroBaseConnectionPrivate *priv = GET_PRIV(TAVRO_BASE_CONNECTION(object));
    g_free(priv->host);
    tavro_buffer_free(priv->read_buffer);
    G_OBJECT_CLASS(tavro_base_connection_parent_class)->finalize(object);
}

static void tavro_base_connection_class_init(TavroBaseConnectionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_base_connection_dispose;
    object_class->finalize = tavro_base_connection_finalize;
}

TavroBaseConnection *tavro_base_connection_new(void)
{
    return TAVRO_BASE_CONNECTION(g_object_new(TAVRO_TYPE_BASE_CONNECTION, NULL));
}

// The owner is kept as a plain pointer with no reference taken, so it must stay valid for as long
// as anyone fetches and uses it.
void tavro_base_connection_set_user_data(TavroBaseConnection *conn, gpointer owner)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->owner = owner;
}

gpointer tavro_base_connection_get_user_data(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, NULL);
    return GET_PRIV(conn)->owner;
}

void tavro_base_connection_use_srt(TavroBaseConnection *conn)
{
    g_return_if_fail(conn != NULL);
    g_info("base connection %p use srt", conn);
    GET_PRIV(conn)->use_srt = 1;
}

void tavro_base_connection_set_sni(TavroBaseConnection *conn, const char *name)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    g_free(priv->server_name);
    // Only the SRT connect calls pass this name on, so it must be set before them and has no
    // effect on TCP.
    priv->server_name = g_strdup(name);
}

void tavro_base_connection_set_send_buffer(TavroBaseConnection *conn, int size)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->send_buffer_size = size;
}

void tavro_base_connection_open_host(TavroMainloop *mainloop, TavroBaseConnection *conn, const char *host,
                                     int port, size_t buffer_size)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    g_info("%s %p host:port %s %d", "tavro_base_connection_open_host", conn, host ? host : "", port);
    g_return_if_fail(mainloop != NULL);
    // Initialising a handle that the loop already tracks would corrupt the loop's lists, so an
    // object can be opened only once.
    g_return_if_fail(!priv->handle_open);
    priv->mainloop = mainloop;
    uv_loop_t *loop = tavro_mainloop_get_uv_loop(mainloop);
    if (priv->use_srt) {
        g_info("uv_srt_init conn %p", conn);
        uv_srt_init(loop, &priv->handle.srt);
    } else {
        uv_tcp_init(loop, &priv->handle.tcp);
        uv_tcp_keepalive(&priv->handle.tcp, 1, 30);
        uv_tcp_nodelay(&priv->handle.tcp, 1);
    }
    priv->handle_open = TRUE;
    priv->handle.handle.data = conn;
    if (!priv->read_buffer)
        priv->read_buffer = tavro_buffer_new(buffer_size);
    g_free(priv->host);
    priv->host = g_strdup(host);
    priv->port = port;
    priv->peer_valid = FALSE;
    // These calls parse numeric addresses and look nothing up. A host name fails both, peer_valid
    // stays FALSE, and the later connect ends with UV_EINVAL, so names must be resolved
    // beforehand.
    if (host && uv_ip4_addr(host, port, reinterpret_cast<struct sockaddr_in *>(&priv->peer)) == 0)
        priv->peer_valid = TRUE;
    else if (host && uv_ip6_addr(host, port, reinterpret_cast<struct sockaddr_in6 *>(&priv->peer)) == 0)
        priv->peer_valid = TRUE;
}

static void log_peer_error(TavroBaseConnection *conn, const char *what, int status)
{
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    char addr[INET6_ADDRSTRLEN + 8] = "";
    struct sockaddr_storage peer;
    int len = sizeof peer;
    int rc = priv->use_srt ? uv_srt_getpeername(&priv->handle.srt, reinterpret_cast<struct sockaddr *>(&peer), &len)
                           : uv_tcp_getpeername(&priv->handle.tcp, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (rc == 0) {
        if (peer.ss_family == AF_INET6)
            uv_ip6_name(reinterpret_cast<struct sockaddr_in6 *>(&peer), addr, sizeof addr);
        else
            uv_ip4_name(reinterpret_cast<struct sockaddr_in *>(&peer), addr, sizeof addr);
    }
    g_warning("%s. peer addr: %s, host: %s, port: %d, error: (%d)%s", what, addr, priv->host ? priv->host : "",
              priv->port, status, uv_strerror(status));
}

// Lends libuv the free tail of the read buffer, so received bytes land there without a further
// copy. on_read commits them afterwards, so the buffer must not be moved or reallocated between
// the two callbacks.
static void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    TavroBaseConnection *conn = TAVRO_BASE_CONNECTION(handle->data);
    TavroBuffer *rb = GET_PRIV(conn)->read_buffer;
    size_t free_size = tavro_buffer_get_free_size(rb);
    if (free_size < suggested) {
        if (tavro_buffer_reserve(rb, suggested)) {
            free_size = tavro_buffer_get_free_size(rb);
        } else {
            free_size = tavro_buffer_get_free_size(rb);
            g_critical("tavro buffer overflow! current %ld, need: %ld", (long)free_size, (long)suggested);
        }
    }
    // For a TCP stream, an empty buffer makes libuv call on_read with UV_ENOBUFS, which stops
    // reading and runs the shutdown hook.
    if (free_size == 0) {
        *buf = uv_buf_init(NULL, 0);
        return;
    }
    *buf = uv_buf_init(reinterpret_cast<char *>(tavro_buffer_get_write_ptr(rb)),
                       static_cast<unsigned int>(MIN(free_size, (size_t)G_MAXUINT32)));
}

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *)
{
    TavroBaseConnection *conn = TAVRO_BASE_CONNECTION(stream->data);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    TavroBaseConnectionClass *klass = TAVRO_BASE_CONNECTION_GET_CLASS(conn);
    // Zero means that nothing was available this time. It is not the end of the stream, which
    // arrives as UV_EOF.
    if (nread == 0)
        return;
    if (nread < 0) {
        priv->last_status = static_cast<int>(nread);
        if (nread == UV_EOF)
            g_info("conn %p reached eof", conn);
        else
            g_warning("connection received data failed with %ld(%s)", (long)nread, uv_strerror(static_cast<int>(nread)));
        if (priv->use_srt)
            uv_srt_read_stop(&priv->handle.srt);
        else
            uv_read_stop(stream);
        if (klass->shutdown)
            klass->shutdown(conn);
        return;
    }
    TAVRO_DEBUG("conn %p nread %ld", conn, (long)nread);
    // The commit comes before the hook, because the hook's owner takes the new bytes from this
    // buffer.
    tavro_buffer_commit(priv->read_buffer, static_cast<size_t>(nread));
    priv->total_read += static_cast<guint64>(nread);
    if (klass->data_received)
        klass->data_received(conn);
}

static void start_reading(TavroBaseConnection *conn, int line)
{
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    int rc = priv->use_srt ? uv_srt_read_start(&priv->handle.srt, on_alloc, on_read)
                           : uv_read_start(&priv->handle.stream, on_alloc, on_read);
    if (rc < 0)
        g_warning("Line: %d. uv failed with %d", line, rc);
}

// Common end of the plain and the UDP-based connects. A destroyed connection runs no hooks here,
// since closing a handle cancels its pending connect and still delivers the callback. For the UDP
// variant a failure is logged but the error hook is not called. Whatever the outcome, the
// reference taken when the connect began is dropped last.
static void connect_finish(uv_connect_t *req, int status, gboolean udp)
{
    TavroBaseConnection *conn = TAVRO_BASE_CONNECTION(req->data);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    TavroBaseConnectionClass *klass = TAVRO_BASE_CONNECTION_GET_CLASS(conn);
    g_info("conn %p conenct cb %d", conn, status);
    priv->last_status = status;
    if (status < 0) {
        if (priv->state != TAVRO_CONN_STATE_DESTROYED) {
            log_peer_error(conn, "failed to connect", status);
            priv->state = TAVRO_CONN_STATE_IDLE;
            if (!udp && klass->error)
                klass->error(conn, status);
        }
    } else if (priv->state != TAVRO_CONN_STATE_DESTROYED) {
        priv->state = TAVRO_CONN_STATE_CONNECTED;
        // uv_tcp_init creates no socket by itself, so the size is applied here, where a connected
        // socket is sure to exist. SRT handles are skipped.
        if (!udp && !priv->use_srt && priv->send_buffer_size != -1) {
            int size = priv->send_buffer_size;
            uv_send_buffer_size(&priv->handle.handle, &size);
        }
        if (klass->connected)
            klass->connected(conn);
        // The connected hook may have destroyed the connection, so the state is checked again;
        // otherwise reading would start on a closing handle.
        if (priv->state == TAVRO_CONN_STATE_CONNECTED)
            start_reading(conn, udp ? 338 : 303);
    }
    g_debug("%s conn %p unref", udp ? "tavro_base_connection_connect_udp_cb" : "tavro_base_connection_connect_cb", conn);
    g_object_unref(conn);
}

static void tavro_base_connection_connect_cb(uv_connect_t *req, int status)
{
    connect_finish(req, status, FALSE);
}

static void tavro_base_connection_connect_udp_cb(uv_connect_t *req, int status)
{
    connect_finish(req, status, TRUE);
}

// Starts connecting to the address parsed by open_host. A refusal known at once runs the error
// hook before this function returns, so callers must be ready for that; later results arrive
// through connect_finish.
void tavro_base_connection_connect(TavroBaseConnection *conn)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    TavroBaseConnectionClass *klass = TAVRO_BASE_CONNECTION_GET_CLASS(conn);
    priv->state = TAVRO_CONN_STATE_CONNECTING;
    g_info("conn %p do connect", conn);
    // Keeps the object, and the connect_req inside it, alive until the callback runs, or until the
    // failure branch below when no callback will come.
    g_object_ref(conn);
    priv->connect_req.data = conn;
    int rc;
    if (!priv->handle_open || !priv->peer_valid) {
        rc = UV_EINVAL;
    } else if (priv->use_srt) {
        g_info("uv_srt_connect conn %p", conn);
        rc = uv_srt_connect(&priv->connect_req, &priv->handle.srt, reinterpret_cast<struct sockaddr *>(&priv->peer),
                            tavro_base_connection_connect_cb, priv->server_name);
        /* The binding refuses with a negative libuv code or a positive SRT
         * error code; either way no callback follows. */
        if (rc > 0)
            rc = -rc;
    } else {
        rc = uv_tcp_connect(&priv->connect_req, &priv->handle.tcp, reinterpret_cast<struct sockaddr *>(&priv->peer),
                            tavro_base_connection_connect_cb);
    }
    if (rc < 0) {
        g_warning("conn %p connect error with %d, %s", conn, rc, uv_strerror(rc));
        // The state is idle again before the hook runs, and the extra reference is held until
        // after it, so the hook can drop its own reference without freeing the object under this
        // function.
        priv->state = TAVRO_CONN_STATE_IDLE;
        priv->last_status = rc;
        if (klass->error)
            klass->error(conn, rc);
        g_object_unref(conn);
    }
}

// Connects SRT over an existing UDP socket. If SRT mode, the open handle, a valid address or the
// UDP handle is lacking, the result is UV_EINVAL. A negative result returns 0 without calling the
// error hook, so the caller has to act on the return value.
int tavro_base_connection_connect_udp(TavroBaseConnection *conn, TavroUdpConnection *udp)
{
    g_return_val_if_fail(conn != NULL, 0);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    priv->state = TAVRO_CONN_STATE_CONNECTING;
    g_info("conn %p do udp connect", conn);
    g_object_ref(conn);
    priv->connect_req.data = conn;
    int rc = UV_EINVAL;
    uv_udp_t *udp_handle = udp ? tavro_udp_connection_get_handle(udp) : NULL;
    if (priv->use_srt && priv->handle_open && priv->peer_valid && udp_handle) {
        g_info("uv_srt_connect conn %p", conn);
        rc = uv_srt_connect_udp(tavro_mainloop_get_uv_loop(priv->mainloop), &priv->connect_req, &priv->handle.srt,
                                udp_handle, reinterpret_cast<struct sockaddr *>(&priv->peer),
                                tavro_base_connection_connect_udp_cb, priv->server_name);
    }
    if (rc < 0) {
        g_warning("conn %p connect error with %d, %s", conn, rc, uv_strerror(rc));
        priv->state = TAVRO_CONN_STATE_IDLE;
        priv->last_status = rc;
        g_object_unref(conn);
        return 0;
    }
    return 1;
}

static void on_write_done(uv_write_t *req, int status)
{
    WriteRequest *wr = reinterpret_cast<WriteRequest *>(req);
    TavroBaseConnection *conn = wr->conn;
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    TAVRO_DEBUG("write done %d", status);
    // Both counters are lowered with retry loops: a failed exchange reloads the current value and
    // tries again. They stop at zero instead of going negative: 100 pending bytes less 40 leave
    // 60, and 30 less 40 leave 0.
    int pending = priv->pending_requests.load();
    while (pending > 0 && !priv->pending_requests.compare_exchange_weak(pending, pending - 1)) {
    }
    int bytes = priv->pending_bytes.load();
    int len = static_cast<int>(wr->buf.len);
    while (!priv->pending_bytes.compare_exchange_weak(bytes, bytes > len ? bytes - len : 0)) {
    }
    // Saved because the request is freed before the hook runs. The hook gets the full length even
    // for a failed write, and last_status tells the two apart.
    size_t length = wr->buf.len;
    free(wr->buf.base);
    g_free(wr);
    priv->last_status = status;
    TavroBaseConnectionClass *klass = TAVRO_BASE_CONNECTION_GET_CLASS(conn);
    if (klass->write_done)
        klass->write_done(conn, length);
}

// Queues a private copy of data, so the caller may reuse its memory at once. No limit is enforced
// here: a caller that wants to hold back has to ask write_full first.
void tavro_base_connection_write(TavroBaseConnection *conn, const void *data, size_t length)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    TAVRO_DEBUG("connection write %lu", (unsigned long)length);
    if (priv->state == TAVRO_CONN_STATE_DESTROYED || !priv->handle_open) {
        g_warning("conn not writable");
        return;
    }
    if (length == 0)
        return;
    WriteRequest *wr = g_new0(WriteRequest, 1);
    wr->conn = conn;
    wr->buf = uv_buf_init(static_cast<char *>(tavro_memdup(data, length)), static_cast<unsigned int>(length));
    // Counted before the write is handed over, so its completion finds its own share to subtract.
    // total_write therefore counts accepted bytes, not bytes confirmed as sent.
    priv->pending_bytes += static_cast<int>(length);
    priv->total_write += length;
    priv->pending_requests += 1;
    int rc = priv->use_srt ? uv_srt_write(&wr->req, &priv->handle.srt, &wr->buf, 1, on_write_done)
                           : uv_write(&wr->req, &priv->handle.stream, &wr->buf, 1, on_write_done);
    priv->last_status = rc;
    if (rc < 0) {
        /* Refused at once: no completion will come, so undo the bookkeeping
         * and release the copy here. */
        g_warning("Line: %d. uv failed with %d", 193, rc);
        priv->pending_bytes -= static_cast<int>(length);
        priv->total_write -= length;
        priv->pending_requests -= 1;
        free(wr->buf.base);
        g_free(wr);
    }
}

/* What the pending writes cost: their bytes, and for each its request and
 * the allocator's headers of the request and the copy (a small write costs
 * more in these than in its own bytes). */
static size_t pending_cost(TavroBaseConnectionPrivate *priv)
{
    constexpr size_t kRequestCost = sizeof(WriteRequest) + 32;
    // Negative counts are taken as zero, since the cast to size_t would turn them into a huge
    // cost. Three pending writes of 100 bytes each cost 300 plus three times kRequestCost.
    return static_cast<size_t>(MAX(priv->pending_bytes.load(), 0)) +
           static_cast<size_t>(MAX(priv->pending_requests.load(), 0)) * kRequestCost;
}

size_t tavro_base_connection_get_pending_cost(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return pending_cost(GET_PRIV(conn));
}

gboolean tavro_base_connection_write_full(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, FALSE);
    return pending_cost(GET_PRIV(conn)) >= TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES;
}

// Between half and the limit, both this and write_full return FALSE. A producer that stops at the
// limit and resumes here does not switch on and off with each completed write.
gboolean tavro_base_connection_write_below_half(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, FALSE);
    return pending_cost(GET_PRIV(conn)) <= TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES / 2;
}

// All or nothing: returns 1 when n bytes were copied out and removed, 0 when the buffer cannot
// supply them yet, and -1 for bad arguments. count is written only on success, so after a 0 the
// caller can retry with the same n once more data has come.
int tavro_base_connection_read(TavroBaseConnection *conn, void *dest, int n, int *count)
{
    g_return_val_if_fail(conn != NULL, -1);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    if (!dest || n <= 0) {
        g_warning("%s data %p or size %d invalid", "tavro_base_connection_read", dest, n);
        return -1;
    }
    if (!priv->read_buffer || !tavro_buffer_peek(priv->read_buffer, dest, static_cast<size_t>(n)))
        return 0;
    tavro_buffer_discard(priv->read_buffer, static_cast<size_t>(n));
    if (count)
        *count = n;
    return 1;
}

// Runs once the handle is fully closed; only now may the object that contains it be freed.
static void _base_connection_socket_close_cb(uv_handle_t *handle)
{
    TavroBaseConnection *conn = TAVRO_BASE_CONNECTION(handle->data);
    g_info("%s conn %p ", "_base_connection_socket_close_cb", conn);
    g_object_unref(conn);
}

void tavro_base_connection_set_reading(TavroBaseConnection *conn, gboolean reading)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    // Asking for the state already in force does nothing. As read_paused starts FALSE, a first
    // call with TRUE leaves the start of reading to connect_finish.
    if (priv->destroyed || !priv->handle_open || priv->read_paused == !reading)
        return;
    priv->read_paused = !reading;
    if (reading)
        start_reading(conn, __LINE__);
    else if (priv->use_srt)
        uv_srt_read_stop(&priv->handle.srt);
    else
        uv_read_stop(&priv->handle.stream);
}

// Takes over one reference from the caller, who must not use the object afterwards without
// another. The destroyed flag makes a repeated call return without releasing a second reference.
void tavro_base_connection_destroy(TavroBaseConnection *conn)
{
    g_return_if_fail(conn != NULL);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    g_return_if_fail(priv != NULL);
    g_info("%s %p state %d", "tavro_base_connection_destroy", conn, priv->state);
    if (priv->destroyed)
        return;
    priv->destroyed = 1;
    // Set before closing, because the callback of a cancelled connect still arrives and
    // connect_finish relies on this state to run no hooks.
    priv->state = TAVRO_CONN_STATE_DESTROYED;
    // Without an initialised handle there is no close callback to wait for, so the reference is
    // released at once.
    if (!priv->handle_open) {
        g_object_unref(conn);
        return;
    }
    if (priv->use_srt) {
        uv_srt_read_stop(&priv->handle.srt);
        priv->handle.handle.data = conn;
        uv_srt_close(&priv->handle.srt, _base_connection_socket_close_cb);
        return;
    }
    uv_read_stop(&priv->handle.stream);
    priv->handle.handle.data = conn;
    uv_close(&priv->handle.handle, _base_connection_socket_close_cb);
}

gboolean tavro_base_connection_is_connected(TavroBaseConnection *conn)
{
    if (!conn)
        return FALSE;
    int state = GET_PRIV(conn)->state;
    return state == 2 || state == TAVRO_CONN_STATE_CONNECTED;
}

int tavro_base_connection_get_state(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->state;
}

int tavro_base_connection_get_last_status(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->last_status;
}

int tavro_base_connection_get_local_port(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    if (!priv->handle_open)
        return 0;
    struct sockaddr_storage name;
    int len = sizeof name;
    int rc;
    if (priv->use_srt) {
        g_debug("uv_srt_getsockname conn %p", conn);
        rc = uv_srt_getsockname(&priv->handle.srt, reinterpret_cast<struct sockaddr *>(&name), &len);
    } else {
        rc = uv_tcp_getsockname(&priv->handle.tcp, reinterpret_cast<struct sockaddr *>(&name), &len);
    }
    if (rc != 0)
        return 0;
    // The family decides which structure holds the port, and ntohs converts it from network byte
    // order: bytes 0x1F 0x90 become 8080. Zero is returned above when no port is known.
    if (name.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&name)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in *>(&name)->sin_port);
}

// NULL until open_host has run. The buffer stays owned by the connection and is freed in finalize,
// so callers must not free it or keep it longer.
TavroBuffer *tavro_base_connection_get_read_buffer(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, NULL);
    return GET_PRIV(conn)->read_buffer;
}

TavroMainloop *tavro_base_connection_get_mainloop(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, NULL);
    return GET_PRIV(conn)->mainloop;
}

// A relaxed load is enough for a lone figure. It is a snapshot and may not match a byte count read
// separately.
int tavro_base_connection_get_pending_req_count(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->pending_requests.load(std::memory_order_relaxed);
}

int tavro_base_connection_get_pending_data_count(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->pending_bytes.load(std::memory_order_relaxed);
}

// Asks the transport what it still has queued. pending_bytes can be higher, because it falls only
// when on_write_done runs.
size_t tavro_base_connection_get_uv_pending_data_count(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    TavroBaseConnectionPrivate *priv = GET_PRIV(conn);
    if (!priv->handle_open)
        return 0;
    return priv->use_srt ? uv_srt_get_write_queue_size(&priv->handle.srt)
                         : uv_stream_get_write_queue_size(&priv->handle.stream);
}

guint64 tavro_base_connection_get_total_read_bytes(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->total_read.load(std::memory_order_relaxed);
}

guint64 tavro_base_connection_get_total_write_bytes(TavroBaseConnection *conn)
{
    g_return_val_if_fail(conn != NULL, 0);
    return GET_PRIV(conn)->total_write.load(std::memory_order_relaxed);
}

// Replaces the running total; later reads add to the new value.
void tavro_base_connection_set_total_read_bytes(TavroBaseConnection *conn, guint64 bytes)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->total_read.store(bytes);
}

void tavro_base_connection_set_total_write_bytes(TavroBaseConnection *conn, guint64 bytes)
{
    g_return_if_fail(conn != NULL);
    GET_PRIV(conn)->total_write.store(bytes);
}

void tavro_base_connection_set_trans_type(TavroBaseConnection *conn, TavroTransTypeFunc, int mode,
                                          gpointer user_data)
{
    g_return_if_fail(conn != NULL);
    g_return_if_fail(GET_PRIV(conn)->mainloop != NULL);
    g_info("base connection %p change mode %d user_data %p", conn, mode, user_data);
}
