/* Data proxies through the loopback host playing the guest agent: TCP and
 * UDP connections the guest opens to echo servers of a private network,
 * ports the guest opens for local programs, the pieces of data to the
 * guest and the refusals, among them every destination on this machine. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "data-channel-fixture.h"
#include "tavro-data-channel.h"
#include "tavro-data-proxy-service.h"
#include "tavro-far-network.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-print.h"

namespace tavro::test {
namespace {

using testhost::proxy_payload;

constexpr uint32_t kLoopback = 0x7F000001;

/* The far end the guest reaches: an address of the private network the
 * tests run in (DataProxyRun). */
uint32_t far_ip()
{
    in_addr a = {};
    inet_pton(AF_INET, testnet::kFarAddress, &a);
    return ntohl(a.s_addr);
}
const uint32_t kFar = far_ip();

sockaddr_in at(uint32_t ip, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

/* A free port on ip (bound and released). */
uint16_t free_port(int type, uint32_t ip = kLoopback)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = at(ip, 0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* A socket connected to ip:connect_port, or bound to ip on a free port. */
int local_socket(int type, uint16_t connect_port = 0, uint32_t ip = kLoopback)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = at(ip, connect_port);
    if (connect_port) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    } else {
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

/* Reads n bytes (or what comes within the time-out). */
std::string read_some(int fd, size_t n, int timeout_ms = 5000)
{
    std::string out;
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

TEST(DataProxyRun, InAPrivateNetworkWithAFarEnd)
{
    std::string out;
    int rc = testnet::rerun_in_far_network("DataProxyTest.*", "", "", &out);
    if (rc < 0)
        GTEST_SKIP() << "no private network namespace here: " << out;
    EXPECT_EQ(rc, 1) << out;
}

class DataProxyTest : public DataServiceTest {
protected:
    void SetUp() override
    {
        if (!testnet::in_far_network())
            GTEST_SKIP() << "runs inside the private network that DataProxyRun makes";
        tavro_data_proxy_set_ops(tavro_data_proxy_service_ops());
        DataServiceTest::SetUp();
    }
    void TearDown() override
    {
        if (!testnet::in_far_network())
            return;
        DataServiceTest::TearDown();
        tavro_data_proxy_set_ops(NULL);
    }
    /* Data the guest received for a connection, in order. */
    std::string data_for(uint32_t id)
    {
        std::string out;
        for (const auto &m : to_guest())
            if (m.type == 50 && m.payload.size() >= 32 && m.word(0) == id && m.word(1) != 2 && m.word(1) != 3)
                out.append(m.payload.begin() + 32, m.payload.end());
        return out;
    }
    int state(uint32_t id, uint32_t source_port, uint32_t address, uint32_t port, uint32_t protocol)
    {
        tavro_session_proxy_lock(session_);
        auto *c = static_cast<TavroDataProxyConn *>(
            tavro_session_proxy_table_find(session_, id, source_port, address, port, protocol));
        int s = c ? c->state : -1;
        tavro_session_proxy_unlock(session_);
        return s;
    }
    guint records()
    {
        tavro_session_proxy_lock(session_);
        guint n = g_hash_table_size(tavro_session_get_proxy_table(session_));
        tavro_session_proxy_unlock(session_);
        return n;
    }
    /* Stops the client sent for connections it refused or gave up. */
    size_t stops()
    {
        size_t n = 0;
        for (const auto &m : to_guest())
            n += m.type == 50 && m.payload.size() == 32 && m.word(1) == 2;
        return n;
    }

};

Bytes data_of(const ToGuest &m)
{
    return Bytes(m.payload.begin() + 32, m.payload.end());
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST_F(DataProxyTest, TcpConnectionCarriesDataBothWaysInPieces)
{
    testhost::EchoServer echo(false, testnet::kFarAddress);
    /* The first data opens the connection; it is sent once connected. */
    std::string first(5000, 'a');
    for (size_t i = 0; i < first.size(); i++)
        first[i] = static_cast<char>('a' + i % 26);
    guest(49, proxy_payload(7, 1, 1, kFar, echo.port(), 0, 0, text(first)));
    ASSERT_TRUE(wait_until([&] { return data_for(7).size() == 5000; }, 5000ms));
    EXPECT_EQ(data_for(7), first);
    std::vector<size_t> sizes;
    for (const auto &m : to_guest())
        if (m.type == 50 && m.word(0) == 7)
            sizes.push_back(m.word(7));
    EXPECT_EQ(sizes, (std::vector<size_t>{1988, 1988, 1024})) << "one read of 5,000 bytes";
    ToGuest head = to_guest()[0];
    EXPECT_EQ(head.word(1), 1u) << "operation: data of a connection the guest asked for";
    EXPECT_EQ(head.word(2), 1u);
    EXPECT_EQ(head.word(3), kFar);
    EXPECT_EQ(head.word(4), echo.port());
    EXPECT_EQ(head.word(5), kFar);
    EXPECT_NE(head.word(6), 0u);
    EXPECT_EQ(state(7, 0, 0, 0, 1), TAVRO_PROXY_STATE_CONNECTED);

    /* Over-size and empty pushes are refused; later data still flows. */
    guest(49, proxy_payload(7, 1, 1, kFar, echo.port(), 0, 0, Bytes(65536, 'z')));
    guest(49, proxy_payload(7, 1, 1, kFar, echo.port(), 0, 0, {}));
    guest(49, proxy_payload(7, 1, 1, kFar, echo.port(), 0, 0, text("tail")));
    ASSERT_TRUE(wait_until([&] { return data_for(7).size() == 5004; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("[tcp-proyx] DO'T push into asyncqueue size: 65536, return"));
    EXPECT_TRUE(LogCapture::contains("[tcp-proyx] DO'T push into asyncqueue size: 0, return"));

    /* A stop is acknowledged and the connection closes. */
    guest(52, proxy_payload(7, 2, 1, kFar, echo.port(), 0, 0));
    ASSERT_TRUE(wait_until([&] { return state(7, 0, 0, 0, 1) == TAVRO_PROXY_STATE_CLOSED; }, 5000ms));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[tcp-proxy] closed connection_id: 7, out_packet_total: 2, out_data_size_total: 5004"); }, 5000ms));
}

TEST_F(DataProxyTest, RefusedConnectKeepsDataAndTellsNothing)
{
    uint16_t closed = free_port(SOCK_STREAM, kFar);
    guest(49, proxy_payload(8, 1, 1, kFar, closed, 0, 0, text("lost")));
    ASSERT_TRUE(wait_until([&] { return state(8, 0, 0, 0, 1) == TAVRO_PROXY_STATE_CONNECT_FAILED; }, 5000ms));
    guest(49, proxy_payload(8, 1, 1, kFar, closed, 0, 0, text("more")));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("tcp connection_id: 8 is SOCKET_WAITE_STOP_ACK"); }, 5000ms));
    EXPECT_TRUE(to_guest().empty());
}

/* A guest reaches nothing on this machine: a connect to any address of
 * the loopback, or to the unspecified address the kernel takes there,
 * fares as a refused one, and a listener on every address of this machine
 * sees no connection. */
TEST_F(DataProxyTest, ConnectToThisMachineIsRefused)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any = at(INADDR_ANY, 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&any), &len);
    const uint16_t port = ntohs(any.sin_port);
    const struct {
        uint32_t id, ip;
        const char *dotted;
    } rows[] = {{41, kLoopback, "127.0.0.1"}, {42, 0x7F010203, "127.1.2.3"}, {43, 0, "0.0.0.0"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.dotted);
        guest(49, proxy_payload(row.id, 1, 1, row.ip, port, 0, 0, text("knock")));
        ASSERT_TRUE(wait_until([&] { return state(row.id, 0, 0, 0, 1) == TAVRO_PROXY_STATE_CONNECT_FAILED; }, 5000ms));
        EXPECT_EQ(LogCapture::count("connection_id: " + std::to_string(row.id) + " connection to " + row.dotted + ":" +
                                    std::to_string(port) + " refused: the address is on this machine"),
                  1u);
        guest(49, proxy_payload(row.id, 1, 1, row.ip, port, 0, 0, text("again")));
        ASSERT_TRUE(wait_until([&] {
            return LogCapture::contains("tcp connection_id: " + std::to_string(row.id) + " is SOCKET_WAITE_STOP_ACK");
        }, 5000ms));
    }
    EXPECT_TRUE(to_guest().empty()) << "the guest hears what a refused connect tells";
    /* The far end on the private network still answers. */
    testhost::EchoServer echo(false, testnet::kFarAddress);
    guest(49, proxy_payload(44, 1, 1, kFar, echo.port(), 0, 0, text("far")));
    ASSERT_TRUE(wait_until([&] { return data_for(44) == "far"; }, 5000ms));
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection reached this machine";
    close(listener);
}

TEST_F(DataProxyTest, ListeningPortGivesIdsFromTheSessionBase)
{
    uint16_t port = free_port(SOCK_STREAM);
    guest(49, proxy_payload(5, 0, 1, 0, 0, 0, port));
    int a = -1;
    ASSERT_TRUE(wait_until([&] { return (a = local_socket(SOCK_STREAM, port)) >= 0; }, 5000ms));
    ASSERT_EQ(send(a, "hello", 5, 0), 5);
    ASSERT_TRUE(wait_until([&] { return data_for(80003) == "hello"; }, 5000ms));
    ToGuest m = to_guest()[0];
    EXPECT_EQ(m.word(1), 4u) << "data of an accepted connection";
    EXPECT_EQ(m.word(5), kLoopback);
    EXPECT_EQ(m.word(6), port);
    EXPECT_EQ(m.word(4), local_port(a));
    /* The guest answers on the new id; a second program gets the next id. */
    guest(49, proxy_payload(80003, 1, 1, kLoopback, local_port(a), 0, 0, text("world")));
    EXPECT_EQ(read_some(a, 5), "world");
    int b = local_socket(SOCK_STREAM, port);
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(b, "x", 1, 0), 1);
    ASSERT_TRUE(wait_until([&] { return data_for(80005) == "x"; }, 5000ms));
    /* A program that leaves: the guest gets a stop for its id. */
    close(a);
    ASSERT_TRUE(wait_until([&] {
        for (const auto &g : to_guest())
            if (g.type == 50 && g.word(0) == 80003 && g.word(1) == 2)
                return true;
        return false;
    }, 5000ms));
    close(b);
}

TEST_F(DataProxyTest, UdpPeersAreAnnouncedFirstAndOnlyTheDestinationIsHeard)
{
    /* A port for local programs: a new sender is announced with type 51
     * before its data, and the guest's answer leaves from that port. */
    uint16_t port = free_port(SOCK_DGRAM);
    guest(49, proxy_payload(9, 0, 2, 0, 0, 0, port));
    int program = local_socket(SOCK_DGRAM);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_TRUE(wait_until([&] {
        sendto(program, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        return !data_for(9).empty();
    }, 5000ms));
    auto seen = to_guest();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 51u);
    EXPECT_EQ(seen[0].payload.size(), 32u);
    EXPECT_EQ(seen[0].word(1), 1u);
    EXPECT_EQ(seen[0].word(2), 2u);
    EXPECT_EQ(seen[0].word(3), kLoopback);
    EXPECT_EQ(seen[0].word(4), local_port(program));
    EXPECT_EQ(seen[1].type, 50u);
    EXPECT_EQ(seen[1].word(1), 4u);
    EXPECT_EQ(data_of(seen[1]), text("ping"));
    guest(49, proxy_payload(9, 1, 2, kLoopback, local_port(program), 0, port, text("pong")));
    EXPECT_EQ(read_some(program, 4), "pong");

    /* A connection the guest opens hears its destination only. */
    testhost::EchoServer echo(true, testnet::kFarAddress);
    uint16_t own = free_port(SOCK_DGRAM);
    guest(49, proxy_payload(11, 1, 2, kFar, echo.port(), 0, own, text("abc")));
    ASSERT_TRUE(wait_until([&] { return data_for(11) == "abc"; }, 5000ms));
    to.sin_port = htons(own);
    sendto(program, "evil", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    guest(49, proxy_payload(11, 1, 2, kFar, echo.port(), 0, own, text("def")));
    ASSERT_TRUE(wait_until([&] { return data_for(11) == "abcdef"; }, 5000ms));
    /* Refused: an empty datagram. Stop closes the socket (the port is free). */
    guest(49, proxy_payload(11, 1, 2, kFar, echo.port(), 0, own, {}));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[udp-proxy] DO'T push into asyncqueue size: 0, return"); }, 5000ms));
    guest(52, proxy_payload(11, 2, 2, kFar, echo.port(), 0, own));
    ASSERT_TRUE(wait_until([&] { return state(11, own, kFar, echo.port(), 2) == TAVRO_PROXY_STATE_CLOSED; }, 5000ms));
    guest(52, proxy_payload(9, 2, 2, 0, 0, 0, port));
    ASSERT_TRUE(wait_until([&] { return state(9, port, 0, 0, 2) == TAVRO_PROXY_STATE_CLOSED; }, 5000ms));
    EXPECT_EQ(data_for(11), "abcdef");
    close(program);
}

/* Datagrams the guest sends to this machine are dropped (one line for the
 * record), while the same record kind reaches the far end. */
TEST_F(DataProxyTest, DatagramsToThisMachineAreDropped)
{
    int target = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any = at(INADDR_ANY, 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(bind(target, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    getsockname(target, reinterpret_cast<sockaddr *>(&any), &len);
    const uint16_t port = ntohs(any.sin_port);
    const uint16_t own = free_port(SOCK_DGRAM), other = free_port(SOCK_DGRAM);
    for (const char *d : {"one", "two", "three"})
        guest(49, proxy_payload(45, 1, 2, kLoopback, port, 0, own, text(d)));
    guest(49, proxy_payload(46, 1, 2, 0x7F000102, port, 0, other, text("four")));
    /* Jobs run in order: once the far end's answer is back, the datagrams
     * above have been handled. */
    testhost::EchoServer echo(true, testnet::kFarAddress);
    const uint16_t far_own = free_port(SOCK_DGRAM);
    guest(49, proxy_payload(47, 1, 2, kFar, echo.port(), 0, far_own, text("far")));
    ASSERT_TRUE(wait_until([&] { return data_for(47) == "far"; }, 5000ms));
    char buf[16];
    EXPECT_LT(recv(target, buf, sizeof buf, 0), 0) << "a datagram reached this machine";
    EXPECT_EQ(LogCapture::count("connection_id 45: datagrams to 127.0.0.1:" + std::to_string(port) +
                                " dropped: the address is on this machine"),
              1u);
    EXPECT_EQ(LogCapture::count("connection_id 46: datagrams to 127.0.1.2:" + std::to_string(port) +
                                " dropped: the address is on this machine"),
              1u);
    EXPECT_TRUE(data_for(45).empty());
    close(target);
}

/* A listener that never accepts: the kernel completes the handshake of as
 * many connections as its backlog holds, then lets the next ones wait. */
struct Unaccepted {
    explicit Unaccepted(int backlog)
    {
        fd = local_socket(SOCK_STREAM, 0, kFar);
        listen(fd, backlog);
        port = local_port(fd);
    }
    ~Unaccepted() { close(fd); }
    int fd;
    uint16_t port;
};

/* 10,000 new ids: the table never holds more than its cap; connections
 * that are still in use make the excess refused (each told with a stop),
 * failed ones make room for new ones. */
TEST_F(DataProxyTest, NewIdsStayUnderTheRecordCap)
{
    Unaccepted held(2 * TAVRO_PROXY_MAX_RECORDS);
    const uint32_t ids = 10000;
    for (uint32_t id = 1; id <= ids; id++)
        guest(49, proxy_payload(id, 1, 1, kFar, held.port, 0, 0, text("x")));
    ASSERT_TRUE(wait_until([&] { return stops() == ids - TAVRO_PROXY_MAX_RECORDS; }, 20000ms)) << stops();
    EXPECT_EQ(records(), TAVRO_PROXY_MAX_RECORDS);
    EXPECT_EQ(LogCapture::count("the most a session may hold"), 1u);
    EXPECT_EQ(state(1, 0, 0, 0, 1), TAVRO_PROXY_STATE_CONNECTED);

    /* Once connections are over (here: refused connects), their records
     * make room again; the table still never passes the cap. */
    for (uint32_t id = 1; id <= 64; id++)
        guest(52, proxy_payload(id, 2, 1, kFar, held.port, 0, 0));
    const size_t stops_before = stops();
    uint16_t closed = free_port(SOCK_STREAM, kFar);
    for (uint32_t id = ids + 1; id <= 2 * ids; id++)
        guest(49, proxy_payload(id, 1, 1, kFar, closed, 0, 0, text("y")));
    /* Each of them refused at once or failed to connect. */
    ASSERT_TRUE(wait_until([&] {
        return stops() - stops_before + LogCapture::count("[tcp-proxy] connect error") == ids;
    }, 20000ms));
    EXPECT_LE(records(), TAVRO_PROXY_MAX_RECORDS);
    testhost::EchoServer echo(false, testnet::kFarAddress);
    guest(49, proxy_payload(3 * ids, 1, 1, kFar, echo.port(), 0, 0, text("z")));
    ASSERT_TRUE(wait_until([&] { return data_for(3 * ids) == "z"; }, 5000ms));
    EXPECT_LE(records(), TAVRO_PROXY_MAX_RECORDS);
}

/* Data for a connection that cannot connect yet is held up to its bound;
 * beyond it the connection is stopped (the guest is told), not the rest. */
TEST_F(DataProxyTest, QueuedBytesOfOneConnectionAreBounded)
{
    Unaccepted full(0);
    int first = local_socket(SOCK_STREAM, full.port, kFar); /* fills the backlog */
    ASSERT_GE(first, 0);
    const Bytes piece(60000, 'q');
    for (size_t sent = 0; sent <= TAVRO_PROXY_MAX_QUEUED_BYTES; sent += piece.size())
        guest(49, proxy_payload(21, 1, 1, kFar, full.port, 0, 0, piece));
    ASSERT_TRUE(wait_until([&] { return stops() == 1; }, 5000ms));
    EXPECT_EQ(LogCapture::count("bytes wait for its socket"), 1u);
    tavro_session_proxy_lock(session_);
    auto *c = static_cast<TavroDataProxyConn *>(tavro_session_proxy_table_find(session_, 21, 0, 0, 0, 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->queued_bytes, 0u);
    tavro_session_proxy_unlock(session_);
    /* More data for it is dropped without another word; others still flow. */
    guest(49, proxy_payload(21, 1, 1, kFar, full.port, 0, 0, piece));
    testhost::EchoServer echo(false, testnet::kFarAddress);
    guest(49, proxy_payload(22, 1, 1, kFar, echo.port(), 0, 0, text("fine")));
    ASSERT_TRUE(wait_until([&] { return data_for(22) == "fine"; }, 5000ms));
    EXPECT_EQ(LogCapture::count("bytes wait for its socket"), 1u);
    close(first);
}

} // namespace
} // namespace tavro::test
