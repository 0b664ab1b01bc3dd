/* SOCKS5 proxy: entry points, sessions, negotiation, resolution, closing
 * and idle expiry. The byte relay is in tavro-socks5-relay.cpp. */
#include "tavro-socks5-proxy.h"

#include <netdb.h>
#include <string.h>

#include <glib-object.h>

#include "tavro-context.h"
#include "tavro-log.h"
#include "tavro-net-reach.h"
#include "tavro-proxy.h"
#include "tavro-session.h"
#include "tavro-socks5-codec.h"

namespace tavro_cxx_utility {

namespace {

// The session data under this key is a heap-allocated ProxyPtr, not the proxy itself. Setting and
// reading it must both go through that type.
constexpr const char *kProxyKey = "socks5-proxy-object";
// Upper bound on local bind tries, shared by the UDP loop in handle_command_request and the TCP
// loop in start_connection. It keeps a run of occupied ports from blocking the loop thread.
constexpr int kBindAttempts = 10;

using ProxyPtr = std::shared_ptr<TavroSocks5Proxy>;

// Drops the one strong reference the context holds. The proxy itself is destroyed when the last
// ProxyPtr goes, which can be later if a loop task still holds one.
void free_holder(gpointer data)
{
    delete static_cast<ProxyPtr *>(data);
}

// Works for both the UDP and the TCP handle, because find_session stores the session in the data
// field of each before either can be closed.
Socks5Session *session_of(void *handle)
{
    return static_cast<Socks5Session *>(static_cast<uv_handle_t *>(handle)->data);
}

// Turns a libuv error into the REP byte of a SOCKS5 reply. Errors without a code of their own
// become 1, general failure: UV_ECONNREFUSED gives 5, while UV_ETIMEDOUT or UV_EADDRINUSE gives 1.
int rep_for_error(int error)
{
    switch (error) {
    case 0:
        return 0;
    case UV_ENETUNREACH:
        return 3;
    case UV_EHOSTUNREACH:
        return 4;
    case UV_ECONNREFUSED:
        return 5;
    case UV_EAFNOSUPPORT:
        return 8;
    default:
        return 1;
    }
}

} // namespace

std::shared_ptr<TavroSocks5Proxy> socks5_proxy_of(TavroContext *context)
{
    return proxy_from_session<TavroSocks5Proxy>(context, kProxyKey);
}

// Keeps the context and loop as plain pointers, so both must outlive the proxy's use of them.
// Lookups run through lane_, which is given kSocks5ResolveThreads.
TavroSocks5Proxy::TavroSocks5Proxy(TavroContext *context, uv_loop_t *loop)
    : context_(context), loop_(loop), rng_(std::random_device{}()), lane_(context, kSocks5ResolveThreads)
{
    // A capacity hint that avoids early rehashing. The limit on live sessions is
    // kSocks5MaxSessions, checked in find_session.
    sessions_.reserve(200);
}

TavroSocks5Proxy::~TavroSocks5Proxy()
{
    /* Sessions are closed by stop (tavro_socks5_proxy_stop); those still
     * closing free themselves from their close callbacks without the proxy. */
    Timer::cancel(timer);
}

// Separate from the constructor because weak_from_this yields an empty pointer until a shared_ptr
// owns the object. Call it after make_shared, as tavro_socks5_proxy_start does.
void TavroSocks5Proxy::start()
{
    // A strong capture would form a cycle, the proxy owning the timer and the timer's closure
    // owning the proxy, and the proxy would never be destroyed.
    std::weak_ptr<TavroSocks5Proxy> weak = weak_from_this();
    timer = Timer::create(
        context_,
        [weak] {
            ProxyPtr proxy = weak.lock();
            return proxy ? proxy->on_timer() : false;
        },
        200, 200);
}

void TavroSocks5Proxy::stop()
{
    /* The teardown and an attach that raced it may both stop the proxy. */
    if (stopped_)
        return;
    // Walking sessions_ while closing is possible because close_session does not erase entries.
    // Removal happens in end_session, which runs from later libuv callbacks.
    stopped_ = true;
    for (auto &entry : sessions_) {
        Socks5Session *s = entry.second;
        // With this cleared, end_session sends no disconnect notify for the session, even if the
        // proxy is still alive when its handles finish closing.
        s->notify_on_end = false;
        close_session(s);
    }
    g_info("[socks5]stopped for tavro context %p", static_cast<void *>(context_));
}

/* ---- intake ------------------------------------------------------------- */

void TavroSocks5Proxy::intake(TavroContext *context, Record kind, const void *data, size_t length)
{
    ProxyPtr proxy = socks5_proxy_of(context);
    if (!proxy)
        return;
    // These minimums let the handlers read fixed offsets without checking again. A data record
    // needs its whole header, while control and disconnect records need the id at offset 0 and the
    // word at offset 4.
    size_t minimum = kind == Record::data ? kSocks5DataHeader : 8;
    if (data == nullptr || length < minimum) {
        g_warning("[socks5]vdagent message buffer is too small");
        return;
    }
    // The bytes are copied because the handler runs later in the loop, when the caller's buffer
    // may be gone. The shared_ptr lets the closure be copied without copying the bytes again.
    auto message = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t *>(data),
                                                          static_cast<const uint8_t *>(data) + length);
    std::weak_ptr<TavroSocks5Proxy> weak = proxy;
    post_in_loop(context, [weak, kind, message] {
        if (ProxyPtr p = weak.lock())
            p->handle_vdagent_message(kind, message);
    });
}

// Runs in the loop and routes one record by its session id. A data record for an unknown id opens
// a session; control and disconnect records never do.
void TavroSocks5Proxy::handle_vdagent_message(Record kind, const AgentMessage &message)
{
    uint32_t id = get_le32(message->data());
    Socks5Session *s = find_session(id, kind == Record::data);
    if (s == nullptr) {
        // The peer is told that the id is dead, whether it was unknown or refused at the session
        // limit. A disconnect record gets no such answer, since that side has already finished
        // with the id.
        if (kind != Record::disconnect) {
            uint8_t notify[kSocks5NotifySize];
            put_le32(notify, id);
            put_le32(notify + 4, 0);
            send_to_vm(context_, notify, sizeof(notify), AGENT_SOCKS5_DISCONNECT_NOTIFY);
        }
        return;
    }
    // A closing session stays in sessions_ until end_session, so late records for its id land here
    // and are dropped instead of opening a second session under the same id. The comparison relies
    // on closing and ended being the last states.
    if (s->state >= Socks5State::closing) {
        g_warning("[socks5][connection=%u]session closing, don't handle any vdagent message", id);
        return;
    }
    switch (kind) {
    case Record::data:
        handle_session_vdagent_proxy_data(message, s);
        break;
    case Record::control:
        handle_session_vdagent_proxy_control(message, s);
        break;
    case Record::disconnect:
        handle_session_vdagent_disconnected_notify(message, s);
        break;
    }
}

Socks5Session *TavroSocks5Proxy::find_session(uint32_t id, bool create)
{
    auto it = sessions_.find(id);
    if (it != sessions_.end())
        return it->second;
    if (!create) {
        g_warning("[socks5][connection=%u]session not found", id);
        return nullptr;
    }
    // Closing sessions count as well, because they leave the map in end_session and not in
    // close_session.
    if (sessions_.size() >= kSocks5MaxSessions) {
        g_warning("[socks5][connection=%u]new session refused: %u sessions are live, the most there may be", id,
                  static_cast<unsigned>(sessions_.size()));
        return nullptr;
    }
    auto *s = new Socks5Session();
    s->id = id;
    // Held weakly because a session can outlive the proxy while its handles close. Callbacks must
    // lock it and cope with null.
    s->proxy = weak_from_this();
    s->last_activity = monotonic_ns();
    s->negotiation.reserve(20);
    // Both handles are initialised before the command is known, so close_session can close both
    // unconditionally and end_session can wait for two close callbacks whatever the protocol.
    uv_udp_init(loop_, &s->udp);
    s->udp.data = s;
    uv_tcp_init(loop_, &s->tcp);
    s->tcp.data = s;
    s->connect_req.data = s;
    sessions_.emplace(id, s);
    // New ids go to the back, which keeps activity_ ordered from least to most recently active.
    // The stored iterator allows constant-time moves and removal.
    s->activity_pos = activity_.insert(activity_.end(), id);
    g_info("[socks5][connection=%u]new session created, current session count: %u", id,
           static_cast<unsigned>(sessions_.size()));
    return s;
}

// Updates the time and the list position together. on_timer stops at the first session that is not
// yet idle, so changing last_activity without the move would hide expired sessions behind a fresh
// one.
void TavroSocks5Proxy::touch_session(Socks5Session *s)
{
    s->last_activity = monotonic_ns();
    // Splicing within the same list moves the node without invalidating activity_pos.
    activity_.splice(activity_.end(), activity_, s->activity_pos);
}

/* ---- negotiation -------------------------------------------------------- */

void TavroSocks5Proxy::handle_session_vdagent_proxy_data(const AgentMessage &message, Socks5Session *s)
{
    const uint8_t *m = message->data();
    uint32_t seq = get_le32(m + 4);
    uint32_t type = get_le32(m + 8);
    // Cannot wrap below zero: intake has already rejected data records shorter than
    // kSocks5DataHeader.
    size_t payload_length = message->size() - kSocks5DataHeader;
    const uint8_t *payload = m + kSocks5DataHeader;
    TAVRO_DEBUG("[socks5][connection=%u]received proxy data, type: %u, seq: %u, length: %u", s->id, type, seq,
                static_cast<unsigned>(payload_length));
    // Records must arrive without gaps or repeats. After seq 7 only 8 is accepted; another 7, or a
    // 9, closes the session, because the byte stream could no longer be rebuilt.
    if (seq != s->expected_seq) {
        g_warning("[socks5][connection=%u]wrong proxy data seq %u, expected seq: %u", s->id, seq, s->expected_seq);
        close_session(s);
        return;
    }
    s->expected_seq = seq + 1;
    /* A datagram up counts as traffic once it is sent: one that waits for
     * its name or is dropped does not keep the session alive. */
    if (s->state != Socks5State::established || s->protocol != 2)
        touch_session(s);
    switch (s->state) {
    case Socks5State::wait_initial_request: {
        s->negotiation.append(reinterpret_cast<const char *>(payload), payload_length);
        Socks5MethodRequest request;
        int n = socks5_decode_method_request(reinterpret_cast<const uint8_t *>(s->negotiation.data()),
                                             static_cast<int>(s->negotiation.size()), &request);
        // Three outcomes: negative closes the session, positive is a complete greeting, and 0
        // falls through both branches so the bytes stay buffered for the next record.
        if (n < 0) {
            g_warning("[socks5][connection=%u]received invalid initial request", s->id);
            s->negotiation.clear();
            close_session(s);
        } else if (n > 0) {
            s->negotiation.clear();
            /* Only "no authentication" is served; a client that does not
             * offer it is told that no method is acceptable (RFC 1928). */
            const bool no_auth = memchr(request.methods, 0, request.nmethods) != nullptr;
            // The payload is encoded behind room left for the header. The caller sets the type at
            // offset 8, and send_proxy_data fills in the id and sequence number in front of it.
            uint8_t record[kSocks5DataHeader + 2];
            Socks5MethodReply reply{5, static_cast<uint8_t>(no_auth ? 0 : 0xFF)};
            int len = socks5_encode_method_reply(record + kSocks5DataHeader, 2, &reply);
            put_le32(record + 8, 1);
            send_proxy_data(s, record, static_cast<size_t>(len));
            if (no_auth) {
                s->state = Socks5State::wait_command_request;
            } else {
                g_warning("[socks5][connection=%u]the greeting offers no method without authentication", s->id);
                // The refusal has already been handed to send_to_vm, so it precedes the disconnect
                // notify that end_session sends later.
                close_session(s);
            }
        }
        break;
    }
    case Socks5State::wait_command_request: {
        s->negotiation.append(reinterpret_cast<const char *>(payload), payload_length);
        Socks5CommandRequest request;
        int n = socks5_decode_command_request(reinterpret_cast<const uint8_t *>(s->negotiation.data()),
                                              static_cast<int>(s->negotiation.size()), &request);
        if (n < 0) {
            g_warning("[socks5][connection=%u]received invalid command request", s->id);
            s->negotiation.clear();
            close_session(s);
        } else if (n > 0) {
            TAVRO_DEBUG("[socks5][connection=%u]received command request, command: %u", s->id, request.cmd);
            s->negotiation.clear();
            // Bit 0 of ext_flags marks ext_value as the local port to bind. Without it the port is
            // 0: the TCP bind then leaves the choice to the system, and the UDP path draws a
            // random one.
            s->port = (request.ext_flags & 1) ? request.ext_value : 0;
            handle_command_request(s, request.cmd, request.address);
        }
        break;
    }
    case Socks5State::establishing:
        // The client has to wait for the command reply before sending payload. Nothing here could
        // hold early bytes while the name resolves or the connection is pending, so the session
        // ends.
        g_warning("[socks5][connection=%u]proxy channel is not established yet", s->id);
        close_session(s);
        break;
    case Socks5State::established:
        // The record type must match the command that was accepted: 1 for a TCP connection, 2 for
        // UDP. During negotiation the type is logged but not checked.
        if (type != s->protocol) {
            g_warning("[socks5][connection=%u]received wrong proxy data, type: %u, expected type: %u", s->id, type,
                      s->protocol);
            close_session(s);
            return;
        }
        relay_up(message, s);
        break;
    default:
        break;
    }
}

// Carries out the decoded command: 1 is CONNECT, 3 is UDP ASSOCIATE, and anything else, BIND
// included, is refused. CONNECT replies later, once the connection succeeds or fails; the other
// paths reply before returning.
void TavroSocks5Proxy::handle_command_request(Socks5Session *s, uint8_t cmd, const Socks5Address &dest)
{
    if (cmd == 1) {
        s->protocol = 1;
        if (dest.atyp == SOCKS5_ATYP_DOMAIN) {
            // Set before the lookup starts, since on_connect_resolved ignores a session in any
            // other state and early data must be recognised as early.
            s->state = Socks5State::establishing;
            auto task = std::make_unique<Socks5Session::AsyncDNSTask>();
            // Reads addr as a C string, so the name must be NUL-terminated within the array.
            task->domain = reinterpret_cast<const char *>(dest.addr);
            task->port = dest.port;
            // The raw pointers hold because the task belongs to the session's own queue, and
            // finish_resolution, a member of this proxy, runs the callback on a live session.
            task->callback = [this, s](Socks5Session::AsyncDNSTask &t) { on_connect_resolved(s, t); };
            do_async_dns_resolve(s, std::move(task));
        } else {
            struct sockaddr_storage address;
            socks5_address_to_sockaddr(&dest, &address, false);
            start_connection(s, reinterpret_cast<const struct sockaddr *>(&address));
        }
        return;
    }
    if (cmd == 3) {
        s->protocol = 2;
        int err = 0;
        bool bound = false;
        // A requested port gets the first try. If it fails, the port is reset to 0 and the
        // following tries draw random ones, so a request for 5000 means one try on 5000 and up to
        // nine elsewhere.
        for (int attempt = 0; attempt < kBindAttempts && !bound; attempt++) {
            if (s->port == 0)
                s->port = random_port();
            struct sockaddr_in6 any;
            uv_ip6_addr("::", s->port, &any);
            err = uv_udp_bind(&s->udp, reinterpret_cast<const struct sockaddr *>(&any), 0);
            if (err == 0) {
                bound = true;
            } else {
                g_warning("[socks5][connection=%u]failed to bind UDP port %hu: %s", s->id, s->port, uv_strerror(err));
                s->port = 0;
            }
        }
        if (!bound) {
            send_command_response(s, err, -1);
            close_session(s);
            return;
        }
        uv_udp_set_broadcast(&s->udp, 1);
        s->state = Socks5State::established;
        // Receiving starts before the reply so that its result decides the REP code. A failure is
        // reported to the client and then closes the session.
        int result = start_udp_receive(s);
        send_command_response(s, result, -1);
        if (result != 0)
            close_session(s);
        return;
    }
    /* Unsupported command: REP 7 with 0.0.0.0:0. */
    send_command_response(s, 0, 7);
    close_session(s);
}

uint16_t TavroSocks5Proxy::random_port()
{
    // Both bounds are inclusive, so 10000 and 65534 can be drawn. The port may already be in use;
    // callers find out by binding.
    std::uniform_int_distribution<int> pick(10000, 65534);
    return static_cast<uint16_t>(pick(rng_));
}

// Connects to a numeric address, reached directly from the command or through on_connect_resolved.
// The outcome arrives in the connect callback, which sends the command reply.
void TavroSocks5Proxy::start_connection(Socks5Session *s, const struct sockaddr *address)
{
    if (s->state > Socks5State::establishing)
        return;
    // Testing here rather than on the request means a domain name is judged by the address it
    // resolved to, exactly like a literal address.
    if (tavro_destination_is_loopback(address)) {
        std::string where = address_to_string(address);
        g_warning("[socks5][connection=%u]connection to %s refused: the address is on this machine", s->id,
                  where.c_str());
        send_command_response(s, 0, kSocks5RepNotAllowed);
        close_session(s);
        return;
    }
    s->state = Socks5State::establishing;
    // The copy is needed because the caller's address is gone when the connect callback runs, and
    // that callback names the destination in its log lines. The size follows the family, as the
    // source may be smaller than a sockaddr_storage.
    memcpy(&s->destination, address,
           address->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
    // While this is set, end_session will not free the session, because connect_req lives inside
    // it and libuv still refers to the request.
    s->connecting = true;
    // The local address has to be of the destination's family, as an IPv4 socket cannot connect to
    // an IPv6 address or the reverse.
    bool v6 = address->sa_family == AF_INET6;
    for (int attempt = 0; attempt < kBindAttempts; attempt++) {
        struct sockaddr_storage local;
        if (v6)
            uv_ip6_addr("::", s->port, reinterpret_cast<struct sockaddr_in6 *>(&local));
        else
            uv_ip4_addr("0.0.0.0", s->port, reinterpret_cast<struct sockaddr_in *>(&local));
        if (uv_tcp_bind(&s->tcp, reinterpret_cast<const struct sockaddr *>(&local), 0) == 0)
            break;
        s->port = random_port();
    }
    std::string where = address_to_string(address);
    int err = uv_tcp_connect(&s->connect_req, &s->tcp, address, [](uv_connect_t *req, int status) {
        auto *session = static_cast<Socks5Session *>(req->data);
        session->connecting = false;
        // Closing the TCP handle makes libuv finish a pending connect with UV_ECANCELED. That call
        // just clears the flag and lets end_session check whether anything else is outstanding.
        if (session->state == Socks5State::closing) {
            end_session(session);
            return;
        }
        ProxyPtr proxy = session->proxy.lock();
        if (!proxy || session->state != Socks5State::establishing)
            return;
        std::string to = address_to_string(reinterpret_cast<const struct sockaddr *>(&session->destination));
        if (status < 0) {
            g_warning("[socks5][connection=%u]connection to %s failed: %s", session->id, to.c_str(),
                      uv_strerror(status));
            proxy->send_command_response(session, status, -1);
            close_session(session);
            return;
        }
        TAVRO_DEBUG("[socks5][connection=%u]connected to %s", session->id, to.c_str());
        // The state changes before reading starts, so that a failure below makes close_session
        // stop the read on its way out.
        session->state = Socks5State::established;
        int result = proxy->start_tcp_read(session);
        proxy->send_command_response(session, result, -1);
        if (result != 0)
            close_session(session);
    });
    if (err != 0) {
        // The callback will not run after an immediate error. Left set, the flag would make
        // end_session wait forever and the session would never be freed.
        s->connecting = false;
        g_warning("[socks5][connection=%u]failed to start connection to %s: %s", s->id, where.c_str(),
                  uv_strerror(err));
        send_command_response(s, err, -1);
        close_session(s);
        return;
    }
    TAVRO_DEBUG("[socks5][connection=%u]start connection to %s", s->id, where.c_str());
}

// Uses the first address returned and does not try the others. An empty list means the lookup
// failed, timed out or gave no IPv4 or IPv6 address, and is answered with REP 4, host unreachable.
void TavroSocks5Proxy::on_connect_resolved(Socks5Session *s, Socks5Session::AsyncDNSTask &task)
{
    if (s->state != Socks5State::establishing)
        return;
    if (!task.addresses.empty()) {
        start_connection(s, reinterpret_cast<const struct sockaddr *>(&task.addresses.front()));
        return;
    }
    send_command_response(s, 0, 4);
    close_session(s);
}

/* ---- replies and records ------------------------------------------------ */

void TavroSocks5Proxy::send_command_response(Socks5Session *s, int error, int rep)
{
    Socks5CommandReply reply;
    memset(&reply, 0, sizeof(reply));
    reply.ver = 5;
    reply.rep = static_cast<uint8_t>(rep >= 0 ? rep : rep_for_error(error));
    reply.address.atyp = SOCKS5_ATYP_IPV4;
    uint32_t type = 1;
    if (reply.rep == 0 && s->protocol == 2) {
        struct sockaddr_in bound;
        uv_ip4_addr("127.0.0.1", s->port, &bound);
        socks5_address_from_sockaddr(reinterpret_cast<const struct sockaddr *>(&bound), &reply.address);
        type = 3;
    }
    // An IPv4 reply takes 10 bytes: 4 fixed, 4 of address and 2 of port. The 50 reserved are more
    // than enough.
    uint8_t record[kSocks5DataHeader + 50];
    int len = socks5_encode_command_reply(record + kSocks5DataHeader, 50, &reply);
    put_le32(record + 8, type);
    TAVRO_DEBUG("[socks5][connection=%u]send socks5 command response, rep: %u", s->id, reply.rep);
    send_proxy_data(s, record, static_cast<size_t>(len));
}

// The record must begin with kSocks5DataHeader bytes of room and already hold its type at offset
// 8. The sequence number is assigned here, so records have to be sent in the order the peer should
// read them.
void TavroSocks5Proxy::send_proxy_data(Socks5Session *s, uint8_t *record, size_t payload_length)
{
    put_le32(record, s->id);
    put_le32(record + 4, s->send_seq);
    TAVRO_DEBUG("[socks5][connection=%u]send proxy data, type: %u, seq: %u, payload length: %zu", s->id,
                get_le32(record + 8), s->send_seq, payload_length);
    s->send_seq++;
    send_to_vm(context_, record, static_cast<int>(payload_length + kSocks5DataHeader), AGENT_SOCKS5_PROXY_DATA);
}

void TavroSocks5Proxy::send_disconnected_notify(Socks5Session *s)
{
    TAVRO_DEBUG("[socks5][connection=%u]send disconnected notify", s->id);
    uint8_t notify[kSocks5NotifySize];
    put_le32(notify, s->id);
    put_le32(notify + 4, 0);
    send_to_vm(context_, notify, sizeof(notify), AGENT_SOCKS5_DISCONNECT_NOTIFY);
}

/* ---- name resolution ---------------------------------------------------- */

void TavroSocks5Proxy::do_async_dns_resolve(Socks5Session *s, std::unique_ptr<Socks5Session::AsyncDNSTask> task)
{
    if (task) {
        s->dns_tasks.push_back(std::move(task));
        if (s->dns_tasks.size() != 1)
            return;
    } else if (s->dns_tasks.empty() || s->state >= Socks5State::closing) {
        s->dns_tasks.clear();
        s->resolving = false;
        return;
    }
    Socks5Session::AsyncDNSTask &first = *s->dns_tasks.front();
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from returning each address once per type.
    hints.ai_socktype = s->protocol == 2 ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = s->protocol == 2 ? IPPROTO_UDP : IPPROTO_TCP;
    s->resolving = true;
    s->resolve_started = monotonic_ns();
    std::weak_ptr<TavroSocks5Proxy> weak = weak_from_this();
    const uint32_t id = s->id;
    // The closure carries the id, not the session pointer, because the session may have been freed
    // by the time the lookup completes. It is looked up again and must still be resolving.
    s->resolve_ticket = lane_.resolve(first.domain, hints, [weak, id](int status, const struct addrinfo *result) {
        ProxyPtr proxy = weak.lock();
        if (!proxy)
            return;
        auto it = proxy->sessions_.find(id);
        if (it != proxy->sessions_.end() && it->second->resolving)
            proxy->finish_resolution(it->second, status, result);
    });
    TAVRO_DEBUG("[socks5][connection=%u]start to resolve domain %s", s->id, first.domain.c_str());
}

// Ends the lookup at the head of the queue, whether the lane completed it or on_timer gave up on
// it. It runs the task's callback and then starts the next lookup.
void TavroSocks5Proxy::finish_resolution(Socks5Session *s, int status, const struct addrinfo *result)
{
    s->resolving = false;
    s->resolve_ticket = 0;
    if (s->state >= Socks5State::closing) {
        s->dns_tasks.clear();
        end_session(s);
        return;
    }
    // The task leaves the queue before its callback runs and is owned here until the function
    // returns. Its destructor then gives back whatever hold counted.
    std::unique_ptr<Socks5Session::AsyncDNSTask> task = std::move(s->dns_tasks.front());
    s->dns_tasks.pop_front();
    // A failure leaves the address list empty, and that is how the callback recognises it.
    if (status != 0) {
        g_warning("[socks5][connection=%u]failed to resolve %s: %s", s->id, task->domain.c_str(),
                  uv_strerror(status));
    } else {
        for (const struct addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
                continue;
            struct sockaddr_storage address;
            memset(&address, 0, sizeof(address));
            memcpy(&address, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(address)));
            // The lookup was given no service, so the port is filled in here. task->port is in
            // host order: 443, or 0x01BB, is stored as the bytes 01 BB.
            if (ai->ai_family == AF_INET)
                reinterpret_cast<struct sockaddr_in *>(&address)->sin_port = htons(task->port);
            else
                reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port = htons(task->port);
            task->addresses.push_back(address);
        }
    }
    task->callback(*task);
    // The callback may have closed the session, but close_session does not free it, so s is still
    // valid. The call then clears the remaining tasks instead of starting another lookup.
    do_async_dns_resolve(s, nullptr);
}

// Gives back exactly what hold added, however the task ends: resolved, timed out or cleared with
// its session. The counters are shared, so this works even after the proxy is gone.
Socks5Session::AsyncDNSTask::~AsyncDNSTask()
{
    if (total) {
        total->records--;
        total->bytes -= held;
    }
}

// Counts once per task. A second call is ignored, which keeps the destructor's subtraction equal
// to what was added.
void Socks5Session::AsyncDNSTask::hold(const std::shared_ptr<Socks5ResolveHeld> &to, size_t bytes)
{
    if (total)
        return;
    total = to;
    held = bytes;
    total->records++;
    total->bytes += bytes;
}

// Checks the session's limits first, then those of the whole context. It reserves nothing; a task
// enters the context totals through hold. Reaching a byte limit exactly is allowed, going past it
// is not.
bool TavroSocks5Proxy::resolve_queue_has_room(Socks5Session *s, size_t bytes)
{
    size_t held = 0;
    for (const auto &task : s->dns_tasks)
        held += task->held;
    if (s->dns_tasks.size() >= kSocks5ResolveQueueRecords || held + bytes > kSocks5ResolveQueueBytes) {
        if (s->queue_refusals.should_log())
            g_warning("[socks5][connection=%u]%zu datagrams (%zu bytes) wait for a resolution, the most a session "
                      "may keep: datagram dropped (%" G_GUINT64_FORMAT " dropped so far)",
                      s->id, s->dns_tasks.size(), held, s->queue_refusals.count);
        return false;
    }
    if (resolve_held_->records >= kSocks5ResolveQueueRecordsTotal ||
        resolve_held_->bytes + bytes > kSocks5ResolveQueueBytesTotal) {
        if (resolve_total_refusals_.should_log())
            g_warning("[socks5][connection=%u]%zu datagrams (%zu bytes) of this context wait for a resolution, the "
                      "most a context may keep: datagram dropped (%" G_GUINT64_FORMAT " dropped so far)",
                      s->id, resolve_held_->records, resolve_held_->bytes, resolve_total_refusals_.count);
        return false;
    }
    return true;
}

// Counts from the queues themselves rather than from resolve_held_, so it includes tasks for which
// hold was never called, such as the lookup of a CONNECT.
size_t TavroSocks5Proxy::resolve_queue_records() const
{
    size_t n = 0;
    for (const auto &entry : sessions_)
        n += entry.second->dns_tasks.size();
    return n;
}

size_t TavroSocks5Proxy::resolve_queue_bytes() const
{
    size_t n = 0;
    for (const auto &entry : sessions_)
        for (const auto &task : entry.second->dns_tasks)
            n += task->held;
    return n;
}

/* ---- closing ------------------------------------------------------------ */

void TavroSocks5Proxy::close_session(Socks5Session *s)
{
    if (s->state > Socks5State::established)
        return;
    // Reading is active in the established state alone, and the protocol tells which of the two
    // handles is in use.
    if (s->state == Socks5State::established) {
        if (s->protocol == 1)
            uv_read_stop(reinterpret_cast<uv_stream_t *>(&s->tcp));
        else
            uv_udp_recv_stop(&s->udp);
    }
    s->state = Socks5State::closing;
    TAVRO_DEBUG("[socks5][connection=%u]session closing", s->id);
    ProxyPtr proxy = s->proxy.lock();
    /* What the agent has not reported consumed no longer counts: the
     * session sends nothing more. */
    if (proxy)
        proxy->down_held_total_ -= s->down - s->down_acked;
    if (s->resolving) {
        /* Given up on: its completion never comes, so the session need not
         * wait for it. */
        if (proxy)
            proxy->lane_.abandon(s->resolve_ticket);
        s->resolving = false;
        s->dns_tasks.clear();
    }
    // Both handles are closed whichever one was used. Each callback sets its own flag and calls
    // end_session, and the later one normally frees the session.
    uv_close(reinterpret_cast<uv_handle_t *>(&s->udp), [](uv_handle_t *h) {
        Socks5Session *session = session_of(h);
        session->udp_closed = true;
        end_session(session);
    });
    uv_close(reinterpret_cast<uv_handle_t *>(&s->tcp), [](uv_handle_t *h) {
        Socks5Session *session = session_of(h);
        session->tcp_closed = true;
        end_session(session);
    });
}

// Called whenever something the session waits for has finished. It returns until no lookup or
// connect is pending and both handles are closed; the call that finds all of this true frees the
// session, so callers must not touch s afterwards.
void TavroSocks5Proxy::end_session(Socks5Session *s)
{
    if (s->state > Socks5State::closing || s->resolving || s->connecting || !s->tcp_closed || !s->udp_closed)
        return;
    s->state = Socks5State::ended;
    ProxyPtr proxy = s->proxy.lock();
    // The list, map and report set belong to the proxy. If it is already gone they went with it,
    // and what remains is to delete the session.
    if (proxy) {
        if (s->notify_on_end)
            proxy->send_disconnected_notify(s);
        proxy->activity_.erase(s->activity_pos);
        proxy->sessions_.erase(s->id);
        proxy->report_set_.erase(s->id);
        g_info("[socks5][connection=%u]session ended, protocol: %u, up: %lluB, down: %lluB, current session "
               "count: %u",
               s->id, s->protocol, static_cast<unsigned long long>(s->up), static_cast<unsigned long long>(s->down),
               static_cast<unsigned>(proxy->sessions_.size()));
    }
    delete s;
}

// The peer has closed its side. Clearing notify_on_end first keeps end_session from answering with
// a notify of our own.
void TavroSocks5Proxy::handle_session_vdagent_disconnected_notify(const AgentMessage &message, Socks5Session *s)
{
    if (s->notify_on_end) {
        g_info("[socks5][connection=%u]received disconnected notify, reason: %u", s->id,
               get_le32(message->data() + 4));
        s->notify_on_end = false;
    }
    close_session(s);
}

void TavroSocks5Proxy::handle_session_vdagent_proxy_control(const AgentMessage &message, Socks5Session *s)
{
    // Offset 4 is readable because intake requires 8 bytes. The count at offset 8 is not covered
    // by that, hence the separate size check below.
    if (get_le32(message->data() + 4) != kSocks5CodeConsumed)
        return;
    /* A code 4 without its complete count carries nothing to act on. */
    if (message->size() < kSocks5ControlSize)
        return;
    on_bytes_consumed(s, get_le64(message->data() + 8));
}

// Periodic work in three steps: send pending reports, give up on slow lookups, then close idle
// sessions.
bool TavroSocks5Proxy::on_timer()
{
    flush_reports();
    int64_t now = monotonic_ns();
    // The ids are collected first because finish_resolution can lead to changes in sessions_,
    // which would upset an iteration in progress. Each id is looked up again before use.
    std::vector<uint32_t> late;
    for (const auto &entry : sessions_)
        if (entry.second->resolving && now - entry.second->resolve_started >= kSocks5ResolveTimeoutNs)
            late.push_back(entry.first);
    for (uint32_t id : late) {
        auto it = sessions_.find(id);
        if (it == sessions_.end() || !it->second->resolving)
            continue;
        Socks5Session *s = it->second;
        g_warning("[socks5][connection=%u]resolving %s took %d s: given up", id, s->dns_tasks.front()->domain.c_str(),
                  static_cast<int>(kSocks5ResolveTimeoutNs / 1000000000));
        // Abandoning comes first, while the ticket is still known, since finish_resolution resets
        // it to 0. The waiting task then sees an ordinary failure, and the next in the queue
        // starts with a fresh time limit.
        lane_.abandon(s->resolve_ticket);
        finish_resolution(s, UV_ETIMEDOUT, nullptr);
    }
    // Walks from the longest idle session and stops at the first still within kSocks5IdleNs, so
    // live sessions behind it cost nothing.
    for (auto it = activity_.begin(); it != activity_.end();) {
        auto found = sessions_.find(*it);
        if (found == sessions_.end()) {
            it = activity_.erase(it);
            continue;
        }
        Socks5Session *s = found->second;
        if (s->last_activity + kSocks5IdleNs > now)
            break;
        ++it;
        // A session already closing stays in the list until end_session removes it, so it may be
        // met again on later ticks.
        if (s->state >= Socks5State::closing)
            continue;
        g_warning("[socks5][connection=%u]session expired", s->id);
        close_session(s);
    }
    return true;
}

} // namespace tavro_cxx_utility

/* ---- entry points ------------------------------------------------------- */

using tavro_cxx_utility::TavroSocks5Proxy;

// Attaches a proxy to the context. It does nothing for a null context, a refused attach, a missing
// loop or a context that already has a proxy, so repeated calls are harmless.
void tavro_socks5_proxy_start(TavroContext *context)
{
    if (context == nullptr || tavro_cxx_utility::attach_refused(context, "socks5 proxy") || tavro_cxx_utility::socks5_proxy_of(context))
        return;
    uv_loop_t *loop = tavro_cxx_utility::context_uv_loop(context);
    if (loop == nullptr)
        return;
    auto proxy = std::make_shared<TavroSocks5Proxy>(context, loop);
    proxy->start();
    g_info("[socks5]started for tavro context %p", static_cast<void *>(context));
    auto *holder = new tavro_cxx_utility::ProxyPtr(std::move(proxy));
    if (!tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, holder,
                                             tavro_cxx_utility::free_holder)) {
        // The holder was not taken over, so it is still ours to delete. That releases the proxy,
        // whose destructor cancels the timer already started.
        delete holder;
        return;
    }
    // The context may have begun to end while the proxy was being attached. Passing the stop
    // function lets the attach be undone in that case.
    tavro_cxx_utility::undo_attach_if_ending(context, tavro_socks5_proxy_stop);
}

// Detaches the proxy. The local ProxyPtr keeps it alive through all the steps, and a call with no
// proxy attached returns at once.
void tavro_socks5_proxy_stop(TavroContext *context)
{
    auto proxy = tavro_cxx_utility::socks5_proxy_of(context);
    if (!proxy)
        return;
    tavro_cxx_utility::Timer::cancel(proxy->timer);
    // Sessions and their libuv handles may be touched on the loop thread alone, so the closing is
    // run there. The closure holds its own reference to the proxy.
    tavro_cxx_utility::invoke_in_loop(context, [proxy] { proxy->stop(); });
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kProxyKey, nullptr, nullptr);
}

// This and the two entry points below differ in the record kind they pass on. intake copies the
// bytes, so the caller may release data as soon as the call returns.
void tavro_socks5_proxy_handle_proxy_control(const void *data, size_t length, TavroContext *context)
{
    TavroSocks5Proxy::intake(context, TavroSocks5Proxy::Record::control, data, length);
}

void tavro_socks5_proxy_handle_proxy_data(const void *data, size_t length, TavroContext *context)
{
    TavroSocks5Proxy::intake(context, TavroSocks5Proxy::Record::data, data, length);
}

void tavro_socks5_proxy_handle_disconnect_notify(const void *data, size_t length, TavroContext *context)
{
    TavroSocks5Proxy::intake(context, TavroSocks5Proxy::Record::disconnect, data, length);
}
