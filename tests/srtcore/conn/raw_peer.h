// A plain UDP peer that speaks SRT handshakes by hand, for wire tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test-time.h"

#include "../loopback_addr.h"

namespace srttest {

constexpr uint32_t kHsExtHsreq = 1;
constexpr uint32_t kHsExtConfig = 4;

// A plain UDP socket speaking handshakes by hand, in wire byte order.
class RawClient {
public:
    RawClient()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~RawClient() { ::close(m_fd); }
    int fd() const { return m_fd; }
    int port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // Handshake record words in host order, then extension words.
    void sendHandshake(int port, const std::vector<uint32_t>& words, size_t padding = 0)
    {
        std::vector<uint32_t> wire = {0x80000000u, 0, 1000, 0};
        wire.insert(wire.end(), words.begin(), words.end());
        sendWords(port, wire, padding);
    }

    // A whole datagram: header and payload words in host order.
    void sendWords(int port, std::vector<uint32_t> wire, size_t padding = 0)
    {
        for (auto& w : wire)
            w = htonl(w);
        std::vector<char> bytes(wire.size() * 4 + padding, 0x41);
        memcpy(bytes.data(), wire.data(), wire.size() * 4);
        sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }

    // Receives one datagram: header and whole payload words in host order.
    // Returns the datagram's size, or -1 after the time-out.
    int receive(std::vector<uint32_t>& w_words, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, tavro::test::failure_bound_ms(timeoutMs)) <= 0)
            return -1;
        char buf[2048];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0)
            return -1;
        w_words.assign(size_t(n) / 4, 0);
        memcpy(w_words.data(), buf, w_words.size() * 4);
        for (auto& w : w_words)
            w = ntohl(w);
        return int(n);
    }

private:
    int m_fd = -1;
};

// Record words: version, type, ISN, MSS, FLW, reqtype, id, cookie, peer IP.
inline std::vector<uint32_t> record(int version, uint32_t type, int reqtype, int id, uint32_t cookie, int mss = 1420)
{
    return {uint32_t(version), type, 4242, uint32_t(mss), 8192, uint32_t(reqtype), uint32_t(id), cookie, 0x0100007F,
            0, 0, 0};
}

inline std::vector<uint32_t> hsreqBlock(bool streamApi)
{
    const uint32_t flags = 0x84 | 0x20 | 0x10 | (streamApi ? 0x40 : 0x1 | 0x2 | 0x8);
    return {1u << 16 | 3, 0x010404, flags, streamApi ? 0u : (120u << 16 | 120u)};
}

// A text block as a sender lays it out: characters packed into host-order
// words from the least significant byte.
inline std::vector<uint32_t> textBlock(int type, const std::string& text)
{
    const size_t n = (text.size() + 3) / 4;
    std::vector<uint32_t> words(n + 1, 0);
    words[0] = uint32_t(type) << 16 | uint32_t(n);
    memcpy(words.data() + 1, text.data(), text.size());
    return words;
}

// Induction request to a listener; returns the cookie of its answer.
inline uint32_t induce(RawClient& c, int port, int id)
{
    c.sendHandshake(port, record(4, 2, 1, id, 0));
    std::vector<uint32_t> w;
    EXPECT_GT(c.receive(w, 2000), 0);
    return w.size() > 11 ? w[4 + 7] : 0;
}

// HSv5 conclusion with the given extension words; returns the answer's
// request type (0 without an answer) and, when asked, the answer's words.
inline int conclude(RawClient& c, int port, int id, uint32_t cookie, const std::vector<uint32_t>& ext,
                    int version = 5, std::vector<uint32_t>* w_answer = nullptr, int waitMs = 2000)
{
    auto words = record(version, kHsExtHsreq | kHsExtConfig, -1, id, cookie);
    words.insert(words.end(), ext.begin(), ext.end());
    c.sendHandshake(port, words);
    std::vector<uint32_t> w;
    if (c.receive(w, waitMs) < 0 || w.size() < 16)
        return 0;
    if (w_answer)
        *w_answer = w;
    return int32_t(w[4 + 5]);
}
} // namespace srttest
