/* Keyboard and mouse glue and key tables: what reaches the loopback host for
 * keys (the combined message only under both capabilities and the guest OS
 * rule) and mouse events in both mouse modes, with the motion throttle. */
#include <cstdlib>

/* First: the context header declares tavro_new, a macro of the memory helpers. */
#include "tavro-context.h"

#include "inputs-fixture.h"
#include "tavro-cursor-glue.h"
#include "tavro-event-sink.h"
#include "tavro-input-glue.h"
#include "tavro-input.h"
#include "tavro-key-maps.h"
#include "tavro-usb-manager.h"
#include "tavro-stat.h"

namespace tavro::test {
namespace {

using testhost::kMsgcKeyDown;
using testhost::kMsgcKeyDownAndUp;
using testhost::kMsgcKeyUp;
using testhost::kMsgcMouseMotion;
using testhost::kMsgcMousePosition;
using testhost::kMsgcMousePress;
using testhost::kMsgcMouseRelease;

// Compares what the key and mouse calls put on the wire, byte for byte, with what a loopback host
// receives, and sends cursor messages the other way to see which front-end events they become. The
// key tables and tavro_system_input are tested without a channel. InputGlueTest adds an input
// state to a linked inputs channel, so open_inputs comes before the first key or mouse call; wire
// then reads the messages and nothing_more rules out extra ones. CursorEventsTest links a cursor
// channel and collects events through capture_event. Clock, event callback and TAVRO_NOGRAB are
// shared by the process and are put back after use.
TEST(KeyMaps, TablesTranslateTheFrontEndsKeyCodes)
{
    // 0 stands for "no scancode", both for a gap in a table (vk 41) and for a code past its end
    // (vk 252, keysym 65536). Different codes may meet in one scancode: vk 65 and keysym 'a' are
    // both 30.
    struct Row {
        const char *name;
        guint got, want;
    } rows[] = {
        {"vk A", tavro_key_map_vk(65), 30},          {"vk Insert", tavro_key_map_vk(45), 338},
        {"vk 250", tavro_key_map_vk(250), 307},      {"vk unlisted", tavro_key_map_vk(41), 0},
        {"vk 252 outside", tavro_key_map_vk(252), 0}, {"keysym a", tavro_key_map_keysym('a'), 30},
        {"keysym z", tavro_key_map_keysym('z'), 44}, {"keysym Control_R", tavro_key_map_keysym(65508), 285},
        {"keysym Delete", tavro_key_map_keysym(65535), 339}, {"keysym 65536", tavro_key_map_keysym(65536), 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.got, r.want) << r.name;

    // The caller owns the table and releases it with g_hash_table_unref.
    GHashTable *qt = tavro_qt_key_table_new();
    EXPECT_EQ(g_hash_table_size(qt), 104u);
    guint scan = 0;
    // Whether a key was found is the return value, so the scancode goes out through the pointer.
    // Qt names letters by their upper-case code, hence 65 is known and 'a', which is 97, is not.
    EXPECT_TRUE(tavro_qt_key_table_lookup(qt, 65, &scan));
    EXPECT_EQ(scan, 30u);
    EXPECT_TRUE(tavro_qt_key_table_lookup(qt, 0x1000039, &scan));
    EXPECT_EQ(scan, 68u);
    EXPECT_FALSE(tavro_qt_key_table_lookup(qt, 'a', &scan)) << "lower case is not a Qt key";
    g_hash_table_unref(qt);
}

TEST(SystemInput, SideKeysOfTheSideKeyMouseStayLocalAndLeftReleasesRecordTheClick)
{
    LogCapture::install();
    // The parentheses keep the function-like macro of the same name from expanding, so this calls
    // the function.
    TavroContext *context = (tavro_new)();
    TavroDeviceStrategy strategy{};
    // The context only borrows this stack object, which is why the pointer is set to NULL again
    // before the context is removed.
    context->device_strategy = &strategy;
    context->stat = tavro_stat_new();
    tavro_stat_latency_detection(context->stat, 1);
    const char *dropped = "flag is true and button is";
    // Types are 0 for press and 2 for release. Buttons 6 and 7 are held back only while the flag
    // is set; 3 and 8 pass in spite of it.
    struct Row {
        int flag, type, button;
        bool drop;
    } rows[] = {{1, 0, 6, true}, {1, 2, 7, true}, {0, 0, 6, false}, {1, 0, 3, false}, {1, 0, 8, false}};
    for (const Row &r : rows) {
        // Without clearing, the line logged for a dropped button would still be found in the rows
        // that expect none.
        LogCapture::clear();
        strategy.lenovo_mouse_flag = r.flag;
        tavro_system_input(context, r.type, 1, 1, r.button, 0);
        EXPECT_EQ(LogCapture::contains(dropped), r.drop) << "flag " << r.flag << " button " << r.button;
    }
    EXPECT_EQ(context->stat->click_time, 0) << "no left release yet";
    // A press at 7,8 and a release of button 3 record nothing. The release of button 1 at 40,50
    // does, so the position stored is that of the release, not of the press.
    tavro_system_input(context, 0, 7, 8, 1, 0);
    tavro_system_input(context, 2, 40, 50, 3, 0);
    EXPECT_EQ(context->stat->click_time, 0) << "presses and other buttons are no clicks";
    tavro_system_input(context, 2, 40, 50, 1, 0);
    EXPECT_NE(context->stat->click_time, 0);
    EXPECT_EQ(context->stat->click_x, 40);
    EXPECT_EQ(context->stat->click_y, 50);
    context->device_strategy = NULL;
    // Drops the test's reference and clears the field, so the context is removed without a stale
    // pointer in it.
    g_clear_pointer(&context->stat, tavro_stat_unref);
    tavro_context_registry_remove(context);
}

class InputGlueTest : public InputsChannelTest {
protected:
    void SetUp() override
    {
        InputsChannelTest::SetUp();
        state_ = tavro_input_state_new();
    }
    void TearDown() override
    {
        // The state goes before the base class takes down the channel it was used with. The clock
        // and the variable are reset here and not in the tests, because TearDown also runs after a
        // failed ASSERT.
        tavro_input_state_free(state_);
        tavro_input_set_clock(nullptr);
        g_unsetenv("TAVRO_NOGRAB");
        InputsChannelTest::TearDown();
    }
    /* Types and bodies of the messages after the link-up locks. */
    std::vector<std::pair<uint16_t, Bytes>> wire(size_t count)
    {
        std::vector<std::pair<uint16_t, Bytes>> out;
        for (auto &m : sent(count))
            out.emplace_back(m.type, m.body);
        return out;
    }
    void mouse(int type, float x, float y, int button, int display = 0)
    {
        // The struct takes button before type, unlike this helper's own parameters. Types are 0
        // press, 1 motion and 2 release.
        TavroMouseEvent e{x, y, button, type, display};
        tavro_input_mouse_event(state_, inputs_, &e);
    }
    bool nothing_more(size_t expected)
    {
        // The round trip makes sure that whatever was sent earlier has reached the host before the
        // messages are counted. The extra 1 is the lock message from link-up, which wire leaves
        // out.
        return testhost::round_trip(*hc_, 5000ms) && testhost::input_messages(*hc_).size() == expected + 1;
    }

    TavroInputState *state_ = nullptr;
};

// One key under one pair of conditions. Of caps, bits 0 and 2 matter here, so 0x5 has both; os is
// 1 for Ubuntu, 0 for Windows and 3 for Android.
struct KeyFormCase {
    const char *name;
    uint32_t caps;
    int os;
    guint scancode;
    std::vector<std::pair<uint16_t, Bytes>> press_then_release;
};

class KeyFormTest : public InputGlueTest, public ::testing::WithParamInterface<KeyFormCase> {};

TEST_P(KeyFormTest, PressAndReleaseTakeTheFormOfTheRule)
{
    const KeyFormCase &k = GetParam();
    open_inputs(k.caps);
    // One press and two releases. The second release finds the key already up and must send
    // nothing, which the count at the end confirms.
    tavro_input_send_key(state_, inputs_, k.os, k.scancode, TRUE);
    tavro_input_send_key(state_, inputs_, k.os, k.scancode, FALSE);
    tavro_input_send_key(state_, inputs_, k.os, k.scancode, FALSE); /* not down any more */
    EXPECT_EQ(wire(k.press_then_release.size()), k.press_then_release);
    EXPECT_TRUE(nothing_more(k.press_then_release.size()));
}

// Separate key messages carry the scancode as four bytes, low byte first. A release has bit 7 set:
// 30 | 0x80 = 0x9E, and for Enter 28 | 0x80 = 0x9C.
const Bytes kDownA{30, 0, 0, 0}, kUpA{0x9E, 0, 0, 0};

// The combined form needs both capability bits, guest OS 1 and a character key; the first row
// meets all of these, and the next ones break one condition at a time. A combined press already
// holds both halves in two bytes, 30 and 0x9E, and the real release is still sent after it. That
// is why the last row shows two releases: one from the split press, one from letting go.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFormTest,
    ::testing::Values(
        KeyFormCase{"UbuntuCharacterKeyCombined", 0x5, 1, 30, {{kMsgcKeyDownAndUp, {30, 0x9E}}, {kMsgcKeyUp, kUpA}}},
        KeyFormCase{"WindowsGuestSplits", 0x5, 0, 30, {{kMsgcKeyDown, kDownA}, {kMsgcKeyUp, kUpA}}},
        KeyFormCase{"AndroidGuestSplits", 0x5, 3, 30, {{kMsgcKeyDown, kDownA}, {kMsgcKeyUp, kUpA}}},
        KeyFormCase{"EnterIsNoCharacterKey", 0x5, 1, 28, {{kMsgcKeyDown, {28, 0, 0, 0}}, {kMsgcKeyUp, {0x9C, 0, 0, 0}}}},
        KeyFormCase{"WithoutBit2", 0x1, 1, 30, {{kMsgcKeyDown, kDownA}, {kMsgcKeyUp, kUpA}}},
        /* Bit 2 without bit 0: the combined form falls back to both halves,
         * and the release still follows. */
        KeyFormCase{"WithoutBit0", 0x4, 1, 30, {{kMsgcKeyDown, kDownA}, {kMsgcKeyUp, kUpA}, {kMsgcKeyUp, kUpA}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InputGlueTest, ScancodesBeyondTheKeyStateAreRefused)
{
    open_inputs(0);
    // 512 lies past the end of key_state, so the index check stops the call before the array is
    // touched or a message is sent. The text looked for is the failed condition itself.
    tavro_input_send_key(state_, inputs_, 1, 512, TRUE);
    EXPECT_TRUE(LogCapture::contains("i < TAVRO_N_ELEMENTS(d->key_state)"));
    EXPECT_TRUE(nothing_more(0));
}

TEST_F(InputGlueTest, ClientModeMouseEventsArriveInOrder)
{
    open_inputs(0);
    tavro_input_set_mouse_mode(state_, 2);
    // Fractions are cut off, not rounded: 10.7 arrives as 10 and 20.2 as 20.
    mouse(1, 10.7f, 20.2f, 0, 1);
    mouse(0, 10, 20, 11, 1); /* button 11 is button 1 */
    mouse(1, -1, 5, 0, 1);   /* dropped */
    mouse(2, 10, 20, 11, 1);
    mouse(0, 10, 20, 12, 1); /* sent as button 0 */
    auto m = wire(4);
    // Stops the test here if messages are short, since the lines below index into the vector.
    ASSERT_EQ(m.size(), 4u);
    // x and y as four bytes each, low byte first, then two bytes of button state, then the display
    // number 1.
    EXPECT_EQ(m[0], std::make_pair(kMsgcMousePosition, Bytes{10, 0, 0, 0, 20, 0, 0, 0, 0, 0, 1}));
    // The button, then a two-byte mask of the buttons held: bit 0 is set by the press and gone in
    // the release. Button 12 arrives as 0 and sets no bit.
    EXPECT_EQ(m[1], std::make_pair(kMsgcMousePress, Bytes{1, 1, 0}));
    EXPECT_EQ(m[2], std::make_pair(kMsgcMouseRelease, Bytes{1, 0, 0}));
    EXPECT_EQ(m[3], std::make_pair(kMsgcMousePress, Bytes{0, 0, 0}));
    EXPECT_TRUE(nothing_more(4));
}

TEST_F(InputGlueTest, ServerModeFirstClickOnlyGrabsAndMotionIsRelative)
{
    open_inputs(0);
    // Focus is taken before the mode changes, so the modifiers message it causes is the first on
    // the wire.
    tavro_input_take_focus(state_, inputs_, 1);
    tavro_input_set_mouse_mode(state_, 1);
    EXPECT_TRUE(state_->mouse_grab_active) << "server mode grabs at once";
    tavro_input_set_mouse_mode(state_, 2);
    EXPECT_FALSE(state_->mouse_grab_active) << "client mode leaves the grab";
    // Written straight into the state, because tavro_input_set_mouse_mode would grab at once and
    // the click below would have nothing left to grab.
    state_->mouse_mode = 1; /* server mode without a grab */
    // This press is used up by the grab, so the host sees a release without a press before it.
    mouse(0, 5, 5, 1);      /* only grabs */
    mouse(2, 5, 5, 1);
    mouse(1, 100, 100, 0);  /* base of the relative motion: no message */
    mouse(1, 103, 98, 0);
    auto m = wire(4);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].first, testhost::kMsgcKeyModifiers) << "focus syncs the lock keys";
    EXPECT_EQ(m[1].first, kMsgcMousePosition) << "the origin pending from creation";
    EXPECT_EQ(m[2], std::make_pair(kMsgcMouseRelease, Bytes{1, 0, 0}));
    // Movement since the base at 100,100: 103 - 100 = 3 and 98 - 100 = -2, which is FE FF FF FF in
    // two's complement, low byte first. No button is held.
    EXPECT_EQ(m[3], std::make_pair(kMsgcMouseMotion, Bytes{3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0}));
    EXPECT_TRUE(nothing_more(4));
}

TEST_F(InputGlueTest, NoGrabSendsServerModeClicksAtOnce)
{
    // The state already exists since SetUp, so the variable is looked at later than that; it has
    // to be set before the switch to server mode, which would grab.
    g_setenv("TAVRO_NOGRAB", "1", TRUE);
    open_inputs(0);
    tavro_input_set_mouse_mode(state_, 1);
    EXPECT_FALSE(state_->mouse_grab_active);
    mouse(0, 5, 5, 3);
    auto m = wire(2);
    ASSERT_EQ(m.size(), 2u);
    // Button 3 is bit 2 of the mask, so 1 << 2 = 4 follows the button number.
    EXPECT_EQ(m[1], std::make_pair(kMsgcMousePress, Bytes{3, 4, 0}));
}

// Kept outside the test because the clock is a lambda without captures and can read only variables
// with static storage.
gint64 g_fake_now = 0;

TEST_F(InputGlueTest, MotionLockDropsMotionWithinTheDelayAfterAWarp)
{
    open_inputs(0);
    tavro_input_set_clock([] { return g_fake_now; });
    tavro_input_set_mouse_mode(state_, 2);
    // With the last warp at 1000 and a delay of 1, motion at 1000 and 1001 is dropped, as 0 and 1
    // do not exceed the delay; 1002 is 2 away and passes. The x sent is t - 990, so the three
    // would read 10, 11 and 12, and the first byte tells which one arrived.
    state_->motion_lock = 1;
    state_->motion_delay = 1;
    state_->last_warp_time = 1000;
    for (gint64 t : {1000, 1001, 1002}) {
        g_fake_now = t;
        mouse(1, static_cast<float>(t - 990), 1, 0);
    }
    auto m = wire(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].second[0], 12) << "only the motion at T + 2";
    // Stamped from the replaced clock, by the motion that passed.
    EXPECT_EQ(state_->last_motion_time, 1002);
    EXPECT_TRUE(nothing_more(1));
}

} // namespace
} // namespace tavro::test

namespace tavro::test {
namespace {

// Guards g_events, which the callback fills and the tests read, possibly on different threads.
std::mutex g_events_mu;
std::vector<std::string> g_events;

int capture_event(TavroContext *, const char *text)
{
    std::lock_guard<std::mutex> lock(g_events_mu);
    // Copies the text, so the test does not depend on how long the sender keeps its buffer.
    g_events.emplace_back(text);
    return 0;
}

class CursorEventsTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        {
            // The inner block gives the lock back before the callback is installed, since the
            // callback takes the same lock.
            std::lock_guard<std::mutex> lock(g_events_mu);
            g_events.clear();
        }
        // Set before the channel exists, so no event of the link-up can slip by.
        tavro_set_event_callback(capture_event);
        context_ = (tavro_new)();
        on_loop([&] {
            cursor_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_CURSOR, 0);
            // The fixture's own reference: cursor_ is still used in TearDown.
            g_object_ref(cursor_);
            // The handlers are attached before the connect, or the first cursor messages could
            // arrive with nobody listening.
            tavro_cursor_glue_connect(context_, cursor_);
            tavro_channel_connect(cursor_);
        });
        channels_.push_back(cursor_);
        hc_ = linked(cursor_, TAVRO_CHANNEL_TYPE_CURSOR, 0);
        ASSERT_NE(hc_, nullptr);
    }
    void TearDown() override
    {
        // Finds the handlers by their data pointer alone, whatever their signal. They have to go
        // while the channel still exists and before the context is removed, or a late signal would
        // reach a context that is gone.
        g_signal_handlers_disconnect_matched(cursor_, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL, context_);
        ChannelTest::TearDown();
        tavro_context_registry_remove(context_);
        tavro_set_event_callback(nullptr);
    }
    /* Event names and args, without the context. */
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(g_events_mu);
        std::vector<std::string> out;
        for (const auto &e : g_events) {
            // Cuts from the name up to the context, which differs from run to run and could not be
            // compared with fixed text.
            size_t from = e.find("\"name\":"), to = e.find(",\"context\"");
            out.push_back(e.substr(from, to - from));
        }
        return out;
    }

    TavroContext *context_ = nullptr;
    TavroChannel *cursor_ = nullptr;
    std::shared_ptr<testhost::Channel> hc_;
};

TEST_F(CursorEventsTest, HostCursorMessagesBecomeMouseEvents)
{
    // One pixel of type 0. The word 0x80112233 is written low byte first as 33 22 11 80, and the
    // event carries these four bytes in base64.
    testhost::CursorShape alpha{0, 9, 0, 1, 1, 0, 0, testhost::BodyWriter().u32(0x80112233).take()};
    // Type 10 is not one the glue can draw: it brings no image event, only a state.
    testhost::CursorShape unknown{0, 10, 3, 1, 1, 0, 0, Bytes(16, 0)};
    for (auto [type, body] : std::vector<std::pair<uint16_t, Bytes>>{
             {testhost::kMsgCursorInit, testhost::cursor_init_body(testhost::no_cursor())},
             {testhost::kMsgCursorSet, testhost::cursor_set_body(alpha)},
             {testhost::kMsgCursorSet, testhost::cursor_set_body(unknown)},
             {testhost::kMsgCursorMove, testhost::cursor_move_body(5, 6)},
             {testhost::kMsgCursorHide, {}},
             {testhost::kMsgCursorReset, {}}})
        ASSERT_TRUE(hc_->send(type, body));
    // Waits until the messages before it have been handled, so that events() finds the complete
    // list. The first entry is already the image: the init without a cursor raises nothing.
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"("name":"mouse-img","arg":{"x":0,"y":0,"width":1,"height":1,"display_id":0,"data":"MyIRgA=="})",
                            R"("name":"mouse-state","arg":{"state":1,"display_id":0})",
                            R"("name":"mouse-state","arg":{"state":1,"display_id":0})",
                            R"("name":"mouse-state","arg":{"state":4,"display_id":0})",
                            R"("name":"mouse-state","arg":{"state":2,"display_id":0})",
                            R"("name":"mouse-state","arg":{"state":3,"display_id":0})",
                        }));
    // Left by the move to 5,6; hiding and resetting the cursor do not clear it.
    EXPECT_EQ(context_->input->mouse_guest_x, 5);
}

TEST_F(CursorEventsTest, GuestCursorMoveWarpsThePointerOnlyUnderTheMotionLock)
{
    // A clock that stands at 100 makes the warp time a value that can be checked exactly.
    tavro_input_set_clock([] { return gint64{100}; });
    mouse_motion_set_lock(context_, 1);
    mouse_motion_set_delay(context_, 1);
    ASSERT_TRUE(hc_->send(testhost::kMsgCursorInit, testhost::cursor_init_body(testhost::no_cursor())));
    ASSERT_TRUE(hc_->send(testhost::kMsgCursorMove, testhost::cursor_move_body(7, 8)));
    // x is 0 here, and this move must not warp. A move has its own state event, as the test above
    // shows, so three events for two moves leave room for one warp.
    ASSERT_TRUE(hc_->send(testhost::kMsgCursorMove, testhost::cursor_move_body(0, 8)));
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    // Put back after the round trip, when the moves have been handled under the fixed clock; this
    // fixture's TearDown does not reset it.
    tavro_input_set_clock(nullptr);
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    // The warp comes ahead of the state event. Its payload is JSON printed as text with a newline,
    // so it appears escaped inside the "data" string.
    EXPECT_EQ(e[0], R"("name":"vdagent-data","arg":{"data":"{\"data\":{\"x\":7,\"y\":8},\"type\":8}\n"})");
    EXPECT_EQ(e[2], R"("name":"mouse-state","arg":{"state":4,"display_id":0})");
    EXPECT_EQ(context_->input->last_warp_time, 100);
}

} // namespace
} // namespace tavro::test
