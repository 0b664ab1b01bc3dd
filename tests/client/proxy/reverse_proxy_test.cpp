/* The reverse proxy driven from both ends: real local programs (curl, dig,
 * sockets) on its 127.0.0.1 ports, and the agent stand-in playing the
 * SOCKS5 server of the remote desktop in front of real loopback servers. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "proxy-agent-fixture.h"
#include "proxy-bridge.h"
#include "proxy-fixture.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-reverse-proxy.h"
#include "tavro-session.h"

using tavro::proxytest::AgentMessage;
using tavro::proxytest::AgentProxyTest;
using tavro::proxytest::HttpServer;
using tavro::proxytest::listen_loopback;
using tavro::proxytest::poll_until;
using tavro::proxytest::run_argv;
using tavro_cxx_utility::TavroNetReverseProxy;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The test clock is advanced in nanoseconds. The LL makes the product 64-bit, which 15 * kSecond
// needs, being well past 32 bits.
constexpr int64_t kSecond = 1000LL * 1000 * 1000;

// High byte first, the order SOCKS5 uses for ports: 8080 is 0x1F90 and becomes 1F 90.
Bytes port_bytes(uint16_t port)
{
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// Takes a by value, so the append works on a copy and calls can be nested, as the UDP tests do to
// put header, port and query together.
Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* A DNS server on 127.0.0.1 that answers every A query with 10.9.8.7 and
 * ignores everything else. */
class DnsResponder {
public:
    // The socket is bound before the thread starts and port_ is not written afterwards, so port()
    // can be read at once and without a lock.
    DnsResponder()
    {
        fd_ = listen_loopback(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: stop_ is set first so that the loop ends once shutdown has woken the
    // blocked recvfrom, and the descriptor is closed after the join, when run() can no longer use
    // it.
    ~DnsResponder()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    // Builds each answer out of the query itself: the 12-byte header is copied and patched, the
    // question is copied behind it, and one fixed address record follows. Keeping the first two
    // bytes returns the query's ID, by which the asker matches the answer.
    void run()
    {
        while (!stop_) {
            uint8_t q[512];
            struct sockaddr_storage from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n <= 0)
                continue;
            // 17 bytes is the smallest query with a question: 12 of header, 1 for an empty name, 4
            // for type and class. Messages with the response bit set, or with a question count
            // other than 1, get no answer.
            if (n < 17 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1)
                continue;
            Bytes a(q, q + n);
            // 0x81 0x80 marks a response with recursion desired and available and result code 0.
            a[2] = 0x81;
            a[3] = 0x80;
            a[7] = 1; /* one answer */
            // The query may carry additional records, as dig's usually does. The resize below
            // drops them, so their counts must go to zero too, or the asker would look for records
            // that are not there.
            a[9] = a[11] = 0;
            a.resize(12);
            size_t end = 12;
            // Steps over the name label by label, each a length byte and its text. For
            // example.test it goes from 12 to 20 to 25, where the zero byte stands; the 5 added
            // next cover that byte, the type and the class, giving 30.
            while (end < static_cast<size_t>(n) && q[end] != 0)
                end += q[end] + 1;
            end += 5;
            // A name that runs past the datagram is dropped here, before the insert would copy
            // beyond the n bytes received.
            if (end > static_cast<size_t>(n))
                continue;
            a.insert(a.end(), q + 12, q + end);
            // C0 0C is a compression pointer to offset 12, the name in the question. Then come
            // type A, class IN, a TTL of 60 seconds, a length of 4 and the address.
            Bytes rr = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7};
            a.insert(a.end(), rr.begin(), rr.end());
            sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<struct sockaddr *>(&from), len);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ReverseProxy : public AgentProxyTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the attach works on the context_ that the fixture
        // holds.
        AgentProxyTest::SetUp();
        tavro_net_reverse_proxy_attach(context_);
    }

    /* The ids of the sessions whose first data message carried greeting. */
    std::vector<uint32_t> sessions_greeting(const Bytes &greeting)
    {
        // Ids come out in the order the greetings were recorded, and the record covers the whole
        // test: a session that has already ended still counts towards n in wait_session().
        std::vector<uint32_t> ids;
        for (const AgentMessage &m : agent_->messages())
            if (m.type == 55 && m.u32(4) == 0 && m.data() == greeting)
                ids.push_back(m.u32(0));
        return ids;
    }
    /* Waits for the n-th session (counted from 1) to send its greeting. */
    uint32_t wait_session(size_t n, const Bytes &greeting = {5, 1, 0})
    {
        EXPECT_TRUE(poll_until([&] { return sessions_greeting(greeting).size() >= n; }, 10s));
        std::vector<uint32_t> ids = sessions_greeting(greeting);
        // A timeout fails the expectation but does not end the test, so a value comes back that no
        // session can have: reverse-proxy ids fit in 16 bits.
        return ids.size() >= n ? ids[n - 1] : UINT32_MAX;
    }
    /* Waits until the session of id has reached state. */
    bool reaches(uint32_t id, int state)
    {
        // The state is read inside on_loop() because sessions belong to the session loop. A
        // missing proxy or session reads as -1, so a session that has gone away never matches a
        // real state and the wait runs out after 10 s.
        return poll_until(
            [&] {
                int now = -1;
                on_loop([&] {
                    auto proxy = tavro_cxx_utility::reverse_proxy_of(context_);
                    auto s = proxy ? proxy->session_by_number(static_cast<uint16_t>(id)) : nullptr;
                    now = s ? s->state : -1;
                });
                return now == state;
            },
            10s);
    }
    bool disconnected(uint32_t id)
    {
        // Matches the disconnect message (type 56) with reason 0. Messages recorded earlier count
        // as well, so it may be called after the session has ended.
        return agent_->wait([id](const std::vector<AgentMessage> &ms) {
            for (const AgentMessage &m : ms)
                if (m.type == 56 && m.u32(0) == id && m.u32(4) == 0)
                    return true;
            return false;
        });
    }
    std::string curl_get(const std::vector<std::string> &extra, const std::string &url, std::string *err)
    {
        // -sS hides the progress meter but keeps error messages, which then land in err and in the
        // failure text. err is dereferenced there, so it must not be null.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        std::string out;
        EXPECT_EQ(run_argv(argv, &out, err), 0) << *err;
        return out;
    }
    void write_file(const std::string &name, const std::string &text)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a server is asked for it.
        std::ofstream(dir_ + "/" + name) << text;
    }
    // Counts payload bytes, leaving out the 12-byte header of each message. The method request and
    // the command are included: 3 + 10 = 13 bytes for an IPv4 target. It needs payloads to be kept
    // in the record.
    uint64_t up_of(uint32_t id)
    {
        uint64_t n = 0;
        for (const AgentMessage &m : agent_->messages_of(55, id))
            n += m.bytes.size() - 12;
        return n;
    }
};

// Follows one curl request through a direct server and then checks what the agent was sent for it.
// The local program speaks plain HTTP; the proxy adds the SOCKS5 greeting and CONNECT on its
// behalf.
TEST_F(ReverseProxy, DirectTcpServerCarriesCurlThroughTheAgent)
{
    write_file("hello", "hello through the remote desktop\n");
    HttpServer http;
    ASSERT_TRUE(http.start(dir_));
    // The second argument picks the protocol, 0 for TCP and 1 for UDP. The result is the local
    // port, or 0 on failure.
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "127.0.0.1", http.port());
    ASSERT_GE(port, 10000);
    EXPECT_TRUE(logged("[net_reverse_proxy]started direct TCP proxy server at port " + std::to_string(port)));

    std::string err;
    EXPECT_EQ(curl_get({}, "http://127.0.0.1:" + std::to_string(port) + "/hello", &err),
              "hello through the remote desktop\n");

    /* The agent saw the method request (seq 0), then CONNECT naming the
     * server's target (seq 1), both of type TCP. */
    uint32_t id = wait_session(1);
    ASSERT_LT(id, 0x10000u);
    std::vector<AgentMessage> data = agent_->messages_of(55, id);
    // At least three messages: greeting, CONNECT and the HTTP request. Curl has finished by now,
    // so the record already holds them.
    ASSERT_GE(data.size(), 3u);
    // Sequence numbers run from 0 without a gap, handshake included, and one message carries at
    // most 1800 bytes of payload behind its 12-byte header.
    for (uint32_t i = 0; i < data.size(); i++) {
        EXPECT_EQ(data[i].u32(4), i) << "seq of message " << i;
        EXPECT_EQ(data[i].u32(8), 1u) << "type of message " << i;
        EXPECT_LE(data[i].bytes.size(), 12u + 1800u);
    }
    // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), then the address and
    // the port.
    EXPECT_EQ(data[1].data(), concat({5, 1, 0, 1, 127, 0, 0, 1}, port_bytes(http.port())));
    Bytes request = data[2].data();
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(std::string(request.begin(), request.end()).rfind("GET /hello HTTP/1.1", 0), 0u);
}

TEST_F(ReverseProxy, DirectUdpServerCarriesDigAndBoundsWaitingDatagrams)
{
    DnsResponder dns;
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 1, "127.0.0.1", dns.port());
    ASSERT_NE(port, 0);
    std::string out, err;
    // With a single try, a lost answer fails the run instead of being hidden by a retry. This
    // exchange is session 1, so the two sources below are sessions 2 and 3.
    int rc = run_argv(
        {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=10", "+short", "example.test", "A"},
        &out, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "10.9.8.7\n");

    /* While the agent has not answered, a new source's datagrams wait;
     * the 101st is dropped. A second source's greeting marks the point
     * where the loop has taken all of them. */
    agent_->mute(true);
    // Two sockets have two source ports, and the UDP server gives each source a session of its
    // own.
    int a = connect_local(port, SOCK_DGRAM);
    int b = connect_local(port, SOCK_DGRAM);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Sends d000 to d100, numbered so that the check below can tell that the first 100 were kept
    // in order and that d100 is the one missing.
    for (int i = 0; i < 101; i++) {
        char d[8];
        snprintf(d, sizeof(d), "d%03d", i);
        ASSERT_EQ(send(a, d, 4, 0), 4);
    }
    // Muting holds back the agent's answers, not the client's messages, so the greeting is
    // recorded although the session cannot get any further.
    uint32_t first = wait_session(2);
    ASSERT_EQ(send(b, "mark", 4, 0), 4);
    uint32_t second = wait_session(3);
    agent_->mute(false);
    // Sequence 2 is the second session's "mark" datagram, after its greeting and its UDP
    // ASSOCIATE. Unmuting answers in order and the first session was parked earlier, so by then
    // its waiting datagrams have gone up as well.
    ASSERT_TRUE(agent_->wait([&](const std::vector<AgentMessage> &ms) {
        for (const AgentMessage &m : ms)
            if (m.type == 55 && m.u32(0) == second && m.u32(4) == 2)
                return true;
        return false;
    }));
    std::vector<AgentMessage> data = agent_->messages_of(55, first);
    ASSERT_EQ(data.size(), 2u + 100u);
    // Command 3 is UDP ASSOCIATE. A direct server puts its target in the address field.
    EXPECT_EQ(data[1].data(), concat({5, 3, 0, 1, 127, 0, 0, 1}, port_bytes(dns.port())));
    // The SOCKS5 UDP header: two reserved bytes, fragment number 0, address type 1, address and
    // port, 10 bytes in all. The proxy puts it before each datagram, as the local program sends
    // bare ones.
    Bytes header = concat({0, 0, 0, 1, 127, 0, 0, 1}, port_bytes(dns.port()));
    for (int i = 0; i < 100; i++) {
        char d[8];
        snprintf(d, sizeof(d), "d%03d", i);
        EXPECT_EQ(data[2 + i].data(), concat(header, Bytes(d, d + 4))) << "datagram " << i;
        EXPECT_EQ(data[2 + i].u32(8), 2u);
    }
    close(a);
    close(b);
}

// Runs the local SOCKS5 server twice in one context. The two ids check both ends of the port
// choice: 14273 + 51262 would be 65535, and the expected first port there is 10000 instead.
TEST_F(ReverseProxy, LocalSocks5ServerServesCurl)
{
    write_file("index.html", "local socks5\n");
    HttpServer http;
    ASSERT_TRUE(http.start(dir_));
    /* desktop-id 0 gives the first port 14273, 51262 gives 10000. */
    struct Row {
        unsigned desktop_id;
        uint16_t first_port;
    } rows[] = {{0, 14273}, {51262, 10000}};
    for (const Row &row : rows) {
        g_autoptr(TavroSession) session = tavro_context_ref_session(context_);
        // Set before the server starts, because the first port to try is derived from it at that
        // moment.
        g_object_set(session, "desktop-id", row.desktop_id, NULL);
        // Probed before the start, since afterwards the server itself would hold the port. If
        // another program has it, the server may come up elsewhere and the exact number is not
        // checked.
        bool expect_first = port_free(row.first_port);
        ASSERT_TRUE(tavro_net_reverse_proxy_start_socks5_server(context_));
        char host[16] = {0};
        uint16_t port = 0;
        ASSERT_TRUE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, host, sizeof(host), &port));
        EXPECT_STREQ(host, "127.0.0.1");
        if (expect_first) {
            EXPECT_EQ(port, row.first_port) << "desktop-id " << row.desktop_id;
        }
        std::string err;
        EXPECT_EQ(curl_get({"--socks5", "127.0.0.1:" + std::to_string(port)},
                           "http://127.0.0.1:" + std::to_string(http.port()) + "/", &err),
                  "local socks5\n");
        // Stopping takes the address away at once, and the next row needs the server stopped so
        // that its start picks a port from the new id.
        tavro_net_reverse_proxy_stop_socks5_server(context_);
        EXPECT_FALSE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, host, sizeof(host), &port));
    }
}

TEST_F(ReverseProxy, LocalSocks5NegotiationRefusals)
{
    ASSERT_TRUE(tavro_net_reverse_proxy_start_socks5_server(context_));
    uint16_t port = 0;
    // The host may be left out with a null pointer and length 0 when the port is all that is
    // wanted.
    ASSERT_TRUE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, nullptr, 0, &port));

    /* A version-4 greeting closes the session before it reached the agent:
     * nothing goes out for it. */
    size_t before = agent_->messages().size();
    int fd = connect_local(port);
    ASSERT_EQ(send(fd, "\x04\x01\x00", 3, 0), 3);
    bool closed = false;
    read_until_closed(fd, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    // An empty job makes the test wait for one turn of the loop, so that a message sent while
    // closing would be in the record before the count is compared.
    on_loop([] {});
    EXPECT_EQ(agent_->messages().size(), before);

    /* More than 255 negotiation bytes before the agent answers. */
    agent_->mute(true);
    fd = connect_local(port);
    // A valid greeting this time, so the session becomes known to the agent. That is why its end
    // must send a disconnect, while the version-4 session above sends nothing.
    ASSERT_EQ(send(fd, "\x05\x01\x00", 3, 0), 3);
    uint32_t id = wait_session(1);
    // With the agent muted these bytes cannot be consumed as a request, and 300 is over the limit
    // of 255.
    std::string flood(300, 'x');
    ASSERT_EQ(send(fd, flood.data(), flood.size(), 0), 300);
    read_until_closed(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(disconnected(id));
    EXPECT_TRUE(logged("[net_reverse_proxy][connection=" + std::to_string(id) + "]received invalid socks5 request"));
    close(fd);
}

// Plays a SOCKS5 program by hand: greeting and UDP ASSOCIATE on a TCP connection, then datagrams
// to the relay port named in the reply. The TCP connection stays open until the end, because the
// association lasts as long as it does.
TEST_F(ReverseProxy, UdpAssociateRelaysForTheFirstLocalSource)
{
    DnsResponder dns;
    ASSERT_TRUE(tavro_net_reverse_proxy_start_socks5_server(context_));
    uint16_t port = 0;
    ASSERT_TRUE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, nullptr, 0, &port));
    int control = connect_local(port);
    ASSERT_EQ(send(control, "\x05\x01\x00", 3, 0), 3);
    char reply[10];
    ASSERT_EQ(recv(control, reply, 2, MSG_WAITALL), 2);
    // The address and port are zero, the usual way for a program to say that it does not yet know
    // where its datagrams will come from.
    ASSERT_EQ(send(control, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0), 10);
    ASSERT_EQ(recv(control, reply, 10, MSG_WAITALL), 10);
    ASSERT_EQ(Bytes(reply, reply + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    // The casts to uint8_t come first because char may be signed: C3 50 must give 50000, and a
    // sign-extended C3 would spoil the upper bits.
    uint16_t relay = static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));
    uint32_t id = wait_session(1);
    EXPECT_EQ(agent_->messages_of(55, id)[1].u32(8), 2u) << "UDP ASSOCIATE goes with type 2";

    // A 19-byte DNS query: ID 0x1234, one question, the name "x", type A, class IN. The ID is
    // looked for again in the answer.
    Bytes query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
    Bytes packet = concat(concat({0, 0, 0, 1, 127, 0, 0, 1}, port_bytes(dns.port())), query);
    int first = connect_local(relay, SOCK_DGRAM);
    int second = connect_local(relay, SOCK_DGRAM);
    /* No SOCKS5 UDP header: dropped, the association stays. */
    ASSERT_EQ(send(first, "\x01", 1, 0), 1);
    ASSERT_TRUE(poll_until([&] {
        return logged("[net_reverse_proxy][connection=" + std::to_string(id) + "]received invalid socks5 UDP packet");
    }, 10s));
    ASSERT_EQ(send(first, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    struct pollfd p = {first, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    uint8_t answer[512];
    ssize_t n = recv(first, answer, sizeof(answer), 0);
    // More than the SOCKS5 header and a DNS header, so bytes 10 and 11, the DNS ID, were received.
    // The full answer has 10 + 12 + 7 + 16 = 45 bytes.
    ASSERT_GT(n, 10 + 12);
    EXPECT_EQ(Bytes(answer, answer + 10), concat({0, 0, 0, 1, 127, 0, 0, 1}, port_bytes(dns.port())));
    EXPECT_EQ(answer[10], 0x12);
    EXPECT_EQ(answer[11], 0x34);

    /* Another local address is not the association's program. */
    size_t sent = agent_->messages_of(55, id).size();
    // The stranger sends before the rightful source, and both go to the same relay socket. Once
    // the rightful one has its answer, the stranger's packet has been taken too, so a rise of
    // exactly one message shows that it was dropped.
    ASSERT_EQ(send(second, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    ASSERT_EQ(send(first, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(agent_->messages_of(55, id).size(), sent + 1);
    close(first);
    close(second);
    close(control);
}

// Tests two timers by moving the proxy's clock instead of waiting. In both cases the session must
// have reached the state that starts its timer before the clock moves, or the jump would be over
// too early to count.
TEST_F(ReverseProxy, AgentTimeoutAndKeepAliveFollowTheClock)
{
    int target_port_fd = -1;
    uint16_t target = 0;
    // Nobody accepts on this listener. The kernel completes the connection all the same, so
    // CONNECT succeeds and the session relays without a byte being exchanged.
    target_port_fd = listen_loopback(SOCK_STREAM, &target);
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "127.0.0.1", target);
    ASSERT_NE(port, 0);

    /* A relaying session that exchanges nothing reports every 10 s. */
    int relaying = connect_local(port);
    uint32_t live = wait_session(1);
    ASSERT_TRUE(reaches(live, TavroNetReverseProxy::relaying));
    tavro_cxx_utility::advance_clock_for_testing(10 * kSecond);
    ASSERT_TRUE(agent_->wait_for(54, live));
    AgentMessage report = agent_->messages_of(54, live).front();
    // A control message has the id, a 32-bit code and a 64-bit count: 4 + 4 + 8 = 16 bytes. Code 4
    // reports bytes taken, here none.
    EXPECT_EQ(report.bytes.size(), 16u);
    EXPECT_EQ(report.u32(4), 4u);
    EXPECT_EQ(report.u64(8), 0u);

    /* A session whose agent stays silent is closed 15 s after its greeting. */
    agent_->mute(true);
    // The first session is past its handshake, so muting affects the new one, whose greeting stays
    // unanswered.
    int waiting = connect_local(port);
    uint32_t silent = wait_session(2);
    on_loop([] {}); /* the greeting's wait has started */
    tavro_cxx_utility::advance_clock_for_testing(15 * kSecond);
    EXPECT_TRUE(disconnected(silent));
    bool closed = false;
    read_until_closed(waiting, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("[net_reverse_proxy][connection=" + std::to_string(silent) + "]vdagent connection timeout"));
    agent_->mute(false);
    close(waiting);
    close(relaying);
    close(target_port_fd);
}

// Checks flow control on the way up. A writer thread pushes 2 MiB through a direct server while
// acknowledgements are held, reading must stop near 0x80000 bytes (512 KiB), and releasing the
// acknowledgements must let the rest arrive at the sink.
TEST_F(ReverseProxy, UnackedBytesPauseTheLocalProgramUntilAcknowledged)
{
    uint16_t target = 0;
    int listener = listen_loopback(SOCK_STREAM, &target);
    // Shared between the sink thread and the test, hence atomic. accepted stays -1 until the
    // connection arrives.
    std::atomic<uint64_t> received{0};
    std::atomic<int> accepted{-1};
    std::thread sink([&] {
        int fd = accept(listener, nullptr, nullptr);
        accepted = fd;
        char buffer[65536];
        ssize_t n;
        while (fd >= 0 && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
            received += static_cast<uint64_t>(n);
    });
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "127.0.0.1", target);
    // Held before the program connects, so that no relayed byte is acknowledged early and the
    // count at the pause is exact.
    agent_->hold_acks(true);
    int fd = connect_local(port);
    uint32_t id = wait_session(1);
    constexpr size_t kTotal = 2 * 1024 * 1024;
    // Writes from its own thread because send blocks once the proxy has stopped reading and the
    // socket buffers are full. send may take less than a chunk, so progress goes by its result.
    std::thread writer([fd] {
        std::string chunk(65536, 'u');
        size_t sent = 0;
        while (sent < kTotal) {
            ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(poll_until([&] { return up_of(id) >= 13 + 0x80000; }, 10s));
    /* Reading stopped: a few loop turns later nothing more went up. */
    /* Less the method request (3 bytes) and CONNECT (10). */
    auto relayed = [&] { return up_of(id) - 13; };
    for (int i = 0; i < 3; i++)
        on_loop([] {});
    uint64_t paused = relayed();
    // The bound is checked between reads, so the last read may carry the total past 0x80000, but
    // by less than 32768 bytes.
    EXPECT_GE(paused, 0x80000u);
    EXPECT_LT(paused, 0x80000u + 32768u);
    /* An acknowledgement that leaves 0x80000 or more unacknowledged does
     * not resume. */
    ASSERT_TRUE(agent_->send_control(id, 4, paused - 0x80000));
    for (int i = 0; i < 3; i++)
        on_loop([] {});
    EXPECT_EQ(relayed(), paused);
    /* Acknowledging everything lets the whole transfer through. */
    agent_->hold_acks(false);
    EXPECT_TRUE(poll_until([&] { return received.load() == kTotal; }, 20s)) << received.load();
    // The writer is joined before its descriptor is closed. The shutdown then ends the sink's
    // recv, and its socket is closed after that thread has finished too.
    writer.join();
    close(fd);
    shutdown(accepted.load(), SHUT_RDWR);
    sink.join();
    close(accepted.load());
    close(listener);
}

TEST_F(ReverseProxy, AgentDataToAProgramThatDoesNotReadEndsItsSession)
{
    /* The agent ignores the reports and sends 4000 messages of 64 KiB to a
     * local program that never reads: what the session holds stays within
     * the bound, and it ends with its disconnect message. */
    uint16_t target = 0;
    int listener = listen_loopback(SOCK_STREAM, &target);
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "127.0.0.1", target);
    ASSERT_NE(port, 0);
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    uint32_t id = wait_session(1);
    ASSERT_TRUE(reaches(id, TavroNetReverseProxy::relaying));
    agent_->keep_payloads(false);
    // 4000 of these would be 250 MiB, far more than socket buffers take, so the session has to
    // reach its limit on the way.
    const Bytes message(64 * 1024, 'd');
    uint64_t most = 0;
    bool open = true;
    uint32_t seq = 2; /* after the agent's method and command replies */
    // Stops at the first message after which the session is gone. The job on the loop follows each
    // message, so it sees what the session holds after taking it, and most keeps the highest
    // value.
    for (; seq < 2 + 4000 && open; seq++) {
        ASSERT_TRUE(agent_->send_data(id, seq, 1, message));
        on_loop([&] {
            auto s = tavro_cxx_utility::reverse_proxy_of(context_)->session_by_number(static_cast<uint16_t>(id));
            open = s != nullptr;
            if (s)
                most = std::max(most, s->down_held);
        });
    }
    EXPECT_FALSE(open);
    EXPECT_TRUE(disconnected(id));
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, tavro_cxx_utility::kReverseDownHeldBytes);
    const std::string refusal = "[net_reverse_proxy][connection=" + std::to_string(id) + "]the local program has not taken";
    bool seen = false;
    // Compared as a prefix, because the rest of the line is left open here.
    for (const std::string &line : logs())
        seen = seen || line.rfind(refusal, 0) == 0;
    EXPECT_TRUE(seen);
    close(fd);
    close(listener);
}

/* ---- host names, resolved by the guest ----------------------------------
 *
 * These cases run again in a private network whose resolv.conf names a
 * server on 127.0.0.1 where nothing listens: "localhost" comes from the
 * hosts file, and every other name fails at once, without a query leaving
 * the machine. */

constexpr const char *kNamesInside = "TAVRO_TEST_PRIVATE_NAMES";

// Starts the ReverseProxyNames tests again inside the private network. The dot in the filter keeps
// this test out of the rerun, since its own suite name goes on with "Run", so it does not start
// itself again.
TEST(ReverseProxyNamesRun, InAPrivateNetwork)
{
    // The process id in the name keeps test runs at the same time from sharing the file. It is
    // removed once the rerun has returned, as the bind mount needs it until then.
    std::string conf = "/tmp/tavro-names-resolv-" + std::to_string(getpid());
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    std::string out;
    int rc = tavro::proxytest::rerun_isolated("ReverseProxyNames.*", "mount --bind " + conf + " /etc/resolv.conf",
                                              true, std::string(kNamesInside) + "=1", &out);
    unlink(conf.c_str());
    // A negative result means that the isolated run could not be made, which skips the test; 1 is
    // the result expected of a run that passed.
    if (rc < 0)
        GTEST_SKIP() << "no private network namespace here: " << out;
    EXPECT_EQ(rc, 1) << out;
}

class ReverseProxyNames : public ReverseProxy {
protected:
    void SetUp() override
    {
        // The variable is set by the rerun alone. In an ordinary run the skip leaves SetUp here,
        // before the fixture is built, and the test body does not run.
        if (getenv(kNamesInside) == nullptr)
            GTEST_SKIP() << "runs inside the private network that ReverseProxyNamesRun makes";
        ReverseProxy::SetUp();
    }
    void TearDown() override
    {
        // TearDown is called even after a skip in SetUp. loop_ is then unset and the base has
        // nothing to take down.
        if (loop_)
            ReverseProxy::TearDown();
    }
};

TEST_F(ReverseProxyNames, StockCurlThroughTheLocalSocks5Server)
{
    write_file("index.html", "names\n");
    HttpServer http4, http6;
    ASSERT_TRUE(http4.start(dir_));
    ASSERT_TRUE(http6.start(dir_, "::1"));
    uint16_t closed = 0;
    // Binds a free port and closes it at once, which leaves a number where nothing listens, for
    // the refused cases.
    close(listen_loopback(SOCK_STREAM, &closed));
    ASSERT_TRUE(tavro_net_reverse_proxy_start_socks5_server(context_));
    uint16_t port = 0;
    ASSERT_TRUE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, nullptr, 0, &port));
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    const std::string h4 = std::to_string(http4.port()), h6 = std::to_string(http6.port());
    // With --socks5 curl resolves the name and sends an address; with --socks5-hostname it sends
    // the name and the guest's side resolves it. The text in error is the SOCKS5 reply code as
    // curl prints it: 4 for host unreachable, 5 for connection refused.
    struct Case {
        const char *name;
        const char *mode;
        std::string url;
        const char *error; /* what curl says, or null when the page comes */
    };
    const Case cases[] = {
        {"IPv4 address", "--socks5", "http://127.0.0.1:" + h4 + "/", nullptr},
        {"name resolved by curl", "--socks5", "http://localhost:" + h4 + "/", nullptr},
        {"name resolved by the guest", "--socks5-hostname", "http://localhost:" + h4 + "/", nullptr},
        {"IPv6 address", "--socks5", "http://[::1]:" + h6 + "/", nullptr},
        {"IPv6 address, names to the guest", "--socks5-hostname", "http://[::1]:" + h6 + "/", nullptr},
        {"name the guest cannot resolve", "--socks5-hostname", "http://no-such-host.invalid/", "(4)"},
        {"refused port", "--socks5", "http://127.0.0.1:" + std::to_string(closed) + "/", "(5)"},
        {"refused port of a name", "--socks5-hostname", "http://localhost:" + std::to_string(closed) + "/", "(5)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", c.mode, proxy, c.url};
        std::string out, err;
        int rc = run_argv(argv, &out, &err);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << c.name << ": " << err;
            EXPECT_EQ(out, "names\n") << c.name;
        } else {
            EXPECT_NE(rc, 0) << c.name;
            EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        }
    }
}

TEST_F(ReverseProxyNames, GreetingWithoutMethodZeroIsRefused)
{
    /* Username and password only: the guest's server answers 05 FF and
     * closes, and the local program sees both. */
    ASSERT_TRUE(tavro_net_reverse_proxy_start_socks5_server(context_));
    uint16_t port = 0;
    ASSERT_TRUE(tavro_net_reverse_proxy_get_socks5_server_addr(context_, nullptr, 0, &port));
    int fd = connect_local(port);
    // Version 5, one method offered, number 2. The proxy passes the offer on, and the agent makes
    // the choice.
    ASSERT_EQ(send(fd, "\x05\x01\x02", 3, 0), 3);
    bool closed = false;
    std::string reply = read_until_closed(fd, &closed);
    EXPECT_TRUE(closed);
    // The length is given because these are raw protocol bytes, not text.
    EXPECT_EQ(reply, std::string("\x05\xFF", 2));
    close(fd);
}

TEST_F(ReverseProxyNames, DirectServersToNames)
{
    /* A direct server bound to a name the guest resolves carries curl. */
    write_file("hello", "by name\n");
    HttpServer http;
    ASSERT_TRUE(http.start(dir_));
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "localhost", http.port());
    ASSERT_NE(port, 0);
    std::string err;
    EXPECT_EQ(curl_get({}, "http://127.0.0.1:" + std::to_string(port) + "/hello", &err), "by name\n");
}

TEST_F(ReverseProxyNames, DirectTcpToAHostNameWaitsForTheReply)
{
    /* A 7-character name goes as address type 3; the bytes the program
     * writes meanwhile wait in its socket, and the guest's refusal (the
     * name does not resolve: REP 4) closes the local connection without
     * relaying them. */
    agent_->mute(true);
    uint16_t port = tavro_net_reverse_proxy_start_direct_server(context_, 0, "abcdefg", 8080);
    ASSERT_NE(port, 0);
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    uint32_t id = wait_session(1);
    // Written while the muted agent still owes its answer to the greeting, so the session is in
    // the middle of its handshake when the bytes arrive.
    ASSERT_EQ(send(fd, "early", 5, 0), 5);
    agent_->mute(false);
    bool closed = false;
    read_until_closed(fd, &closed);
    EXPECT_TRUE(closed);
    std::vector<AgentMessage> data = agent_->messages_of(55, id);
    // Greeting and CONNECT and nothing more: a third message would be the "early" bytes going up.
    ASSERT_EQ(data.size(), 2u);
    // Address type 3 is followed by a length byte, 7 here, and the name without a terminator, then
    // the port: 14 bytes.
    EXPECT_EQ(data[1].data(), concat({5, 1, 0, 3, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, port_bytes(8080)));
    close(fd);
}

// Feeds messages straight to the entry point and checks both its answer, whether the message was
// claimed, and whether a disconnect went out. Ids are little-endian: 05 00 01 00 is 0x10005, which
// has an upper bit set.
TEST_F(ReverseProxy, AgentMessagesAreClaimedByTheirIds)
{
    struct Row {
        const char *name;
        int type;
        Bytes message;
        bool claimed;
        bool disconnect_sent;
    } rows[] = {
        {"upper 16 bits set belong to the daemon", 55, {5, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, false, false},
        {"unknown id is answered with a disconnect", 55, {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, true, true},
        {"disconnect for an unknown id is only logged", 56, {6, 0, 0, 0, 0, 0, 0, 0}, true, false},
        {"short control for an unknown id", 54, {7, 0, 0, 0, 4}, true, true},
        {"fewer than 4 bytes", 55, {8, 0, 0}, false, false},
        {"not a reverse-proxy type", 57, {9, 0, 0, 0, 0, 0, 0, 0}, false, false},
    };
    for (const Row &row : rows) {
        // A message too short for an id is looked up as 0. The ids differ from row to row, so the
        // disconnect sent for one row cannot be mistaken for that of a later one.
        uint32_t id = row.message.size() >= 4 ? tavro_cxx_utility::get_le32(row.message.data()) : 0;
        EXPECT_EQ(tavro_net_reverse_proxy_handle_agent_message(row.type, row.message.data(), row.message.size(), context_) != 0,
                  row.claimed)
            << row.name;
        // Lets the loop take a turn, so that a disconnect it was sending is in the record before
        // the search.
        on_loop([] {});
        bool sent = false;
        for (const AgentMessage &m : agent_->messages())
            sent = sent || (m.type == 56 && m.u32(0) == id && m.u32(4) == 0);
        EXPECT_EQ(sent, row.disconnect_sent) << row.name;
    }
}

// Drives direct servers through the command interface. Two identical starts must give two servers
// on different ports, and a stop must end the sessions of its own server while the other goes on.
TEST_F(ReverseProxy, DirectServerCommandsStartAndStop)
{
    uint16_t target = 0;
    int listener = listen_loopback(SOCK_STREAM, &target);
    // The remote port travels as a JSON string here, while localPort in the answers and in the
    // stop commands is a number.
    std::string start = R"({"opType":"start","protocol":"UDP","remoteHost":"127.0.0.1","remotePort":")" +
                        std::to_string(target) + R"("})";
    cJSON *a = command("net-reverse-direct-proxy", start);
    cJSON *b = command("net-reverse-direct-proxy", start);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Gives 0 when the field is missing or not a number, which the checks below treat as a failed
    // start. The ports are read before the answers are deleted, since the items belong to them.
    auto port_of = [](const cJSON *data) {
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(data, "localPort");
        return cJSON_IsNumber(p) ? static_cast<uint16_t>(p->valueint) : 0;
    };
    uint16_t first = port_of(a), second = port_of(b);
    cJSON_Delete(a);
    cJSON_Delete(b);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);

    /* "UDP" is not "udp": these are TCP servers. Two relaying sessions. */
    int c1 = connect_local(first);
    int c2 = connect_local(first);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    uint32_t s1 = wait_session(1);
    uint32_t s2 = wait_session(2);

    /* Stopping an unknown port, or the right port as UDP, changes nothing. */
    cJSON_Delete(command("net-reverse-direct-proxy", R"({"opType":"stop","protocol":"tcp","localPort":1})"));
    cJSON_Delete(command("net-reverse-direct-proxy",
                         R"({"opType":"stop","protocol":"udp","localPort":)" + std::to_string(first) + "}"));
    // A fresh connection shows that the server still listens. It is made after s1 and s2 were
    // found, so it does not disturb their numbering.
    int probe = connect_local(first);
    EXPECT_GE(probe, 0);
    close(probe);

    cJSON_Delete(command("net-reverse-direct-proxy",
                         R"({"opType":"stop","protocol":"tcp","localPort":)" + std::to_string(first) + "}"));
    // Stopping the server ends its relaying sessions as well: the agent gets a disconnect for each
    // and the local connection closes.
    EXPECT_TRUE(disconnected(s1));
    EXPECT_TRUE(disconnected(s2));
    bool closed = false;
    read_until_closed(c1, &closed);
    EXPECT_TRUE(closed);
    // The port is refused now, while the second server still accepts, so the stop went by port and
    // did not reach the server with the same target.
    EXPECT_LT(connect_local(first), 0);
    EXPECT_GE(probe = connect_local(second), 0);
    close(probe);
    close(c1);
    close(c2);
    close(listener);
}

} // namespace
