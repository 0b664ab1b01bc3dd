/* Data proxies: the TCP and UDP sockets behind the guest's proxy
 * connections, on the session's loop. */
#include "tavro-data-proxy-service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <uv.h>

#include <cstring>

#include "tavro-clock.h"
#include "tavro-data-channel.h"
#include "tavro-data-wire.h"
#include "tavro-mainloop.h"
#include "tavro-net-reach.h"
#include "tavro-session.h"

using tavro::data::ProxyHeader;
using tavro::data::kProxyHeaderSize;

namespace {

enum : guint32 { kOpData = 1, kOpStop = 2, kOpAcceptedData = 4 };
constexpr guint32 kMaxPush = 65535;
constexpr int kReceiveBuffer = 10485760;

/* Loop-side state of one record (conn->service). Its handles are touched
 * on the loop thread only; the record's state under the proxy lock. */
struct ProxySocket {
    TavroDataProxyConn *conn = nullptr;
    GWeakRef channel;
    uv_tcp_t tcp = {};
    uv_udp_t udp = {};
    uv_connect_t connect_req = {};
    bool tcp_open = false, udp_open = false;
    bool accepted = false;   /* a connection that arrived at a listening port */
    bool peer = false;       /* a UDP sender at a listening port */
    char *listen_key = nullptr;
    bool addresses_known = false;
    bool refusal_logged = false; /* datagrams to this machine: told once */
    guint32 peer_ip = 0, peer_port = 0, local_ip = 0, local_port = 0;
    int close_timer = -1;
    guint64 in_packets = 0, in_bytes = 0, out_packets = 0, out_bytes = 0;
    gint64 last_activity = 0;
};

void socket_free(gpointer data)
{
    auto *s = static_cast<ProxySocket *>(data);
    g_weak_ref_clear(&s->channel);
    g_free(s->listen_key);
    delete s;
}

ProxySocket *socket_of(TavroDataProxyConn *conn)
{
    if (!conn->service) {
        auto *s = new ProxySocket();
        s->conn = conn;
        g_weak_ref_init(&s->channel, conn->channel);
        conn->service = s;
        conn->service_free = socket_free;
    }
    return static_cast<ProxySocket *>(conn->service);
}

TavroMainloop *loop_of(TavroDataProxyConn *conn)
{
    return conn->session ? tavro_session_get_mainloop(conn->session) : NULL;
}

struct Lock {
    explicit Lock(TavroDataProxyConn *conn) : session(conn->session) { tavro_session_proxy_lock(session); }
    ~Lock() { tavro_session_proxy_unlock(session); }
    TavroSession *session;
};

/* The record's busy count covers each posted job until its destroy step,
 * each handle from its init to its close completion and the close timer:
 * the table frees a record only when nothing on the loop can touch it. */
void release(TavroDataProxyConn *conn)
{
    Lock lock(conn);
    conn->busy--;
}

void hold(TavroDataProxyConn *conn)
{
    Lock lock(conn);
    conn->busy++;
}

struct Job {
    TavroDataProxyConn *conn;
    TavroJobFunc func;
    gpointer data;
    GDestroyNotify destroy;
};

void job_run(gpointer data)
{
    auto *job = static_cast<Job *>(data);
    job->func(job->data);
}

void job_done(gpointer data)
{
    auto *job = static_cast<Job *>(data);
    if (job->destroy)
        job->destroy(job->data);
    release(job->conn);
    delete job;
}

/* Posts func(data, or the record) to the loop; the proxy lock is held. */
void post(TavroDataProxyConn *conn, TavroJobFunc func, gpointer data = NULL, GDestroyNotify destroy = NULL)
{
    TavroMainloop *loop = loop_of(conn);
    if (!loop) {
        if (destroy)
            destroy(data);
        return;
    }
    socket_of(conn);
    conn->busy++;
    tavro_mainloop_post_job(loop, job_run, new Job{conn, func, data ? data : conn, destroy}, job_done);
}

/* Forgets the guest bytes still queued (proxy lock held). */
void drop_queue(TavroDataProxyConn *conn)
{
    if (!conn->send_queue)
        return;
    while (GBytes *bytes = static_cast<GBytes *>(g_queue_pop_head(conn->send_queue))) {
        conn->queued_bytes -= MIN(conn->queued_bytes, g_bytes_get_size(bytes));
        g_bytes_unref(bytes);
    }
}

/* Close completion of a handle that needs no more than its release. */
void handle_released_cb(uv_handle_t *handle)
{
    release(static_cast<TavroDataProxyConn *>(handle->data));
}

gint64 now_ms()
{
    return tavro_monotonic_time() / 1000;
}

void set_closed(TavroDataProxyConn *conn)
{
    Lock lock(conn);
    conn->state = TAVRO_PROXY_STATE_CLOSED;
    conn->stop_time_ms = now_ms();
}

sockaddr_in ipv4(guint32 address, guint32 port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

void split(const sockaddr *addr, guint32 *ip, guint32 *port)
{
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    *ip = in->sin_family == AF_INET ? ntohl(in->sin_addr.s_addr) : 0;
    *port = in->sin_family == AF_INET ? ntohs(in->sin_port) : 0;
}

/* Sends the data to the guest as type-50 messages of at most one piece. */
void send_pieces(ProxySocket *s, const ProxyHeader &base, const guint8 *data, size_t length)
{
    TavroDataChannel *channel = static_cast<TavroDataChannel *>(g_weak_ref_get(&s->channel));
    if (!channel)
        return;
    guint8 message[kProxyHeaderSize + TAVRO_PROXY_PIECE];
    for (size_t off = 0; off < length; off += TAVRO_PROXY_PIECE) {
        size_t n = MIN(length - off, static_cast<size_t>(TAVRO_PROXY_PIECE));
        ProxyHeader h = base;
        h.data_length = static_cast<uint32_t>(n);
        tavro::data::write_proxy_header(message, h);
        memcpy(message + kProxyHeaderSize, data + off, n);
        tavro_send_data_to_vm(channel, message, static_cast<int>(kProxyHeaderSize + n), tavro::data::kTypeProxyAck);
    }
    g_object_unref(channel);
}

void send_header(ProxySocket *s, const ProxyHeader &h, guint32 type)
{
    TavroDataChannel *channel = static_cast<TavroDataChannel *>(g_weak_ref_get(&s->channel));
    if (!channel)
        return;
    guint8 record[kProxyHeaderSize];
    tavro::data::write_proxy_header(record, h);
    tavro_send_data_to_vm(channel, record, sizeof record, static_cast<int>(type));
    g_object_unref(channel);
}

/* Tells the guest its TCP connection is gone (header only). */
void send_stop(TavroDataProxyConn *conn)
{
    ProxyHeader stop;
    stop.connection_id = conn->connection_id;
    stop.operation = kOpStop;
    stop.protocol = TAVRO_PROXY_PROTOCOL_TCP;
    stop.address = conn->address;
    stop.port = conn->port;
    send_header(socket_of(conn), stop, tavro::data::kTypeProxyAck);
}

void alloc_cb(uv_handle_t *, size_t suggested, uv_buf_t *buf)
{
    buf->base = static_cast<char *>(g_malloc(suggested));
    buf->len = suggested;
}

/* ---- TCP ----------------------------------------------------------------- */

void tcp_close_cb(uv_handle_t *handle)
{
    auto *conn = static_cast<TavroDataProxyConn *>(handle->data);
    ProxySocket *s = socket_of(conn);
    g_info("[tcp-proxy] closed connection_id: %d, out_packet_total: %d, out_data_size_total: %d. in_packet_total: "
           "%d, in_data_size_total: %d",
           static_cast<int>(conn->connection_id), static_cast<int>(s->out_packets), static_cast<int>(s->out_bytes),
           static_cast<int>(s->in_packets), static_cast<int>(s->in_bytes));
    set_closed(conn);
    release(conn);
}

void tcp_close_handle(ProxySocket *s)
{
    if (!s->tcp_open)
        return;
    s->tcp_open = false;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&s->tcp));
    uv_close(reinterpret_cast<uv_handle_t *>(&s->tcp), tcp_close_cb);
}

void tcp_read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *conn = static_cast<TavroDataProxyConn *>(stream->data);
    ProxySocket *s = socket_of(conn);
    if (nread < 0) {
        g_info("[tcp-proxy] Read error %s", uv_err_name(static_cast<int>(nread)));
        send_stop(conn);
        tcp_close_handle(s);
    } else if (nread > 0) {
        if (!s->addresses_known) {
            sockaddr_storage peer = {}, local = {};
            int len = sizeof peer;
            uv_tcp_getpeername(&s->tcp, reinterpret_cast<sockaddr *>(&peer), &len);
            len = sizeof local;
            uv_tcp_getsockname(&s->tcp, reinterpret_cast<sockaddr *>(&local), &len);
            split(reinterpret_cast<sockaddr *>(&peer), &s->peer_ip, &s->peer_port);
            split(reinterpret_cast<sockaddr *>(&local), &s->local_ip, &s->local_port);
            s->addresses_known = true;
        }
        ProxyHeader h;
        h.connection_id = conn->connection_id;
        h.operation = s->accepted ? kOpAcceptedData : kOpData;
        h.protocol = TAVRO_PROXY_PROTOCOL_TCP;
        h.address = s->peer_ip;
        h.port = s->peer_port;
        h.source_ip = s->local_ip;
        h.source_port = s->local_port;
        send_pieces(s, h, reinterpret_cast<const guint8 *>(buf->base), static_cast<size_t>(nread));
        s->in_bytes += static_cast<guint64>(nread);
        s->in_packets++;
    }
    g_free(buf->base);
}

struct Write {
    uv_write_t req;
    GBytes *bytes;
    TavroDataProxyConn *conn;
};

void tcp_write_cb(uv_write_t *req, int status)
{
    auto *w = reinterpret_cast<Write *>(req);
    ProxySocket *s = socket_of(w->conn);
    g_debug("[tcp-proxy] done_write");
    const gsize size = g_bytes_get_size(w->bytes);
    if (status == 0) {
        s->out_packets++;
        s->out_bytes += size;
    }
    {
        Lock lock(w->conn);
        w->conn->queued_bytes -= MIN(w->conn->queued_bytes, size);
    }
    g_bytes_unref(w->bytes);
    delete w;
}

void tcp_flush_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    GQueue items = G_QUEUE_INIT;
    {
        Lock lock(conn);
        if (conn->state == TAVRO_PROXY_STATE_CONNECT_FAILED || conn->state == TAVRO_PROXY_STATE_CLOSED)
            return;
        if (conn->state != TAVRO_PROXY_STATE_CONNECTED || !s->tcp_open) {
            g_info("[tcp-proxy] socket_state %d, wait a min", conn->state);
            return;
        }
        while (conn->send_queue && !g_queue_is_empty(conn->send_queue))
            g_queue_push_tail(&items, g_queue_pop_head(conn->send_queue));
    }
    while (GBytes *bytes = static_cast<GBytes *>(g_queue_pop_head(&items))) {
        auto *w = new Write{{}, bytes, conn};
        gsize size = 0;
        const void *p = g_bytes_get_data(bytes, &size);
        uv_buf_t b = uv_buf_init(static_cast<char *>(const_cast<void *>(p)), static_cast<unsigned>(size));
        if (uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&s->tcp), &b, 1, tcp_write_cb) != 0) {
            {
                Lock lock(conn);
                conn->queued_bytes -= MIN(conn->queued_bytes, size);
            }
            g_bytes_unref(bytes);
            delete w;
        }
    }
}

void tcp_connect_cb(uv_connect_t *req, int status)
{
    auto *conn = static_cast<TavroDataProxyConn *>(req->data);
    ProxySocket *s = socket_of(conn);
    if (status < 0) {
        g_warning("[tcp-proxy] connect error %s", uv_err_name(status));
        {
            Lock lock(conn);
            conn->state = TAVRO_PROXY_STATE_CONNECT_FAILED;
            drop_queue(conn); /* never sent */
        }
        /* The handle goes; the record keeps state 4. A connect cancelled
         * because the loop is closing finds the handle closed already. */
        s->tcp_open = false;
        if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&s->tcp)))
            uv_close(reinterpret_cast<uv_handle_t *>(&s->tcp), handle_released_cb);
        return;
    }
    uv_read_start(reinterpret_cast<uv_stream_t *>(&s->tcp), alloc_cb, tcp_read_cb);
    int size = kReceiveBuffer;
    uv_recv_buffer_size(reinterpret_cast<uv_handle_t *>(&s->tcp), &size);
    {
        Lock lock(conn);
        conn->state = TAVRO_PROXY_STATE_CONNECTED;
    }
    tcp_flush_job(conn);
}

void tcp_connect_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    sockaddr_in addr = ipv4(conn->address, conn->port);
    char dotted[INET_ADDRSTRLEN] = "";
    uv_ip4_name(&addr, dotted, sizeof dotted);
    if (tavro_destination_is_loopback(reinterpret_cast<sockaddr *>(&addr))) {
        /* The guest reaches nothing on this machine: it fares as a refused
         * connect does. */
        g_warning("[tcp-proxy] connection_id: %u connection to %s:%u refused: the address is on this machine",
                  conn->connection_id, dotted, conn->port);
        Lock lock(conn);
        conn->state = TAVRO_PROXY_STATE_CONNECT_FAILED;
        drop_queue(conn);
        return;
    }
    uv_loop_t *loop = tavro_mainloop_get_uv_loop(loop_of(conn));
    uv_tcp_init(loop, &s->tcp);
    hold(conn);
    s->tcp.data = conn;
    s->tcp_open = true;
    uv_tcp_keepalive(&s->tcp, 1, 30);
    uv_tcp_nodelay(&s->tcp, 1);
    g_info("[tcp-proxy] connection_id: %u connect to %s:%u", conn->connection_id, dotted, conn->port);
    {
        Lock lock(conn);
        conn->state = TAVRO_PROXY_STATE_CONNECTING;
    }
    s->connect_req.data = conn;
    int err = uv_tcp_connect(&s->connect_req, &s->tcp, reinterpret_cast<sockaddr *>(&addr), tcp_connect_cb);
    if (err) {
        g_warning("[tcp-proxy] connect error %s", uv_err_name(err));
        {
            Lock lock(conn);
            conn->state = TAVRO_PROXY_STATE_CONNECT_FAILED;
            drop_queue(conn);
        }
        s->tcp_open = false;
        uv_close(reinterpret_cast<uv_handle_t *>(&s->tcp), handle_released_cb);
    }
}

void tcp_accept_cb(uv_stream_t *server, int status)
{
    auto *listener = static_cast<TavroDataProxyConn *>(server->data);
    if (status < 0) {
        g_warning("[tcp-proxy] accept error %s", uv_err_name(status));
        return;
    }
    TavroSession *session = listener->session;
    int id = tavro_session_new_proxy_id(session);
    TavroDataProxyConn *conn = NULL;
    {
        Lock lock(listener);
        g_autofree char *key = tavro_data_proxy_make_key(static_cast<guint32>(id), 0, 0, 0, TAVRO_PROXY_PROTOCOL_TCP);
        conn = static_cast<TavroDataProxyConn *>(tavro_session_proxy_table_lookup(session, key));
        if (!conn && !tavro_session_proxy_make_room(session, static_cast<guint32>(id))) {
            /* No record for it: taken and closed at once. */
            auto *refused = new uv_tcp_t();
            uv_tcp_init(server->loop, refused);
            if (uv_accept(server, reinterpret_cast<uv_stream_t *>(refused)) != 0)
                g_debug("[tcp-proxy] refused connection was gone");
            uv_close(reinterpret_cast<uv_handle_t *>(refused),
                     [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
            return;
        }
        if (!conn) {
            conn = tavro_data_proxy_conn_new();
            conn->key = g_strdup(key);
            conn->connection_id = static_cast<guint32>(id);
            conn->protocol = TAVRO_PROXY_PROTOCOL_TCP;
            conn->operation = kOpData;
            conn->address = listener->address;
            conn->port = listener->port;
            conn->source_ip = listener->source_ip;
            conn->source_port = listener->source_port;
            conn->session = session;
            conn->channel = listener->channel;
            conn->send_queue = g_queue_new();
            g_hash_table_replace(tavro_session_get_proxy_table(session), g_strdup(key), conn);
        }
        socket_of(conn)->accepted = true;
    }
    ProxySocket *s = socket_of(conn);
    uv_tcp_init(server->loop, &s->tcp);
    hold(conn);
    s->tcp.data = conn;
    s->tcp_open = true;
    if (uv_accept(server, reinterpret_cast<uv_stream_t *>(&s->tcp)) != 0) {
        g_warning("[tcp-proxy] accept of connection_id %d failed", id);
        tcp_close_handle(s);
        return;
    }
    uv_tcp_nodelay(&s->tcp, 1);
    {
        Lock lock(conn);
        conn->state = TAVRO_PROXY_STATE_CONNECTED;
    }
    g_info("[tcp-proxy] accepted connection_id: %d at port %u", id, listener->source_port);
    uv_read_start(reinterpret_cast<uv_stream_t *>(&s->tcp), alloc_cb, tcp_read_cb);
    tcp_flush_job(conn);
}

void tcp_listen_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    uv_tcp_init(tavro_mainloop_get_uv_loop(loop_of(conn)), &s->tcp);
    hold(conn);
    s->tcp.data = conn;
    s->tcp_open = true;
    uv_tcp_nodelay(&s->tcp, 1);
    sockaddr_in addr = ipv4(INADDR_LOOPBACK, conn->source_port);
    int err = uv_tcp_bind(&s->tcp, reinterpret_cast<sockaddr *>(&addr), 0);
    if (!err)
        err = uv_listen(reinterpret_cast<uv_stream_t *>(&s->tcp), 128, tcp_accept_cb);
    if (err)
        g_warning("[tcp-proxy] tcp_proxy_listen_func listen failed (error:%d %d)", err,
                  static_cast<int>(conn->source_port));
    else
        g_info("[tcp-proxy] tcp_proxy_listen_func listen on 127.0.0.1:%u", conn->source_port);
}

gboolean tcp_close_tick(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    int state;
    {
        Lock lock(conn);
        state = conn->state;
    }
    if (state < TAVRO_PROXY_STATE_CONNECTED)
        return G_SOURCE_CONTINUE;
    if (state != TAVRO_PROXY_STATE_CONNECT_FAILED && state != TAVRO_PROXY_STATE_CLOSED)
        tcp_close_handle(s);
    set_closed(conn);
    tavro_timeout_remove(loop_of(conn), s->close_timer);
    s->close_timer = -1;
    release(conn);
    return G_SOURCE_REMOVE;
}

void tcp_close_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    if (s->close_timer < 0) {
        hold(conn);
        s->close_timer = tavro_timeout_add(loop_of(conn), 0, 100, tcp_close_tick, conn, NULL);
    }
}

/* ---- UDP ----------------------------------------------------------------- */

void udp_close_cb(uv_handle_t *handle)
{
    g_info("[forward-proxy] udp close");
    set_closed(static_cast<TavroDataProxyConn *>(handle->data));
    release(static_cast<TavroDataProxyConn *>(handle->data));
}

void udp_recv_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *from, unsigned)
{
    auto *conn = static_cast<TavroDataProxyConn *>(handle->data);
    ProxySocket *s = socket_of(conn);
    if (nread < 0) {
        g_warning("[udp-proxy] error nread < 0 (%s)", uv_err_name(static_cast<int>(nread)));
    } else if (nread > 0 && from) {
        guint32 ip = 0, port = 0;
        split(from, &ip, &port);
        TavroDataProxyConn *target = conn;
        gboolean announce = FALSE;
        int state;
        {
            Lock lock(conn);
            state = conn->state;
        }
        if (state == TAVRO_PROXY_STATE_LISTENING) {
            Lock lock(conn);
            target = static_cast<TavroDataProxyConn *>(tavro_session_proxy_table_find(
                conn->session, conn->connection_id, conn->source_port, ip, port, TAVRO_PROXY_PROTOCOL_UDP));
            if (!target && !tavro_session_proxy_make_room(conn->session, conn->connection_id)) {
                g_free(buf->base);
                return;
            }
            if (!target) {
                target = tavro_data_proxy_conn_new();
                target->key = tavro_data_proxy_make_key(conn->connection_id, conn->source_port, ip, port,
                                                        TAVRO_PROXY_PROTOCOL_UDP);
                target->connection_id = conn->connection_id;
                target->protocol = TAVRO_PROXY_PROTOCOL_UDP;
                target->operation = kOpData;
                target->address = ip;
                target->port = port;
                target->source_ip = conn->source_ip;
                target->source_port = conn->source_port;
                target->session = conn->session;
                target->channel = conn->channel;
                target->send_queue = g_queue_new();
                ProxySocket *ps = socket_of(target);
                ps->peer = true;
                ps->listen_key = g_strdup(conn->key);
                g_hash_table_replace(tavro_session_get_proxy_table(conn->session), g_strdup(target->key), target);
                announce = TRUE;
            }
        } else if (ip != conn->address || port != conn->port) {
            g_debug("[udp-proxy] connection_id %u: datagram from %u.%u.%u.%u:%u is not its peer, dropped",
                    conn->connection_id, ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port);
            g_free(buf->base);
            return;
        }
        ProxyHeader h;
        h.connection_id = conn->connection_id;
        h.protocol = TAVRO_PROXY_PROTOCOL_UDP;
        h.address = ip;
        h.port = port;
        h.source_ip = conn->source_ip;
        h.source_port = conn->source_port;
        if (announce) {
            h.operation = kOpData;
            send_header(s, h, tavro::data::kTypeProxyStart);
        }
        h.operation = (state == TAVRO_PROXY_STATE_LISTENING || socket_of(target)->peer) ? kOpAcceptedData : kOpData;
        send_pieces(s, h, reinterpret_cast<const guint8 *>(buf->base), static_cast<size_t>(nread));
        ProxySocket *ts = socket_of(target);
        ts->in_packets++;
        ts->in_bytes += static_cast<guint64>(nread);
        s->last_activity = ts->last_activity = now_ms();
    }
    g_free(buf->base);
}

void udp_bind(TavroDataProxyConn *conn, guint32 address, guint32 port)
{
    ProxySocket *s = socket_of(conn);
    uv_udp_init(tavro_mainloop_get_uv_loop(loop_of(conn)), &s->udp);
    hold(conn);
    s->udp.data = conn;
    s->udp_open = true;
    sockaddr_in addr = ipv4(address, port);
    int err = uv_udp_bind(&s->udp, reinterpret_cast<sockaddr *>(&addr), UV_UDP_REUSEADDR);
    if (!err)
        err = uv_udp_recv_start(&s->udp, alloc_cb, udp_recv_cb);
    if (err)
        g_warning("[udp-proxy] connection_id %u bind port %u failed: %s", conn->connection_id, port, uv_err_name(err));
    s->last_activity = now_ms();
}

void udp_open_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    guint32 port = conn->source_port;
    if (port == 0 || port == 0xFFFFFFFFu)
        port = TAVRO_PROXY_UDP_DEFAULT_PORT;
    udp_bind(conn, INADDR_ANY, port);
}

void udp_listen_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    udp_bind(conn, INADDR_LOOPBACK, conn->source_port);
}

struct Datagram {
    uv_udp_send_t req;
    TavroDataProxyConn *conn;
    GBytes *bytes;
    bool in_flight; /* handed to libuv: its completion frees it */
};

void datagram_free(gpointer data)
{
    auto *d = static_cast<Datagram *>(data);
    g_bytes_unref(d->bytes);
    delete d;
}

/* The job's destroy step: the datagram has left the record's count,
 * handed to the socket or dropped. */
void datagram_release(gpointer data)
{
    auto *d = static_cast<Datagram *>(data);
    {
        Lock lock(d->conn);
        d->conn->queued_bytes -= MIN(d->conn->queued_bytes, g_bytes_get_size(d->bytes));
    }
    if (!d->in_flight)
        datagram_free(data);
}

void udp_sent_cb(uv_udp_send_t *req, int status)
{
    if (status < 0)
        g_warning("[udp-proxy] send error %s", uv_err_name(status));
    datagram_free(req);
}

void udp_send_job(gpointer data)
{
    auto *d = static_cast<Datagram *>(data);
    TavroDataProxyConn *conn = d->conn;
    ProxySocket *s = socket_of(conn);
    ProxySocket *from = s;
    if (s->peer) {
        Lock lock(conn);
        auto *listener =
            static_cast<TavroDataProxyConn *>(tavro_session_proxy_table_lookup(conn->session, s->listen_key));
        from = listener && listener->service ? static_cast<ProxySocket *>(listener->service) : NULL;
    }
    if (!from || !from->udp_open) {
        g_warning("[udp-proxy] connection_id %u has no socket, datagram dropped", conn->connection_id);
        return;
    }
    sockaddr_in to = ipv4(conn->address, conn->port);
    /* A sender at a listening port is a local program answered at the
     * address its datagram came from; every other destination is the
     * guest's, and this machine is not one. */
    if (!s->peer && tavro_destination_is_loopback(reinterpret_cast<sockaddr *>(&to))) {
        if (!s->refusal_logged) {
            char dotted[INET_ADDRSTRLEN] = "";
            uv_ip4_name(&to, dotted, sizeof dotted);
            g_warning("[udp-proxy] connection_id %u: datagrams to %s:%u dropped: the address is on this machine",
                      conn->connection_id, dotted, conn->port);
            s->refusal_logged = true;
        }
        return;
    }
    gsize size = 0;
    const void *p = g_bytes_get_data(d->bytes, &size);
    uv_buf_t b = uv_buf_init(static_cast<char *>(const_cast<void *>(p)), static_cast<unsigned>(size));
    s->out_packets++;
    s->out_bytes += size;
    s->last_activity = now_ms();
    d->in_flight = uv_udp_send(&d->req, &from->udp, &b, 1, reinterpret_cast<sockaddr *>(&to), udp_sent_cb) == 0;
}

void udp_close_job(gpointer data)
{
    auto *conn = static_cast<TavroDataProxyConn *>(data);
    ProxySocket *s = socket_of(conn);
    if (s->udp_open) {
        s->udp_open = false;
        uv_udp_recv_stop(&s->udp);
        uv_close(reinterpret_cast<uv_handle_t *>(&s->udp), udp_close_cb);
    } else {
        set_closed(conn);
    }
}

/* The data of a push message, or NULL (logged) when refused. */
GBytes *push_bytes(const guint8 *message, guint32 size, guint32 max, const char *what)
{
    ProxyHeader h;
    if (!tavro::data::read_proxy_header(message, size, &h) || h.data_length > size - kProxyHeaderSize)
        return NULL;
    if (h.data_length == 0 || h.data_length > max) {
        g_warning("[%s] DO'T push into asyncqueue size: %d, return", what, static_cast<int>(h.data_length));
        return NULL;
    }
    return g_bytes_new(message + kProxyHeaderSize, h.data_length);
}

} // namespace

void tcp_proxy_connect(TavroDataProxyConn *conn)
{
    post(conn, tcp_connect_job);
}

void tcp_proxy_listen(TavroDataProxyConn *conn)
{
    post(conn, tcp_listen_job);
}

void tcp_proxy_push_data(TavroDataProxyConn *conn, const guint8 *message, guint32 size)
{
    /* The refusal text keeps its historic tag. */
    GBytes *bytes = push_bytes(message, size, kMaxPush, "tcp-proyx");
    if (!bytes)
        return;
    const gsize n = g_bytes_get_size(bytes);
    if (conn->overflowed) {
        g_bytes_unref(bytes);
        return;
    }
    if (n > TAVRO_PROXY_MAX_QUEUED_BYTES - MIN(conn->queued_bytes, TAVRO_PROXY_MAX_QUEUED_BYTES)) {
        g_warning("[tcp-proxy] connection_id %u: %zu bytes wait for its socket, the most one connection may hold: "
                  "connection stopped",
                  conn->connection_id, conn->queued_bytes);
        g_bytes_unref(bytes);
        conn->overflowed = TRUE;
        drop_queue(conn);
        send_stop(conn);
        post(conn, tcp_close_job);
        return;
    }
    if (!conn->send_queue)
        conn->send_queue = g_queue_new();
    conn->queued_bytes += n;
    g_queue_push_tail(conn->send_queue, bytes);
    post(conn, tcp_flush_job);
}

void tcp_proxy_close(TavroDataProxyConn *conn)
{
    g_info("[tcp-proxy]-3 stop fc_key: %s, src_port: %d, port: %d", conn->key, static_cast<int>(conn->source_port),
           static_cast<int>(conn->port));
    post(conn, tcp_close_job);
}

void udp_proxy_open(TavroDataProxyConn *conn)
{
    post(conn, udp_open_job);
}

void udp_proxy_listen(TavroDataProxyConn *conn)
{
    post(conn, udp_listen_job);
}

void udp_proxy_push_data(TavroDataProxyConn *conn, const guint8 *message, guint32 size)
{
    GBytes *bytes = push_bytes(message, size, G_MAXUINT32, "udp-proxy");
    if (!bytes)
        return;
    const gsize n = g_bytes_get_size(bytes);
    if (n > TAVRO_PROXY_MAX_QUEUED_BYTES - MIN(conn->queued_bytes, TAVRO_PROXY_MAX_QUEUED_BYTES)) {
        if (!conn->overflowed)
            g_warning("[udp-proxy] connection_id %u: %zu bytes wait for its socket, the most one connection may "
                      "hold: datagrams dropped",
                      conn->connection_id, conn->queued_bytes);
        conn->overflowed = TRUE;
        g_bytes_unref(bytes);
        return;
    }
    conn->queued_bytes += n;
    post(conn, udp_send_job, new Datagram{{}, conn, bytes, false}, datagram_release);
}

void udp_proxy_close(TavroDataProxyConn *conn)
{
    post(conn, udp_close_job);
}

const TavroDataProxyOps *tavro_data_proxy_service_ops(void)
{
    static const TavroDataProxyOps ops = {
        tcp_proxy_listen,    udp_proxy_listen,    tcp_proxy_connect, udp_proxy_open,
        tcp_proxy_push_data, udp_proxy_push_data, tcp_proxy_close,   udp_proxy_close,
    };
    return &ops;
}
