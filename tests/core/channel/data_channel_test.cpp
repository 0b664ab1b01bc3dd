/* Port, data and unreliable channels against the loopback host: the port
 * messages, data-channel reassembly through the real read path, big data,
 * data-proxy control, the senders and the module budget; the unreliable
 * channel's datagrams over a real UDP connection. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "channel-fixture.h"
#include "tavro-data-channel.h"
#include "tavro-data-proxy.h"
#include "tavro-mainloop.h"
#include "tavro-test-host-agent.h"
#include "tavro-udp-connection.h"
#include "tavro-unreliable-channel.h"

namespace tavro::test {
namespace {

using testhost::data_message;
using testhost::FrameReader;
using testhost::port_init_body;
using testhost::send_port_stream;

struct Seen {
    uint32_t type;
    Bytes payload;
};

struct Recorder {
    std::mutex mu;
    std::vector<Seen> bypass;
    std::vector<std::string> custom;
    int connected = 0;
    std::vector<int> events;
};

void on_bypass(TavroChannel *, gpointer record, gpointer data)
{
    auto *r = static_cast<TavroDataBypass *>(record);
    auto *rec = static_cast<Recorder *>(data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->bypass.push_back({r->type, Bytes(r->payload, r->payload + r->size)});
}

void on_custom(TavroChannel *, const char *text, gpointer data)
{
    auto *rec = static_cast<Recorder *>(data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->custom.emplace_back(text);
}

void on_connected(TavroChannel *, gpointer data)
{
    auto *rec = static_cast<Recorder *>(data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->connected++;
}

void on_event(TavroChannel *, int event, gpointer data)
{
    auto *rec = static_cast<Recorder *>(data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->events.push_back(event);
}

Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

class DataChannelTest : public ChannelTest {
protected:
    // Handlers first, then the connection, so the first signals are caught. The port init with
    // opened true is what brings "data-connected"; waiting for it means that a test starts with
    // the port open and one event, 0, already in rec_.
    void SetUp() override
    {
        ChannelTest::SetUp();
        on_loop([&] {
            data_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_DATA, 0);
            ASSERT_NE(data_, nullptr);
            g_object_ref(data_);
            g_signal_connect(data_, "tavro-data-bypass", G_CALLBACK(on_bypass), &rec_);
            g_signal_connect(data_, "data-vdagent-custom", G_CALLBACK(on_custom), &rec_);
            g_signal_connect(data_, "data-connected", G_CALLBACK(on_connected), &rec_);
            g_signal_connect(data_, "port-event", G_CALLBACK(on_event), &rec_);
            tavro_channel_connect(data_);
        });
        channels_.push_back(data_);
        hc_ = linked(data_, TAVRO_CHANNEL_TYPE_DATA, 0);
        ASSERT_TRUE(hc_);
        ASSERT_TRUE(hc_->send(testhost::kMsgPortInit, port_init_body("org.tavro-space.data.0", true)));
        ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 5000ms));
    }

    int connected()
    {
        std::lock_guard<std::mutex> lock(rec_.mu);
        return rec_.connected;
    }
    std::vector<Seen> bypass()
    {
        std::lock_guard<std::mutex> lock(rec_.mu);
        return rec_.bypass;
    }
    std::vector<std::string> custom()
    {
        std::lock_guard<std::mutex> lock(rec_.mu);
        return rec_.custom;
    }
    /* Data messages the host received so far, in order. */
    std::vector<Seen> sent_to_guest()
    {
        // Decodes the host's whole record anew on each call, with a fresh reader, so indexes stay
        // the same from call to call: entry 0 is the first data message the client sent. Other
        // message types, such as the sensor message 105, are left out.
        std::vector<Seen> out;
        FrameReader reader(28, 12, 24);
        for (const auto &m : hc_->received())
            if (m.type == testhost::kMsgcVmcData)
                reader.feed(m.body, [&](uint32_t type, const Bytes &p) { out.push_back({type, p}); });
        return out;
    }
    TavroDataChannel *dc() { return TAVRO_DATA_CHANNEL(data_); }

    TavroChannel *data_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
    Recorder rec_;
};

TEST_F(DataChannelTest, InitOpensThePortNamesItAndConnects)
{
    g_autofree char *name = NULL;
    gboolean opened = FALSE;
    g_object_get(data_, "port-name", &name, "port-opened", &opened, NULL);
    EXPECT_STREQ(name, "org.tavro-space.data.0");
    EXPECT_TRUE(opened);
    /* A second init is refused; event 2 keeps the flag, 1 closes. */
    ASSERT_TRUE(hc_->send(testhost::kMsgPortInit, port_init_body("other", false)));
    ASSERT_TRUE(hc_->send(testhost::kMsgPortEvent, {2}));
    ASSERT_TRUE(hc_->send(testhost::kMsgPortEvent, {1}));
    // Three events are expected: 0 from the init in SetUp, then 2 and 1. The refused init adds
    // none, and since it was sent first, it has been handled by the time the third event is in.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(rec_.mu);
        return rec_.events.size() >= 3;
    }, 5000ms));
    // g_object_get hands out a new string each time, so the first one is freed before the pointer
    // is overwritten.
    g_clear_pointer(&name, g_free);
    g_object_get(data_, "port-name", &name, "port-opened", &opened, NULL);
    EXPECT_STREQ(name, "org.tavro-space.data.0");
    EXPECT_FALSE(opened);
    std::lock_guard<std::mutex> lock(rec_.mu);
    EXPECT_EQ(rec_.events, (std::vector<int>{0, 2, 1}));
}

// Types 13 and 50 are sent but not expected, which leaves four of the six; type 31 has no payload
// and still has to arrive. The stream goes out three times, so 12 messages are wanted and entry i
// is compared with want[i % 4]. The wait accepts 12 or more, and the exact count after it shows
// that 13 and 50 did not come through.
TEST_F(DataChannelTest, MessagesSplitAnywhereAndBatchedReachTheDispatcher)
{
    Bytes stream;
    std::vector<std::pair<uint32_t, std::string>> want;
    for (auto [type, text] : std::vector<std::pair<uint32_t, std::string>>{
             {12, "smb request"}, {13, "dropped"}, {16, std::string(8, 'x')}, {31, ""}, {50, "ack"}, {99, "late"}}) {
        Bytes m = data_message(type, text_bytes(text));
        stream.insert(stream.end(), m.begin(), m.end());
        if (type != 13 && type != 50)
            want.emplace_back(type, text);
    }
    /* Byte by byte, then every message in one server message, then in
     * pieces of 10 bytes (headers cut 10/10/8). */
    for (size_t piece : {size_t{1}, size_t{0}, size_t{10}})
        ASSERT_TRUE(send_port_stream(*hc_, stream, piece));
    ASSERT_TRUE(wait_until([&] { return bypass().size() >= 3 * want.size(); }, 10000ms));
    auto got = bypass();
    ASSERT_EQ(got.size(), 3 * want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].type, want[i % want.size()].first) << i;
        EXPECT_EQ(std::string(got[i].payload.begin(), got[i].payload.end()), want[i % want.size()].second) << i;
    }
}

TEST_F(DataChannelTest, BigDataArrivesAsOneCustomText)
{
    std::string text = R"({"type":11,"data":{"version":101230000}})";
    // The text has 40 bytes, so (40 + 6) / 7 = 6 pieces: five of 7 bytes and a last one of 5. Each
    // piece starts with five words: 3 in all of them, the total size, the number of pieces, its
    // own number counted from 1, and its length.
    for (size_t i = 0, n = 0; i < text.size(); i += 7, n++) {
        std::string part = text.substr(i, 7);
        testhost::BodyWriter w;
        w.u32(3).u32(static_cast<uint32_t>(text.size())).u32(static_cast<uint32_t>((text.size() + 6) / 7));
        w.u32(static_cast<uint32_t>(n + 1)).u32(static_cast<uint32_t>(part.size())).bytes(part.data(), part.size());
        ASSERT_TRUE(send_port_stream(*hc_, data_message(41, w.take()), 5));
    }
    ASSERT_TRUE(wait_until([&] { return custom().size() == 1; }, 5000ms));
    EXPECT_EQ(custom()[0], text);
    /* A piece that claims more bytes than it carries is refused. */
    testhost::BodyWriter w;
    // Claims 100 bytes and carries 3. As piece 1 of 1 it has no others to wait for, so custom()
    // staying at one entry shows that it was dropped.
    w.u32(4).u32(100).u32(1).u32(1).u32(100).bytes("abc", 3);
    ASSERT_TRUE(send_port_stream(*hc_, data_message(41, w.take()), 0));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("shorter than its header says"); }, 5000ms));
    EXPECT_EQ(custom().size(), 1u);
}

// Eight words, 32 bytes, then the data, whose length is the eighth word. Those 32 bytes are the
// least a control record may have, which is why 31 are refused below.
Bytes proxy_record(uint32_t id, uint32_t op, uint32_t protocol, uint32_t address, uint32_t port,
                   const std::string &data = {})
{
    testhost::BodyWriter w;
    w.u32(id).u32(op).u32(protocol).u32(address).u32(port).u32(0).u32(0).u32(static_cast<uint32_t>(data.size()));
    w.bytes(data.data(), data.size());
    return w.take();
}

struct ProxyCalls {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const char *what, TavroDataProxyConn *c)
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(std::string(what) + " " + c->key);
    }
};
// Global because the entries of kRecordingOps are lambdas without captures, the kind that converts
// to a plain function pointer.
ProxyCalls proxy_calls;
// Takes the place of the socket work: each operation notes its name and the connection's key, so
// the test can check which operations the control records lead to and in what order.
const TavroDataProxyOps kRecordingOps = {
    [](TavroDataProxyConn *c) { proxy_calls.add("tcp-listen", c); },
    [](TavroDataProxyConn *c) { proxy_calls.add("udp-listen", c); },
    [](TavroDataProxyConn *c) { proxy_calls.add("tcp-connect", c); },
    [](TavroDataProxyConn *c) { proxy_calls.add("udp-open", c); },
    [](TavroDataProxyConn *c, const guint8 *, guint32) { proxy_calls.add("tcp-push", c); },
    [](TavroDataProxyConn *c, const guint8 *, guint32) { proxy_calls.add("udp-push", c); },
    [](TavroDataProxyConn *c) { proxy_calls.add("tcp-close", c); },
    [](TavroDataProxyConn *c) { proxy_calls.add("udp-close", c); },
};

TEST_F(DataChannelTest, ProxyControlKeepsTheTableAndAcknowledgesStops)
{
    tavro_data_proxy_set_ops(&kRecordingOps);
    {
        std::lock_guard<std::mutex> lock(proxy_calls.mu);
        proxy_calls.calls.clear();
    }
    // Reads the state while holding the session's proxy lock, so the entry cannot be changed under
    // it by code that takes the same lock. Gives -1 when there is no entry.
    auto find = [&](uint32_t id, uint32_t address, uint32_t port, uint32_t protocol) {
        tavro_session_proxy_lock(session_);
        auto *c = static_cast<TavroDataProxyConn *>(
            tavro_session_proxy_table_find(session_, id, 0, address, port, protocol));
        int state = c ? c->state : -1;
        tavro_session_proxy_unlock(session_);
        return state;
    };
    ASSERT_TRUE(send_port_stream(*hc_, data_message(49, proxy_record(80003, 0, 1, 0x7F000001, 8080)), 0));
    ASSERT_TRUE(send_port_stream(*hc_, data_message(49, proxy_record(80005, 1, 2, 0x7F000001, 53, "dns?")), 0));
    // The UDP record was sent second, so once it is in the table the TCP one has been handled too
    // and needs no wait.
    ASSERT_TRUE(wait_until([&] { return find(80005, 0x7F000001, 53, 2) == TAVRO_PROXY_STATE_INIT; }, 5000ms));
    // Found with address and port 0, because a TCP key is the id alone.
    EXPECT_EQ(find(80003, 0, 0, 1), TAVRO_PROXY_STATE_LISTENING);
    /* Stop of the listening TCP record: a type-50 acknowledgement, a close. */
    ASSERT_TRUE(send_port_stream(*hc_, data_message(52, proxy_record(80003, 2, 1, 0x7F000001, 8080)), 0));
    ASSERT_TRUE(wait_until([&] { return !sent_to_guest().empty(); }, 5000ms));
    Seen ack = sent_to_guest()[0];
    EXPECT_EQ(ack.type, 50u);
    ASSERT_EQ(ack.payload.size(), 32u);
    EXPECT_EQ(testhost::get_u32(ack.payload, 0), 80003u);
    EXPECT_EQ(testhost::get_u32(ack.payload, 4), 3u);
    EXPECT_EQ(testhost::get_u32(ack.payload, 12), 0x7F000001u);
    EXPECT_EQ(testhost::get_u32(ack.payload, 16), 8080u);
    /* Stop of an unknown connection only logs; a short record is refused;
     * an unknown protocol makes no key. */
    ASSERT_TRUE(send_port_stream(*hc_, data_message(49, proxy_record(1, 2, 1, 0, 0)), 0));
    ASSERT_TRUE(send_port_stream(*hc_, data_message(49, Bytes(31, 0)), 0));
    ASSERT_TRUE(send_port_stream(*hc_, data_message(51, proxy_record(9, 0, 3, 0, 0)), 0));
    // The three records are handled in order, so the log line of the last one means that the other
    // two have been dealt with.
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[data-proyx] unknow protocol: 3"); }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("stop listen connection_id: 1 is Not_found"));
    EXPECT_TRUE(LogCapture::contains("control record of 31 bytes is shorter than 32"));
    std::lock_guard<std::mutex> lock(proxy_calls.mu);
    // The UDP key holds the address in decimal: 0x7F000001 is 2130706433. The data "dns?" in the
    // opening record makes the push that follows the open. The three records sent after the
    // acknowledged stop add no call.
    EXPECT_EQ(proxy_calls.calls, (std::vector<std::string>{"tcp-listen 80003", "udp-open 80005_0_2130706433:53",
                                                           "udp-push 80005_0_2130706433:53", "tcp-close 80003"}));
    tavro_data_proxy_set_ops(NULL);
}

// The printer sender puts its last argument, 77, in front of the data as a four-byte word, and its
// message is type 2. A NULL pointer with length 0 is accepted and sends an empty message. The
// sensor sender differs: it returns the byte count, not 1, and sends message 105, with five bytes
// before the data and no data-message header.
TEST_F(DataChannelTest, SendersFrameTheirMessages)
{
    EXPECT_EQ(tavro_send_data_to_vm(dc(), "hello", 5, 57), 1);
    EXPECT_EQ(tavro_send_printer_data_to_vm(dc(), "PJL", 3, 77), 1);
    EXPECT_EQ(tavro_send_data_to_vm(dc(), NULL, 0, 31), 1);
    ASSERT_TRUE(wait_until([&] { return sent_to_guest().size() == 3; }, 5000ms));
    auto got = sent_to_guest();
    EXPECT_EQ(got[0].type, 57u);
    EXPECT_EQ(got[0].payload, text_bytes("hello"));
    EXPECT_EQ(got[1].type, 2u);
    EXPECT_EQ(got[1].payload, (Bytes{77, 0, 0, 0, 'P', 'J', 'L'}));
    EXPECT_EQ(got[2].type, 31u);
    EXPECT_TRUE(got[2].payload.empty());
    /* The header's chunk size is the payload size plus 20. */
    auto raw = hc_->received();
    EXPECT_EQ(testhost::get_u32(raw[0].body, 4), 25u);

    EXPECT_EQ(tavro_data_send_sensor_data(dc(), "xyz", 3), 3);
    testhost::Message sensor;
    ASSERT_TRUE(hc_->wait_for_type(105, 5000ms, &sensor));
    EXPECT_EQ(sensor.body, (Bytes{105, 0, 0, 0, 0, 'x', 'y', 'z'}));
}

// 1500 bytes counted against a budget of 1000 hold the call until the counter is cleared. It runs
// in a thread of its own because it blocks, and result stays -1 until it returns. The clear is run
// by hand, so the test does not depend on a timer's period. After it the message goes out whole,
// although it is larger than the budget.
TEST_F(DataChannelTest, ModuleBudgetHoldsASendUntilTheClear)
{
    tavro_tavro_data_channel_set_speed_limit_with_type(dc(), 4, 1000);
    std::string piece(1500, 'f');
    std::atomic<int> result{-1};
    std::thread sender(
        [&] { result = tavro_safe_send_data_to_vm_with_type(dc(), piece.data(), static_cast<int>(piece.size()), 34, 4); });
    /* Held: the module's counter is over its budget. */
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("max speed: 1000, current speed: 1500"); }, 5000ms));
    EXPECT_EQ(result.load(), -1);
    tavro_data_channel_run_clear_timer(dc());
    sender.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_TRUE(wait_until([&] { return sent_to_guest().size() == 1; }, 5000ms));
    EXPECT_EQ(sent_to_guest()[0].payload.size(), 1500u);
    EXPECT_EQ(tavro_safe_send_data_to_vm_with_type(dc(), "x", 1, 34, 6), 0) << "module past 5";
}

// A safe send may be held, as the budget test shows, and on the loop thread that wait would stop
// the loop itself. The call is refused there with 0, while the same call from the test thread
// returns 1.
TEST_F(DataChannelTest, SafeSendRefusesTheLoopThread)
{
    int sent = -1;
    on_loop([&] { sent = tavro_safe_send_data_to_vm(dc(), "x", 1, 12); });
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(LogCapture::contains("called on the session loop thread, refused"));
    EXPECT_EQ(tavro_safe_send_data_to_vm(dc(), "x", 1, 12), 1);
}

// The printer data is three words and 8 bytes, 20 in all; the printer end has 2 of the 4 bytes it
// needs. The messages are handled in order, so waiting for the second refusal covers the first.
TEST_F(DataChannelTest, ShortPrinterMessagesAreRefused)
{
    testhost::BodyWriter w;
    w.u32(50).u32(9100).u32(7).bytes("10.0.0.1", 8);
    ASSERT_TRUE(send_port_stream(*hc_, data_message(1, w.take()), 0));
    ASSERT_TRUE(send_port_stream(*hc_, data_message(3, Bytes{1, 2}), 0));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("printer end of 2 bytes is shorter than 4"); }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("printer data of 20 bytes is shorter than its header"));
}

/* ---- unreliable channel ------------------------------------------------ */

struct UdpPeer {
    int fd = -1;
    uint16_t port = 0;
    UdpPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the system picks a free port, which getsockname then reads back
        // for the client to send to.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd); }
    // Takes one datagram. An empty result stands for a timeout or an error. The buffer is larger
    // than a UDP payload can be, so nothing is cut off.
    Bytes receive(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        Bytes b(65536);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

TavroUdpConnection *g_udp; /* loop thread */

// The sender hook has no user data argument, so the connection comes from g_udp. Gives 0 when
// there is none.
int send_over_test_udp(TavroSession *, int kind, const void *data, size_t length)
{
    return g_udp ? tavro_udp_connection_send(g_udp, kind, data, length) : 0;
}

// Sends once without a sender and once with one. Both count as sent bytes, 4 + 11 = 15, though
// just the second reaches the peer. The datagram is a 20-byte header, with the kind at offset 8,
// and then the message unchanged.
TEST_F(ChannelTest, UnreliableMessagesTravelAsDatagramsOverTheUdpConnection)
{
    UdpPeer peer;
    TavroChannel *ch = nullptr;
    on_loop([&] {
        ch = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_UNRELIABLE, 0);
        g_udp = tavro_udp_connection_new();
        tavro_udp_connection_set_session(g_udp, session_);
        tavro_udp_connection_open_host(tavro_session_get_mainloop(session_), g_udp, "127.0.0.1", peer.port);
    });
    ASSERT_NE(ch, nullptr);
    channels_.push_back(ch);
    TavroUnreliableChannel *u = TAVRO_UNRELIABLE_CHANNEL(ch);

    /* Without a sender the datagram is dropped with a log. */
    tavro_unreliable_send_msg(u, "lost", 4);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("no UDP connection, 4 bytes dropped"); }, 5000ms));

    tavro_unreliable_channel_set_udp_sender(send_over_test_udp);
    tavro_unreliable_send_msg(u, "guest bytes", 11);
    Bytes d = peer.receive(5000);
    ASSERT_EQ(d.size(), 20u + 11u);
    EXPECT_EQ(testhost::get_u32(d, 8), 1u) << "datagram kind 1";
    EXPECT_EQ(std::string(d.begin() + 20, d.end()), "guest bytes");
    EXPECT_EQ(tavro_unreliable_channel_get_bytes_sent(u), 15u);

    /* Port event 1 then 0 leaves a fresh, live cancellable. */
    g_signal_emit_by_name(ch, "port-event", 0);
    g_signal_emit_by_name(ch, "port-event", 1);
    EXPECT_FALSE(tavro_unreliable_channel_is_live(u));
    g_signal_emit_by_name(ch, "port-event", 0);
    EXPECT_TRUE(tavro_unreliable_channel_is_live(u));

    // The sender is removed first, so later messages are not handed to a connection that is being
    // destroyed. g_udp is cleared in the same loop callback as the destroy, after which
    // send_over_test_udp gives 0.
    tavro_unreliable_channel_set_udp_sender(nullptr);
    on_loop([&] {
        tavro_udp_connection_destroy(g_udp);
        g_udp = nullptr;
    });
}

// 2 is also the answer for NULL and for a name that differs in case, so "MJPEG" in capitals is
// treated like "h264".
TEST(PortChannel, VideoCodeTypeIsCaseSensitive)
{
    EXPECT_EQ(tavro_port_get_video_code_type("h264"), 2);
    EXPECT_EQ(tavro_port_get_video_code_type("mjpeg"), 3);
    EXPECT_EQ(tavro_port_get_video_code_type("MJPEG"), 2);
    EXPECT_EQ(tavro_port_get_video_code_type(NULL), 2);
}

// Ids start at 80003 in a new session and go up by 2. A UDP key joins the id, the second argument,
// the address in decimal (0x08080808 is 134744072) and the port; a TCP key is the id alone, so its
// other arguments leave no trace. Protocol 3 makes no key, so the lookup finds nothing.
TEST_F(ChannelTest, ProxyIdsAndKeys)
{
    EXPECT_EQ(tavro_session_new_proxy_id(session_), 80003);
    EXPECT_EQ(tavro_session_new_proxy_id(session_), 80005);
    EXPECT_EQ(tavro_session_new_proxy_id(session_), 80007);
    EXPECT_EQ(tavro_session_new_proxy_id(NULL), -1);
    g_autofree char *udp = tavro_data_proxy_make_key(80003, 5353, 0x08080808, 53, 2);
    g_autofree char *tcp = tavro_data_proxy_make_key(80005, 1, 2, 3, 1);
    EXPECT_STREQ(udp, "80003_5353_134744072:53");
    EXPECT_STREQ(tcp, "80005");
    EXPECT_EQ(tavro_session_proxy_table_find(session_, 1, 2, 3, 4, 3), nullptr);
}

} // namespace
} // namespace tavro::test

namespace tavro::test {
namespace {

void count_release(gpointer, gpointer data)
{
    static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

TEST_F(ChannelTest, CameraPortSendsFramesOnlyWhileOpen)
{
    TavroChannel *ch = nullptr;
    on_loop([&] {
        ch = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_PORT, 0);
        g_object_ref(ch);
        tavro_channel_connect(ch);
    });
    channels_.push_back(ch);
    auto hc = linked(ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    TavroPortChannel *port = TAVRO_PORT_CHANNEL(ch);
    // The name makes this a camera port; with opened false the first write below meets it closed.
    ASSERT_TRUE(hc->send(testhost::kMsgPortInit, port_init_body("cam.usb.video.0", false)));
    ASSERT_TRUE(wait_until([&] { return tavro_port_is_usbvideo_channel(port); }, 5000ms));

    // The buffer has to stay valid until the release callback runs, which for a sent frame can be
    // after the call has returned; static storage sees to that.
    static const guint8 frame[] = {0xAA, 0xBB, 0xCC};
    std::atomic<int> released{0};
    tavro_port_write_video(port, frame, sizeof frame, TAVRO_PORT_CODEC_MJPEG, count_release, &released);
    EXPECT_EQ(released.load(), 1) << "a closed port drops the frame at once";

    /* A data message opens the port; then the frame goes as message 103. */
    ASSERT_TRUE(hc->send(testhost::kMsgVmcData, {1, 2}));
    ASSERT_TRUE(wait_until([&] { return tavro_port_channel_is_opened(port); }, 5000ms));
    tavro_port_write_video(port, frame, sizeof frame, TAVRO_PORT_CODEC_MJPEG, count_release, &released);
    testhost::Message m;
    ASSERT_TRUE(hc->wait_for_type(103, 5000ms, &m));
    EXPECT_EQ(m.body, (Bytes{3, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(wait_until([&] { return released.load() == 2; }, 5000ms)) << "released once sent";

    /* Events 0 and 1 are not sent; 2 is. */
    tavro_port_channel_event(port, 1);
    tavro_port_channel_event(port, 2);
    ASSERT_TRUE(hc->wait_for_type(testhost::kMsgcPortEvent, 5000ms, &m));
    EXPECT_EQ(m.body, (Bytes{2}));

    /* Without camera operations no encoder is built: created, not running.
     * (Sessions install the camera's operations; this port runs without.) */
    tavro_port_channel_set_camera_ops(NULL);
    // The answers are 0 for no encoder, 1 for a created one and -1 for a NULL port. Created and
    // running are separate states: creation is recorded even when there are no operations to build
    // the encoder with, and destroy takes it back to 0.
    EXPECT_EQ(tavro_port_channel_encoder_is_created(port), 0);
    tavro_port_channel_create_encoder(port, 3, "device=/dev/video0", "image/jpeg, width=640, height=480", 640, 480);
    EXPECT_EQ(tavro_port_channel_encoder_is_created(port), 1);
    EXPECT_EQ(tavro_port_channel_encoder_is_running(port), 0);
    tavro_port_channel_destroy_encoder(port);
    EXPECT_EQ(tavro_port_channel_encoder_is_created(port), 0);
    EXPECT_EQ(tavro_port_channel_encoder_is_created(NULL), -1);
}

} // namespace
} // namespace tavro::test
