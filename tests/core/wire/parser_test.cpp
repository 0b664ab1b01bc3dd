/* Parsers of the base, main, inputs, cursor, audio, tunnel and virtual-channel
 * messages: size rules, pointers, widening and the logged refusal. */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "wire_body.h"

namespace {

// One parse attempt: body is parsed as the given type on channel and must be accepted or refused
// as ok says. size refers to the parsed message, which may be smaller or larger than the body:
// five bytes sent as an empty message give 1, and 9 bytes on entry 14 give 11.
struct Row {
    const char *what;
    uint32_t channel;
    uint16_t type;
    Body body;
    bool ok;
    size_t size = 0; /* expected parsed size when not 0 */
};

// The smallest ping is 4 + 8 = 12 bytes; extra appends further ones.
Body ping(size_t extra) { return Body().u32(1).u64(2).fill(extra); }

// Many rows sit in pairs on either side of a length limit. A wait-for-channels count of 2 needs 1
// + 2 * 10 = 21 bytes, so 20 are refused; a cursor init with a shape needs 11 + 17 = 28. Surplus
// bytes can be tolerated: a channel list of 3 uses 4 + 3 * 2 = 10 of its 13 bytes. For the count
// 2147483646 the same sum is 4 + 4294967292, which wraps to 0 in 32 bits, yet the message has to
// be refused.
std::vector<Row> rows()
{
    // These are 8 + 4 * 4 = 24 bytes, the last field being the text length 5. The rows extend
    // copies of it: 4 more bytes are one too few, and 5 give the size 29.
    Body notify_hdr = Body().u64(1).u32(2).u32(3).u32(4).u32(5);
    return {
        {"display type 200 has no parser", 2, 200, Body().fill(64), false},
        {"main type 139 has no parser", 1, 139, Body().fill(64), false},
        {"empty body message ignores its bytes", 2, TAVRO_MSG_DISPLAY_MARK, Body().fill(5), true, 1},
        {"base 100 on inputs", 3, TAVRO_MSG_BASE_LAST, Body(), true, 1},
        {"base messages are not on entry 14", 14, TAVRO_MSG_SET_ACK, Body().u32(1).u32(2), false},
        {"ping of 12 bytes", 5, TAVRO_MSG_PING, ping(0), true},
        {"ping of 11 bytes", 5, TAVRO_MSG_PING, Body().u32(1).fill(7), false},
        {"set ack short", 1, TAVRO_MSG_SET_ACK, Body().u32(1).u16(2), false},
        {"notify text one byte short", 4, TAVRO_MSG_NOTIFY, Body(notify_hdr).fill(4), false},
        {"notify with its 5 text bytes", 4, TAVRO_MSG_NOTIFY, Body(notify_hdr).str("hello"), true, 29},
        {"wait for channels count past body", 6, TAVRO_MSG_WAIT_FOR_CHANNELS, Body().u8(2).fill(19), false},
        {"wait for channels", 6, TAVRO_MSG_WAIT_FOR_CHANNELS, Body().u8(2).fill(20), true},
        {"main init of 31 bytes", 1, TAVRO_MSG_MAIN_INIT, Body().fill(31), false},
        {"main init of 40 bytes", 1, TAVRO_MSG_MAIN_INIT, Body().fill(40), true, 32},
        {"channels list 3 with 9 bytes", 1, TAVRO_MSG_MAIN_CHANNELS_LIST, Body().u32(3).fill(9), true, 10},
        {"channels list 3 with 5 bytes", 1, TAVRO_MSG_MAIN_CHANNELS_LIST, Body().u32(3).fill(5), false},
        {"channels list count above limit", 1, TAVRO_MSG_MAIN_CHANNELS_LIST, Body().u32(2147483646u), false},
        {"name of length 0", 1, TAVRO_MSG_MAIN_NAME, Body().u32(0), true, 4},
        {"name longer than body", 1, TAVRO_MSG_MAIN_NAME, Body().u32(4).str("abc"), false},
        {"camera text", 1, TAVRO_MSG_MAIN_START_CAMERA_CAPTURE, Body().u32(3).str("abc"), true, 7},
        {"uuid short", 1, TAVRO_MSG_MAIN_UUID, Body().fill(15), false},
        {"redir info of 10 bytes", 1, TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, Body().fill(10), true},
        {"redir info of 9 bytes", 1, TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, Body().fill(9), false},
        {"reason notice empty", 1, TAVRO_MSG_MAIN_REASON_NOTICE, Body(), false},
        {"inputs init of 1 byte", 3, TAVRO_MSG_INPUTS_INIT, Body().u8(1), false},
        {"inputs init of 2 bytes", 3, TAVRO_MSG_INPUTS_INIT, Body().u16(1), true},
        {"cursor init of 10 bytes", 4, TAVRO_MSG_CURSOR_INIT, Body().fill(9).u8(1), false},
        {"cursor init no shape 11 bytes", 4, TAVRO_MSG_CURSOR_INIT, Body().fill(9).u16(1), true},
        {"cursor init shape 27 bytes", 4, TAVRO_MSG_CURSOR_INIT, Body().fill(9).u16(0).fill(16), false},
        {"cursor init shape 28 bytes", 4, TAVRO_MSG_CURSOR_INIT, Body().fill(9).u16(0).fill(17), true},
        {"cursor set shape 23 bytes", 4, TAVRO_MSG_CURSOR_SET, Body().fill(5).u16(0).fill(16), false},
        {"cursor set shape 24 bytes", 4, TAVRO_MSG_CURSOR_SET, Body().fill(5).u16(0).fill(17), true},
        {"playback data of 4 bytes", 5, TAVRO_MSG_PLAYBACK_DATA, Body().u32(9), true},
        {"playback start of 13 bytes", 5, TAVRO_MSG_PLAYBACK_START, Body().fill(13), false},
        {"playback start of 14 bytes", 5, TAVRO_MSG_PLAYBACK_START, Body().fill(14), true},
        {"playback volume 2 in 4 bytes", 5, TAVRO_MSG_PLAYBACK_VOLUME, Body().u8(2).fill(3), false},
        {"playback volume 2 in 5 bytes", 5, TAVRO_MSG_PLAYBACK_VOLUME, Body().u8(2).fill(4), true, 6},
        {"record start of 9 bytes", 6, TAVRO_MSG_RECORD_START, Body().fill(9), false},
        {"record volume", 6, TAVRO_MSG_RECORD_VOLUME, Body().u8(1).u16(7), true},
        {"record has no playback data", 6, TAVRO_MSG_PLAYBACK_LATENCY + 1, Body().fill(8), false},
        {"compressed type 0 one byte", 9, TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, Body().u8(0), true},
        {"compressed type 1 four bytes", 12, TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, Body().u8(1).fill(3), false},
        {"compressed type 1 five bytes", 13, TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, Body().u8(1).fill(4), true},
        {"port init on usbredir", 9, TAVRO_MSG_PORT_INIT, Body().u32(1).u32(9).u8(1).str("x"), false},
        {"port init pointer 0", 10, TAVRO_MSG_PORT_INIT, Body().u32(1).u32(0).u8(1).str("x"), false},
        {"port init name one past end", 10, TAVRO_MSG_PORT_INIT, Body().u32(3).u32(9).u8(1).str("ab"), false},
        {"port init of 8 bytes", 11, TAVRO_MSG_PORT_INIT, Body().u32(0).u32(4), false},
        {"port event", 12, TAVRO_MSG_PORT_EVENT, Body().u8(1), true},
        {"tunnel ip map type 1 in 9", 7, TAVRO_MSG_TUNNEL_SERVICE_IP_MAP, Body().u32(1).u16(1).fill(3), false},
        {"tunnel ip map type 1 in 10", 7, TAVRO_MSG_TUNNEL_SERVICE_IP_MAP, Body().u32(1).u16(1).fill(4), true},
        {"tunnel ip map type 2 in 6", 7, TAVRO_MSG_TUNNEL_SERVICE_IP_MAP, Body().u32(1).u16(2), true},
        {"tunnel socket data keeps body length", 7, TAVRO_MSG_TUNNEL_SOCKET_DATA, Body().u16(1).str("data"), true, 6},
        {"entry 14 of 5 bytes", 14, TAVRO_MSG_CHANNEL14_ADDRESS, Body().fill(5), false},
        {"entry 14 is body length + 2", 14, TAVRO_MSG_CHANNEL14_ADDRESS, Body().fill(9), true, 11},
    };
}

TEST(Parser, EdgeCases)
{
    for (const Row &row : rows()) {
        // The trace adds the row's text to a failure message, and the EXPECT checks let the
        // remaining rows run.
        SCOPED_TRACE(row.what);
        Parsed p(row.channel, row.type, row.body.b);
        EXPECT_EQ(p.ok(), row.ok);
        if (p.ok() && row.size != 0) {
            EXPECT_EQ(p.size, row.size);
        }
    }
}

TEST(Parser, Lookup)
{
    // highest is preset to 77 to show whether the call writes to it. Channel 8 has no parser but
    // sets it to 0, while 15 leaves it alone, so the returned pointer is what tells a caller that
    // the lookup failed. A null second argument is accepted.
    unsigned highest = 77;
    EXPECT_EQ(tavro_channel_parser_lookup(8, &highest), nullptr);
    EXPECT_EQ(highest, 0u);
    highest = 77;
    EXPECT_EQ(tavro_channel_parser_lookup(15, &highest), nullptr);
    EXPECT_EQ(highest, 77u);
    EXPECT_EQ(tavro_channel_parser_lookup(0, nullptr), nullptr);

    // The number reported is no promise that each lower type has a parser: channel 2 reports 322,
    // yet rows() expects its type 200 to be refused.
    struct { uint32_t channel; unsigned highest; } expect[] = {
        {1, 138}, {2, 322}, {3, 111}, {4, 108}, {5, 107}, {6, 104}, {7, 108},
        {9, 102}, {10, 202}, {11, 202}, {12, 202}, {13, 202}, {14, 1}};
    for (auto e : expect) {
        EXPECT_NE(tavro_channel_parser_lookup(e.channel, &highest), nullptr) << e.channel;
        EXPECT_EQ(highest, e.highest) << e.channel;
    }
}

TEST(Parser, RawMessagesAreTheBodyItself)
{
    Body body = Body().str("agent bytes");
    Parsed p(1, TAVRO_MSG_MAIN_AGENT_DATA, body.b);
    ASSERT_TRUE(p.ok());
    // A raw message is not copied: msg is the start of the body, so it is valid only as long as
    // the body is.
    EXPECT_EQ(p.msg, p.body.get());
    EXPECT_EQ(p.size, body.size());

    uint8_t buf[4] = {};
    size_t size;
    tavro_message_destructor_t destroy;
    // The start lies one byte after the end here, and the result must be null rather than a
    // message of negative length. A raw message and one that ignores its bytes are used, as
    // neither has a minimum field size that would refuse the input anyway.
    EXPECT_EQ(tavro_parse_message(buf + 2, buf + 1, 1, TAVRO_MSG_MAIN_AGENT_DATA, 2, &size, &destroy),
              nullptr);
    EXPECT_EQ(tavro_parse_message(buf + 2, buf + 1, 2, TAVRO_MSG_DISPLAY_MARK, 2, &size, &destroy),
              nullptr);
}

TEST(Parser, PointersMustStayInsideTheBody)
{
    struct Case {
        const char *what;
        uint32_t size, ptr;
        bool ok;
    };
    /* 127 custom: size, pointer, then 4 data bytes; body of 12 */
    for (Case c : {Case{"null pointer", 0, 0, true}, Case{"null pointer with size", 4, 0, true},
                   Case{"exact fit", 4, 8, true}, Case{"pointer = body length", 0, 12, false},
                   Case{"one byte past", 5, 8, false}, Case{"huge size", 0xFFFFFFFF, 8, false}}) {
        SCOPED_TRACE(c.what);
        Parsed p(1, TAVRO_MSG_MAIN_SERVER2CLIENT_CUSTOM, Body().u32(c.size).u32(c.ptr).str("DATA").b);
        ASSERT_EQ(p.ok(), c.ok);
        if (p.ok()) {
            auto *m = p.as<TavroMsgMainServer2ClientCustom>();
            EXPECT_EQ(m->size, c.size);
            // A zero pointer is accepted along with a size of 4, so code reading this message has
            // to test data, not size.
            if (c.ptr == 0) {
                EXPECT_EQ(m->data, nullptr);
            } else {
                // The string is built without a length, which needs a zero after the four bytes.
                // The body carries none, so the parser must add it in memory of its own, and the
                // next check confirms that data lies outside the body.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(m->data)), "DATA");
                EXPECT_TRUE(m->data < p.body.get() || m->data >= p.end()) << "copied";
            }
        }
    }
}

TEST(Parser, MigrationHosts)
{
    // Builds the 2 + 2 + 4 * 4 = 20 fixed bytes of a destination, so text that follows directly
    // has offset 20. The last two fields, size and pointer of the certificate subject, are 0.
    auto dst = [](uint32_t host_size, uint32_t host_ptr) {
        return Body().u16(5900).u16(5901).u32(host_size).u32(host_ptr).u32(0).u32(0);
    };
    // A host with a size but a null pointer is refused, unlike the data of the custom message, and
    // the seamless form keeps the same rule. In the second case 20 + 6 = 26 reaches past the end
    // of the body.
    EXPECT_FALSE(Parsed(1, TAVRO_MSG_MAIN_MIGRATE_BEGIN, dst(3, 0).b).ok());
    EXPECT_FALSE(Parsed(1, TAVRO_MSG_MAIN_MIGRATE_BEGIN, dst(6, 20).str("host\0").b).ok());
    EXPECT_FALSE(Parsed(1, TAVRO_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS, dst(2, 0).u32(1).b).ok());

    // Passing the length 5 keeps the literal's closing zero, which a string made from the bare
    // literal would lose. 20 + 5 = 25 is then exactly the end of the body.
    Parsed begin(1, TAVRO_MSG_MAIN_MIGRATE_BEGIN, dst(5, 20).str(std::string("host", 5)).b);
    ASSERT_TRUE(begin.ok());
    auto *b = begin.as<TavroMsgMainMigrationBegin>();
    EXPECT_EQ(b->dst_info.port, 5900);
    EXPECT_EQ(b->dst_info.sport, 5901);
    EXPECT_STREQ(reinterpret_cast<char *>(b->dst_info.host_data), "host");
    EXPECT_EQ(b->dst_info.cert_subject_data, nullptr);

    // For a host switch, size 0 with a null pointer is accepted and leaves host_data null.
    Parsed sw(1, TAVRO_MSG_MAIN_MIGRATE_SWITCH_HOST, dst(0, 0).b);
    ASSERT_TRUE(sw.ok());
    EXPECT_EQ(sw.as<TavroMsgMainMigrationSwitchHost>()->host_data, nullptr);

    // The version word follows the 20 fixed bytes, so the texts start at 24: the host with its
    // zero takes 24 and 25, and the subject starts at 26. The subject has no zero in the body, so
    // it is compared by length.
    Parsed seamless(1, TAVRO_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS,
                    Body().u16(1).u16(2).u32(2).u32(24).u32(2).u32(26).u32(77).str("h").u8(0).str("cn").b);
    ASSERT_TRUE(seamless.ok());
    auto *s = seamless.as<TavroMsgMainMigrateBeginSeamless>();
    EXPECT_EQ(s->src_mig_version, 77u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->dst_info.cert_subject_data), 2), "cn");
}

TEST(Parser, FieldsWideningAndTerminatedTexts)
{
    // 0xFFFF has its top bit set, so a sign extension while widening the 16-bit field would show
    // up.
    Parsed mode(1, TAVRO_MSG_MAIN_MOUSE_MODE, Body().u16(0xFFFF).u16(2).b);
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode.as<TavroMsgMainMouseMode>()->supported_modes, 0xFFFFu);
    EXPECT_EQ(mode.as<TavroMsgMainMouseMode>()->current_mode, 2u);

    Parsed init(1, TAVRO_MSG_MAIN_INIT, Body().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).b);
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init.as<TavroMsgMainInit>()->session_id, 1u);
    EXPECT_EQ(init.as<TavroMsgMainInit>()->ram_hint, 8u);

    // The text fills all 16 address bytes and leaves no zero in the body, so the comparison holds
    // only if the parser adds one. 15 bytes are too few.
    Parsed offline(1, TAVRO_MSG_MAIN_CLIENT_OFFLINE, Body().str("255.255.255.255X").b);
    ASSERT_TRUE(offline.ok());
    EXPECT_STREQ(offline.as<TavroMsgMainClientOffline>()->address, "255.255.255.255X");
    EXPECT_FALSE(Parsed(1, TAVRO_MSG_MAIN_CLIENT_OFFLINE, Body().fill(15, 'a').b).ok());

    Parsed version(1, TAVRO_MSG_MAIN_SERVER_VERSION, Body().fill(32, '9').b);
    ASSERT_TRUE(version.ok());
    // Without an added zero after the 32 characters, strlen would run on past them.
    EXPECT_EQ(strlen(version.as<TavroMsgMainServerVersion>()->version), 32u);

    /* the option text is terminated even when the server leaves the zero out */
    Parsed opts(1, TAVRO_MSG_MAIN_CLIENT_DEBUG_OPTS,
                Body().u32(1).u32(2).u32(3).u32(4).u32(3).u32(24).str("abc").b);
    ASSERT_TRUE(opts.ok());
    EXPECT_STREQ(reinterpret_cast<char *>(opts.as<TavroMsgMainClientDebugOpts>()->data), "abc");
    EXPECT_EQ(opts.as<TavroMsgMainClientDebugOpts>()->option4, 4u);

    Parsed redir(1, TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, Body().u8(9).u8(3).u32(0x11).u32(0x22).b);
    ASSERT_TRUE(redir.ok());
    auto *r = redir.as<TavroMsgMainChannelRedirInfo>();
    EXPECT_EQ(r->channel_type, 9);
    EXPECT_EQ(r->channel_id, 3);
    EXPECT_EQ(r->virtual_bus, 0x11u);
    EXPECT_EQ(r->virtual_port, 0x22u);

    // After the 4-byte count come two pairs of type and id. Checking the second one shows that
    // entries are read 2 bytes apart.
    Parsed list(1, TAVRO_MSG_MAIN_CHANNELS_LIST, Body().u32(2).u8(2).u8(0).u8(3).u8(1).b);
    ASSERT_TRUE(list.ok());
    auto *l = list.as<TavroMsgChannels>();
    EXPECT_EQ(l->num_of_channels, 2u);
    EXPECT_EQ(l->channels[1].type, 3);
    EXPECT_EQ(l->channels[1].id, 1);

    // format takes just 2 bytes on the wire, so frequency starts at the unaligned offset 6.
    Parsed start(5, TAVRO_MSG_PLAYBACK_START, Body().u32(2).u16(1).u32(48000).u32(99).b);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start.as<TavroMsgPlaybackStart>()->format, 1u);
    EXPECT_EQ(start.as<TavroMsgPlaybackStart>()->frequency, 48000u);
    EXPECT_EQ(start.as<TavroMsgPlaybackStart>()->time, 99u);

    Parsed mods(3, TAVRO_MSG_INPUTS_KEY_MODIFIERS, Body().u16(0x8007).b);
    ASSERT_TRUE(mods.ok());
    EXPECT_EQ(mods.as<TavroMsgInputsKeyModifiers>()->keyboard_modifiers, 0x8007u);
}

TEST(Parser, DataThatPointsIntoTheBody)
{
    Parsed p(5, TAVRO_MSG_PING, ping(0).b);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.as<TavroMsgPing>()->data_len, 0u);
    EXPECT_EQ(p.as<TavroMsgPing>()->timestamp, 2u);

    // The text starts after 4 + 2 = 6 fixed bytes, and its size is what remains of the body. It is
    // not copied, so data is valid only while the body held by audio exists.
    Parsed audio(5, TAVRO_MSG_PLAYBACK_MODE, Body().u32(7).u16(3).str("opus").b);
    ASSERT_TRUE(audio.ok());
    auto *mode = audio.as<TavroMsgPlaybackMode>();
    EXPECT_EQ(mode->mode, 3);
    EXPECT_EQ(mode->data, audio.body.get() + 6);
    EXPECT_EQ(mode->data_size, 4u);

    // With flags 1 no shape header follows and the body ends after 5 + 2 = 7 bytes. data then
    // equals the end pointer and must not be read.
    Parsed hidden(4, TAVRO_MSG_CURSOR_SET, Body().u16(1).u16(2).u8(1).u16(1).b);
    ASSERT_TRUE(hidden.ok());
    auto *set = hidden.as<TavroMsgCursorSet>();
    EXPECT_EQ(set->cursor.flags, 1);
    EXPECT_EQ(set->cursor.data_size, 0u);
    EXPECT_EQ(set->cursor.data, hidden.end());

    // The fields before flags take 9 bytes, flags 2 and the shape header 8 + 1 + 4 * 2 = 17, so
    // the shape data starts at 28. The first coordinate is signed: 0xFFFE comes out as -2.
    Parsed shape(4, TAVRO_MSG_CURSOR_INIT,
                 Body().u16(0xFFFE).u16(3).u16(4).u16(5).u8(1)
                     .u16(2).u64(42).u8(1).u16(32).u16(16).u16(3).u16(4).str("bits").b);
    ASSERT_TRUE(shape.ok());
    auto *ci = shape.as<TavroMsgCursorInit>();
    EXPECT_EQ(ci->position.x, -2);
    EXPECT_EQ(ci->trail_frequency, 5);
    EXPECT_EQ(ci->cursor.header.unique, 42u);
    EXPECT_EQ(ci->cursor.header.width, 32);
    EXPECT_EQ(ci->cursor.header.hot_spot_y, 4);
    EXPECT_EQ(ci->cursor.data_size, 4u);
    EXPECT_EQ(ci->cursor.data, shape.body.get() + 28);

    Parsed none(12, TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, Body().u8(0).b);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.as<TavroMsgCompressedData>()->compressed_size, 0u);
    // Type 1 puts a 4-byte uncompressed size after the type byte, which type 0 lacks. The data
    // therefore starts at 5, and 7 - 5 = 2 bytes remain.
    Parsed lz4(12, TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, Body().u8(1).u32(100).str("zz").b);
    ASSERT_TRUE(lz4.ok());
    EXPECT_EQ(lz4.as<TavroMsgCompressedData>()->uncompressed_size, 100u);
    EXPECT_EQ(lz4.as<TavroMsgCompressedData>()->compressed_size, 2u);
    EXPECT_EQ(lz4.as<TavroMsgCompressedData>()->compressed_data, lz4.body.get() + 5);

    // Two 4-byte fields and the opened byte make 9, the offset of the name. The name ends at the
    // last body byte, so the string comparison needs a zero supplied by the parser.
    Parsed port(10, TAVRO_MSG_PORT_INIT, Body().u32(3).u32(9).u8(1).str("com").b);
    ASSERT_TRUE(port.ok());
    EXPECT_STREQ(reinterpret_cast<char *>(port.as<TavroMsgPortInit>()->name), "com");
    EXPECT_EQ(port.as<TavroMsgPortInit>()->opened, 1);

    Parsed addr(14, TAVRO_MSG_CHANNEL14_ADDRESS, Body().u16(2).u32(0x0100007F).str("xyz").b);
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr.as<TavroMsgChannel14Address>()->address, 0x0100007Fu);
    EXPECT_EQ(memcmp(addr.as<TavroMsgChannel14Address>()->data, "xyz", 3), 0);
}

// Collects warnings for the test below; it is a global because a GLib log handler is a plain
// function that cannot capture locals.
std::vector<std::string> g_lines;
void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    // The text is copied into a string, as the message pointer need not outlast the call.
    g_lines.emplace_back(message);
}

TEST(Parser, RefusalIsLoggedWithChannelAndMessage)
{
    // A null domain with the warning level catches just warnings logged without a domain, so a
    // refusal logged in another way would be missed here.
    guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, capture, nullptr);
    g_lines.clear();
    EXPECT_FALSE(Parsed(1, TAVRO_MSG_MAIN_INIT, Body().fill(31).b).ok());
    EXPECT_FALSE(Parsed(2, 200, Body().b).ok());
    // The handler is removed before the first ASSERT, whose early return would otherwise leave it
    // installed for later tests.
    g_log_remove_handler(nullptr, id);
    // One line per refusal is expected, and the count is asserted first because the checks below
    // index both entries.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("main"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("TAVRO_MSG_MAIN_INIT"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("type 103"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("display"), std::string::npos) << g_lines[1];
    EXPECT_NE(g_lines[1].find("200"), std::string::npos) << g_lines[1];
    EXPECT_STREQ(tavro_message_name(2, TAVRO_MSG_DISPLAY_DRAW_COPY), "TAVRO_MSG_DISPLAY_DRAW_COPY");
    // Ping, a base message, has a name on channel 9, whereas the port message gives null there, in
    // line with its refusal on that channel in rows().
    EXPECT_STREQ(tavro_message_name(9, TAVRO_MSG_PING), "TAVRO_MSG_PING");
    EXPECT_EQ(tavro_message_name(9, TAVRO_MSG_PORT_INIT), nullptr);
}

} // namespace
