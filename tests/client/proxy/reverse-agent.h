/* A loopback stand-in for the guest agent's end of the reverse proxy: it
 * takes the client's outgoing agent messages through the proxies' send
 * hook and plays the SOCKS5 server (RFC 1928) the guest agent runs in the
 * remote desktop. A greeting that offers method 0 gets 05 00, one that
 * does not gets 05 FF and is closed. CONNECT takes IPv4, IPv6 and names
 * (resolved here, as the guest resolves them; an unresolvable name gets
 * REP 4) and opens a real TCP connection (a refusal gets REP 5); an
 * unknown command gets REP 7, an unknown address type REP 8, and every
 * failure reply is followed by the disconnect. UDP ASSOCIATE opens UDP
 * sockets that carry each datagram to the address (or name) in its SOCKS5
 * UDP header and bring the answers back with a header naming their
 * source. Relayed TCP bytes up are acknowledged with code-4 control
 * messages (unless held); bytes down follow the client's reports, with at
 * most 512 KiB unreported, as the guest agent paces them.
 *
 * Every message the client sends is recorded, whatever its type, so the
 * ADB and daemon tests use it as their recorder too.
 *
 * Threads: the hook runs on the session loop and only records and queues;
 * one agent thread answers through the proxy's entry point (which waits
 * for the loop). Public methods may be called from any thread. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy-bridge.h"
#include "tavro-types.h"

namespace tavro::proxytest {

struct AgentMessage {
    int type = 0;
    std::vector<uint8_t> bytes; /* the whole message */

    uint32_t u32(size_t at) const;
    uint64_t u64(size_t at) const;
    /* The payload of a type-55 message (after its 12-byte header). */
    std::vector<uint8_t> data() const;
};

class ReverseAgent : AgentStandIn {
public:
    explicit ReverseAgent(TavroContext *context);
    ~ReverseAgent();

    /* While muted, data messages from the client wait unanswered;
     * unmuting answers them in order. */
    void mute(bool on);
    /* While held, relayed TCP bytes are not acknowledged; releasing
     * acknowledges everything consumed so far. */
    void hold_acks(bool on);
    /* Off: data messages are recorded without their payload (for bulk
     * transfers). */
    void keep_payloads(bool on);

    /* Where the relayed bytes down went: the data messages sent, and the
     * time the client's entry point took for them (each one trip to the
     * session loop and back). */
    struct Trips {
        uint64_t messages = 0;
        uint64_t nanoseconds = 0;
    };
    Trips trips();

    std::vector<AgentMessage> messages();
    std::vector<AgentMessage> messages_of(int type, uint32_t id);
    bool wait(const std::function<bool(const std::vector<AgentMessage> &)> &pred,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    /* Waits for a message of type (and id, unless any_id). */
    bool wait_for(int type, uint32_t id, bool any_id = false);

    /* Feeding the client, as the dispatcher would (any thread but the
     * session loop's); answers what the entry point answered. */
    bool send_data(uint32_t id, uint32_t seq, uint32_t type, const std::vector<uint8_t> &payload);
    bool send_control(uint32_t id, uint32_t code, uint64_t count);
    bool send_disconnect(uint32_t id, uint32_t reason);

private:
    struct Conn {
        int state = 0; /* 0 greeting, 1 request, 2 relaying */
        bool udp = false;
        int fd = -1;  /* the TCP target, or the IPv4 UDP socket */
        int fd6 = -1; /* the IPv6 UDP socket, made when first needed */
        uint32_t seq = 0;
        uint64_t consumed = 0;
        uint64_t acked = 0;
        uint64_t down = 0;     /* target bytes sent down */
        uint64_t reported = 0; /* the client's last report of them */
        bool reads_target() const;
    };

    static int on_send(void *user, TavroContext *context, const void *data, int length, int type);
    void run();
    void handle(const AgentMessage &m);
    void handle_greeting(uint32_t id, Conn &c, const std::vector<uint8_t> &greeting);
    void handle_request(uint32_t id, Conn &c, const std::vector<uint8_t> &request);
    void relay_to_target(uint32_t id, Conn &c, const std::vector<uint8_t> &payload);
    void read_target(uint32_t id, int fd);
    /* Ends a conversation from the server's side: the disconnect. */
    void refuse(uint32_t id);
    void reply(uint32_t id, const std::vector<uint8_t> &payload);
    void drop(uint32_t id);

    bool muted_ = false;
    bool held_ = false;
    bool keep_ = true;
    std::deque<AgentMessage> queue_;
    std::deque<AgentMessage> parked_;
    std::vector<AgentMessage> log_;
    std::map<uint32_t, Conn> conns_; /* agent thread only */
    Trips trips_;                    /* guarded by lock_ */
};

} // namespace tavro::proxytest
