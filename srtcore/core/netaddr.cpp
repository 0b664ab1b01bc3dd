/*
 * Wraps IPv4 and IPv6 socket addresses, converts them to and from the four-word handshake form,
 * and turns numeric codes into text for log lines. toHandshakeIp() writes the words and pton()
 * reads them back, choosing the layout of the result by the peer's address. Both rely on the same
 * byte order within a word, so they must change together. The name functions return a fallback
 * text for codes they do not list.
 */
#include "netaddr.h"

#include <netdb.h>

#include <cstring>
#include <sstream>

#include "logging.h"

using namespace srt_logging;

namespace {
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The first address byte sits in the lowest bits of the word whatever the host's byte order:
// 0x0100007F gives 7F 00 00 01, that is 127.0.0.1.
void wordsToBytes(const uint32_t ip[4], unsigned char out[16])
{
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = uint8_t(ip[i] >> (8 * k));
}

uint32_t bytesToWord(const unsigned char* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
} // namespace

SocketAddress::SocketAddress()
{
    // sin6 is the largest member, so clearing it clears the whole union.
    memset(&sin6, 0, sizeof sin6);
}

SocketAddress::SocketAddress(const sockaddr* from, socklen_t len) : SocketAddress()
{
    // A null pointer or zero length leaves the address zeroed; input longer than the IPv6 form is
    // cut.
    if (from && len > 0)
        memcpy(&sin6, from, std::min<size_t>(size_t(len), sizeof sin6));
}

socklen_t SocketAddress::size() const
{
    if (family() == AF_INET)
        return sizeof(sockaddr_in);
    if (family() == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

uint16_t SocketAddress::hport() const
{
    return ntohs(family() == AF_INET6 ? sin6.sin6_port : sin.sin_port);
}

std::string SocketAddress::toString() const
{
    if (family() != AF_INET && family() != AF_INET6)
        return "unknown:0";
    std::ostringstream out;
    char host[1024];
    // NI_NUMERICHOST keeps a log line from waiting for a name lookup. The port is added by hand
    // below, so IPv6 comes out without brackets, as in ::1:9000.
    if (getnameinfo(&sa, size(), host, sizeof host, nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        out << host;
    out << ":" << hport();
    return out.str();
}

// An IPv4 address takes the first word and zeroes the other three, the pattern by which pton()
// recognises it.
void SocketAddress::toHandshakeIp(uint32_t ip[4]) const
{
    if (family() == AF_INET) {
        ip[0] = bytesToWord(reinterpret_cast<const unsigned char*>(&sin.sin_addr));
        ip[1] = ip[2] = ip[3] = 0;
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&sin6.sin6_addr);
    for (int i = 0; i < 4; ++i)
        ip[i] = bytesToWord(b + 4 * i);
}

// The family is compared first, so an IPv4 address and its IPv6-mapped form differ. Addresses of
// other families do not compare equal, even to themselves.
bool sameAddress(const SocketAddress& a, const SocketAddress& b)
{
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET)
        return a.sin.sin_port == b.sin.sin_port && a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
    if (a.family() == AF_INET6)
        return a.sin6.sin6_port == b.sin6.sin6_port &&
               memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof a.sin6.sin6_addr) == 0;
    return false;
}

bool hasMappedIPv4Prefix(const unsigned char addr[16])
{
    return memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// Fills only the address bytes of w and leaves its family and port alone. An IPv4 peer selects
// sin_addr, a mapped IPv6 peer the last four bytes behind the prefix, and a plain IPv6 peer takes
// all sixteen bytes unchanged.
void pton(SocketAddress& w, const uint32_t ip[4], const SocketAddress& peer)
{
    unsigned char* target = nullptr;
    if (peer.family() == AF_INET) {
        target = reinterpret_cast<unsigned char*>(&w.sin.sin_addr);
    } else {
        const auto* peerBytes = reinterpret_cast<const unsigned char*>(&peer.sin6.sin6_addr);
        auto* wBytes = reinterpret_cast<unsigned char*>(&w.sin6.sin6_addr);
        if (!hasMappedIPv4Prefix(peerBytes)) {
            wordsToBytes(ip, wBytes);
            return;
        }
        memcpy(wBytes, kMappedPrefix, sizeof kMappedPrefix);
        memset(wBytes + 12, 0, 4);
        target = wBytes + 12;
    }

    unsigned char bytes[16];
    wordsToBytes(ip, bytes);
    if (hasMappedIPv4Prefix(bytes)) {
        memcpy(target, bytes + 12, 4);
        LOGC(inlog.Debug, "pton: Handshake address: " << w.toString() << " provided in IPv6 mapping format");
    } else if (ip[1] == 0 && ip[2] == 0 && ip[3] == 0) {
        memcpy(target, bytes, 4);
        LOGC(inlog.Debug, "pton: Handshake address: " << w.toString() << " provided in SRT IPv4 format");
    } else {
        if (inlog.Debug.CheckEnabled()) {
            std::ostringstream halves;
            for (int i = 0; i < 8; ++i) {
                uint16_t h;
                memcpy(&h, bytes + 2 * i, 2);
                if (i)
                    halves << ":";
                halves << std::hex << h;
            }
            LOGC(inlog.Debug, "pton: IPE or net error: can't determine IPv4 carryover format: " << halves.str());
        }
        // With neither IPv4 form recognised the address becomes zero. For a mapped peer the FF FF
        // of the prefix goes too, which leaves the IPv6 unspecified address.
        memset(target, 0, 4);
        if (peer.family() == AF_INET6)
            memset(reinterpret_cast<unsigned char*>(&w.sin6.sin6_addr) + 10, 0, 2);
    }
}

std::string controlTypeName(int type, int subtype)
{
    static const char* const kNames[] = {"handshake", "keepalive", "ack", "lossreport", "cgwarning",
                                         "shutdown", "ackack", "dropreq", "peererror"};
    static const char* const kExt[] = {"EXT:none", "EXT:hsreq", "EXT:hsrsp", "EXT:kmreq", "EXT:kmrsp",
                                       "EXT:sid", "EXT:congctl", "EXT:filter", "EXT:group"};
    if (type >= 0 && type <= 8)
        return kNames[type];
    // Extension messages share one type, so the subtype picks the name.
    if (type == 0x7FFF)
        return (subtype >= 0 && subtype <= 8) ? kExt[subtype] : "EXT:unknown";
    return "unknown";
}

std::string connectStatusName(int result)
{
    switch (result) {
    case 0: return "ACCEPTED";
    case 1: return "INDUCED/CONCLUDING";
    case 2: return "RENDEZVOUS (HSv5)";
    case 3: return "MISSING HANDSHAKE";
    case 10: return "RUNNING";
    case -2: return "AGAIN";
    default: return "REJECTED";
    }
}

std::string transmissionEventName(int event)
{
    static const char* const kNames[] = {"init", "ack", "ackack", "lossreport",
                                         "checktimer", "send", "receive", "custom"};
    return (event >= 0 && event <= 7) ? kNames[event] : "UNKNOWN";
}

const char* rejectReasonText(int reason)
{
    static const char* const kTexts[] = {
        "Unknown or erroneous",
        "Error in system calls",
        "Peer rejected connection",
        "Resource allocation failure",
        "Rogue peer or incorrect parameters",
        "Listener's backlog exceeded",
        "Internal Program Error",
        "Socket is being closed",
        "Peer version too old",
        "Rendezvous-mode cookie collision",
        "Incorrect passphrase",
        "Password required or unexpected",
        "MessageAPI/StreamAPI collision",
        "Congestion controller type collision",
        "Packet Filter settings error",
        "Group settings collision",
        "Connection timeout",
    };
    // Codes from 17 to 999 and negative ones have no text of their own and fall through to the
    // last return.
    if (reason >= 1000)
        return "Application-defined rejection reason";
    if (reason >= 0 && reason <= 16)
        return kTexts[reason];
    return "Unknown or erroneous";
}

std::string socketStatusName(int status)
{
    static const char* const kNames[] = {"INIT", "OPENED", "LISTENING", "CONNECTING", "CONNECTED",
                                         "BROKEN", "CLOSING", "CLOSED", "NONEXIST"};
    // States count from 1 and the table from 0: status 5 reads kNames[4], CONNECTED.
    return (status >= 1 && status <= 9) ? kNames[status - 1] : "INVALID";
}
