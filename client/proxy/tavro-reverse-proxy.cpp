/* Reverse proxy: attachment, agent message intake, the session table, the
 * SOCKS5 negotiation of every kind of session, closing, the timer and
 * teardown. The byte relay is in tavro-reverse-relay.cpp, the local
 * servers in tavro-reverse-servers.cpp. */
#include "tavro-reverse-proxy.h"

#include <string.h>

#include <glib-object.h>

#include "tavro-log.h"
#include "tavro-proxy.h"

namespace tavro_cxx_utility {

namespace {

constexpr const char *kProxyKey = "net-reverse-proxy-object";
constexpr const char *kAddSessionKey = "net-reverse-proxy-func-add-new-session";
// Upper half of a connection ID. The lower 16 bits are the session number that keys the session
// table, so at most 65536 sessions can exist at once.
constexpr uint32_t kProxyIdMask = 0xFFFF0000u;

using ProxyPtr = std::shared_ptr<TavroNetReverseProxy>;

// Destroy callback of the value kept under kProxyKey, which is a heap-allocated shared_ptr rather
// than the proxy itself. Deleting the holder drops only one reference, so stop() is called
// explicitly first instead of being left to the destructor.
void detach_holder(gpointer data)
{
    auto *holder = static_cast<ProxyPtr *>(data);
    g_info("[net_reverse_proxy]detached context %p", static_cast<void *>((*holder)->context()));
    /* A job on the loop may hold the proxy a moment longer; what it owns of
     * the loop closes now all the same. */
    (*holder)->stop();
    delete holder;
}

/* A negotiation buffer: kReverseNegotiationRoom bytes of head room, then
 * room for size bytes. */
PacketBufferPtr negotiation_buffer(uint32_t size)
{
    // The head room exists for send_session_data, which writes its data header in front of the
    // payload in place. A buffer without it fails there at rewind. After the consume, length is
    // the space left for the payload, and the encoders take it as their limit.
    auto buffer = std::make_shared<PacketBuffer>(kReverseNegotiationRoom + size);
    buffer->consume(kReverseNegotiationRoom);
    return buffer;
}

} // namespace

ProxyPtr reverse_proxy_of(TavroContext *context)
{
    return proxy_from_session<TavroNetReverseProxy>(context, kProxyKey);
}

TavroNetReverseProxy::TavroNetReverseProxy(TavroContext *context)
    : context_(context), next_number_(static_cast<uint16_t>(g_random_int() & 0xFFFF))
{
}

// Separate from the constructor because weak_from_this yields nothing until a shared_ptr owns the
// object; call it right after make_shared. The timer holds only a weak reference, so it does not
// keep the proxy alive, and it answers false once the proxy is gone.
void TavroNetReverseProxy::init()
{
    std::weak_ptr<TavroNetReverseProxy> weak = weak_from_this();
    timer_ = Timer::create(
        context_,
        [weak] {
            ProxyPtr proxy = weak.lock();
            return proxy ? proxy->on_timer() : false;
        },
        200, 200);
}

TavroNetReverseProxy::~TavroNetReverseProxy()
{
    stop();
}

// Runs from detach_holder and again from the destructor, so it must stay harmless when repeated:
// the second run finds empty tables. Everything the loop owns is released inside invoke_in_loop,
// and capturing this is sound because the call waits for the job.
void TavroNetReverseProxy::stop()
{
    Timer::cancel(timer_);
    invoke_in_loop(context_, [this] {
        // The sources of new TCP sessions go first, so that the loop below empties a table that
        // they no longer fill.
        stop_local_socks5_server();
        direct_tcp_servers_.clear();
        while (!sessions_.empty()) {
            SessionPtr s = sessions_.begin()->second;
            close_session(s);
            // close_session returns early for a session already marked closed and would leave its
            // entry in place. Erasing it here guarantees that each pass shrinks the table,
            // otherwise this loop could spin forever.
            if (!sessions_.empty() && sessions_.begin()->second == s)
                sessions_.erase(sessions_.begin());
        }
        // Cleared after the sessions, because closing a direct UDP session still calls
        // forget_direct_peer.
        direct_udp_servers_.clear();
    });
}

TavroNetReverseProxy::SessionPtr TavroNetReverseProxy::session_by_number(uint16_t number) const
{
    auto it = sessions_.find(number);
    return it == sessions_.end() ? nullptr : it->second;
}

// The notification is two little-endian words, the connection ID and a reason, which is 0 here.
void TavroNetReverseProxy::send_disconnect(uint32_t id)
{
    uint8_t notify[kSocks5NotifySize];
    put_le32(notify, id);
    put_le32(notify + 4, 0);
    send_to_vm(context_, notify, sizeof(notify), AGENT_REVERSE_DISCONNECT_NOTIFY);
}

/* ---- intake ------------------------------------------------------------- */

void TavroNetReverseProxy::handle_vdagent_message(int type, const uint8_t *data, int length)
{
    // Four bytes are the minimum because each message type starts with the connection ID; the
    // longer headers are checked per type below.
    if (data == nullptr || length < 4)
        return;
    uint32_t id = get_le32(data);
    // Only the low 16 bits select the session. An ID of 0x00000005 finds session number 5.
    SessionPtr s = session_by_number(static_cast<uint16_t>(id & 0xFFFF));
    if (!s) {
        g_warning("[net_reverse_proxy]cannot find session by connection ID %u", id);
        // An unknown ID is answered with a disconnect so that the agent drops its side. A
        // disconnect for an unknown ID gets no answer, otherwise two ends that have both forgotten
        // the session could keep notifying each other.
        if (type != AGENT_REVERSE_DISCONNECT_NOTIFY)
            send_disconnect(id);
        return;
    }
    // last_exchange moves with any message of the session and postpones the keep-alive report,
    // while last_activity moves with data only and decides when a UDP session is idle. on_timer
    // relies on the difference.
    s->last_exchange = monotonic_ns();
    switch (type) {
    case AGENT_REVERSE_DISCONNECT_NOTIFY:
        if (length < static_cast<int>(kSocks5NotifySize)) {
            g_warning("[net_reverse_proxy][connection=%u]short disconnected notify of %d bytes", s->id, length);
            return;
        }
        g_info("[net_reverse_proxy][connection=%u]received disconnected notify, reason: %u", s->id,
               get_le32(data + 4));
        // The agent has already ended this session, so close_session must not send a disconnect
        // back.
        s->notify_on_end = false;
        close_session(s);
        break;
    case AGENT_REVERSE_PROXY_CONTROL:
        on_agent_control(s, data, length);
        break;
    case AGENT_REVERSE_PROXY_DATA: {
        if (length < static_cast<int>(kSocks5DataHeader)) {
            g_warning("[net_reverse_proxy][connection=%u]short proxy data of %d bytes", s->id, length);
            return;
        }
        s->last_activity = s->last_exchange;
        uint32_t seq = get_le32(data + 4);
        // Data messages are numbered per session and must arrive without gaps. If 7 is expected
        // and 8 arrives, a piece of the byte stream is missing and cannot be recovered, so the
        // session closes instead of relaying damaged data.
        if (seq != s->expected_seq) {
            g_warning("[net_reverse_proxy][connection=%u]wrong proxy data seq %u, expected seq: %u", s->id, seq,
                      s->expected_seq);
            close_session(s);
            return;
        }
        s->expected_seq++;
        const uint8_t *payload = data + kSocks5DataHeader;
        auto n = static_cast<uint32_t>(length) - kSocks5DataHeader;
        TAVRO_DEBUG("[net_reverse_proxy][connection=%u]received proxy data, seq: %u, length: %u", s->id, seq, n);
        // The payload's meaning depends on the negotiation step: first the method reply, then the
        // command reply, then relayed bytes. In the other states the payload is dropped, though
        // its sequence number has been counted.
        if (s->state == wait_method_reply)
            on_method_reply(s, payload, n);
        else if (s->state == wait_reply)
            on_command_reply(s, payload, n);
        else if (s->state == relaying)
            relay_down(s, payload, n);
        break;
    }
    default:
        break;
    }
}

/* ---- sessions ----------------------------------------------------------- */

TavroNetReverseProxy::SessionPtr
TavroNetReverseProxy::create_session(int32_t kind, const std::shared_ptr<TavroBaseStreamConnection> &connection)
{
    uint16_t number = 0;
    // The predicate skips numbers still in the table, so a long-lived session keeps its number
    // when the counter comes round again. With no free number the caller gets nullptr and must
    // handle it.
    if (!take_free_number(next_number_, [this](uint16_t n) { return sessions_.count(n) != 0; }, &number)) {
        g_warning("[net_reverse_proxy]too many connections");
        return nullptr;
    }
    uint32_t id = proxy_id_ | number;
    if (connection) {
        char prefix[100];
        g_snprintf(prefix, sizeof(prefix), "[net_reverse_proxy][connection=%u]", id);
        connection->prefix = prefix;
    }
    auto s = std::make_shared<Socks5Session>();
    s->id = id;
    s->kind = kind;
    s->connection = connection;
    s->last_exchange = s->last_activity = monotonic_ns();
    sessions_[number] = s;
    g_info("[net_reverse_proxy][connection=%u]accepted new connection", id);
    // These clients speak SOCKS5 themselves, so their greeting is read at once. A direct session
    // has no SOCKS5 client: the proxy negotiates for it, and on_command_reply starts reading a TCP
    // one only after the agent has accepted the target.
    if (kind == local_socks5 || kind == handed_in)
        start_session_read(s);
    return s;
}

void TavroNetReverseProxy::start_session_read(const SessionPtr &s)
{
    if (!s->connection)
        return;
    // The session owns the connection and the connection keeps these callbacks. A strong session
    // reference in them would form a cycle and keep both alive, so both references are weak and
    // are locked on each call.
    std::weak_ptr<TavroNetReverseProxy> proxy = weak_from_this();
    SessionWeak weak = s;
    s->connection->start_read_data(
        [proxy, weak](const PacketBufferPtr &buffer) {
            if (ProxyPtr p = proxy.lock())
                p->on_session_data(weak, buffer);
        },
        [proxy, weak] {
            ProxyPtr p = proxy.lock();
            SessionPtr session = weak.lock();
            if (p && session)
                p->close_session(session);
        });
}

// Single way out for a session, on the loop thread. Calling it again is harmless, since the closed
// state returns at once. Callers pass a reference that may outlive the table entry, so the session
// stays valid while its entry is erased.
void TavroNetReverseProxy::close_session(const SessionPtr &s)
{
    if (!s || s->state == closed)
        return;
    // This depends on the order of the state values. In wait_greeting nothing has been forwarded
    // to the agent yet, so it has no session to end.
    if (s->state > wait_greeting && s->notify_on_end)
        send_disconnect(s->id);
    g_info("[net_reverse_proxy][connection=%u]disconnected, protocol=%u, up: %lluB, down: %lluB", s->id,
           static_cast<unsigned>(s->protocol), static_cast<unsigned long long>(s->up),
           static_cast<unsigned long long>(s->down));
    // Set before the clean-up below, so that a nested call or a late data callback sees a closed
    // session and returns.
    s->state = closed;
    if (s->kind == direct && s->protocol == udp)
        forget_direct_peer(s);
    auto it = sessions_.find(static_cast<uint16_t>(s->id & 0xFFFF));
    // The entry is removed only if it still refers to this very session, so a different session
    // under the same number is left alone.
    if (it != sessions_.end() && it->second == s)
        sessions_.erase(it);
    /* The local stream closes now rather than when the last callback lets
     * go of the session. */
    if (s->connection) {
        s->connection->stop_read_data();
        s->connection.reset();
    }
    s->pending.clear();
}

/* ---- negotiation -------------------------------------------------------- */

void TavroNetReverseProxy::on_session_data(const SessionWeak &weak, const PacketBufferPtr &buffer)
{
    SessionPtr s = weak.lock();
    if (!s || s->state == closed)
        return;
    if (s->state == relaying) {
        // Once a UDP association is relaying, its datagrams come through the UDP server. Bytes on
        // the TCP connection that set it up carry no payload and are dropped.
        if (s->protocol == tcp)
            relay_up(s, buffer);
        return;
    }
    on_negotiation_data(s, buffer);
}

// Forwards the collected client bytes unchanged and empties the collection, so the next
// negotiation step starts from a fresh buffer. Until here length still showed the whole space, so
// it is first set to the bytes actually collected.
bool TavroNetReverseProxy::send_handshake(const SessionPtr &s)
{
    s->handshake->length = s->handshake_length;
    bool sent = send_session_data(s, s->handshake);
    s->handshake.reset();
    s->handshake_length = 0;
    return sent;
}

// TCP may split a SOCKS5 message anywhere, so chunks are collected until one decodes. The decoders
// answer below 0 for an invalid message, above 0 for a complete one and 0 for more bytes needed.
// For example, a greeting of 05 01 00 that arrives as 05 and then 01 00 is sent on only after the
// second chunk.
void TavroNetReverseProxy::on_negotiation_data(const SessionPtr &s, const PacketBufferPtr &buffer)
{
    uint32_t n = buffer->length;
    if (!s->handshake) {
        s->handshake = negotiation_buffer(kReverseHandshakeSpace);
        s->handshake_length = 0;
    }
    // Checked before the copy. A client that never completes its message is cut off here instead
    // of growing the buffer.
    if (s->handshake_length + n > kReverseHandshakeSpace) {
        g_warning("[net_reverse_proxy][connection=%u]received invalid socks5 request", s->id);
        close_session(s);
        return;
    }
    memcpy(s->handshake->data + s->handshake_length, buffer->data, n);
    s->handshake_length = static_cast<uint16_t>(s->handshake_length + n);

    if (s->state == wait_greeting) {
        Socks5MethodRequest request;
        int r = socks5_decode_method_request(s->handshake->data, s->handshake_length, &request);
        if (r < 0) {
            g_warning("[net_reverse_proxy][connection=%u]received invalid socks5 ver request", s->id);
            close_session(s);
        } else if (r > 0) {
            if (!send_handshake(s)) {
                close_session(s);
                return;
            }
            s->state = wait_method_reply;
            s->wait_started = monotonic_ns();
        }
    } else if (s->state == wait_request) {
        Socks5CommandRequest request;
        int r = socks5_decode_command_request(s->handshake->data, s->handshake_length, &request);
        if (r < 0) {
            g_warning("[net_reverse_proxy][connection=%u]received invalid socks5 command request", s->id);
            close_session(s);
        } else if (r > 0) {
            // Command 3 is UDP ASSOCIATE in SOCKS5. The protocol must be set before
            // send_handshake, because send_session_data writes it into the header of the message.
            if (request.cmd == 3)
                s->protocol = udp;
            if (!send_handshake(s)) {
                close_session(s);
                return;
            }
            s->state = wait_reply;
        }
    }
}

void TavroNetReverseProxy::on_method_reply(const SessionPtr &s, const uint8_t *payload, uint32_t length)
{
    // With a real SOCKS5 client the agent's answer is passed through untouched, and the client's
    // command request comes next. For a direct session the proxy plays the client and sends the
    // command itself, for the target that send_direct_greeting stored, so wait_request is skipped.
    if (s->kind != direct) {
        if (length > 0 && s->connection) {
            auto reply = std::make_shared<PacketBuffer>(length);
            memcpy(reply->data, payload, length);
            s->connection->write_data(reply, nullptr);
        }
        s->state = wait_request;
        return;
    }
    Socks5CommandRequest request;
    memset(&request, 0, sizeof(request));
    request.ver = 5;
    request.cmd = s->protocol == udp ? 3 : 1;
    request.address = s->target;
    auto buffer = negotiation_buffer(kReverseNegotiationRoom);
    // On the right, length is the space available to the encoder; the assignment then replaces it
    // with the encoded size, which is what gets sent.
    buffer->length = static_cast<uint32_t>(socks5_encode_command_request(buffer->data, static_cast<int>(buffer->length), &request));
    send_session_data(s, buffer);
    s->state = wait_reply;
}

void TavroNetReverseProxy::on_command_reply(const SessionPtr &s, const uint8_t *payload, uint32_t length)
{
    Socks5CommandReply reply;
    memset(&reply, 0, sizeof(reply));
    socks5_decode_command_reply(payload, static_cast<int>(length), &reply);
    reply.rep = length >= 2 ? payload[1] : 0;
    // A client's UDP association needs a local socket, since the address in the agent's reply
    // belongs to the remote side. The server is created here and the reply rewritten to point at
    // it. Direct sessions skip this.
    if (s->kind != direct && s->protocol == udp && reply.rep == 0 && !s->udp_server) {
        s->udp_server = std::make_shared<TavroUDPListenServer>(context_);
        std::weak_ptr<TavroNetReverseProxy> proxy = weak_from_this();
        SessionWeak weak = s;
        // The port reported by the agent is tried first. If it is taken locally, later attempts
        // use random ports from 10000 to 65534, as the upper bound of g_random_int_range is
        // excluded.
        uint16_t port = reply.address.port;
        bool bound = false;
        for (int attempt = 0; attempt < kReverseServerAttempts && !bound; attempt++) {
            if (attempt > 0)
                port = static_cast<uint16_t>(g_random_int_range(10000, 65535));
            bound = s->udp_server->start("127.0.0.1", port,
                                         [proxy, weak](const struct sockaddr *from, const PacketBufferPtr &buffer) {
                                             if (ProxyPtr p = proxy.lock())
                                                 p->on_relay_datagram(weak, from, buffer);
                                         });
        }
        if (bound) {
            struct sockaddr_storage local;
            parse_ip_address("127.0.0.1", port, &local);
            memset(&reply.address, 0, sizeof(reply.address));
            socks5_address_from_sockaddr(reinterpret_cast<const struct sockaddr *>(&local), &reply.address);
        } else {
            s->udp_server.reset();
            // Reply code 1 is the general failure of SOCKS5. It goes into the reply written to the
            // client below, and the session is then closed.
            reply.rep = 1;
        }
    }
    if (s->kind != direct && s->connection) {
        auto buffer = std::make_shared<PacketBuffer>(kReverseNegotiationRoom);
        // A reply without an address type is given the IPv4 type, so that the encoder has a form
        // to write.
        if (reply.address.atyp == 0)
            reply.address.atyp = SOCKS5_ATYP_IPV4;
        buffer->length = static_cast<uint32_t>(socks5_encode_command_reply(buffer->data, static_cast<int>(buffer->length), &reply));
        s->connection->write_data(buffer, nullptr);
    }
    if (reply.rep != 0) {
        close_session(s);
        return;
    }
    if (s->kind == direct && s->protocol == tcp)
        start_session_read(s);
    // The state changes before the queue is emptied, so the waiting datagrams are sent by a
    // session that is already relaying.
    s->state = relaying;
    std::deque<PacketBufferPtr> waiting;
    // Swapped into a local queue because close_session clears pending. Should sending a datagram
    // end the session, this loop still walks a container that nobody else touches.
    waiting.swap(s->pending);
    for (const PacketBufferPtr &datagram : waiting)
        send_session_datagram(s, datagram);
}

// Opens a direct session: stores the target for the later command request and offers the agent a
// single method, 0, no authentication. Literal IPv4 and IPv6 addresses are sent in binary form.
// Any other host is sent as a domain name and so resolved on the remote side, cut to 255 bytes
// because SOCKS5 gives its length in one byte.
void TavroNetReverseProxy::send_direct_greeting(const SessionPtr &s, const std::string &host, uint16_t port)
{
    memset(&s->target, 0, sizeof(s->target));
    s->target.port = port;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    if (uv_ip4_addr(host.c_str(), port, &in4) == 0) {
        s->target.atyp = SOCKS5_ATYP_IPV4;
        memcpy(s->target.addr, &in4.sin_addr, 4);
    } else if (uv_ip6_addr(host.c_str(), port, &in6) == 0) {
        s->target.atyp = SOCKS5_ATYP_IPV6;
        memcpy(s->target.addr, &in6.sin6_addr, 16);
    } else {
        s->target.atyp = SOCKS5_ATYP_DOMAIN;
        memcpy(s->target.addr, host.data(), std::min<size_t>(host.size(), 255));
    }
    Socks5MethodRequest request;
    memset(&request, 0, sizeof(request));
    request.ver = 5;
    request.nmethods = 1;
    request.methods[0] = 0;
    auto buffer = negotiation_buffer(kReverseNegotiationRoom);
    buffer->length = static_cast<uint32_t>(socks5_encode_method_request(buffer->data, static_cast<int>(buffer->length), &request));
    send_session_data(s, buffer);
    s->state = wait_method_reply;
    s->wait_started = monotonic_ns();
}

// Sends the buffer as numbered data messages of at most kSocks5PayloadLimit bytes and consumes it
// on the way. The caller must leave head room for one header before data, and must not need the
// contents afterwards.
bool TavroNetReverseProxy::send_session_data(const SessionPtr &s, const PacketBufferPtr &buffer)
{
    bool sent = true;
    while (buffer->length != 0) {
        uint32_t n = std::min<uint32_t>(buffer->length, kSocks5PayloadLimit);
        // Only the first header uses the reserved head room. Later ones overwrite the end of the
        // piece just sent: with a limit of L, the second header lies in the last kSocks5DataHeader
        // bytes before offset L, which have already gone out.
        if (!buffer->rewind(kSocks5DataHeader)) {
            g_warning("[net_reverse_proxy][connection=%u]no head room for the data header", s->id);
            sent = false;
            break;
        }
        put_le32(buffer->data, s->id);
        put_le32(buffer->data + 4, s->send_seq++);
        put_le32(buffer->data + 8, s->protocol);
        if (send_to_vm(context_, buffer->data, static_cast<int>(n + kSocks5DataHeader), AGENT_REVERSE_PROXY_DATA) <= 0) {
            // Steps back over the header, so that the buffer starts at the unsent payload again.
            buffer->consume(kSocks5DataHeader);
            sent = false;
            break;
        }
        buffer->consume(n + kSocks5DataHeader);
    }
    s->last_activity = s->last_exchange = monotonic_ns();
    return sent;
}

/* ---- timer -------------------------------------------------------------- */

bool TavroNetReverseProxy::on_timer()
{
    int64_t now = monotonic_ns();
    // Works on a copy, because close_session erases from sessions_ and would invalidate an
    // iterator over it. The copies also keep each session alive, and the closed check skips one
    // that ended earlier in the same pass.
    std::vector<SessionPtr> due;
    for (auto &entry : sessions_)
        due.push_back(entry.second);
    for (const SessionPtr &s : due) {
        if (s->state == closed)
            continue;
        if (s->state == wait_method_reply || s->state == wait_reply) {
            if (now >= s->wait_started + kReverseAgentTimeoutNs) {
                g_warning("[net_reverse_proxy][connection=%u]vdagent connection timeout", s->id);
                close_session(s);
            }
        } else if (s->state == relaying) {
            // The idle test comes first, so an expired UDP session closes without a further
            // report. Otherwise a report goes out when bytes delivered downwards are not yet
            // reported, or when the session has been quiet for the keep-alive time. A report that
            // cannot be sent closes the session.
            if (s->protocol == udp && now >= s->last_activity + kReverseUdpIdleNs)
                close_session(s);
            else if ((s->down > s->down_reported || now >= s->last_exchange + kReverseKeepAliveNs) && !send_report(s))
                close_session(s);
        }
    }
    return true;
}

} // namespace tavro_cxx_utility

/* ---- entry points ------------------------------------------------------- */

using tavro_cxx_utility::TavroNetReverseProxy;

// Does nothing when a proxy is already attached, so repeated calls keep the first one and its
// sessions.
void tavro_net_reverse_proxy_attach(TavroContext *context)
{
    if (context == nullptr || tavro_cxx_utility::attach_refused(context, "reverse proxy") || tavro_cxx_utility::reverse_proxy_of(context))
        return;
    auto proxy = std::make_shared<TavroNetReverseProxy>(context);
    proxy->init();
    auto *holder = new tavro_cxx_utility::ProxyPtr(proxy);
    if (!tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, holder,
                                             tavro_cxx_utility::detach_holder)) {
        // Ownership of the holder passes to the context only on success. On failure it is deleted
        // here, which drops its reference to the proxy.
        delete holder;
        return;
    }
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kAddSessionKey,
                                        reinterpret_cast<void *>(&tavro_net_reverse_proxy_add_new_session), nullptr);
    g_info("[net_reverse_proxy]attached context %p", static_cast<void *>(context));
    // Must stay last: the detach it may trigger clears both keys, so both have to be set by then.
    tavro_cxx_utility::undo_attach_if_ending(context, tavro_net_reverse_proxy_detach);
}

void tavro_net_reverse_proxy_detach(TavroContext *context)
{
    // Replacing the value with null is what ends the proxy, through the detach_holder callback
    // registered at attach.
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, nullptr, nullptr);
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kAddSessionKey, nullptr, nullptr);
}

int tavro_net_reverse_proxy_handle_agent_message(int type, const void *data, size_t length, TavroContext *context)
{
    using namespace tavro_cxx_utility;
    // The upper limit on length protects the cast to int below.
    if (data == nullptr || length < 4 || length > INT32_MAX ||
        (type != AGENT_REVERSE_PROXY_CONTROL && type != AGENT_REVERSE_PROXY_DATA &&
         type != AGENT_REVERSE_DISCONNECT_NOTIFY))
        return 0;
    ProxyPtr proxy = reverse_proxy_of(context);
    if (!proxy)
        return 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // IDs with any upper bit set are not claimed, which leaves them to the next handler. For
    // example, 0x00010005 answers 0 here, while 0x00000005 goes on to session 5.
    if ((get_le32(bytes) & kProxyIdMask) != 0)
        return 0;
    // The payload is passed without a copy and the proxy by reference. That holds only because
    // invoke_in_loop returns after the job has run; a queued job would outlive both.
    invoke_in_loop(context, [&proxy, type, bytes, length] {
        proxy->handle_vdagent_message(type, bytes, static_cast<int>(length));
    });
    return 1;
}
