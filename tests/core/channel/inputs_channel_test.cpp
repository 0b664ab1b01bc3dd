/* Inputs channel against the loopback host: message order and bytes, the
 * motion window paced by acknowledgements, the key forms by capability. */
#include "inputs-fixture.h"
#include "tavro-inputs-channel.h"
#include "tavro-test-host-input.h"

namespace tavro::test {
namespace {

using testhost::InputMessage;
using testhost::kMsgcKeyDown;
using testhost::kMsgcKeyUp;
using testhost::kMsgcMouseMotion;
using testhost::kMsgcMousePosition;
using testhost::kMsgcMousePress;
using testhost::kMsgcMouseRelease;

// Pins the byte layout of the mouse messages. A position body holds x and y as 32-bit
// little-endian words, a 16-bit button state and a display byte; a press or release body holds the
// button and then the 16-bit state.
TEST_F(InputsChannelTest, LinkUpSendsLocksAndFirstClickSendsPendingOriginFirst)
{
    open_inputs(0);
    auto first = testhost::input_messages(*hc_)[0];
    EXPECT_EQ(first.type, testhost::kMsgcKeyModifiers);
    EXPECT_EQ(first.body, (Bytes{0, 0}));

    // The state argument is the state before the event: a press of button 1 with state 0 is sent
    // with state 1, and the release with state 1 is sent with state 0. The pending position that
    // goes out ahead of the press already carries the new state 1.
    tavro_inputs_channel_button_press(inputs_, 1, 0);
    tavro_inputs_channel_position(inputs_, 300, 200, 2, 1);
    tavro_inputs_channel_button_release(inputs_, 1, 1);
    tavro_inputs_channel_button_press(inputs_, 4, 0); /* the wheel leaves the state */
    auto m = sent(5);
    ASSERT_EQ(m.size(), 5u);
    /* Position (0, 0) on display 0 is pending from creation. */
    EXPECT_EQ(m[0].type, kMsgcMousePosition);
    EXPECT_EQ(m[0].body, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(m[1].type, kMsgcMousePress);
    EXPECT_EQ(m[1].body, (Bytes{1, 1, 0}));
    EXPECT_EQ(m[2].type, kMsgcMousePosition);
    // 300 is 0x12C, hence the bytes 44 and 1; the last byte is display 2.
    EXPECT_EQ(m[2].body, (Bytes{44, 1, 0, 0, 200, 0, 0, 0, 1, 0, 2}));
    EXPECT_EQ(m[3].type, kMsgcMouseRelease);
    EXPECT_EQ(m[3].body, (Bytes{1, 0, 0}));
    EXPECT_EQ(m[4].type, kMsgcMousePress);
    EXPECT_EQ(m[4].body, (Bytes{4, 0, 0}));
}

TEST_F(InputsChannelTest, MessagesBeforeTheLinkWaitAndFollowTheLinkUpLocks)
{
    // The lock state set here gets no message of its own but ends up in the link-up lock message
    // as {2, 0}. The other four calls give five messages, because the press brings the pending
    // position along.
    open_inputs(0, [](TavroChannel *inputs) {
        tavro_inputs_channel_set_key_locks(inputs, TAVRO_KEYBOARD_MODIFIER_FLAGS_NUM_LOCK);
        tavro_inputs_channel_key_press(inputs, 30);
        tavro_inputs_channel_motion(inputs, 3, -4, 0);
        tavro_inputs_channel_button_press(inputs, 1, 0);
        tavro_inputs_channel_inputs_general(inputs, "ab");
    });
    auto all = testhost::input_messages(*hc_);
    ASSERT_EQ(all[0].type, testhost::kMsgcKeyModifiers) << "the link exchange stays clean";
    EXPECT_EQ(all[0].body, (Bytes{2, 0}));
    auto m = sent(5);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].type, kMsgcKeyDown);
    EXPECT_EQ(m[0].body, (Bytes{30, 0, 0, 0}));
    EXPECT_EQ(m[1].type, kMsgcMouseMotion);
    EXPECT_EQ(m[1].body, (Bytes{3, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(m[2].type, kMsgcMousePosition);
    EXPECT_EQ(m[3].type, kMsgcMousePress);
    EXPECT_EQ(m[3].body, (Bytes{1, 1, 0}));
    EXPECT_EQ(m[4].type, testhost::kMsgcGeneral);
    EXPECT_EQ(m[4].body, (Bytes{'a', 'b'}));
    /* Held mouse messages count in the window like sent ones. */
    for (int i = 0; i < 8; i++)
        tavro_inputs_channel_motion(inputs_, 1, 0, 0);
    // The held motion and position take two of the eight places and the press takes none, so six
    // of these eight motions go out. The round trip comes before the count so that a seventh would
    // show up in it.
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    EXPECT_EQ(testhost::input_messages(*hc_).size(), 1u + 5 + 6);
}

TEST_F(InputsChannelTest, MotionWindowHoldsEightAndAckReleasesTheSumAndNewestPosition)
{
    open_inputs(0);
    for (int i = 1; i <= 8; i++)
        tavro_inputs_channel_motion(inputs_, i, -i, 0);
    // With the window full, relative motions add up, (10, 0) + (5, 7) = (15, 7), while a position
    // replaces the one that waits: (10, 11) on display 1 displaces (9, 9), which had displaced the
    // origin pending from creation.
    tavro_inputs_channel_motion(inputs_, 10, 0, 0);
    tavro_inputs_channel_motion(inputs_, 5, 7, 0);
    tavro_inputs_channel_position(inputs_, 9, 9, 0, 0);
    tavro_inputs_channel_position(inputs_, 10, 11, 1, 0);
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    auto m = sent(8);
    ASSERT_EQ(m.size(), 8u) << "the window lets only eight through";
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(m[i].type, kMsgcMouseMotion);
        EXPECT_EQ(m[i].dx, i + 1);
        EXPECT_EQ(m[i].dy, -(i + 1));
    }
    EXPECT_TRUE(LogCapture::contains("over TAVRO_INPUT_MOTION_ACK_BUNCH * 2, dropping"));

    ack();
    m = sent(10);
    ASSERT_EQ(m.size(), 10u);
    EXPECT_EQ(m[8].type, kMsgcMouseMotion);
    EXPECT_EQ(m[8].dx, 15);
    EXPECT_EQ(m[8].dy, 7);
    EXPECT_EQ(m[9].type, kMsgcMousePosition);
    EXPECT_EQ(m[9].x, 10u);
    EXPECT_EQ(m[9].y, 11u);
    EXPECT_EQ(m[9].display_id, 1);
}

TEST_F(InputsChannelTest, ExtraAcknowledgementsNeverWidenTheWindow)
{
    open_inputs(0);
    /* The first acknowledgement also sends the position pending from creation. */
    for (int i = 0; i < 3; i++)
        ack();
    // If the acknowledgements that had nothing to acknowledge counted as credit, more than eight
    // of these motions would pass. Four are held, and their sum, dx 4, leaves with the next
    // acknowledgement.
    for (int i = 0; i < 12; i++)
        tavro_inputs_channel_motion(inputs_, 1, 1, 0);
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    auto m = sent(9);
    ASSERT_EQ(m.size(), 9u) << "one position and eight motions";
    EXPECT_EQ(m[0].type, kMsgcMousePosition);
    ack();
    m = sent(10);
    ASSERT_EQ(m.size(), 10u);
    EXPECT_EQ(m[9].dx, 4);
}

struct KeyCase {
    const char *name;
    uint32_t caps;
    bool down_and_up; /* else press and release */
    unsigned scancode;
    // Message type and exact body, in the order of sending.
    std::vector<std::pair<uint16_t, Bytes>> expected;
};

class InputsKeyTest : public InputsChannelTest, public ::testing::WithParamInterface<KeyCase> {};

// With capability words 1 and 5 a press and its release share one message. With 0 and 4 they are
// split into key-down and key-up, each with a four-byte body filled up with zeros.
TEST_P(InputsKeyTest, KeyFormsFollowTheScancodeCapability)
{
    const KeyCase &k = GetParam();
    open_inputs(k.caps);
    if (k.down_and_up)
        tavro_inputs_channel_key_down_and_up(inputs_, k.scancode);
    else
        tavro_inputs_channel_key_press_and_release(inputs_, k.scancode);
    auto m = sent(k.expected.size());
    ASSERT_EQ(m.size(), k.expected.size());
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_EQ(m[i].type, k.expected[i].first) << i;
        EXPECT_EQ(m[i].body, k.expected[i].second) << i;
    }
}

// The release code is the press code with 0x80 set: 0x1C gives 0x9C. A scancode with 0x100 set
// gets the prefix 0xE0 before each code, so 0x11C becomes E0 1C and E0 9C.
INSTANTIATE_TEST_SUITE_P(
    Keys, InputsKeyTest,
    ::testing::Values(
        KeyCase{"ScancodeShort", 1, false, 0x1C, {{104, {0x1C, 0x9C}}}},
        KeyCase{"ScancodeExtended", 1, false, 0x11C, {{104, {0xE0, 0x1C, 0xE0, 0x9C}}}},
        KeyCase{"DownAndUp", 0x5, true, 30, {{116, {30, 30 | 0x80}}}},
        KeyCase{"NoCapSplits", 0x4, true, 30, {{kMsgcKeyDown, {30, 0, 0, 0}}, {kMsgcKeyUp, {0x9E, 0, 0, 0}}}},
        KeyCase{"NoCapExtended", 0, false, 0x11C,
                {{kMsgcKeyDown, {0xE0, 0x1C, 0, 0}}, {kMsgcKeyUp, {0xE0, 0x9C, 0, 0}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InputsChannelTest, GeneralTextLocksAndGuestModifiers)
{
    open_inputs(0);
    std::atomic<int> emitted{0};
    g_signal_connect(inputs_, "inputs-modifiers", G_CALLBACK(+[](TavroChannel *, gpointer d) {
                         static_cast<std::atomic<int> *>(d)->fetch_add(1);
                     }),
                     &emitted);
    tavro_inputs_channel_inputs_general(inputs_, "abc");
    // Once the link is up, a lock change is sent at once as its own message.
    tavro_inputs_channel_set_key_locks(inputs_, TAVRO_KEYBOARD_MODIFIER_FLAGS_CAPS_LOCK);
    auto m = sent(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, testhost::kMsgcGeneral);
    EXPECT_EQ(m[0].body, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(m[1].type, testhost::kMsgcKeyModifiers);
    EXPECT_EQ(m[1].body, (Bytes{4, 0}));

    ASSERT_TRUE(hc_->send(testhost::kMsgInputsInit, {6, 0}));
    ASSERT_TRUE(testhost::round_trip(*hc_, 5000ms));
    int mods = -1;
    g_object_get(inputs_, "key-modifiers", &mods, NULL);
    EXPECT_EQ(mods, 6);
    // The counter has been connected since before set_key_locks, so a count of one also shows that
    // the client's own lock change does not emit the signal.
    EXPECT_EQ(emitted.load(), 1);
    // The handler holds the address of a local variable and has to go before that variable does.
    g_signal_handlers_disconnect_matched(inputs_, G_SIGNAL_MATCH_DATA, 0, 0, NULL, NULL, &emitted);
}

TEST(InputsChannelGuards, NullChannelIsRefused)
{
    // This test has no fixture, so it installs the log capture itself; clearing it keeps lines of
    // earlier tests from satisfying the checks.
    LogCapture::install();
    LogCapture::clear();
    tavro_inputs_channel_motion(NULL, 1, 1, 0);
    tavro_inputs_channel_set_key_locks(NULL, 2);
    EXPECT_TRUE(LogCapture::contains("channel != NULL"));
    EXPECT_TRUE(LogCapture::contains("TAVRO_IS_CHANNEL(channel)"));
}

} // namespace
} // namespace tavro::test
