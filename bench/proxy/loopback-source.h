/* Peers shared by the proxy benchmarks: connecting and listening on
 * 127.0.0.1 (or the far address, see source_address), and a source that sends a fixed number of bytes to every
 * connection it accepts (one at a time, on its own thread, joined when it
 * goes). */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proxy-bridge.h"

namespace tavro::bench {

inline int listen_local(uint16_t *port)
{
    return tavro::proxytest::listen_loopback(SOCK_STREAM, port);
}

/* A TCP connection to the IPv4 address ip, or -1. */
inline int connect_at(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connect_local(uint16_t port)
{
    return connect_at("127.0.0.1", port);
}

/* The address the sources listen on. The client's SOCKS5 proxy takes a
 * guest nowhere on this machine's loopback, so a source it relays from
 * must listen elsewhere: enter_far_network moves this process (still
 * single-threaded, as root) into a private network whose loopback is up
 * and whose veth pair holds tavro::proxytest::kFarAddress, and answers
 * that address; without one it answers 127.0.0.1, and the relay arms
 * report their refusal. */
inline const char *&source_address()
{
    static const char *address = "127.0.0.1";
    return address;
}

inline const char *enter_far_network()
{
    if (getuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
        system(("ip link set lo up && ip link add tfar0 type veth peer name tfar1 && ip addr add " +
                std::string(tavro::proxytest::kFarAddress) +
                "/24 dev tfar0 && ip link set tfar0 up && ip link set tfar1 up")
                   .c_str()) == 0)
        source_address() = tavro::proxytest::kFarAddress;
    else
        std::fprintf(stderr, "no private network here: the SOCKS5 arms will be refused (loopback source)\n");
    return source_address();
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

/* One SOCKS5 CONNECT to source_address():target_port through the SOCKS5
 * server at proxy_port (on 127.0.0.1); the bytes read until the peer
 * closes. */
inline size_t socks5_fetch(uint16_t proxy_port, uint16_t target_port)
{
    int fd = connect_local(proxy_port);
    if (fd < 0)
        return 0;
    uint8_t greeting[] = {5, 1, 0};
    uint8_t request[] = {5, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(target_port >> 8),
                         static_cast<uint8_t>(target_port)};
    inet_pton(AF_INET, source_address(), request + 4);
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
        fd_ = tavro::proxytest::listen_at(source_address(), SOCK_STREAM, &port_);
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
        close(connect_at(source_address(), port_));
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
