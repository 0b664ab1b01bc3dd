/* Proxy foundations: address codec vectors, packet buffer, byte cursor,
 * text tools, loop glue and timers, stream and datagram wrappers. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "proxy-fixture.h"
#include "tavro-context.h"
#include "tavro-dns-proxy.h"
#include "tavro-net-reach.h"
#include "tavro-proxy-datagram.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy-resolver.h"
#include "tavro-proxy-stream.h"
#include "tavro-proxy.h"
#include "tavro-reverse-proxy.h"
#include "tavro-socks5-codec.h"
#include "tavro-socks5-proxy.h"

using namespace tavro_cxx_utility;
using tavro::proxytest::ProxyLoopTest;
using Bytes = std::vector<uint8_t>;

namespace {

/* ---- address codec ------------------------------------------------------ */

struct RequestCase {
    const char *name;
    Bytes bytes;
    // Bytes consumed by a complete message, 0 when more input is needed, -1 when the input is
    // refused.
    int result;
};

TEST(Socks5Codec, CommandRequestVectors)
{
    const Bytes connect = {0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};
    // The same request with 0xE9 in its third byte. The decoder then expects a two-byte flags
    // field after the address and, when bit 0 of it is set, a two-byte value: 10 + 2 = 12 bytes
    // without the value, 10 + 2 + 2 = 14 with it.
    const Bytes ext = {0x05, 0x01, 0xE9, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};
    auto with = [](Bytes b, Bytes tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The version is judged only once three bytes are there, so 04 01 still asks for more while 04
    // 01 00 is refused. An empty domain is complete at 4 header bytes, 1 length byte and 2 port
    // bytes, which makes 7.
    const RequestCase cases[] = {
        {"complete IPv4 CONNECT", connect, 10},
        {"last byte missing", Bytes(connect.begin(), connect.end() - 1), 0},
        {"version 4 after 3 bytes", {0x04, 0x01, 0x00}, -1},
        {"version 4 before 3 bytes", {0x04, 0x01}, 0},
        {"extension, flags bit 0, value missing", with(ext, {0x00, 0x01}), 0},
        {"extension, flags bit 0, value present", with(ext, {0x00, 0x01, 0x1F, 0x90}), 14},
        {"extension, flags 0", with(ext, {0x00, 0x00}), 12},
        {"extension, flags missing", ext, 0},
        {"address type 2", {0x05, 0x01, 0x00, 0x02, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50}, -1},
        {"domain of length 0", {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}, 7},
        {"domain length byte missing", {0x05, 0x01, 0x00, 0x03}, 0},
    };
    for (const RequestCase &c : cases) {
        Socks5CommandRequest r;
        EXPECT_EQ(socks5_decode_command_request(c.bytes.data(), static_cast<int>(c.bytes.size()), &r), c.result)
            << c.name;
    }
    Socks5CommandRequest r;
    ASSERT_EQ(socks5_decode_command_request(connect.data(), 10, &r), 10);
    EXPECT_EQ(r.cmd, 1);
    EXPECT_EQ(r.address.atyp, SOCKS5_ATYP_IPV4);
    EXPECT_EQ(Bytes(r.address.addr, r.address.addr + 4), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(r.address.port, 80);
    // Flags 00 01 announce the value 1F 90, which is 0x1F90 = 8080 in network byte order.
    Bytes e = with(ext, {0x00, 0x01, 0x1F, 0x90});
    ASSERT_EQ(socks5_decode_command_request(e.data(), static_cast<int>(e.size()), &r), 14);
    EXPECT_EQ(r.ext_flags, 1);
    EXPECT_EQ(r.ext_value, 8080);
    EXPECT_EQ(socks5_decode_command_request(nullptr, 3, &r), -1);
}

TEST(Socks5Codec, MethodRequestAndAddressVectors)
{
    // The second byte counts the methods, so a complete message has 2 + count bytes. Completeness
    // is checked before the version: 04 02 00 lacks one of its 4 bytes and gives 0, while the
    // complete 04 01 00 gives -1.
    const RequestCase methods[] = {
        {"two methods, one present, version 4", {0x04, 0x02, 0x00}, 0},
        {"two methods, one present, version 5", {0x05, 0x02, 0x00}, 0},
        {"complete, version 5", {0x05, 0x01, 0x00}, 3},
        {"complete, version 4", {0x04, 0x01, 0x00}, -1},
        {"one byte", {0x05}, 0},
        {"no methods", {0x05, 0x00}, 2},
    };
    for (const RequestCase &c : methods) {
        Socks5MethodRequest r;
        EXPECT_EQ(socks5_decode_method_request(c.bytes.data(), static_cast<int>(c.bytes.size()), &r), c.result)
            << c.name;
    }
    Socks5Address a;
    // Type, length 0 and a two-byte port: 1 + 1 + 0 + 2 = 4 bytes, and socks5_address_size must
    // agree with the decoder on that.
    const Bytes empty_name = {0x03, 0x00, 0x00, 0x50};
    ASSERT_EQ(socks5_decode_address(empty_name.data(), 4, &a), 4);
    EXPECT_EQ(a.addr[0], 0);
    EXPECT_EQ(socks5_address_size(&a), 4);
    const Bytes type2 = {0x02, 1, 2, 3, 4, 0, 80};
    EXPECT_EQ(socks5_decode_address(type2.data(), 7, &a), -1);
    // A refused address still reports the type byte that was read.
    EXPECT_EQ(a.atyp, 2);

    /* UDP header: RSV skipped, FRAG, address. */
    const Bytes udp = {0x00, 0x00, 0x01, 0x01, 0xC0, 0x00, 0x02, 0x07, 0x00, 0x35, 0xAA};
    Socks5UdpHeader h;
    // 2 reserved bytes, 1 fragment byte and 7 address bytes make 10. The trailing 0xAA is payload
    // and is not counted.
    ASSERT_EQ(socks5_decode_udp_header(udp.data(), static_cast<int>(udp.size()), &h), 10);
    EXPECT_EQ(h.frag, 1);
    EXPECT_EQ(h.address.port, 53);
    uint8_t out[64];
    h.frag = 0;
    ASSERT_EQ(socks5_encode_udp_header(out, sizeof(out), &h), 10);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0, 0, 0, 1, 0xC0, 0, 2, 7, 0, 0x35}));
}

TEST(Socks5Codec, EncodersAndConversions)
{
    Socks5Address v6;
    memset(&v6, 0, sizeof(v6));
    v6.atyp = SOCKS5_ATYP_IPV6;
    v6.addr[15] = 1;
    v6.port = 1080;
    uint8_t buffer[64];
    // The encoder stops at the first field that does not fit and returns what it wrote. After the
    // type byte 9 bytes are left, too few for the 16 of the address; with room the size is 1 + 16
    // + 2 = 19.
    EXPECT_EQ(socks5_encode_address(buffer, 10, &v6), 1) << "IPv6 into 10 bytes writes the type only";
    EXPECT_EQ(socks5_encode_address(buffer, 64, &v6), 19);
    EXPECT_EQ(socks5_encode_address(buffer, 0, &v6), 0);

    Socks5CommandReply reply;
    memset(&reply, 0, sizeof(reply));
    reply.ver = 5;
    reply.rep = 7;
    reply.address.atyp = SOCKS5_ATYP_IPV4;
    ASSERT_EQ(socks5_encode_command_reply(buffer, 50, &reply), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 10), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    // With room for two bytes only the version and the reply code are written, so a caller has to
    // compare the result with the full size, 10 here, to notice a cut.
    EXPECT_EQ(socks5_encode_command_reply(buffer, 2, &reply), 2);

    Socks5MethodReply method{5, 0};
    EXPECT_EQ(socks5_encode_method_reply(buffer, 1, &method), 1);
    EXPECT_EQ(socks5_encode_method_reply(buffer, 2, &method), 2);

    struct sockaddr_in6 mapped;
    memset(&mapped, 0, sizeof(mapped));
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    mapped.sin6_port = htons(53);
    Socks5Address a;
    memset(&a, 0, sizeof(a));
    socks5_address_from_sockaddr(reinterpret_cast<struct sockaddr *>(&mapped), &a);
    EXPECT_EQ(a.atyp, SOCKS5_ATYP_IPV4);
    EXPECT_EQ(Bytes(a.addr, a.addr + 4), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(a.port, 53);
    struct sockaddr_storage back;
    // With true the IPv4 address is written back in its mapped IPv6 form. The comparison covers
    // the whole structure, so the fields that mapped left at zero must be zero here too. With
    // false it stays AF_INET.
    socks5_address_to_sockaddr(&a, &back, true);
    EXPECT_EQ(memcmp(&back, &mapped, sizeof(mapped)), 0);
    socks5_address_to_sockaddr(&a, &back, false);
    EXPECT_EQ(back.ss_family, AF_INET);

    Socks5Address b = a;
    EXPECT_EQ(socks5_address_compare(&a, &b), 0);
    // Only the port differs now, 53 against 54, so the port takes part in the order. A null
    // address equals another null and sorts before a real one.
    b.port = 54;
    EXPECT_LT(socks5_address_compare(&a, &b), 0);
    EXPECT_EQ(socks5_address_compare(nullptr, nullptr), 0);
    EXPECT_EQ(socks5_address_compare(&a, nullptr), 1);
}

/* ---- buffer, cursor, text tools ----------------------------------------- */

TEST(ProxyTools, PacketBufferHeadRoom)
{
    // The head room lies in front of the requested length, so the buffer spans 512 + 32768 = 33280
    // bytes. Consuming moves data forward and rewinding moves it back, by at most the current
    // offset.
    auto b = PacketBuffer::with_head_room(32768);
    EXPECT_EQ(b->offset, 512u);
    EXPECT_EQ(b->length, 32768u);
    uint8_t *data = b->data;
    EXPECT_TRUE(b->consume(0));
    EXPECT_TRUE(b->rewind(0));
    EXPECT_EQ(b->data, data);
    EXPECT_FALSE(b->rewind(513));
    EXPECT_TRUE(b->rewind(512));
    EXPECT_EQ(b->offset, 0u);
    EXPECT_EQ(b->length, 33280u);
    // Consuming everything leaves length 0 and offset 33280. From there one more byte cannot be
    // consumed, nor can 33281 be rewound.
    EXPECT_TRUE(b->consume(33280));
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->offset, 33280u);
    EXPECT_FALSE(b->consume(1));
    EXPECT_FALSE(b->rewind(33281));
}

TEST(ProxyTools, ByteCursor)
{
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ByteCursor c(bytes, 8);
    c.pos = 3;
    // A backward skip stops at the start: 3 - 5 gives position 0, not a failure.
    EXPECT_TRUE(c.skip(-5));
    EXPECT_EQ(c.pos, 0u);
    EXPECT_EQ(c.read_u16(), 0x0102);
    // The third argument turns off network byte order, so 01 02 03 04 reads as 0x04030201.
    ByteCursor le(bytes, 8, false);
    EXPECT_EQ(le.read_u32(), 0x04030201u);
    c.pos = 4;
    EXPECT_FALSE(c.skip(5)) << "5 bytes with 4 left";
    uint8_t one;
    // One byte would fit, since four are left, but the failed skip has already spoiled the cursor.
    EXPECT_FALSE(c.read(&one, 1)) << "every access fails after the first miss";
    ByteCursor w(bytes, 3);
    EXPECT_TRUE(w.write_u16(0xABCD));
    // Two of the three bytes are used, so the second value would need one more than is left.
    EXPECT_FALSE(w.write_u16(0x1111));
    EXPECT_EQ(bytes[2], 3) << "a write that does not fit writes nothing";
    // A read on a failed cursor yields 0 even though byte 3 is still unread, so a 0 alone does not
    // tell data from failure.
    EXPECT_EQ(w.read_u8(), 0);
}

TEST(ProxyTools, SplitAndAddressText)
{
    using V = std::vector<std::string>;
    // The last argument is the largest number of pieces, and the last piece keeps any separators
    // left in it. A trailing separator gives an empty last piece, an empty text gives one empty
    // piece, and a limit of 0 gives none.
    EXPECT_EQ(split_string("a.b.c", ".", 2), (V{"a", "b.c"}));
    EXPECT_EQ(split_string("a.b.", ".", 10), (V{"a", "b", ""}));
    EXPECT_EQ(split_string("", ".", 3), (V{""}));
    EXPECT_EQ(split_string("a.b", ".", 0), V{});
    EXPECT_EQ(split_string("a.b", ".", 1), (V{"a.b"}));

    struct sockaddr_in in;
    uv_ip4_addr("127.0.0.1", 1080, &in);
    EXPECT_EQ(address_to_string(reinterpret_cast<struct sockaddr *>(&in)), "127.0.0.1:1080");
    struct sockaddr_in6 in6;
    uv_ip6_addr("::1", 1080, &in6);
    EXPECT_EQ(address_to_string(reinterpret_cast<struct sockaddr *>(&in6)), "[::1]:1080");
    struct sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    // A family without an IP address and port gives an empty text.
    EXPECT_EQ(address_to_string(reinterpret_cast<struct sockaddr *>(&un)), "");
}

/* ---- loop glue and timers ----------------------------------------------- */

using ProxyLoop = ProxyLoopTest;

TEST_F(ProxyLoop, PostRunsAfterTheCallerInvokeRunsInline)
{
    // Needs no lock: the jobs fill it on the loop thread, and the test reads it after on_loop has
    // waited for them.
    std::vector<std::string> order;
    on_loop([&] {
        post_in_loop(context_, [&] { order.push_back("posted"); });
        // Already on the loop thread, so this runs before invoke_in_loop returns. Queuing it and
        // then waiting would block the loop on itself.
        invoke_in_loop(context_, [&] { order.push_back("invoked"); });
        order.push_back("caller");
    });
    on_loop([] {}); /* the posted job ran before this one */
    EXPECT_EQ(order, (std::vector<std::string>{"invoked", "caller", "posted"}));
}

TEST_F(ProxyLoop, TimerFiresUntilFalseAndCancelRaces)
{
    std::atomic<int> calls{0};
    std::weak_ptr<Timer> t = Timer::create(
        context_, [&] { return ++calls < 3; }, 0, 1);
    // Returning false ends the timer: calls 1 and 2 return true, call 3 returns false. The weak
    // pointer expires once the timer's record is released.
    ASSERT_TRUE(wait_until([&] { return t.expired(); }));
    EXPECT_EQ(calls.load(), 3);

    /* Cancel from other threads while it ticks: stops once, never again. */
    std::atomic<int> ticks{0};
    std::weak_ptr<Timer> busy = Timer::create(
        context_, [&] {
            ++ticks;
            return true;
        },
        0, 1);
    ASSERT_TRUE(wait_until([&] { return ticks.load() > 2; }));
    std::thread a([&] { Timer::cancel(busy); });
    std::thread b([&] { Timer::cancel(busy); });
    a.join();
    b.join();
    ASSERT_TRUE(wait_until([&] { return busy.expired(); }));
    // Read after the record has gone, so the count is final. The empty loop job that follows gives
    // a stray tick the chance to show itself.
    int after = ticks.load();
    on_loop([] {});
    EXPECT_EQ(ticks.load(), after);
    Timer::cancel(busy); /* after it is gone: nothing */
}

/* The shape of a proxy kept past its session: its timer still registered
 * when the loop ends, cancelled afterwards from another thread. The cancel
 * frees the record without touching the loop or its handle (ASan sees any
 * touch as a use of freed memory). */
TEST_F(ProxyLoop, ATimerCancelledAfterTheLoopEndedOnlyFreesMemory)
{
    std::atomic<int> ticks{0};
    std::weak_ptr<Timer> timer = Timer::create(
        context_, [&] {
            ++ticks;
            return true;
        },
        0, 1);
    ASSERT_TRUE(wait_until([&] { return ticks.load() > 0; }));
    loop_.reset(); /* the loop ends with the timer still on it */
    // The end of the loop stops the ticks but does not free the record, which stays until it is
    // cancelled.
    EXPECT_FALSE(timer.expired());
    int after = ticks.load();
    std::thread([&] { Timer::cancel(timer); }).join();
    // Checked without polling, because no loop is left to finish the work: the cancel itself must
    // have released the record by the time it returns.
    EXPECT_TRUE(timer.expired());
    EXPECT_EQ(ticks.load(), after);
}

/* Once the context's end has begun (its teardown detaches the proxies),
 * no attach leaves anything on the session for a later unref to find. */
TEST_F(ProxyLoop, AttachesRefuseOnceTheContextEnds)
{
    context_->end_lock.lock();
    // A non-zero end_phase is what the attaches look at. It is set by hand here, under the lock
    // that guards it, while the session and its loop go on running.
    context_->end_phase = 1;
    context_->end_lock.unlock();
    tavro_socks5_proxy_start(context_);
    tavro_net_reverse_proxy_attach(context_);
    tavro_dns_proxy_attach(context_);
    tavro_net_proxy_daemon_enable(context_, nullptr);
    EXPECT_FALSE(socks5_proxy_of(context_));
    EXPECT_FALSE(reverse_proxy_of(context_));
    EXPECT_FALSE(dns_proxy_of(context_));
    EXPECT_EQ(dup_session_data(context_, "net-proxy-daemon-object", [](void *d) { return d; }), nullptr);
    context_->end_lock.lock();
    // With the phase back at 0 the same start succeeds, which shows that the refusals above came
    // from the phase and not from a broken context.
    context_->end_phase = 0;
    context_->end_lock.unlock();
    tavro_socks5_proxy_start(context_);
    EXPECT_TRUE(socks5_proxy_of(context_));
}

/* ---- resolver lanes ----------------------------------------------------- */

TEST_F(ProxyLoop, ResolverLaneKeepsItsShareAndForgetsWhatItGaveUp)
{
    /* 60 requests through a lane of two threads: never more than two run,
     * every kept request completes once, every one given up (waiting or
     * already running) never does, and a closed lane delivers nothing. */
    constexpr int kRequests = 60;
    auto lane = std::make_unique<ResolverLane>(context_, 2);
    std::vector<ResolverLane::Ticket> tickets(kRequests);
    std::vector<int> done(kRequests, 0);
    std::atomic<int> completed{0};
    unsigned most = 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    on_loop([&] {
        for (int i = 0; i < kRequests; i++)
            tickets[i] = lane->resolve("localhost", hints, [&, i](int status, const struct addrinfo *result) {
                // A success adds 1 and a failure 100, so a request counts as right only at exactly
                // 1; a second completion or a failure gives another number.
                done[i] += status == 0 && result != nullptr ? 1 : 100;
                completed++;
                most = std::max(most, lane->running());
            });
        // Runs in the same loop job as the submissions, so some of the abandoned requests may
        // already occupy a thread while others still wait for one.
        for (int i = 0; i < kRequests; i += 3)
            lane->abandon(tickets[i]);
        most = std::max(most, lane->running());
    });
    // Every third request from 0 on is given up: (60 + 2) / 3 = 20, which leaves 40 to complete.
    const int kept = kRequests - (kRequests + 2) / 3;
    ASSERT_TRUE(wait_until([&] { return completed.load() == kept; }));
    on_loop([&] {
        EXPECT_EQ(lane->running(), 0u);
        EXPECT_EQ(lane->waiting(), 0u);
    });
    EXPECT_LE(most, 2u);
    for (int i = 0; i < kRequests; i++)
        EXPECT_EQ(done[i], i % 3 == 0 ? 0 : 1) << "request " << i;

    std::atomic<bool> late{false};
    on_loop([&] {
        // The lane is destroyed in the job that submitted the request, so the answer has no lane
        // to come back to.
        lane->resolve("localhost", hints, [&](int, const struct addrinfo *) { late = true; });
        lane.reset();
    });
    // Twenty round trips through the loop give a late answer time to arrive before the flag is
    // read.
    for (int i = 0; i < 20; i++)
        on_loop([] {});
    EXPECT_FALSE(late.load());
}

TEST(ResolverPool, ASubmissionNeverWaitsBehindAnotherWhileAThreadMayStart)
{
    /* One parked thread; two submissions before it runs (the hook holds
     * it until both are in): the first is a slow name that blocks until
     * released, the second must run meanwhile. Counting only the parked
     * threads, both would go to the one woken thread. */
    std::promise<void> both_in, release_slow, fast_ran, first_ran;
    // Shared futures can be copied, which lets the lambdas below hold them by value.
    std::shared_future<void> both = both_in.get_future().share();
    std::shared_future<void> slow_gate = release_slow.get_future().share();
    ResolverPool pool(4);
    ASSERT_TRUE(pool.submit([&] { first_ran.set_value(); }));
    first_ran.get_future().wait();
    // The first job's promise is set before its thread goes back to waiting. Without this step the
    // next submission might find no parked thread, and the case under test would not arise.
    pool.wait_parked(1);
    pool.set_wake_hook([both] { both.wait(); });
    ASSERT_TRUE(pool.submit([slow_gate] { slow_gate.wait(); }));
    ASSERT_TRUE(pool.submit([&] { fast_ran.set_value(); }));
    // Opens the hook for the woken thread now that both jobs are queued. From here the slow job
    // may occupy one thread while the fast one needs another.
    both_in.set_value();
    EXPECT_EQ(fast_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the second submission waited behind the slow one";
    // Lets the slow job return, so that its thread is no longer blocked. The check above is an
    // EXPECT, so a failure still reaches this line.
    release_slow.set_value();
}

TEST(ProxyTools, LoopbackDestinationsAreTheOnesThatReachThisMachine)
{
    struct Case {
        const char *address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.255.3.4", true},      {"0.0.0.0", true},
        {"::1", true},             {"::", true},               {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.9.9", true}, {"::ffff:0.0.0.0", true},  {"10.213.0.1", false},
        {"128.0.0.1", false},      {"126.255.255.255", false}, {"192.168.1.1", false},
        {"::2", false},            {"::ffff:10.0.0.1", false}, {"fe80::1", false},
        {"2001:db8::127:0:0:1", false}, {"::127.0.0.1", false},
    };
    for (const Case &c : cases) {
        struct sockaddr_storage a;
        ASSERT_TRUE(parse_ip_address(c.address, 80, &a)) << c.address;
        EXPECT_EQ(tavro_destination_is_loopback(reinterpret_cast<struct sockaddr *>(&a)) != 0, c.loopback)
            << c.address;
    }
    struct sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    // Other socket families and a null address answer 0 instead of failing.
    EXPECT_EQ(tavro_destination_is_loopback(reinterpret_cast<struct sockaddr *>(&un)), 0);
    EXPECT_EQ(tavro_destination_is_loopback(nullptr), 0);
}

/* ---- framed pipe -------------------------------------------------------- */

/* Writes every chunk back; holds the connection weakly (no cycle). */
TavroBaseStreamConnection::DataFn echo(const std::shared_ptr<TavroBaseStreamConnection> &c)
{
    std::weak_ptr<TavroBaseStreamConnection> weak = c;
    return [weak](const PacketBufferPtr &chunk) {
        if (auto conn = weak.lock())
            conn->write_data(chunk, nullptr);
    };
}

Bytes frame(const std::string &body)
{
    // The wire form is a four-byte length in host byte order, not counting itself, followed by the
    // body: "hello" takes 4 + 5 = 9 bytes.
    Bytes f(4 + body.size());
    uint32_t n = static_cast<uint32_t>(body.size());
    memcpy(f.data(), &n, 4);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

// Drives the framed reader without a socket: feed hands bytes to on_chunk as if one read had
// delivered them, and whole messages land in got before it returns.
struct Framer {
    std::shared_ptr<TavroPipeMessageConnection> conn;
    std::vector<std::string> got;
    void feed(const Bytes &bytes)
    {
        auto chunk = PacketBuffer::with_head_room(static_cast<uint32_t>(bytes.size()));
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            memcpy(chunk->data, bytes.data(), bytes.size());
        conn->on_chunk(chunk, [this](const PacketBufferPtr &m) {
            got.emplace_back(reinterpret_cast<const char *>(m->data), m->length);
        });
    }
};

TEST_F(ProxyLoop, FramedReaderCases)
{
    Framer f{std::make_shared<TavroPipeMessageConnection>(context_), {}};
    /* Header one byte per read, then the body. */
    Bytes hello = frame("hello");
    for (int i = 0; i < 4; i++)
        f.feed(Bytes{hello[static_cast<size_t>(i)]});
    EXPECT_TRUE(f.got.empty());
    f.feed(Bytes(hello.begin() + 4, hello.end()));
    EXPECT_EQ(f.got, std::vector<std::string>{"hello"});

    /* Three frames and half of a fourth in one chunk. */
    f.got.clear();
    Bytes chunk;
    for (const char *s : {"one", "two", "three"}) {
        Bytes b = frame(s);
        chunk.insert(chunk.end(), b.begin(), b.end());
    }
    Bytes four = frame("fourfour");
    // 8 of the 12 bytes: the whole header and "four". The reader must deliver the three complete
    // messages at once and keep this half for the next chunk.
    chunk.insert(chunk.end(), four.begin(), four.begin() + 8);
    f.feed(chunk);
    EXPECT_EQ(f.got, (std::vector<std::string>{"one", "two", "three"}));
    f.feed(Bytes(four.begin() + 8, four.end()));
    EXPECT_EQ(f.got.back(), "fourfour");

    /* Zero-length frames, alone and between others. */
    f.got.clear();
    // An empty frame is complete with its header. It must be delivered right away, as no body byte
    // will follow to trigger it.
    f.feed(frame(""));
    Bytes mixed = frame("a");
    Bytes zero = frame("");
    Bytes b = frame("b");
    mixed.insert(mixed.end(), zero.begin(), zero.end());
    mixed.insert(mixed.end(), b.begin(), b.end());
    f.feed(mixed);
    EXPECT_EQ(f.got, (std::vector<std::string>{"", "a", "", "b"}));
}

TEST_F(ProxyLoop, FramedReaderHoldsWhatArrivedNotWhatWasDeclared)
{
    Framer f{std::make_shared<TavroPipeMessageConnection>(context_), {}};
    /* A peer declares the largest message and sends nothing more. */
    const uint32_t declared = kPipeMessageMax;
    Bytes header(4);
    memcpy(header.data(), &declared, 4);
    f.feed(header);
    EXPECT_EQ(f.conn->pending_capacity(), 0u) << "a header alone holds no body";

    /* Then sends the body in pieces: the buffer keeps pace with them. */
    Bytes body(declared);
    // The i * 7 part alone repeats every 256 bytes. The added i / 4096 shifts the pattern from
    // block to block, so 0 holds 0 and 4096 holds 1, and a misplaced block shows up in the
    // comparison.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    size_t sent = 0;
    for (size_t piece : {size_t(10), size_t(40000), size_t(1) << 20}) {
        f.feed(Bytes(body.begin() + sent, body.begin() + sent + piece));
        sent += piece;
        // After the three pieces sent is 10, 40010 and 1088586. The upper bound leaves room for a
        // buffer that doubles as it grows, plus one read's payload; the lower one says that
        // everything received is still held.
        EXPECT_LE(f.conn->pending_capacity(), 2 * sent + kStreamReadPayload) << "after " << sent << " bytes";
        EXPECT_GE(f.conn->pending_capacity(), sent);
    }
    const size_t piece = 3u << 20;
    while (sent < body.size()) {
        size_t n = std::min(piece, body.size() - sent);
        f.feed(Bytes(body.begin() + sent, body.begin() + sent + n));
        sent += n;
    }
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0].size(), body.size());
    EXPECT_EQ(0, memcmp(f.got[0].data(), body.data(), body.size()));
    // Delivering the message also gives up its buffer, so an idle connection does not keep the
    // size of its largest message.
    EXPECT_EQ(f.conn->pending_capacity(), 0u);
}

TEST_F(ProxyLoop, FramedPipeRoundTripAndOversizeRefused)
{
    // The process id keeps test runs at the same time from sharing a socket path.
    std::string name = "/tmp/tavro-proxy-test-" + std::to_string(getpid());
    auto server = std::make_shared<TavroPipeListenServer>(context_);
    std::vector<std::shared_ptr<TavroBaseStreamConnection>> accepted;
    ASSERT_TRUE(server->start(name, [&](const std::shared_ptr<TavroBaseStreamConnection> &c) {
        // The echo callback holds the connection weakly, so this vector supplies the strong
        // reference that the echo relies on.
        accepted.push_back(c);
        /* Echo every chunk back as it came. */
        c->start_read_data(echo(c), nullptr);
    }));
    auto client = std::make_shared<TavroPipeMessageConnection>(context_);
    // -1 means no answer yet, so the wait tells a refused connection (0) from one that never
    // reported.
    std::atomic<int> connected{-1};
    client->start_connect(name, [&](bool ok) { connected = ok ? 1 : 0; });
    ASSERT_TRUE(wait_until([&] { return connected.load() >= 0; }));
    ASSERT_EQ(connected.load(), 1);
    std::vector<std::string> got;
    std::atomic<bool> closed{false};
    // got is filled by the read callback while the test thread polls its size.
    std::mutex got_lock;
    ASSERT_TRUE(client->start_read_data(
        [&](const PacketBufferPtr &m) {
            std::lock_guard<std::mutex> guard(got_lock);
            got.emplace_back(reinterpret_cast<const char *>(m->data), m->length);
        },
        [&] { closed = true; }));
    EXPECT_FALSE(client->start_read_data([](const PacketBufferPtr &) {}, nullptr)) << "already reading";
    std::string big(100000, 'x');
    // The client puts a length in front of each message, while the server side echoes raw chunks,
    // headers included. The client's reader therefore has to rebuild its own frames from whatever
    // pieces come back.
    client->write_data(reinterpret_cast<const uint8_t *>("ping"), 4, nullptr);
    client->write_data(std::make_shared<PacketBuffer>(reinterpret_cast<uint8_t *>(big.data()), 0), nullptr);
    auto body = std::make_shared<PacketBuffer>(static_cast<uint32_t>(big.size()));
    memcpy(body->data, big.data(), big.size());
    client->write_data(body, nullptr);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(got_lock);
        return got.size() == 3;
    }));
    EXPECT_EQ(got[0], "ping");
    EXPECT_EQ(got[1], "") << "an empty message travels as its header alone";
    EXPECT_TRUE(got[2] == big) << "100000-byte message over several reads";

    /* A header announcing more than the limit ends the connection. */
    uint32_t huge = kPipeMessageMax + 1;
    // The raw server connection adds no header, so these four bytes arrive as one, with a length
    // one above the limit. No body follows: the client must close on the header alone.
    on_loop([&] { accepted.front()->write_data(reinterpret_cast<const uint8_t *>(&huge), 4, nullptr); });
    EXPECT_TRUE(wait_until([&] { return closed.load(); }));
    // Cleared in a loop job, so that it cannot overlap a loop callback that uses the vector.
    on_loop([&] { accepted.clear(); });
    client.reset();
    server.reset();
    unlink(name.c_str());
}

TEST_F(ProxyLoop, TcpListenEchoAndRefusals)
{
    auto server = std::make_shared<TavroTCPListenServer>(context_);
    // Port 0 and host names are refused: start wants a real port and a numeric address. That is
    // why the test looks for a free port itself.
    EXPECT_FALSE(server->start("127.0.0.1", 0, [](const std::shared_ptr<TavroBaseStreamConnection> &) {}));
    EXPECT_FALSE(server->start("localhost", 5000, [](const std::shared_ptr<TavroBaseStreamConnection> &) {}));
    /* Find a free port, then listen on it. */
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    uv_ip4_addr("127.0.0.1", 0, &a);
    bind(probe, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    // Replaces the 0 in a with the port that the kernel picked for the probe.
    getsockname(probe, reinterpret_cast<struct sockaddr *>(&a), &len);
    close(probe);
    uint16_t port = ntohs(a.sin_port);
    std::vector<std::shared_ptr<TavroBaseStreamConnection>> accepted;
    ASSERT_TRUE(server->start("127.0.0.1", port, [&](const std::shared_ptr<TavroBaseStreamConnection> &c) {
        accepted.push_back(c);
        // An empty write is refused by its return value alone; running the completion callback as
        // well would be a failure.
        EXPECT_FALSE(c->write_data(std::make_shared<PacketBuffer>(), [](bool) { ADD_FAILURE(); }));
        /* Echo, and close once the peer has finished sending. */
        c->start_read_data(echo(c),
                           [&accepted, raw = c.get()] {
                               // raw serves only to find the entry and is not dereferenced.
                               // Capturing the shared pointer instead would let the callback keep
                               // its own connection alive after the erase.
                               std::erase_if(accepted, [raw](const auto &p) { return p.get() == raw; });
                           });
    }));
    std::string out;
    // With -N nc shuts down its sending side at the end of its input. The server sees that end and
    // drops the connection, which lets nc finish after printing the echo.
    int rc = run_program({"sh", "-c", "printf hello | nc -N 127.0.0.1 " + std::to_string(port)}, &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "hello");
    on_loop([&] { accepted.clear(); });
}

TEST_F(ProxyLoop, DatagramServerCutsAndDeliversEmpty)
{
    auto server = std::make_shared<TavroUDPListenServer>(context_);
    auto ignore = [](const struct sockaddr *, const PacketBufferPtr &) {};
    // A zero port, a missing callback and a name in place of a numeric address are each refused,
    // and the same server object can still be started afterwards.
    EXPECT_FALSE(server->start("127.0.0.1", 0, ignore));
    EXPECT_FALSE(server->start("127.0.0.1", 5000, nullptr));
    EXPECT_FALSE(server->start("not-an-address", 5000, ignore));
    struct sockaddr_in to;
    uv_ip4_addr("127.0.0.1", 9, &to);
    EXPECT_FALSE(server->send_data(reinterpret_cast<struct sockaddr *>(&to), reinterpret_cast<const uint8_t *>("x"), 1))
        << "before start";

    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in pa;
    uv_ip4_addr("127.0.0.1", 0, &pa);
    bind(peer, reinterpret_cast<struct sockaddr *>(&pa), sizeof(pa));
    socklen_t len = sizeof(pa);
    getsockname(peer, reinterpret_cast<struct sockaddr *>(&pa), &len);
    // Begins one above the peer's port and tries up to 20 numbers, since start does not accept 0
    // and a neighbouring port may be taken.
    uint16_t port = static_cast<uint16_t>(ntohs(pa.sin_port) + 1);
    std::vector<uint32_t> sizes;
    std::mutex lock;
    bool started = false;
    for (int i = 0; i < 20 && !started; i++, port++)
        started = server->start("127.0.0.1", port, [&](const struct sockaddr *from, const PacketBufferPtr &b) {
            std::lock_guard<std::mutex> guard(lock);
            sizes.push_back(b->length);
            server->send_data(from, reinterpret_cast<const uint8_t *>("ok"), 2);
        });
    ASSERT_TRUE(started);
    // The loop's port++ also runs after the successful try. With the peer on 40000 and a first
    // success on 40001, port leaves the loop as 40002.
    port--;
    struct sockaddr_in sa;
    uv_ip4_addr("127.0.0.1", port, &sa);
    Bytes big(3000, 7);
    sendto(peer, big.data(), big.size(), 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    // A length of 0 still sends a datagram, which the server must deliver as an empty buffer and
    // not take for the end of input.
    sendto(peer, big.data(), 0, 0, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(lock);
        return sizes.size() == 2;
    }));
    // The 3000-byte datagram is cut to the 2048 bytes of the receive buffer. The rest is lost and
    // does not turn up as a second delivery.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{2048, 0}));
    char reply[8];
    // Each delivery was answered with "ok"; one recv takes one datagram, so this reads the first
    // answer alone.
    EXPECT_EQ(recv(peer, reply, sizeof(reply), 0), 2);
    // Receiving an empty datagram works, but sending one is refused, even on a started server.
    EXPECT_FALSE(server->send_data(reinterpret_cast<struct sockaddr *>(&sa), std::make_shared<PacketBuffer>()));
    close(peer);
    server.reset();
}

} // namespace
