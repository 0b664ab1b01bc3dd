/* The SOCKS5 proxy driven the way the guest agent drives it: records fed
 * through the dispatcher's entry points by the bridge, real sockets on the
 * other side, curl through the bridge's local port. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "proxy-bridge.h"
#include "proxy-fixture.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-socks5-proxy.h"

namespace tavro_cxx_utility {
/* What one session holds, read on the loop thread. */
struct Socks5Access {
    static uint64_t up_held(const TavroSocks5Proxy &proxy, uint32_t id)
    {
        auto it = proxy.sessions_.find(id);
        return it == proxy.sessions_.end() ? 0 : it->second->up_held;
    }
};
} // namespace tavro_cxx_utility

using tavro::proxytest::ProxyBridge;
using tavro::proxytest::ProxyLoopTest;
using tavro::proxytest::Record;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const Bytes kGreeting = {0x05, 0x01, 0x00};
/* kFarAddress (10.213.0.1) as the SOCKS5 address bytes. */
const Bytes kFarBytes = {10, 213, 0, 1};

Bytes connect_request(uint16_t port)
{
    return {0x05,        0x01,        0x00,        0x01, kFarBytes[0], kFarBytes[1], kFarBytes[2], kFarBytes[3],
            static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

/* A peer the guest may reach: on the far end's address. */
int listen_far(uint16_t *port, int type = SOCK_STREAM)
{
    return tavro::proxytest::listen_at(tavro::proxytest::kFarAddress, type, port);
}

Bytes port_bytes(uint16_t port)
{
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* SOCKS5 addresses: IPv4, IPv6 (from text) and a name. */
Bytes ipv4_address(const Bytes &four, uint16_t port)
{
    return cat(cat({1}, four), port_bytes(port));
}

Bytes ipv6_address(const char *text, uint16_t port)
{
    Bytes a = {4};
    struct in6_addr in6;
    inet_pton(AF_INET6, text, &in6);
    a.insert(a.end(), in6.s6_addr, in6.s6_addr + 16);
    return cat(a, port_bytes(port));
}

Bytes name_address(const std::string &name, uint16_t port)
{
    Bytes a = {3, static_cast<uint8_t>(name.size())};
    a.insert(a.end(), name.begin(), name.end());
    return cat(a, port_bytes(port));
}

/* Warnings whose text holds one of the watched pieces, counted while a
 * test runs (the session loop logs from its own thread). */
struct WarningCount {
    static std::mutex lock;
    static std::vector<std::string> lines;

    explicit WarningCount() : before(g_log_set_default_handler(on_log, nullptr))
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    ~WarningCount() { g_log_set_default_handler(before, nullptr); }
    size_t count(const std::string &piece) const
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const std::string &l : lines)
            n += l.find(piece) != std::string::npos;
        return n;
    }
    static void on_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(message);
    }

    GLogFunc before;
};
std::mutex WarningCount::lock;
std::vector<std::string> WarningCount::lines;

/* No connection waits on a listening socket (non-blocking check). */
bool accepted_nothing(int server)
{
    struct pollfd p = {server, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

/* Sockets of one type on this machine's loopback (IPv4 and IPv6) and on
 * the far end, closed when it goes. */
struct Places {
    /* Before the sockets: the constructor fills them while making those. */
    uint16_t v4_port = 0, v6_port = 0, far_port = 0;
    int v4 = -1, v6 = -1, far = -1;

    explicit Places(int type)
        : v4(tavro::proxytest::listen_loopback(type, &v4_port)),
          v6(tavro::proxytest::listen_at("::1", type, &v6_port)), far(listen_far(&far_port, type))
    {
        /* A datagram that never comes fails the test instead of hanging it. */
        struct timeval wait = {5, 0};
        setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~Places()
    {
        for (int fd : {v4, v6, far})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return v4 >= 0 && v6 >= 0 && far >= 0; }
};

TEST(Socks5ProxyRun, InAPrivateNetworkWithAFarEnd)
{
    std::string out;
    int rc = tavro::proxytest::rerun_in_far_network("Socks5Proxy.*:Socks5Curl.*", "", "", &out);
    if (rc < 0)
        GTEST_SKIP() << "no private network namespace here: " << out;
    EXPECT_EQ(rc, 1) << out;
}

/* A local peer thread on an accepted connection; leaving the scope shuts
 * its sockets down and joins it, also when an assertion ended the test. */
struct Peer {
    int server = -1;
    std::atomic<int> fd{-1};
    std::thread thread;

    ~Peer()
    {
        shutdown(server, SHUT_RDWR);
        int f = fd.load();
        if (f >= 0)
            shutdown(f, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (fd.load() >= 0)
            close(fd.load());
        close(server);
    }

    /* Listens on a free port (into port); the peer accepts one connection
     * and reads it to its end, counting into received. */
    void start_reading(uint16_t *port, std::atomic<size_t> &received)
    {
        server = listen_far(port);
        thread = std::thread([this, &received] {
            int f = accept(server, nullptr, nullptr);
            fd = f;
            char buf[65536];
            ssize_t n;
            while (f >= 0 && (n = recv(f, buf, sizeof(buf), 0)) > 0)
                received += static_cast<size_t>(n);
        });
    }
};

class Socks5Proxy : public ProxyLoopTest {
protected:
    void SetUp() override
    {
        if (!tavro::proxytest::in_far_network())
            GTEST_SKIP() << "runs inside the private network that Socks5ProxyRun makes";
        ProxyLoopTest::SetUp();
        tavro_socks5_proxy_start(context_);
        bridge_ = std::make_unique<ProxyBridge>(context_);
    }
    void TearDown() override
    {
        bridge_.reset();
        if (loop_)
            ProxyLoopTest::TearDown();
    }

    static bool is(const Record &r, int type, uint32_t id) { return r.type == type && r.id == id; }

    bool has_notice(uint32_t id)
    {
        return bridge_->wait([id](const std::vector<Record> &rs) {
            for (const Record &r : rs)
                if (is(r, 6, id) && r.word == 0)
                    return true;
            return false;
        });
    }

    /* The type-5 records sent for id, in order. */
    std::vector<Record> data_of(uint32_t id)
    {
        std::vector<Record> out;
        for (const Record &r : bridge_->records())
            if (is(r, 5, id))
                out.push_back(r);
        return out;
    }

    uint64_t down_bytes(uint32_t id, uint32_t skip_first)
    {
        uint64_t n = 0;
        std::vector<Record> rs = data_of(id);
        for (size_t i = skip_first; i < rs.size(); i++)
            n += rs[i].payload;
        return n;
    }

    /* Greeting and CONNECT to the far end's port; true when REP 0 came back. */
    bool open_connect(uint32_t id, uint16_t port)
    {
        bridge_->inject_data(id, 0, 1, kGreeting);
        bridge_->inject_data(id, 1, 1, connect_request(port));
        bool replied = bridge_->wait([id](const std::vector<Record> &rs) {
            int n = 0;
            for (const Record &r : rs)
                n += is(r, 5, id);
            return n >= 2;
        });
        return replied && data_of(id)[1].head == (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    }

    std::unique_ptr<ProxyBridge> bridge_;
};

TEST_F(Socks5Proxy, NegotiationRepliesAndRefusals)
{
    /* A greeting split over two records; method reply {5, 0}, seq 0. */
    bridge_->inject_data(10, 0, 1, {0x05});
    bridge_->inject_data(10, 1, 1, {0x01, 0x00});
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return !rs.empty(); }));
    Record reply = bridge_->records().front();
    EXPECT_TRUE(is(reply, 5, 10));
    EXPECT_EQ(reply.word, 0u);
    EXPECT_EQ(reply.data_type, 1u);
    EXPECT_EQ(reply.head, (Bytes{5, 0}));

    /* BIND: REP 7 with 0.0.0.0:0, then the session ends with its notice. */
    bridge_->inject_data(10, 2, 1, {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(has_notice(10));
    std::vector<Record> rs = data_of(10);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].word, 1u);
    EXPECT_EQ(rs[1].head, (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));

    struct Refusal {
        const char *name;
        uint32_t id;
        std::function<void(ProxyBridge &)> feed;
    };
    const Refusal refusals[] = {
        {"unknown id with seq 1", 11, [](ProxyBridge &b) { b.inject_data(11, 1, 1, kGreeting); }},
        {"greeting of version 4", 12, [](ProxyBridge &b) { b.inject_data(12, 0, 1, {0x04, 0x01, 0x00}); }},
        {"request of version 4", 13,
         [](ProxyBridge &b) {
             b.inject_data(13, 0, 1, kGreeting);
             b.inject_data(13, 1, 1, {0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80});
         }},
        {"control for unknown id", 14, [](ProxyBridge &b) { b.inject_control(14, 4, 0); }},
        {"sequence gap", 15,
         [](ProxyBridge &b) {
             b.inject_data(15, 0, 1, kGreeting);
             b.inject_data(15, 2, 1, connect_request(80));
         }},
        {"disconnect from the agent", 16,
         [](ProxyBridge &b) {
             b.inject_data(16, 0, 1, kGreeting);
             b.inject_disconnect(16, 3);
         }},
    };
    for (const Refusal &r : refusals) {
        r.feed(*bridge_);
        if (r.id == 16) {
            /* The agent already knows: the session ends without a notice. */
            on_loop([] {});
            on_loop([] {});
            for (const Record &rec : bridge_->records())
                EXPECT_FALSE(is(rec, 6, 16)) << r.name;
            continue;
        }
        EXPECT_TRUE(has_notice(r.id)) << r.name;
    }

    /* Too short, or a disconnect for an unknown id: nothing goes out. */
    size_t before = bridge_->records().size();
    uint8_t shorty[11] = {0};
    tavro_socks5_proxy_handle_proxy_data(shorty, sizeof(shorty), context_);
    tavro_socks5_proxy_handle_proxy_control(shorty, 7, context_);
    bridge_->inject_disconnect(99, 0);
    on_loop([] {});
    EXPECT_EQ(bridge_->records().size(), before);
}

TEST_F(Socks5Proxy, GreetingWithoutNoAuthenticationIsRefused)
{
    /* Only method 0 is served: a client that offers only username and
     * password (2) is told 05 FF and its session ends; one that offers 0
     * among others gets 05 00. */
    struct Case {
        const char *name;
        uint32_t id;
        Bytes greeting;
        Bytes reply;
        bool ends;
    };
    const Case cases[] = {
        {"method 2 only", 20, {0x05, 0x01, 0x02}, {5, 0xFF}, true},
        {"no method at all", 21, {0x05, 0x00}, {5, 0xFF}, true},
        {"methods 2 and 0", 22, {0x05, 0x02, 0x02, 0x00}, {5, 0}, false},
    };
    for (const Case &c : cases) {
        bridge_->inject_data(c.id, 0, 1, c.greeting);
        ASSERT_TRUE(bridge_->wait([&](const std::vector<Record> &rs) {
            for (const Record &r : rs)
                if (is(r, 5, c.id))
                    return true;
            return false;
        })) << c.name;
        EXPECT_EQ(data_of(c.id).front().head, c.reply) << c.name;
        if (c.ends) {
            EXPECT_TRUE(has_notice(c.id)) << c.name;
        }
    }
    on_loop([] {});
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(is(r, 6, 22)) << "a served greeting keeps its session";
}

TEST_F(Socks5Proxy, OverAcknowledgementEndsOnlyItsSession)
{
    /* An acknowledgement of more than was sent would wrap the outstanding
     * count and wedge the session: it ends that session with its notice. */
    bridge_->inject_data(50, 0, 1, kGreeting);
    bridge_->inject_data(51, 0, 1, kGreeting);
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() >= 2; }));
    bridge_->inject_control(50, 4, 1);
    EXPECT_TRUE(has_notice(50));
    uint16_t port;
    int server = listen_far(&port);
    bridge_->inject_data(51, 1, 1, connect_request(port));
    EXPECT_TRUE(bridge_->wait([](const std::vector<Record> &rs) {
        int n = 0;
        for (const Record &r : rs)
            n += is(r, 5, 51);
        return n >= 2;
    })) << "the other session goes on";
    EXPECT_EQ(data_of(51).back().head, (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(is(r, 6, 51));
    close(server);
}

std::atomic<int> g_refusals{0};

void count_refusals(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    if (strstr(message, "new session refused") != nullptr)
        g_refusals++;
}

TEST_F(Socks5Proxy, NewIdsBeyondTheCapAreRefused)
{
    /* 10,000 new ids from the agent: the sessions stay at the cap, every
     * other id is refused with a notice and a warning. */
    const uint32_t total = 10000, cap = tavro_cxx_utility::kSocks5MaxSessions;
    g_refusals = 0;
    GLogFunc before = g_log_set_default_handler(count_refusals, nullptr);
    bridge_->keep_payloads(false);
    for (uint32_t id = 1000; id < 1000 + total; id++)
        bridge_->inject_data(id, 0, 1, kGreeting);
    EXPECT_TRUE(bridge_->wait(
        [&](const std::vector<Record> &rs) {
            size_t notices = 0;
            for (const Record &r : rs)
                notices += r.type == 6 && r.word == 0;
            return notices >= total - cap;
        },
        20000ms));
    size_t live = 0;
    auto proxy = tavro_cxx_utility::socks5_proxy_of(context_);
    ASSERT_TRUE(proxy);
    on_loop([&] { live = proxy->session_count(); });
    g_log_set_default_handler(before, nullptr);
    EXPECT_EQ(live, cap);
    EXPECT_EQ(g_refusals.load(), static_cast<int>(total - cap));
    size_t replies = 0, notices = 0;
    for (const Record &r : bridge_->records()) {
        replies += r.type == 5;
        notices += r.type == 6;
    }
    EXPECT_EQ(replies, cap) << "only the sessions made were answered";
    EXPECT_EQ(notices, total - cap);
}

TEST_F(Socks5Proxy, RecordsToAPeerThatDoesNotReadEndOnlyTheirSession)
{
    /* An agent that ignores the reports sends 4000 records of 64 KiB to a
     * peer that never reads: what the proxy holds for it stays within the
     * bound, the session ends with its notice, and a session to a peer that
     * reads goes on. */
    uint16_t silent_port, reading_port;
    Peer silent, reading;
    silent.server = listen_far(&silent_port);
    silent.thread = std::thread([&] { silent.fd = accept(silent.server, nullptr, nullptr); });
    std::atomic<size_t> received{0};
    reading.start_reading(&reading_port, received);
    ASSERT_TRUE(open_connect(70, silent_port));
    ASSERT_TRUE(open_connect(71, reading_port));
    bridge_->keep_payloads(false);
    auto proxy = tavro_cxx_utility::socks5_proxy_of(context_);
    ASSERT_TRUE(proxy);
    auto ended = [&] {
        for (const Record &r : bridge_->records())
            if (is(r, 6, 70))
                return true;
        return false;
    };
    const Bytes record(64 * 1024, 'u');
    uint64_t most = 0;
    uint32_t seq = 2;
    for (; seq < 2 + 4000 && !ended(); seq++) {
        bridge_->inject_data(70, seq, 1, record);
        if (seq % 32 == 0)
            on_loop([&] { most = std::max(most, proxy->up_held_bytes()); });
    }
    EXPECT_TRUE(has_notice(70));
    EXPECT_LT(seq, 2u + 4000u) << "the session ended before the agent was through";
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, tavro_cxx_utility::kSocks5UpHeldBytes);
    bridge_->inject_data(71, 2, 1, Bytes(1000, 'r'));
    EXPECT_TRUE(wait_until([&] { return received.load() == 1000; }));
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(is(r, 6, 71));
}

TEST_F(Socks5Proxy, TheContextBoundEndsTheSessionThatPassesIt)
{
    /* Eleven sessions to peers that never read. The first ten are each
     * filled to 3 MiB held, under their own 4 MiB bound (30 MiB together);
     * the last is fed until it ends, which its own bound would allow only
     * past 4 MiB: the context's 32 MiB is passed first, by that session's
     * record, and only that session ends. The peers' small receive
     * buffers keep what the kernel takes off the proxy small, so the held
     * counts stay where they were filled. */
    constexpr uint32_t kSessions = 11, kFirst = 200;
    const uint64_t each = 3u * 1024 * 1024;
    static_assert(10 * 3u * 1024 * 1024 < tavro_cxx_utility::kSocks5UpHeldBytesTotal);
    ASSERT_GT(each + tavro_cxx_utility::kSocks5UpHeldBytesTotal - (kSessions - 1) * each,
              tavro_cxx_utility::kSocks5UpHeldBytes - 1024 * 1024)
        << "the last session must reach the context bound well before its own";
    uint16_t port;
    int server = listen_far(&port);
    int small = 4096;
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<int> peers;
    std::thread acceptor([&] {
        for (uint32_t i = 0; i < kSessions; i++)
            peers.push_back(accept(server, nullptr, nullptr));
    });
    for (uint32_t i = 0; i < kSessions; i++)
        ASSERT_TRUE(open_connect(kFirst + i, port));
    acceptor.join();
    bridge_->keep_payloads(false);
    auto proxy = tavro_cxx_utility::socks5_proxy_of(context_);
    WarningCount warnings;
    const Bytes record(64 * 1024, 'u');
    auto held_by = [&](uint32_t id) {
        uint64_t n = 0;
        on_loop([&] { n = tavro_cxx_utility::Socks5Access::up_held(*proxy, id); });
        return n;
    };
    auto ended = [&](uint32_t id) {
        for (const Record &r : bridge_->records())
            if (is(r, 6, id))
                return true;
        return false;
    };
    for (uint32_t i = 0; i + 1 < kSessions; i++) {
        const uint32_t id = kFirst + i;
        for (uint32_t seq = 2; seq < 2000 && held_by(id) < each && !ended(id); seq++)
            bridge_->inject_data(id, seq, 1, record);
        ASSERT_GE(held_by(id), each) << "session " << id;
    }
    const uint32_t last = kFirst + kSessions - 1;
    for (uint32_t seq = 2; seq < 2000 && !ended(last); seq++)
        bridge_->inject_data(last, seq, 1, record);
    EXPECT_TRUE(has_notice(last));
    EXPECT_EQ(warnings.count("more than a context may hold: the session ends"), 1u);
    EXPECT_EQ(warnings.count("more than a session may hold"), 0u);
    uint64_t total = 0;
    on_loop([&] { total = proxy->up_held_bytes(); });
    EXPECT_LE(total, tavro_cxx_utility::kSocks5UpHeldBytesTotal);
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(r.type == 6 && r.id < last) << "session " << r.id;
    for (int fd : peers)
        close(fd);
    close(server);
}

TEST_F(Socks5Proxy, DownBytesTheAgentHasNotTakenStayWithinTheContextBound)
{
    /* 70 sessions whose peers each send 1 MiB to an agent that reports
     * nothing consumed: each session stops reading at its window, and past
     * the context's 32 MiB the session whose read would pass it ends; the
     * others keep what they had and go on once the agent catches up. */
    constexpr uint32_t kSessions = 70, kFirst = 400;
    const size_t kEach = 1024 * 1024;
    uint16_t port;
    int server = listen_far(&port);
    std::mutex fds_lock;
    std::vector<int> fds;
    std::vector<std::thread> senders;
    std::thread acceptor([&] {
        for (uint32_t i = 0; i < kSessions; i++) {
            int fd = accept(server, nullptr, nullptr);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> guard(fds_lock);
                fds.push_back(fd);
            }
            senders.emplace_back([fd, kEach] {
                std::vector<char> block(kEach, 'd');
                for (size_t off = 0; off < kEach;) {
                    ssize_t n = send(fd, block.data() + off, kEach - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    off += static_cast<size_t>(n);
                }
            });
        }
    });
    bridge_->keep_payloads(false);
    WarningCount warnings;
    for (uint32_t i = 0; i < kSessions; i++)
        ASSERT_TRUE(open_connect(kFirst + i, port));
    acceptor.join();
    auto proxy = tavro_cxx_utility::socks5_proxy_of(context_);
    /* Per session: data bytes down (after the two replies), and ended. */
    struct Seen {
        uint64_t down = 0;
        int replies = 0;
        bool ended = false;
    };
    auto seen = [&] {
        std::map<uint32_t, Seen> out;
        for (const Record &r : bridge_->records()) {
            Seen &e = out[r.id];
            if (r.type == 6)
                e.ended = true;
            else if (r.type == 5 && ++e.replies > 2)
                e.down += r.payload;
        }
        return out;
    };
    uint64_t most = 0;
    /* Every session either paused (more than its window outstanding) or
     * ended. */
    EXPECT_TRUE(wait_until(
        [&] {
            uint64_t n = 0;
            on_loop([&] { n = proxy->down_held_bytes(); });
            most = std::max(most, n);
            std::map<uint32_t, Seen> now = seen();
            for (uint32_t id = kFirst; id < kFirst + kSessions; id++)
                if (!now[id].ended && now[id].down <= tavro_cxx_utility::kSocks5DownWindow)
                    return false;
            return true;
        },
        20000ms));
    EXPECT_LE(most, tavro_cxx_utility::kSocks5DownHeldBytesTotal);
    size_t gone = 0;
    uint32_t kept = 0;
    std::map<uint32_t, Seen> now = seen();
    for (uint32_t id = kFirst; id < kFirst + kSessions; id++) {
        if (now[id].ended)
            gone++;
        else
            kept = id;
    }
    EXPECT_GE(gone, kSessions - tavro_cxx_utility::kSocks5DownHeldBytesTotal / tavro_cxx_utility::kSocks5DownWindow);
    EXPECT_LT(gone, kSessions);
    EXPECT_EQ(warnings.count("more than a context may hold: the session ends"), gone);
    /* The agent takes what a kept session sent: it reads on. */
    const uint64_t before = now[kept].down;
    bridge_->inject_control(kept, 4, before);
    EXPECT_TRUE(wait_until([&] { return seen()[kept].down > before; }));
    {
        std::lock_guard<std::mutex> guard(fds_lock);
        for (int fd : fds)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : senders)
        t.join();
    for (int fd : fds)
        close(fd);
    close(server);
}

TEST_F(Socks5Proxy, ConnectToThisMachineIsRefusedAndTheFarEndServed)
{
    /* CONNECT to a listener on this machine's loopback, by every spelling
     * of the address and by a name that resolves there: REP 2, the
     * session ends with its notice, one warning each, and the listener
     * sees no connection. The far end is still reached, by address and by
     * name. */
    Places places(SOCK_STREAM);
    ASSERT_TRUE(places.ok());
    const uint16_t v4_port = places.v4_port, v6_port = places.v6_port, far_port = places.far_port;
    struct Case {
        const char *name;
        Bytes address;
        uint8_t rep;
    };
    const Case cases[] = {
        {"127.0.0.1", ipv4_address({127, 0, 0, 1}, v4_port), 2},
        {"127.1.2.3", ipv4_address({127, 1, 2, 3}, v4_port), 2},
        {"0.0.0.0", ipv4_address({0, 0, 0, 0}, v4_port), 2},
        {"[::1]", ipv6_address("::1", v6_port), 2},
        {"[::]", ipv6_address("::", v6_port), 2},
        {"[::ffff:127.0.0.1]", ipv6_address("::ffff:127.0.0.1", v4_port), 2},
        {"localhost", name_address("localhost", v4_port), 2},
        {"the far end", ipv4_address(kFarBytes, far_port), 0},
        {"the far end's name", name_address(tavro::proxytest::kFarName, far_port), 0},
    };
    WarningCount warnings;
    uint32_t id = 300;
    size_t refused = 0;
    for (const Case &c : cases) {
        bridge_->inject_data(id, 0, 1, kGreeting);
        bridge_->inject_data(id, 1, 1, cat({5, 1, 0}, c.address));
        ASSERT_TRUE(bridge_->wait([&](const std::vector<Record> &rs) {
            int n = 0;
            for (const Record &r : rs)
                n += is(r, 5, id);
            return n >= 2;
        })) << c.name;
        Record reply = data_of(id)[1];
        ASSERT_GE(reply.head.size(), 2u) << c.name;
        EXPECT_EQ(reply.head[1], c.rep) << c.name;
        if (c.rep != 0) {
            refused++;
            EXPECT_TRUE(has_notice(id)) << c.name;
        }
        id++;
    }
    on_loop([] {});
    EXPECT_EQ(warnings.count("refused: the address is on this machine"), refused);
    EXPECT_TRUE(accepted_nothing(places.v4));
    EXPECT_TRUE(accepted_nothing(places.v6));
    struct pollfd ready = {places.far, POLLIN, 0};
    for (int i = 0; i < 2 && poll(&ready, 1, 5000) == 1; i++)
        close(accept(places.far, nullptr, nullptr));
}

TEST_F(Socks5Proxy, DatagramsToThisMachineAreDroppedAndTheFarEndServed)
{
    /* One association sends to UDP sockets on this machine's loopback (by
     * address, IPv6, mapped IPv4 and a name), then to the far end by name
     * and by address: only the far ones arrive, the session goes on, and
     * the drops are logged once. */
    Places places(SOCK_DGRAM);
    ASSERT_TRUE(places.ok());
    const uint16_t v4_port = places.v4_port, v6_port = places.v6_port, far_port = places.far_port;
    bridge_->inject_data(90, 0, 1, kGreeting);
    bridge_->inject_data(90, 1, 1, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() >= 2; }));
    ASSERT_EQ(data_of(90)[1].head.at(1), 0);
    WarningCount warnings;
    const Bytes destinations[] = {
        ipv4_address({127, 0, 0, 1}, v4_port),
        ipv6_address("::1", v6_port),
        ipv6_address("::ffff:127.0.0.1", v4_port),
        name_address("localhost", v4_port),
        name_address(tavro::proxytest::kFarName, far_port),
        ipv4_address(kFarBytes, far_port),
    };
    uint32_t seq = 2;
    for (const Bytes &to : destinations) {
        Bytes d = cat({0, 0, 0}, to);
        d.insert(d.end(), {'h', 'i'});
        bridge_->inject_data(90, seq++, 2, d);
    }
    char buf[16];
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(recv(places.far, buf, sizeof(buf), 0), 2) << "far datagram " << i;
    /* The name's datagram went out (or not) before the far name's: the
     * session resolves its names in order. */
    on_loop([] {});
    EXPECT_EQ(recv(places.v4, buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(recv(places.v6, buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(warnings.count("dropped: the address is on this machine"), 1u);
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(is(r, 6, 90)) << "the association goes on";
}

TEST_F(Socks5Proxy, IdleSessionExpiresAfterThirtySeconds)
{
    bridge_->inject_data(30, 0, 1, kGreeting);
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return !rs.empty(); }));
    tavro_cxx_utility::advance_clock_for_testing(29LL * 1000 * 1000 * 1000);
    EXPECT_FALSE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() > 1; }, 500ms))
        << "not idle for 30 s yet";
    tavro_cxx_utility::advance_clock_for_testing(1LL * 1000 * 1000 * 1000);
    EXPECT_TRUE(has_notice(30));
}

TEST_F(Socks5Proxy, DownPausesAboveTheWindowAndResumes)
{
    uint16_t port;
    const size_t total = 2 * 1024 * 1024;
    Bytes sent(total);
    for (size_t i = 0; i < total; i++)
        sent[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    Peer peer;
    peer.server = listen_far(&port);
    peer.thread = std::thread([&] {
        int fd = accept(peer.server, nullptr, nullptr);
        peer.fd = fd;
        for (size_t off = 0; fd >= 0 && off < total;) {
            ssize_t n = send(fd, sent.data() + off, total - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
    ASSERT_TRUE(open_connect(40, port));
    ASSERT_TRUE(bridge_->wait([&](const std::vector<Record> &) { return true; }));
    ASSERT_TRUE(wait_until([&] { return down_bytes(40, 2) > 0x7FFFF; }));
    /* Held acknowledgements: reading stops within one read of the window. */
    EXPECT_FALSE(wait_until([&] { return down_bytes(40, 2) > 0x7FFFF + 32818; }, 400ms));
    uint64_t paused_at = down_bytes(40, 2);
    /* An acknowledgement that leaves more than the window outstanding does not resume. */
    bridge_->inject_control(40, 4, paused_at - 0x80000);
    EXPECT_FALSE(wait_until([&] { return down_bytes(40, 2) > paused_at; }, 300ms));
    /* Acknowledging what arrived resumes; keep acknowledging to the end. */
    for (uint64_t now; (now = down_bytes(40, 2)) < total;) {
        bridge_->inject_control(40, 4, now);
        ASSERT_TRUE(wait_until([&] { return down_bytes(40, 2) > now; })) << "stalled at " << now;
    }
    /* The last reads may have left a window outstanding, and the end of the
     * stream is read only once that is acknowledged too. */
    bridge_->inject_control(40, 4, total);
    EXPECT_TRUE(has_notice(40)) << "end of the remote stream ends the session";
    std::vector<Record> rs = data_of(40);
    for (size_t i = 0; i < rs.size(); i++) {
        ASSERT_EQ(rs[i].word, i) << "consecutive seq";
        ASSERT_LE(rs[i].payload, 1800u);
    }
    Bytes got = bridge_->payload_of(40);
    ASSERT_EQ(got.size(), 12 + total); /* method reply + CONNECT reply + data */
    EXPECT_TRUE(memcmp(got.data() + 12, sent.data(), total) == 0);
}

TEST_F(Socks5Proxy, UpRelayReportsConsumedBytes)
{
    uint16_t port;
    std::atomic<size_t> received{0};
    Peer peer;
    peer.start_reading(&port, received);
    ASSERT_TRUE(open_connect(41, port));
    auto report_with = [&](uint64_t count) {
        return bridge_->wait([&](const std::vector<Record> &rs) {
            for (const Record &r : rs)
                if (is(r, 4, 41) && r.word == 4 && r.count == count)
                    return true;
            return false;
        });
    };
    bridge_->inject_data(41, 2, 1, Bytes(100, 'a'));
    EXPECT_TRUE(report_with(100)) << "one report at the next tick";
    /* 300000 bytes in three records: a report at once past 262143. */
    for (uint32_t seq = 3; seq < 6; seq++)
        bridge_->inject_data(41, seq, 1, Bytes(100000, 'b'));
    EXPECT_TRUE(report_with(300100));
    EXPECT_TRUE(wait_until([&] { return received.load() == 300100; }));
    /* A record of the wrong type closes the session. */
    bridge_->inject_data(41, 6, 2, Bytes(10, 'c'));
    EXPECT_TRUE(has_notice(41));
}

TEST_F(Socks5Proxy, UdpAssociateRelaysDatagrams)
{
    uint16_t echo_port;
    int echo = listen_far(&echo_port, SOCK_DGRAM);
    bridge_->inject_data(50, 0, 1, kGreeting);
    bridge_->inject_data(50, 1, 1, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() >= 2; }));
    Record reply = data_of(50)[1];
    EXPECT_EQ(reply.data_type, 3u) << "UDP ASSOCIATE reply travels as type 3";
    ASSERT_EQ(reply.head.size(), 10u);
    EXPECT_EQ(Bytes(reply.head.begin(), reply.head.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    uint16_t bound = static_cast<uint16_t>(reply.head[8] << 8 | reply.head[9]);
    EXPECT_GE(bound, 10000);

    auto datagram = [&](uint8_t frag, const std::string &text) {
        Bytes d = cat({0, 0, frag}, ipv4_address(kFarBytes, echo_port));
        d.insert(d.end(), text.begin(), text.end());
        return d;
    };
    bridge_->inject_data(50, 2, 2, datagram(1, "dropped"));
    bridge_->inject_data(50, 3, 2, datagram(0, "ping"));
    char buf[64];
    struct sockaddr_storage from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
    ASSERT_EQ(n, 4) << "the fragment was dropped, the session stayed";
    EXPECT_EQ(std::string(buf, 4), "ping");
    sendto(echo, "pong", 4, 0, reinterpret_cast<struct sockaddr *>(&from), len);
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) {
        for (const Record &r : rs)
            if (is(r, 5, 50) && r.data_type == 2)
                return true;
        return false;
    }));
    Record back = data_of(50).back();
    Bytes expect = datagram(0, "pong");
    EXPECT_EQ(back.head, expect) << "SOCKS5 UDP header with the sender's IPv4 address";
    close(echo);
}

TEST_F(Socks5Proxy, TakenExtensionPortBindsARandomOne)
{
    /* UDP ASSOCIATE asking (RSV 0xE9, flags bit 0) for a port that is taken. */
    uint16_t taken;
    int holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 any;
    uv_ip6_addr("::", 0, &any);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)), 0);
    socklen_t len = sizeof(any);
    getsockname(holder, reinterpret_cast<struct sockaddr *>(&any), &len);
    taken = ntohs(any.sin6_port);
    bridge_->inject_data(51, 0, 1, kGreeting);
    bridge_->inject_data(51, 1, 1,
                         {0x05, 0x03, 0xE9, 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0x01, static_cast<uint8_t>(taken >> 8),
                          static_cast<uint8_t>(taken)});
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() >= 2; }));
    Record reply = data_of(51)[1];
    ASSERT_EQ(reply.head.size(), 10u);
    EXPECT_EQ(reply.head[1], 0);
    uint16_t bound = static_cast<uint16_t>(reply.head[8] << 8 | reply.head[9]);
    EXPECT_NE(bound, taken);
    EXPECT_GE(bound, 10000);
    close(holder);
}

TEST_F(Socks5Proxy, StopSendsNoNoticesAndDropsLateRecords)
{
    bridge_->inject_data(60, 0, 1, kGreeting);
    bridge_->inject_data(61, 0, 1, kGreeting);
    ASSERT_TRUE(bridge_->wait([](const std::vector<Record> &rs) { return rs.size() >= 2; }));
    tavro_socks5_proxy_stop(context_);
    bridge_->inject_data(60, 1, 1, connect_request(80));
    bridge_->inject_data(62, 0, 1, kGreeting);
    on_loop([] {});
    on_loop([] {});
    std::vector<Record> rs = bridge_->records();
    EXPECT_EQ(rs.size(), 2u) << "no notices for the open sessions, nothing for later records";
}

/* ---- curl through the bridge ------------------------------------------- */

class Socks5Curl : public Socks5Proxy {
protected:
    void SetUp() override
    {
        Socks5Proxy::SetUp();
        if (IsSkipped())
            return;
        char tmpl[] = "/tmp/tavro-socks5-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(http_.start(dir_, tavro::proxytest::kFarAddress));
        http_port_ = http_.port();
    }
    void TearDown() override
    {
        if (!dir_.empty())
            run_program({"rm", "-rf", dir_}, nullptr);
        Socks5Proxy::TearDown();
    }

    std::vector<std::string> curl(const std::string &host, uint16_t port, const std::string &path)
    {
        return {"curl", "-sS", "--max-time", "60", "--socks5-hostname", "127.0.0.1:" + std::to_string(bridge_->tcp_port()),
                "http://" + host + ":" + std::to_string(port) + path};
    }

    std::string dir_;
    tavro::proxytest::HttpServer http_;
    uint16_t http_port_ = 0;
};

TEST_F(Socks5Curl, HundredMegabytesArriveWhole)
{
    std::string big = dir_ + "/big";
    ASSERT_EQ(run_program({"dd", "if=/dev/urandom", "of=" + big, "bs=1M", "count=100", "status=none"}, nullptr), 0);
    bridge_->keep_payloads(false);
    std::vector<std::string> argv = curl(tavro::proxytest::kFarName, http_port_, "/big");
    argv.insert(argv.end(), {"-o", dir_ + "/got"});
    std::string err;
    ASSERT_EQ(run_program(argv, nullptr, &err), 0) << err;
    std::string want, got;
    run_program({"sha256sum", big}, &want);
    run_program({"sha256sum", dir_ + "/got"}, &got);
    EXPECT_EQ(want.substr(0, 64), got.substr(0, 64));

    /* Every record at most 1800 payload bytes, seq consecutive per id. */
    std::map<uint32_t, uint32_t> next;
    size_t records = 0;
    for (const Record &r : bridge_->records()) {
        if (r.type != 5)
            continue;
        records++;
        ASSERT_LE(r.payload, 1800u);
        ASSERT_EQ(r.word, next[r.id]++) << "connection " << r.id;
    }
    EXPECT_GT(records, 100u * 1024 * 1024 / 1800);
}

TEST_F(Socks5Curl, RefusedPortAndUnknownNameGetTheirReplies)
{
    uint16_t closed_port, local_port;
    close(listen_far(&closed_port));
    /* A server of this machine's own: curl's name for it is refused. */
    int local = tavro::proxytest::listen_loopback(SOCK_STREAM, &local_port);
    struct Case {
        const char *name;
        std::string host;
        uint16_t port;
        uint8_t rep;
    };
    const Case cases[] = {
        {"refused port", tavro::proxytest::kFarName, closed_port, 5},
        {"unresolvable name", "no-such-host.invalid", 80, 4},
        {"a name of this machine", "localhost", local_port, 2},
    };
    for (const Case &c : cases) {
        size_t before = bridge_->records().size();
        std::string err;
        EXPECT_NE(run_program(curl(c.host, c.port, "/"), nullptr, &err), 0) << c.name;
        std::vector<Record> rs = bridge_->records();
        bool seen = false;
        for (size_t i = before; i < rs.size(); i++)
            if (rs[i].type == 5 && rs[i].word == 1 && rs[i].head.size() >= 2 && rs[i].head[0] == 5)
                seen = rs[i].head[1] == c.rep;
        EXPECT_TRUE(seen) << c.name << ": REP " << int(c.rep) << "; curl said: " << err;
    }
    EXPECT_TRUE(accepted_nothing(local));
    close(local);
}

} // namespace
