/* The main channel against the loopback host: start-up exchange with and
 * without the optional capabilities, out-of-order and repeated start-up
 * messages, and the guest-agent stream in both directions. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <cstring>

#include <mutex>
#include <string>
#include <vector>

#include "session-fixture.h"
#include "tavro-main-channel.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-startup.h"

using namespace std::chrono_literals;
using namespace tavro::testhost;

namespace tavro::test {
namespace {

// Runs one session against the loopback host. A test first calls connect() or
// connect_with_agent(), then sends messages through the returned host-side channel and checks what
// the client sent back in received(). Signal handlers may run while the test thread reads, so the
// strings they collect are guarded by mu_ and the counters are atomic.
class MainChannelTest : public SessionTest {
protected:
    void SetUp() override
    {
        // Cleared before the base SetUp runs, because connect() has to install the script on the
        // host first and then calls start() itself.
        start_in_setup_ = false;
        SessionTest::SetUp();
    }

    /* Starts the session with the host running the start-up script. */
    std::shared_ptr<Channel> connect(MainStartup options)
    {
        // The script is a member because the three host handlers below reach it through this after
        // connect() has returned. They are installed before start(), so that the first link
        // request already gets the script's reply.
        script_ = std::make_unique<MainStartupScript>(options);
        host_.set_reply([this](const LinkRequest &req) {
            LinkReply reply;
            script_->adjust_reply(req, &reply);
            return reply;
        });
        host_.on_linked([this](Channel &ch) { script_->on_linked(ch); });
        host_.on_message([this](Channel &ch, const Message &m) { script_->on_message(ch, m); });
        start();
        EXPECT_TRUE(tavro_session_connect(session_));
        // Type 1, id 0 is the main channel. The host side can be linked before the client side is
        // ready, hence the second wait, which also allows for a session that has no main channel
        // yet. A null result means that no link came up in time, and callers assert on it.
        auto hc = host_.wait_linked(1, 0, 5000ms);
        if (hc)
            wait_until([&] { return main() && tavro_channel_is_ready(main()); }, 5000ms);
        return hc;
    }

    /* Connects with the agent up and the given tokens; returns once the
     * agent start and the capability announcement have arrived. */
    std::shared_ptr<Channel> connect_with_agent(uint32_t tokens)
    {
        MainStartup options;
        options.agent_connected = 1;
        options.agent_tokens = tokens;
        auto hc = connect(options);
        // 107 carries agent data, and the first one is the capability announcement. It uses up one
        // token, so a test that passes 2 has one left for its own messages.
        return hc && hc->wait_for_type(107, 5000ms) ? hc : nullptr;
    }

    TavroChannel *main() { return tavro_session_get_main_channel(session_); }

    void count_connect_done(std::atomic<int> *done)
    {
        g_signal_connect(main(), "tavro-connect-done", G_CALLBACK(+[](TavroChannel *, gpointer data) {
                             static_cast<std::atomic<int> *>(data)->fetch_add(1);
                         }),
                         done);
    }

    void record_custom()
    {
        // The text is copied into a string under the lock, so the record does not depend on the
        // emitter's buffer.
        g_signal_connect(main(), "vdagent-custom", G_CALLBACK(+[](TavroChannel *, const char *text, gpointer data) {
                             auto *self = static_cast<MainChannelTest *>(data);
                             std::lock_guard<std::mutex> lock(self->mu_);
                             self->custom_.emplace_back(text);
                         }),
                         this);
    }

    // Returns a copy, so callers can index and compare it without holding the lock while further
    // messages come in.
    std::vector<std::string> customs()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return custom_;
    }

    // Types in order of arrival; comparing the whole vector catches extra and misplaced messages
    // as well as absent ones.
    static std::vector<uint16_t> types(const Channel &ch)
    {
        std::vector<uint16_t> out;
        for (const auto &m : ch.received())
            out.push_back(m.type);
        return out;
    }

    // Body sizes of the agent data messages, without the first skip of them. The clamp makes a
    // skip past the end give an empty vector: for sizes 32, 2048, 1 a skip of 1 gives {2048, 1}
    // and a skip of 5 gives {}.
    static std::vector<size_t> agent_sizes(const Channel &ch, size_t skip)
    {
        std::vector<size_t> out;
        for (const auto &m : ch.received())
            if (m.type == 107)
                out.push_back(m.body.size());
        return std::vector<size_t>(out.begin() + static_cast<long>(std::min(skip, out.size())), out.end());
    }

    std::unique_ptr<MainStartupScript> script_;
    std::mutex mu_;
    std::vector<std::string> custom_;
};

TEST_F(MainChannelTest, StartUpWithoutOptionalCapsAttachesAtOnce)
{
    auto hc = connect(MainStartup{});
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->wait_received(2, 5000ms));
    EXPECT_EQ(types(*hc), (std::vector<uint16_t>{104, 116}));
}

TEST_F(MainChannelTest, LoginEarlyWaitsForTheLoginResultBeforeAttaching)
{
    MainStartup options;
    // Bit 11 makes the client log in before it attaches. The host also reports an agent here, yet
    // 106, the agent start, must not appear in the list below.
    options.main_caps = 1u << 11;
    options.agent_connected = 1; /* not started by init in a normal client */
    auto hc = connect(options);
    ASSERT_TRUE(hc);
    // 116 is the last message expected, so once it has arrived the list can be compared as a
    // whole.
    ASSERT_TRUE(hc->wait_for_type(116, 5000ms));
    /* Login custom message and login info, then (after the host's result)
     * attach channels and attach done; no agent start. */
    EXPECT_EQ(types(*hc), (std::vector<uint16_t>{118, 112, 104, 116}));
}

TEST_F(MainChannelTest, OutOfOrderAndRepeatedStartUpMessagesAreHandled)
{
    MainStartup options;
    // The script holds back its init, so the connect-done handler is in place before the first
    // start-up message arrives.
    options.send_init = false;
    auto hc = connect(options);
    ASSERT_TRUE(hc);
    std::atomic<int> done{0};
    count_connect_done(&done);
    /* A channel list before init, then init twice. */
    hc->send(kMsgMainChannelsList, channels_list_body({}));
    hc->send(kMsgMainInit, main_init_body(options));
    hc->send(kMsgMainInit, main_init_body(options));
    // Each init draws its own attach pair, 104 then 116, so two of them make four messages. The
    // connect-done signal is still counted once.
    ASSERT_TRUE(hc->wait_received(4, 5000ms));
    EXPECT_EQ(types(*hc), (std::vector<uint16_t>{104, 116, 104, 116}));
    EXPECT_TRUE(wait_until([&] { return done.load() == 1; }, 2000ms));
    EXPECT_TRUE(tavro_channel_is_ready(main()));
}

TEST_F(MainChannelTest, ClientOfflineMarksTheSessionAndIsReportedOnce)
{
    auto hc = connect(MainStartup{});
    ASSERT_TRUE(hc);
    std::atomic<int> offline{0};
    g_signal_connect(session_, "client-offline", G_CALLBACK(+[](TavroSession *, gpointer data) {
                         static_cast<std::atomic<int> *>(data)->fetch_add(1);
                     }),
                     &offline);
    // The address field has a fixed 16 bytes; the eight characters leave zeros behind them, which
    // end the text.
    Bytes address(16, 0);
    memcpy(address.data(), "10.1.2.3", 8);
    ASSERT_TRUE(hc->send(119, address));
    ASSERT_TRUE(wait_until([&] { return offline.load() > 0; }, 5000ms));
    /* the worker runs this after it has finished with the message */
    std::atomic<bool> handled{false};
    // The first report can be seen while the worker is still busy with the message. This callback
    // runs after that, so a second report for the same message would already be in the count
    // checked below.
    tavro_channel_exec(main(), +[](gpointer data) -> gboolean {
        static_cast<std::atomic<bool> *>(data)->store(true);
        return G_SOURCE_REMOVE;
    }, &handled);
    ASSERT_TRUE(wait_until([&] { return handled.load(); }, 5000ms));
    EXPECT_EQ(offline.load(), 1) << "one report for the message";
    EXPECT_EQ(tavro_session_get_client_offline(session_), 1);
    // Both the counter and the flag are locals; the handler is removed before the counter goes out
    // of scope.
    g_signal_handlers_disconnect_by_data(session_, &offline);
}

TEST_F(MainChannelTest, ARepeatedChannelListLinksNoSecondChannelBesideOneThatIsUp)
{
    MainStartup options;
    // Pairs are channel type, then id.
    options.channels = {{4, 0}};
    auto hc = connect(options);
    ASSERT_TRUE(hc);
    auto cursor = host_.wait_linked(4, 0, 5000ms);
    ASSERT_TRUE(cursor);
    // Two channels: the main channel and 4:0. Waiting for the count means the repeated lists below
    // meet a channel that the session already knows.
    ASSERT_TRUE(wait_until([&] { return tavro_session_get_channels_count(session_) == 2; }, 5000ms));
    for (int i = 0; i < 3; i++)
        hc->send(kMsgMainChannelsList, channels_list_body({{4, 0}}));
    /* a new channel after them shows that the lists have been walked */
    hc->send(kMsgMainChannelsList, channels_list_body({{4, 0}, {3, 0}}));
    ASSERT_TRUE(host_.wait_linked(3, 0, 5000ms));
    // Main, 4:0 and the new 3:0. The lists repeated 4:0 four times, and a second object for it
    // would raise the count.
    EXPECT_EQ(tavro_session_get_channels_count(session_), 3);
    size_t cursors = 0;
    // The same check from the host side: a second link would show here even if the session counted
    // it only once.
    for (auto &ch : host_.channels())
        cursors += ch->type() == 4;
    EXPECT_EQ(cursors, 1u);
}

/* One list naming ids 0-255 of seven types (1,792 channels), each pair
 * twice: the session takes 48 in all, 16 of a type at most, display ids
 * only below 16, every listed id once, and goes on. */
TEST_F(MainChannelTest, AChannelListIsHeldToTheChannelBounds)
{
    auto hc = connect(MainStartup{});
    ASSERT_TRUE(hc);
    const std::vector<uint8_t> kinds = {2, 3, 4, 5, 6, 9, 10};
    std::vector<std::pair<uint8_t, uint8_t>> list;
    // The id is the outer loop, so the seven types fill up evenly: 7 x 6 = 42 channels after ids
    // 0-5, and six more at id 6 reach 48. With the type outermost, the bound of 16 per type would
    // act first and three types would use up all 48 places.
    for (int id = 0; id < 256; id++)
        for (uint8_t type : kinds)
            for (int twice = 0; twice < 2; twice++)
                list.emplace_back(type, static_cast<uint8_t>(id));
    ASSERT_TRUE(hc->send(kMsgMainChannelsList, channels_list_body(list)));
    /* ids 0-5 of the seven types and id 6 of the first six make 48; the
     * usbredir channels among them wait for a device and do not link */
    const size_t linking = 48 - 7;
    // The 48 places do not include the main channel, so the host should see 1 + 41 = 42 links. The
    // wait accepts more than that; the exact number is checked after the ping.
    ASSERT_TRUE(wait_until([&] { return host_.channels().size() >= 1 + linking; }, 10000ms));
    /* a ping answered after the list: the list has been walked */
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(7).u64(1).take()));
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms));
    std::map<std::pair<int, int>, int> links;
    std::map<int, int> of_type;
    for (auto &ch : host_.channels()) {
        if (ch->type() == 1)
            continue;
        // Counting by pair makes a channel that was linked twice show up as a 2 here, while
        // links.size() alone would hide it.
        links[{ch->type(), ch->id()}]++;
        of_type[ch->type()]++;
    }
    EXPECT_EQ(links.size(), linking);
    for (const auto &[pair, n] : links) {
        EXPECT_EQ(n, 1) << pair.first << ":" << pair.second << " linked once";
        // The highest id to get a place is 6, from the last round that fitted in part.
        EXPECT_LT(pair.second, 7) << pair.first << ":" << pair.second;
    }
    for (const auto &[type, n] : of_type)
        EXPECT_LE(n, TAVRO_SESSION_MAX_CHANNELS_PER_TYPE) << type;
    // Ids 0-6 of type 2 were listed twice each and count as 7, not 14.
    EXPECT_EQ(tavro_session_get_display_channel_count(session_), 7) << "each display id counted once";
    EXPECT_TRUE(tavro_channel_is_ready(main()));

    /* Past the bound in all, a later list still refuses what is new and
     * keeps what is known. */
    ASSERT_TRUE(hc->send(kMsgMainChannelsList, channels_list_body({{3, 200}, {2, 0}})));
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(8).u64(2).take()));
    // wait_for_type could be satisfied by the pong of the first ping, so the pongs are counted
    // until the second one is there.
    ASSERT_TRUE(wait_until([&] {
        size_t pongs = 0;
        for (const auto &m : hc->received())
            pongs += m.type == TAVRO_MSGC_PONG;
        return pongs == 2;
    }, 5000ms));
    EXPECT_EQ(host_.channels().size(), 1 + linking);
}

TEST_F(MainChannelTest, PerTypeAndDisplayIdBounds)
{
    auto hc = connect(MainStartup{});
    ASSERT_TRUE(hc);
    // The two types together may take 8 + 16 = 24 places, well below the 48 for the session, so
    // only the bound under test can refuse a channel.
    std::vector<std::pair<uint8_t, uint8_t>> list;
    for (int id = 0; id < 40; id++)
        list.emplace_back(static_cast<uint8_t>(2), static_cast<uint8_t>(id + 8)); /* display ids 8-47 */
    for (int id = 0; id < 40; id++)
        list.emplace_back(static_cast<uint8_t>(10), static_cast<uint8_t>(id)); /* port ids 0-39 */
    ASSERT_TRUE(hc->send(kMsgMainChannelsList, channels_list_body(list)));
    // One main channel, display ids 8-15 and 16 ports make 25 links. The ping that follows lets an
    // excess link show up before the lists are compared.
    ASSERT_TRUE(wait_until([&] { return host_.channels().size() >= 1 + 8 + 16; }, 10000ms));
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(7).u64(1).take()));
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms));
    std::vector<int> displays, ports;
    for (auto &ch : host_.channels()) {
        if (ch->type() == 2)
            displays.push_back(ch->id());
        if (ch->type() == 10)
            ports.push_back(ch->id());
    }
    // Links may come up in a different order than they were listed, so the ids are sorted before
    // the comparison.
    std::sort(displays.begin(), displays.end());
    EXPECT_EQ(displays, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15})) << "display ids below 16 only";
    EXPECT_EQ(ports.size(), size_t(TAVRO_SESSION_MAX_CHANNELS_PER_TYPE));
}

/* "tavro-connect-done" comes once, however many lists follow, with or
 * without display channels, and a later list only adds channels. */
TEST_F(MainChannelTest, ConnectDoneOncePerSessionAndLaterListsOnlyAdd)
{
    MainStartup options;
    // Without an init from the script, the signal counter is connected before the first list and
    // cannot miss an early emission.
    options.send_init = false;
    auto hc = connect(options);
    ASSERT_TRUE(hc);
    std::atomic<int> done{0};
    count_connect_done(&done);
    // The frames below are built by hand as a 16-bit type, a 32-bit size and the body. That layout
    // fits only a link that uses the mini header, so this is asserted first.
    ASSERT_TRUE(hc->mini_header());
    Bytes lists;
    for (int i = 0; i < 1000; i++) {
        Bytes body = channels_list_body({});
        BodyWriter w;
        w.u16(kMsgMainChannelsList).u32(static_cast<uint32_t>(body.size())).bytes(body);
        lists.insert(lists.end(), w.data().begin(), w.data().end());
    }
    // One raw write delivers the thousand lists back to back, so they reach the client without a
    // pause in which it could settle.
    ASSERT_TRUE(hc->send_raw(lists));
    ASSERT_TRUE(hc->send(kMsgMainChannelsList, channels_list_body({{4, 0}})));
    ASSERT_TRUE(host_.wait_linked(4, 0, 5000ms));
    ASSERT_TRUE(hc->send(kMsgMainChannelsList, channels_list_body({{4, 0}, {3, 0}})));
    ASSERT_TRUE(host_.wait_linked(3, 0, 5000ms));
    ASSERT_TRUE(hc->send(TAVRO_MSG_PING, BodyWriter().u32(7).u64(1).take()));
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_PONG, 5000ms));
    // The pong shows that the client has got past the lists, so a late second emission would be in
    // this count.
    EXPECT_EQ(done.load(), 1);
    // Main, 4:0 and 3:0; listing 4:0 again added nothing.
    EXPECT_EQ(host_.channels().size(), 3u);
}

TEST_F(MainChannelTest, OutgoingAgentMessagesAreCutInto2048BytePieces)
{
    auto hc = connect_with_agent(100);
    /* Agent start: 106, then the capability announcement in one piece. */
    ASSERT_TRUE(hc);
    // The announcement is 32 bytes: a 20-byte agent header and a 12-byte payload.
    EXPECT_EQ(agent_sizes(*hc, 0), (std::vector<size_t>{32}));

    // The header counts towards the first piece, so the cuts fall at payload + 20. 2028 + 20 fills
    // one piece exactly, 2029 spills a single byte, 4076 + 20 = 4096 fills two, and 6000 + 20 =
    // 6020 gives 2048 + 2048 + 1924. An empty payload still sends its header.
    const struct {
        guint32 payload;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {20}}, {2028, {2048}}, {2029, {2048, 1}}, {4076, {2048, 2048}}, {6000, {2048, 2048, 1924}},
    };
    // Starts at 1 to leave out the announcement, and moves on by the pieces of each case.
    size_t seen = 1;
    for (const auto &c : cases) {
        std::vector<uint8_t> payload(c.payload, 0x5a);
        tavro_agent_msg_queue_many(main(), 22, payload.data(), c.payload, NULL);
        size_t want = seen + c.pieces.size();
        ASSERT_TRUE(wait_until([&] { return agent_sizes(*hc, 0).size() >= want; }, 5000ms)) << c.payload;
        EXPECT_EQ(agent_sizes(*hc, seen), c.pieces) << "payload " << c.payload;
        /* The first piece starts with the header {1, type, 0, size}. */
        const auto received = hc->received();
        // Searches from the newest message for the piece that holds this case's header, with the
        // type at offset 4 and the size at offset 16. A continuation piece reads 0x5a5a5a5a at
        // offset 4 and so is not mistaken for a header.
        for (auto it = received.rbegin(); it != received.rend(); ++it) {
            if (it->type == 107 && it->body.size() >= 20 && get_u32(it->body, 16) == c.payload &&
                get_u32(it->body, 4) == 22) {
                EXPECT_EQ(get_u32(it->body, 0), 1u);
                break;
            }
        }
        seen = want;
    }
}

TEST_F(MainChannelTest, AgentTokensPaceThePieces)
{
    auto hc = connect_with_agent(2); /* one goes to the capability announcement */
    ASSERT_TRUE(hc);
    std::vector<uint8_t> payload(6000, 1);
    tavro_agent_msg_queue_many(main(), 22, payload.data(), static_cast<guint32>(payload.size()), NULL);
    // The message needs three pieces, and the single token left lets only the first one out. The
    // sleep after this gives a piece sent without a token time to arrive before the sizes are
    // checked again.
    ASSERT_TRUE(wait_until([&] { return agent_sizes(*hc, 1).size() == 1; }, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(agent_sizes(*hc, 1), (std::vector<size_t>{2048}));
    // Five tokens are more than the two waiting pieces need; both go out and the message ends with
    // its 1924-byte rest.
    hc->send(kMsgMainAgentToken, BodyWriter().u32(5).take());
    ASSERT_TRUE(wait_until([&] { return agent_sizes(*hc, 1).size() == 3; }, 5000ms));
    EXPECT_EQ(agent_sizes(*hc, 1), (std::vector<size_t>{2048, 2048, 1924}));
}

TEST_F(MainChannelTest, IncomingAgentMessagesAreReassembledAndOversizeOnesDropped)
{
    auto hc = connect_with_agent(10);
    ASSERT_TRUE(hc);
    record_custom();

    std::string big(5000, 'b');
    // Type 27 is what the client emits as vdagent-custom. With its header this message has 5020
    // bytes.
    Bytes first = agent_message(27, Bytes(big.begin(), big.end()));
    /* Header split after 7 bytes, the rest over two more messages. */
    hc->send(kMsgMainAgentData, Bytes(first.begin(), first.begin() + 7));
    // The first seven bytes end inside the type word, so the client must keep a partial header
    // between messages.
    hc->send(kMsgMainAgentData, Bytes(first.begin() + 7, first.begin() + 3000));
    /* The end of the first message and the whole second one together. */
    Bytes tail(first.begin() + 3000, first.end());
    // The last piece holds 2020 bytes of the first message and the 22 bytes of the second. A
    // reader that stopped at the end of the first would lose the second.
    Bytes second = agent_message(27, Bytes{'{', '}'});
    tail.insert(tail.end(), second.begin(), second.end());
    hc->send(kMsgMainAgentData, tail);
    ASSERT_TRUE(wait_until([&] { return customs().size() == 2; }, 5000ms));
    EXPECT_EQ(customs()[0], big);
    EXPECT_EQ(customs()[1], "{}");

    /* Above the clipboard limit: dropped with a log line, never allocated;
     * the bytes of the dropped message are consumed, and the stream goes on
     * after it. */
    g_object_set(main(), "max-clipboard", 1000, NULL);
    std::string over(2000, 'o');
    Bytes dropped = agent_message(27, Bytes(over.begin(), over.end()));
    // 2020 bytes in pieces of 700, 700 and 620. The short message after them comes through only if
    // the rest of the dropped one was skipped to its exact end.
    send_agent_stream(*hc, dropped, 700);
    hc->send(kMsgMainAgentData, agent_message(27, Bytes{'o', 'k'}));
    ASSERT_TRUE(wait_until([&] { return customs().size() == 3; }, 5000ms));
    EXPECT_EQ(customs()[2], "ok");
    EXPECT_TRUE(LogCapture::contains("exceeds the limit of 1064 bytes, dropped"));
    /* One that fits in a single message takes the fast path, also capped. */
    hc->send(kMsgMainAgentData, dropped);
    hc->send(kMsgMainAgentData, agent_message(27, Bytes{'o', 'k', '2'}));
    // Four records in all. The oversize message added none on either path, or "ok2" would not be
    // at index 3.
    ASSERT_TRUE(wait_until([&] { return customs().size() == 4; }, 5000ms));
    EXPECT_EQ(customs()[3], "ok2");
}

TEST_F(MainChannelTest, MessagesWaitingForTokensAreBoundedAndRepeatedRepliesReplaceTheirPredecessor)
{
    auto hc = connect_with_agent(1); /* taken by the capability announcement */
    ASSERT_TRUE(hc);
    record_custom();
    /* An agent that keeps asking for the client's capabilities (request
     * flag 1; display config and clipboard-size capabilities) and grants no
     * token. */
    Bytes caps = agent_message(6, BodyWriter().u32(1).u32((1u << 4) | (1u << 10)).u32(0).take());
    Bytes flood;
    for (int i = 0; i < 2000; i++)
        flood.insert(flood.end(), caps.begin(), caps.end());
    send_agent_stream(*hc, flood, 2048);
    hc->send(kMsgMainAgentData, agent_message(27, Bytes{'e', 'n', 'd'}));
    // The custom message follows the flood in the same stream, so its arrival shows that the
    // requests have been handled and their replies queued.
    ASSERT_TRUE(wait_until([&] { return customs().size() == 1; }, 20000ms));

    /* Messages: small ones until the count bound refuses. */
    uint8_t one = 1;
    guint taken = 0;
    // The limit of 2000 only ends the loop should the queue refuse nothing.
    while (taken < 2000 && tavro_agent_msg_queue_many(main(), 22, &one, 1u, NULL))
        taken++;
    // The waiting replies share the 1,024 places with these messages, so between 1,019 and 1,023
    // of them are taken.
    EXPECT_LE(taken, 1024u - 1) << "the replies hold their places";
    EXPECT_GE(taken, 1024u - 5);
    EXPECT_TRUE(LogCapture::contains("(bound of messages: 1024 messages, 8388608 bytes)"));
    /* Bytes, once a token has let a few out: two large messages are taken
     * while the queue holds less than the byte bound, then nothing. */
    hc->send(kMsgMainAgentToken, BodyWriter().u32(3).take());
    ASSERT_TRUE(wait_until([&] { return agent_sizes(*hc, 1).size() >= 3; }, 5000ms));
    // 6 MiB is below the bound of 8 MiB, so the 3 MiB message is still accepted and takes the
    // queue to about 9 MiB. The bound looks at what already waits, not at the sum with the new
    // message, so only the next byte is refused.
    std::vector<uint8_t> big(6u << 20, 7);
    std::vector<uint8_t> more(3u << 20, 8);
    EXPECT_TRUE(tavro_agent_msg_queue_many(main(), 22, big.data(), static_cast<guint32>(big.size()), NULL));
    EXPECT_TRUE(tavro_agent_msg_queue_many(main(), 22, more.data(), static_cast<guint32>(more.size()), NULL));
    EXPECT_FALSE(tavro_agent_msg_queue_many(main(), 22, &one, 1u, NULL));
    EXPECT_TRUE(LogCapture::contains("(bound of bytes: 1024 messages, 8388608 bytes)"));
    taken += 2;

    /* Tokens: what waited goes out, each reply once. */
    hc->send(kMsgMainAgentToken, BodyWriter().u32(100000).take());
    std::map<uint32_t, size_t> sent;
    auto count_sent = [&] {
        sent.clear();
        // The reader gets the header size 20, the type offset 4 and the size offset 16. It is
        // built anew on each poll, and the counts are cleared, because each poll parses the
        // received stream from the start.
        FrameReader reader(20, 4, 16);
        size_t seen = 0; /* the first is the announcement at start */
        for (const auto &m : hc->received())
            if (m.type == 107 && seen++ > 0)
                reader.feed(m.body, [&](uint32_t type, const Bytes &) { sent[type]++; });
        // Holds once the messages the queue accepted have arrived, the two large ones included.
        return sent[22] == taken;
    };
    ASSERT_TRUE(wait_until(count_sent, 20000ms)) << sent[22];
    EXPECT_EQ(sent[6], 1u) << "one capability reply for 2,000 requests";
    EXPECT_EQ(sent[14], 1u);
    // Types 2 and 5 may be absent, but a repeated request must not leave more than one of each
    // waiting.
    EXPECT_LE(sent[2], 1u);
    EXPECT_LE(sent[5], 1u);
}

/* Mouse-mode rule at init: (supported modes, current mode) -> a request
 * for mode 2 or none. */
class MainMouseModeTest : public MainChannelTest,
                          public ::testing::WithParamInterface<std::tuple<uint32_t, uint32_t, bool>> {};

TEST_P(MainMouseModeTest, RequestedOnlyWhenTheServerSupportsIt)
{
    auto [supported, current, request] = GetParam();
    MainStartup options;
    options.supported_mouse_modes = supported;
    options.current_mouse_mode = current;
    auto hc = connect(options);
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->wait_for_type(116, 5000ms));
    // 105, the mode request, would come ahead of the attach pair. 116 has already arrived, so its
    // absence at the front is final.
    EXPECT_EQ(types(*hc).front() == 105, request);
    int mode = -1;
    g_object_get(main(), "mouse-mode", &mode, NULL);
    // The property reports the mode the host announced, also when a request for mode 2 has gone
    // out.
    EXPECT_EQ(mode, static_cast<int>(current));
    Message m;
    if (request) {
        ASSERT_TRUE(hc->wait_for_type(105, 100ms, &m));
        EXPECT_EQ(get_u16(m.body, 0), 2u);
    }
}

// Supported modes are a bit mask. 3 with mode 1 current asks for mode 2; 1 lacks mode 2; 3 with
// mode 2 current has nothing to ask for.
INSTANTIATE_TEST_SUITE_P(Modes, MainMouseModeTest,
                         ::testing::Values(std::make_tuple(3u, 1u, true), std::make_tuple(1u, 1u, false),
                                           std::make_tuple(3u, 2u, false)));

TEST_F(MainChannelTest, PropertiesRefuseBadDepthsAndFollowTheClipboardVariable)
{
    auto hc = connect(MainStartup{});
    ASSERT_TRUE(hc);
    guint depth = 0;
    g_object_set(main(), "color-depth", 16u, NULL);
    g_object_set(main(), "color-depth", 12u, NULL); /* refused: not a multiple of 8 */
    g_object_get(main(), "color-depth", &depth, NULL);
    EXPECT_EQ(depth, 16u);
    int max = 0;
    g_object_get(main(), "max-clipboard", &max, NULL);
    // The default is 100 MiB, 100 x 1024 x 1024.
    EXPECT_EQ(max, 104857600);
    // The variable wins over the value being set, so 77 is stored as 5. It belongs to the whole
    // process and is removed before the checks, so that later tests do not inherit it.
    g_setenv("TAVRO_MAX_CLIPBOARD", "5", TRUE);
    g_object_set(main(), "max-clipboard", 77, NULL);
    g_object_get(main(), "max-clipboard", &max, NULL);
    g_unsetenv("TAVRO_MAX_CLIPBOARD");
    EXPECT_EQ(max, 5);
    gboolean position = FALSE;
    g_object_get(main(), "disable-display-position", &position, NULL);
    EXPECT_TRUE(position);
}

TEST_F(MainChannelTest, MonitorsConfigurationFollowsTheSlotsWhenTheAgentAnnouncesItself)
{
    auto hc = connect_with_agent(50);
    ASSERT_TRUE(hc);
    /* The screen layout: every slot off, then two displays side by side. */
    tavro_main_channel_update_display_enabled(main(), -1, FALSE, FALSE);
    tavro_main_channel_update_display_enabled(main(), 0, TRUE, FALSE);
    tavro_main_channel_update_display(main(), 0, 0, 0, 1920, 1080, FALSE);
    tavro_main_channel_update_display_enabled(main(), 1, TRUE, FALSE);
    tavro_main_channel_update_display(main(), 1, 1920, 0, 1280, 1024, FALSE);
    /* The agent announces capabilities (display config, bit 4). */
    hc->send(kMsgMainAgentData, agent_message(6, BodyWriter().u32(0).u32(1u << 4).take()));
    // Payload of the first agent message of type 2, without its 20-byte header, or empty while
    // none has come.
    auto monitors = [&]() -> Bytes {
        for (const auto &m : hc->received())
            if (m.type == 107 && m.body.size() >= 20 && get_u32(m.body, 4) == 2)
                return Bytes(m.body.begin() + 20, m.body.end());
        return {};
    };
    ASSERT_TRUE(wait_until([&] { return !monitors().empty(); }, 5000ms));
    Bytes config = monitors();
    // Eight bytes of head, then 20 bytes for each monitor.
    ASSERT_EQ(config.size(), 8u + 2 * 20);
    EXPECT_EQ(get_u32(config, 0), 2u); /* n */
    EXPECT_EQ(get_u32(config, 4), 1u); /* flags: positions used */
    // The fields are height, width, depth, x and y, with the height first. Field 3 of monitor 1 is
    // at 8 + 20 + 12 = 40 and holds 1920, the width of the display to its left.
    const uint32_t want[2][5] = {{1080, 1920, 32, 0, 0}, {1024, 1280, 32, 1920, 0}};
    for (int i = 0; i < 2; i++)
        for (int f = 0; f < 5; f++)
            EXPECT_EQ(get_u32(config, 8 + 20 * i + 4 * f), want[i][f]) << "monitor " << i << " field " << f;
    /* Display configuration (type 5) goes out once per agent start. */
    hc->send(kMsgMainAgentData, agent_message(6, BodyWriter().u32(0).u32(1u << 4).take()));
    // Nothing is expected in answer to the repeated announcement, so there is no event to wait
    // for; the pause gives a second message time to arrive.
    std::this_thread::sleep_for(200ms);
    size_t display_configs = 0;
    for (const auto &m : hc->received())
        display_configs += m.type == 107 && m.body.size() >= 20 && get_u32(m.body, 4) == 5;
    EXPECT_EQ(display_configs, 1u);
}

TEST_F(MainChannelTest, DisplaySettingGoesOnlyToNewerAgents)
{
    auto hc = connect_with_agent(50);
    ASSERT_TRUE(hc);
    auto customs_sent = [&] {
        std::vector<std::string> out;
        for (const auto &m : hc->received())
            if (m.type == 107 && m.body.size() >= 20 && get_u32(m.body, 4) == 28)
                out.emplace_back(m.body.begin() + 20, m.body.end());
        return out;
    };
    // The two numbers are neighbours on either side of the limit: 102039999 sends nothing,
    // 102040000 is the first that does.
    tavro_main_send_display_setting_to_agent(main(), 102039999);
    tavro_main_send_display_setting_to_agent(main(), 102040000);
    ASSERT_TRUE(wait_until([&] { return !customs_sent().empty(); }, 5000ms));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(customs_sent().size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(customs_sent()[0].rfind(R"({"type":31,"data":{"display_mode":)", 0), 0u) << customs_sent()[0];
}

/* ---- clipboard over the agent -------------------------------------------- */

class MainClipboardTest : public MainChannelTest {
protected:
    /* Connects with the agent announcing the given capability word. */
    std::shared_ptr<Channel> connect_clipboard(uint32_t caps)
    {
        // So many tokens that no clipboard message in these tests waits for one.
        auto hc = connect_with_agent(10000);
        if (!hc)
            return nullptr;
        hc->send(kMsgMainAgentData, agent_message(6, BodyWriter().u32(0).u32(caps).take()));
        // Bit 5 is the clipboard capability. The wait needs it, so the caps of each caller have to
        // include it.
        EXPECT_TRUE(wait_until([&] { return tavro_test_agent_cap(main(), 5); }, 5000ms));
        // The handlers turn a signal into one line of text: its name, the selection, then the
        // types or the type and data. The grab types are read as 32-bit words while the signal
        // runs, since only the text is kept.
        g_signal_connect(main(), "main-clipboard-selection-grab",
                         G_CALLBACK(+[](TavroChannel *, guint sel, gpointer types, guint n, gpointer data) {
                             std::string t = "grab " + std::to_string(sel);
                             for (guint i = 0; i < n; i++)
                                 t += " " + std::to_string(static_cast<const guint32 *>(types)[i]);
                             static_cast<MainClipboardTest *>(data)->seen(t);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(main(), "main-clipboard-selection",
                         G_CALLBACK(+[](TavroChannel *, guint sel, guint type, gpointer bytes, guint size, gpointer data) {
                             static_cast<MainClipboardTest *>(data)->seen(
                                 "data " + std::to_string(sel) + " " + std::to_string(type) + " " +
                                 std::string(static_cast<const char *>(bytes), size));
                         }),
                         this);
        g_signal_connect(main(), "main-clipboard-selection-request",
                         G_CALLBACK(+[](TavroChannel *, guint sel, guint type, gpointer data) {
                             static_cast<MainClipboardTest *>(data)->seen("request " + std::to_string(sel) + " " +
                                                                          std::to_string(type));
                             return TRUE;
                         }),
                         this);
        g_signal_connect(main(), "main-clipboard-selection-release", G_CALLBACK(+[](TavroChannel *, guint sel, gpointer data) {
                             static_cast<MainClipboardTest *>(data)->seen("release " + std::to_string(sel));
                         }),
                         this);
        record_custom();
        return hc;
    }

    // Uses the same mutex as the custom messages.
    void seen(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mu_);
        signals_.push_back(text);
    }

    /* Signals emitted for what the host sends, up to a custom message
     * that marks the end (the worker handles them in order). */
    std::vector<std::string> emitted(Channel &hc, uint32_t type, const Bytes &payload)
    {
        {
            // The block ends the lock before customs() is called below. That call takes the same
            // mutex, which is not recursive, and would deadlock.
            std::lock_guard<std::mutex> lock(mu_);
            signals_.clear();
        }
        // Counted before sending, so that the marks of earlier calls do not end this wait.
        size_t marks = customs().size();
        hc.send(kMsgMainAgentData, agent_message(type, payload));
        hc.send(kMsgMainAgentData, agent_message(27, Bytes{'m'}));
        EXPECT_TRUE(wait_until([&] { return customs().size() > marks; }, 5000ms));
        std::lock_guard<std::mutex> lock(mu_);
        return signals_;
    }

    /* Clipboard agent messages the client sent for one call, up to an agent
     * text that marks the end: "TYPE hex-payload". */
    std::vector<std::string> sent(Channel &hc, const std::function<void()> &call)
    {
        // Messages received so far are left out, so each call is judged by what it sent itself.
        size_t before = hc.received().size();
        call();
        tavro_main_send_agent_text(main(), "mark");
        // Type 22 is the agent text; the calls under test do not send it, so it can mark the end.
        auto is_mark = [](const Message &m) { return m.type == 107 && get_u32(m.body, 4) == 22; };
        EXPECT_TRUE(wait_until([&] {
            auto all = hc.received();
            return std::any_of(all.begin() + static_cast<long>(before), all.end(), is_mark);
        }, 5000ms));
        std::vector<std::string> out;
        auto all = hc.received();
        // Other channel messages are passed over. A payload of 01 00 00 00 under type 7 is written
        // "7 01000000", and an empty payload leaves just "7".
        for (size_t i = before; i < all.size() && !is_mark(all[i]); i++) {
            const Bytes &b = all[i].body;
            if (all[i].type != 107 || b.size() < 20)
                continue;
            std::string text = std::to_string(get_u32(b, 4));
            char hex[3];
            for (size_t k = 20; k < b.size(); k++) {
                std::snprintf(hex, sizeof hex, "%02x", b[k]);
                text += k == 20 ? " " : "";
                text += hex;
            }
            out.push_back(text);
        }
        return out;
    }

    // Bit flags: 1 and 2 forbid text and images to the guest, 4 and 8 forbid them from the guest.
    void set_control(guint flags) { g_object_set(session_, "clipboard-control", flags, NULL); }

    std::vector<std::string> signals_;
};

TEST_F(MainClipboardTest, ThePolicyDropsWhatItForbidsToTheGuest)
{
    // Only the clipboard capability is announced, so the messages carry no selection field.
    auto hc = connect_clipboard(1u << 5);
    ASSERT_TRUE(hc);
    const guint32 text[] = {1}, image[] = {2}, both[] = {1, 2};
    const guint8 bytes[] = {'a', 'b'};
    // Forbidding text stops grabs altogether, even empty or image-only ones, whereas forbidding
    // images stops just those that name an image. A mixed grab is dropped whole, not cut down to
    // its text. Data is judged by its own type.
    struct Case {
        const char *what;
        guint flags;
        std::function<void()> call;
        std::vector<std::string> want;
    } cases[] = {
        {"no policy: grab of text and image", 0,
         [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, both, 2); }, {"7 0100000002000000"}},
        {"no policy: empty grab", 0, [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, NULL, 0); }, {"7"}},
        {"no text to the guest drops an image-only grab", 1,
         [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, image, 1); }, {}},
        {"no text to the guest drops an empty grab", 1,
         [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, NULL, 0); }, {}},
        {"no images: grab of text and image dropped", 2,
         [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, both, 2); }, {}},
        {"no images: text grab passes", 2,
         [&] { tavro_main_channel_clipboard_selection_grab(main(), 0, text, 1); }, {"7 01000000"}},
        {"no images: image data dropped", 2,
         [&] { tavro_main_channel_clipboard_selection_notify(main(), 0, 2, bytes, 2); }, {}},
        {"no images: text data passes", 2,
         [&] { tavro_main_channel_clipboard_selection_notify(main(), 0, 1, bytes, 2); }, {"4 010000006162"}},
        {"request and release have no policy", 3, [&] {
             tavro_main_channel_clipboard_selection_request(main(), 0, 2);
             tavro_main_channel_clipboard_selection_release(main(), 0);
         }, {"8 02000000", "9"}},
        {"without selection capability selection 1 sends nothing", 0, [&] {
             tavro_main_channel_clipboard_selection_request(main(), 1, 1);
             tavro_main_channel_clipboard_selection_release(main(), 1);
             tavro_main_channel_clipboard_selection_grab(main(), 1, text, 1);
         }, {}},
    };
    // The policy is set before the call, and each case ends at its own mark, so an empty list
    // really means that nothing was sent.
    for (const Case &c : cases) {
        set_control(c.flags);
        EXPECT_EQ(sent(*hc, c.call), c.want) << c.what;
    }
    EXPECT_TRUE(LogCapture::contains("Ignoring clipboard request"));
    EXPECT_TRUE(LogCapture::contains("Ignoring clipboard release"));
}

TEST_F(MainClipboardTest, TheSelectionFieldAndTheSizeLimit)
{
    // Bits 5, 6 and 10: clipboard, selection field and size limit.
    auto hc = connect_clipboard((1u << 5) | (1u << 6) | (1u << 10));
    ASSERT_TRUE(hc);
    const guint32 text[] = {1};
    /* The worker sends the limit once it has taken the capability
     * announcement: wait for it, so that it is not counted as a reply below. */
    EXPECT_TRUE(wait_until([&] {
        auto all = hc->received();
        return std::any_of(all.begin(), all.end(),
                           [](const Message &m) { return m.type == 107 && get_u32(m.body, 4) == 14; });
    }, 5000ms));
    // The selection takes four bytes ahead of the types: 01 00 00 00 is selection 1, and the
    // second word is type 1.
    EXPECT_EQ(sent(*hc, [&] { tavro_main_channel_clipboard_selection_grab(main(), 1, text, 1); }),
              (std::vector<std::string>{"7 0100000001000000"}));
    EXPECT_EQ(sent(*hc, [&] { tavro_main_channel_clipboard_selection_request(main(), 1, 2); }),
              (std::vector<std::string>{"8 0100000002000000"}));
    /* The limit: refused at the limit, sent below it; -1 is no limit. The
     * agent hears of each change (type 14). */
    std::vector<guint8> ten(10, 'x');
    EXPECT_EQ(sent(*hc, [&] { g_object_set(main(), "max-clipboard", 10, NULL); }),
              (std::vector<std::string>{"14 0a000000"}));
    EXPECT_EQ(sent(*hc, [&] { tavro_main_channel_clipboard_selection_notify(main(), 0, 1, ten.data(), 10); }),
              (std::vector<std::string>{}));
    // Nine bytes pass under a limit of 10: selection word 0, type word 1, then nine times 78, the
    // code of x.
    EXPECT_EQ(sent(*hc, [&] { tavro_main_channel_clipboard_selection_notify(main(), 0, 1, ten.data(), 9); }),
              (std::vector<std::string>{"4 0000000001000000787878787878787878"}));
    // The limit is a signed 32-bit value, so -1 goes out as ffffffff. With it the ten bytes
    // refused above are sent.
    EXPECT_EQ(sent(*hc, [&] {
                  g_object_set(main(), "max-clipboard", -1, NULL);
                  g_object_set(main(), "max-clipboard", -1, NULL); /* unchanged: nothing sent */
                  tavro_main_set_max_clipboard(main(), -2); /* refused */
                  tavro_main_channel_clipboard_selection_notify(main(), 0, 1, ten.data(), 10);
              }),
              (std::vector<std::string>{"14 ffffffff", "4 000000000100000078787878787878787878"}));
    EXPECT_TRUE(LogCapture::contains("max_clipboard == -1 || size < max_clipboard"));
    EXPECT_TRUE(LogCapture::contains("max >= -1"));
    /* From the guest the selection byte is taken off and passed on. */
    EXPECT_EQ(emitted(*hc, 8, BodyWriter().u8(1).u8(0).u8(0).u8(0).u32(2).take()),
              (std::vector<std::string>{"request 1 2"}));
    EXPECT_EQ(emitted(*hc, 9, Bytes{0, 0, 0, 0}), (std::vector<std::string>{"release 0"}));
    EXPECT_EQ(emitted(*hc, 9, Bytes{0, 0}), (std::vector<std::string>{})) << "a selection field cut short";
}

TEST_F(MainClipboardTest, ThePolicyDropsWhatItForbidsFromTheGuest)
{
    // Without the selection capability a payload starts directly with its types, and the signals
    // report selection 0.
    auto hc = connect_clipboard(1u << 5);
    ASSERT_TRUE(hc);
    // The rules mirror those towards the guest, with flags 4 and 8. Data must hold at least its
    // four-byte type word, so two bytes give no signal. 12 sets both flags and still lets request
    // and release through.
    struct Case {
        const char *what;
        guint flags;
        uint32_t type;
        Bytes payload;
        std::vector<std::string> want;
    } cases[] = {
        {"no policy: grab", 0, 7, BodyWriter().u32(1).u32(2).take(), {"grab 0 1 2"}},
        {"no policy: empty grab", 0, 7, {}, {"grab 0"}},
        {"no text from the guest drops an image grab", 4, 7, BodyWriter().u32(2).take(), {}},
        {"no text from the guest drops an empty grab", 4, 7, {}, {}},
        {"no images from the guest: text grab passes", 8, 7, BodyWriter().u32(1).take(), {"grab 0 1"}},
        {"no images from the guest: image data dropped", 8, 4, BodyWriter().u32(2).u8('p').take(), {}},
        {"no images from the guest: text data passes", 8, 4, BodyWriter().u32(1).u8('t').take(), {"data 0 1 t"}},
        {"data without its type word", 0, 4, Bytes{1, 0}, {}},
        {"request", 12, 8, BodyWriter().u32(1).take(), {"request 0 1"}},
        {"release", 12, 9, {}, {"release 0"}},
    };
    // Flags are set anew for each case, so nothing carries over from the one before.
    for (const Case &c : cases) {
        set_control(c.flags);
        EXPECT_EQ(emitted(*hc, c.type, c.payload), c.want) << c.what;
    }
}

} // namespace
} // namespace tavro::test
