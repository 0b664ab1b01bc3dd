/* The connection to the local net-proxy daemon: a Unix-socket client that
 * keeps reconnecting every 5 s, hands the daemon its routing configuration
 * and relays messages between the daemon and the guest agent (daemon kind
 * 2 <-> agent types 57/58, kinds 3, 4, 5 <-> types 54, 55, 56).
 *
 * The socket is at <temporary directory>/.tavro_net_proxy_daemon, or at
 * the path stored under the setting kNetProxyDaemonPathSetting when the
 * front end or the connect step has set one (never read from the
 * environment: it names where the guest's traffic goes), with "-vapp"
 * appended when the setting "vapp-mode" is set. A daemon whose
 * peer user is neither ours nor root is treated as a failed connect.
 *
 * Frames on the socket: u32 body length (host order), then the body: u16
 * kind (little-endian), six zero bytes, the payload.
 *
 * Threads: every member runs on the session loop thread; the entry points
 * in tavro-proxy.h run them with invoke_in_loop and wait. The retry timer
 * and the connection callbacks hold weak references to the object. The
 * destructor may run on any thread; it cancels the timer and drops the
 * connection, which closes on the loop. Lifetimes: the teardown detaches
 * the connection while the loop runs; a destructor after the loop's end
 * only frees memory (the cancel and the close are refused). */
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "tavro-proxy-loop.h"
#include "tavro-proxy-stream.h"
#include "tavro-types.h"

struct cJSON;

namespace tavro_cxx_utility {

enum : uint16_t {
    DAEMON_KIND_CONFIG = 1,
    DAEMON_KIND_DNS = 2,
    DAEMON_KIND_REVERSE_CONTROL = 3,
    DAEMON_KIND_REVERSE_DATA = 4,
    DAEMON_KIND_REVERSE_DISCONNECT = 5,
};
constexpr uint32_t kDaemonHeader = 8;
constexpr uint64_t kDaemonRetryMs = 5000;

/* The socket path from the settings. */
constexpr const char *kNetProxyDaemonPathSetting = "net-proxy-daemon-path";
std::string net_proxy_daemon_path();
/* The configuration text for a command argument (an object), or "" when
 * the argument is no object. */
std::string net_proxy_daemon_config_text(const struct ::cJSON *argument);

class TavroNetProxyDaemonConnection : public std::enable_shared_from_this<TavroNetProxyDaemonConnection> {
public:
    explicit TavroNetProxyDaemonConnection(TavroContext *context) : context_(context) {}
    ~TavroNetProxyDaemonConnection();
    TavroNetProxyDaemonConnection(const TavroNetProxyDaemonConnection &) = delete;
    TavroNetProxyDaemonConnection &operator=(const TavroNetProxyDaemonConnection &) = delete;

    void start();
    void apply_config(const std::string &config);
    void handle_vdagent_message(int type, const uint8_t *data, size_t length);
    bool connected() const { return connected_; }
    TavroContext *context() const { return context_; }

private:
    void start_connect();
    void schedule_retry_connect();
    void on_connected(bool ok);
    void on_daemon_message(const PacketBufferPtr &message);
    void on_closed();
    void send_message(uint16_t kind, const uint8_t *payload, size_t length);

    TavroContext *context_;
    std::string config_;
    std::weak_ptr<Timer> retry_;
    bool connected_ = false;
    std::shared_ptr<TavroPipeMessageConnection> connection_;
};

} // namespace tavro_cxx_utility
