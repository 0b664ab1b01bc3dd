/* Connecting a session to the loopback host: the main channel, the channels
 * the host lists, the login message and the close. */
#include <cjson/cJSON.h>

#include <string>
#include <thread>

#include "session-fixture.h"
#include "tavro-channel.h"
#include "tavro-main-channel.h"
#include "tavro-protocol.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using testhost::Bytes;
using testhost::BodyWriter;

Bytes channel_list(uint32_t count, const std::vector<std::pair<uint8_t, uint8_t>> &entries)
{
    BodyWriter w;
    w.u32(count);
    for (auto [type, id] : entries)
        w.u8(type).u8(id);
    return w.take();
}

class SessionConnectTest : public SessionTest {
protected:
    /* Connects the session and returns the host side of the linked main
     * channel once the client side is ready too. */
    std::shared_ptr<testhost::Channel> connect_main()
    {
        EXPECT_TRUE(tavro_session_connect(session_));
        auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_MAIN, 0, 5000ms);
        if (!hc)
            return nullptr;
        bool ready = wait_until(
            [&] {
                TavroChannel *m = tavro_session_get_main_channel(session_);
                return m && tavro_channel_is_ready(m);
            },
            5000ms);
        return ready ? hc : nullptr;
    }

    bool linked(uint8_t type, uint8_t id) { return host_.wait_linked(type, id, 5000ms) != nullptr; }

    size_t host_links(uint8_t type)
    {
        size_t n = 0;
        for (auto &c : host_.channels())
            n += c->type() == type;
        return n;
    }
};

TEST_F(SessionConnectTest, MainChannelOpensOnThePlainPort)
{
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    EXPECT_TRUE(TAVRO_IS_MAIN_CHANNEL(tavro_session_get_main_channel(session_)));
    EXPECT_TRUE(LogCapture::contains("[TAVRO] start connecting 127.0.0.1:" + std::to_string(host_.port()) +
                                     " in plain"));
    /* The main channel announces its capabilities 1, 2 and 11. */
    ASSERT_FALSE(hc->link().channel_caps.empty());
    EXPECT_EQ(hc->link().channel_caps[0], (1u << 1) | (1u << 2) | (1u << 11));
}

TEST_F(SessionConnectTest, ChannelListCreatesAndConnectsTheSupportedChannels)
{
    std::atomic<int> created{0};
    g_signal_connect(session_, "tavro-channel-new",
                     G_CALLBACK(+[](TavroSession *, TavroChannel *, gpointer data) {
                         static_cast<std::atomic<int> *>(data)->fetch_add(1);
                     }),
                     &created);
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    /* Playback, record, port and data connect; usbredir is created but
     * waits for a device; unreliable and webdav are dropped by the main
     * channel; an unknown type and a type without a channel class are
     * logged and skipped; the duplicate entry is created once. */
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST,
                         channel_list(10, {{5, 0}, {6, 0}, {10, 1}, {12, 0}, {9, 0}, {13, 0}, {11, 0}, {200, 3},
                                           {5, 0}, {8, 0}})));
    EXPECT_TRUE(linked(5, 0));
    EXPECT_TRUE(linked(6, 0));
    EXPECT_TRUE(linked(10, 1));
    EXPECT_TRUE(linked(12, 0));
    ASSERT_TRUE(wait_until([&] { return created.load() == 6; }, 5000ms)) << created.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host_links(9), 0u);
    EXPECT_EQ(host_links(13), 0u);
    EXPECT_EQ(host_links(5), 1u);
    EXPECT_EQ(tavro_session_get_channels_count(session_), 6);
    EXPECT_TRUE(LogCapture::contains("unsupported channel kind: unknown: 200"));
    EXPECT_TRUE(LogCapture::contains("unsupported channel kind: smartcard: 8"));
    gboolean usb_offered = FALSE;
    g_object_get(session_, "enable-usb-strategy-channel", &usb_offered, NULL);
    EXPECT_TRUE(usb_offered);

    /* The same list again creates nothing new: the connected channels are
     * no longer pending and the waiting usbredir channel is reused. */
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(2, {{9, 0}, {5, 0}})));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tavro_session_get_channels_count(session_), 7); /* playback 0 is offered again */
    EXPECT_EQ(created.load(), 7);
}

TEST_F(SessionConnectTest, ScreenViewerRecordChannelConnectsWithRecordingOff)
{
    tavro_session_set_screen_sharing_role(session_, 2);
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(1, {{6, 0}})));
    EXPECT_TRUE(linked(6, 0));
    EXPECT_TRUE(wait_until([&] { return !tavro_session_get_allow_record(session_); }, 5000ms));
}

TEST_F(SessionConnectTest, OfferedUnreliableChannelWaitsUnlessTheNetProtocolIsAuto)
{
    /* The main channel never offers it; the session's own rule still holds. */
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    tavro_session_add_supported_channel(session_, TAVRO_CHANNEL_TYPE_UNRELIABLE, 0);
    tavro_session_channel_connect(session_);
    ASSERT_TRUE(wait_until([&] { return tavro_session_get_channels_count(session_) == 2; }, 5000ms));
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("net protocol is not auto, skip unreliable channel"); },
                           5000ms));
    /* Offered again: the waiting object is reused. */
    tavro_session_channel_connect(session_);
    on_loop([] {});
    EXPECT_EQ(tavro_session_get_channels_count(session_), 2);
    EXPECT_EQ(host_links(TAVRO_CHANNEL_TYPE_UNRELIABLE), 0u);
    /* Closing releases the channel that was never connected. */
    EXPECT_TRUE(close_and_wait());
}

TEST_F(SessionConnectTest, ListWithoutDisplaysCompletesAtOnceAndWebClientsSkipAudio)
{
    g_object_set(session_, "device-type", "99", NULL);
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    std::atomic<int> done{0};
    g_signal_connect(tavro_session_get_main_channel(session_), "tavro-connect-done",
                     G_CALLBACK(+[](TavroChannel *, gpointer data) {
                         static_cast<std::atomic<int> *>(data)->fetch_add(1);
                     }),
                     &done);
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST,
                         channel_list(5, {{1, 0}, {13, 0}, {11, 0}, {5, 0}, {6, 0}})));
    EXPECT_TRUE(wait_until([&] { return done.load() == 1; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("only main channel is important"));
    EXPECT_TRUE(LogCapture::contains("web client skip audio channel 5"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host_links(5), 0u);
    EXPECT_EQ(host_links(6), 0u);
    EXPECT_EQ(host_links(1), 1u); /* the listed main channel is the one already up */
    EXPECT_EQ(tavro_session_get_channels_count(session_), 1);
}

TEST_F(SessionConnectTest, MalformedChannelListsAreRefused)
{
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    /* A count far beyond the entries, and a body cut inside an entry. */
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(0xFFFFFFFFu, {{5, 0}, {6, 0}})));
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, Bytes{2, 0, 0, 0, 5}));
    /* A well-formed list afterwards still works. */
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(1, {{10, 2}})));
    EXPECT_TRUE(linked(10, 2));
    EXPECT_EQ(host_links(5), 0u);
    EXPECT_EQ(host_links(6), 0u);
}

TEST_F(SessionConnectTest, AllowedChannelsLimitTheTypes)
{
    g_object_set(session_, "allowed-channels", (1u << 1) | (1u << 10), NULL);
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(2, {{5, 0}, {10, 0}})));
    EXPECT_TRUE(linked(10, 0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host_links(5), 0u);
}

std::string custom_text(const testhost::Message &m)
{
    /* size, then the 32-bit offset of the bytes within the body */
    uint32_t size = testhost::get_u32(m.body, 0);
    uint32_t offset = testhost::get_u32(m.body, 4);
    if (m.body.size() < size_t{offset} + size)
        return "<short>";
    return std::string(m.body.begin() + offset, m.body.begin() + offset + size);
}

TEST_F(SessionConnectTest, LoginSendsTheCustomMessageThenLoginAndAccessInfo)
{
    g_object_set(session_, "user-name", "alice", "user-id", G_GINT64_CONSTANT(7), "session-id", "s-1", "desktop-id",
                 42u, "device-code", "dc", "kavet-access-token", "tok", NULL);
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    on_loop([&] { tavro_session_login(session_); });
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_MAIN_ACCESS_INFO, 5000ms));
    std::vector<uint16_t> order;
    for (const auto &m : hc->received())
        if (m.type == TAVRO_MSGC_MAIN_CLIENT2SERVER_CUSTOM || m.type == TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO ||
            m.type == TAVRO_MSGC_MAIN_ACCESS_INFO)
            order.push_back(m.type);
    EXPECT_EQ(order, (std::vector<uint16_t>{TAVRO_MSGC_MAIN_CLIENT2SERVER_CUSTOM, TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO,
                                            TAVRO_MSGC_MAIN_ACCESS_INFO}));
    testhost::Message custom;
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_MAIN_CLIENT2SERVER_CUSTOM, 0ms, &custom));
    /* Keys in order, no whitespace, no terminating zero, unset info left out. */
    EXPECT_EQ(custom_text(custom), R"({"type":1,"userName":"alice","userId":7})");
    testhost::Message login;
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO, 0ms, &login));
    EXPECT_EQ(testhost::get_u32(login.body, 0), 42u);
}

/* Opens a stand-in display channel of the given id (the test channel type
 * of the channel tests, created with channel type 2). */
TavroChannel *open_display(SessionConnectTest *t, TavroSession *session, int id)
{
    (void)t;
    TavroChannel *channel = nullptr;
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session),
        [](gpointer data) {
            auto *args = static_cast<std::pair<TavroSession *, std::pair<int, TavroChannel **>> *>(data);
            TavroChannel *c = TAVRO_CHANNEL(g_object_new(test_channel_get_type(), "tavro-session", args->first,
                                                         "channel-type", 2, "channel-id", args->second.first, NULL));
            tavro_channel_connect(c);
            *args->second.second = c;
        },
        new std::pair<TavroSession *, std::pair<int, TavroChannel **>>(session, {id, &channel}),
        [](gpointer data) { delete static_cast<std::pair<TavroSession *, std::pair<int, TavroChannel **>> *>(data); });
    return channel;
}

/* Display channel 1 changes nothing; display channel 0 emits
 * "tavro-connect-done" once and sends the login unless the server takes the
 * login information early (main capability 11). */
void display_zero_case(SessionConnectTest *t, testhost::Host &host, TavroSession *session, bool early,
                       const std::function<std::shared_ptr<testhost::Channel>()> &connect_main)
{
    if (early)
        host.set_reply([](const testhost::LinkRequest &req) {
            testhost::LinkReply reply;
            if (req.channel_type == TAVRO_CHANNEL_TYPE_MAIN)
                reply.channel_caps = {1u << TAVRO_MAIN_CAP_LOGIN_INFO_EARLY};
            return reply;
        });
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    std::atomic<int> done{0};
    gulong handler = g_signal_connect(tavro_session_get_main_channel(session), "tavro-connect-done",
                                      G_CALLBACK(+[](TavroChannel *, gpointer data) {
                                          static_cast<std::atomic<int> *>(data)->fetch_add(1);
                                      }),
                                      &done);
    open_display(t, session, 1);
    ASSERT_TRUE(host.wait_linked(2, 1, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), 0);
    open_display(t, session, 0);
    ASSERT_TRUE(host.wait_linked(2, 0, 5000ms));
    EXPECT_TRUE(SessionTest::wait_until([&] { return done.load() == 1; }, 5000ms));
    bool login = hc->wait_for_type(TAVRO_MSGC_MAIN_CLIENT_LOGIN_INFO, 500ms);
    EXPECT_EQ(login, !early);
    g_signal_handler_disconnect(tavro_session_get_main_channel(session), handler);
}

TEST_F(SessionConnectTest, DisplayZeroCompletesTheConnectionAndLogsIn)
{
    display_zero_case(this, host_, session_, false, [this] { return connect_main(); });
}

TEST_F(SessionConnectTest, DisplayZeroSendsNoLoginWhenTheServerTakesItEarly)
{
    display_zero_case(this, host_, session_, true, [this] { return connect_main(); });
}

TEST_F(SessionConnectTest, LoginWithoutMainChannelIsSkipped)
{
    tavro_session_login(session_);
    EXPECT_TRUE(LogCapture::contains("main channel is not valid, do not send session login message."));
}

TEST_F(SessionConnectTest, CloseWaitsForEveryChannelAndEmitsDisconnectedOnce)
{
    auto hc = connect_main();
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(3, {{5, 0}, {6, 0}, {9, 0}})));
    ASSERT_TRUE(linked(5, 0));
    ASSERT_TRUE(linked(6, 0));
    ASSERT_TRUE(wait_until([&] { return tavro_session_get_channels_count(session_) == 4; }, 5000ms));
    ASSERT_TRUE(close_and_wait());
    EXPECT_TRUE(LogCapture::contains("internal_session_close session"));
    EXPECT_TRUE(LogCapture::contains("destroying:4"));
    EXPECT_TRUE(LogCapture::contains("all channels have been closed. close mainloop"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(disconnected_.load(), 1);
    tavro_session_close(session_); /* a second close only sets the flag */
    EXPECT_EQ(disconnected_.load(), 1);
    for (uint8_t type : {1, 5, 6})
        EXPECT_TRUE(host_.wait_channel(type, 0, 1000ms)->wait_closed(5000ms));
}

TEST_F(SessionConnectTest, CloseWithoutChannelsEndsTheLoopAtOnce)
{
    ASSERT_TRUE(close_and_wait());
    EXPECT_TRUE(LogCapture::contains("internal_session_close session"));
    EXPECT_EQ(disconnected_.load(), 1);
}

TEST_F(SessionConnectTest, StopWhileTheConnectIsQueuedStillEndsTheSession)
{
    /* The loop is held while the connect waits behind it and a close
     * starts: the connect then finds the session closing. */
    std::atomic<bool> release{false};
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session_),
        [](gpointer data) {
            while (!static_cast<std::atomic<bool> *>(data)->load())
                g_usleep(1000);
        },
        &release, nullptr);
    ASSERT_TRUE(tavro_session_connect(session_));
    std::thread closer([&] { tavro_session_close(session_); });
    bool closing = wait_until([&] { return tavro_session_is_closing(session_) != FALSE; }, 5000ms);
    release = true;
    closer.join();
    ASSERT_TRUE(closing);
    EXPECT_TRUE(wait_until([&] { return disconnected_.load() == 1; }, 5000ms)) << "no channel may outlive the close";
}

class SessionNotStartedTest : public SessionTest {
protected:
    SessionNotStartedTest() { start_in_setup_ = false; }
};

TEST_F(SessionNotStartedTest, CloseBeforeTheThreadRanReleasesTheSession)
{
    TavroSession *session = tavro_session_new();
    GWeakRef weak;
    g_weak_ref_init(&weak, session);
    g_signal_connect(session, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer data) {
                         static_cast<std::atomic<int> *>(data)->fetch_add(1);
                     }),
                     &disconnected_);
    tavro_session_close(session);
    EXPECT_EQ(g_weak_ref_get(&weak), nullptr);
    EXPECT_EQ(disconnected_.load(), 0);
    EXPECT_TRUE(LogCapture::contains("tavro_session_close loop thread not run, close session"));
    g_weak_ref_clear(&weak);
}

TEST_F(SessionNotStartedTest, CloseJustAfterTheThreadStartsEndsTheLoopOnItsThread)
{
    /* "stop" right after "run": the loop thread exists but has usually not
     * entered its loop yet. A few rounds make that likely. */
    for (int round = 0; round < 10; round++) {
        TavroSession *session = tavro_session_new();
        g_object_ref(session);
        std::atomic<int> disconnected{0};
        g_signal_connect(session, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer data) {
                             static_cast<std::atomic<int> *>(data)->fetch_add(1);
                         }),
                         &disconnected);
        tavro_session_thread_start(session);
        tavro_session_close(session);
        ASSERT_TRUE(wait_until([&] { return disconnected.load() == 1; }, 5000ms)) << "round " << round;
        EXPECT_FALSE(LogCapture::contains("tavro_session_close loop thread not run, close session"));
        g_object_unref(session);
    }
}

} // namespace
} // namespace tavro::test
