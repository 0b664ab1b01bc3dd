/* Reverse proxy: the local ends on 127.0.0.1 (the local SOCKS5 server, the
 * direct TCP and UDP servers, handed-in sockets) and their entry points. */
#include <string.h>
#include <unistd.h>

#include <vector>

#include <glib-object.h>

#include "tavro-context.h"
#include "tavro-proxy.h"
#include "tavro-reverse-proxy.h"
#include "tavro-session.h"

namespace tavro_cxx_utility {

using ProxyPtr = std::shared_ptr<TavroNetReverseProxy>;

namespace {

constexpr const char *kLoopback = "127.0.0.1";

// The upper bound of g_random_int_range is exclusive, so the result lies between 10000 and 65534.
uint16_t random_local_port()
{
    return static_cast<uint16_t>(g_random_int_range(10000, 65535));
}

/* The address bytes of a socket address: 16 for IPv6, 4 otherwise. */
const uint8_t *address_bytes(const struct sockaddr_storage &a, size_t *n)
{
    if (a.ss_family == AF_INET6) {
        *n = 16;
        return reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr.s6_addr;
    }
    *n = 4;
    return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(&a)->sin_addr);
}

uint16_t port_of(const struct sockaddr_storage &a)
{
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_port
                                         : reinterpret_cast<const struct sockaddr_in *>(&a)->sin_port);
}

} // namespace

// Compares only family, address and port, so other fields such as the IPv6 scope do not separate
// two peers. Address bytes are compared in network order, the port in host order.
bool compare_socket_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b)
{
    auto fa = static_cast<uint16_t>(a.ss_family);
    auto fb = static_cast<uint16_t>(b.ss_family);
    if (fa != fb)
        return fa < fb;
    // Two addresses without a family are equal; a strict ordering must answer false for them.
    if (fa == 0)
        return false;
    size_t n;
    const uint8_t *pa = address_bytes(a, &n);
    const uint8_t *pb = address_bytes(b, &n);
    int c = memcmp(pa, pb, n);
    if (c != 0)
        return c < 0;
    return port_of(a) < port_of(b);
}

/* ---- direct servers ----------------------------------------------------- */

uint16_t TavroNetReverseProxy::start_local_direct_server(bool use_udp, const std::string &host, uint16_t port)
{
    // The server callbacks hold the proxy weakly, because the proxy owns the servers: a strong
    // reference would form a cycle and keep both alive.
    std::weak_ptr<TavroNetReverseProxy> proxy = weak_from_this();
    // Each attempt draws a new random port, as the drawn one may be in use. After
    // kReverseServerAttempts failures the result is 0, which callers read as no server.
    for (int attempt = 0; attempt < kReverseServerAttempts; attempt++) {
        uint16_t local_port = random_local_port();
        if (use_udp) {
            auto server = std::make_shared<TavroUDPListenServer>(context_);
            server->prefix = "[net_reverse_proxy]";
            bool ok = server->start(kLoopback, local_port,
                                    [proxy, local_port, host, port](const struct sockaddr *from,
                                                                    const PacketBufferPtr &buffer) {
                                        if (ProxyPtr p = proxy.lock())
                                            p->on_direct_datagram(from, buffer, local_port, host, port);
                                    });
            if (!ok)
                continue;
            // Recorded only after a successful start, keyed by local port. TCP and UDP have
            // separate maps, so both may use the same number.
            direct_udp_servers_[local_port] = DirectUdpServer{server, {}};
            g_info("[net_reverse_proxy]started direct UDP proxy server at port %hu", local_port);
            return local_port;
        }
        auto server = std::make_shared<TavroTCPListenServer>(context_);
        server->prefix = "[net_reverse_proxy]";
        bool ok = server->start(kLoopback, local_port,
                                [proxy, local_port, host, port](const std::shared_ptr<TavroBaseStreamConnection> &c) {
                                    if (ProxyPtr p = proxy.lock())
                                        p->on_direct_connection(c, local_port, host, port);
                                });
        if (!ok)
            continue;
        direct_tcp_servers_[local_port] = server;
        g_info("[net_reverse_proxy]started direct TCP proxy server at port %hu", local_port);
        return local_port;
    }
    return 0;
}

// Drops the server and then ends the sessions that came through it. The protocol is compared too,
// since a TCP and a UDP server may share a port number.
void TavroNetReverseProxy::stop_local_direct_server(uint16_t local_port, bool use_udp)
{
    if (use_udp)
        direct_udp_servers_.erase(local_port);
    else
        direct_tcp_servers_.erase(local_port);
    uint8_t protocol = use_udp ? udp : tcp;
    // Sessions are collected first, so that close_session never runs while sessions_ is being
    // iterated. The list also keeps them alive until they are closed.
    std::vector<SessionPtr> doomed;
    for (auto &entry : sessions_) {
        const SessionPtr &s = entry.second;
        if (s->kind == direct && s->local_port == local_port && s->protocol == protocol)
            doomed.push_back(s);
    }
    for (const SessionPtr &s : doomed)
        close_session(s);
}

// Each accepted connection becomes its own session. The program speaks no SOCKS5 here, so the
// proxy opens the negotiation for it with the fixed host and port.
void TavroNetReverseProxy::on_direct_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection,
                                                uint16_t local_port, const std::string &host, uint16_t port)
{
    SessionPtr s = create_session(direct, connection);
    if (!s)
        return;
    s->protocol = tcp;
    s->local_port = local_port;
    send_direct_greeting(s, host, port);
}

// UDP has no connections, so the sender's address stands for one: each distinct sender gets a
// session, and its later datagrams find it through peers.
void TavroNetReverseProxy::on_direct_datagram(const struct sockaddr *from, const PacketBufferPtr &buffer,
                                              uint16_t local_port, const std::string &host, uint16_t port)
{
    auto record = direct_udp_servers_.find(local_port);
    if (record == direct_udp_servers_.end() || from == nullptr ||
        (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return;
    struct sockaddr_storage key;
    // Zeroed first, because an IPv4 address fills only part of the storage and the key is also
    // kept as the session's peer.
    memset(&key, 0, sizeof(key));
    memcpy(&key, from, from->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
    auto &peers = record->second.peers;
    auto known = peers.find(key);
    if (known != peers.end()) {
        if (SessionPtr s = known->second.lock()) {
            send_session_datagram(s, buffer);
            return;
        }
        // The weak reference has expired, so the entry is a leftover; the same sender now gets a
        // fresh session.
        peers.erase(known);
    }
    SessionPtr s = create_session(direct, nullptr);
    if (!s)
        return;
    s->protocol = udp;
    s->local_port = local_port;
    s->peer = key;
    // The session shares ownership of the server, so replies can still go out through it while the
    // session exists.
    s->udp_server = record->second.server;
    // The entry is made before the greeting, so later datagrams from this sender join the same
    // session. It is weak and does not keep the session alive.
    peers[key] = s;
    send_direct_greeting(s, host, port);
    // While the session is not yet relaying, this first datagram is put in pending rather than
    // lost.
    send_session_datagram(s, buffer);
}

// Removes the session's entry from its server's peers. It does nothing once
// stop_local_direct_server has erased the server's record.
void TavroNetReverseProxy::forget_direct_peer(const SessionPtr &s)
{
    auto record = direct_udp_servers_.find(s->local_port);
    if (record == direct_udp_servers_.end())
        return;
    auto &peers = record->second.peers;
    auto it = peers.find(s->peer);
    if (it != peers.end()) {
        // The same address may already belong to a newer session, whose entry must stay; only an
        // expired entry or this session's own is erased.
        SessionPtr owner = it->second.lock();
        if (!owner || owner == s)
            peers.erase(it);
    }
    g_info("[net_reverse_proxy]local UDP direct proxy server of port %hu has %u session", s->local_port,
           static_cast<unsigned>(peers.size()));
}

/* ---- local SOCKS5 server and handed-in sockets -------------------------- */

bool TavroNetReverseProxy::start_local_socks5_server()
{
    // A non-zero port means the server is running, so a repeated call succeeds without starting a
    // second one.
    if (socks5_port_.load() != 0)
        return true;
    socks5_port_.store(0);
    // The random seed is used only if there is no session to supply its desktop id.
    guint seed = g_random_int();
    if (TavroSession *session = tavro_context_ref_session(context_)) {
        g_object_get(session, "desktop-id", &seed, NULL);
        g_object_unref(session);
    }
    // Maps the seed to 10000..65534, so one desktop id gives the same first choice each time. Seed
    // 0 gives 14273; seed 60000 gives 64273 % 55535 + 10000 = 18738.
    auto port = static_cast<uint16_t>((static_cast<uint32_t>(seed) + 4273u) % 55535u + 10000u);
    std::weak_ptr<TavroNetReverseProxy> proxy = weak_from_this();
    for (int attempt = 0; attempt < kReverseServerAttempts; attempt++) {
        // Only the first attempt uses the derived port; later ones are random, since repeating a
        // taken port would not help.
        if (attempt > 0)
            port = random_local_port();
        socks5_server_ = std::make_shared<TavroTCPListenServer>(context_);
        socks5_server_->prefix = "[net_reverse_proxy]";
        bool ok = socks5_server_->start(kLoopback, port, [proxy](const std::shared_ptr<TavroBaseStreamConnection> &c) {
            if (ProxyPtr p = proxy.lock())
                p->on_socks5_connection(c);
        });
        if (ok) {
            // Published only after the start succeeded, so a thread that reads a non-zero port
            // never sees one that was merely tried.
            socks5_port_.store(port);
            g_info("[net_reverse_proxy]started socks5 server at port %hu", port);
            return true;
        }
    }
    socks5_server_.reset();
    return false;
}

void TavroNetReverseProxy::on_socks5_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection)
{
    create_session(local_socks5, connection);
}

// Ends the local SOCKS5 sessions along with their server; direct and handed-in sessions go on.
void TavroNetReverseProxy::stop_local_socks5_server()
{
    socks5_server_.reset();
    socks5_port_.store(0);
    std::vector<SessionPtr> doomed;
    for (auto &entry : sessions_)
        if (entry.second->kind == local_socks5)
            doomed.push_back(entry.second);
    for (const SessionPtr &s : doomed)
        close_session(s);
}

void TavroNetReverseProxy::add_new_session(int fd)
{
    // Creating the connection and the session touches loop-thread state, so both run there.
    // Capturing this is enough because the call waits and the entry point holds a reference to the
    // proxy.
    invoke_in_loop(context_, [this, fd] {
        auto connection = TavroBaseStreamConnection::create(context_, fd);
        create_session(handed_in, connection);
    });
}

} // namespace tavro_cxx_utility

/* ---- entry points ------------------------------------------------------- */

using tavro_cxx_utility::invoke_in_loop;
using tavro_cxx_utility::ProxyPtr;
using tavro_cxx_utility::reverse_proxy_of;

uint16_t tavro_net_reverse_proxy_start_direct_server(TavroContext *context, int udp, const char *remote_host,
                                                     uint16_t remote_port)
{
    ProxyPtr proxy = reverse_proxy_of(context);
    if (!proxy || remote_host == nullptr)
        return 0;
    // Stays 0 if the loop refuses the call, which then reads as a failed start. The captures by
    // reference rely on invoke_in_loop waiting.
    uint16_t port = 0;
    std::string host(remote_host);
    invoke_in_loop(context, [&] { port = proxy->start_local_direct_server(udp != 0, host, remote_port); });
    return port;
}

void tavro_net_reverse_proxy_stop_direct_server(TavroContext *context, int udp, uint16_t local_port)
{
    if (ProxyPtr proxy = reverse_proxy_of(context))
        invoke_in_loop(context, [&] { proxy->stop_local_direct_server(local_port, udp != 0); });
}

// Runs on the caller's thread, unlike the other start and stop entry points; it must not overlap
// with stopping the SOCKS5 server.
int tavro_net_reverse_proxy_start_socks5_server(TavroContext *context)
{
    ProxyPtr proxy = reverse_proxy_of(context);
    return proxy && proxy->start_local_socks5_server() ? 1 : 0;
}

void tavro_net_reverse_proxy_stop_socks5_server(TavroContext *context)
{
    if (ProxyPtr proxy = reverse_proxy_of(context))
        invoke_in_loop(context, [&] { proxy->stop_local_socks5_server(); });
}

// Returns 1 and fills the outputs only while the server is running; on 0 they are left untouched.
// Either output may be null, and a short buffer receives a truncated, terminated string.
int tavro_net_reverse_proxy_get_socks5_server_addr(TavroContext *context, char *buffer, size_t size, uint16_t *port)
{
    ProxyPtr proxy = reverse_proxy_of(context);
    uint16_t p = proxy ? proxy->socks5_port() : 0;
    if (p == 0)
        return 0;
    if (buffer != nullptr && size > 0)
        g_snprintf(buffer, size, "%s", "127.0.0.1");
    if (port != nullptr)
        *port = p;
    return 1;
}

void tavro_net_reverse_proxy_add_new_session(void *object_data, int fd)
{
    // With no proxy to take the descriptor, it is closed here so that it does not leak.
    if (object_data == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    // object_data points to a shared_ptr; the copy keeps the proxy alive during the call, and the
    // caller's own pointer is not freed.
    ProxyPtr proxy = *static_cast<ProxyPtr *>(object_data);
    proxy->add_new_session(fd);
}
