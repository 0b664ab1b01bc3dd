/* Printing through the loopback host playing the guest: the printer relay
 * and the connectivity question against TCP "printers" on the far end of a
 * private network (they take the guest nowhere on this machine), and the
 * network print sessions (ordering, unwrapping, test printer, time-outs,
 * notices, the disconnect thread and the job ini files). */
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <sstream>
#include <condition_variable>
#include <future>
#include <thread>

/* First: the context header declares tavro_new, a macro of the memory helpers. */
#include "tavro-handoff.h"
#include "tavro-context.h"

#include "print-fixture.h"
#include "tavro-far-network.h"
#include "tavro-guest.h"
#include "tavro-cloud-printer.h"
#include "tavro-config-table.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-test-mode.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-event-sink.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-print.h"

namespace tavro::test {
namespace {

class PrintingTest : public PrintServiceTest {
protected:
    void SetUp() override
    {
        cp_net_printer_set_tick_for_testing(10);
        PrintServiceTest::SetUp();
        cp_net_printer_connect_signals(context_, data_);
    }
    void TearDown() override
    {
        cp_net_printer_context_free(context_);
        cp_net_printer_disconnect_signals(context_, data_);
        PrintServiceTest::TearDown();
        cp_net_printer_set_tick_for_testing(1000);
    }
    RedirNetPrinterItem net_item(const char *host)
    {
        RedirNetPrinterItem copy = {};
        redir_printer_v2_net_printers_lock();
        auto *item =
            static_cast<RedirNetPrinterItem *>(g_hash_table_lookup(redir_printer_v2_get_net_printer_hashtable(), host));
        if (item)
            copy = *item;
        else
            copy.status = -1;
        redir_printer_v2_net_printers_unlock();
        copy.host = copy.detail = nullptr;
        return copy;
    }
    /* Print data of a session: sequence in the low 16 bits. */
    void print_data(const char *host, uint32_t id, uint32_t sequence, const std::string &data)
    {
        guint32 code = 0;
        ASSERT_TRUE(cp_net_encode_address(host, &code));
        Bytes m = testhost::cloud_printer_message(1, 206, code, (id << 16) | (sequence & 0xFFFF), text(data));
        cp_net_printer_print_data(context_, m.data(), m.size());
    }
    void control(uint32_t subtype, const std::string &json)
    {
        Bytes m = cp_json(subtype, json);
        cp_net_printer_connection_control(context_, m.data(), m.size());
    }
};

/* ---- printer relay ------------------------------------------------------ */

struct Results {
    std::mutex mu;
    std::vector<std::string> seen;
};

void record_result(gpointer, gpointer record, gpointer data)
{
    auto *r = static_cast<RPV2Result *>(record);
    auto *results = static_cast<Results *>(data);
    std::lock_guard<std::mutex> lock(results->mu);
    results->seen.push_back(std::to_string(r->connection_id) + ":" + std::to_string(r->value));
}

/* A name that /etc/hosts of the private network gives an address of this
 * machine's loopback. */
constexpr const char *kOwnName = "printer.own.test";

TEST(PrintingRelayRun, InAPrivateNetworkWithAFarEnd)
{
    std::string out;
    int rc = testnet::rerun_in_far_network("PrintingRelay.*", std::string("echo '127.0.0.9 ") + kOwnName +
                                                                  "' >> /etc/hosts",
                                           "", &out);
    if (rc < 0)
        GTEST_SKIP() << "no private network namespace here: " << out;
    EXPECT_EQ(rc, 1) << out;
}

/* The relay's tests: inside the private network, printers on its far end. */
class PrintingRelay : public PrintingTest {
protected:
    void SetUp() override
    {
        if (!testnet::in_far_network())
            GTEST_SKIP() << "runs inside the private network that PrintingRelayRun makes";
        PrintingTest::SetUp();
    }
    void TearDown() override
    {
        if (testnet::in_far_network())
            PrintingTest::TearDown();
    }
    void bypass(uint32_t type, Bytes payload)
    {
        TavroDataBypass record = {payload.data(), static_cast<guint32>(payload.size()), type};
        tavro_data_bypass_process(&record, display_);
    }
    /* The guest's connectivity question (type 18). */
    void ask_connectivity(uint32_t request, const std::string &host, uint16_t port)
    {
        bypass(18, testhost::BodyWriter()
                       .u32(static_cast<uint32_t>(host.size()))
                       .u32(port)
                       .u32(request)
                       .bytes(host.data(), host.size())
                       .take());
    }
    /* Answers of type 19: request id -> result. */
    std::map<uint32_t, uint32_t> connectivity_answers()
    {
        std::map<uint32_t, uint32_t> out;
        for (auto &m : to_guest())
            if (m.type == 19 && m.payload.size() == 8)
                out[m.word(0)] = m.word(1);
        return out;
    }
};

const char *const kFar = testnet::kFarAddress;

/* A TCP listener on every address of this machine (IPv6 and IPv4) that
 * counts the connections that reached it without accepting them. */
struct OwnListener {
    int fd = -1;
    uint16_t port = 0;
    explicit OwnListener(uint16_t wanted = 0)
    {
        fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int off = 0, on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(wanted);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(fd);
            fd = -1;
        }
        port = ntohs(a.sin6_port);
    }
    ~OwnListener()
    {
        if (fd >= 0)
            close(fd);
    }
    int reached()
    {
        int n = 0;
        for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; n++)
            close(c);
        return n;
    }
};

/* Printer data and upload connects naming this machine, in every form and
 * on any port, reach no listener: the connect fails (status 8, connect
 * result 0) and nothing is sent; each destination is warned about once.
 * A printer on the far end, by address or by name, is still served. */
TEST_F(PrintingRelay, DestinationsOnThisMachineReachNoListener)
{
    OwnListener ipp(631), kestrad(7676), any;
    ASSERT_TRUE(ipp.fd >= 0 && kestrad.fd >= 0 && any.fd >= 0);
    Results results;
    gulong h = g_signal_connect(data_, "tavro-data-redir-printer-connect-result", G_CALLBACK(record_result), &results);
    const char *hosts[] = {"127.0.0.1", "127.1.2.3", "0.0.0.0", "[::1]", "::ffff:127.0.0.1", "localhost", kOwnName};
    const uint16_t ports[] = {ipp.port, kestrad.port, any.port};
    size_t warnings = 0;
    for (int round = 0; round < 2; round++) {
        uint32_t id = 500 + 100 * round;
        for (const char *host : hosts)
            for (uint16_t port : ports) {
                guest(1, testhost::printer_data_payload(id, host, port, text("@PJL secret")));
                redir_printer_v2_connect(redir_printer_v2_get(), host, port, id + 50);
                id++;
            }
        const size_t rows = std::size(hosts) * std::size(ports) * (round + 1);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(results.mu);
            return results.seen.size() == 2 * rows; /* both kinds report it */
        }, 10000ms)) << LogCapture::dump();
        ASSERT_TRUE(wait_until([&] { return LogCapture::count("redir-printer-unconnected") == 2 * rows; }, 10000ms));
        for (const char *host : hosts)
            EXPECT_EQ(net_item(host).status, REDIR_PRINTER_CONNECT_FAILED) << host;
        const size_t now = LogCapture::count("refused: the address is on this machine");
        if (round == 0)
            warnings = now;
        else
            EXPECT_EQ(now, warnings) << "a destination is warned about once";
    }
    {
        std::lock_guard<std::mutex> lock(results.mu);
        for (const std::string &r : results.seen)
            EXPECT_EQ(r.substr(r.find(':')), ":0") << r;
    }
    /* Every distinct destination address and port is named once. */
    EXPECT_GE(warnings, 5u * 3u);
    EXPECT_EQ(ipp.reached() + kestrad.reached() + any.reached(), 0);
    EXPECT_EQ(LogCapture::count("printer send partial data"), 0u);
    g_signal_handler_disconnect(data_, h);

    /* The far end, by its name: the job arrives byte for byte. */
    testhost::LoopbackPrinter printer(kFar);
    guest(1, testhost::printer_data_payload(900, testnet::kFarName, printer.port(), text("%!PS far")));
    guest(3, testhost::BodyWriter().u32(900).take());
    ASSERT_TRUE(printer.wait_closed(1, 5000ms)) << LogCapture::dump();
    Bytes got = printer.received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "%!PS far");
}

/* The connectivity question never connects to this machine: a listening
 * port there and a closed one answer alike, "unreachable"; the far end's
 * listening port answers 0 and its closed one 1. */
TEST_F(PrintingRelay, ConnectivityAnswersUnreachableForThisMachine)
{
    OwnListener own;
    uint16_t closed_port;
    {
        OwnListener gone;
        closed_port = gone.port;
    }
    testhost::LoopbackPrinter far(kFar);
    uint16_t far_closed;
    {
        testhost::LoopbackPrinter gone(kFar);
        far_closed = gone.port();
    }
    struct Row {
        uint32_t id;
        std::string host;
        uint16_t port;
        uint32_t answer;
    } rows[] = {
        {1, "127.0.0.1", own.port, 1}, {2, "127.0.0.1", closed_port, 1}, {3, "localhost", own.port, 1},
        {4, "[::1]", own.port, 1},     {5, "0.0.0.0", own.port, 1},      {6, kOwnName, own.port, 1},
        {7, kFar, far.port(), 0},      {8, kFar, far_closed, 1},         {9, testnet::kFarName, far.port(), 0},
    };
    for (const Row &r : rows)
        ask_connectivity(r.id, r.host, r.port);
    ASSERT_TRUE(wait_until([&] { return connectivity_answers().size() == std::size(rows); }, 15000ms))
        << LogCapture::dump();
    std::map<uint32_t, uint32_t> got = connectivity_answers();
    for (const Row &r : rows)
        EXPECT_EQ(got[r.id], r.answer) << r.host << ":" << r.port;
    EXPECT_EQ(own.reached(), 0);
    EXPECT_TRUE(wait_until([&] { return far.accepted() == 2; }, 5000ms));
}

/* A far listener whose backlog is full: connects to it stay pending (its
 * SYNs are dropped) until it closes. */
struct StuckListener {
    GSocket *full = nullptr, *first = nullptr;
    GSocketAddress *bound = nullptr;
    uint16_t port = 0;
    StuckListener()
    {
        full = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, NULL);
        GInetAddress *far = g_inet_address_new_from_string(kFar);
        GSocketAddress *any = g_inet_socket_address_new(far, 0);
        g_socket_bind(full, any, TRUE, NULL);
        g_socket_set_listen_backlog(full, 0);
        g_socket_listen(full, NULL);
        bound = g_socket_get_local_address(full, NULL);
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        first = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, NULL);
        g_socket_connect(first, bound, NULL, NULL);
        g_object_unref(any);
        g_object_unref(far);
    }
    void close_now() { g_clear_object(&full); }
    ~StuckListener()
    {
        g_clear_object(&first);
        g_clear_object(&bound);
        g_clear_object(&full);
    }
};

/* Questions past the session's bound are answered "unreachable" at once,
 * logged at the 1st, 2nd, 4th ... one; the ones in flight are answered
 * when their connect ends. */
TEST_F(PrintingRelay, ConnectivityQuestionsInFlightAreBounded)
{
    StuckListener stuck;
    constexpr uint32_t kAsked = 40, kBound = 32;
    for (uint32_t id = 1; id <= kAsked; id++)
        ask_connectivity(id, kFar, stuck.port);
    ASSERT_TRUE(wait_until([&] { return connectivity_answers().size() == kAsked - kBound; }, 5000ms));
    for (auto [id, answer] : connectivity_answers()) {
        EXPECT_GT(id, kBound);
        EXPECT_EQ(answer, 1u);
    }
    EXPECT_EQ(LogCapture::count("answered unreachable at once"), 4u); /* the 1st, 2nd, 4th and 8th */
    stuck.close_now();
    ASSERT_TRUE(wait_until([&] { return connectivity_answers().size() == kAsked; }, 30000ms));
    /* With room again, a question is asked for real. */
    testhost::LoopbackPrinter far(kFar);
    ask_connectivity(100, kFar, far.port());
    ASSERT_TRUE(wait_until([&] { return connectivity_answers().count(100) == 1; }, 15000ms));
    EXPECT_EQ(connectivity_answers()[100], 0u);
}

TEST_F(PrintingRelay, RelayFlushesQueuedDataAndClosesWhenDrained)
{
    testhost::LoopbackPrinter printer(kFar);
    uint16_t port = printer.port();
    /* Both pieces arrive before the connection is up; cut anywhere. */
    guest(1, testhost::printer_data_payload(21, kFar, port, text("%!PS-first ")), 7);
    guest(1, testhost::printer_data_payload(21, kFar, port, text("second")));
    guest(3, testhost::BodyWriter().u32(21).take());
    ASSERT_TRUE(printer.wait_closed(1, 5000ms)) << LogCapture::dump();
    Bytes got = printer.received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "%!PS-first second");
    ASSERT_TRUE(wait_until([&] { return net_item(kFar).status == REDIR_PRINTER_FINISHED; }, 5000ms));
    RedirNetPrinterItem item = net_item(kFar);
    EXPECT_EQ(item.connection_id, 21u);
    EXPECT_EQ(item.port, port);
    EXPECT_EQ(item.type, 4);
    EXPECT_TRUE(wait_until(
        [] { return LogCapture::contains("[connection=21] socket close by demand. need send: 17, real send: 17"); },
        5000ms));
}

TEST_F(PrintingRelay, PrinterAnswerReachesTheGuestInPieces)
{
    testhost::LoopbackPrinter printer(kFar);
    Bytes answer(5000);
    for (size_t i = 0; i < answer.size(); i++)
        answer[i] = static_cast<uint8_t>(i * 7);
    printer.answer(answer);
    guest(1, testhost::printer_data_payload(22, kFar, printer.port(), text("@PJL INFO STATUS")));
    auto answers = [&] {
        std::vector<ToGuest> out;
        for (auto &m : to_guest())
            if (m.type == 2)
                out.push_back(m);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return answers().size() == 3; }, 5000ms));
    Bytes joined;
    std::vector<size_t> sizes;
    for (auto &m : answers()) {
        EXPECT_EQ(testhost::get_u32(m.payload, 0), 22u);
        sizes.push_back(m.payload.size() - 4);
        joined.insert(joined.end(), m.payload.begin() + 4, m.payload.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2004, 2004, 992}));
    EXPECT_EQ(joined, answer);
}

TEST_F(PrintingRelay, ConnectResultsOfUploadConnections)
{
    Results results;
    gulong h = g_signal_connect(data_, "tavro-data-redir-printer-connect-result", G_CALLBACK(record_result), &results);
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(results.mu);
        return results.seen;
    };
    testhost::LoopbackPrinter printer(kFar);
    uint16_t closed_port;
    {
        testhost::LoopbackPrinter gone(kFar);
        closed_port = gone.port();
    }
    redir_printer_v2_connect(redir_printer_v2_get(), kFar, closed_port, 31);
    redir_printer_v2_connect(redir_printer_v2_get(), kFar, printer.port(), 32);
    ASSERT_TRUE(wait_until([&] { return seen().size() == 2; }, 5000ms));
    std::vector<std::string> first = seen();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"31:0", "32:1"}));
    /* A second connect of a known id answers at once with its state. */
    redir_printer_v2_connect(redir_printer_v2_get(), kFar, printer.port(), 32);
    redir_printer_v2_connect(redir_printer_v2_get(), kFar, closed_port, 31);
    ASSERT_TRUE(wait_until([&] { return seen().size() == 4; }, 5000ms));
    EXPECT_EQ(seen()[2], "32:1");
    EXPECT_EQ(seen()[3], "31:0");
    EXPECT_TRUE(wait_until([&] { return printer.accepted() == 1; }, 5000ms));
    g_signal_handler_disconnect(data_, h);
}

/* The relay's connection count, read on the main context. */
guint relay_connections()
{
    std::promise<guint> count;
    std::future<guint> got = count.get_future();
    /* Posted as the client's own threads post (their attaches are ordered
     * for ThreadSanitizer). */
    tavro_handoff_idle(
        NULL, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<std::promise<guint> *>(data)->set_value(redir_printer_v2_connection_count_for_testing());
            return G_SOURCE_REMOVE;
        },
        &count, NULL);
    return got.get();
}

/* 10,000 new ids whose printer cannot be reached: a failed connection
 * frees its buffers at once and makes room for new ones, the table never
 * passes its cap, and a reachable printer is still served afterwards. The
 * failed id drops the rest of its data instead of connecting again. */
TEST_F(PrintingRelay, RelayConnectionsStayUnderTheCap)
{
    uint16_t closed_port;
    {
        testhost::LoopbackPrinter gone(kFar);
        closed_port = gone.port();
    }
    const guint before = relay_connections();
    guint most = 0;
    for (uint32_t id = 1000; id < 11000; id++) {
        guest(1, testhost::printer_data_payload(id, kFar, closed_port, text("job")));
        if (id % 500 == 0)
            most = MAX(most, relay_connections());
    }
    ASSERT_TRUE(wait_until([] { return LogCapture::count("redir-printer-unconnected") > 0; }, 5000ms));
    testhost::LoopbackPrinter printer(kFar);
    ASSERT_TRUE(wait_until([&] {
        guest(1, testhost::printer_data_payload(20000, kFar, printer.port(), text("late")));
        return printer.accepted() == 1;
    }, 20000ms));
    guest(3, testhost::BodyWriter().u32(20000).take());
    ASSERT_TRUE(printer.wait_closed(1, 5000ms));
    most = MAX(most, relay_connections());
    EXPECT_LE(most, before + 256);
    EXPECT_LE(LogCapture::count("printer connections held, the most the relay may"), 1u);
    /* The failed id tried once only. */
    EXPECT_EQ(LogCapture::count(std::string("connecting to ") + kFar + ":" + std::to_string(closed_port)) -
                  LogCapture::count("redir-printer-unconnected"),
              0u);
}

/* Print data for a printer that does not take it is held up to its bound;
 * beyond it that connection fails and the rest of its data is dropped. */
TEST_F(PrintingRelay, DataWaitingForAPrinterIsBounded)
{
    redir_printer_v2_set_queue_limit_for_testing(100000);
    StuckListener stuck;
    const uint16_t port = stuck.port;
    const Bytes piece(60000, 'p');
    for (int i = 0; i < 4; i++)
        guest(1, testhost::printer_data_payload(60, kFar, port, piece));
    ASSERT_TRUE(wait_until([&] { return net_item(kFar).status == REDIR_PRINTER_SEND_FAILED; }, 5000ms));
    EXPECT_EQ(LogCapture::count("bytes of print data wait for the printer"), 1u);
    EXPECT_EQ(LogCapture::count(std::string("connecting to ") + kFar + ":" + std::to_string(port)), 1u);
    redir_printer_v2_set_queue_limit_for_testing(0);
}

/* Print data held for all connections together is bounded too: the
 * connection whose data would pass the total fails (status 11), the
 * others keep theirs, and a printer that takes its data is still served. */
TEST_F(PrintingRelay, DataWaitingForAllPrintersIsBounded)
{
    redir_printer_v2_set_total_limit_for_testing(250000);
    StuckListener stuck;
    const Bytes piece(40000, 'q');
    for (uint32_t id = 61; id <= 64; id++)
        for (int i = 0; i < 2; i++)
            guest(1, testhost::printer_data_payload(id, kFar, stuck.port, piece));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("the most the relay may hold: connection closed"); },
                           5000ms));
    EXPECT_EQ(LogCapture::count("wait for the printers of all connections"), 1u);
    EXPECT_TRUE(LogCapture::contains("[connection=64] 240000 bytes of print data wait for the printers of all"));
    testhost::LoopbackPrinter printer(kFar);
    const Bytes job(9000, 'j');
    guest(1, testhost::printer_data_payload(65, kFar, printer.port(), job));
    guest(3, testhost::BodyWriter().u32(65).take());
    ASSERT_TRUE(printer.wait_closed(1, 5000ms));
    EXPECT_TRUE(printer.received() == job);
    EXPECT_EQ(LogCapture::count("wait for the printers of all connections"), 1u);
    redir_printer_v2_set_total_limit_for_testing(0);
}

/* Bytes of the process's resident set (VmRSS). */
size_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
    return 0;
}

/* A printer answering a guest that has stopped reading: the relay stops
 * reading the printer once its answers wait (its window, or the data
 * channel full), holds no more than its window, and when the guest reads
 * again every byte arrives in order. TAVRO_TEST_PRINTER_ANSWER_MB sets the
 * answer's size (48 by default; 384 by hand). */
TEST_F(PrintingRelay, AnswersWaitForAGuestThatDoesNotRead)
{
    constexpr gint64 kWindow = 64 * 1024;
    redir_printer_v2_set_answer_bounds_for_testing(kWindow, 2 * kWindow);
    const char *mb = g_getenv("TAVRO_TEST_PRINTER_ANSWER_MB");
    const size_t size = static_cast<size_t>(mb ? atoi(mb) : 48) << 20;
    Bytes answer(size);
    uint32_t x = 77;
    for (uint8_t &b : answer) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    /* The guest stops reading its data channel until the gate opens (at
     * the latest when the test ends; the handler keeps the gate alive). */
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        void release()
        {
            {
                std::lock_guard<std::mutex> lock(mu);
                open = true;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    std::shared_ptr<void> reopen(nullptr, [&](void *) {
        gate->release();
        host_.on_message(nullptr);
    });
    testhost::Channel *const data_host = hc_.get();
    host_.on_message([gate, data_host](testhost::Channel &ch, const testhost::Message &) {
        if (&ch != data_host)
            return;
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    testhost::LoopbackPrinter printer(kFar);
    printer.answer(answer);
    const size_t rss_before = resident_bytes();
    guest(1, testhost::printer_data_payload(70, kFar, printer.port(), text("@PJL INFO")));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("reading the printer paused"); }, 20000ms))
        << "answered " << printer.answered();
    gint64 most = 0;
    for (int i = 0; i < 20; i++) {
        most = MAX(most, redir_printer_v2_answers_held_for_testing());
        std::this_thread::sleep_for(10ms);
    }
    const size_t answered = printer.answered();
    const size_t rss_paused = resident_bytes();
    EXPECT_LE(most, kWindow);
    EXPECT_LT(answered, size) << "the printer's answer was read while the guest did not read";
    std::printf("[ figures  ] answer %zu MiB: printer had sent %zu MiB when reading paused; RSS %+.1f MB\n",
                size >> 20, answered >> 20, (double(rss_paused) - double(rss_before)) / 1e6);
    gate->release();
    /* Everything arrives, in order (read as it comes, not again each time). */
    testhost::FrameReader reader(28, 12, 24);
    Bytes got;
    size_t seen = 0;
    ASSERT_TRUE(wait_until([&] {
        std::vector<testhost::Message> more = hc_->received_from(seen);
        seen += more.size();
        for (const auto &m : more)
            if (m.type == testhost::kMsgcVmcData)
                reader.feed(m.body, [&](uint32_t type, const Bytes &p) {
                    if (type == 2 && p.size() >= 4 && testhost::get_u32(p, 0) == 70)
                        got.insert(got.end(), p.begin() + 4, p.end());
                });
        return got.size() >= size;
    }, 120000ms)) << got.size();
    EXPECT_TRUE(got == answer);
    EXPECT_EQ(redir_printer_v2_answers_held_for_testing(), 0);
    redir_printer_v2_set_answer_bounds_for_testing(0, 0);
}

TEST_F(PrintingRelay, LargeJobArrivesByteExact)
{
    testhost::LoopbackPrinter printer(kFar);
    /* A few MB in 64 KiB messages (the benchmark sends the full size). */
    constexpr size_t kJob = 4 << 20, kPiece = 64 << 10;
    Bytes job(kJob);
    uint32_t x = 12345;
    for (uint8_t &b : job) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t off = 0; off < kJob; off += kPiece)
        guest(1, testhost::printer_data_payload(40, kFar, printer.port(),
                                                Bytes(job.begin() + off, job.begin() + off + kPiece)));
    guest(3, testhost::BodyWriter().u32(40).take());
    ASSERT_TRUE(printer.wait_closed(1, 30000ms));
    EXPECT_TRUE(printer.received() == job);
}

/* ---- network print sessions --------------------------------------------- */

TEST(PrintSessionSequence, UnwrappingTable)
{
    struct Case {
        const char *what;
        guint32 last, s;
        bool ok;
        guint32 out, last_after;
    } cases[] = {
        {"first", 0, 0, true, 0, 0},
        {"ahead", 5, 9, true, 9, 9},
        {"late within 1000", 900, 3, true, 3, 900},
        {"after 65,535 the counter wraps", 65535, 3, true, 65539, 65539},
        {"second wrap", 131070, 5, true, 131077, 131077},
        {"late after a wrap", 70000, 3964, true, 69500, 70000},
        {"no value within 999", 2000, 500, false, 0, 2000},
    };
    for (const Case &c : cases) {
        guint32 last = c.last, out = 0;
        EXPECT_EQ(cp_net_unwrap_sequence(c.s, &last, &out), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.what;
        }
        EXPECT_EQ(last, c.last_after) << c.what;
    }
}

TEST(PrintSessionMessages, AddressCodecAndLevelOnePaging)
{
    guint32 code = 0;
    ASSERT_TRUE(cp_net_encode_address("192.168.1.20", &code));
    EXPECT_EQ(code, 3194548475u);
    g_autofree char *back = cp_net_decode_address(code);
    EXPECT_STREQ(back, "192.168.1.20");
    EXPECT_FALSE(cp_net_encode_address("192.168.1", &code));
    EXPECT_FALSE(cp_net_encode_address("1.2.3.256", &code));
    ASSERT_TRUE(cp_net_encode_address("10.0.0.255", &code));
    g_autofree char *other = cp_net_decode_address(code);
    EXPECT_STRNE(other, "10.0.0.255") << "octet 255 is not representable";
    CpMsgHeader h;
    Bytes short_msg = testhost::cloud_printer_message(2, 204, 0, 0, text("{}"));
    EXPECT_FALSE(cp_msg_read(short_msg.data(), short_msg.size() - 1, &h, nullptr));
}

TEST_F(PrintingTest, LevelOnePagesAndLevelTwoLimit)
{
    std::string fits(2004, 'a'), over(2005, 'b');
    tavro_cloud_printer_data_msg_warpLv1(context_, 2, 102, fits.data(), fits.size());
    tavro_cloud_printer_data_msg_warpLv1(context_, 2, 102, over.data(), over.size());
    tavro_cloud_printer_data_msg_warpLv2(context_, 2, 208, fits.data(), 2003);
    tavro_cloud_printer_data_msg_warpLv2(context_, 2, 208, fits.data(), 2004);
    ASSERT_TRUE(wait_until([&] { return to_guest().size() == 4; }, 5000ms));
    auto m = to_guest();
    EXPECT_EQ(m[0].type, 38u);
    EXPECT_EQ(m[0].payload.size(), 2028u);
    for (int i : {1, 2}) {
        EXPECT_EQ(testhost::get_u32(m[i].payload, 8), 10u) << "page " << i;
        EXPECT_EQ(testhost::get_u32(m[i].payload, 12), static_cast<uint32_t>(i - 1));
        EXPECT_EQ(testhost::get_u32(m[i].payload, 16), 2029u);
    }
    EXPECT_EQ(testhost::get_u32(m[1].payload, 20), 2004u);
    EXPECT_EQ(testhost::get_u32(m[2].payload, 20), 25u);
    EXPECT_EQ(m[3].type, 39u);
    EXPECT_EQ(m[3].payload.size(), 2027u);
    EXPECT_TRUE(LogCapture::contains("tavro_cloud_printer_data_msg_warpLv2 data size 2004, msg size 2028, over limit"));
}

TEST_F(PrintingRelay, OutOfOrderPrintDataReachesThePrinterInOrder)
{
    testhost::LoopbackPrinter printer(kFar);
    std::string port = std::to_string(printer.port());
    control(204, R"({"data":{"ip":"10.213.0.1","port":")" + port + R"(","connId":"3"}})");
    ASSERT_TRUE(wait_until([&] { return !cp_sent(205).empty(); }, 5000ms));
    EXPECT_EQ(cp_sent(205)[0], R"({"type":2,"ip":"10.213.0.1","port":")" + port + R"(","connected":1,"connId":3})");
    print_data(kFar, 3, 0, "zero ");
    print_data(kFar, 3, 2, "two");
    print_data(kFar, 3, 1, "one ");
    ASSERT_TRUE(wait_until([&] { return printer.received_size() == 12; }, 5000ms));
    Bytes got = printer.received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "zero one two");
    /* A connect for the connected id only repeats the result. */
    control(204, R"({"data":{"ip":"10.213.0.1","port":")" + port + R"(","connId":"3"}})");
    ASSERT_TRUE(wait_until([&] { return cp_sent(205).size() == 2; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("already connected"));
    /* Finish: drained, the printer closed, the print result goes back. */
    control(207, R"({"data":{"ip":"10.213.0.1","port":")" + port + R"(","connId":"3"}})");
    ASSERT_TRUE(wait_until([&] { return !cp_sent(212).empty(); }, 5000ms));
    EXPECT_EQ(cp_sent(212)[0], R"({"host":"10.213.0.1","connId":3,"noError":1})");
    EXPECT_TRUE(printer.wait_closed(1, 5000ms));
    ASSERT_TRUE(wait_until([] { return event_contains("\\t1027000,"); }, 5000ms));
    EXPECT_TRUE(event_contains("打印任务已提交，请前往打印机领取文件。"));
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("[connection=3] cp_net_printer_v2_data_thread end"); }, 5000ms));
}

TEST_F(PrintingRelay, MissingSequenceStallsUntilTheTimeout)
{
    cp_net_printer_set_tick_for_testing(1);
    testhost::LoopbackPrinter printer(kFar);
    std::string port = std::to_string(printer.port());
    control(204, R"({"data":{"ip":"10.213.0.1","port":")" + port + R"(","connId":"4"}})");
    ASSERT_TRUE(wait_until([&] { return cp_net_printer_connection_state(context_, 4) == 1 && !cp_sent(205).empty(); }, 5000ms));
    print_data(kFar, 4, 0, "A");
    print_data(kFar, 4, 2, "C");
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[connection=4] waitPacketCount > 180, timeout 3 min, CNP_STOP"); }, 10000ms));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[connection=4] cp_net_printer_v2_data_thread end"); }, 10000ms));
    EXPECT_TRUE(LogCapture::contains("Packet order error: [ExpectedId] 1 [CurrentId] 2"));
    ASSERT_TRUE(wait_until([] {
        return event_contains("1026000：“客户端”没有接收到完整的打印数据，请点击“工具”-“报障”上报故障。");
    }, 5000ms));
    ASSERT_TRUE(printer.wait_closed(1, 5000ms));
    Bytes got = printer.received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "A");
}

TEST_F(PrintingTest, TestPrinterConsumesDataAndFinishesAtOnce)
{
    control(204, R"({"data":{"ip":"127.0.0.1","port":"9100","connId":"5"}})");
    ASSERT_TRUE(wait_until([&] { return !cp_sent(205).empty(); }, 5000ms));
    EXPECT_EQ(cp_sent(205)[0], R"({"type":2,"ip":"127.0.0.1","port":"9100","connected":1,"connId":5})");
    print_data("127.0.0.1", 5, 0, "discarded");
    control(207, R"({"data":{"ip":"127.0.0.1","port":"9100","connId":"5"}})");
    ASSERT_TRUE(wait_until([&] { return !cp_sent(212).empty(); }, 5000ms));
    EXPECT_EQ(cp_sent(212)[0], R"({"host":"127.0.0.1","connId":5,"noError":1})");
    ASSERT_TRUE(wait_until([] { return event_contains("\\t1022002,"); }, 5000ms));
    /* Unknown connections and short messages are dropped with a log. */
    control(207, R"({"data":{"ip":"127.0.0.1","port":"9100","connId":"77"}})");
    control(204, R"({"data":{"ip":"127.0.0.1","port":"9100"}})");
    control(204, R"({"data":{"connId":"1"}})");
    Bytes cut = cp_json(204, "{}");
    cp_net_printer_connection_control(context_, cut.data(), cut.size() - 1);
    print_data("127.0.0.1", 78, 0, "x");
    EXPECT_TRUE(LogCapture::contains("conn not found 127.0.0.1:9100 77"));
    EXPECT_TRUE(LogCapture::contains("net printer no connId"));
    EXPECT_TRUE(LogCapture::contains("net printer no ip port"));
    EXPECT_TRUE(LogCapture::contains("shorter than its header says, dropped"));
    EXPECT_TRUE(LogCapture::contains("host:127.0.0.1 connId:78 not exist."));
}

/* The cloud printer's test mode, from config.ini: nothing until the guest
 * says its test printer exists, then test prints at the interval; after
 * "times_to_reconnect" finished test jobs the library stops the context. */
TEST_F(PrintingTest, TestModeAsksForPrintsOnceCreatedAndStopsAfterItsJobs)
{
    g_autofree char *path = tavro_config_table_settings_path();
    g_autofree char *dir = g_path_get_dirname(path);
    ASSERT_EQ(g_mkdir_with_parents(dir, 0700), 0);
    cp_test_mode_start(context_);
    EXPECT_TRUE(LogCapture::contains("[Test mode] cloud print run in normal mode"));
    ASSERT_TRUE(g_file_set_contents(
        path, "[cloudprinter]\ntest_mode=1\ninterval_time_sec=2\ntimes_to_reconnect=2\nrand_mode=x\n", -1, NULL));
    tavro_session_set_time_scale_for_testing(0.01); /* 5 s waits become 50 ms, 2 s 20 ms */
    cp_test_mode_start(context_);
    cp_test_mode_start(context_); /* once per context */
    EXPECT_TRUE(LogCapture::contains("[Test mode][cp_get_test_mode_from_config] interval_time_sec: 2"));
    EXPECT_FALSE(LogCapture::contains("rand_mode:")) << "a value that is no number counts as absent";
    ASSERT_TRUE(wait_until(
        [] {
            const std::string log = LogCapture::dump(), line = "[Test mode] dont RecvCreatedMsg";
            size_t first = log.find(line);
            return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
        },
        5000ms));
    EXPECT_TRUE(cp_sent(122).empty());

    Bytes created = cp_json(121, "{}");
    tavro_cloud_printer_recv_lv1(created.data(), static_cast<guint32>(created.size()), context_);
    ASSERT_TRUE(wait_until([&] { return cp_sent(122).size() >= 2; }, 5000ms));
    EXPECT_EQ(cp_sent(122)[0], R"({"print":1})");
    EXPECT_GE(cp_test_mode_jobs(context_, false), 2);

    for (const char *id : {"5", "6"}) {
        control(204, std::string(R"({"data":{"ip":"127.0.0.1","port":"9100","connId":")") + id + R"("}})");
        control(207, std::string(R"({"data":{"ip":"127.0.0.1","port":"9100","connId":")") + id + R"("}})");
    }
    EXPECT_EQ(cp_test_mode_jobs(context_, true), 2);
    EXPECT_TRUE(LogCapture::contains("[Test mode] finished num equal times_to_reconnect, ready to stop connect"));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[tavro] tavro_js_api_call call stop"); }, 5000ms));

    cp_test_mode_stop(context_);
    EXPECT_EQ(cp_test_mode_jobs(context_, false), 0) << "the record went with its thread";
    tavro_session_set_time_scale_for_testing(1.0);
    g_unlink(path);
}

TEST_F(PrintingTest, NoticesOutsideListMode)
{
    struct Case {
        int code;
        const char *text;
        const char *shown; /* NULL: nothing */
    } cases[] = {
        {1021005, "NET_PRINTER_CONNECT_FAILED", NULL},
        {1025007, "x", "1025007：连接失败，请联系管理员检查打印机是否在线，IP、端口是否正确填写。"},
        {1023003, "x", "打印机状态异常，请检测打印机状态并刷新打印机列表进行尝试。"},
        {1029999, "x", NULL},
        {1029998, R"({"content":"自定义内容"})", "自定义内容"},
    };
    for (const Case &c : cases)
        cp_net_error_notice(context_, c.code, c.text);
    ASSERT_TRUE(wait_until([] { return event_contains("自定义内容"); }, 5000ms));
    for (const Case &c : cases) {
        /* The popup's text inside the event: "id":<tab><code>, escaped. */
        std::string id = "\\t" + std::to_string(c.code) + ",";
        EXPECT_EQ(event_contains(id), c.shown != NULL) << c.code;
        if (c.shown) {
            EXPECT_TRUE(event_contains(c.shown)) << c.code;
        }
    }
    EXPECT_TRUE(event_contains("云打印通知"));
}

TEST_F(PrintingTest, DisconnectThreadWithTimeoutZero)
{
    context_->net_printer_list = 1;
    cp_net_printer_context_get(context_);
    cp_net_disconnect_thread_start(context_);
    cp_net_disconnect_thread_start(context_);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[tavro] tavro_disconnect state"); }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] disconnectTimeout 0 mins. "));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] Maximum connection time reached (1 sec)"));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] Has notified agent pipe thread to stop"));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] connUnFinished=0"));
    EXPECT_TRUE(LogCapture::contains(R"([disconnect_tavro_thread] ClientStatusData {"status":0})"));
    ASSERT_TRUE(wait_until([&] { return !cp_sent(208).empty(); }, 5000ms));
    EXPECT_EQ(cp_sent(208)[0], R"({"status":0})");
}

TEST(PrintSessionJobIni, OnlyExistingRegularFilesAreRewritten)
{
    char tmpl[] = "/tmp/tavro-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string job = dir + "/job.ini", target = dir + "/target.ini", link = dir + "/link.ini";
    const std::string body = "[config]\nprogress={\"cpsrvJobFin\":\"\",\"other\":\"x\"}\n";
    std::ofstream(job) << body;
    std::ofstream(target) << body;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char *what;
        std::string path;
        gboolean written;
    } cases[] = {
        {"regular file", job, TRUE},
        {"symbolic link", link, FALSE},
        {"missing file", dir + "/none.ini", FALSE},
        {"directory", dir, FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cp_net_job_progress_write(c.path.c_str(), "cpsrvJobFin", "msg"), c.written) << c.what;
    std::stringstream written, untouched;
    written << std::ifstream(job).rdbuf();
    untouched << std::ifstream(target).rdbuf();
    EXPECT_NE(written.str().find("\"cpsrvJobFin\":\"2"), std::string::npos) << written.str();
    EXPECT_NE(written.str().find("popUpMsg=msg"), std::string::npos);
    EXPECT_EQ(untouched.str(), body);
    EXPECT_FALSE(g_file_test((dir + "/none.ini").c_str(), G_FILE_TEST_EXISTS));
    /* A stage the progress object lacks is reported and left out. */
    EXPECT_FALSE(cp_net_job_progress_write(job.c_str(), "cpsrvRecvJobStart", NULL));
    for (const std::string &p : {job, target, link})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

} // namespace
} // namespace tavro::test
