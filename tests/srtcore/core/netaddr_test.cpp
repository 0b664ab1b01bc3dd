/*
 * Checks the conversions between socket addresses, text and the four handshake words, and also the
 * tables of names, the filter text parser and the transport URL check. The address tests build
 * their input with v4 and v6, run toHandshakeIp or pton, and compare the result as text. The
 * remaining tests walk through tables of inputs and expected results and name the failing row in
 * the message.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "filter_config.h"
#include "netaddr.h"

namespace {

// The port and address are stored in network byte order. The result of inet_pton is not checked,
// so callers must pass a valid literal.
SocketAddress v4(const char* ip, uint16_t port)
{
    SocketAddress a;
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin.sin_addr);
    return a;
}

SocketAddress v6(const char* ip, uint16_t port)
{
    SocketAddress a;
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6.sin6_addr);
    return a;
}

std::string text4(const SocketAddress& a)
{
    char buf[64];
    // inet_ntop returns a pointer into the local buffer; converting it to the std::string return
    // value copies the text before the buffer goes away. The IPv4 field is read whatever the
    // family is, so callers must pick text4 or text6 to match.
    return inet_ntop(AF_INET, &a.sin.sin_addr, buf, sizeof buf);
}

std::string text6(const SocketAddress& a)
{
    char buf[64];
    return inet_ntop(AF_INET6, &a.sin6.sin6_addr, buf, sizeof buf);
}

TEST(SrtAddress, ToStringAndHandshakeForm)
{
    EXPECT_EQ(v4("127.0.0.1", 9000).toString(), "127.0.0.1:9000");
    // An IPv6 address is printed without brackets, so the port is what follows the last colon.
    EXPECT_EQ(v6("::1", 80).toString(), "::1:80");
    EXPECT_EQ(SocketAddress().toString(), "unknown:0");

    uint32_t ip[4];
    v4("1.2.3.4", 1).toHandshakeIp(ip);
    // This value holds on a little-endian host.
    EXPECT_EQ(ip[0], 0x04030201u); // the four bytes as they lie in memory
    EXPECT_EQ(ip[1] | ip[2] | ip[3], 0u);
}

TEST(SrtAddress, PtonForms)
{
    const SocketAddress peer4 = v4("10.0.0.9", 5000);
    const SocketAddress peer6 = v6("2001:db8::7", 5000);
    const SocketAddress peerMapped = v6("::ffff:10.0.0.9", 5000);
    uint32_t a;
    {
        in_addr x;
        inet_pton(AF_INET, "192.168.1.20", &x);
        // Keeps the address bytes in network order, the way they lie in the handshake words.
        memcpy(&a, &x, 4);
    }

    // The words describe an IPv4 address either plainly, in the first word with zeros after it, or
    // in mapped form, with 0xFFFF0000 in the third word and the address in the last. On a
    // little-endian host that third word lies in memory as 00 00 FF FF, the usual mapped prefix.
    // Other patterns count as unknown and must give the zero address of the peer's family.
    struct Case {
        const char* name;
        SocketAddress peer;
        uint32_t words[4];
        bool expect4;
        const char* expected;
    } cases[] = {
        {"v4 plain", peer4, {a, 0, 0, 0}, true, "192.168.1.20"},
        {"v4 from mapped words", peer4, {0, 0, 0xFFFF0000u, a}, true, "192.168.1.20"},
        {"v4 unknown form", peer4, {a, 5, 0, 0}, true, "0.0.0.0"},
        {"mapped peer plain words", peerMapped, {a, 0, 0, 0}, false, "::ffff:192.168.1.20"},
        {"mapped peer unknown form", peerMapped, {a, 5, 0, 0}, false, "::"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target starts as a copy of the peer, so its family is set and its address is not
        // empty. A zero result for the unknown forms therefore shows that pton really overwrote
        // it.
        SocketAddress w = c.peer;
        pton(w, c.words, c.peer);
        EXPECT_EQ(c.expect4 ? text4(w) : text6(w), c.expected);
    }

    // Both sides IPv6: the words are taken as they are.
    uint32_t words[4];
    peer6.toHandshakeIp(words);
    SocketAddress w = peer6;
    // Cleared because the copy already holds the expected address and would pass even if pton did
    // nothing.
    memset(&w.sin6.sin6_addr, 0, 16);
    pton(w, words, peer6);
    EXPECT_EQ(text6(w), "2001:db8::7");

    // Round trip for IPv4.
    const SocketAddress src = v4("172.16.5.4", 1);
    src.toHandshakeIp(words);
    SocketAddress back = peer4;
    pton(back, words, peer4);
    EXPECT_EQ(text4(back), "172.16.5.4");
}

TEST(SrtNames, Tables)
{
    const std::pair<int, const char*> ctl[] = {{0, "handshake"}, {1, "keepalive"}, {2, "ack"},
        {3, "lossreport"}, {4, "cgwarning"}, {5, "shutdown"}, {6, "ackack"}, {7, "dropreq"},
        {8, "peererror"}, {9, "unknown"}, {11, "unknown"}, {14, "unknown"}};
    for (const auto& [type, name] : ctl)
        EXPECT_EQ(controlTypeName(type, 0), name) << type;
    // For type 0x7FFF the second argument, the subtype, selects the name.
    EXPECT_EQ(controlTypeName(0x7FFF, 5), "EXT:sid");
    EXPECT_EQ(controlTypeName(0x7FFF, 9), "EXT:unknown");

    EXPECT_EQ(connectStatusName(-1), "REJECTED");
    EXPECT_EQ(connectStatusName(1), "INDUCED/CONCLUDING");
    EXPECT_EQ(connectStatusName(-2), "AGAIN");
    EXPECT_EQ(connectStatusName(10), "RUNNING");
    EXPECT_EQ(transmissionEventName(4), "checktimer");
    EXPECT_EQ(transmissionEventName(8), "UNKNOWN");
    EXPECT_STREQ(rejectReasonText(17), "Unknown or erroneous");
    // Codes from the application's own range share one text, while 17 and -3 fall outside the
    // table and give the generic one.
    EXPECT_STREQ(rejectReasonText(1000), "Application-defined rejection reason");
    EXPECT_STREQ(rejectReasonText(13), "Congestion controller type collision");
    EXPECT_STREQ(rejectReasonText(-3), "Unknown or erroneous");
    EXPECT_EQ(socketStatusName(SRTS_NONEXIST), "NONEXIST");
    EXPECT_EQ(socketStatusName(SRTS_BROKEN), "BROKEN");
}

TEST(SrtFilterText, Parse)
{
    // The type and params are expected even for text that is refused: "fec,cols:10," fails at the
    // empty last part but has already stored cols. An empty value, as in "rows:", is accepted
    // without storing the key, and a repeated key keeps its last value.
    struct Case {
        const char* text;
        bool ok;
        const char* type;
        std::map<std::string, std::string> params;
    } cases[] = {
        {"fec", true, "fec", {}},
        {"fec,cols:10,rows:5", true, "fec", {{"cols", "10"}, {"rows", "5"}}},
        {"fec,cols:10,cols:20", true, "fec", {{"cols", "20"}}},
        {"fec,rows:", true, "fec", {}},
        {"fec,cols", false, "fec", {}},
        {"fec,cols:1:2", false, "fec", {}},
        {"fec,cols:10,", false, "fec", {{"cols", "10"}}},
        {"", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        srt::FilterConfig cfg;
        EXPECT_EQ(srt::parseFilterConfig(c.text, cfg), c.ok);
        EXPECT_EQ(cfg.type_name, c.type);
        EXPECT_EQ(cfg.params, c.params);
    }
    // Parsing into a filled configuration keeps the keys the text leaves out.
    srt::FilterConfig cfg;
    ASSERT_TRUE(srt::parseFilterConfig("fec,cols:10,rows:5", cfg));
    ASSERT_TRUE(srt::parseFilterConfig("fec,cols:20", cfg));
    EXPECT_EQ(cfg.params["rows"], "5");
    EXPECT_EQ(cfg.params["cols"], "20");
}

TEST(SrtFilterText, TransportUrl)
{
    // Accepted are udp and tcp with a dotted IPv4 address and a port part. Ports outside the range
    // are refused, as 65536 and -1 show, but text that is not a number, or no text at all, passes.
    // Host names and IPv6 addresses do not.
    const std::pair<const char*, bool> cases[] = {
        {"udp://10.1.2.3:9000", true},
        {"tcp://10.1.2.3:65535", true},
        {"udp://10.1.2.3:65536", false},
        {"udp://10.1.2.3:-1", false},
        {"udp://10.1.2.3:abc", true},
        {"udp://10.1.2.3:", true},
        {"udp://example.com:80", false},
        {"udp://::1:80", false},
        {"udp://10.1.2.3", false},
        {"http://10.1.2.3:80", false},
        {"udp:/", false},
    };
    for (const auto& [url, ok] : cases)
        EXPECT_EQ(checkTransportUrl(url), ok) << url;
}

} // namespace
