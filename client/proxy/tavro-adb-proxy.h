/* The ADB proxy of Android desktops: a TCP port on 127.0.0.1 through which
 * an Android debugging tool on the client machine reaches the desktop's
 * debug daemon. Every accepted local connection gets a 16-bit id; its
 * bytes go to the guest agent as agent messages 23 (new), 24 (data) and 25
 * (closed), and data for it comes back as message 24.
 *
 * Threads: start runs on the creating thread (the listen server does its
 * work on the loop); accept, read and close callbacks and the jobs that
 * handle_vdagent_adb_data queues run on the session loop, where the
 * connection table lives. handle_vdagent_adb_data itself runs on the
 * dispatcher's thread and only copies and queues. stop (which detaching
 * calls) and the destructor run their loop part with invoke_in_loop and
 * wait for it. Lifetimes: detaching (the teardown, or the attach that
 * raced it) stops the server on the loop before the loop ends; after the
 * end, the loop part is refused and only memory goes. */
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>

#include "tavro-proxy-loop.h"
#include "tavro-proxy-stream.h"
#include "tavro-types.h"

namespace tavro_cxx_utility {

enum : int {
    AGENT_ADB_CONNECTION_NEW = 23,
    AGENT_ADB_DATA = 24,
    AGENT_ADB_CONNECTION_CLOSED = 25,
};
constexpr uint32_t kAdbPayloadLimit = 1800;
/* Bytes from the agent that may wait for one local client; a client that
 * lets more pile up is disconnected (the agent's data cannot be paused). */
constexpr size_t kAdbQueuedMax = 8u << 20;

/* The first port the ADB proxy tries for a desktop id. */
uint16_t adb_first_port(uint32_t desktop_id);

/* Creates, starts and attaches a server to the context's session unless
 * one is attached; true when one listens afterwards. The enable entry
 * point calls it once the data port is open. Any thread. */
bool adb_proxy_server_attach(TavroContext *context);

class ADBPorxyServer : public std::enable_shared_from_this<ADBPorxyServer> {
public:
    struct ADBClientConnection {
        uint16_t id = 0;
        std::shared_ptr<TavroBaseStreamConnection> connection;
    };

    explicit ADBPorxyServer(TavroContext *context);
    ~ADBPorxyServer();
    ADBPorxyServer(const ADBPorxyServer &) = delete;
    ADBPorxyServer &operator=(const ADBPorxyServer &) = delete;

    bool start();
    /* Stops listening and drops every client; waits for the loop. */
    void stop();
    void handle_vdagent_adb_data(const uint8_t *data, size_t length);

    /* Read by the address query on any thread. */
    uint16_t port() const { return port_.load(); }
    bool listening() const { return listening_.load(); }
    TavroContext *context() const { return context_; }

private:
    void on_new_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection);
    void start_connection_read_data(const ADBClientConnection &client);
    void on_agent_data(const PacketBufferPtr &message);
    /* Drops a client and tells the agent (loop thread). */
    void drop_client(uint16_t id);

    TavroContext *context_;
    std::shared_ptr<TavroTCPListenServer> server_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> listening_{false};
    uint16_t next_id_ = 0;
    std::map<uint16_t, ADBClientConnection> connections_;
};

} // namespace tavro_cxx_utility
