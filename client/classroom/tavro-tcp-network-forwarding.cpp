/*
 * Carries framed messages over libuv TCP sockets, for listeners, accepted clients and outgoing
 * connections. Received bytes go through tcp_alloc_cb and tcp_read_cb into the connection's
 * buffer, and run_reader hands whole frames to data_cb; a sent message is one libuv write that
 * ends in write_cb. The libuv callbacks call class hooks, which in turn call the owner's
 * callbacks. Accepted clients share their listener's budget, which limits buffer growth in total
 * and for one peer address. Socket work belongs on the loop's thread, and a pending close keeps
 * the object alive until its close callback.
 */
#include "tavro-tcp-network-forwarding.h"

#include <cstring>

#include "tavro-net-address.h"
#include "tavro-network-forwarding-priv.h"

using tavro::classroom::TcpFrameReader;

struct _TavroTcpNetworkForwarding {
    TavroBaseNetworkForwarding parent_instance;
};

G_DEFINE_TYPE(TavroTcpNetworkForwarding, tavro_tcp_network_forwarding,
              TAVRO_TYPE_BASE_NETWORK_FORWARDING)

bool TavroRecvBudget::change(const std::string &peer, size_t old_charge, size_t new_charge, size_t *held_out)
{
    // Replaces one connection's old charge by a new one, under the lock so that check and update
    // are one step. old_charge must be what was granted before, or the unsigned subtractions wrap.
    // With a limit of 100, a peer limit of 60, 70 held and 20 of it by this peer, going from 10 to
    // 30 gives 60 + 30 = 90 in total and 10 + 30 = 40 for the peer: granted.
    std::lock_guard<std::mutex> guard(lock_);
    size_t &mine = by_peer_[peer];
    const size_t others = held_ - old_charge, peer_others = mine - old_charge;
    // Only growth can be refused; giving room back succeeds even when a limit is already reached.
    // On refusal held_out gets the figure for the limit that was hit, the total being tested
    // first.
    if (new_charge > old_charge && (others + new_charge > limit_ || peer_others + new_charge > peer_limit_)) {
        *held_out = others + new_charge > limit_ ? others : peer_others;
        // The lookup above creates an entry for an unknown peer. Dropping it at zero keeps the
        // table down to peers that hold something.
        if (mine == 0)
            by_peer_.erase(peer);
        return false;
    }
    held_ = others + new_charge;
    mine = peer_others + new_charge;
    if (mine == 0)
        by_peer_.erase(peer);
    return true;
}

void TavroRecvBudget::release(const std::string &peer, size_t charge)
{
    size_t unused = 0;
    // A change to 0 is never growth, so it cannot be refused and the result needs no check.
    change(peer, charge, 0, &unused);
}

size_t TavroRecvBudget::held() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
}

namespace {

constexpr size_t kRecvIdle = TAVRO_TCP_RECV_IDLE_BYTES;
constexpr unsigned kKeepAliveSeconds = 10;
constexpr int kBacklog = 128;

TavroBaseNetworkForwarding *of(uv_handle_t *handle)
{
    return TAVRO_BASE_NETWORK_FORWARDING(handle->data);
}

void stop_reading(TavroForwardingPriv *priv)
{
    // Before uv_tcp_init the handle holds nothing libuv knows, and a closing handle has already
    // stopped reading; both are skipped, so callers need not check first.
    if (priv->handle_ready && !uv_is_closing(&priv->sock.handle))
        uv_read_stop(reinterpret_cast<uv_stream_t *>(&priv->sock.tcp));
}

/* What a receive buffer of a capacity counts against its listener. */
size_t charge_of(size_t capacity)
{
    // The idle size is free of charge: a buffer 5000 bytes above it is charged 5000, one at or
    // below it 0. A quiet client therefore uses up none of the budget.
    return capacity > kRecvIdle ? capacity - kRecvIdle : 0;
}

/* Moves the unread bytes into a new buffer of the capacity; false (and
 * nothing changed) when an accepted client's budget cannot take it. */
bool resize_recv_buffer(TavroForwardingPriv *priv, size_t capacity)
{
    TavroBuffer *old = priv->recv_buffer;
    const size_t unread = tavro_buffer_get_data_size(old);
    TavroRecvShare &share = priv->recv_share;
    const size_t charge = charge_of(capacity);
    size_t others = 0;
    // The charge is settled before anything is allocated, so a refusal leaves buffer and charge as
    // they were. A connection without a budget is not limited here.
    if (share.budget && !share.budget->change(share.peer, share.charged, charge, &others)) {
        g_warning("[eclassrooms] conn %u from %s: a frame needs %zu bytes buffered, others hold %zu of what "
                  "the listener's clients may: dropped",
                  priv->conn_id, share.peer.c_str(), capacity, others);
        return false;
    }
    // Must match what the budget granted, since it is the old charge of the next change.
    share.charged = charge;
    TavroBuffer *grown = tavro_buffer_new(capacity);
    memcpy(tavro_buffer_get_write_ptr(grown), tavro_buffer_get_read_ptr(old), unread);
    tavro_buffer_commit(grown, unread);
    tavro_buffer_free(old);
    // The old buffer is gone: pointers into it, and copies of recv_buffer taken before the call,
    // are no longer valid.
    priv->recv_buffer = grown;
    return true;
}

/* Room for the next socket read: the rest of the part being read (the
 * whole body of a long frame at once), and at least one idle buffer's
 * worth. False when the frame does not fit the listener's budget. */
bool make_room(TavroForwardingPriv *priv)
{
    TavroBuffer *buffer = priv->recv_buffer;
    const size_t unread = tavro_buffer_get_data_size(buffer);
    const size_t part = priv->reader ? priv->reader->part_size() : 0;
    const size_t rest = part > unread ? part - unread : 0;
    // If the idle size were 100, a 1000-byte body with 30 bytes already buffered would give a rest
    // of 970, so 970 is wanted and a new buffer gets 30 + 970 = 1000. While a header is awaited
    // the rest is at most 8 bytes, and the idle size is wanted instead.
    const size_t want = rest > kRecvIdle ? rest : kRecvIdle;
    if (tavro_buffer_get_free_size(buffer) >= want)
        return true;
    if (buffer->capacity >= unread + want)
        return tavro_buffer_reserve(buffer, want); /* moving the unread bytes to the front is enough */
    return resize_recv_buffer(priv, unread + want);
}

/* Once a long frame has been handed on, its room goes back. */
void shrink_recv_buffer(TavroForwardingPriv *priv)
{
    TavroBuffer *buffer = priv->recv_buffer;
    if (buffer == nullptr || buffer->capacity <= kRecvIdle)
        return;
    const size_t unread = tavro_buffer_get_data_size(buffer);
    const size_t part = priv->reader ? priv->reader->part_size() : 0;
    // The unread bytes must fit the smaller buffer, and the next part must not need a large one,
    // or the following read would grow it again. Asking for half the idle size leaves a margin.
    // The smaller charge is 0, which the budget does not refuse.
    if (unread <= kRecvIdle / 2 && part <= kRecvIdle / 2)
        resize_recv_buffer(priv, kRecvIdle);
}

/* Runs the framing reader over what is buffered. */
void run_reader(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (!priv->reader || priv->recv_buffer == nullptr)
        return;
    // Serves as the on_data hook and is also called once the reader has been started. The state is
    // asked again before each header and body, so when a data_cb takes the connection out of
    // READY, the frames behind it stay undelivered.
    bool ended = priv->reader->run(
        priv->recv_buffer,
        [priv] { return priv->state.load() == FORWARD_SOCKET_STATE_READY; },
        [priv](const uint8_t *body, size_t size) {
            if (priv->data_cb != nullptr)
                priv->data_cb(priv->user_data, priv->conn_id, size, body);
        });
    // Set for a framing failure only, and only once. Reading is stopped first, so libuv cannot
    // report an end of its own afterwards and the owner hears of one end.
    if (ended) {
        stop_reading(priv);
        if (priv->read_ended_cb != nullptr)
            priv->read_ended_cb(priv->user_data, forwarding);
        return;
    }
    // Only after run has returned: the bodies it delivers point into the buffer that may be
    // replaced here.
    shrink_recv_buffer(priv);
}

void tcp_on_connected(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // The owner is told of the connection before the reader starts, so connected_cb comes before
    // the first message.
    if (priv->connected_cb != nullptr)
        priv->connected_cb(priv->user_data, forwarding);
    if (priv->reader) {
        priv->reader->start();
        run_reader(forwarding);
    }
}

void tcp_on_read_end(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (priv->read_ended_cb != nullptr)
        priv->read_ended_cb(priv->user_data, forwarding);
}

void tcp_on_connect_failed(TavroBaseNetworkForwarding *forwarding, int status)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (priv->connect_failed_cb != nullptr)
        priv->connect_failed_cb(priv->user_data, forwarding, status);
}

void tcp_on_write_done(TavroBaseNetworkForwarding *forwarding, gsize size)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // The size counts the frame header too: a payload of 10 bytes is reported as 18.
    if (priv->write_done_cb != nullptr)
        priv->write_done_cb(priv->user_data, forwarding, size);
}

void tcp_on_closed(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    g_info("[eclassrooms] %s %d conn id: %d", "tavro_tcp_network_forwarding_on_closed", __LINE__,
           priv->conn_id);
    if (priv->closed_cb != nullptr)
        priv->closed_cb(priv->user_data, forwarding);
}

void tcp_on_new_client(TavroBaseNetworkForwarding *listener, TavroBaseNetworkForwarding *client)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(listener);
    if (priv->new_client_cb == nullptr) {
        /* Nobody would own the client: close it. */
        g_warning("[eclassrooms] new client %d has no owner, closed",
                  tavro_forwarding_priv(client)->conn_id);
        tavro_base_network_forwarding_close_tcp(client);
        return;
    }
    // The client's first reference passes to the owner here, to be given up later through
    // tavro_base_network_forwarding_close_tcp.
    priv->new_client_cb(priv->user_data, listener, client);
    TavroForwardingPriv *cpriv = tavro_forwarding_priv(client);
    // The owner may have closed the client inside new_client_cb. The object is still there to be
    // asked, because its reference is dropped in the close callback, which libuv runs later from
    // the loop.
    if (cpriv->reader && cpriv->closing.load() == 0) {
        cpriv->reader->start();
        run_reader(client);
    }
}

/* A read gets the free room behind the buffered bytes, made by make_room;
 * an empty buffer (the frame does not fit) makes libuv end the read with
 * UV_ENOBUFS. */
void tcp_alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(of(handle));
    if (!make_room(priv)) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    // Fetched after make_room, which may have replaced the buffer.
    TavroBuffer *buffer = priv->recv_buffer;
    size_t free_size = tavro_buffer_get_free_size(buffer);
    if (free_size == 0)
        g_warning("tavro buffer overflow! current %ld, need: %ld", (long)tavro_buffer_get_data_size(buffer),
                  (long)suggested);
    buf->base = reinterpret_cast<char *>(tavro_buffer_get_write_ptr(buffer));
    // The whole free area is offered, whatever size libuv suggested, so a long body can arrive in
    // few reads.
    buf->len = free_size;
}

void tcp_read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *)
{
    TavroBaseNetworkForwarding *forwarding = of(reinterpret_cast<uv_handle_t *>(stream));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // libuv reports 0 when there was nothing to read just now; it is neither data nor an end.
    if (nread == 0)
        return;
    // The hooks call the owner, who may give up its reference; this one keeps the object valid
    // until the callback is done.
    g_object_ref(forwarding);
    auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(forwarding);
    if (nread > 0) {
        tavro_buffer_commit(priv->recv_buffer, static_cast<size_t>(nread));
        if (klass->on_data != nullptr)
            klass->on_data(forwarding);
    } else {
        if (nread == UV_EOF)
            g_info("conn %p reached eof", (void *)forwarding);
        else
            g_warning("connection received data failed with %ld(%s)", (long)nread,
                      uv_strerror(static_cast<int>(nread)));
        // Errors and end of stream take the same way out, including the UV_ENOBUFS caused by a
        // refused buffer. The socket stays open; closing it is left to the owner.
        stop_reading(priv);
        if (klass->on_read_end != nullptr)
            klass->on_read_end(forwarding);
    }
    g_object_unref(forwarding);
}

int start_reading(TavroForwardingPriv *priv)
{
    int r = uv_read_start(reinterpret_cast<uv_stream_t *>(&priv->sock.tcp), tcp_alloc_cb, tcp_read_cb);
    priv->last_status = r;
    return r;
}

void close_unref_cb(uv_handle_t *handle)
{
    g_object_unref(handle->data);
}

void connect_failed_close_cb(uv_handle_t *handle)
{
    g_info("[eclassrooms] tcp connect failed, close tcp socket success!!! ");
    g_object_unref(handle->data);
}

void listen_failed_close_cb(uv_handle_t *handle)
{
    g_info("[eclassrooms] tcp listen failed, close tcp listen socket success!!! ");
    g_object_unref(handle->data);
}

void connect_cb(uv_connect_t *req, int status)
{
    TavroBaseNetworkForwarding *forwarding = of(reinterpret_cast<uv_handle_t *>(req->handle));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    g_object_ref(forwarding);
    auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(forwarding);
    // Closing the handle during an attempt makes libuv call this with UV_ECANCELED. The
    // uv_is_closing test then prevents a second uv_close, and the closing test keeps a failure
    // from being reported to an owner that has closed the connection itself.
    if (status != 0) {
        g_warning("[eclassrooms] failed to connect %d", status);
        if (priv->state.load() != FORWARD_SOCKET_STATE_DEAD)
            priv->state.store(FORWARD_SOCKET_STATE_INIT);
        if (!uv_is_closing(&priv->sock.handle)) {
            /* The pending close holds its own reference: the owner may drop
             * its one at once. */
            g_object_ref(forwarding);
            uv_close(&priv->sock.handle, connect_failed_close_cb);
        }
        if (klass->on_connect_failed != nullptr && priv->closing.load() == 0)
            klass->on_connect_failed(forwarding, status);
    } else if (priv->state.load() != FORWARD_SOCKET_STATE_DEAD) {
        // READY must be set before the hook: sends are refused without it, and the frame reader
        // waits for it.
        priv->state.store(FORWARD_SOCKET_STATE_READY);
        start_reading(priv);
        if (klass->on_connected != nullptr)
            klass->on_connected(forwarding);
    }
    g_object_unref(forwarding);
}

void set_stream_options(TavroForwardingPriv *priv)
{
    uv_tcp_keepalive(&priv->sock.tcp, 1, kKeepAliveSeconds);
    uv_tcp_nodelay(&priv->sock.tcp, 1);
}

void on_tcp_new_client(uv_stream_t *server, int status)
{
    TavroBaseNetworkForwarding *listener = of(reinterpret_cast<uv_handle_t *>(server));
    TavroForwardingPriv *lpriv = tavro_forwarding_priv(listener);
    if (status < 0) {
        g_warning("[eclassrooms] failed %d to listen with error %s\n", status, uv_strerror(status));
        // An error here ends the listener for good. The close takes a reference of its own, so the
        // owner still holds its one and gives it up as usual.
        lpriv->state.store(FORWARD_SOCKET_STATE_DEAD);
        if (!uv_is_closing(&lpriv->sock.handle)) {
            g_object_ref(listener);
            uv_close(&lpriv->sock.handle, listen_failed_close_cb);
        }
        return;
    }
    TavroBaseNetworkForwarding *client = tavro_tcp_network_forwarding_new(FORWARD_TCP_CONNECT);
    TavroForwardingPriv *cpriv = tavro_forwarding_priv(client);
    // The client takes over the listener's loop, callbacks and user_data, so the owner gets events
    // of both through the same functions and tells them apart by the object or conn_id.
    cpriv->mainloop = lpriv->mainloop;
    cpriv->user_data = lpriv->user_data;
    cpriv->data_cb = lpriv->data_cb;
    cpriv->new_client_cb = lpriv->new_client_cb;
    cpriv->connected_cb = lpriv->connected_cb;
    cpriv->connect_failed_cb = lpriv->connect_failed_cb;
    cpriv->read_ended_cb = lpriv->read_ended_cb;
    cpriv->closed_cb = lpriv->closed_cb;
    cpriv->write_done_cb = lpriv->write_done_cb;
    cpriv->recv_share.budget = lpriv->recv_budget;
    int r = uv_tcp_init(tavro_forwarding_uv_loop(cpriv), &cpriv->sock.tcp);
    if (r == 0) {
        cpriv->sock.tcp.data = client;
        cpriv->handle_ready = true;
        r = uv_accept(server, reinterpret_cast<uv_stream_t *>(&cpriv->sock.tcp));
    }
    if (r != 0) {
        g_warning("[eclassrooms] accept failed");
        g_warning("[eclassrooms] close new_client... ");
        // Closing drops the only reference, at once if uv_tcp_init failed and otherwise in the
        // close callback. The owner never hears of this client.
        tavro_base_network_forwarding_close_tcp(client);
        return;
    }
    struct sockaddr_storage peer = {};
    int peer_len = sizeof peer;
    char ip[INET6_ADDRSTRLEN] = "";
    if (uv_tcp_getpeername(&cpriv->sock.tcp, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) == 0)
        uv_ip_name(reinterpret_cast<const struct sockaddr *>(&peer), ip, sizeof ip);
    cpriv->peer_ip = ip;
    // Set before reading starts, because the first buffer growth is charged under this name. It
    // has no port, so several connections from one address share one peer limit.
    cpriv->recv_share.peer = ip;
    set_stream_options(cpriv);
    start_reading(cpriv);
    cpriv->state.store(FORWARD_SOCKET_STATE_READY);
    auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(listener);
    if (klass->on_new_client == nullptr) {
        g_warning("[eclassrooms] on_tcp_new_client connect_cb is NULL, newclientid: %d",
                  cpriv->conn_id);
        tavro_base_network_forwarding_close_tcp(client);
        return;
    }
    g_object_ref(listener);
    klass->on_new_client(listener, client);
    g_object_unref(listener);
}

// req must stay the first member: write_cb gets a pointer to it and casts that back to the whole
// struct. The struct and data belong to the write until write_cb frees them.
struct TcpWrite {
    uv_write_t req;
    guint8 *data;
    gsize size;
};

void write_cb(uv_write_t *req, int status)
{
    auto *write = reinterpret_cast<TcpWrite *>(req);
    // The object still exists even when the socket is closing: libuv returns waiting writes as
    // cancelled before it runs the close callback that drops the reference.
    TavroBaseNetworkForwarding *forwarding = of(reinterpret_cast<uv_handle_t *>(req->handle));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    g_debug("write done %d", status);
    priv->last_status = status;
    priv->pending_writes--;
    gsize size = write->size;
    g_free(write->data);
    g_free(write);
    auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(forwarding);
    // Once a close has begun the owner gets no more write reports, but memory and pending_writes
    // are settled above all the same.
    if (klass->on_write_done != nullptr && priv->closing.load() == 0) {
        g_object_ref(forwarding);
        klass->on_write_done(forwarding, size);
        g_object_unref(forwarding);
    }
}

} // namespace

static void tavro_tcp_network_forwarding_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_tcp_network_forwarding_parent_class)->constructed(object);
    TavroForwardingPriv *priv = tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object));
    // Accepted and outgoing connections both have the connect sub type and get a buffer and a
    // reader. A listener receives no payload and gets the budget instead, shared so that clients
    // can still settle their charges after the listener is gone.
    if (priv->sub_type == FORWARD_TCP_CONNECT) {
        priv->recv_buffer = tavro_buffer_new(kRecvIdle);
        priv->reader = std::make_unique<TcpFrameReader>();
    } else if (priv->sub_type == FORWARD_TCP_LISTEN) {
        priv->recv_budget =
            std::make_shared<TavroRecvBudget>(TAVRO_TCP_LISTENER_RECV_MAX_BYTES, TAVRO_TCP_PEER_RECV_MAX_BYTES);
    }
}

static void tavro_tcp_network_forwarding_class_init(TavroTcpNetworkForwardingClass *klass)
{
    G_OBJECT_CLASS(klass)->constructed = tavro_tcp_network_forwarding_constructed;
    auto *base = TAVRO_BASE_NETWORK_FORWARDING_CLASS(klass);
    base->on_connected = tcp_on_connected;
    base->on_data = run_reader;
    base->on_read_end = tcp_on_read_end;
    base->on_connect_failed = tcp_on_connect_failed;
    base->on_write_done = tcp_on_write_done;
    base->on_closed = tcp_on_closed;
    base->on_new_client = tcp_on_new_client;
}

static void tavro_tcp_network_forwarding_init(TavroTcpNetworkForwarding *) {}

TavroBaseNetworkForwarding *tavro_tcp_network_forwarding_new(int sub_type)
{
    return TAVRO_BASE_NETWORK_FORWARDING(
        g_object_new(TAVRO_TYPE_TCP_NETWORK_FORWARDING, "sub-type", sub_type, NULL));
}

int tavro_base_network_forwarding_tcp_init(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (priv->sub_type != FORWARD_TCP_LISTEN && priv->sub_type != FORWARD_TCP_CONNECT) {
        g_warning("[eclassrooms] %s %d don't support operation %d", __func__, __LINE__,
                  priv->sub_type);
        return -1;
    }
    int r = uv_tcp_init(tavro_forwarding_uv_loop(priv), &priv->sock.tcp);
    if (r != 0) {
        g_warning("[eclassrooms] %s %d tcp init failed %s", __func__, __LINE__, uv_strerror(r));
        return -1;
    }
    // Set before listening or connecting, since the callbacks find their object through it.
    priv->sock.tcp.data = forwarding;
    // From here on libuv knows the handle, so it has to be closed with uv_close even when a later
    // step of this function fails; close_tcp decides by this flag.
    priv->handle_ready = true;
    // Only a numeric IPv4 address is accepted; names are not resolved.
    if (uv_ip4_addr(priv->host != nullptr ? priv->host : "", priv->port, &priv->address) != 0)
        g_warning("[eclassrooms] %s %d bad address %s:%d", __func__, __LINE__,
                  priv->host ? priv->host : "", priv->port);
    auto *addr = reinterpret_cast<const struct sockaddr *>(&priv->address);
    if (priv->sub_type == FORWARD_TCP_LISTEN) {
        uv_tcp_bind(&priv->sock.tcp, addr, 0);
        r = uv_listen(reinterpret_cast<uv_stream_t *>(&priv->sock.tcp), kBacklog, on_tcp_new_client);
        if (r != 0) {
            g_warning("[eclassrooms] %s %d  Listen error %s\n", __func__, __LINE__, uv_strerror(r));
            return -1;
        }
        return 0;
    }
    set_stream_options(priv);
    // A 0 from here means the attempt has begun. Its outcome arrives later in connect_cb.
    r = uv_tcp_connect(&priv->connect_req, &priv->sock.tcp, addr, connect_cb);
    if (r != 0) {
        g_warning("[eclassrooms] %s %d  connect error %s\n", __func__, __LINE__, uv_strerror(r));
        return -1;
    }
    return 0;
}

int tavro_base_network_forwarding_send_tcp(TavroBaseNetworkForwarding *forwarding,
                                           const guint8 *payload, gsize size)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (priv->state.load() != FORWARD_SOCKET_STATE_READY || !priv->handle_ready) {
        g_warning("conn not writable");
        return -1;
    }
    if (size > tavro::classroom::kTcpFrameMaxBody) {
        g_warning("[eclassrooms] message of %zu bytes is over the frame limit of %zu, not sent", (size_t)size,
                  tavro::classroom::kTcpFrameMaxBody);
        return UV_EMSGSIZE;
    }
    auto *stream = reinterpret_cast<uv_stream_t *>(&priv->sock.tcp);
    const size_t waiting = uv_stream_get_write_queue_size(stream);
    // An idle socket takes any message within the frame limit, even one above the backlog limit;
    // the limits count only behind waiting bytes. If the limit were 1000 with 900 waiting, a
    // payload of 92 would just fit (900 + 8 + 92), while 93 would be refused.
    if (waiting > 0 && (waiting + TCP_FRAME_HEAD_SIZE + size > TAVRO_TCP_SEND_BACKLOG_MAX_BYTES ||
                        priv->pending_writes >= TAVRO_TCP_SEND_BACKLOG_MAX_WRITES)) {
        // Logged on the first refusal; while the flag stays set, a peer that does not read cannot
        // flood the log.
        if (!priv->backlog_logged) {
            priv->backlog_logged = true;
            g_warning("[eclassrooms] conn %u does not read: %zu bytes in %u writes wait, message of %zu bytes "
                      "refused",
                      priv->conn_id, waiting, priv->pending_writes, (size_t)size);
        }
        return UV_ENOBUFS;
    }
    auto *write = g_new0(TcpWrite, 1);
    write->size = TCP_FRAME_HEAD_SIZE + size;
    // Header and payload are copied into one block and sent by one write. The caller may free its
    // payload on return, and no other message can slip between the two parts.
    write->data = static_cast<guint8 *>(g_malloc(write->size));
    tavro::classroom::tcp_frame_put_header(write->data, static_cast<uint32_t>(size));
    if (size != 0)
        memcpy(write->data + TCP_FRAME_HEAD_SIZE, payload, size);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(write->data), static_cast<unsigned>(write->size));
    int r = uv_write(&write->req, stream, &buf, 1, write_cb);
    priv->last_status = r;
    // When uv_write fails at once, write_cb does not run, so the memory is freed here and the
    // write is not counted. A result of 0 means queued, not yet sent.
    if (r != 0) {
        g_warning("Line: %d. uv failed with %d", __LINE__, r);
        g_free(write->data);
        g_free(write);
    } else {
        priv->pending_writes++;
    }
    return r;
}

int tavro_base_network_forwarding_close_tcp(TavroBaseNetworkForwarding *forwarding)
{
    if (!IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding)) {
        g_critical("IS_TAVRO_BASE_NETWORK_FORWARDING(base_network)");
        return 0;
    }
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // On success the caller's reference is used up: it is dropped below or in close_unref_cb. With
    // -1 nothing is released here.
    if (!tavro_forwarding_begin_close(forwarding, __func__))
        return -1;
    // There is no close callback to wait for on behalf of this caller: either the handle was never
    // set up, or a close is already running with its own reference, as after a failed connect.
    if (!priv->handle_ready || uv_is_closing(&priv->sock.handle)) {
        g_info("[eclassrooms] %s %d, uv_is_closing, unref base_network", __func__, __LINE__);
        g_object_unref(forwarding);
        return 0;
    }
    g_info("[eclassrooms] %s %d, close tcp normaly", __func__, __LINE__);
    stop_reading(priv);
    uv_close(&priv->sock.handle, close_unref_cb);
    return 0;
}

int tavro_base_forwarding_connection_read(TavroBaseNetworkForwarding *forwarding, guint8 *dest,
                                          long n, gsize *count)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (priv->recv_buffer == nullptr)
        return -1;
    // Takes bytes from the same buffer the frame reader works on; whatever is taken here is
    // missing from the frames.
    return tavro::classroom::tcp_buffer_read_exact(priv->recv_buffer, dest, n, count);
}

size_t tavro_tcp_network_forwarding_recv_held(TavroBaseNetworkForwarding *listener)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(listener);
    // Counts only room above the idle size of each client, so it is 0 while the clients' buffers
    // are small, and also for an object without a budget.
    return priv->recv_budget ? priv->recv_budget->held() : 0;
}

const char *tavro_tcp_network_forwarding_peer_ip(TavroBaseNetworkForwarding *client)
{
    // The text belongs to the client object and must not be freed or kept beyond it.
    return tavro_forwarding_priv(client)->peer_ip.c_str();
}

char *tavro_base_network_forwarding_get_peer_addr(TavroBaseNetworkForwarding *forwarding)
{
    if (forwarding == nullptr)
        return nullptr;
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    struct sockaddr_storage peer = {};
    int len = sizeof peer;
    char *text = nullptr;
    if (priv->handle_ready &&
        uv_tcp_getpeername(&priv->sock.tcp, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0)
        text = tavro_sockaddr_to_string(reinterpret_cast<struct sockaddr *>(&peer), g_malloc);
    // A socket without a known peer gives an empty string; null is returned only for a null
    // object. The caller owns the text and frees it with g_free.
    if (text == nullptr)
        text = g_strdup("");
    g_info("[eclassrooms] peer addr: %s, host: %s, port: %d", text, priv->host ? priv->host : "",
           priv->port);
    return text;
}
