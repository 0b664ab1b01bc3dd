/* Read path, ACK window, base handlers, send priorities, workers and bad
 * input, against the loopback host. */
#include "channel-fixture.h"
#include "tavro-channel-priv.h"
#include "tavro-protocol.h"

using namespace tavro::test;
using namespace tavro::testhost;

namespace {

class FramingTest : public ChannelTest {
protected:
    /* Links a test channel; full header when mini is false. */
    std::shared_ptr<Channel> link(TavroChannel **out, int type, int id, bool mini = true)
    {
        // Set before open, because the host needs the reply at hand when the link request comes
        // in.
        host_.set_reply([mini](const LinkRequest &) {
            LinkReply r;
            // The two values differ only in bit 3: 0xB is binary 1011 and 0x3 is 0011. That bit
            // alone switches between the mini and the full header.
            r.common_caps = {mini ? 0xBu : 0x3u};
            return r;
        });
        *out = open(type, id);
        return linked(*out, type, id);
    }

    static Bytes set_ack(uint32_t generation, uint32_t window)
    {
        return BodyWriter().u32(generation).u32(window).take();
    }
};

// With a window of 10, ACKs are due after messages 10 and 20. The ping brings the total to 26,
// still short of 30, so exactly two are expected.
TEST_F(FramingTest, AckWindowCountsEveryHandedOnMessage)
{
    for (bool mini : {true, false}) {
        SCOPED_TRACE(mini ? "mini header" : "full header");
        TavroChannel *ch;
        // The channel of the first round stays open until tear-down, so the second round takes
        // another id.
        auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, mini ? 0 : 1, mini);
        ASSERT_TRUE(hc);
        ASSERT_TRUE(hc->send(TAVRO_MSG_SET_ACK, set_ack(42, 10)));
        Message sync;
        // The sync echoes the generation and shows that the window is in force before the first
        // counted message is sent.
        ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_ACK_SYNC, 5000ms, &sync));
        EXPECT_EQ(get_u32(sync.body, 0), 42u);
        for (int i = 0; i < 25; i++)
            ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, Bytes{static_cast<uint8_t>(i)}));
        ASSERT_TRUE(test_channel_wait_handled(ch, 25, 5000ms));
        /* Send one more round trip so that any stray ACK would have arrived. */
        ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(9).u64(123456789).take()));
        ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms));
        int acks = 0;
        for (const auto &m : hc->received())
            acks += m.type == TAVRO_MSGC_ACK;
        EXPECT_EQ(acks, 2) << "25 messages and a ping with window 10";
        auto handled = test_channel_handled(ch);
        for (int i = 0; i < 25; i++)
            EXPECT_EQ(handled[i].body, Bytes{static_cast<uint8_t>(i)});
        if (!mini) {
            /* Outgoing serials of the full header count up from 1. */
            auto got = hc->received();
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_EQ(got[i].serial, i + 1);
        }
    }
}

gboolean wait_for_gate(gpointer data)
{
    auto *gate = static_cast<std::atomic<bool> *>(data);
    // Returns at once if the gate is already open, so it doesn't matter whether the worker gets
    // here before or after the test opens it.
    gate->wait(false);
    return FALSE;
}

/* A worker that cannot keep up: the channel stops reading once its queue
 * holds the bound, and every message is still handled, in order, once the
 * worker goes on. */
TEST_F(FramingTest, ASlowWorkerPausesReadingAndLosesNothing)
{
    TavroChannel *ch;
    auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    std::atomic<bool> gate{false};
    // Queued ahead of all data, so the worker is stuck before it can take the first message.
    tavro_channel_exec(ch, wait_for_gate, &gate);
    // Twenty times what the queue may hold, so reading has to pause, and the rest can arrive only
    // if it resumes.
    constexpr int kCount = 20 * TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES;
    // Each body carries its own index, so a lost, repeated or reordered message shows up as a
    // mismatch in the check below.
    for (int i = 0; i < kCount; i++)
        ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, BodyWriter().u32(static_cast<uint32_t>(i)).take()));
    TavroChannelPrivate *priv = tavro_channel_get_priv(ch);
    ASSERT_TRUE(wait_until([&] { return priv->read_paused.load() != 0; }, 5000ms));
    // The count is stable here: the worker is blocked and reading has stopped. It must equal the
    // bound, not exceed it.
    EXPECT_EQ(priv->worker_messages.load(), TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES);
    // The store must precede the notify; a waiter woken while the value is still false would go
    // back to sleep.
    gate = true;
    gate.notify_all();
    ASSERT_TRUE(test_channel_wait_handled(ch, kCount, 20000ms));
    auto handled = test_channel_handled(ch);
    for (int i = 0; i < kCount; i++)
        ASSERT_EQ(get_u32(handled[i].body, 0), static_cast<uint32_t>(i)) << "message " << i;
    /* The worker posts the restart to the loop, which may not have run it
     * yet when the last message is handled. */
    EXPECT_TRUE(wait_until([&] { return priv->read_paused.load() == 0; }, 5000ms)) << priv->read_paused.load();
}

TEST_F(FramingTest, PingGetsPongWithItsFields)
{
    TavroChannel *ch;
    auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    // All eight bytes of the 64-bit value differ, so a truncated or byte-swapped field can't pass
    // unnoticed.
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(7).u64(0x1122334455667788ull).take()));
    Message pong;
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms, &pong));
    EXPECT_EQ(pong.body, BodyWriter().u32(7).u64(0x1122334455667788ull).take());
}

TEST_F(FramingTest, EmptyBodyOfATypeThatNeedsOneIsRefusedNotHandled)
{
    TavroChannel *ch;
    auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    // Cleared after linking, so that only lines caused by the messages below are searched.
    LogCapture::clear();
    for (uint16_t type : {TAVRO_MSG_SET_ACK, TAVRO_MSG_PING, TAVRO_MSG_DISCONNECTING, TAVRO_MSG_NOTIFY})
        ASSERT_TRUE(hc->send(type, {}));
    /* an empty heartbeat response is well-formed and still handled */
    ASSERT_TRUE(hc->send(TAVRO_MSG_HEARTBEAT_RESPONSE, {}));
    // A valid ping sent last marks the end of the batch. A pong for the empty ping would come
    // before this one and carry another id.
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(9).u64(1).take()));
    Message pong;
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms, &pong));
    EXPECT_EQ(get_u32(pong.body, 0), 9u) << "no pong for the empty ping";
    EXPECT_TRUE(LogCapture::contains("failed to parse message: port-10:0 type 4")) << LogCapture::dump();
    EXPECT_FALSE(LogCapture::contains("type 9\n")) << LogCapture::dump();
}

TEST_F(FramingTest, MessageListHandsOnEachSubMessage)
{
    TavroChannel *ch;
    auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    /* count 2, offsets 10 and 19; each sub-message: type 101, size 3. */
    BodyWriter list;
    // The count takes 2 bytes and the two offsets 4 each, so the first sub-message starts at 2 + 8
    // = 10. It is 2 + 4 + 3 = 9 bytes long, which puts the second at 19.
    list.u16(2).u32(10).u32(19);
    list.u16(TAVRO_MSG_TAVROVMC_DATA).u32(3).bytes(Bytes{1, 2, 3});
    list.u16(TAVRO_MSG_TAVROVMC_DATA).u32(3).bytes(Bytes{4, 5, 6});
    ASSERT_TRUE(hc->send(TAVRO_MSG_LIST, list.data()));
    /* A list pointing past its body is dropped, and reading goes on. */
    ASSERT_TRUE(hc->send(TAVRO_MSG_LIST, BodyWriter().u16(1).u32(1000).take()));
    ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, Bytes{9}));
    // Two from the good list and one plain message; the broken list adds none.
    ASSERT_TRUE(test_channel_wait_handled(ch, 3, 5000ms));
    /* An empty body is handed on unparsed and leaves the serial alone. */
    guint64 serial = tavro_channel_get_last_message_serial(ch);
    ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, {}));
    ASSERT_TRUE(test_channel_wait_handled(ch, 4, 5000ms));
    EXPECT_EQ(tavro_channel_get_last_message_serial(ch), serial);
    auto handled = test_channel_handled(ch);
    ASSERT_EQ(handled.size(), 4u);
    EXPECT_TRUE(handled[3].body.empty());
    EXPECT_EQ(handled[0].body, (Bytes{1, 2, 3}));
    EXPECT_EQ(handled[1].body, (Bytes{4, 5, 6}));
    EXPECT_EQ(handled[2].body, Bytes{9});
    EXPECT_TRUE(LogCapture::contains("failed to parse sub-message"));
}

TEST_F(FramingTest, FlushWritesHighBeforeNormalBeforeLow)
{
    TavroChannel *ch;
    auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    // Messages sent while linking are already in the host's list, so the comparison starts after
    // them.
    size_t before = hc->received_count();
    // All four are queued within a single loop job, so the loop can't run a write of its own
    // between them and the order depends on the queues alone.
    on_loop([&] {
        tavro_msg_out_send_with_priority(tavro_msg_out_new(ch, 201), TAVRO_MSG_PRIORITY_LOW);
        tavro_msg_out_send(tavro_msg_out_new(ch, 202), FALSE);
        tavro_msg_out_send_with_priority(tavro_msg_out_new(ch, 203), TAVRO_MSG_PRIORITY_HIGH);
        tavro_msg_out_send(tavro_msg_out_new(ch, 204), TRUE); /* to the head of the normal queue */
        tavro_channel_flush(ch);
    });
    ASSERT_TRUE(hc->wait_received(before + 4, 5000ms));
    auto got = hc->received();
    std::vector<uint16_t> types;
    for (size_t i = before; i < got.size(); i++)
        types.push_back(got[i].type);
    // 203 is high priority, 204 was put in front of 202 in the normal queue, and 201 waited in the
    // low one although it was sent first.
    EXPECT_EQ(types, (std::vector<uint16_t>{203, 204, 202, 201}));
}

TEST_F(FramingTest, HandlersRunOnTheChannelsNamedWorker)
{
    // "worker_" takes 7 characters. With id 0 the suffix takes 2, leaving 6 for the name
    // ("displa"); with id 12 it takes 3, leaving 5 ("unrel").
    struct Case {
        int type;
        int id;
        const char *thread;
    } cases[] = {
        {TAVRO_CHANNEL_TYPE_MAIN, 0, "worker_main_0"},
        {TAVRO_CHANNEL_TYPE_PORT, 3, "worker_port_3"},
        /* Longer names keep the id within the kernel's 15 characters. */
        {TAVRO_CHANNEL_TYPE_DISPLAY, 0, "worker_displa_0"},
        {TAVRO_CHANNEL_TYPE_UNRELIABLE, 12, "worker_unrel_12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        TavroChannel *ch;
        auto hc = link(&ch, c.type, c.id);
        ASSERT_TRUE(hc);
        /* WAIT_FOR_CHANNELS with no entries; the test type records it. */
        ASSERT_TRUE(hc->send(TAVRO_MSG_WAIT_FOR_CHANNELS, Bytes{0}));
        ASSERT_TRUE(test_channel_wait_handled(ch, 1, 5000ms));
        EXPECT_EQ(test_channel_handled(ch)[0].thread_name, c.thread);
    }
}

// The order of the cases matters: the first two end their channels, while the last must leave its
// channel usable for the check after the loop.
TEST_F(FramingTest, BadInputClosesWithALog)
{
    struct Case {
        const char *name;
        std::function<void(Channel &)> send;
        const char *log;
    } cases[] = {
        {"size over the limit", [](Channel &c) { c.send_with_size(TAVRO_MSG_TAVROVMC_DATA, 0x01000000, {}); },
         "more than"},
        {"body shorter than its header",
         [](Channel &c) {
             // The header announces 100 bytes but only 10 follow, so the close reaches the client
             // in the middle of a body.
             c.send_with_size(TAVRO_MSG_TAVROVMC_DATA, 100, Bytes(10, 0));
             c.close();
         },
         "reached eof"},
        {"unknown message type", [](Channel &c) { c.send(999, Bytes{1, 2}); }, "failed to parse message"},
    };
    int id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        TavroChannel *ch;
        // Every case gets a fresh id, so a channel closed by one case doesn't affect the next.
        auto hc = link(&ch, TAVRO_CHANNEL_TYPE_PORT, id++);
        ASSERT_TRUE(hc);
        c.send(*hc);
        EXPECT_TRUE(wait_until([&] { return LogCapture::contains(c.log); }, 5000ms)) << LogCapture::dump();
    }
    /* An unknown type is only dropped: the channel still works. */
    TavroChannel *last = channels_.back();
    // The loop's handle is out of scope, so the host side is looked up again; after three cases id
    // is 3 and the last channel has id 2.
    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_PORT, static_cast<uint8_t>(id - 1), 1000ms);
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->send(TAVRO_MSG_TAVROVMC_DATA, Bytes{5}));
    EXPECT_TRUE(test_channel_wait_handled(last, 1, 5000ms));
}

TEST_F(FramingTest, GarbageRightAfterTheLinkCloses)
{
    host_.set_reply([](const LinkRequest &) {
        LinkReply r;
        // With every byte 0xFF, a 32-bit size read from this is 0xFFFFFFFF, which trips the same
        // size limit as in the test above.
        r.garbage_after_result = Bytes(32, 0xFF);
        return r;
    });
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, 0);
    // Waits for the host side only. The linked helper also needs the client to be ready, a state
    // that may be gone before it is polled.
    auto hc = host_.wait_channel(TAVRO_CHANNEL_TYPE_PORT, 0, 5000ms);
    ASSERT_TRUE(hc);
    EXPECT_TRUE(hc->wait_closed(5000ms));
    // Checked without waiting, which relies on the client logging the reason before it closes the
    // connection.
    EXPECT_TRUE(LogCapture::contains("more than"));
    // The host can see the close before the client has reset its own state, so this is polled.
    EXPECT_TRUE(wait_until([&] { return !tavro_channel_is_ready(ch); }, 5000ms));
}

} // namespace
