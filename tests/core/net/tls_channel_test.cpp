/* Channels over TLS, directly and through SOCKS5 and HTTP CONNECT proxies:
 * against the loopback host with TLS, a real openssl s_server, scripted
 * proxies and, when installed, microsocks. */
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "channel-fixture.h"
#include "scripted-proxy.h"
#include "tavro-protocol.h"
#include "tavro-proxy-connection.h"
#include "test-certs.h"

using namespace tavro::test;
using namespace tavro::testhost;

namespace {

constexpr int kType = TAVRO_CHANNEL_TYPE_PORT;
// Set as tavro-address on the session and expected back as the server name (SNI) that the host
// received.
const char kAddress[] = "desk.tavro.test";

// server picks the NAME.pem and NAME.key pair of the set. The CA is passed only when clients must
// show a certificate of their own.
HostOptions tls_host(const char *server = "server", bool require_client_cert = false)
{
    const TestCerts &c = TestCerts::get();
    HostOptions o;
    o.tls = TlsOptions{c.path(std::string(server) + ".pem"), c.path(std::string(server) + ".key"),
                       require_client_cert ? c.path("ca.pem") : ""};
    return o;
}

// Binds to port 0 so that the kernel picks a port, reads the number and closes the socket again.
// This is for outside programs that take their port on the command line.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The probe is a real connection, closed at once. It must not be used on a server that accepts a
// limited number of clients, because it would use one up.
bool port_open(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/* A program run for one test, ended (by its pid) at the end of the test. */
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool capture_output = false)
    {
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        GError *error = nullptr;
        int out = -1;
        // G_SPAWN_DO_NOT_REAP_CHILD keeps the process waitable, which the waitpid() in the
        // destructor relies on. Standard output goes to the pipe only when captured.
        if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                               (capture_output ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL) |
                                                               G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &pid_, &in_, capture_output ? &out : nullptr, nullptr,
                                      &error)) {
            // pid_ stays 0 on this path, so the destructor signals nothing.
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
            g_error_free(error);
            return;
        }
        if (capture_output) {
            out_ = out;
            reader_ = std::thread([this] {
                char buf[4096];
                ssize_t n;
                // Reads on until end of file, so that the program never blocks on a full pipe even
                // if the test stops looking at its output.
                while ((n = ::read(out_, buf, sizeof buf)) > 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    output_.append(buf, static_cast<size_t>(n));
                }
            });
        }
    }
    ~Child()
    {
        // The program has to end first: that closes its end of the output pipe, the reader's
        // read() returns 0 and the join can finish. out_ is closed only after the reader has
        // stopped using it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
        if (reader_.joinable())
            reader_.join();
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
    }
    std::string output()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return output_;
    }

private:
    GPid pid_ = 0;
    int in_ = -1; /* kept open: s_server ends at the end of its input */
    int out_ = -1;
    std::thread reader_;
    // Guards output_, which the reader thread extends while the test polls it through output().
    std::mutex mu_;
    std::string output_;
};

// Adds to the plain fixture a host_ that speaks TLS and a session_ that verifies it. Tests then
// point the session elsewhere with use_tls() for another server or use_proxy() for a tunnel to
// host_, before they open a channel.
class TlsChannelTest : public ChannelTest {
protected:
    TlsChannelTest() : ChannelTest(tls_host()) {}

    void SetUp() override
    {
        ChannelTest::SetUp();
        use_tls(host_.port());
    }

    /* Channels connect with TLS to the port, verifying against the test CA. */
    void use_tls(uint16_t port)
    {
        std::string p = std::to_string(port);
        std::string ca = TestCerts::get().text("ca.pem");
        // ca-file gets the PEM text itself, not a path. The plain port is set to NULL, so that
        // only the TLS port remains.
        g_object_set(session_, "port", NULL, "tls-port", p.c_str(), "ca-file", ca.c_str(), "tavro-address",
                     kAddress, NULL);
    }

    void use_client_cert()
    {
        const TestCerts &c = TestCerts::get();
        // As with ca-file, both properties take PEM text.
        g_object_set(session_, "cert-file", c.text("client.pem").c_str(), "key-file", c.text("client.key").c_str(),
                     NULL);
    }

    void use_proxy(int type, uint16_t proxy_port, const char *usr = nullptr, const char *pass = nullptr,
                   const char *dstip = "127.0.0.1")
    {
        // The session connects to the proxy's port while dstip and dstport name host_. ca-file and
        // tavro-address stay as SetUp() left them, because the TLS handshake runs through the
        // tunnel with host_. Null usr and pass clear the credentials of an earlier case.
        std::string pp = std::to_string(proxy_port), dp = std::to_string(host_.port());
        g_object_set(session_, "tls-port", pp.c_str(), "ptype", type, "dstip", dstip, "dstport", dp.c_str(), "usr",
                     usr, "pass", pass, NULL);
    }

    /* The channel's connection went away and the channel left the session. */
    bool ended() { return wait_until([&] { return tavro_session_get_channels_count(session_) == 0; }, 5000ms); }

    static Bytes message(uint16_t type, size_t total)
    {
        BodyWriter w;
        // total includes the 6-byte header, a 16-bit type and a 32-bit body size, and must be at
        // least 6 or the subtraction wraps. A total of 40000 announces a body of 39994 bytes,
        // whose first byte is 6 * 7 = 42.
        w.u16(type).u32(static_cast<uint32_t>(total - 6));
        Bytes bytes = w.take();
        for (size_t i = bytes.size(); i < total; i++)
            bytes.push_back(static_cast<uint8_t>(i * 7));
        return bytes;
    }
};

TEST_F(TlsChannelTest, LinksOverTlsAndCarriesLargeMessagesInPieces)
{
    TavroChannel *ch = open(kType, 0);
    auto hc = linked(ch, kType, 0);
    ASSERT_TRUE(hc) << LogCapture::dump();
    ASSERT_NE(hc->tls(), nullptr);
    EXPECT_EQ(hc->tls()->sni(), kAddress);
    EXPECT_TRUE(hc->ticket_valid());

    /* Host to client: a message spread over many TLS records. */
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, big));
    // However many reads the 200,000 bytes take, the channel must hand them on as one message.
    ASSERT_TRUE(test_channel_wait_handled(ch, 1, 5000ms));
    EXPECT_EQ(test_channel_handled(ch)[0].body, big);

    /* Client to host: a 40,000-byte message goes as TLS writes of 15,000,
     * 15,000 and 10,000 bytes, one record each. */
    Bytes msg = message(TAVRO_MSGC_TAVROVMC_DATA, 40000);
    on_loop([&] { tavro_channel_write(ch, msg.data(), msg.size()); });
    Message got;
    // Picked by type, because the host may also receive other messages of the channel.
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_TAVROVMC_DATA, 5000ms, &got));
    EXPECT_EQ(got.body, Bytes(msg.begin() + 6, msg.end()));
    auto records = hc->tls()->record_sizes();
    // Checked first, since end() - 3 needs three entries. Only the last three records are
    // compared; earlier ones come from setting up the link.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(std::vector<size_t>(records.end() - 3, records.end()), (std::vector<size_t>{15000, 15000, 10000}));
}

TEST_F(TlsChannelTest, MessagesOfEverySizeFlowBothWaysAtOnce)
{
    TavroChannel *ch = open(kType, 0);
    auto hc = linked(ch, kType, 0);
    ASSERT_TRUE(hc) << LogCapture::dump();

    /* Bodies around the edges of a record (16,384 bytes with the 6-byte
     * header) and bodies far larger than one socket read, sent back to back
     * so that many arrive in one read and others across many. */
    const std::vector<size_t> sizes = {0, 1, 16378, 16379, 16384, 65536, 262144, 300001, 5};
    std::vector<Bytes> bodies;
    BodyWriter batch;
    for (size_t i = 0; i < sizes.size(); i++) {
        Bytes body(sizes[i]);
        // Adding i gives the bodies of one batch different contents, so that mixed-up messages of
        // similar size are noticed.
        for (size_t k = 0; k < body.size(); k++)
            body[k] = static_cast<uint8_t>(k * 31 + i);
        // With its header the 16378-byte body fills a record exactly, and 16379 goes one byte
        // over. A body of 0 is a header alone. The nine messages make 676,828 bytes of bodies and
        // 54 of headers, 676,882 in all.
        batch.u16(TAVRO_MSG_TAVROVMC_DATA).u32(static_cast<uint32_t>(body.size())).bytes(body);
        bodies.push_back(std::move(body));
    }
    constexpr int kRounds = 4;
    constexpr int kClientMessages = 20;
    /* The host writes while its channel thread reads what the client sends
     * at the same time. */
    std::thread host_writer([&] {
        for (int r = 0; r < kRounds; r++)
            ASSERT_TRUE(hc->send_raw(batch.data()));
    });
    Bytes msg = message(TAVRO_MSGC_TAVROVMC_DATA, 40000);
    for (int i = 0; i < kClientMessages; i++)
        on_loop([&] { tavro_channel_write(ch, msg.data(), msg.size()); });
    // Nothing between the start of the thread and this join may return from the test, because
    // destroying a joinable std::thread ends the process.
    host_writer.join();

    // Four rounds of nine bodies make 36 messages.
    ASSERT_TRUE(test_channel_wait_handled(ch, kRounds * sizes.size(), 10000ms)) << LogCapture::dump();
    auto handled = test_channel_handled(ch);
    ASSERT_EQ(handled.size(), kRounds * sizes.size());
    for (size_t i = 0; i < handled.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i) + ", body of " + std::to_string(sizes[i % sizes.size()]));
        // The order must hold across rounds: message 10 is 10 % 9 = 1, the one-byte body of the
        // second round.
        EXPECT_TRUE(handled[i].body == bodies[i % sizes.size()]);
    }
    auto client_messages = [&] {
        std::vector<Message> got;
        for (Message &m : hc->received())
            if (m.type == TAVRO_MSGC_TAVROVMC_DATA)
                got.push_back(std::move(m));
        return got;
    };
    // Twenty messages of 40,000 bytes are 800,000 bytes, sent against the host's stream, so they
    // get more time than a single message.
    ASSERT_TRUE(wait_until([&] { return client_messages().size() >= size_t{kClientMessages}; }, 10000ms));
    // All twenty are copies of msg, so this shows that none was damaged but not their order.
    for (const Message &m : client_messages())
        EXPECT_TRUE(m.body == Bytes(msg.begin() + 6, msg.end()));
}

TEST_F(TlsChannelTest, ClientCertificateWhenTheHostRequiresOne)
{
    // A second host that demands a certificate; host_ keeps running but is not used here.
    Host strict(tls_host("server", true));
    use_tls(strict.port());
    for (bool with_cert : {true, false}) {
        SCOPED_TRACE(with_cert ? "with client certificate" : "without client certificate");
        if (with_cert)
            use_client_cert();
        else
            g_object_set(session_, "cert-file", NULL, "key-file", NULL, NULL);
        TavroChannel *ch = open(kType, with_cert ? 1 : 2);
        if (with_cert) {
            auto hc = strict.wait_linked(kType, 1, 5000ms);
            ASSERT_TRUE(hc) << LogCapture::dump();
            EXPECT_TRUE(wait_until([&] { return tavro_channel_is_ready(ch) != FALSE; }, 5000ms));
            on_loop([&] { tavro_channel_close(ch); });
            // The first channel must be gone before the second round, because ended() waits for
            // the session to have no channels at all.
            ASSERT_TRUE(ended());
        } else {
            // Here the test closes nothing: the host's refusal alone has to end the channel.
            EXPECT_TRUE(ended()) << LogCapture::dump();
            EXPECT_FALSE(tavro_channel_is_ready(ch));
        }
    }
}

TEST_F(TlsChannelTest, UnreadableClientCertificateIsLoggedAndTheHandshakeStillStarts)
{
    g_object_set(session_, "cert-file", "not a certificate", "key-file", "not a key", NULL);
    TavroChannel *ch = open(kType, 0);
    /* Nothing after the certificate is loaded, the CA included, so the
     * server cannot be verified. */
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("handshake error!"); }, 5000ms)) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("failed to use cert 0"));
    EXPECT_TRUE(LogCapture::contains("SSL_do_handshake error"));
    // The text set as the key must not turn up in the log.
    EXPECT_FALSE(LogCapture::contains("not a key"));
    EXPECT_FALSE(tavro_channel_is_ready(ch));
    EXPECT_TRUE(ended());
}

TEST_F(TlsChannelTest, ServerCertificateMustVerifyAndNameTheServer)
{
    struct Case {
        const char *server;
        const char *subject; /* "cert-subject", or null */
        bool links;
        // Text expected in the log of a refusal; null where the channel links.
        const char *log;
    } cases[] = {
        {"server-ca2", nullptr, false, "TLS server certificate rejected at depth"},
        {"other-name", nullptr, false, "IP address mismatch"},
        {"other-name", "O=Tavro, CN=other.example", true, nullptr},
        {"server", "O=Tavro, CN=somebody else", false, "does not match"},
        {"server", "O=Tavro,CN=tavro test server", true, nullptr},
    };
    int id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server) + " / " + (c.subject ? c.subject : "host name"));
        // Otherwise a message from an earlier case could satisfy the checks of this one.
        LogCapture::clear();
        Host other(tls_host(c.server));
        use_tls(other.port());
        // Set in each case, as null also removes the subject of the case before.
        g_object_set(session_, "cert-subject", c.subject, NULL);
        TavroChannel *ch = open(kType, id);
        if (c.links) {
            ASSERT_TRUE(other.wait_linked(kType, static_cast<uint8_t>(id), 5000ms)) << LogCapture::dump();
            EXPECT_TRUE(wait_until([&] { return tavro_channel_is_ready(ch) != FALSE; }, 5000ms));
            on_loop([&] { tavro_channel_close(ch); });
        } else {
            EXPECT_TRUE(wait_until([&] { return LogCapture::contains(c.log); }, 5000ms)) << LogCapture::dump();
            EXPECT_TRUE(wait_until([] { return LogCapture::contains("handshake error!"); }, 5000ms));
            EXPECT_FALSE(tavro_channel_is_ready(ch));
        }
        // Waits while this case's host still exists; it is destroyed at the end of the round.
        EXPECT_TRUE(ended());
        id++;
    }
}

TEST_F(TlsChannelTest, PeerClosingMidRecordEndsTheChannel)
{
    TavroChannel *ch = open(kType, 0);
    auto hc = linked(ch, kType, 0);
    ASSERT_TRUE(hc);
    // The host sends only part of the TLS record that holds the message and then drops the
    // connection.
    hc->tls()->cut_mid_record(message(TAVRO_MSG_TAVROVMC_DATA, 3000));
    EXPECT_TRUE(ended()) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("on_channel_shutdown"));
    // The incomplete message must not reach the handler, not even in part.
    EXPECT_TRUE(test_channel_handled(ch).empty());
}

TEST_F(TlsChannelTest, RealOpensslServer)
{
    const TestCerts &c = TestCerts::get();
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        // Whether the handshake should succeed. The TLS 1.0 case lowers OpenSSL's security level
        // on the server, so that the server is not stopped by its own limits.
        bool handshake;
    } cases[] = {
        {"client certificate required", {"-Verify", "1", "-CAfile", c.path("ca.pem")}, true},
        {"TLS 1.0 only", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
    };
    use_client_cert();
    int id = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture::clear();
        uint16_t port = free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-naccept", "1", "-cert", c.path("server.pem"), "-key", c.path("server.key")};
        argv.insert(argv.end(), k.extra.begin(), k.extra.end());
        Child server(argv, true);
        // Readiness is read from the output, since a probe with port_open() would use up the only
        // connection.
        ASSERT_TRUE(wait_until([&] { return server.output().find("ACCEPT") != std::string::npos; }, 5000ms));
        use_tls(port);
        TavroChannel *ch = open(kType, id++);
        if (k.handshake) {
            /* The server sees the link message in the clear. */
            EXPECT_TRUE(wait_until([&] { return server.output().find("REDQ") != std::string::npos; }, 5000ms))
                << server.output() << LogCapture::dump();
            EXPECT_TRUE(LogCapture::contains("tls handshake ok"));
            // s_server does not speak the channel protocol and answers no link message, so
            // readiness is not tested and the test closes the channel itself.
            on_loop([&] { tavro_channel_close(ch); });
        } else {
            EXPECT_TRUE(wait_until([&] { return LogCapture::contains("handshake error!"); }, 5000ms))
                << LogCapture::dump();
            // Checked after the error was logged, when the outcome of the handshake is settled.
            EXPECT_FALSE(LogCapture::contains("tls handshake ok"));
        }
        EXPECT_TRUE(ended());
    }
}

/* ---- proxies ---------------------------------------------------------- */

Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST_F(TlsChannelTest, Socks5ProxyExactBytesAndRefusals)
{
    // One more than the protocol's one-byte length field can hold.
    const std::string long_user(256, 'u');
    struct Case {
        const char *name;
        // In the order method, auth_status, reply, trickle: {2, 1, 0, false} asks for a password
        // and then rejects it.
        Socks5Script script;
        const char *usr, *pass;
        bool links;
        const char *log;
    } cases[] = {
        {"no authentication", {0, 0, 0, false}, nullptr, nullptr, true, nullptr},
        {"username and password", {2, 0, 0, false}, "u", "pw", true, nullptr},
        {"replies one byte at a time", {2, 0, 0, true}, "u", "pw", true, nullptr},
        {"all methods rejected", {0xFF, 0, 0, false}, "u", "pw", false, "rejected all of methods"},
        {"password asked but none set", {2, 0, 0, false}, nullptr, nullptr, false, "needs a username and password"},
        {"authentication failed", {2, 1, 0, false}, "u", "pw", false, "authentication failed"},
        {"connection refused", {0, 0, 5, false}, nullptr, nullptr, false, "Connection Refused!"},
        {"username over 255 bytes", {2, 0, 0, false}, long_user.c_str(), "pw", false, "longer than 255 bytes"},
    };
    const uint16_t port = host_.port();
    // Version 5, command CONNECT, a reserved 0, address type IPv4, the address and the port with
    // its high byte first. Port 40000 ends in 156, 64, as 156 * 256 + 64 = 40000.
    const Bytes connect = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    int id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        // A new proxy for each case, since one instance serves a single connection.
        ScriptedProxy proxy(c.script);
        use_proxy(TAVRO_PROXY_TYPE_SOCKS5, proxy.port(), c.usr, c.pass);
        TavroChannel *ch = open(kType, id);
        if (c.links) {
            auto hc = linked(ch, kType, id);
            ASSERT_TRUE(hc) << LogCapture::dump();
            EXPECT_EQ(hc->tls()->sni(), kAddress);
            auto req = proxy.requests();
            // The client offers two methods, none (0) and username with password (2), even when no
            // credentials are set.
            std::vector<Bytes> want = {{5, 2, 0, 2}};
            // The authentication request appears only if the proxy chose method 2: version 1, then
            // the name and the password, each behind its length.
            if (c.script.method == 2)
                want.push_back({1, 1, 'u', 2, 'p', 'w'});
            want.push_back(connect);
            EXPECT_EQ(req, want);
            on_loop([&] { tavro_channel_close(ch); });
        } else {
            // The proxy does not close first but waits, so true means that the client hung up by
            // itself. This also covers the cases where the client gives up before sending its
            // credentials: the proxy is then in read_exact(), which marks the hang-up too.
            EXPECT_TRUE(proxy.wait_client_closed(5000ms)) << "the client kept the refused connection open";
            EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::dump();
        }
        EXPECT_TRUE(ended());
        id++;
    }
}

TEST_F(TlsChannelTest, HttpConnectProxyExactRequestAndRefusals)
{
    // With ":secret" this is 1007 bytes, which Base64 turns into 1344, more than the 1023 that the
    // expected message names.
    const std::string long_user(1000, 'u');
    const std::string dest = "127.0.0.1:" + std::to_string(host_.port());
    const std::string plain = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n";
    struct Case {
        const char *name;
        int status;
        // The destination with a line break would start an extra header line if it were copied
        // into the request, so that case expects nothing to be sent.
        const char *usr, *pass, *dstip;
        std::string request; /* expected, empty: nothing may be sent */
        const char *log;
    } cases[] = {
        {"no credentials", 200, nullptr, nullptr, "127.0.0.1", plain, nullptr},
        {"basic authorization", 200, "user", "secret", "127.0.0.1",
         "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n",
         nullptr},
        {"user without password", 200, "user", nullptr, "127.0.0.1", plain, nullptr},
        {"proxy wants authentication", 407, nullptr, nullptr, "127.0.0.1", plain, "error_code is 407"},
        {"line break in destination", 200, nullptr, nullptr, "127.0.0.1\r\nX-Injected: 1", "", "line break"},
        {"request over its buffer", 200, long_user.c_str(), "secret", "127.0.0.1", "", "longer than 1023"},
    };
    int id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        ScriptedProxy proxy(HttpScript{c.status});
        use_proxy(TAVRO_PROXY_TYPE_HTTP, proxy.port(), c.usr, c.pass, c.dstip);
        TavroChannel *ch = open(kType, id);
        // A null log marks the cases that should link.
        if (!c.log) {
            auto hc = linked(ch, kType, id);
            ASSERT_TRUE(hc) << LogCapture::dump();
            on_loop([&] { tavro_channel_close(ch); });
        } else {
            EXPECT_TRUE(ended()) << LogCapture::dump();
            EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::dump();
        }
        EXPECT_TRUE(ended());
        // The proxy records the head before it answers, so once the channel has linked or been
        // refused the entry is already there.
        auto req = proxy.requests();
        // An empty list does not mean that no connection was made: the proxy records only a head
        // it has read, and a client that hangs up first leaves none.
        if (c.request.empty())
            EXPECT_TRUE(req.empty());
        else
            EXPECT_EQ(req, std::vector<Bytes>{bytes_of(c.request)});
        id++;
    }
}

TEST_F(TlsChannelTest, UnknownProxyTypeEndsTheChannel)
{
    ScriptedProxy proxy(HttpScript{200});
    // 3 is neither of the two types the other tests use, and the channel must refuse it instead of
    // falling back to one of them.
    use_proxy(3, proxy.port());
    open(kType, 0);
    EXPECT_TRUE(ended()) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("Unknown proxy type!"));
    // Holds even if the client connected, as long as it sent no request.
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(TlsChannelTest, RealSocks5Server)
{
    g_autofree char *microsocks = g_find_program_in_path("microsocks");
    if (!microsocks)
        GTEST_SKIP() << "microsocks is not installed";
    uint16_t port = free_port();
    Child proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "tavro", "-P", "s3cret"});
    // Probing is fine here, because microsocks goes on accepting clients after the first.
    ASSERT_TRUE(wait_until([&] { return port_open(port); }, 5000ms));
    use_proxy(TAVRO_PROXY_TYPE_SOCKS5, port, "tavro", "s3cret");
    TavroChannel *ch = open(kType, 0);
    ASSERT_TRUE(linked(ch, kType, 0)) << LogCapture::dump();
    // Shows that the server really asked for the password, so the link did not come about without
    // authentication.
    EXPECT_TRUE(LogCapture::contains("[Socks5] Socks5 Server need password authentication"));
}

} // namespace
