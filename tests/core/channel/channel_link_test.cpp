/* Link handshake against the loopback host: exact link bytes, ticket,
 * capability withholding and every refusal path. */
#include <cstdlib>

#include "channel-fixture.h"

using namespace tavro::test;
using namespace tavro::testhost;

namespace {

class LinkTest : public ChannelTest {};

// Spells out the link message word by word, so the comparison covers the layout as well as the
// values. The header is magic, 2, 2 and the size of what follows: 4 + 1 + 1 + 4 + 4 + 4 = 18 fixed
// bytes plus two capability words of 4, 26 in all. The later 18 equals the size of the fixed part,
// where the capability words begin.
Bytes expected_link(uint32_t connection_id, uint8_t type, uint8_t id, uint32_t common, uint32_t channel)
{
    BodyWriter w;
    w.u32(kLinkMagic).u32(2).u32(2).u32(18 + 8);
    w.u32(connection_id).u8(type).u8(id).u32(1).u32(1).u32(18).u32(common).u32(channel);
    return w.take();
}

// The cases separate what the client announces from what it uses. Bit 0x8 of the announced word
// follows the environment: 0x9 when unset or "1", 0x1 when "0". The mini header in use follows the
// host's word: 0x3 lacks 0x8 and gives false, while 0xB gives true even in the case where the
// client withheld the bit. The auth mechanism is sent for 0xB and 0x3 but not for 0x8, which lacks
// the low two bits.
TEST_F(LinkTest, LinkBytesTicketAndReady)
{
    struct Case {
        const char *env_mini; /* value of TAVRO_COMMON_CAP_MINI_HEADER, or null */
        uint32_t host_common; /* host's common capability word */
        uint32_t want_common; /* word the client must announce */
        bool want_mini;
        bool want_mechanism;
    } cases[] = {
        {nullptr, 0xB, 0x9, true, true},
        {"1", 0x3, 0x9, false, true},
        {"0", 0xB, 0x1, true, true},
        {nullptr, 0x8, 0x9, true, false}, /* no auth selection: ticket only */
    };
    g_object_set(session_, "password", "s3cret", NULL);
    tavro_session_set_connection_id(session_, 77);
    // Each case opens a channel with its own id on the one session, and the id is part of the
    // expected link bytes.
    int id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "host common 0x" << std::hex << c.host_common << " env "
                                        << (c.env_mini ? c.env_mini : "unset"));
        if (c.env_mini)
            setenv("TAVRO_COMMON_CAP_MINI_HEADER", c.env_mini, 1);
        else
            unsetenv("TAVRO_COMMON_CAP_MINI_HEADER");
        uint32_t host_common = c.host_common;
        host_.set_reply([host_common](const LinkRequest &) {
            LinkReply r;
            r.common_caps = {host_common};
            return r;
        });
        TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, id);
        auto hc = linked(ch, TAVRO_CHANNEL_TYPE_PORT, id);
        ASSERT_TRUE(hc) << LogCapture::dump();
        EXPECT_EQ(hc->link().raw, expected_link(77, TAVRO_CHANNEL_TYPE_PORT, static_cast<uint8_t>(id), c.want_common,
                                                1u << 5));
        EXPECT_TRUE(hc->ticket_valid());
        EXPECT_EQ(hc->ticket_password(), "s3cret");
        EXPECT_EQ(hc->got_auth_mechanism(), c.want_mechanism);
        if (c.want_mechanism) {
            EXPECT_EQ(hc->auth_mechanism(), 1u);
        }
        EXPECT_EQ(tavro_channel_use_mini_header(ch) != FALSE, c.want_mini);
        id++;
    }
    unsetenv("TAVRO_COMMON_CAP_MINI_HEADER");
    EXPECT_FALSE(LogCapture::contains("s3cret")) << "the password must never be logged";
}

// No password has been set when the first channel links, and the ticket must still decode, to an
// empty string. The 60 characters set afterwards are for the second channel's ticket; the refusal
// cases below use 61 digits, which is too long.
TEST_F(LinkTest, MissingPasswordIsSingleZeroByteAndSixtyBytesAccepted)
{
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, 0);
    auto hc = linked(ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    EXPECT_TRUE(hc->ticket_valid());
    EXPECT_EQ(hc->ticket_password(), "");

    std::string sixty(60, 'p');
    g_object_set(session_, "password", sixty.c_str(), NULL);
    TavroChannel *ch2 = open(TAVRO_CHANNEL_TYPE_PORT, 1);
    auto hc2 = linked(ch2, TAVRO_CHANNEL_TYPE_PORT, 1);
    ASSERT_TRUE(hc2);
    EXPECT_EQ(hc2->ticket_password(), sixty);
}

// Each case changes a default reply in one respect, so the refusal can be put down to that change.
// The password case leaves the reply alone and fails on the client's side instead.
TEST_F(LinkTest, RefusalsCloseTheChannelWithTheirLog)
{
    struct Case {
        const char *name;
        std::function<void(LinkReply &)> reply;
        const char *password;
        const char *log;
    } cases[] = {
        {"bad magic", [](LinkReply &r) { r.magic = 0x51444553; }, nullptr, "invalid TAVRO_MAGIC"},
        {"major 3", [](LinkReply &r) { r.major = 3; }, nullptr, "major mismatch (got 3, expected 2)"},
        {"link error 1", [](LinkReply &r) { r.error = 1; }, nullptr, "recv_link_msg unhandled error 1"},
        {"link error 5", [](LinkReply &r) { r.error = 5; }, nullptr, "need to switch to tls"},
        {"no ticket auth", [](LinkReply &r) { r.common_caps = {0x9}; }, nullptr, "No compatible AUTH mechanism"},
        {"result 1", [](LinkReply &r) { r.result = 1; }, nullptr, "link result: reply 1"},
        {"password too long", [](LinkReply &) {}, "0123456789012345678901234567890123456789012345678901234567890",
         "Authentication failed: password is too long"},
        {"host hangs up after link", [](LinkReply &r) { r.close_after_link_request = true; }, nullptr,
         "reached eof"},
        {"host hangs up before result", [](LinkReply &r) { r.close_before_result = true; }, nullptr, "reached eof"},
    };
    int id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases in a row expect "reached eof" and all of them expect the close line, so lines
        // left from the case before would satisfy the waits at once.
        LogCapture::clear();
        auto mutate = c.reply;
        host_.set_reply([mutate](const LinkRequest &) {
            LinkReply r;
            mutate(r);
            return r;
        });
        // Set in every round, null included, so that the overlong password does not carry over
        // into the cases after it.
        g_object_set(session_, "password", c.password, NULL);
        TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, id);
        auto hc = host_.wait_channel(TAVRO_CHANNEL_TYPE_PORT, static_cast<uint8_t>(id), 5000ms);
        ASSERT_TRUE(hc);
        EXPECT_TRUE(hc->wait_closed(5000ms));
        // The host seeing the connection close says nothing about when the client's lines are
        // logged, so both lines are waited for.
        EXPECT_TRUE(wait_until([&] { return LogCapture::contains(c.log); }, 5000ms)) << LogCapture::dump();
        EXPECT_TRUE(wait_until([&] { return LogCapture::contains("tavro_channel_close channel:"); }, 5000ms));
        EXPECT_FALSE(tavro_channel_is_ready(ch));
        EXPECT_FALSE(hc->linked());
        id++;
    }
}

TEST_F(LinkTest, ConnectionRefusedClosesTheChannel)
{
    /* A port nobody listens on: take one from a host and stop it. */
    uint16_t dead_port;
    {
        Host dead;
        dead_port = dead.port();
    }
    std::string port = std::to_string(dead_port);
    g_object_set(session_, "port", port.c_str(), NULL);
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, 0);
    EXPECT_TRUE(wait_until([&] { return LogCapture::contains("on_channel_connection_error status"); }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("failed to connect"));
    EXPECT_TRUE(wait_until([&] { return LogCapture::contains("tavro_channel_close channel:"); }, 5000ms));
    EXPECT_FALSE(tavro_channel_is_ready(ch));
}

TEST_F(LinkTest, CloseTwiceIsHarmless)
{
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_PORT, 0);
    auto hc = linked(ch, TAVRO_CHANNEL_TYPE_PORT, 0);
    ASSERT_TRUE(hc);
    // Both calls run in one loop callback, so no other loop work comes between them and the second
    // meets a channel whose close has just been asked for.
    on_loop([&] {
        tavro_channel_close(ch);
        tavro_channel_close(ch);
    });
    EXPECT_TRUE(hc->wait_closed(5000ms));
    EXPECT_TRUE(LogCapture::contains("tavro_channel_close closing"));
}

// Types 0 and 14 share the name "unknown", so the log check needs the number too: type 14 must
// give "unsupported channel kind: unknown: 14". Type 13 is created after the loop to show the full
// name, made of type name, type and id.
TEST_F(LinkTest, ChannelTypesAndNames)
{
    struct Case {
        int type;
        const char *name;
        bool created;
    } cases[] = {{7, "tunnel", false}, {8, "smartcard", false}, {11, "webdav", false},
                 {0, "unknown", false}, {14, "unknown", false}, {10, "port", true}, {13, "unreliable", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(tavro_channel_type_to_string(c.type), c.name);
        if (c.created)
            continue;
        LogCapture::clear();
        EXPECT_EQ(tavro_channel_new(session_, c.type, 0), nullptr);
        EXPECT_TRUE(LogCapture::contains(std::string("unsupported channel kind: ") + c.name + ": " +
                                         std::to_string(c.type)));
    }
    /* A created channel carries its log name. */
    TavroChannel *ch = nullptr;
    on_loop([&] { ch = tavro_channel_new(session_, 13, 0); });
    ASSERT_NE(ch, nullptr);
    EXPECT_STREQ(tavro_channel_get_name(ch), "unreliable-13:0");
    channels_.push_back(ch); /* never connected: the creating reference is ours */
}

} // namespace
