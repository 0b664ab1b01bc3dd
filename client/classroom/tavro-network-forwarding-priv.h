/* Private state of the network forwardings, shared by the base and the
 * kinds. Fields are touched on the loop thread unless marked atomic. */
#pragma once

#include <uv.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavro-base-network-forwarding.h"
#include "tavro-buffer.h"
#include "tavro-tcp-framing.h"

/* What the accepted clients of one listener buffer beyond their idle
 * receive buffers, in all and by peer address. Shared by the listener and
 * its clients (a client may outlive its listener); a client's share goes
 * back when it is finalised, which may happen off the loop: hence the lock.
 * Nothing else is called with it held. */
class TavroRecvBudget {
public:
    TavroRecvBudget(size_t limit, size_t peer_limit) : limit_(limit), peer_limit_(peer_limit) {}
    /* Moves a client's charge from old_charge to new_charge; false (and
     * nothing changed) when a larger charge would pass either bound. On
     * refusal *held_out is what the others hold against the bound passed. */
    bool change(const std::string &peer, size_t old_charge, size_t new_charge, size_t *held_out);
    void release(const std::string &peer, size_t charge);
    size_t held() const;
    size_t limit() const { return limit_; }

private:
    const size_t limit_, peer_limit_;
    mutable std::mutex lock_;
    size_t held_ = 0;
    std::map<std::string, size_t> by_peer_;
};

/* One connection's share of its listener's budget: given back when the
 * connection goes. */
struct TavroRecvShare {
    std::shared_ptr<TavroRecvBudget> budget;
    std::string peer;
    size_t charged = 0;
    TavroRecvShare() = default;
    TavroRecvShare(const TavroRecvShare &) = delete;
    TavroRecvShare &operator=(const TavroRecvShare &) = delete;
    ~TavroRecvShare()
    {
        if (budget)
            budget->release(peer, charged);
    }
};

struct TavroForwardingPriv {
    guint32 conn_id = 0;
    int sub_type = 0;
    gpointer user_data = nullptr;
    TavroForwardingDataFunc data_cb = nullptr;
    TavroForwardingNewClientFunc new_client_cb = nullptr;
    TavroForwardingEventFunc connected_cb = nullptr;
    TavroForwardingStatusFunc connect_failed_cb = nullptr;
    TavroForwardingEventFunc read_ended_cb = nullptr;
    TavroForwardingEventFunc closed_cb = nullptr;
    TavroForwardingWriteDoneFunc write_done_cb = nullptr;
    std::atomic<int> state{FORWARD_SOCKET_STATE_INIT};
    struct sockaddr_in address = {};
    int last_status = 0;
    unsigned pending_writes = 0; /* loop thread: write requests not yet done */
    bool backlog_logged = false; /* loop thread: one line per connection */
    std::atomic<int> closing{0};
    TavroBuffer *recv_buffer = nullptr; /* sub-type 8 only; sized by what arrives */
    /* Loop thread. A listener: the budget its clients share. An accepted
     * client: its share of its listener's. */
    std::shared_ptr<TavroRecvBudget> recv_budget;
    TavroRecvShare recv_share;
    /* Loop thread: the peer's address (no port) of an accepted client. */
    std::string peer_ip;
    gchar *host = nullptr;
    int port = 0;
    TavroMainloop *mainloop = nullptr;

    union {
        uv_handle_t handle;
        uv_udp_t udp;
        uv_tcp_t tcp;
    } sock = {};
    bool handle_ready = false; /* the libuv handle was initialised */
    uv_connect_t connect_req = {};
    std::unique_ptr<tavro::classroom::TcpFrameReader> reader; /* sub-type 8 only */
    /* UDP receivers: the one buffer every datagram is read into (each is
     * handed on before the next is read); made at the first read. */
    std::unique_ptr<char[]> datagram_buffer;
    size_t datagram_buffer_size = 0;
    guint64 bad_reads = 0; /* loop thread: empty datagrams and read errors */
    /* Loop thread: the kernel refused to segment a send (an old kernel, a
     * path whose MTU is below a piece, a socket without checksums); every
     * later datagram is sent on its own. */
    bool segmentation_refused = false;
};

TavroForwardingPriv *tavro_forwarding_priv(TavroBaseNetworkForwarding *forwarding);
uv_loop_t *tavro_forwarding_uv_loop(TavroForwardingPriv *priv);
/* Forgets user data and callbacks: nothing reaches the owner after this. */
void tavro_forwarding_forget_owner(TavroForwardingPriv *priv);
/* The first steps of every close: refuses a second close ("%s %p
 * closing", false); sets closing (a full barrier), state 4, and forgets
 * the owner. */
bool tavro_forwarding_begin_close(TavroBaseNetworkForwarding *forwarding, const char *function);
/* Implemented by the TCP kind; run by start for sub-types 7 and 8. */
int tavro_base_network_forwarding_tcp_init(TavroBaseNetworkForwarding *forwarding);
