/* The UDP side channel of an SRT connection: a libuv UDP handle that takes
 * over the UDP port of the connection's multiplexer and sends every datagram
 * behind a 16-byte SRT control header of type 11 addressed to the peer's
 * socket. libuv stays unchanged: the link lives in a table keyed by the
 * handle, and the handle owns a duplicate of the multiplexer's descriptor,
 * so that closing the handle and closing the SRT socket each close one
 * descriptor once. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "srt.h"
#include "uv-srt-internal.h"

namespace {

struct SideLink {
    uv_srt_t *srt = nullptr;
    int32_t srt_fd = -1;
    int32_t peer_id = 0;
    uint8_t header[16] = {};
};

std::mutex g_links_lock;
std::map<const uv_udp_t *, SideLink> g_links;

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/* Retries an ioctl interrupted by a signal; 0 or a negative errno. */
int ioctl_retry(int fd, unsigned long request)
{
    int on = 1;
    int rc;
    do {
        rc = ioctl(fd, request, &on);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? -errno : 0;
}

} // namespace

extern "C" {

int uv_udp_init_srt(uv_loop_t *loop, uv_udp_t *udp, uv_srt_t *srt)
{
    if (udp == nullptr || srt == nullptr)
        return UV_EINVAL;
    int rc = uv_udp_init(loop, udp);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> guard(g_links_lock);
    SideLink link;
    link.srt = srt;
    g_links[udp] = link;
    return 0;
}

void uv_udp_srt_forget(uv_udp_t *udp)
{
    std::lock_guard<std::mutex> guard(g_links_lock);
    g_links.erase(udp);
}

void uv_udp_srt_fill_header(uint8_t header[16], int32_t peer_id)
{
    memset(header, 0, 16);
    put_be32(header, 0x800B0000u);
    put_be32(header + 4, 0xC0000000u);
    put_be32(header + 12, static_cast<uint32_t>(peer_id));
}

int uv_udp_srt_take_over(uv_udp_t *udp)
{
    uv_srt_t *srt;
    {
        std::lock_guard<std::mutex> guard(g_links_lock);
        auto it = g_links.find(udp);
        if (it == g_links.end())
            return UV_EINVAL;
        srt = it->second.srt;
    }
    SRTSOCKET peer = 0;
    int fd = srt->srt_fd >= 0 ? srt_getsyssock(srt->srt_fd, &peer) : -1;
    if (fd < 0) {
        uv_log_printf(nullptr, "uv srt init udp sock fail.");
        return -4094;
    }
    int rc = ioctl_retry(fd, FIONBIO);
    if (rc == 0)
        rc = ioctl_retry(fd, FIOCLEX);
    if (rc != 0)
        return rc;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -errno;
    rc = uv_udp_open(udp, own);
    if (rc != 0) {
        ::close(own);
        return rc;
    }
    std::lock_guard<std::mutex> guard(g_links_lock);
    SideLink &link = g_links[udp];
    link.srt_fd = srt->srt_fd;
    link.peer_id = peer;
    uv_udp_srt_fill_header(link.header, peer);
    return 0;
}

int uv_udp_srt_send(uv_udp_send_t *req, uv_udp_t *udp, const uv_buf_t bufs[], unsigned int nbufs,
                    const struct sockaddr *addr, uv_udp_send_cb cb)
{
    SideLink link;
    const uint8_t *header = nullptr;
    bool bound = false;
    {
        std::lock_guard<std::mutex> guard(g_links_lock);
        auto it = g_links.find(udp);
        if (it != g_links.end()) {
            bound = true;
            link = it->second;
            /* A map node stays where it is until the link is forgotten at
             * close, after which libuv no longer reads queued buffers. */
            header = it->second.header;
        }
    }
    if (!bound)
        return uv_udp_send(req, udp, bufs, nbufs, addr, cb);
    if (addr != nullptr && link.peer_id >= 1)
        return UV_EISCONN;
    if (link.peer_id < 1) {
        uv_log_printf(nullptr, "udp %p send error, no bind srt info.", static_cast<void *>(udp));
        return -4094;
    }
    if (nbufs == UINT32_MAX)
        return UV_ENOMEM;
    std::vector<uv_buf_t> list;
    list.reserve(nbufs + 1);
    list.push_back(uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(header)), 16));
    for (unsigned int i = 0; i < nbufs; ++i)
        list.push_back(bufs[i]);
    return uv_udp_send(req, udp, list.data(), nbufs + 1, nullptr, cb);
}

} // extern "C"

int uv_srt_udp_attach(uv_loop_t *loop, uv_udp_t *udp, uv_srt_t *srt)
{
    return uv_udp_init_srt(loop, udp, srt);
}

int uv_srt_udp_connect(uv_udp_t *udp, const struct sockaddr *addr)
{
    int rc = uv_udp_srt_take_over(udp);
    if (rc != 0)
        return rc;
    return uv_udp_connect(udp, addr);
}
