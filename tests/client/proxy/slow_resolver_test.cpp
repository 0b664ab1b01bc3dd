/* The proxies under a resolver whose name server never answers, as a guest
 * gets it with names under a domain whose servers are silent: the program
 * runs these cases again in a private network whose resolv.conf names a
 * server on 127.0.0.1 that takes every query and answers none. The system
 * resolver then really blocks for its time-out (30 s), so "resolves while
 * the slow ones are still pending" shows that nothing waits behind them. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "proxy-bridge.h"
#include "proxy-fixture.h"
#include "tavro-dns-proxy.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-socks5-proxy.h"

using tavro::proxytest::ProxyBridge;
using tavro::proxytest::ProxyLoopTest;
using tavro::proxytest::Record;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSecond = 1000LL * 1000 * 1000;
constexpr const char *kInside = "TAVRO_TEST_SILENT_DNS";

TEST(SlowResolverRun, InAPrivateNetworkWithASilentNameServer)
{
    std::string conf = "/tmp/tavro-silent-resolv-" + std::to_string(getpid());
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    std::string out;
    int rc = tavro::proxytest::rerun_in_far_network("SlowResolver.*", "mount --bind " + conf + " /etc/resolv.conf",
                                                    std::string(kInside) + "=1", &out);
    unlink(conf.c_str());
    if (rc < 0)
        GTEST_SKIP() << "no private network namespace here: " << out;
    EXPECT_EQ(rc, 1) << out;
}

Bytes domain_address(const std::string &name, uint16_t port)
{
    Bytes a(2 + name.size() + 2);
    a[0] = 3;
    a[1] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), a.begin() + 2);
    a[2 + name.size()] = static_cast<uint8_t>(port >> 8);
    a[3 + name.size()] = static_cast<uint8_t>(port);
    return a;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SlowResolver : public ProxyLoopTest {
protected:
    void SetUp() override
    {
        if (getenv(kInside) == nullptr)
            GTEST_SKIP() << "runs inside the private network that SlowResolverRun makes";
        /* The silent name server: it takes the queries and never reads. */
        silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        uv_ip4_addr("127.0.0.1", 53, &a);
        ASSERT_EQ(bind(silent_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        ProxyLoopTest::SetUp();
        tavro_socks5_proxy_start(context_);
        tavro_dns_proxy_attach(context_);
        bridge_ = std::make_unique<ProxyBridge>(context_);
        proxy_ = tavro_cxx_utility::socks5_proxy_of(context_);
        ASSERT_TRUE(proxy_);
    }
    void TearDown() override
    {
        proxy_.reset();
        bridge_.reset();
        if (loop_)
            ProxyLoopTest::TearDown();
        if (silent_ >= 0)
            close(silent_);
    }

    bool has_record(const std::function<bool(const Record &)> &pred)
    {
        return bridge_->wait([&](const std::vector<Record> &rs) { return std::any_of(rs.begin(), rs.end(), pred); });
    }

    /* The reply to the CONNECT of session id to the far end's name and
     * port (a name of /etc/hosts): REP. */
    int connect_to_far_name(uint32_t id, uint16_t port)
    {
        bridge_->inject_data(id, 0, 1, {5, 1, 0});
        bridge_->inject_data(id, 1, 1, cat({5, 1, 0}, domain_address(tavro::proxytest::kFarName, port)));
        int rep = -1;
        has_record([&](const Record &r) {
            if (r.type == 5 && r.id == id && r.word == 1 && r.head.size() >= 2)
                rep = r.head[1];
            return rep >= 0;
        });
        return rep;
    }

    int silent_ = -1;
    std::unique_ptr<ProxyBridge> bridge_;
    std::shared_ptr<tavro_cxx_utility::TavroSocks5Proxy> proxy_;
};

TEST_F(SlowResolver, DatagramsToASlowNameWaitWithinTheirBound)
{
    /* 3000 datagrams of 60 KB to one slow name in a UDP association: a few
     * wait for the name, the rest are dropped; a CONNECT to a name of
     * /etc/hosts in another session is answered while the first name is
     * still being resolved. */
    bridge_->keep_payloads(false);
    bridge_->inject_data(80, 0, 1, {5, 1, 0});
    bridge_->inject_data(80, 1, 1, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(has_record([](const Record &r) { return r.type == 5 && r.id == 80 && r.data_type == 3; }));
    const Bytes datagram = cat(cat({0, 0, 0}, domain_address("slow.tavro.test", 9)), Bytes(60000, 'x'));
    size_t most_records = 0, most_bytes = 0;
    for (uint32_t seq = 2; seq < 2 + 3000; seq++) {
        bridge_->inject_data(80, seq, 2, datagram);
        if (seq % 50 == 0)
            on_loop([&] {
                most_records = std::max(most_records, proxy_->resolve_queue_records());
                most_bytes = std::max(most_bytes, proxy_->resolve_queue_bytes());
            });
    }
    on_loop([] {});
    EXPECT_GT(most_records, 0u);
    EXPECT_LE(most_records, tavro_cxx_utility::kSocks5ResolveQueueRecords);
    EXPECT_LE(most_bytes, tavro_cxx_utility::kSocks5ResolveQueueBytes);

    uint16_t port;
    int listener = tavro::proxytest::listen_at(tavro::proxytest::kFarAddress, SOCK_STREAM, &port);
    EXPECT_EQ(connect_to_far_name(81, port), 0);
    unsigned still = 0;
    on_loop([&] { still = proxy_->lane().running(); });
    EXPECT_GE(still, 1u) << "the slow name is still being resolved";

    /* Datagrams that only wait do not keep the association alive: with
     * the clock 30 s on it ends (its resolution given up on the way). */
    tavro_cxx_utility::advance_clock_for_testing(30 * kSecond);
    EXPECT_TRUE(has_record([](const Record &r) { return r.type == 6 && r.id == 80; }));
    close(listener);
}

/* Resident memory of this process in bytes. */
uint64_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(SlowResolver, DatagramsToASlowNameWaitWithinTheContextBound)
{
    /* Many UDP associations, each sending 8 datagrams of 60 KB to a slow
     * name (each session within its own bound): what waits for the names
     * stays within the context's bound, the rest are dropped, and every
     * association goes on. TAVRO_SLOW_ASSOCIATIONS sets
     * how many (100 by default; 1000 for the measured run). */
    const char *count = getenv("TAVRO_SLOW_ASSOCIATIONS");
    const uint32_t associations = count != nullptr ? static_cast<uint32_t>(atoi(count)) : 100;
    const uint32_t first = 1000;
    bridge_->keep_payloads(false);
    const uint64_t rss_before = resident_bytes();
    for (uint32_t id = first; id < first + associations; id++) {
        bridge_->inject_data(id, 0, 1, {5, 1, 0});
        bridge_->inject_data(id, 1, 1, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    }
    ASSERT_TRUE(bridge_->wait(
        [&](const std::vector<Record> &rs) {
            return std::count_if(rs.begin(), rs.end(), [](const Record &r) { return r.type == 5 && r.data_type == 3; }) ==
                   associations;
        },
        60000ms));
    const Bytes datagram = cat(cat({0, 0, 0}, domain_address("slow.tavro.test", 9)), Bytes(60000, 'x'));
    size_t most_records = 0, most_bytes = 0;
    for (uint32_t seq = 2; seq < 2 + 8; seq++) {
        for (uint32_t id = first; id < first + associations; id++)
            bridge_->inject_data(id, seq, 2, datagram);
        on_loop([&] {
            most_records = std::max(most_records, proxy_->resolve_queue_records());
            most_bytes = std::max(most_bytes, proxy_->resolve_queue_bytes());
        });
    }
    on_loop([] {});
    const uint64_t rss_after = resident_bytes();
    printf("[ measure  ] %u associations x 8 datagrams of 60000 bytes to a slow name: %zu datagrams (%zu bytes) "
           "wait, resident memory %.1f -> %.1f MB (+%.1f MB)\n",
           associations, most_records, most_bytes, rss_before / 1e6, rss_after / 1e6,
           (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1e6);
    EXPECT_GT(most_records, 0u);
    EXPECT_LE(most_records, tavro_cxx_utility::kSocks5ResolveQueueRecordsTotal);
    EXPECT_LE(most_bytes, tavro_cxx_utility::kSocks5ResolveQueueBytesTotal);
    EXPECT_GT(most_bytes, tavro_cxx_utility::kSocks5ResolveQueueBytesTotal - 2 * datagram.size())
        << "the sessions together fill the context's share";
    for (const Record &r : bridge_->records())
        ASSERT_FALSE(r.type == 6 && r.id >= first) << "association " << r.id << " ended";
}

TEST_F(SlowResolver, AConnectToASlowNameIsGivenUp)
{
    /* The resolution of a CONNECT's name is given up after 10 s: REP 4,
     * then the session ends. */
    bridge_->inject_data(90, 0, 1, {5, 1, 0});
    bridge_->inject_data(90, 1, 1, cat({5, 1, 0}, domain_address("slow.tavro.test", 80)));
    EXPECT_TRUE(wait_until([&] {
        unsigned n = 0;
        on_loop([&] { n = proxy_->lane().running(); });
        return n >= 1;
    }));
    for (const Record &r : bridge_->records())
        EXPECT_FALSE(r.type == 5 && r.id == 90 && r.word == 1) << "no reply while the name resolves";
    tavro_cxx_utility::advance_clock_for_testing(10 * kSecond);
    EXPECT_TRUE(has_record([](const Record &r) {
        return r.type == 5 && r.id == 90 && r.word == 1 && r.head.size() >= 2 && r.head[1] == 4;
    }));
    EXPECT_TRUE(has_record([](const Record &r) { return r.type == 6 && r.id == 90; }));
}

TEST_F(SlowResolver, SlowQueriesStayBoundedAndOthersStillResolve)
{
    /* 200,000 address queries for slow names (TAVRO_DNS_FLOOD_QUERIES sets
     * fewer: CI's 50,000 are still 195 times the bound): at most the bound
     * wait, the rest are answered at once with a server failure, and the
     * DNS proxy occupies at most its share of resolver threads. Meanwhile a
     * SOCKS5 CONNECT to a name of /etc/hosts, a resolution on libuv's own
     * pool and a query for "localhost" to the DNS proxy of another session
     * all go through at once. */
    auto dns = tavro_cxx_utility::dns_proxy_of(context_);
    ASSERT_TRUE(dns);
    bridge_->keep_payloads(false);
    /* The proxies' clock stands still until the test moves it: no query
     * times out however long this machine takes over the steps below. The
     * system resolver's own time-out (30 s of the real clock) still lets a
     * few answer without addresses on a very slow machine: they are counted
     * apart. */
    struct ClockHold {
        ClockHold() { tavro_cxx_utility::hold_clock_for_testing(true); }
        ~ClockHold() { tavro_cxx_utility::hold_clock_for_testing(false); }
    } hold;
    const char *flood = getenv("TAVRO_DNS_FLOOD_QUERIES");
    const uint32_t total = flood != nullptr && atoi(flood) > 1000 ? static_cast<uint32_t>(atoi(flood)) : 200000;
    size_t most_pending = 0;
    unsigned most_threads = 0;
    Bytes payload = {0, 0, 0, 0, 0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const size_t name_at = payload.size();
    auto ask = [&](uint32_t seq) {
        tavro_cxx_utility::put_le32(payload.data(), seq);
        payload.resize(name_at);
        std::string label = "q" + std::to_string(seq);
        payload.push_back(static_cast<uint8_t>(label.size()));
        payload.insert(payload.end(), label.begin(), label.end());
        payload.insert(payload.end(), {4, 's', 'l', 'o', 'w', 5, 't', 'a', 'v', 'r', 'o', 4, 't', 'e', 's', 't', 0});
        payload.insert(payload.end(), {0, 1, 0, 1});
        tavro_dns_proxy_handle_agent_message(57, payload.data(), payload.size(), context_);
    };
    /* The answers to the flood's queries so far, on the loop thread (where
     * the bridge records them as they are sent): refused with a server
     * failure, or answered without addresses once the system resolver gave
     * up. */
    size_t refused = 0, unresolved = 0, pending = 0;
    auto count_answers = [&] {
        pending = dns->pending_count();
        refused = unresolved = 0;
        for (const Record &r : bridge_->records())
            if (r.type == 58 && r.id <= total && r.head.size() >= 4)
                ((r.head[3] & 0x0F) == 2 ? refused : unresolved)++;
    };
    /* Fed from the loop thread itself, where the entry point runs inline:
     * the flood arrives as fast as the proxy can take it. */
    for (uint32_t seq = 1; seq <= total; seq += 1000)
        on_loop([&] {
            for (uint32_t i = seq; i < seq + 1000 && i <= total; i++)
                ask(i);
            most_pending = std::max(most_pending, dns->pending_count());
            most_threads = std::max(most_threads, dns->lane().running());
        });
    EXPECT_EQ(most_pending, tavro_cxx_utility::kDnsMaxPending);
    EXPECT_LE(most_threads, tavro_cxx_utility::kDnsResolveThreads);
    /* Every query past the bound is refused at once; each other one is
     * still pending (or, the resolver having given up on it, answered,
     * which makes room for one more). */
    on_loop(count_answers);
    const size_t accepted = total - refused;
    EXPECT_EQ(pending + unresolved, accepted);
    EXPECT_GE(accepted, tavro_cxx_utility::kDnsMaxPending);
    EXPECT_LE(accepted, tavro_cxx_utility::kDnsMaxPending + unresolved);

    uint16_t port;
    int listener = tavro::proxytest::listen_at(tavro::proxytest::kFarAddress, SOCK_STREAM, &port);
    EXPECT_EQ(connect_to_far_name(82, port), 0);
    std::atomic<int> libuv_status{1};
    uv_getaddrinfo_t req;
    on_loop([&] {
        req.data = &libuv_status;
        uv_getaddrinfo(
            tavro_cxx_utility::context_uv_loop(context_), &req,
            [](uv_getaddrinfo_t *r, int status, struct addrinfo *res) {
                static_cast<std::atomic<int> *>(r->data)->store(status);
                uv_freeaddrinfo(res);
            },
            "localhost", nullptr, nullptr);
    });
    EXPECT_TRUE(wait_until([&] { return libuv_status.load() != 1; }));
    EXPECT_EQ(libuv_status.load(), 0);
    /* The DNS proxy of another session answers "localhost" at once. */
    {
        tavro::proxytest::LoopContext other;
        ASSERT_TRUE(other.running());
        tavro_dns_proxy_attach(other.context());
        const uint32_t seq = total + 1;
        Bytes localhost = {0, 0, 0, 0, 0x56, 0x78, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                           9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
        tavro_cxx_utility::put_le32(localhost.data(), seq);
        tavro_dns_proxy_handle_agent_message(57, localhost.data(), localhost.size(), other.context());
        EXPECT_TRUE(has_record([&](const Record &r) {
            /* ID 0x5678, no error, one answer. */
            return r.type == 58 && r.id == seq && r.head.size() >= 8 && r.head[0] == 0x56 &&
                   (r.head[3] & 0x0F) == 0 && r.head[7] == 1;
        }));
    }
    /* The other lookups went through while the slow queries waited. */
    on_loop(count_answers);
    EXPECT_GT(pending, 0u) << "the slow queries are still pending";
    EXPECT_EQ(pending + unresolved, accepted);

    /* With the clock 12 s on, every pending query is answered without
     * addresses. */
    tavro_cxx_utility::advance_clock_for_testing(12 * kSecond);
    EXPECT_TRUE(wait_until([&] {
        on_loop([&] { pending = dns->pending_count(); });
        return pending == 0;
    }));
    size_t answered = 0;
    for (const Record &r : bridge_->records())
        answered += r.type == 58 && r.id <= total;
    EXPECT_EQ(answered, total);
    close(listener);
}

} // namespace
