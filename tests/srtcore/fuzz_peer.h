/* A plain UDP socket that speaks SRT by hand, for the fuzz targets: wire
 * words, handshake datagrams and a peer that waits for answers. */
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loopback_addr.h"

namespace srtfuzz {

constexpr int kWaitMs = 5000;       /* a target that stays silent this long is hung */
constexpr uint32_t kPeerIsn = 4242;  /* the peer's initial sequence number */

using srttest::loopback;

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    const uint32_t n = htonl(v);
    memcpy(b.data() + at, &n, 4);
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t n;
    memcpy(&n, b.data() + at, 4);
    return ntohl(n);
}

/* A handshake datagram: header, then record and extension words. */
inline std::vector<uint8_t> handshake(uint32_t dest, const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> b(16 + 4 * words.size());
    put32(b, 0, 0x80000000u);
    put32(b, 8, 1000);
    put32(b, 12, dest);
    for (size_t i = 0; i < words.size(); i++)
        put32(b, 16 + 4 * i, words[i]);
    return b;
}

/* Record words: version, extension flags, ISN, MSS, flow window, request
 * type, socket id, cookie, peer address. */
inline std::vector<uint32_t> record(uint32_t version, uint32_t type, int32_t reqtype, uint32_t id, uint32_t cookie)
{
    return {version, type, kPeerIsn, 1420, 64, uint32_t(reqtype), id, cookie, 0x0100007F, 0, 0, 0};
}

class Peer {
public:
    Peer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            abort();
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(int port, const std::vector<uint8_t>& b) const
    {
        sockaddr_in to = loopback(port);
        ::sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    int port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    /* Drops every datagram that has arrived so far. */
    void drain() const
    {
        uint8_t buf[2048];
        while (::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        }
    }

    /* One datagram that has arrived, without waiting; false when none has. */
    bool take(std::vector<uint8_t>& w_datagram) const
    {
        uint8_t buf[2048];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return false;
        w_datagram.assign(buf, buf + n);
        return true;
    }

    /* Waits up to timeoutMs for one datagram; false when none came or
     * stop() said so first. */
    template <typename Stop>
    bool awaitAny(std::vector<uint8_t>& w_datagram, int timeoutMs, Stop stop) const
    {
        for (int waited = 0; waited < timeoutMs; waited++) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                uint8_t buf[2048];
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
                if (n >= 0) {
                    w_datagram.assign(buf, buf + n);
                    return true;
                }
            }
            if (stop())
                return false;
        }
        return false;
    }

    /* Waits for a handshake addressed to id; other datagrams are dropped.
     * False after the time-out or when stop() says so. */
    template <typename Stop>
    bool awaitHandshake(std::vector<uint8_t>& w_reply, uint32_t id, Stop stop) const
    {
        while (awaitAny(w_reply, kWaitMs, stop)) {
            if (w_reply.size() >= 16 + 48 && get32(w_reply, 0) == 0x80000000u && get32(w_reply, 12) == id)
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
};

} // namespace srtfuzz
