/* The client end of the guest agent's SOCKS5 tunnel: plays the SOCKS5
 * server for every conversation the agent forwards (agent types 4, 5, 6),
 * connects from the client machine and relays the bytes both ways with
 * byte-count flow control.
 *
 * Threads: everything below runs on the session loop thread, except
 * intake(), which the dispatcher's thread calls (it copies the record and
 * queues it) and the destructor (any thread; it only frees memory: stop,
 * on the loop in the context's teardown, has closed the sessions and the
 * timer, and a session still closing frees itself from its close
 * callback). Queued jobs, timers, sessions and write
 * requests hold weak references to the proxy and re-check it. Names are
 * resolved on the proxies' resolver pool (tavro-proxy-resolver.h), in one
 * lane for all sessions of the proxy, one name at a time per session. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <uv.h>

#include "tavro-proxy-loop.h"
#include "tavro-proxy-resolver.h"
#include "tavro-types.h"

namespace tavro_cxx_utility {

/* Agent message types and record sizes. */
enum : int {
    AGENT_SOCKS5_PROXY_CONTROL = 4,
    AGENT_SOCKS5_PROXY_DATA = 5,
    AGENT_SOCKS5_DISCONNECT_NOTIFY = 6,
};
constexpr uint32_t kSocks5DataHeader = 12;   /* id, seq, type */
constexpr uint32_t kSocks5ControlSize = 16;  /* id, code, bytes_consumed */
constexpr uint32_t kSocks5NotifySize = 8;    /* id, reason */
constexpr uint32_t kSocks5CodeConsumed = 4;
constexpr uint32_t kSocks5PayloadLimit = 1800;
constexpr uint32_t kSocks5TcpReadSpace = 32818;
constexpr uint32_t kSocks5UdpReadSpace = 1500;
constexpr uint32_t kSocks5UdpHeaderRoom = 50;
constexpr uint64_t kSocks5DownWindow = 0x7FFFF;
constexpr uint64_t kSocks5ReportStep = 0x3FFFF;
constexpr int64_t kSocks5IdleNs = 30LL * 1000 * 1000 * 1000;
/* Live sessions a context keeps at most (each holds a 33 KB receive area
 * and two sockets); a record with a new id beyond them is refused with a
 * disconnect notice. */
constexpr size_t kSocks5MaxSessions = 1024;
/* Up records handed to the remote socket and not yet taken by the peer
 * that one session may hold, in bytes and in records: an agent that
 * follows the reports keeps no more than its window outstanding. A record
 * past either bound ends its session with the disconnect notice. */
constexpr uint64_t kSocks5UpHeldBytes = 4u * 1024 * 1024;
constexpr uint32_t kSocks5UpHeldRecords = 4096;
/* The same bound in bytes for all sessions of a context together; the
 * session whose record would pass it is the one that ends. */
constexpr uint64_t kSocks5UpHeldBytesTotal = 32u * 1024 * 1024;
/* UDP datagrams to a name that one session keeps waiting for their
 * resolution, in records and in bytes of the records that carry them; a
 * datagram past either bound is dropped. */
constexpr size_t kSocks5ResolveQueueRecords = 16;
constexpr size_t kSocks5ResolveQueueBytes = 256 * 1024;
/* The same for all sessions of a context together: a datagram that would
 * pass either is dropped, its session goes on. */
constexpr size_t kSocks5ResolveQueueRecordsTotal = 4096;
constexpr size_t kSocks5ResolveQueueBytesTotal = 16u * 1024 * 1024;
/* Down bytes sent to the agent and not yet reported consumed, for all
 * sessions of a context together (each keeps at most kSocks5DownWindow
 * and one read more): the TCP session whose read would pass it ends with
 * the disconnect notice, a UDP datagram that would is dropped. */
constexpr uint64_t kSocks5DownHeldBytesTotal = 32u * 1024 * 1024;
/* The reply to a CONNECT whose destination the proxy does not serve
 * (tavro-net-reach.h): "connection not allowed by ruleset". */
constexpr int kSocks5RepNotAllowed = 2;
/* A resolution that takes longer is given up: CONNECT gets REP 4, a
 * datagram is dropped. */
constexpr int64_t kSocks5ResolveTimeoutNs = 10LL * 1000 * 1000 * 1000;
/* Resolver threads the SOCKS5 sessions of a context occupy at most
 * together; each session resolves one name at a time. */
constexpr unsigned kSocks5ResolveThreads = 128;

enum class Socks5State : uint8_t {
    wait_initial_request = 0,
    wait_command_request = 1,
    establishing = 2,
    established = 3,
    closing = 4,
    ended = 5,
};

using AgentMessage = std::shared_ptr<std::vector<uint8_t>>;
class TavroSocks5Proxy;

/* What the datagram tasks of all sessions of a proxy hold (loop thread).
 * Shared with the tasks, so that a task leaving its queue by any road
 * gives its share back. */
struct Socks5ResolveHeld {
    size_t records = 0;
    size_t bytes = 0;
};

struct Socks5Session {
    struct AsyncDNSTask {
        AsyncDNSTask() = default;
        AsyncDNSTask(const AsyncDNSTask &) = delete;
        AsyncDNSTask &operator=(const AsyncDNSTask &) = delete;
        ~AsyncDNSTask();
        /* Counts the task's bytes in held (once). */
        void hold(const std::shared_ptr<Socks5ResolveHeld> &held, size_t bytes);

        std::string domain;
        uint16_t port = 0;
        std::vector<struct sockaddr_storage> addresses;
        std::function<void(AsyncDNSTask &)> callback;
        /* Bytes of the agent record the task keeps (a UDP datagram's). */
        size_t held = 0;
        std::shared_ptr<Socks5ResolveHeld> total;
    };

    uint32_t id = 0;
    std::weak_ptr<TavroSocks5Proxy> proxy;
    std::list<uint32_t>::iterator activity_pos;
    int64_t last_activity = 0;
    ResolverLane::Ticket resolve_ticket = 0;
    int64_t resolve_started = 0;
    RefusalCount queue_refusals;
    RefusalCount down_refusals;
    /* A datagram to this machine was dropped and logged. */
    bool loopback_logged = false;
    uv_udp_t udp{};
    uv_tcp_t tcp{};
    uv_connect_t connect_req{};
    uint8_t protocol = 0;
    uint16_t port = 0;
    struct sockaddr_storage destination{};
    uint32_t expected_seq = 0;
    uint32_t send_seq = 0;
    bool notify_on_end = true;
    Socks5State state = Socks5State::wait_initial_request;
    bool resolving = false;
    bool connecting = false;
    bool tcp_closed = false;
    bool udp_closed = false;
    std::string negotiation;
    std::deque<std::unique_ptr<AsyncDNSTask>> dns_tasks;
    uint64_t up = 0;
    uint64_t up_reported = 0;
    uint64_t down = 0;
    uint64_t down_acked = 0;
    /* Up records in uv_write whose completion has not come yet. */
    uint64_t up_held = 0;
    uint32_t up_writes = 0;
    /* Receive area: record header room, then the TCP read space; UDP
     * datagrams land kSocks5UdpHeaderRoom bytes further in. */
    uint8_t area[kSocks5DataHeader + kSocks5TcpReadSpace];
};

class TavroSocks5Proxy : public std::enable_shared_from_this<TavroSocks5Proxy> {
public:
    enum class Record { control, data, disconnect };

    TavroSocks5Proxy(TavroContext *context, uv_loop_t *loop);
    ~TavroSocks5Proxy();

    void start();
    void stop();
    /* Dispatcher thread: checks the length, copies and queues. */
    static void intake(TavroContext *context, Record kind, const void *data, size_t length);

    std::weak_ptr<Timer> timer;
    size_t session_count() const { return sessions_.size(); }
    /* Bytes of up records all sessions hold (loop thread; for tests). */
    uint64_t up_held_bytes() const { return up_held_total_; }
    /* Datagram tasks and bytes waiting for a resolution (loop thread; for
     * tests). */
    size_t resolve_queue_records() const;
    size_t resolve_queue_bytes() const;
    /* Down bytes all sessions have outstanding (loop thread; for tests). */
    uint64_t down_held_bytes() const { return down_held_total_; }
    const ResolverLane &lane() const { return lane_; }

private:
    friend struct Socks5Access;

    void handle_vdagent_message(Record kind, const AgentMessage &message);
    void handle_session_vdagent_proxy_data(const AgentMessage &message, Socks5Session *s);
    void handle_session_vdagent_disconnected_notify(const AgentMessage &message, Socks5Session *s);
    void handle_session_vdagent_proxy_control(const AgentMessage &message, Socks5Session *s);
    void handle_command_request(Socks5Session *s, uint8_t cmd, const struct Socks5Address &dest);
    void do_async_dns_resolve(Socks5Session *s, std::unique_ptr<Socks5Session::AsyncDNSTask> task);
    void finish_resolution(Socks5Session *s, int status, const struct addrinfo *result);
    /* Whether one more datagram of bytes may wait for a resolution. */
    bool resolve_queue_has_room(Socks5Session *s, size_t bytes);
    Socks5Session *find_session(uint32_t id, bool create);
    bool on_timer();

    void touch_session(Socks5Session *s);
    void send_proxy_data(Socks5Session *s, uint8_t *record, size_t payload_length);
    void send_command_response(Socks5Session *s, int error, int rep);
    void send_disconnected_notify(Socks5Session *s);
    void start_connection(Socks5Session *s, const struct sockaddr *address);
    void on_connect_resolved(Socks5Session *s, Socks5Session::AsyncDNSTask &task);
    static void close_session(Socks5Session *s);
    static void end_session(Socks5Session *s);
    uint16_t random_port();

    /* Relay and flow control. */
    void relay_up(const AgentMessage &message, Socks5Session *s);
    void relay_udp_datagram(Socks5Session *s, const struct sockaddr *to, const uint8_t *bytes, size_t n);
    int start_tcp_read(Socks5Session *s);
    int start_udp_receive(Socks5Session *s);
    void on_tcp_read(Socks5Session *s, ssize_t n);
    void on_udp_receive(Socks5Session *s, ssize_t n, const struct sockaddr *from);
    void on_bytes_consumed(Socks5Session *s, uint64_t bytes_consumed);
    void account_up(Socks5Session *s, uint64_t n);
    void send_report(Socks5Session *s);
    void flush_reports();

    TavroContext *context_;
    uv_loop_t *loop_;
    std::unordered_map<uint32_t, Socks5Session *> sessions_;
    std::unordered_set<uint32_t> report_set_;
    std::list<uint32_t> activity_;
    std::mt19937 rng_;
    uint64_t up_held_total_ = 0;
    uint64_t down_held_total_ = 0;
    std::shared_ptr<Socks5ResolveHeld> resolve_held_ = std::make_shared<Socks5ResolveHeld>();
    RefusalCount resolve_total_refusals_;
    bool stopped_ = false;
    ResolverLane lane_;
};

/* The proxy stored on the context's session, or null; any thread. */
std::shared_ptr<TavroSocks5Proxy> socks5_proxy_of(TavroContext *context);

} // namespace tavro_cxx_utility
