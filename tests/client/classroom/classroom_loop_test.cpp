/* The classroom container, its tool boxes and forwardings on a running
 * session loop, against plain sockets on the loopback interface. */
#include <gtest/gtest.h>

#include "channel-fixture.h"
#include "classroom-fixture.h"
#include "tavro-base-network-forwarding.h"
#include "tavro-session-classrooms.h"
#include "tavro-tcp-framing.h"
#include "tavro-tcp-network-forwarding.h"
#include "tavro-tunnel-tool-box.h"
#include "tavro-udp-pieces.h"
#include "tavro-wire.h"

using namespace tavro::classroom::test;
using tavro::test::LogCapture;

namespace {

// Gives each test a container on a session loop that is already running. TearDown destroys the
// container while the loop still runs; then the members go in reverse order, the loop before the
// recorders. A test may therefore leave its boxes to TearDown.
class ClassroomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::install();
        // Clears what earlier tests logged, so that contains() can't be satisfied by an old line.
        LogCapture::clear();
        ASSERT_TRUE(loop_.running());
        classrooms_ = tavro_electronic_classrooms_new(loop_.get());
    }
    void TearDown() override
    {
        // classrooms_ is still null when SetUp stopped at its ASSERT, since TearDown runs even
        // then.
        if (classrooms_ != nullptr)
            tavro_electronic_classrooms_destroy(classrooms_);
    }
    /* The address a UDP receive box binds to, as a sender must name it. */
    static std::string receive_address()
    {
        char chosen[64] = "";
        return tavro_get_network_interface_addr(chosen, sizeof chosen) == 1 ? chosen : "127.0.0.1";
    }

    /* The recorders outlive the boxes that report to them. */
    Events events_[3];
    LoopSession loop_;
    TavroElectronicClassrooms *classrooms_ = nullptr;
};

// Builds a message as it travels on a TCP connection, the head first and then the payload, for the
// plain clients that have no box to add the head.
Bytes frame(const Bytes &payload)
{
    Bytes f(TCP_FRAME_HEAD_SIZE);
    tavro::classroom::tcp_frame_put_header(f.data(), static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST_F(ClassroomTest, RoutingTableBounds)
{
    Events &events = events_[0];
    // A new table has no routes, and -1 stands for none.
    for (int i = 0; i < TAVRO_ECLASSROOMS_MSG_TYPES; i++)
        EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, i), -1) << i;
    Bytes data{1, 2, 3};
    // A result of 0 does not mean that anything was sent: an index without a box, and even one
    // outside the table, gives 0 and at most a log line. Only a null container or null data gives
    // -1.
    EXPECT_EQ(tavro_electronic_classrooms_send_data(classrooms_, 0, data.data(), data.size()), 0);
    EXPECT_TRUE(LogCapture::contains("classrooms find id:-1 tool_box NULL"));
    EXPECT_EQ(tavro_electronic_classrooms_send_data(classrooms_, 25, data.data(), data.size()), 0);
    EXPECT_EQ(tavro_electronic_classrooms_send_data(nullptr, 0, data.data(), data.size()), -1);
    EXPECT_EQ(tavro_electronic_classrooms_send_tcp_data(classrooms_, 0, nullptr, 3, 0), -1);

    struct Case {
        const char *name;
        int index;
        int box_id;
        int result;
        // The marker is -2 because -1 is a real answer here, that of an index without a route.
        int route_after; /* route of index afterwards; -2: index outside the table */
    } cases[] = {
        {"index 25", 25, 0, -1, -2},
        {"negative index", -1, 0, -1, -2},
        {"negative box id", 3, -1, -1, -1},
        {"box id without a box", 4, 999999, -1, 999999},
    };
    // In the last row the call returns -1 because no such box exists, yet the route is stored all
    // the same. A caller can't take -1 to mean that the table is unchanged.
    for (const Case &c : cases) {
        EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, c.index,
                                                                                  c.box_id),
                  c.result)
            << c.name;
        if (c.route_after != -2) {
            EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, c.index), c.route_after) << c.name;
        }
    }
    // Reading outside the table gives the same -1 as an index without a route.
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 25), -1);
    EXPECT_EQ(tavro_electronic_classrooms_reset_array_2_tunnel_tool_box(classrooms_, -1), -1);

    // A network type without a forwarding fails the whole call: the id is -1 and no half-made box
    // stays in the container.
    EXPECT_EQ(add_box(classrooms_, &events, "127.0.0.1", 5000, 3), -1);
    EXPECT_EQ(tavro_electronic_classrooms_box_count(classrooms_), 0u) << "network type 3 made a box";
    EXPECT_TRUE(LogCapture::contains("base_network NULL"));
}

TEST_F(ClassroomTest, RoutesGoWithTheirBox)
{
    Events &events = events_[0];
    int port = free_port("127.0.0.1", true);
    int a = add_box(classrooms_, &events, "127.0.0.1", port, NETWORK_TYPE_UDP_SEND);
    // Nothing has to listen on port + 1, because a box that only sends datagrams needs no peer to
    // be created.
    int b = add_box(classrooms_, &events, "127.0.0.1", port + 1, NETWORK_TYPE_UDP_SEND);
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a + 1) << "box ids come from one counter";
    EXPECT_EQ(electronic_classrooms_from_box_id_get_tool_box(classrooms_, -1), nullptr);
    TavroTunnelToolBox *box_a = electronic_classrooms_from_box_id_get_tool_box(classrooms_, a);
    ASSERT_NE(box_a, nullptr);
    // A box can be found by its own id or by the connection id of its forwarding, and both lead to
    // the same object.
    EXPECT_EQ(electronic_classrooms_from_conn_id_get_tool_box(
                  classrooms_, tavro_tunnel_tool_box_get_conn_id(box_a)),
              box_a);

    EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 1, a), 0);
    EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 2, a), 0);
    EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 3, b), 0);
    // The result is the number of routes cleared: indexes 1 and 2 led to a, while index 3 leads to
    // b and stays. The box itself remains, so its routes can be set again below.
    EXPECT_EQ(tavro_electronic_classrooms_reset_array_2_tunnel_tool_box(classrooms_, a), 2);
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 1), -1);

    EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 1, a), 0);
    EXPECT_EQ(tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 2, a), 0);
    // Destroying a box clears its routes without a reset call first. Otherwise indexes 1 and 2
    // would keep an id that no longer has a box.
    EXPECT_EQ(tavro_electronic_classrooms_destroy_tunnel_tool_box(classrooms_, a), 0);
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 1), -1);
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 2), -1);
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 3), b);
    EXPECT_EQ(tavro_electronic_classrooms_box_count(classrooms_), 1u);
    EXPECT_EQ(tavro_electronic_classrooms_destroy_tunnel_tool_box(classrooms_, a), 0) << "no box: 0";
    EXPECT_EQ(tavro_electronic_classrooms_destroy_tunnel_tool_box(nullptr, a), -1);
}

TEST_F(ClassroomTest, UdpSendBoxPiecesWholeDatagramsAndWakeOnLan)
{
    Events &events = events_[0];
    int port = free_port("127.0.0.1", true);
    // Bound before the box sends; a datagram to a port without a socket would be lost.
    UdpSocket rx("127.0.0.1", port);
    int id = add_box(classrooms_, &events, "127.0.0.1", port, NETWORK_TYPE_UDP_SEND);
    ASSERT_GE(id, 0);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 1, id);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 12, id);

    // Each piece carries at most 1425 bytes behind a 16-byte head. 3000 bytes make 1425 + 1425 +
    // 150, so the datagrams are 1441, 1441 and 166 bytes long.
    Bytes message = pattern(3000, 1);
    ASSERT_EQ(tavro_electronic_classrooms_send_data(classrooms_, 1, message.data(), message.size()), 0);
    Bytes joined, d;
    /* Every piece was handed to the socket, in order, before the send
     * returned: on loopback each is already waiting. */
    for (size_t expected : {1441u, 1441u, 166u}) {
        ASSERT_TRUE(rx.receive(&d, 0ms)) << "piece " << joined.size() / 1425 << " not sent when the send returned";
        EXPECT_EQ(d.size(), expected);
        EXPECT_EQ(tavro_wire_get_le(d.data() + 8, 2), UDP_PIECE_MAGIC);
        // The pieces are joined in the order they arrive, without looking at their heads, so the
        // comparison below also fails if the order is wrong.
        joined.insert(joined.end(), d.begin() + HEAD_SIZE, d.end());
    }
    EXPECT_EQ(joined, message);

    // 102 bytes is the size of a Wake-on-LAN packet, 6 bytes and then 16 copies of a 6-byte
    // hardware address. A sleeping network card looks for just that pattern. The split flag is
    // still on here, so it is the index that exempts the message.
    Bytes wol = pattern(102, 2);
    tavro_electronic_classrooms_send_data(classrooms_, 12, wol.data(), wol.size());
    ASSERT_TRUE(rx.receive(&d));
    EXPECT_EQ(d, wol) << "index 12 leaves whole, without a piece header";

    tavro_electronic_classrooms_set_split_udp_data_flag(classrooms_, id, 0);
    // 2000 bytes are more than the 1425 one piece holds, so this would arrive as two datagrams if
    // the flag were ignored.
    Bytes whole = pattern(2000, 3);
    tavro_electronic_classrooms_send_data(classrooms_, 1, whole.data(), whole.size());
    ASSERT_TRUE(rx.receive(&d));
    EXPECT_EQ(d, whole);
}

TEST_F(ClassroomTest, DatagramsQueuedBeforeReadyLeaveOldestFirst)
{
    Events &events = events_[0];
    int port = free_port("127.0.0.1", true);
    UdpSocket rx("127.0.0.1", port);
    int id = add_box(classrooms_, &events, "127.0.0.1", port, NETWORK_TYPE_UDP_SEND);
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(classrooms_, id);
    TavroBaseNetworkForwarding *fw = tavro_tunnel_tool_box_get_forwarding(box);
    ASSERT_EQ(tavro_base_network_forwarding_get_state(fw), FORWARD_SOCKET_STATE_READY);
    // The box became ready as soon as it was added, so the state is put back by hand to get the
    // time before that.
    tavro_base_network_forwarding_set_state(fw, FORWARD_SOCKET_STATE_INIT);
    for (uint8_t i = 0; i < 3; i++)
        tavro_tunnel_tool_box_send_udp_data(box, static_cast<guint8 *>(g_memdup2(&i, 1)), 1);
    Bytes d;
    // A wait that is meant to run out; 200 ms is ample on loopback.
    EXPECT_FALSE(rx.receive(&d, 200ms)) << "sent before the forwarding was ready";
    tavro_base_network_forwarding_set_state(fw, FORWARD_SOCKET_STATE_READY);
    // This one is sent when the box is ready again, while three older ones were queued. It must
    // not overtake them: the loop below expects 0, 1, 2, 3.
    uint8_t last = 3;
    tavro_tunnel_tool_box_send_udp_data(box, static_cast<guint8 *>(g_memdup2(&last, 1)), 1);
    for (uint8_t i = 0; i < 4; i++) {
        ASSERT_TRUE(rx.receive(&d)) << int(i);
        // The braces make one byte of value i; round brackets would make i zero bytes.
        EXPECT_EQ(d, Bytes{i});
    }
}

TEST_F(ClassroomTest, UdpReceiveBoxReassemblesAndPassesWholeDatagrams)
{
    Events &events = events_[0];
    std::string address = receive_address();
    int port = free_port(address.c_str(), true);
    int id = add_box(classrooms_, &events, address.c_str(), port, NETWORK_TYPE_UDP_RECV);
    ASSERT_GE(id, 0);
    // Port 0 lets the kernel pick the sender's port, which plays no part here.
    UdpSocket tx(address.c_str(), 0);
    Bytes message = pattern(10000, 4);
    std::vector<Bytes> pieces;
    tavro::classroom::udp_pieces_cut(0, 5, message.data(), message.size(), [&](uint8_t *d, size_t n) {
        pieces.emplace_back(d, d + n);
        // The piece belongs to the callback, which has to free it after copying it.
        g_free(d);
    });
    // Sent last piece first, so the box has to place each one by its head and not by its arrival.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        tx.send_to(address.c_str(), port, *it);
    ASSERT_TRUE(events.wait([&] { return events.messages.size() == 1; }));
    EXPECT_EQ(events.message(0), message);

    tavro_electronic_classrooms_set_split_udp_data_flag(classrooms_, id, 0);
    // Three bytes are too few for a piece head, so with the flag still set this could not pass as
    // a piece.
    Bytes raw{9, 9, 9};
    tx.send_to(address.c_str(), port, raw);
    ASSERT_TRUE(events.wait([&] { return events.messages.size() == 2; }));
    EXPECT_EQ(events.message(1), raw) << "no header check with the split flag 0";
}

TEST_F(ClassroomTest, DatagramsArrivingWhileDeadAreDropped)
{
    Events &events = events_[0];
    std::string address = receive_address();
    int port = free_port(address.c_str(), true);
    int id = add_box(classrooms_, &events, address.c_str(), port, NETWORK_TYPE_UDP_RECV);
    // With splitting off, the one-byte datagrams below would pass on their own, which leaves the
    // state as the only reason for a drop.
    tavro_electronic_classrooms_set_split_udp_data_flag(classrooms_, id, 0);
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(classrooms_, id);
    TavroBaseNetworkForwarding *fw = tavro_tunnel_tool_box_get_forwarding(box);
    UdpSocket tx(address.c_str(), 0);
    tavro_base_network_forwarding_set_state(fw, FORWARD_SOCKET_STATE_DEAD);
    tx.send_to(address.c_str(), port, Bytes{1});
    // The wait also gives the loop time to read the datagram while the state is still DEAD. Set to
    // READY at once, the loop might read it afterwards and pass it on.
    EXPECT_FALSE(events.wait([&] { return !events.messages.empty(); }, 200ms));
    tavro_base_network_forwarding_set_state(fw, FORWARD_SOCKET_STATE_READY);
    tx.send_to(address.c_str(), port, Bytes{2});
    ASSERT_TRUE(events.wait([&] { return !events.messages.empty(); }));
    // Only the second datagram is there, so the first was discarded and not kept for later.
    EXPECT_EQ(events.messages, std::vector<Bytes>{Bytes{2}});
}

TEST_F(ClassroomTest, TcpListenerAndClientsExchangeFramedMessages)
{
    Events &server = events_[0], &c1 = events_[1], &c2 = events_[2];
    int port = free_port("127.0.0.1", false);
    // The listener is added first, so that the two boxes that connect find the port open.
    int listener = add_box(classrooms_, &server, "127.0.0.1", port, NETWORK_TYPE_TCP_LISTEN);
    int a = add_box(classrooms_, &c1, "127.0.0.1", port, NETWORK_TYPE_TCP_CONNECT);
    // Waiting for the first client before adding the second fixes their order: new_clients[1] is
    // the connection of b, which the targeted send below relies on.
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 1; }));
    /* The second box gets its callbacks only once its connection is up:
     * the connected event that came before them is handed over then. */
    int b = tavro_electronic_classrooms_add_new_tunnel_tool_box(classrooms_, Events::on_data, nullptr, &c2,
                                                                g_strdup("127.0.0.1"), port, 0,
                                                                NETWORK_TYPE_TCP_CONNECT);
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 2; }));
    for (int id : {a, b}) {
        TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(classrooms_, id);
        // Box b has no callbacks yet and can't report its connection, so the state of the
        // forwarding is polled instead.
        ASSERT_TRUE(tavro::test::wait_until(
            [&] {
                return tavro_base_network_forwarding_get_state(tavro_tunnel_tool_box_get_forwarding(box)) ==
                       FORWARD_SOCKET_STATE_READY;
            },
            5000ms));
    }
    tavro_electronic_classrooms_set_tool_box_callbacks(classrooms_, b, Events::on_new_client, Events::on_connected,
                                                       Events::on_connect_failed, Events::on_write_done,
                                                       Events::on_error, Events::on_closed);
    ASSERT_TRUE(c1.wait([&] { return c1.connected.size() == 1; }));
    ASSERT_TRUE(c2.wait([&] { return c2.connected.size() == 1; }));
    // Three routes for the two directions: index 5 sends from the listener to its clients, 11 from
    // a and 10 from b to the listener.
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 5, listener);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 11, a);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 10, b);

    Bytes hello = pattern(100, 5);
    // The last argument picks a client by its connection id, and 0 sends to all of them.
    tavro_electronic_classrooms_send_tcp_data(classrooms_, 5, hello.data(), hello.size(), 0);
    ASSERT_TRUE(c1.wait([&] { return c1.messages.size() == 1; }));
    ASSERT_TRUE(c2.wait([&] { return c2.messages.size() == 1; }));
    EXPECT_EQ(c1.message(0), hello);
    EXPECT_EQ(c2.message(0), hello);
    // One write is reported for each client, so a single send to two clients gives two.
    ASSERT_TRUE(server.wait([&] { return server.writes.size() == 2; }));
    // 100 bytes of payload and the 8-byte frame head.
    EXPECT_EQ(server.writes[0].second, 108u) << "write done counts the frame header";

    guint32 second_client = server.new_clients[1];
    Bytes only = pattern(10, 6);
    tavro_electronic_classrooms_send_tcp_data(classrooms_, 5, only.data(), only.size(), second_client);
    ASSERT_TRUE(c2.wait([&] { return c2.messages.size() == 2; }));
    EXPECT_EQ(c2.message(1), only);
    // A look at the count is enough: had the message gone to both clients, c1 would have two by
    // now or shortly, as with the first send.
    EXPECT_EQ(c1.message_count(), 1u) << "target conn id reached another client";

    // 70000 does not fit into 16 bits and takes more than one 64 KiB read, yet it has to arrive as
    // one message.
    Bytes up = pattern(70000, 7);
    Bytes empty;
    tavro_electronic_classrooms_send_tcp_data(classrooms_, 11, up.data(), up.size(), 0);
    // A length of 0 is a valid message. It travels as a bare head and reaches the other side as an
    // empty message, in order behind the long one.
    tavro_electronic_classrooms_send_tcp_data(classrooms_, 11, hello.data(), 0, 0);
    ASSERT_TRUE(server.wait([&] { return server.messages.size() == 2; }));
    EXPECT_EQ(server.message(0), up);
    EXPECT_EQ(server.message(1), empty);

    /* The listener goes: its clients' connections end, each client box
     * reports the end once and leaves the container with its route. */
    tavro_electronic_classrooms_destroy_tunnel_tool_box(classrooms_, listener);
    ASSERT_TRUE(c1.wait([&] { return c1.errors.size() == 1; }));
    ASSERT_TRUE(c2.wait([&] { return c2.errors.size() == 1; }));
    // Polled, because a client box reports its error first and may leave the container a little
    // later.
    ASSERT_TRUE(tavro::test::wait_until(
        [&] { return tavro_electronic_classrooms_box_count(classrooms_) == 0; }, 5000ms));
    // The boxes left by themselves, and their routes have to go with them just as they do after an
    // explicit destroy.
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 11), -1);
    EXPECT_EQ(tavro_electronic_classrooms_get_route(classrooms_, 10), -1);
    EXPECT_TRUE(c1.wait([&] { return c1.errors.size() == 1; }, 100ms));
}

/* A frame up to the longest one passes to a listener, the room it took
 * goes back once it has been handed on, a half-sent frame holds its room
 * only while its client lives, one address gets no more than its share,
 * and a message over the limit is refused at the sender, which keeps its
 * connection. */
TEST_F(ClassroomTest, LongFramesPassAndTheirRoomGoesBack)
{
    Events &server = events_[0], &client = events_[1];
    int port = free_port("127.0.0.1", false);
    int listener = add_box(classrooms_, &server, "127.0.0.1", port, NETWORK_TYPE_TCP_LISTEN);
    int conn = add_box(classrooms_, &client, "127.0.0.1", port, NETWORK_TYPE_TCP_CONNECT);
    ASSERT_TRUE(client.wait([&] { return client.connected.size() == 1; }));
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 11, conn);
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(classrooms_, listener);
    // Reads the counter as a job on the loop thread, where the clients receive. The read thus
    // can't meet a half-finished change.
    auto held = [&] { return on_box_loop<gsize>(loop_.get(), box, tavro_tunnel_tool_box_clients_recv_held); };
    EXPECT_EQ(held(), 0u) << "an idle client holds only its idle buffer";

    size_t n = 0;
    // One ordinary long frame and one of exactly the greatest length, which still has to pass; one
    // byte more is tried after the loop.
    for (size_t size : {size_t{1000 * 1000}, tavro::classroom::kTcpFrameMaxBody}) {
        const Bytes m = pattern(size, static_cast<uint32_t>(size));
        EXPECT_EQ(tavro_electronic_classrooms_send_tcp_data(classrooms_, 11, m.data(), m.size(), 0), TOOL_BOX_SEND_OK);
        // The limit is twice the usual one because of the size of the frames.
        ASSERT_TRUE(server.wait([&] { return server.messages.size() == n + 1; }, 10000ms)) << size;
        EXPECT_EQ(server.message(n++), m);
        // No wait is needed: the message was recorded in a callback on the loop, and the job that
        // reads the counter runs there after the handling of that frame.
        EXPECT_EQ(held(), 0u) << "the room of a frame of " << size << " bytes stayed taken";
    }
    // One byte over the limit is refused by the call itself, before anything is written. A head
    // sent without its body would leave the connection out of step, and the 312-byte message that
    // follows on the same connection shows that this did not happen.
    const Bytes over(tavro::classroom::kTcpFrameMaxBody + 1, 1);
    EXPECT_EQ(tavro_electronic_classrooms_send_tcp_data(classrooms_, 11, over.data(), over.size(), 0),
              TOOL_BOX_SEND_TOO_LONG);
    const Bytes after = pattern(312, 4);
    EXPECT_EQ(tavro_electronic_classrooms_send_tcp_data(classrooms_, 11, after.data(), after.size(), 0),
              TOOL_BOX_SEND_OK);
    ASSERT_TRUE(server.wait([&] { return server.messages.size() == n + 1; }));
    EXPECT_EQ(server.message(n), after);

    /* A quarter of an 8 MB frame from a plain client: its room is taken while it
     * waits for the rest, and comes back when the client goes. */
    {
        TcpClient raw("127.0.0.1", port);
        ASSERT_TRUE(raw.connected());
        const size_t frame_size = 8u * 1000 * 1000;
        // The head announces 8,000,000 bytes, but only 2,000,000 follow.
        Bytes part(TCP_FRAME_HEAD_SIZE + 2 * 1000 * 1000, 7);
        tavro::classroom::tcp_frame_put_header(part.data(), frame_size);
        raw.send(part);
        // Room is taken for the announced length, not for what has arrived: with 2,000,000 bytes
        // sent, about 8,000,000 are held. The idle buffer's size is allowed as a margin both ways.
        ASSERT_TRUE(tavro::test::wait_until([&] { return held() >= frame_size - TAVRO_TCP_RECV_IDLE_BYTES; },
                                            5000ms));
        EXPECT_LE(held(), frame_size + TAVRO_TCP_RECV_IDLE_BYTES);
        /* A second client from the same address whose frame would take the
         * address past its share is dropped, though the listener has room. */
        TcpClient more("127.0.0.1", port);
        ASSERT_TRUE(more.connected());
        // Sends twice the idle buffer's size behind the head, so the frame is under way and can't
        // stay within the buffer every client has.
        Bytes head(TCP_FRAME_HEAD_SIZE + 2 * TAVRO_TCP_RECV_IDLE_BYTES, 8);
        // The first client holds about 8,000,000 bytes of the address's share. This length is the
        // rest of the share plus 1,000,000, so both together go past it by 1,000,000.
        const uint32_t past_share = TAVRO_TCP_PEER_RECV_MAX_BYTES - frame_size + 1000 * 1000;
        tavro::classroom::tcp_frame_put_header(head.data(), past_share);
        more.send(head);
        ASSERT_TRUE(server.wait([&] { return server.errors.size() == 1; }));
        EXPECT_TRUE(LogCapture::contains("a frame needs")) << LogCapture::dump();
        // The refused client took no room, and the first one kept its own.
        EXPECT_LE(held(), frame_size + TAVRO_TCP_RECV_IDLE_BYTES);
    }
    // Leaving the block closes both plain clients. The one over its share was reported already, so
    // the second error is the first client going away in the middle of its frame.
    ASSERT_TRUE(server.wait([&] { return server.errors.size() == 2; }));
    /* (given back when the client is finalised, a moment after its error) */
    EXPECT_TRUE(tavro::test::wait_until([&] { return held() == 0; }, 5000ms)) << held() << " bytes still held";
    EXPECT_TRUE(client.errors.empty()) << "the sender kept its connection";
}

TEST_F(ClassroomTest, BadMagicEndsTheClientOnceAndTheListenerStays)
{
    Events &server = events_[0];
    int port = free_port("127.0.0.1", false);
    int listener = add_box(classrooms_, &server, "127.0.0.1", port, NETWORK_TYPE_TCP_LISTEN);
    TcpClient raw("127.0.0.1", port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 1; }));
    // Three frames go out in one write, good, bad, good. The first is delivered, the wrong first
    // byte of the second ends the client, and the third must not be read although its bytes have
    // arrived: after a bad head there is no telling where the next frame starts.
    Bytes good = frame(pattern(20, 8));
    Bytes bad = frame(pattern(20, 9));
    bad[0] = 'X';
    Bytes both = good;
    both.insert(both.end(), bad.begin(), bad.end());
    both.insert(both.end(), good.begin(), good.end());
    raw.send(both);
    ASSERT_TRUE(server.wait([&] { return server.errors.size() == 1; }));
    // The error names the id that was announced for this client, so the receiver of the callbacks
    // can tell which one is gone.
    EXPECT_EQ(server.errors[0], server.new_clients[0]);
    // Only the frame before the bad one was delivered.
    EXPECT_EQ(server.message_count(), 1u);
    EXPECT_EQ(tavro_electronic_classrooms_box_count(classrooms_), 1u);
    TavroTunnelToolBox *box = electronic_classrooms_from_box_id_get_tool_box(classrooms_, listener);
    // Starts at 1, so the 0 expected below can only come from the read on the loop.
    guint clients = 1;
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(loop_.get()),
        [](gpointer data) {
            // Runs on the loop thread, where the client list is in use. The pair is deleted by the
            // notify function handed over with the job.
            auto *args = static_cast<std::pair<TavroTunnelToolBox *, guint *> *>(data);
            *args->second = tavro_tunnel_tool_box_client_count(args->first);
        },
        new std::pair<TavroTunnelToolBox *, guint *>(box, &clients),
        [](gpointer data) { delete static_cast<std::pair<TavroTunnelToolBox *, guint *> *>(data); });
    EXPECT_EQ(clients, 0u) << "the client that sent the bad frame was dropped";
    Bytes rest;
    EXPECT_FALSE(raw.read(1, &rest, 1000ms)) << "the connection was closed";
    // The client is reported once: closing it after the bad frame must not add a second error.
    EXPECT_FALSE(server.wait([&] { return server.errors.size() > 1; }, 100ms));
}

/* A client that never reads holds at most the send backlog of ours: past
 * it the client is reported and dropped, and a client that reads keeps
 * getting every message. */
TEST_F(ClassroomTest, ClientThatDoesNotReadIsDroppedAtTheBacklogBound)
{
    Events &server = events_[0];
    int port = free_port("127.0.0.1", false);
    int listener = add_box(classrooms_, &server, "127.0.0.1", port, NETWORK_TYPE_TCP_LISTEN);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms_, 5, listener);
    TcpClient stalled("127.0.0.1", port);
    ASSERT_TRUE(stalled.connected());
    // Waiting here before the second client connects makes new_clients[0] the stalled one, which
    // is checked against the error below.
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 1; }));
    TcpClient reader("127.0.0.1", port);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(server.wait([&] { return server.new_clients.size() == 2; }));

    // 64 KiB of payload, which is 65544 bytes with the frame head.
    const Bytes message = pattern(64 * 1024, 3);
    const Bytes expected = frame(message);
    /* Kernel buffers on both sides take a few MiB before our backlog grows. */
    const size_t rounds = 3 * TAVRO_TCP_SEND_BACKLOG_MAX_BYTES / message.size();
    // Takes the lock itself because it is called outside Events::wait, while the loop thread may
    // be adding an error.
    auto dropped = [&] {
        std::lock_guard<std::mutex> hold(server.mu);
        return !server.errors.empty();
    };
    size_t sent = 0;
    for (; sent < rounds && !dropped(); sent++) {
        tavro_electronic_classrooms_send_tcp_data(classrooms_, 5, message.data(), message.size(), 0);
        Bytes got;
        // The reader takes each message before the next is sent, so its own backlog stays small
        // and only the stalled client can reach the bound. It also paces the sender.
        ASSERT_TRUE(reader.read(expected.size(), &got, 5000ms)) << "message " << sent;
        ASSERT_EQ(got, expected) << "message " << sent;
    }
    ASSERT_TRUE(server.wait([&] { return server.errors.size() == 1; }));
    EXPECT_EQ(server.errors[0], server.new_clients[0]);
    // Checks that the drop came in time. Besides the backlog, whose bound is allowed twice, 16 MiB
    // are granted for what the kernel buffers on both sides absorb.
    EXPECT_LT(sent * expected.size(), 2 * TAVRO_TCP_SEND_BACKLOG_MAX_BYTES + (16u << 20))
        << "the backlog grew past its bound";
    EXPECT_TRUE(LogCapture::contains("does not read")) << LogCapture::dump();

    /* The reader goes on; the dropped client gets nothing more. */
    tavro_electronic_classrooms_send_tcp_data(classrooms_, 5, message.data(), message.size(), 0);
    Bytes got;
    ASSERT_TRUE(reader.read(expected.size(), &got, 5000ms));
    EXPECT_EQ(got, expected);
    // No second error: the dropped client is not reported again when the listener sends the next
    // message.
    EXPECT_FALSE(server.wait([&] { return server.errors.size() > 1; }, 100ms));
}

TEST_F(ClassroomTest, FailedConnectReportsAndLeavesTheContainer)
{
    Events &client = events_[0];
    // The port was just released and nothing listens on it, so a connect on loopback is refused at
    // once.
    int port = free_port("127.0.0.1", false);
    int id = add_box(classrooms_, &client, "127.0.0.1", port, NETWORK_TYPE_TCP_CONNECT);
    // Adding the box succeeds all the same; the failure arrives later through the callback.
    ASSERT_GE(id, 0);
    /* The callbacks are set before the connect starts: a failure that
     * comes at once is reported all the same, once. */
    ASSERT_TRUE(tavro::test::wait_until(
        [&] { return tavro_electronic_classrooms_box_count(classrooms_) == 0; }, 5000ms))
        << LogCapture::dump();
    ASSERT_TRUE(client.wait([&] { return client.connect_failed.size() == 1; })) << LogCapture::dump();
    EXPECT_EQ(client.connect_failed.size(), 1u);
    Bytes data{1};
    // The container is still usable after the box has left: a send without a route gives 0 as
    // before.
    EXPECT_EQ(tavro_electronic_classrooms_send_tcp_data(classrooms_, 0, data.data(), 1, 0), 0);
}

TEST_F(ClassroomTest, ForwardingsCloseOnceAndCountConnIds)
{
    TavroBaseNetworkForwarding *u = tavro_network_forwarding_new(FORWARD_TYPE_UDP, FORWARD_UDP_SEND);
    TavroBaseNetworkForwarding *t = tavro_network_forwarding_new(FORWARD_TYPE_TCP, FORWARD_TCP_CONNECT);
    // UDP and TCP forwardings draw their connection ids from one counter, so an id names one
    // forwarding whatever its kind.
    EXPECT_EQ(tavro_base_network_forwarding_get_conn_id(t), tavro_base_network_forwarding_get_conn_id(u) + 1);
    EXPECT_EQ(tavro_network_forwarding_new(6, 1), nullptr);
    EXPECT_TRUE(LogCapture::contains("tavro_network_forwarding_new type unknow 6!!"));
    // 5 is not a known state. The setter ignores it and the forwarding stays at INIT.
    tavro_base_network_forwarding_set_state(u, 5);
    EXPECT_EQ(tavro_base_network_forwarding_get_state(u), FORWARD_SOCKET_STATE_INIT);
    EXPECT_EQ(tavro_base_network_forwarding_get_state(nullptr), -1);

    int port = free_port("127.0.0.1", true);
    // The loop and the host have to be set before the start further down.
    tavro_base_network_forwarding_set_mainloop(u, tavro_session_get_mainloop(loop_.get()));
    tavro_base_network_forwarding_set_host(u, "127.0.0.1", port);
    // Carries the two forwardings to the loop thread and the results back. It can live on the
    // stack because the synchronous call returns only after the job has run.
    struct Ops {
        TavroBaseNetworkForwarding *u, *t;
        int start, first_u, second_u, first_t, second_t;
    } ops{u, t, 0, 0, 0, 0, 0};
    // Weak references show whether the objects are gone without keeping them alive themselves.
    GWeakRef weak_u, weak_t;
    g_weak_ref_init(&weak_u, u);
    g_weak_ref_init(&weak_t, t);
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(loop_.get()),
        [](gpointer data) {
            auto *o = static_cast<Ops *>(data);
            o->start = tavro_base_network_forwarding_start(o->u);
            g_object_ref(o->u); /* keeps it for the second close */
            g_object_ref(o->t);
            // The first close releases the creating reference and gives 0, the second finds it
            // closed and gives -1. Without the extra reference taken above, the second call could
            // work on a freed object.
            o->first_u = tavro_base_network_forwarding_close_udp(o->u);
            o->second_u = tavro_base_network_forwarding_close_udp(o->u);
            // This forwarding was not started, and its first close still counts as a proper one.
            o->first_t = tavro_base_network_forwarding_close_tcp(o->t);
            o->second_t = tavro_base_network_forwarding_close_tcp(o->t);
        },
        &ops, nullptr);
    EXPECT_EQ(ops.start, 0);
    EXPECT_EQ(ops.first_u, 0);
    EXPECT_EQ(ops.second_u, -1);
    EXPECT_EQ(ops.first_t, 0);
    EXPECT_EQ(ops.second_t, -1);
    // Gives back the extra references taken on the loop. Had each close released the object twice,
    // this would be one release too many.
    g_object_unref(u);
    g_object_unref(t);
    /* Each was released once: after the handle closed, nothing is left. */
    EXPECT_TRUE(tavro::test::wait_until(
        [&] {
            // g_weak_ref_get returns a strong reference, so each one has to be dropped again, or
            // the poll itself would keep the object alive.
            GObject *a = static_cast<GObject *>(g_weak_ref_get(&weak_u));
            GObject *b = static_cast<GObject *>(g_weak_ref_get(&weak_t));
            bool gone = a == nullptr && b == nullptr;
            if (a)
                g_object_unref(a);
            if (b)
                g_object_unref(b);
            return gone;
        },
        2000ms));
    // A weak reference is known to GLib by its address, so it has to be cleared before this stack
    // frame goes.
    g_weak_ref_clear(&weak_u);
    g_weak_ref_clear(&weak_t);
}

TEST(SessionClassrooms, ContainersComeAndGo)
{
    LogCapture::install();
    LogCapture::clear();
    Events events; /* outlives the boxes */
    LoopSession loop;
    TavroSession *s = loop.get();
    // Destroying a box when there is no container is no error: it gives 0 and a log line, and each
    // kind of container has its own text.
    EXPECT_EQ(tavro_session_eclassrooms_destroy_tool_box(s, 0), 0);
    EXPECT_TRUE(LogCapture::contains("[eclassrooms] can't found eclassrooms!"));
    EXPECT_EQ(tavro_session_prebuilt_eclassroom_destroy_tool_box(s, 0), 0);
    EXPECT_TRUE(LogCapture::contains("[prebuilt_eclassroom] can't found prebuilt_eclassroom!"));

    // There is no box 7, and the container's own function gives -1 for such an id, but the
    // session's version gives 0. The result says nothing about whether the box exists.
    EXPECT_EQ(tavro_session_eclassrooms_register_msg_type(s, 3, 7), 0);
    ASSERT_NE(tavro_session_get_electronic_classrooms(s), nullptr) << "register creates the container";
    // The two containers are made separately, each by the first call that needs it.
    EXPECT_EQ(tavro_session_get_prebuilt_eclassroom(s), nullptr);

    int port = free_port("127.0.0.1", true);
    // The prebuilt container comes into being with its first box below, just as the other one did
    // with its first route.
    int e = tavro_session_eclassrooms_add_tool_box(s, Events::on_data, nullptr, &events,
                                                   g_strdup("127.0.0.1"), port, NETWORK_TYPE_UDP_SEND);
    int p = tavro_session_prebuilt_eclassroom_add_tool_box(s, Events::on_data, nullptr, &events,
                                                           g_strdup("127.0.0.1"), port + 1,
                                                           NETWORK_TYPE_UDP_SEND);
    EXPECT_NE(e, p) << "box ids are unique across both containers";
    EXPECT_NE(tavro_session_get_prebuilt_eclassroom(s), nullptr);
    Bytes data{1, 2};
    // With a container the send gives 0; after the destroy below the same call gives -1.
    EXPECT_EQ(tavro_session_eclassrooms_send_data(s, data.data(), data.size(), 2, 0), 0);

    tavro_session_destroy_eclassrooms(s);
    EXPECT_EQ(tavro_session_get_electronic_classrooms(s), nullptr);
    // Cleared so that the line looked for next can only come from the second destroy.
    LogCapture::clear();
    tavro_session_destroy_eclassrooms(s);
    EXPECT_TRUE(LogCapture::contains("No eclassroom need destroy, return."));
    EXPECT_EQ(tavro_session_eclassrooms_send_data(s, data.data(), data.size(), 2, 0), -1)
        << "no container";
    // The first destroy left the prebuilt container alone, so it needs its own call, made while
    // the loop still runs.
    tavro_session_destroy_prebuilt_eclassroom(s);
}

} // namespace
