/* Loopback peers shared by the proxy benchmarks: connecting and listening
 * on 127.0.0.1, and a source that sends a fixed number of bytes to every
 * connection it accepts (one at a time, on its own thread, joined when it
 * goes). */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "proxy-bridge.h"

namespace tavro::bench {

inline int listen_local(uint16_t *port)
{
    return tavro::proxytest::listen_loopback(SOCK_STREAM, port);
}

inline int connect_local(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Bytes read from fd until the peer closes. */
inline size_t drain(int fd)
{
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0)
        total += static_cast<size_t>(n);
    return total;
}

inline bool read_exact(int fd, uint8_t *buf, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

/* One SOCKS5 CONNECT to 127.0.0.1:target_port through the SOCKS5 server at
 * proxy_port; the bytes read until the peer closes. */
inline size_t socks5_fetch(uint16_t proxy_port, uint16_t target_port)
{
    int fd = connect_local(proxy_port);
    if (fd < 0)
        return 0;
    uint8_t greeting[] = {5, 1, 0};
    uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target_port >> 8),
                         static_cast<uint8_t>(target_port)};
    uint8_t reply[10];
    size_t total = 0;
    if (send(fd, greeting, sizeof(greeting), 0) == 3 && read_exact(fd, reply, 2) &&
        send(fd, request, sizeof(request), 0) == 10 && read_exact(fd, reply, 10) && reply[1] == 0) {
        total = drain(fd);
    }
    close(fd);
    return total;
}

class LoopbackSource {
public:
    explicit LoopbackSource(size_t transfer) : transfer_(transfer)
    {
        fd_ = listen_local(&port_);
        thread_ = std::thread([this] {
            std::vector<char> block(1 << 20, 'x');
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_)
                    break;
                for (size_t sent = 0; sent < transfer_;) {
                    ssize_t n = send(c, block.data(), std::min(block.size(), transfer_ - sent), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += static_cast<size_t>(n);
                }
                close(c);
            }
        });
    }
    ~LoopbackSource()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(connect_local(port_));
        thread_.join();
        close(fd_);
    }
    LoopbackSource(const LoopbackSource &) = delete;
    LoopbackSource &operator=(const LoopbackSource &) = delete;
    uint16_t port() const { return port_; }

private:
    size_t transfer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace tavro::bench
