/* A UDP socket on the session loop that receives datagrams for its owner
 * and sends answers at once (no queue).
 *
 * Threads: start, send_data and the destructor may be called from any
 * thread and do their libuv work on the loop through invoke_in_loop;
 * on_datagram runs on the loop thread. The handle carries a heap-held weak
 * reference to the object. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include <uv.h>

#include "tavro-proxy-loop.h"

namespace tavro_cxx_utility {

constexpr uint32_t kDatagramPayload = 2048;

class TavroBaseDatagram : public std::enable_shared_from_this<TavroBaseDatagram> {
public:
    using DatagramFn = std::function<void(const struct sockaddr *, const PacketBufferPtr &)>;

    explicit TavroBaseDatagram(TavroContext *context) : context(context) {}
    virtual ~TavroBaseDatagram();
    virtual bool send_data(const struct sockaddr *to, const PacketBufferPtr &buffer);
    virtual bool send_data(const struct sockaddr *to, const uint8_t *bytes, uint32_t length);

    std::string prefix = "[tavro_listen_server]";

protected:
    void close_handle();

    TavroContext *context;
    uv_udp_t *handle = nullptr;
    PacketBufferPtr receive_buffer;
    DatagramFn on_datagram;
};

class TavroUDPListenServer : public TavroBaseDatagram {
public:
    using TavroBaseDatagram::TavroBaseDatagram;
    using TavroBaseDatagram::send_data;
    virtual bool start(const char *ip, uint16_t port, DatagramFn on_datagram);
};

} // namespace tavro_cxx_utility
