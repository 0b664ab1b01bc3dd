/* UDP listen server of the proxies. */
#include "tavro-proxy-datagram.h"

#include <utility>

#include <glib.h>

namespace tavro_cxx_utility {

namespace {

using DgramWeak = std::weak_ptr<TavroBaseDatagram>;

// Runs as the close callback, because libuv may use the handle's memory until the close has
// completed. Only here can the weak reference in data and the handle itself be freed.
void free_udp_handle(uv_handle_t *h)
{
    delete static_cast<DgramWeak *>(h->data);
    g_free(h);
}

/* Reaches the protected members of any datagram object through pointers to
 * members of the base: casting the object to this type would be a downcast
 * to a type it does not have. */
struct DatagramAccess : TavroBaseDatagram {
    static PacketBufferPtr &buffer(TavroBaseDatagram &d) { return d.*(&DatagramAccess::receive_buffer); }
    static DatagramFn &callback(TavroBaseDatagram &d) { return d.*(&DatagramAccess::on_datagram); }
};

// Gives a callback a strong reference to the owner for as long as it runs. The result is null once
// the owner is being destroyed, while its handle may still be waiting to close.
std::shared_ptr<TavroBaseDatagram> datagram_of(const uv_handle_t *h)
{
    auto *weak = static_cast<DgramWeak *>(h->data);
    return weak ? weak->lock() : nullptr;
}

} // namespace

TavroBaseDatagram::~TavroBaseDatagram()
{
    close_handle();
}

void TavroBaseDatagram::close_handle()
{
    // The exchange clears handle first, so the destructor after a failed start passes null and
    // nothing is closed twice.
    close_on_loop(context, reinterpret_cast<uv_handle_t *>(std::exchange(handle, nullptr)),
                  [](uv_handle_t *h) { uv_udp_recv_stop(reinterpret_cast<uv_udp_t *>(h)); }, free_udp_handle);
}

bool TavroUDPListenServer::start(const char *ip, uint16_t port, DatagramFn fn)
{
    if (ip == nullptr || port == 0 || !fn || handle != nullptr)
        return false;
    struct sockaddr_storage address;
    if (!parse_ip_address(ip, port, &address))
        return false;
    on_datagram = std::move(fn);
    auto *h = g_new0(uv_udp_t, 1);
    // The two flags separate three outcomes. Without initialised, libuv never took h and a plain
    // g_free is enough; initialised without receiving needs a real close; both set means the
    // server runs.
    bool receiving = false;
    bool initialised = false;
    invoke_in_loop(context, [&] {
        uv_loop_t *loop = context_uv_loop(context);
        if (loop == nullptr || uv_udp_init(loop, h) != 0)
            return;
        initialised = true;
        // A weak reference keeps the handle from owning the object whose destructor closes it. The
        // object must already be held by a shared_ptr, or this reference is empty and every
        // datagram is dropped.
        h->data = new DgramWeak(weak_from_this());
        handle = h;
        int err = uv_udp_bind(h, reinterpret_cast<const struct sockaddr *>(&address), 0);
        if (err != 0) {
            g_warning("%sfailed to start UDP server at ip %s and port %hu: %s", prefix.c_str(), ip, port,
                      uv_strerror(err));
            return;
        }
        int size = 524288;
        uv_recv_buffer_size(reinterpret_cast<uv_handle_t *>(h), &size);
        err = uv_udp_recv_start(
            h,
            [](uv_handle_t *uh, size_t, uv_buf_t *buf) {
                auto self = datagram_of(uh);
                // With no memory offered, libuv reports an error to the receive callback, which
                // returns at its first check.
                if (!self) {
                    *buf = uv_buf_init(nullptr, 0);
                    return;
                }
                PacketBufferPtr &rb = DatagramAccess::buffer(*self);
                if (!rb)
                    rb = PacketBuffer::with_head_room(kDatagramPayload);
                *buf = uv_buf_init(reinterpret_cast<char *>(rb->data), rb->length);
            },
            [](uv_udp_t *uh, ssize_t n, const uv_buf_t *, const struct sockaddr *from, unsigned) {
                auto self = datagram_of(reinterpret_cast<uv_handle_t *>(uh));
                // A null from means that there was nothing to read; the buffer then stays in place
                // for the next allocation. An empty datagram has an address and is delivered with
                // length 0.
                if (!self || n < 0 || from == nullptr)
                    return;
                // Moving the buffer out lets the receiver keep it; the next allocation finds null
                // and makes a fresh one.
                PacketBufferPtr buffer = std::move(DatagramAccess::buffer(*self));
                if (!buffer)
                    return;
                buffer->length = std::min<uint32_t>(static_cast<uint32_t>(n), buffer->length);
                DatagramFn fn = DatagramAccess::callback(*self);
                if (fn)
                    fn(from, buffer);
            });
        if (err != 0) {
            g_warning("%sfailed to start UDP server reading data: %s", prefix.c_str(), uv_strerror(err));
            return;
        }
        receiving = true;
    });
    if (!initialised) {
        g_free(h);
        return false;
    }
    if (!receiving)
        close_handle();
    return receiving;
}

bool TavroBaseDatagram::send_data(const struct sockaddr *to, const PacketBufferPtr &buffer)
{
    if (handle == nullptr || !buffer || buffer->length == 0 || to == nullptr)
        return false;
    // Starts as an error so that a send whose job is dropped, because the loop has ended, answers
    // false.
    int result = UV_EINVAL;
    invoke_in_loop(context, [&] {
        uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(buffer->data), buffer->length);
        result = uv_udp_try_send(handle, &buf, 1, to);
        if (result < 0)
            g_warning("%sfailed to send datagram data: %s", prefix.c_str(), uv_strerror(result));
    });
    return result >= 0;
}

bool TavroBaseDatagram::send_data(const struct sockaddr *to, const uint8_t *bytes, uint32_t length)
{
    // Wraps the caller's bytes without a copy, which works because the send has finished when the
    // other overload returns.
    return send_data(to, std::make_shared<PacketBuffer>(const_cast<uint8_t *>(bytes), length));
}

} // namespace tavro_cxx_utility
