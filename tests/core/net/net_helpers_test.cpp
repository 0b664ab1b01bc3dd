/* UDP side connection against a loopback UDP peer, the address helpers and
 * Base64. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "channel-fixture.h"
#include "tavro-net-address.h"
#include "tavro-proxy-connection.h"
#include "tavro-udp-audio.h"
#include "tavro-udp-connection.h"

using namespace tavro::test;
using namespace tavro::testhost;

namespace {

/* 32-byte test key, as the setting gives it. */
const char kTestKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

/* The server side: a UDP socket on the loopback interface. */
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    // Filled in by receive; send uses it as destination, so a datagram from the client must come
    // first.
    sockaddr_in client{};
    Peer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), len);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        // Bound with port 0, so the system chose the port.
        port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(fd); }
    /* Next datagram from the client (and remembers its address). */
    Bytes receive()
    {
        // Waits at most five seconds. A missing datagram then gives empty bytes, which fail the
        // caller's comparison instead of hanging the test.
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return {};
        Bytes buf(2048);
        socklen_t len = sizeof client;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&client), &len);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    void send(const Bytes &d)
    {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client);
    }
};

// Five 32-bit fields, 20 bytes in all: type at offset 8, size at 12, encrypted count at 16.
Bytes header(uint32_t type, uint32_t size, uint32_t encrypted)
{
    return BodyWriter().u32(0).u32(0).u32(type).u32(size).u32(encrypted).take();
}

// The key bytes 0 to 31 are those of kTestKeyHex. With padding off the input must be a multiple of
// 16 bytes, the output has the same length, and no final block is left to write.
Bytes aes_ecb_encrypt(const Bytes &plain)
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    Bytes out(plain.size());
    int len = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Adds a UDP connection to the channel fixture. Calls on its state go through the loop thread; a
// Peer on the test thread plays the other end.
class UdpTest : public ChannelTest {
protected:
    void TearDown() override
    {
        // Done before the base teardown, while the session and its loop still exist. A test that
        // opened no connection leaves conn_ null.
        if (conn_)
            on_loop([&] { tavro_udp_connection_destroy(conn_); });
        // The environment belongs to the whole process, so a key left here would reach later
        // tests.
        g_unsetenv(TAVRO_UDP_AES_KEY_ENV);
        ChannelTest::TearDown();
    }

    /* A UDP connection to the peer; the first ping tells the peer where
     * the client is. */
    void open_to(Peer &peer)
    {
        conn_ = tavro_udp_connection_new();
        tavro_session_attach_udp_connection(session_, conn_);
        on_loop([&] {
            tavro_udp_connection_open_host(tavro_session_get_mainloop(session_), conn_, "127.0.0.1", peer.port);
        });
        ping(peer);
    }

    // Sends four zero bytes as a ping and returns the datagram the peer got. Receiving it also
    // refreshes the client address that Peer::send needs.
    Bytes ping(Peer &peer)
    {
        int rc = 0;
        const uint8_t zeros[4] = {};
        on_loop([&] { rc = tavro_udp_connection_send(conn_, TAVRO_UDP_MSG_PING, zeros, sizeof zeros); });
        EXPECT_EQ(rc, 1);
        return peer.receive();
    }

    int pong() const
    {
        int v = 0;
        // The counter is read on the loop thread, where datagrams are handled; on_loop is not
        // const, hence the cast.
        const_cast<UdpTest *>(this)->on_loop([&] { v = tavro_udp_get_received_pong(conn_); });
        return v;
    }

    TavroUdpConnection *conn_ = nullptr;
};

TEST_F(UdpTest, DatagramHeadersAndShortDatagrams)
{
    Peer peer;
    open_to(peer);
    // 20 header bytes and 4 of payload. The type is stored low byte first, so 3 stands at offset
    // 8; the other bytes, the size field among them, are 0.
    Bytes want(24, 0);
    want[8] = 3;
    EXPECT_EQ(ping(peer), want) << "type 3 with four zero bytes";

    // Three unanswered pings, so that the check below can show that one pong sets the count back
    // to 0, not down by one.
    on_loop([&] {
        for (int i = 0; i < 3; i++)
            tavro_udp_connection_inc_ping_count(conn_);
    });
    /* Shorter than the header: dropped. */
    Bytes short_pong = header(TAVRO_UDP_MSG_PONG, 0, 0);
    // One byte short of the 20-byte header, the 19 in the log line.
    short_pong.pop_back();
    peer.send(short_pong);
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("[udp] msg header size 19 invalid"); }, 5000ms));
    EXPECT_EQ(pong(), 0);

    /* A bare header of type 4 is a pong. */
    peer.send(header(TAVRO_UDP_MSG_PONG, 0, 0));
    EXPECT_TRUE(wait_until([&] { return pong() == 1; }, 5000ms));
    int count = -1;
    on_loop([&] { count = tavro_udp_connection_get_ping_count(conn_); });
    EXPECT_EQ(count, 0);

    /* Audio whose length field overruns the datagram is refused. */
    Bytes audio = header(TAVRO_UDP_MSG_AUDIO, 12 + 100, 0);
    // The length field says 112, which is 12 + 100 audio bytes, but only 10 follow the header.
    audio.resize(audio.size() + 10);
    peer.send(audio);
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("[udp] audio length 112"); }, 5000ms));
}

TEST_F(UdpTest, EncryptedPayloadsNeedTheKeySetting)
{
    const std::string text = "tavro udp pong, 32 bytes long!!!";
    // Exactly two AES blocks, as the unpadded encryption needs.
    ASSERT_EQ(text.size(), 32u);
    Bytes payload = aes_ecb_encrypt(Bytes(text.begin(), text.end()));

    for (bool with_key : {false, true}) {
        SCOPED_TRACE(with_key ? "with key" : "without key");
        // Messages of the previous pass would otherwise satisfy or break the checks of this one.
        LogCapture::clear();
        if (with_key)
            g_setenv(TAVRO_UDP_AES_KEY_ENV, kTestKeyHex, TRUE);
        else
            g_unsetenv(TAVRO_UDP_AES_KEY_ENV);
        // The second pass replaces the connection of the first. The setting is changed before the
        // new one is opened, so each connection sees only its own case.
        if (conn_)
            on_loop([&] { tavro_udp_connection_destroy(conn_); });
        Peer peer;
        open_to(peer);
        EXPECT_EQ(tavro_udp_connection_has_key(conn_), with_key);

        /* The encrypted count may claim more than the datagram holds: only
         * the whole blocks inside it are decrypted. */
        Bytes d = header(TAVRO_UDP_MSG_PONG, 7, with_key ? 4096 : 32);
        // 32 payload bytes follow in both passes; with the key the header claims 4096. The size
        // field, 7, comes back as the number at the end of the logged pong.
        d.insert(d.end(), payload.begin(), payload.end());
        peer.send(d);
        if (with_key) {
            EXPECT_TRUE(wait_until([&] { return LogCapture::contains("receive udp pong msg " + text + " 7"); }, 5000ms))
                << LogCapture::dump();
            EXPECT_EQ(pong(), 1);
        } else {
            EXPECT_TRUE(LogCapture::contains("[udp] no UDP AES key set"));
            /* A plain pong afterwards still counts: the first was dropped. */
            peer.send(header(TAVRO_UDP_MSG_PONG, 0, 0));
            EXPECT_TRUE(wait_until([&] { return pong() == 1; }, 5000ms));
            EXPECT_FALSE(LogCapture::contains("receive udp pong msg " + text));
        }
        EXPECT_FALSE(LogCapture::contains(kTestKeyHex)) << "the key must never be logged";
    }
}

/* What an installed sink receives of audio datagrams: the audio bytes the
 * length field names, after the 12 bytes it counts beyond them. */
TEST_F(UdpTest, AudioDatagramsReachTheInstalledSink)
{
    // The sink fills this on the loop thread while the test thread reads it, so both take the
    // lock.
    struct Received {
        std::mutex lock;
        std::vector<Bytes> audio;
        bool datagram_ok = true;
    } received;
    Peer peer;
    open_to(peer);
    EXPECT_EQ(tavro_udp_connection_get_session(conn_), session_);
    /* The session's own sink first: without a playback channel the audio is
     * dropped quietly. */
    Bytes first = header(TAVRO_UDP_MSG_AUDIO, 12 + 4, 0);
    first.insert(first.end(), {1, 2, 3, 4});
    peer.send(first);
    // Serves as a marker: once this pong is counted, the audio sent before it has been handled and
    // cannot turn up in the sink installed next.
    peer.send(header(TAVRO_UDP_MSG_PONG, 0, 0));
    EXPECT_TRUE(wait_until([&] { return pong() == 1; }, 5000ms));

    on_loop([&] {
        tavro_udp_connection_set_audio_sink(
            conn_,
            [](const uint8_t *datagram, const uint8_t *audio, size_t length, gpointer data) {
                auto *r = static_cast<Received *>(data);
                std::lock_guard<std::mutex> guard(r->lock);
                // Collected over all calls and checked once at the end: the audio pointer must lie
                // right behind the header of the same datagram.
                r->datagram_ok = r->datagram_ok && audio == datagram + TAVRO_UDP_HEADER_SIZE;
                // Copies the bytes, so the test does not depend on how long the datagram's memory
                // lives.
                r->audio.emplace_back(audio, audio + length);
            },
            &received);
    });
    // The size field counts 12 more than the audio: 12 + 3 with 8 bytes present delivers 3, while
    // 11 is too small and 12 + 9 overruns the 8. The refused cases stand last, so nothing clears
    // away audio they might wrongly deliver before the final check.
    const struct {
        const char *name;
        uint32_t size;
        size_t payload;
        int delivered; /* audio bytes handed on, -1 when refused */
    } cases[] = {
        {"exact fit", 12 + 8, 8, 8},
        {"trailing bytes beyond the length stay out", 12 + 3, 8, 3},
        {"empty audio", 12, 0, 0},
        {"length below 12", 11, 8, -1},
        {"length beyond the datagram", 12 + 9, 8, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal logged for an earlier case must not count for this one.
        LogCapture::clear();
        Bytes d = header(TAVRO_UDP_MSG_AUDIO, c.size, 0);
        // Rising values, so audio cut at the wrong place would differ.
        for (size_t i = 0; i < c.payload; i++)
            d.push_back(static_cast<uint8_t>(0xa0 + i));
        peer.send(d);
        if (c.delivered < 0) {
            EXPECT_TRUE(wait_until([] { return LogCapture::contains("[udp] audio length"); }, 5000ms));
            continue;
        }
        // The lock is taken anew for each look; held across the wait, it would keep the sink from
        // delivering.
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard<std::mutex> guard(received.lock);
                return !received.audio.empty();
            },
            5000ms));
        std::lock_guard<std::mutex> guard(received.lock);
        EXPECT_EQ(received.audio.front(), Bytes(d.begin() + TAVRO_UDP_HEADER_SIZE,
                                                d.begin() + TAVRO_UDP_HEADER_SIZE + c.delivered));
        // Makes the next case wait for its own audio.
        received.audio.clear();
    }
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_TRUE(received.datagram_ok) << "the audio lies inside the datagram handed along";
    EXPECT_TRUE(received.audio.empty()) << "a refused datagram reached the sink";
}

TEST(NetAddress, TextResolveAndLocalAddress)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A family without a textual IP form gives an empty string, not null.
    struct {
        const sockaddr *addr;
        const char *text;
    } cases[] = {
        {reinterpret_cast<sockaddr *>(&v4), "10.0.0.1"},
        {reinterpret_cast<sockaddr *>(&v6), "fe80::1"},
        {reinterpret_cast<sockaddr *>(&un), ""},
    };
    for (const auto &c : cases) {
        // The caller passes the allocator and so frees the text with its counterpart. A missing
        // address or allocator gives null.
        char *text = tavro_sockaddr_to_string(c.addr, malloc);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
    EXPECT_EQ(tavro_sockaddr_to_string(nullptr, malloc), nullptr);
    EXPECT_EQ(tavro_sockaddr_to_string(cases[0].addr, nullptr), nullptr);

    sockaddr_storage out{};
    // Port 0 and a null host are both refused with -1.
    EXPECT_EQ(tavro_resolve_address("127.0.0.1", 0, 1, &out), -1);
    EXPECT_EQ(tavro_resolve_address(nullptr, 80, 1, &out), -1);
    ASSERT_EQ(tavro_resolve_address("127.0.0.1", 8080, 0, &out), 0);
    EXPECT_EQ(out.ss_family, AF_INET);
    // The port is stored in network byte order.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&out)->sin_port), 8080);
    ASSERT_EQ(tavro_resolve_address("::1", 443, 1, &out), 0);
    EXPECT_EQ(out.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&out)->sin6_port), 443);

    /* The route probe address is a setting. */
    g_setenv("TAVRO_ROUTE_PROBE_IPV4", "127.0.0.1", TRUE);
    // The local address on the route to loopback is loopback itself, so the result does not depend
    // on the machine's network.
    ASSERT_TRUE(tavro_get_local_address(AF_INET, &out));
    char *text = tavro_sockaddr_to_string(reinterpret_cast<sockaddr *>(&out), malloc);
    EXPECT_STREQ(text, "127.0.0.1");
    free(text);
    g_unsetenv("TAVRO_ROUTE_PROBE_IPV4");
    // Only IP families have such a route; others return false.
    EXPECT_FALSE(tavro_get_local_address(AF_UNIX, &out));
}

TEST(Base64, StandardAlphabetWithPadding)
{
    // Lengths 0 to 6 cover no padding, one and two signs. The last pair has bytes above 0x7f: ff
    // fe splits into 63, 63 and 56, giving "//4" and one padding sign.
    const char *cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto &c : cases) {
        char *out = tavro_base64_encode(reinterpret_cast<const uint8_t *>(c[0]), strlen(c[0]));
        EXPECT_STREQ(out, c[1]) << c[0];
        g_free(out);
    }
}

} // namespace
