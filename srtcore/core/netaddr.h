// Socket addresses, the four-word handshake address form and the name
// tables used in log lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct SocketAddress {
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    };

    SocketAddress();
    explicit SocketAddress(const sockaddr* from, socklen_t len);

    int family() const { return sa.sa_family; }
    socklen_t size() const;
    uint16_t hport() const;
    std::string toString() const;
    void toHandshakeIp(uint32_t ip[4]) const;
};

// Socket states as the interface reports them.
enum SRT_SOCKSTATUS {
    SRTS_INIT = 1,
    SRTS_OPENED,
    SRTS_LISTENING,
    SRTS_CONNECTING,
    SRTS_CONNECTED,
    SRTS_BROKEN,
    SRTS_CLOSING,
    SRTS_CLOSED,
    SRTS_NONEXIST,
};

// Same family, address and port.
bool sameAddress(const SocketAddress& a, const SocketAddress& b);
bool hasMappedIPv4Prefix(const unsigned char addr[16]);
void pton(SocketAddress& w, const uint32_t ip[4], const SocketAddress& peer);

std::string controlTypeName(int type, int subtype);
std::string connectStatusName(int result);
std::string transmissionEventName(int event);
const char* rejectReasonText(int reason);
std::string socketStatusName(int status);
