/* The reverse proxy: programs on the client machine reach the network of
 * the remote desktop. A local program connects to a port on 127.0.0.1 (the
 * local SOCKS5 server, a direct TCP or UDP server bound to one remote host
 * and port, or a socket handed in); each conversation is a session named
 * by a 32-bit connection id and carried to the guest agent, which plays
 * the SOCKS5 server there, as agent messages 54 (byte-count reports),
 * 55 (data) and 56 (disconnect).
 *
 * Threads: the session table, the servers and every session live on the
 * session loop thread. Entry points (tavro-proxy.h) run their work there
 * with invoke_in_loop and wait for it. The one exception is
 * start_local_socks5_server, which runs on its caller's thread (the listen
 * server does its own work on the loop) and publishes socks5_port
 * atomically; callers never run it at the same time as
 * stop_local_socks5_server or the destructor. Callbacks of connections,
 * servers, writes and the timer hold weak references to the proxy and to
 * their session and do nothing once either is gone. The destructor runs
 * on the thread that drops the last reference and closes what is left on
 * the loop through invoke_in_loop. Lifetimes: the teardown's detach stops
 * the proxy while the loop runs, so the close happens there; a destructor
 * that comes after the loop's end finds invoke_in_loop refused and only
 * frees memory (the loop's last pass closed the handles). */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "tavro-proxy-datagram.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy-stream.h"
#include "tavro-socks5-codec.h"
#include "tavro-socks5-proxy.h"
#include "tavro-types.h"

namespace tavro_cxx_utility {

enum : int {
    AGENT_REVERSE_PROXY_CONTROL = 54,
    AGENT_REVERSE_PROXY_DATA = 55,
    AGENT_REVERSE_DISCONNECT_NOTIFY = 56,
};
/* The records are those of the SOCKS5 proxy (kSocks5DataHeader,
 * kSocks5ControlSize, kSocks5NotifySize, code kSocks5CodeConsumed, payload
 * at most kSocks5PayloadLimit) under the types above. */
constexpr uint64_t kReverseUpWindow = 0x80000;
constexpr uint64_t kReverseReportStep = 0x40000;
constexpr size_t kReversePendingLimit = 100;
/* Agent data written to a local program and not yet taken by it that one
 * session may hold, in bytes and in messages: an agent that follows the
 * reports keeps no more than its window outstanding. A message past either
 * bound ends the session with its disconnect message. */
constexpr uint64_t kReverseDownHeldBytes = 4u * 1024 * 1024;
constexpr uint32_t kReverseDownHeldMessages = 4096;
constexpr uint32_t kReverseNegotiationRoom = 100;
constexpr uint32_t kReverseHandshakeSpace = 255;
constexpr int64_t kReverseAgentTimeoutNs = 15LL * 1000 * 1000 * 1000;
constexpr int64_t kReverseKeepAliveNs = 10LL * 1000 * 1000 * 1000;
constexpr int64_t kReverseUdpIdleNs = 60LL * 1000 * 1000 * 1000;
constexpr int kReverseServerAttempts = 20;

/* Order of the peers of a direct UDP server: family, then address bytes,
 * then port. */
bool compare_socket_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b);
struct SocketAddressLess {
    bool operator()(const struct sockaddr_storage &a, const struct sockaddr_storage &b) const
    {
        return compare_socket_address(a, b);
    }
};

class TavroNetReverseProxy : public std::enable_shared_from_this<TavroNetReverseProxy> {
public:
    enum Kind : int32_t { local_socks5 = 0, handed_in = 1, direct = 2 };
    enum State : int32_t {
        wait_greeting = 0,
        wait_method_reply = 1,
        wait_request = 2,
        wait_reply = 3,
        relaying = 4,
        closed = 5,
    };
    enum Protocol : uint8_t { tcp = 1, udp = 2 };

    struct Socks5Session {
        uint32_t id = 0;
        int32_t kind = local_socks5;
        std::shared_ptr<TavroBaseStreamConnection> connection;
        bool notify_on_end = true;
        int32_t state = wait_greeting;
        uint8_t protocol = tcp;
        PacketBufferPtr handshake;
        uint16_t handshake_length = 0;
        int64_t wait_started = 0;
        int64_t last_exchange = 0;
        int64_t last_activity = 0;
        uint64_t up = 0;
        uint64_t up_acked = 0;
        uint32_t send_seq = 0;
        uint64_t down = 0;
        uint64_t down_reported = 0;
        uint32_t expected_seq = 0;
        std::shared_ptr<TavroUDPListenServer> udp_server;
        struct sockaddr_storage peer{};
        uint16_t local_port = 0;
        Socks5Address target{};
        std::deque<PacketBufferPtr> pending;
        /* Down writes to the local program not completed yet. */
        uint64_t down_held = 0;
        uint32_t down_writes = 0;
    };
    using SessionPtr = std::shared_ptr<Socks5Session>;
    using SessionWeak = std::weak_ptr<Socks5Session>;

    struct DirectUdpServer {
        std::shared_ptr<TavroUDPListenServer> server;
        std::map<struct sockaddr_storage, SessionWeak, SocketAddressLess> peers;
    };

    explicit TavroNetReverseProxy(TavroContext *context);
    ~TavroNetReverseProxy();
    TavroNetReverseProxy(const TavroNetReverseProxy &) = delete;
    TavroNetReverseProxy &operator=(const TavroNetReverseProxy &) = delete;

    void init();
    /* Cancels the timer and closes the servers and sessions on the loop
     * (the detach calls it; the destructor again, which then finds nothing).
     * Any thread. */
    void stop();
    TavroContext *context() const { return context_; }

    /* Loop thread. */
    void handle_vdagent_message(int type, const uint8_t *data, int length);
    SessionPtr create_session(int32_t kind, const std::shared_ptr<TavroBaseStreamConnection> &connection);
    void close_session(const SessionPtr &session);
    bool send_session_data(const SessionPtr &session, const PacketBufferPtr &buffer);
    void send_direct_greeting(const SessionPtr &session, const std::string &host, uint16_t port);
    void start_session_read(const SessionPtr &session);

    /* Relay and flow control (tavro-reverse-relay.cpp). */
    void send_session_datagram(const SessionPtr &session, const PacketBufferPtr &buffer);
    void relay_down(const SessionPtr &session, const uint8_t *payload, uint32_t length);
    bool send_report(const SessionPtr &session);
    void on_local_write_done(const SessionWeak &weak, uint64_t counted, bool ok);
    void on_relay_datagram(const SessionWeak &weak, const struct sockaddr *from, const PacketBufferPtr &buffer);

    /* Local servers (tavro-reverse-servers.cpp). start_local_socks5_server
     * runs on its caller's thread; the others on the loop. */
    void add_new_session(int fd);
    bool start_local_socks5_server();
    void stop_local_socks5_server();
    uint16_t start_local_direct_server(bool udp, const std::string &host, uint16_t port);
    void stop_local_direct_server(uint16_t local_port, bool udp);
    uint16_t socks5_port() const { return socks5_port_.load(); }

    /* For tests (loop thread). */
    size_t session_count() const { return sessions_.size(); }
    SessionPtr session_by_number(uint16_t number) const;

private:
    void on_session_data(const SessionWeak &weak, const PacketBufferPtr &buffer);
    void on_negotiation_data(const SessionPtr &s, const PacketBufferPtr &buffer);
    void on_method_reply(const SessionPtr &s, const uint8_t *payload, uint32_t length);
    void on_command_reply(const SessionPtr &s, const uint8_t *payload, uint32_t length);
    void on_agent_control(const SessionPtr &s, const uint8_t *data, int length);
    void relay_up(const SessionPtr &s, const PacketBufferPtr &buffer);
    bool send_handshake(const SessionPtr &s);
    void send_disconnect(uint32_t id);
    bool on_timer();
    void on_socks5_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection);
    void on_direct_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection, uint16_t local_port,
                              const std::string &host, uint16_t port);
    void on_direct_datagram(const struct sockaddr *from, const PacketBufferPtr &buffer, uint16_t local_port,
                            const std::string &host, uint16_t port);
    void forget_direct_peer(const SessionPtr &s);

    TavroContext *context_;
    std::atomic<uint16_t> socks5_port_{0};
    uint16_t next_number_ = 0;
    uint32_t proxy_id_ = 0;
    std::weak_ptr<Timer> timer_;
    std::shared_ptr<TavroTCPListenServer> socks5_server_;
    std::map<uint16_t, std::shared_ptr<TavroTCPListenServer>> direct_tcp_servers_;
    std::map<uint16_t, DirectUdpServer> direct_udp_servers_;
    std::map<uint16_t, SessionPtr> sessions_;
};

/* The proxy attached to the context's session, or null; any thread. */
std::shared_ptr<TavroNetReverseProxy> reverse_proxy_of(TavroContext *context);

} // namespace tavro_cxx_utility
