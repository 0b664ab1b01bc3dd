/* A loopback stand-in for the guest agent's side of the proxies. It takes
 * the client's outgoing agent messages through the proxies' send hook and
 * feeds the proxies' entry points the way the data-channel dispatcher does.
 *
 * - A local TCP port: each accepted client is one SOCKS5 connection id; its
 *   bytes become type-5 records (type 1), with at most 512 KiB that the
 *   client has not reported consuming (as the guest agent paces them), the
 *   client's type-5 records are written back to it, code-4 reports
 *   acknowledge the relayed bytes written after the two negotiation
 *   replies (unless held), and a disconnect notice closes it.
 * - A local UDP port: each datagram is a DNS query, sent as type 57 with a
 *   fresh seq; the type-58 answer goes back to the sender.
 *
 * Threads: one bridge thread polls the sockets and calls the entry points;
 * the send hook runs on the session loop thread and only queues (never
 * blocks). Public methods may be called from any thread. */
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-far-network.h"
#include "tavro-types.h"

namespace tavro::proxytest {

/* A socket of the given type bound to 127.0.0.1 on a free port (stream
 * sockets listening), with that port; -1 on failure. */
int listen_loopback(int type, uint16_t *port, bool nonblocking = false);
/* The same on the numeric address ip (IPv4 or IPv6). */
int listen_at(const char *ip, int type, uint16_t *port, bool nonblocking = false);

/* The far end of the proxies' tests: the peers a guest reaches listen on
 * an address of a private network, which rerun_in_far_network makes. */
using testnet::in_far_network;
using testnet::kFarAddress;
using testnet::kFarName;
using testnet::kFarNetworkEnv;

/* An eventfd that wakes a thread blocked in poll; any thread. */
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    int fd() const { return fd_; }
    void wake();
    /* Clears the wake-ups (the polling thread, once woken). */
    void drain();

private:
    int fd_ = -1;
};

/* What the agent stand-ins share: the proxies' agent send hook, one thread
 * woken through the waker, and the lock, condition and stop flag they work
 * under. A stand-in calls start() last in its constructor and stop() first
 * in its destructor, so that neither the hook nor the thread sees it half
 * made or half gone. */
class AgentStandIn {
public:
    AgentStandIn(const AgentStandIn &) = delete;
    AgentStandIn &operator=(const AgentStandIn &) = delete;

protected:
    using SendHook = int (*)(void *user, TavroContext *context, const void *data, int length, int type);

    explicit AgentStandIn(TavroContext *context) : context_(context) {}
    ~AgentStandIn() = default;

    /* Installs hook (called with user, the stand-in) and runs body on the thread. */
    void start(SendHook hook, void *user, std::function<void()> body);
    /* Takes the hook out (waiting for a call in progress on the session
     * loop), then sets stopping_, wakes the thread and joins it. */
    void stop();
    /* Waits until pred, called under lock_, holds. */
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

    TavroContext *context_;
    Waker waker_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;

private:
    std::thread thread_;
};

struct Record {
    int type = 0;          /* agent message type */
    uint32_t id = 0;       /* connection id (types 4, 5, 6), seq (58) */
    uint32_t word = 0;     /* seq (5), code (4), reason (6) */
    uint32_t data_type = 0;/* type field of a type-5 record */
    uint64_t count = 0;    /* bytes_consumed of a code-4 record */
    size_t payload = 0;    /* payload bytes after the header */
    std::vector<uint8_t> head; /* first bytes of the payload (at most 64) */
};

class ProxyBridge : AgentStandIn {
public:
    explicit ProxyBridge(TavroContext *context);
    ~ProxyBridge();

    uint16_t tcp_port() const { return tcp_port_; }
    uint16_t udp_port() const { return udp_port_; }

    /* Acknowledgements of written bytes are withheld while held; releasing
     * sends one code 4 per connection with everything written so far. */
    void hold_acks(bool hold);

    /* Feeding the proxy directly, as the dispatcher would. */
    void inject_data(uint32_t id, uint32_t seq, uint32_t type, const std::vector<uint8_t> &payload);
    void inject_control(uint32_t id, uint32_t code, uint64_t count);
    void inject_disconnect(uint32_t id, uint32_t reason);

    std::vector<Record> records();
    /* Type-5 payload bytes sent for a connection id, in order. */
    std::vector<uint8_t> payload_of(uint32_t id);
    /* Waits until pred (called under the bridge lock with the records) holds. */
    bool wait(const std::function<bool(const std::vector<Record> &)> &pred,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    /* The whole type-58 message sent with seq (empty when none was sent). */
    std::vector<uint8_t> dns_reply(uint32_t seq);

    /* Keep payload bytes of type-5 records for payload_of, and whole DNS
     * replies for dns_reply (off for bulk). */
    void keep_payloads(bool keep);

private:
    struct Conn {
        int fd = -1;
        uint32_t seq = 0;
        std::string out;
        uint64_t written = 0;
        uint64_t acked = 0;
        /* The method and command replies are negotiation, not relayed
         * data: acknowledgements count what follows them. */
        uint64_t negotiation = 0;
        int replies = 0;
        bool closing = false;
        uint64_t injected = 0; /* bytes sent to the client as records */
        uint64_t reported = 0; /* the client's last report of them */
    };

    static int on_send(void *user, TavroContext *context, const void *data, int length, int type);
    void run();
    void accept_client();
    void read_client(uint32_t id);
    void write_client(uint32_t id);
    void read_dns();
    void drop_conn(uint32_t id, bool notify);

    int listen_fd_ = -1;
    int udp_fd_ = -1;
    uint16_t tcp_port_ = 0;
    uint16_t udp_port_ = 0;
    bool hold_ = false;
    bool keep_ = true;
    uint32_t next_id_ = 1;
    uint32_t next_dns_seq_ = 1;
    std::map<uint32_t, Conn> conns_;
    std::map<uint32_t, std::vector<uint8_t>> payloads_;
    std::map<uint32_t, std::vector<uint8_t>> dns_peers_; /* seq -> sockaddr bytes */
    std::map<uint32_t, std::vector<uint8_t>> dns_replies_;
    std::vector<Record> records_;
};

} // namespace tavro::proxytest
