/* A teacher and a student in two network namespaces joined by a veth
 * pair: multicast messages in pieces, TCP framed messages, and pieces lost
 * on the way. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "channel-fixture.h"
#include "classroom-fixture.h"
#include "netns-pair.h"
#include "tavro-session.h"
#include "tavro-tcp-framing.h"
#include "tavro-tcp-network-forwarding.h"
#include "tavro-tunnel-tool-box.h"
#include "tavro-udp-pieces.h"

using namespace tavro::classroom::test;

namespace {

constexpr const char *kGroup = "225.9.0.1";
constexpr int kVideoPort = 48458;

/* One side: a session whose loop runs in the namespace, and a container. */
struct Side {
    explicit Side(const std::string &ns)
    {
        NetnsPair::run_in(ns, [this] { loop = std::make_unique<LoopSession>(); });
        if (loop)
            classrooms = tavro_electronic_classrooms_new(loop->get());
    }
    ~Side()
    {
        if (classrooms != nullptr)
            tavro_electronic_classrooms_destroy(classrooms);
    }
    std::unique_ptr<LoopSession> loop;
    TavroElectronicClassrooms *classrooms = nullptr;
};

class ClassroomNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        pair_ = NetnsPair::create(&why);
        if (!pair_)
            GTEST_SKIP() << "two network namespaces cannot be made here: " << why;
        teacher_ = std::make_unique<Side>(pair_->teacher());
        student_ = std::make_unique<Side>(pair_->student());
        ASSERT_TRUE(teacher_->loop && student_->loop);
    }
    void TearDown() override
    {
        teacher_.reset();
        student_.reset();
        pair_.reset();
    }

    /* The recorders outlive the boxes that report to them. */
    Events events_[2];
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<Side> teacher_, student_;
};

/* A plain multicast sender in the teacher's namespace. */
int teacher_multicast_socket(const std::string &ns)
{
    int fd = -1;
    NetnsPair::run_in(ns, [&] {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr local{};
        inet_pton(AF_INET, NetnsPair::kTeacherIp, &local);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        int ttl = 8;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    });
    return fd;
}

TEST_F(ClassroomNetnsTest, MulticastMessageOf100KBArrivesWhole)
{
    Events &received = events_[0], &unused = events_[1];
    int rx = add_box(student_->classrooms, &received, kGroup, kVideoPort, NETWORK_TYPE_MULTICAST_RECV);
    int tx = add_box(teacher_->classrooms, &unused, kGroup, kVideoPort, NETWORK_TYPE_MULTICAST_SEND);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher_->classrooms, 1, tx);
    Bytes message = pattern(100 * 1024, 42);
    for (int i = 0; i < 3; i++) {
        Bytes m = pattern(message.size(), 42 + i);
        ASSERT_EQ(tavro_electronic_classrooms_send_data(teacher_->classrooms, 1, m.data(), m.size()), 0);
        ASSERT_TRUE(received.wait([&] { return received.messages.size() == static_cast<size_t>(i + 1); }))
            << "message " << i;
        EXPECT_EQ(received.message(i), m) << "message " << i;
    }
}

/* The namespace caps receive buffers at a few MiB; a burst of pieces met by
 * a receiver that is off the CPU must fit the buffer the box asked for. */
TEST_F(ClassroomNetnsTest, BurstWhileTheReceiverIsBusyArrivesWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a receive buffer past the system's cap needs privilege";
    Events &received = events_[0], &unused = events_[1];
    const int port = 48463;
    const char *group = "228.9.0.1";
    int rx = add_box(student_->classrooms, &received, group, port, NETWORK_TYPE_MULTICAST_RECV);
    int tx = add_box(teacher_->classrooms, &unused, group, port, NETWORK_TYPE_MULTICAST_SEND);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher_->classrooms, 1, tx);
    /* The student's loop reads nothing until the whole burst has left (or
     * the test ends early). */
    struct Release {
        std::promise<void> promise;
        bool done = false;
        void now()
        {
            if (!done)
                promise.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release;
    auto *hold = new std::shared_future<void>(release.promise.get_future().share());
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(student_->loop->get()),
        [](gpointer data) { static_cast<std::shared_future<void> *>(data)->wait(); }, hold,
        [](gpointer data) { delete static_cast<std::shared_future<void> *>(data); });
    constexpr int kMessages = 6; /* 6 MiB: above what the namespace's cap holds */
    std::vector<Bytes> sent;
    for (int i = 0; i < kMessages; i++) {
        sent.push_back(pattern(1024 * 1024, 60 + i));
        ASSERT_EQ(tavro_electronic_classrooms_send_data(teacher_->classrooms, 1, sent.back().data(),
                                                        sent.back().size()),
                  0);
    }
    release.now();
    ASSERT_TRUE(received.wait([&] { return received.messages.size() == sent.size(); }))
        << received.message_count() << " of " << sent.size() << " messages";
    for (int i = 0; i < kMessages; i++)
        EXPECT_EQ(received.message(static_cast<size_t>(i)), sent[static_cast<size_t>(i)]) << "message " << i;
}

TEST_F(ClassroomNetnsTest, MulticastSenderBindsPortPlusOneOnTheOneInterface)
{
    const int port = 48423;
    const char *group = "227.9.0.1";
    int fd = -1;
    NetnsPair::run_in(pair_->student(), [&] {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ip_mreq join{};
        inet_pton(AF_INET, group, &join.imr_multiaddr);
        inet_pton(AF_INET, NetnsPair::kStudentIp, &join.imr_interface);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    ASSERT_GE(fd, 0);
    Events &unused = events_[0];
    int tx = add_box(teacher_->classrooms, &unused, group, port, NETWORK_TYPE_MULTICAST_SEND);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher_->classrooms, 3, tx);
    Bytes audio = pattern(500, 3);
    tavro_electronic_classrooms_send_data(teacher_->classrooms, 3, audio.data(), audio.size());
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(HEAD_SIZE + audio.size()));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, NetnsPair::kTeacherIp) << "the one interface of the namespace";
    EXPECT_EQ(ntohs(from.sin_port), port + 1);
}

TEST_F(ClassroomNetnsTest, TcpListenConnectPairExchangesFramedMessages)
{
    Events &server = events_[0], &client = events_[1];
    int listener = add_box(student_->classrooms, &server, NetnsPair::kStudentIp, 48473,
                           NETWORK_TYPE_TCP_LISTEN);
    int conn = add_box(teacher_->classrooms, &client, NetnsPair::kStudentIp, 48473,
                       NETWORK_TYPE_TCP_CONNECT);
    ASSERT_GE(listener, 0);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 1; }));
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(student_->classrooms, 5, listener);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher_->classrooms, 5, conn);
    /* The connect completes on the teacher's loop; wait until it can send. */
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(teacher_->classrooms, conn);
    std::vector<Bytes> sent;
    for (size_t size : {size_t{1}, size_t{312}, size_t{5000}, tavro::classroom::kTcpFrameMaxBody})
        sent.push_back(pattern(size, static_cast<uint32_t>(size)));
    ASSERT_TRUE(tavro::test::wait_until(
        [&] {
            return tavro_base_network_forwarding_get_state(tavro_tunnel_tool_box_get_forwarding(box)) ==
                   FORWARD_SOCKET_STATE_READY;
        },
        5000ms));
    for (const Bytes &m : sent)
        tavro_electronic_classrooms_send_tcp_data(teacher_->classrooms, 5, m.data(), m.size(), 0);
    ASSERT_TRUE(server.wait([&] { return server.messages.size() == sent.size(); }));
    EXPECT_EQ(server.messages, sent);

    Bytes reply = pattern(300000, 77); /* the connecting side takes longer frames */
    tavro_electronic_classrooms_send_tcp_data(student_->classrooms, 5, reply.data(), reply.size(), 0);
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == 1; }));
    EXPECT_EQ(client.message(0), reply);
}

/* Connections from the teacher's side (from the address from, or the
 * teacher's own) to a listener on the student's: returns the connected
 * sockets. */
std::vector<int> connect_many(const std::string &ns, int count, int port, const std::string &from = "")
{
    std::vector<int> fds;
    NetnsPair::run_in(ns, [&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, NetnsPair::kStudentIp, &to.sin_addr);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.empty() ? NetnsPair::kTeacherIp : from.c_str(), &local.sin_addr);
        for (int i = 0; i < count; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                break;
            if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(fd);
                break;
            }
            fds.push_back(fd);
        }
    });
    return fds;
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

/* How many of the sockets the peer has not closed, once at least
 * closed_wanted of them are closed (or a few seconds passed). */
size_t count_open(const std::vector<int> &fds, size_t closed_wanted)
{
    std::vector<bool> closed(fds.size(), false);
    size_t n_closed = 0;
    const auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(5s);
    while (n_closed < closed_wanted && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < fds.size(); i++) {
            char byte;
            if (!closed[i] && recv(fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                closed[i] = true;
                n_closed++;
            }
        }
        if (n_closed < closed_wanted)
            std::this_thread::sleep_for(20ms);
    }
    return fds.size() - n_closed;
}

/* What a listener's clients may make it hold: ten hosts that each send
 * 15 MB of a 16 MB frame get buffers until the listener's total would pass
 * its bound, the rest are dropped, and all of it comes back once they go.
 * One host gets at most its share of connections, however many it opens,
 * and the listener still takes others up to its count; a host that comes
 * then is still served. */
TEST_F(ClassroomNetnsTest, ListenerBoundsItsClientsInCountAndBytes)
{
    std::string why;
    ASSERT_TRUE(pair_->add_teacher_side_hosts(130, &why)) << why;
    Events &server = events_[0];
    int listener = add_box(student_->classrooms, &server, NetnsPair::kStudentIp, 48473, NETWORK_TYPE_TCP_LISTEN);
    ASSERT_GE(listener, 0);
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(student_->classrooms, listener);
    TavroSession *session = student_->loop->get();
    auto clients = [&] { return on_box_loop<guint>(session, box, tavro_tunnel_tool_box_client_count); };
    auto held = [&] { return on_box_loop<gsize>(session, box, tavro_tunnel_tool_box_clients_recv_held); };

    const long before = rss_kib();
    std::vector<int> big;
    for (int i = 0; i < 10; i++) {
        std::vector<int> one = connect_many(pair_->teacher(), 1, 48473, NetnsPair::other_ip(i));
        ASSERT_EQ(one.size(), 1u);
        big.push_back(one[0]);
    }
    Bytes frame(8 + 15 * 1000 * 1000, 0x5A);
    tavro::classroom::tcp_frame_put_header(frame.data(), 16 * 1000 * 1000);
    std::vector<std::future<void>> writers;
    for (int fd : big) {
        writers.push_back(std::async(std::launch::async, [fd, &frame] {
            size_t at = 0;
            while (at < frame.size()) {
                ssize_t n = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
        }));
    }
    /* Four frames of 16 MB fit the bound, a fifth does not. */
    const size_t fits = TAVRO_TCP_LISTENER_RECV_MAX_BYTES / (16 * 1000 * 1000);
    ASSERT_TRUE(server.wait([&] { return server.errors.size() >= big.size() - fits; }, 20000ms));
    for (auto &w : writers)
        w.wait_for(10s);
    const long during = rss_kib();
    EXPECT_LE(held(), TAVRO_TCP_LISTENER_RECV_MAX_BYTES);
    EXPECT_EQ(clients(), fits);
    for (int fd : big)
        shutdown(fd, SHUT_RDWR);
    for (auto &w : writers)
        w.wait();
    for (int fd : big)
        close(fd);
    ASSERT_TRUE(tavro::test::wait_until([&] { return clients() == 0; }, 5000ms));
    /* A client's share goes back when it is finalised, which may come a
     * moment after it left the listener's list. */
    EXPECT_TRUE(tavro::test::wait_until([&] { return held() == 0; }, 5000ms))
        << "every dropped client gave its bytes back: " << held() << " bytes still held";
    std::printf("listener: RSS %ld KiB before ten clients sending 15 MB each, %ld KiB while they send\n", before,
                during);
    EXPECT_TRUE(server.messages.empty());

    /* 600 idle connections from one host: its share stays open, the rest
     * are closed at once, and the idle ones cost a few KiB each. */
    const size_t accepted_before = server.new_clients.size();
    const long idle_before = rss_kib();
    std::vector<int> idle = connect_many(pair_->teacher(), 600, 48473, NetnsPair::other_ip(0));
    ASSERT_EQ(idle.size(), 600u);
    ASSERT_TRUE(server.wait(
        [&] { return server.new_clients.size() >= accepted_before + TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS; },
        10000ms));
    const size_t open = count_open(idle, idle.size() - TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS);
    std::printf("listener: 600 idle connections from one host, %zu open, RSS %ld -> %ld KiB\n", open, idle_before,
                rss_kib());
    EXPECT_EQ(open, TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS);
    EXPECT_EQ(clients(), TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS);

    /* Another host is served beside them. */
    std::vector<int> other = connect_many(pair_->teacher(), 1, 48473, NetnsPair::other_ip(1));
    ASSERT_EQ(other.size(), 1u);
    Bytes hello = pattern(312, 5), framed(8);
    tavro::classroom::tcp_frame_put_header(framed.data(), static_cast<uint32_t>(hello.size()));
    framed.insert(framed.end(), hello.begin(), hello.end());
    ASSERT_EQ(send(other[0], framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    ASSERT_TRUE(server.wait([&] { return server.messages.size() == 1; }));
    EXPECT_EQ(server.message(0), hello);
    for (int fd : idle)
        close(fd);
    close(other[0]);
    ASSERT_TRUE(tavro::test::wait_until([&] { return clients() == 0; }, 5000ms));

    /* Many hosts: the listener stops at its count. */
    std::vector<int> many;
    for (int host = 0; host < 130; host++) {
        std::vector<int> more =
            connect_many(pair_->teacher(), TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS, 48473, NetnsPair::other_ip(host));
        ASSERT_EQ(more.size(), TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS);
        many.insert(many.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(tavro::test::wait_until([&] { return clients() >= TAVRO_TOOL_BOX_MAX_CLIENTS; }, 10000ms));
    const std::vector<int> past(many.begin() + TAVRO_TOOL_BOX_MAX_CLIENTS, many.end());
    EXPECT_EQ(count_open(past, past.size()), 0u) << "a client past the bound is closed at once";
    EXPECT_EQ(clients(), TAVRO_TOOL_BOX_MAX_CLIENTS);
    for (int fd : many)
        close(fd);
}

TEST_F(ClassroomNetnsTest, SeededDropLosesMessagesAndNeverCorruptsOne)
{
    Events &received = events_[0];
    const int port = 48453;
    const char *group = "226.9.0.1";
    int rx = add_box(student_->classrooms, &received, group, port, NETWORK_TYPE_MULTICAST_RECV);
    ASSERT_GE(rx, 0);
    int fd = teacher_multicast_socket(pair_->teacher());
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, group, &to.sin_addr);

    std::mt19937 rng(20261216);
    constexpr int kMessages = 300;
    std::map<size_t, Bytes> originals;            /* by size: every size is unique */
    std::map<size_t, std::vector<int>> dropped;   /* lost piece indexes */
    int datagrams = 0, drops = 0;
    for (int i = 0; i < kMessages; i++) {
        size_t size = 700 + static_cast<size_t>(i) * 97;
        Bytes m = pattern(size, 1000 + i);
        originals[size] = m;
        int index = 0;
        tavro::classroom::udp_pieces_cut(0, static_cast<uint32_t>(i), m.data(), m.size(),
                                         [&](uint8_t *d, size_t n) {
                                             datagrams++;
                                             if (rng() % 100 == 0) {
                                                 drops++;
                                                 dropped[size].push_back(index);
                                             } else {
                                                 sendto(fd, d, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                                             }
                                             index++;
                                             g_free(d);
                                         });
        if (dropped.count(size) == 0) {
            /* A whole message arrives at once: wait for it, which also paces
             * the sender to the receiver. */
            ASSERT_TRUE(received.wait([&] {
                for (const Bytes &b : received.messages)
                    if (b.size() == size)
                        return true;
                return false;
            })) << "complete message " << i << " of " << size << " bytes did not arrive";
        }
    }
    close(fd);
    /* Incomplete messages are delivered by the timer (with zeros) or
     * dropped behind later ones; let the last one's time-out pass. */
    received.wait([] { return false; }, 600ms);

    ASSERT_GT(drops, 0) << "the seed dropped nothing out of " << datagrams;
    /* The boxes go first: nothing is delivered while the results are read. */
    student_.reset();
    teacher_.reset();
    size_t whole = 0, patched = 0;
    for (const Bytes &got : received.messages) {
        auto it = originals.find(got.size());
        ASSERT_NE(it, originals.end()) << "a message of a size never sent: " << got.size();
        const Bytes &m = it->second;
        auto lost = dropped.find(got.size());
        if (lost == dropped.end()) {
            EXPECT_EQ(got, m) << "a complete message changed on the way";
            whole++;
            continue;
        }
        /* Delivered by the time-out: the lost pieces are zeros, the rest is
         * the message. */
        Bytes expected = m;
        for (int index : lost->second) {
            size_t from = static_cast<size_t>(index) * MTU_MAX_SIZE;
            std::fill(expected.begin() + from, expected.begin() + std::min(from + MTU_MAX_SIZE, m.size()), 0);
        }
        EXPECT_EQ(got, expected) << "message of " << got.size() << " bytes";
        patched++;
    }
    EXPECT_EQ(whole, static_cast<size_t>(kMessages) - dropped.size());
    EXPECT_LE(received.messages.size(), static_cast<size_t>(kMessages));
    RecordProperty("lost_messages", static_cast<int>(dropped.size() - patched));
}

/* The sender hands the kernel many equal pieces to a system call and lets
 * it cut them apart; over a link whose MTU is below a piece it will not,
 * and the pieces go one by one (and are fragmented on the way). Either way
 * every message arrives whole and in order, whatever its size is to the
 * pieces and to the most pieces one system call carries. */
TEST_F(ClassroomNetnsTest, MessagesArriveWholeWhetherTheKernelCutsThePiecesOrNot)
{
    tavro::test::LogCapture::install();
    const char *refused = "the kernel does not cut this socket's sends";
    const struct {
        int mtu;
        bool cut;
    } cases[] = {{1500, true}, {1400, false}};
    const size_t per_send = 65507 / (HEAD_SIZE + MTU_MAX_SIZE);
    const size_t sizes[] = {1,
                            MTU_MAX_SIZE,
                            MTU_MAX_SIZE + 1,
                            per_send * MTU_MAX_SIZE,
                            per_send * MTU_MAX_SIZE + 1,
                            2 * per_send * MTU_MAX_SIZE + 7,
                            1024 * 1024};
    for (size_t c = 0; c < std::size(cases); c++) {
        SCOPED_TRACE("MTU " + std::to_string(cases[c].mtu));
        tavro::test::LogCapture::clear();
        for (const auto &[ns, dev] : {std::pair{pair_->teacher(), "vt"}, std::pair{pair_->student(), "vs"}})
            ASSERT_TRUE(NetnsPair::run({"ip", "-n", ns, "link", "set", dev, "mtu", std::to_string(cases[c].mtu)}));
        Events &received = events_[c];
        const int port = 48470 + 2 * static_cast<int>(c);
        const std::string group = "229.9.0." + std::to_string(c + 1);
        int rx = add_box(student_->classrooms, &received, group.c_str(), port, NETWORK_TYPE_MULTICAST_RECV);
        int tx = add_box(teacher_->classrooms, &received, group.c_str(), port, NETWORK_TYPE_MULTICAST_SEND);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(teacher_->classrooms, 1, tx);
        std::vector<Bytes> sent;
        for (size_t size : sizes) {
            sent.push_back(pattern(size, static_cast<int>(size % 251)));
            ASSERT_EQ(tavro_electronic_classrooms_send_data(teacher_->classrooms, 1, sent.back().data(), size), 0);
        }
        ASSERT_TRUE(received.wait([&] { return received.messages.size() >= sent.size(); }))
            << received.message_count() << " of " << sent.size() << " messages";
        for (size_t i = 0; i < sent.size(); i++)
            EXPECT_EQ(received.message(i), sent[i]) << "message of " << sizes[i] << " bytes";
        EXPECT_EQ(tavro::test::LogCapture::contains(refused), !cases[c].cut) << tavro::test::LogCapture::dump();
        tavro_electronic_classrooms_destroy_tunnel_tool_box(teacher_->classrooms, tx);
        tavro_electronic_classrooms_destroy_tunnel_tool_box(student_->classrooms, rx);
    }
}

} // namespace
