/*
 * Checks a usbredir parser in both its host and guest roles, from single header bytes up to whole
 * conversations. Small helpers build messages by hand, and a test feeds them to a peer or lets two
 * peers exchange real ones. What was received shows up in the peer's recorded messages and log,
 * while a send call only queues bytes until write_all hands them to the sink. The hello exchange
 * has to come first, because it settles the capabilities, and these decide the header size (12 or
 * 16 bytes) and the length of several type headers. The later tests cover filters, saved parser
 * state and the camera extension.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tavro-uvc-filter.h"
#include "tavro-wire.h"
#include "usbredir-peer.h"

namespace {

// Folds capability numbers into one 32-bit word, one bit per number, so {0, 2} gives 5. Only one
// word is passed on, so each number must be below 32; a larger one would address memory behind w.
uint32_t caps_of(std::initializer_list<int> caps)
{
    uint32_t w = 0;
    for (int c : caps) {
        usbredirparser_caps_set_cap(&w, c);
    }
    return w;
}

const uint32_t kStdCaps = 0xff; /* capabilities 0 to 7 */

// Gives the low width bytes of v, least significant first: le(68, 4) is 44 00 00 00 in hex.
std::string le(uint64_t v, int width)
{
    std::string s(width, '\0');
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&s[0]), v, width);
    return s;
}

/* A raw message: header of hsize bytes, type header bytes, data. */
std::string raw(uint32_t type, uint64_t id, const std::string &type_header, const std::string &data = "",
                int hsize = 12)
{
    // The length field counts the type header and the data but not these leading bytes. Type and
    // length take 8 bytes, so the id gets the rest: 4 bytes with a 12-byte header, 8 with a
    // 16-byte one. A caller must pass the size the receiver currently reads, or everything after
    // the id shifts.
    return le(type, 4) + le(type_header.size() + data.size(), 4) + le(id, hsize - 8) + type_header + data;
}

// A hello is a 64-byte version field padded with zeros, then the capability word as data. A
// caps_bytes below 4 cuts that word short. The header is the 12-byte form, which fits a parser
// that has not yet seen a hello.
std::string hello_bytes(uint32_t caps, int caps_bytes = 4)
{
    std::string version(64, '\0');
    // Replaces nine bytes with nine characters, so the field stays 64 bytes long.
    version.replace(0, 9, "raw 1.0.0");
    return raw(usb_redir_hello, 0, version, le(caps, 4).substr(0, caps_bytes));
}

/* A host and a guest that exchanged hellos. */
struct Pair {
    // The constructor connects the two before it pumps, so both hellos are already handled when a
    // test gets the pair. The hellos leave a recorded message and log lines behind, which is why
    // tests that count messages call clear() first.
    UsbredirPeer host;
    UsbredirPeer guest;
    Pair(uint32_t host_caps, uint32_t guest_caps) : host(true, host_caps, "tavro-gtk 0.34"), guest(false, guest_caps)
    {
        host.connect(guest);
        usbredir_pump(host, guest);
    }
};

// The host's hello is caught in a string before the guest gets it, so the same bytes can be
// checked and then parsed.
TEST(UsbredirParser, HellosAgreeOnCapabilitiesAndHeaderSize)
{
    std::string wire;
    std::mutex wire_lock;
    UsbredirPeer host(true, kStdCaps, "tavro-gtk 0.34");
    host.set_sink(&wire, &wire_lock);
    host.write_all();
    /* Our hello always has a 12-byte header even with 64-bit ids. */
    ASSERT_EQ(wire.size(), 12u + 64 + 4);
    // Type 0 is the hello, and 68 is the 64-byte version plus 4 bytes of capabilities. The id
    // takes only 4 bytes here.
    EXPECT_EQ(wire.substr(0, 12), le(0, 4) + le(68, 4) + le(0, 4));
    // The name has 14 characters, so the fifteenth byte compared is its terminating zero.
    EXPECT_EQ(wire.substr(12, 15), std::string("tavro-gtk 0.34\0", 15));
    // The word starts at 76, behind the 12-byte header and the 64-byte version.
    EXPECT_EQ(wire.substr(76, 4), le(kStdCaps, 4));

    UsbredirPeer guest(false, kStdCaps);
    guest.feed(wire);
    EXPECT_EQ(guest.read_all(), 0);
    ASSERT_EQ(guest.count(usb_redir_hello), 1);
    EXPECT_STREQ(usbredirparser_peer_version(guest.parser()), "tavro-gtk 0.34");
    EXPECT_TRUE(guest.logged("usbredirparser: Peer version: tavro-gtk 0.34, using 64-bits ids"));
    EXPECT_TRUE(usbredirparser_peer_has_cap(guest.parser(), usb_redir_cap_64bits_ids));
    // Both sides hold the 64-bit id capability, and the guest knows it from the hello just read,
    // so it expects 8-byte ids from now on.
    EXPECT_EQ(usbredirparser_header_size(guest.parser()), 16);
    /* The guest role adds the disconnect acknowledgement to its own word. */
    EXPECT_TRUE(usbredirparser_our_cap(guest.parser(), usb_redir_cap_device_disconnect_ack));

    /* The host still reads 12-byte headers until the guest's hello arrives. */
    EXPECT_EQ(usbredirparser_header_size(host.parser()), 12);
    // The host keeps writing to this string, so the hello must go before the size of the next
    // message is checked. The guest's answer takes another way, straight into the host's inbox.
    wire.clear();
    guest.set_sink(&host.inbox(), &host.inbox_lock());
    guest.write_all();
    host.read_all();
    EXPECT_EQ(usbredirparser_header_size(host.parser()), 16);

    usb_redir_device_connect_header dc{usb_redir_speed_high, 8, 6, 0x50, 0x1234, 0x5678, 0x0100};
    usbredirparser_send_device_connect(host.parser(), &dc);
    host.write_all();
    // The header has grown to 16 bytes now that the host has read the guest's hello. The 10 bytes
    // are the 8 basic ones plus the 2-byte device version, which is sent because both sides hold
    // that capability.
    ASSERT_EQ(wire.size(), 16u + 10);
    guest.feed(wire);
    guest.read_all();
    ASSERT_EQ(guest.count(usb_redir_device_connect), 1);
    auto got = guest.last(usb_redir_device_connect)->as<usb_redir_device_connect_header>();
    EXPECT_EQ(got.vendor_id, 0x1234);
    EXPECT_EQ(got.device_version_bcd, 0x0100);

    /* A second hello is ignored. */
    guest.feed(hello_bytes(0).replace(0, 0, "").insert(8, std::string(4, '\0')));
    // The hello fed above was built with a 12-byte header. The four zero bytes inserted at offset
    // 8 widen its id to 8 bytes, as this guest now reads 16-byte headers; without them the parser
    // would take version bytes for part of the id.
    guest.read_all();
    EXPECT_TRUE(guest.logged("Received second hello message, ignoring"));
}

TEST(UsbredirParser, ShortHelloGivesNoPeerCapabilities)
{
    UsbredirPeer host(true, kStdCaps);
    // Three bytes do not make a full capability word. The peer then counts as known but without
    // capabilities, so even the bits that did arrive, such as the filter one, are not taken over,
    // and the ids stay 32 bits wide.
    host.feed(hello_bytes(kStdCaps, 3));
    host.read_all();
    EXPECT_TRUE(usbredirparser_have_peer_caps(host.parser()));
    EXPECT_FALSE(usbredirparser_peer_has_cap(host.parser(), usb_redir_cap_filter));
    EXPECT_EQ(usbredirparser_header_size(host.parser()), 12);
    EXPECT_TRUE(host.logged("using 32-bits ids"));
}

TEST(UsbredirParser, BulkStreamsNeedMaxPacketSize)
{
    // Bulk streams depend on the max packet size capability, which is left out here. The parser
    // reports this for its own word when it is set up and drops the streams bit.
    UsbredirPeer host(true, caps_of({usb_redir_cap_bulk_streams, usb_redir_cap_filter}));
    EXPECT_TRUE(host.logged("error our caps contains cap_bulk_streams withoutcap_ep_info_max_packet_size"));
    EXPECT_FALSE(usbredirparser_our_cap(host.parser(), usb_redir_cap_bulk_streams));
    // The same rule holds for the word a peer sends. Only the dependent bit is dropped: the 64-bit
    // id capability from the same word must survive.
    host.feed(hello_bytes(caps_of({usb_redir_cap_bulk_streams, usb_redir_cap_64bits_ids})));
    host.read_all();
    EXPECT_TRUE(host.logged("error peer caps contains cap_bulk_streams withoutcap_ep_info_max_packet_size"));
    EXPECT_FALSE(usbredirparser_peer_has_cap(host.parser(), usb_redir_cap_bulk_streams));
    EXPECT_TRUE(usbredirparser_peer_has_cap(host.parser(), usb_redir_cap_64bits_ids));
    // 32 is the first number that does not fit in one 32-bit word. The call is made for its log
    // line, so the result is not looked at.
    usbredirparser_our_cap(host.parser(), 32);
    EXPECT_TRUE(host.logged("error request for out of bounds cap: 32"));
}

/* The type header length of a message, read back from its wire form. */
struct LenCase {
    const char *name;
    uint32_t caps;
    int expected;
};

// Each row sends one message from a host and measures what lies between the main header and the
// data. The same call can appear with different capability words to show which optional fields are
// added.
TEST(UsbredirParser, TypeHeaderLengthsFollowCapabilities)
{
    const uint32_t none = 0;
    const uint32_t all = kStdCaps;
    const uint32_t mps = caps_of({usb_redir_cap_ep_info_max_packet_size});
    const uint32_t ver = caps_of({usb_redir_cap_connect_device_version});
    const uint32_t len32 = caps_of({usb_redir_cap_32bits_bulk_length});
    struct Row {
        const char *name;
        uint32_t caps;
        // The lambdas capture nothing, so they convert to plain function pointers, and each has to
        // build its own header.
        void (*send)(usbredirparser *);
        int expected;
    };
    const Row rows[] = {
        {"device_connect", none,
         [](usbredirparser *p) {
             usb_redir_device_connect_header h{};
             usbredirparser_send_device_connect(p, &h);
         },
         8},
        {"device_connect v", ver,
         [](usbredirparser *p) {
             usb_redir_device_connect_header h{};
             usbredirparser_send_device_connect(p, &h);
         },
         10},
        {"interface_info", none,
         [](usbredirparser *p) {
             // 132 is a 4-byte count plus four arrays of 32 bytes.
             usb_redir_interface_info_header h{};
             usbredirparser_send_interface_info(p, &h);
         },
         132},
        {"ep_info", none,
         [](usbredirparser *p) {
             usb_redir_ep_info_header h{};
             usbredirparser_send_ep_info(p, &h);
         },
         96},
        {"ep_info mps", mps,
         [](usbredirparser *p) {
             // Three arrays of 32 bytes make the basic 96. A 2-byte packet size for each of the 32
             // endpoints adds 64, which gives 160.
             usb_redir_ep_info_header h{};
             usbredirparser_send_ep_info(p, &h);
         },
         160},
        {"ep_info streams", all,
         [](usbredirparser *p) {
             // On top of the 160 bytes come 32 stream counts of 4 bytes each, 128 in all, which
             // gives 288.
             usb_redir_ep_info_header h{};
             usbredirparser_send_ep_info(p, &h);
         },
         288},
        {"configuration_status", none,
         [](usbredirparser *p) {
             usb_redir_configuration_status_header h{};
             usbredirparser_send_configuration_status(p, 1, &h);
         },
         2},
        {"alt_setting_status", none,
         [](usbredirparser *p) {
             usb_redir_alt_setting_status_header h{};
             usbredirparser_send_alt_setting_status(p, 1, &h);
         },
         3},
        {"iso_stream_status", none,
         [](usbredirparser *p) {
             usb_redir_iso_stream_status_header h{0, 0x81};
             usbredirparser_send_iso_stream_status(p, 1, &h);
         },
         2},
        {"bulk_streams_status", none,
         [](usbredirparser *p) {
             usb_redir_bulk_streams_status_header h{};
             usbredirparser_send_bulk_streams_status(p, 1, &h);
         },
         9},
        {"bulk_receiving_status", all,
         [](usbredirparser *p) {
             usb_redir_bulk_receiving_status_header h{0, 0x81, 0};
             usbredirparser_send_bulk_receiving_status(p, 1, &h);
         },
         6},
        {"control_packet", none,
         [](usbredirparser *p) {
             usb_redir_control_packet_header h{};
             usbredirparser_send_control_packet(p, 1, &h, nullptr, 0);
         },
         10},
        {"bulk_packet", none,
         [](usbredirparser *p) {
             // Endpoint 0x01 is an OUT endpoint. A host's packet for it is the reply to a
             // transfer, so it goes without data, and the wire holds nothing but headers.
             usb_redir_bulk_packet_header h{0x01, 0, 0, 0, 0};
             usbredirparser_send_bulk_packet(p, 1, &h, nullptr, 0);
         },
         8},
        {"bulk_packet len32", len32,
         [](usbredirparser *p) {
             usb_redir_bulk_packet_header h{0x01, 0, 0, 0, 0};
             usbredirparser_send_bulk_packet(p, 1, &h, nullptr, 0);
         },
         10},
        {"interrupt_packet", none,
         [](usbredirparser *p) {
             usb_redir_interrupt_packet_header h{0x01, 0, 0};
             usbredirparser_send_interrupt_packet(p, 1, &h, nullptr, 0);
         },
         4},
        {"buffered_bulk_packet", all,
         [](usbredirparser *p) {
             // This message exists to carry input data, so the row cannot go without any. Its two
             // bytes are taken off again when the length is measured below.
             usb_redir_buffered_bulk_packet_header h{0, 2, 0x81, 0};
             const uint8_t d[2] = {1, 2};
             usbredirparser_send_buffered_bulk_packet(p, 1, &h, d, 2);
         },
         10},
    };
    for (const Row &r : rows) {
        std::string wire;
        std::mutex lock;
        // Without its own hello in the queue, the wire holds the sent message alone. A queued
        // hello would add 80 bytes to the size.
        UsbredirPeer host(true, r.caps, "v", usbredirparser_fl_no_hello);
        // The peer's capabilities must be known before the send, because optional fields need both
        // sides to hold the capability.
        host.feed(hello_bytes(r.caps));
        host.read_all();
        host.set_sink(&wire, &lock);
        r.send(host.parser());
        host.write_all();
        ASSERT_GE(wire.size(), 12u) << r.name;
        // This differs between rows: 16 with all capabilities, 12 in the rows whose word lacks
        // 64-bit ids.
        const int hsize = usbredirparser_header_size(host.parser());
        // The name has to be compared too, since other rows also expect 10 but send no data. For
        // the buffered packet the wire has 28 bytes: 28 - 16 - 2 = 10.
        const int data = r.expected == 10 && std::string(r.name) == "buffered_bulk_packet" ? 2 : 0;
        EXPECT_EQ(static_cast<int>(wire.size()) - hsize - data, r.expected) << r.name;
    }
}

TEST(UsbredirParser, SendsFromTheWrongRoleAreRefused)
{
    Pair pair(kStdCaps, kStdCaps);
    usb_redir_set_configuration_header sc{1};
    // Setting a configuration is a request from guest to host, so a host has no business sending
    // it. The pair's queue was emptied by the pump, and it must still be empty afterwards.
    usbredirparser_send_set_configuration(pair.host.parser(), 1, &sc);
    EXPECT_TRUE(pair.host.logged("error packet type unknown with internal call, please report!!"));
    EXPECT_EQ(usbredirparser_has_data_to_write(pair.host.parser()), 0);

    usb_redir_interface_info_header ii{};
    // Here the direction is right and the content is wrong: the arrays have 32 entries, so 33 is
    // the first count that does not fit.
    ii.interface_count = 33;
    usbredirparser_send_interface_info(pair.host.parser(), &ii);
    EXPECT_TRUE(pair.host.logged("error interface_count > 32"));
    EXPECT_TRUE(pair.host.logged("error usbredirparser_send_* call invalid params, please report!!"));
    EXPECT_EQ(usbredirparser_has_data_to_write(pair.host.parser()), 0);
}

// One message that must be refused. The msg is complete with its main header, and error is the
// text that follows the "usbredirparser: " prefix in the log.
struct ErrorCase {
    const char *name;
    bool to_host;  /* fed to the host, else to the guest */
    uint32_t caps; /* both sides' capability word */
    std::string msg;
    const char *error;
};

TEST(UsbredirParser, ReceivedMessagesAreCheckedWithExactErrors)
{
    const uint32_t all = kStdCaps;
    // Each of these words lacks one capability on both sides, so a message that depends on it must
    // be refused although its form is right.
    const uint32_t nofilter = kStdCaps & ~caps_of({usb_redir_cap_filter});
    const uint32_t noack = kStdCaps & ~caps_of({usb_redir_cap_device_disconnect_ack});
    const uint32_t nobulkrecv = kStdCaps & ~caps_of({usb_redir_cap_bulk_receiving});
    // All the capability words used below keep 64-bit ids, so one header size serves every row.
    const int H = 16;
    const std::string five = "abcde";
    // Strings with zero bytes inside are given an explicit length, as they would otherwise end at
    // the first zero. The limit in the length rows is 134217728 (128 MiB), and they go one byte
    // over it. The bulk row has to split the number: high half 0x800 and low half 1 make 0x800 *
    // 65536 + 1 = 134217729. Endpoint numbers with bit 0x80 set are IN, those without it are OUT.
    const ErrorCase cases[] = {
        {"unknown type", true, all, raw(99, 1, "", "", H), "error invalid usb-redir packet type: 99"},
        {"host never takes iso_stream_status", true, all, raw(14, 1, std::string(2, '\0'), "", H),
         "error invalid usb-redir packet type: 14"},
        {"guest never takes reset", false, all, raw(3, 1, "", "", H), "error invalid usb-redir packet type: 3"},
        {"extra data on a plain type", true, all, raw(6, 1, std::string(1, '\1'), "x", H),
         "error invalid packet type 6 length: 2"},
        {"short type header", true, all, raw(9, 1, std::string(1, '\0'), "", H),
         "error invalid packet type 9 length: 1"},
        {"iso status with data without camera", false, all, raw(14, 1, std::string(2, '\0'), std::string(50, 'x'), H),
         "error invalid packet type 14 length: 52"},
        {"interface_count", false, all, raw(4, 0, le(33, 4) + std::string(128, '\0'), "", H),
         "error interface_count > 32"},
        {"int receiving on OUT", true, all, raw(15, 1, std::string(1, '\x01'), "", H),
         "start int receiving on non input ep 01"},
        {"stop int receiving on OUT", true, all, raw(16, 1, std::string(1, '\x02'), "", H),
         "stop int receiving on non input ep 02"},
        {"int receiving status on OUT", false, all, raw(17, 1, std::string("\0\x03", 2), "", H),
         "int receiving status for non input ep 03"},
        {"bulk receiving on OUT", true, all, raw(25, 1, le(0, 4) + le(512, 4) + "\x01\x02", "", H),
         "start bulk receiving on non input ep 01"},
        {"stop bulk receiving on OUT", true, all, raw(26, 1, le(0, 4) + "\x01", "", H),
         "stop bulk receiving on non input ep 01"},
        {"bulk receiving status on OUT", false, all, raw(27, 1, le(0, 4) + std::string("\x01\0", 2), "", H),
         "bulk receiving status for non input ep 01"},
        {"bulk receiving too long", true, all, raw(25, 1, le(0, 4) + le(134217729, 4) + "\x81\x02", "", H),
         "start bulk receiving length exceeds limits 134217729 > 134217728"},
        {"filter_reject without cap", true, nofilter, raw(22, 0, "", "", H), "error filter_reject without cap_filter"},
        {"filter_filter without cap", true, nofilter, raw(23, 0, "", std::string("0x03,-1,-1,-1,1\0", 16), H),
         "error filter_filter without cap_filter"},
        {"filter_filter without data", true, all, raw(23, 0, "", "", H), "error filter_filter without data"},
        {"filter_filter not terminated", true, all, raw(23, 0, "", "0x03,-1,-1,-1,1", H),
         "error non 0 terminated filter_filter data"},
        {"ack without cap", true, noack, raw(24, 0, "", "", H),
         "error device_disconnect_ack without cap_device_disconnect_ack"},
        {"bulk receiving without cap", true, nobulkrecv, raw(26, 1, le(0, 4) + "\x81", "", H),
         "error bulk_receiving without cap_bulk_receiving"},
        {"buffered bulk without cap", false, nobulkrecv, raw(104, 1, le(0, 4) + le(1, 4) + std::string("\x81\0", 2), "z", H),
         "error bulk_receiving without cap_bulk_receiving"},
        {"bulk too long", true, all, raw(101, 1, std::string("\x81\0", 2) + le(1, 2) + le(0, 4) + le(0x800, 2), "", H),
         "bulk transfer length exceeds limits 134217729 > 134217728"},
        {"buffered bulk too long", false, all,
         raw(104, 1, le(0, 4) + le(134217729, 4) + std::string("\x81\0", 2), "", H),
         "buffered bulk transfer length exceeds limits 134217729 > 134217728"},
        {"data length differs", true, all, raw(101, 1, std::string("\x01\0", 2) + le(10, 2) + le(0, 4) + le(0, 2), five, H),
         "error data len 5 != header len 10 ep 01"},
        {"extra data on a reply", false, all,
         raw(101, 1, std::string("\x01\0", 2) + le(5, 2) + le(0, 4) + le(0, 2), five, H),
         "error unexpected extra data ep 01"},
        {"iso without data", false, all, raw(102, 1, std::string("\x01\0", 2) + le(0, 2), "", H),
         "error iso packet send in wrong direction"},
        {"buffered bulk without data", true, all, raw(104, 1, le(0, 4) + le(0, 4) + std::string("\x81\0", 2), "", H),
         "error invalid usb-redir packet type: 104"},
        {"buffered bulk OUT without data", false, all,
         raw(104, 1, le(0, 4) + le(0, 4) + std::string("\x01\0", 2), "", H),
         "error buffered bulk packet send in wrong direction"},
        {"interrupt IN request", true, all, raw(103, 1, std::string("\x81\0", 2) + le(8, 2), "", H),
         "error interrupt packet send in wrong direction"},
    };
    for (const ErrorCase &c : cases) {
        // A new pair for each row keeps log lines and half-read state of one case out of the next.
        Pair pair(c.caps, c.caps);
        UsbredirPeer &rx = c.to_host ? pair.host : pair.guest;
        // Drops the recorded hello, so that the single message counted below can only be the good
        // one.
        rx.clear();
        /* The bad message followed by a good one: the parser goes on. */
        std::string good = c.to_host ? raw(7, 77, "", "", H) : raw(8, 77, std::string("\0\x01", 2), "", H);
        rx.feed(c.msg + good);
        // One read call stops at the bad message and reports it. The read_all below then picks up
        // at the good one, and its id 77 shows that exactly the bad message was skipped, down to
        // the last byte.
        EXPECT_EQ(usbredirparser_do_read(rx.parser()), USBREDIR_READ_PROTOCOL_ERROR) << c.name;
        EXPECT_TRUE(rx.logged(std::string("usbredirparser: ") + c.error)) << c.name << ": " << (rx.log.empty() ? "" : rx.log.back());
        EXPECT_EQ(rx.read_all(), 0) << c.name;
        ASSERT_EQ(rx.msgs.size(), 1u) << c.name << ": " << (rx.log.empty() ? "" : rx.log.back());
        EXPECT_EQ(rx.msgs[0].id, 77u) << c.name;
    }
}

TEST(UsbredirParser, OversizedAnnouncementsAreSkippedUnallocated)
{
    /* A bulk packet announcing 200 MiB is refused from its header alone. */
    Pair big(kStdCaps, kStdCaps);
    big.host.clear();
    const uint32_t huge = 200u * 1024 * 1024;
    // Only the 16 header bytes are fed. The error has to come although none of the body has
    // arrived: 209715200 bytes of data plus a 10-byte type header give the 209715210 in the
    // message.
    big.host.feed(le(101, 4) + le(10 + huge, 4) + le(1, 8));
    EXPECT_EQ(usbredirparser_do_read(big.host.parser()), USBREDIR_READ_PROTOCOL_ERROR);
    EXPECT_TRUE(big.host.logged("error invalid packet type 101 length: 209715210"));

    /* A filter text of 2 MiB: refused, its bytes skipped, the next message
     * handled. */
    Pair pair(kStdCaps, kStdCaps);
    pair.host.clear();
    // The text does end in a zero, so its size is the one thing to refuse: 2097152 characters plus
    // the terminator are 2097153.
    pair.host.feed(raw(23, 0, "", std::string(2 * 1024 * 1024, 'a') + std::string(1, '\0'), 16) +
                   raw(7, 9, "", "", 16));
    pair.host.read_all();
    EXPECT_TRUE(pair.host.logged("error invalid packet type 23 length: 2097153"));
    EXPECT_EQ(pair.host.filter_calls, 0);
    ASSERT_EQ(pair.host.msgs.size(), 1u);
    EXPECT_EQ(pair.host.msgs[0].type, static_cast<uint32_t>(usb_redir_get_configuration));
}

TEST(UsbredirParser, ReadPackageExceptionForEndpoint2)
{
    Pair pair(kStdCaps, kStdCaps);
    pair.guest.clear();
    std::string pkg(5000, 'p');
    // The header says 31 bytes but 5000 follow. On endpoint 0x01 the table above expects errors
    // for a length that differs and for data sent to the guest on an OUT endpoint; for endpoint
    // 0x02 the parser is expected to pass on all the data without a log line.
    pair.guest.feed(raw(101, 9, std::string("\x02\0", 2) + le(31, 2) + le(0, 4) + le(0, 2), pkg, 16));
    EXPECT_EQ(pair.guest.read_all(), 0);
    ASSERT_EQ(pair.guest.count(usb_redir_bulk_packet), 1);
    EXPECT_EQ(pair.guest.last(usb_redir_bulk_packet)->data.size(), 5000u);
    // The streamed part is evaluated only when the check fails, and then the log has at least one
    // entry, so log[0] exists.
    EXPECT_TRUE(pair.guest.log.size() == 0) << pair.guest.log[0];
}

TEST(UsbredirParser, FilterTextsReachTheCallback)
{
    Pair pair(kStdCaps, kStdCaps);
    // The text has 29 characters. The count of 30 takes in the terminating zero, without which the
    // message would be refused.
    const std::string good("0x03,-1,-1,-1,0|-1,-1,-1,-1,1", 30);
    pair.host.feed(raw(23, 0, "", good, 16));
    pair.host.read_all();
    ASSERT_EQ(pair.host.filter_calls, 1);
    ASSERT_EQ(pair.host.filter.size(), 2u);
    EXPECT_EQ(pair.host.filter[0].device_class, 3);
    EXPECT_EQ(pair.host.filter[1].allow, 1);

    // This rule has four fields and lacks the last one, allow. The message itself is well formed,
    // so the failure comes from parsing the rule (-22 is -EINVAL on Linux), and the callback count
    // stays at 1.
    pair.host.feed(raw(23, 0, "", std::string("0x08,-1,-1,-1\0", 14), 16));
    pair.host.read_all();
    EXPECT_EQ(pair.host.filter_calls, 1);
    EXPECT_TRUE(pair.host.logged("error parsing filter (-22), ignoring filter message"));

    /* The sender prints the rules with "," and "|". */
    usbredirfilter_rule rules[] = {{8, -1, -1, -1, 1}};
    usbredirparser_send_filter_filter(pair.guest.parser(), rules, 1);
    usbredir_pump(pair.host, pair.guest);
    ASSERT_EQ(pair.host.filter_calls, 2);
    EXPECT_EQ(pair.host.filter[0].device_class, 8);
}

TEST(UsbredirParser, DisconnectIsAcknowledgedByTheGuest)
{
    Pair pair(kStdCaps, kStdCaps);
    // The test sends nothing but the disconnect. The acknowledgement comes back while the pump
    // runs, and both sides need the matching capability for it.
    usbredirparser_send_device_disconnect(pair.host.parser());
    usbredir_pump(pair.host, pair.guest);
    EXPECT_EQ(pair.guest.count(usb_redir_device_disconnect), 1);
    EXPECT_EQ(pair.host.count(usb_redir_device_disconnect_ack), 1);
}

TEST(UsbredirParser, PartialReadsAndOwnedWriteBuffers)
{
    UsbredirPeer host(true, kStdCaps, "h", usbredirparser_fl_write_cb_owns_buffer);
    UsbredirPeer guest(false, kStdCaps);
    // The guest gets its input one byte at a time, so headers, type headers and data all have to
    // be pieced together over many reads.
    guest.read_chunk = 1;
    host.connect(guest);
    usbredir_pump(host, guest);
    ASSERT_EQ(guest.count(usb_redir_hello), 1);

    /* A write callback that takes nothing leaves the buffer queued. */
    host.set_sink(nullptr, nullptr);
    usb_redir_device_connect_header dc{1, 0, 0, 0, 0x1, 0x2, 0x3};
    usbredirparser_send_device_connect(host.parser(), &dc);
    // A callback that takes nothing is not an error: the call returns 0 and the one buffer is
    // still counted as waiting. Once the peers are connected again, the same buffer must arrive
    // exactly once.
    EXPECT_EQ(host.write_all(), 0);
    EXPECT_EQ(usbredirparser_has_data_to_write(host.parser()), 1);
    host.connect(guest);
    usbredir_pump(host, guest);
    EXPECT_EQ(guest.count(usb_redir_device_connect), 1);
}

TEST(UsbredirParser, BulkLengthHighOnlyWithCapability6)
{
    Pair pair(kStdCaps, kStdCaps);
    // 70000 does not fit in the 16-bit length, so it is split: 1 * 65536 + 4464 = 70000. Both
    // halves together must match the size of the data.
    usb_redir_bulk_packet_header h{0x81, 0, 4464, 0, 1};
    std::vector<uint8_t> data(70000, 7);
    usbredirparser_send_bulk_packet(pair.host.parser(), 5, &h, data.data(), 70000);
    usbredir_pump(pair.host, pair.guest);
    auto got = pair.guest.last(usb_redir_bulk_packet)->as<usb_redir_bulk_packet_header>();
    EXPECT_EQ(got.length, 4464);
    EXPECT_EQ(got.length_high, 1);
    EXPECT_EQ(pair.guest.last(usb_redir_bulk_packet)->data.size(), 70000u);

    /* Without capability 6 a received header carries length_high 0. */
    const uint32_t no6 = kStdCaps & ~caps_of({usb_redir_cap_32bits_bulk_length});
    Pair old(no6, no6);
    // The type header is 8 bytes here, as the 2-byte high half is missing from the wire. The
    // parser has to fill that field with 0 instead of leaving it unset.
    old.host.feed(raw(101, 3, std::string("\x81\0", 2) + le(64, 2) + le(0, 4), "", 16));
    old.host.read_all();
    auto req = old.host.last(usb_redir_bulk_packet)->as<usb_redir_bulk_packet_header>();
    EXPECT_EQ(req.length, 64);
    EXPECT_EQ(req.length_high, 0);
}

TEST(UsbredirParser, SerializeRoundTrip)
{
    Pair pair(kStdCaps, kStdCaps);
    /* A half-read message and two queued ones. */
    std::string msg = raw(101, 42, std::string("\x81\0", 2) + le(6, 2) + le(0, 4) + le(0, 2), "abcdef", 16);
    // 20 bytes are the whole 16-byte header and 4 of the 10 type header bytes, so the state is
    // saved in the middle of a type header.
    pair.guest.feed(msg.substr(0, 20));
    pair.guest.read_all();
    usb_redir_set_configuration_header sc{2};
    usbredirparser_send_set_configuration(pair.guest.parser(), 10, &sc);
    usbredirparser_send_get_configuration(pair.guest.parser(), 11);
    uint8_t *blob = nullptr;
    int len = 0;
    // The state is returned in a newly allocated buffer that the caller has to release with
    // free(). It starts with a magic number and its own total length, 4 bytes each.
    ASSERT_EQ(usbredirparser_serialize(pair.guest.parser(), &blob, &len), 0);
    EXPECT_EQ(tavro_wire_get_le(blob, 4), 0x55525031u);
    EXPECT_EQ(static_cast<int>(tavro_wire_get_le(blob + 4, 4)), len);

    // The copy must not queue a hello of its own, or the count of waiting buffers would not be the
    // two restored ones. It never sees a hello either, so its 16-byte header size shows that the
    // peer's capabilities came with the state.
    UsbredirPeer copy(false, kStdCaps, "copy", usbredirparser_fl_no_hello);
    ASSERT_EQ(usbredirparser_unserialize(copy.parser(), blob, len), 0);
    EXPECT_EQ(usbredirparser_has_data_to_write(copy.parser()), 2);
    EXPECT_EQ(usbredirparser_header_size(copy.parser()), 16);
    // The copy gets only the bytes the first guest had not read. The message comes out whole only
    // if the saved part was restored at the right position.
    copy.feed(msg.substr(20));
    EXPECT_EQ(copy.read_all(), 0);
    ASSERT_EQ(copy.count(usb_redir_bulk_packet), 1);
    EXPECT_EQ(copy.last(usb_redir_bulk_packet)->id, 42u);
    EXPECT_EQ(std::string(copy.last(usb_redir_bulk_packet)->data.begin(), copy.last(usb_redir_bulk_packet)->data.end()),
              "abcdef");
    copy.set_sink(&pair.host.inbox(), &pair.host.inbox_lock());
    copy.write_all();
    pair.host.read_all();
    EXPECT_EQ(pair.host.count(usb_redir_set_configuration), 1);
    EXPECT_EQ(pair.host.last(usb_redir_get_configuration)->id, 11u);

    struct BadCase {
        const char *name;
        std::string blob;
        const char *error;
    };
    std::string good(reinterpret_cast<char *>(blob), len);
    std::string wrong_magic = good;
    wrong_magic[0] ^= 1;
    std::string extra = good + "xxxx";
    // The stored length is raised along with the real one. Otherwise the length check would refuse
    // the state before the four left-over bytes were noticed.
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&extra[4]), extra.size(), 4);
    std::string more_caps = good;
    // The capability word starts at offset 12. 0x7f in its third byte sets capabilities 16 to 22,
    // while the target holds only 0 to 7.
    more_caps[12 + 2] = 0x7f; /* a capability bit we do not hold */
    // The short state ends inside the length field, so reading it fails before there is a length
    // to compare. The one cut by a single byte still has its full length field, which no longer
    // agrees with the size passed in.
    const BadCase bad[] = {
        {"magic", wrong_magic, "error unserialize magic mismatch"},
        {"length", good.substr(0, good.size() - 1), "error unserialize length mismatch"},
        {"extraneous", extra, "error unserialize 4 bytes of extraneous state data"},
        {"caps", more_caps, "error unserialize caps mismatch ours: "},
        {"short", good.substr(0, 6), "error buffer underrun while unserializing state"},
    };
    for (const BadCase &b : bad) {
        UsbredirPeer target(false, kStdCaps, "t", usbredirparser_fl_no_hello);
        EXPECT_EQ(usbredirparser_unserialize(target.parser(), reinterpret_cast<const uint8_t *>(b.blob.data()),
                                             static_cast<int>(b.blob.size())),
                  -1)
            << b.name;
        EXPECT_TRUE(target.logged(b.error)) << b.name;
    }
    free(blob);
}

TEST(UsbredirParser, CameraExtensionOfIsoStreamStatus)
{
    const uint32_t cam = kStdCaps | caps_of({usb_redir_cap_camera_encode, usb_redir_cap_camera_encode_yuv,
                                             usb_redir_cap_iso_compress_ignore_pts});
    Pair pair(cam, cam);
    uvc_filter *hf = usbredirparser_get_camera_filter(pair.host.parser());
    uvc_filter *gf = usbredirparser_get_camera_filter(pair.guest.parser());
    ASSERT_NE(hf, nullptr);
    ASSERT_NE(gf, nullptr);
    // Both sides have the same capability word, yet only the host's filter gets the encode flag,
    // so the role decides.
    EXPECT_TRUE(hf->flags & uvc_filter_fl_encode);
    EXPECT_TRUE(hf->flags & uvc_filter_fl_iso_compress_ignore_pts);
    EXPECT_FALSE(gf->flags & uvc_filter_fl_encode);
    uvc_filter_add_format(hf, UVC_FORMAT_UNCOMPRESSED, 1, 2, 640, 480);
    uvc_filter_add_vs_interface(hf, 1, 3, 3072);
    uvc_filter_use_vs_interface(hf, 1, 3);

    /* A probe with 7 bytes selects nothing, with 8 it selects. */
    usb_redir_control_packet_header probe{0x00, 0x01, 0x21, 0, 0x0100, 0x0001, 7};
    // Bytes 2 and 3 of a UVC probe are the format and frame index. Here they are 1 and 2, the pair
    // registered above for 640x480, so accepting the probe selects that format.
    const uint8_t d[8] = {0, 0, 1, 2, 0, 0, 0, 0};
    usbredirparser_send_control_packet(pair.guest.parser(), 1, &probe, d, 7);
    usbredir_pump(pair.host, pair.guest);
    EXPECT_FALSE(hf->has_selected);
    // The length in the header has to change together with the number of bytes sent, so that the
    // two agree.
    probe.length = 8;
    usbredirparser_send_control_packet(pair.guest.parser(), 2, &probe, d, 8);
    usbredir_pump(pair.host, pair.guest);
    ASSERT_TRUE(hf->has_selected);

    usb_redir_start_iso_stream_header start{0x81, 8, 4};
    usbredirparser_send_start_iso_stream(pair.guest.parser(), 3, &start);
    usbredir_pump(pair.host, pair.guest);
    EXPECT_TRUE(hf->running);

    usb_redir_iso_stream_status_header st{0, 0x81};
    usbredirparser_send_iso_stream_status(pair.host.parser(), 3, &st);
    std::string wire;
    std::mutex lock;
    // The status is already queued, and the sink matters only when it is written. Switching here
    // catches it in a string instead of the guest's inbox.
    pair.host.set_sink(&wire, &lock);
    pair.host.write_all();
    // 16 bytes of header, 2 of status and 50 of extension, which the message carries as its data.
    ASSERT_EQ(wire.size(), 16u + 2 + 50);
    const uint8_t *ext = reinterpret_cast<const uint8_t *>(wire.data()) + 18;
    EXPECT_EQ(ext[0], 1);
    EXPECT_EQ(ext[2], UVC_FORMAT_UNCOMPRESSED);
    EXPECT_EQ(tavro_wire_get_le(ext + 3, 4), 640u);
    EXPECT_EQ(tavro_wire_get_le(ext + 7, 4), 480u);
    EXPECT_EQ(tavro_wire_get_le(ext + 11, 4), 3072u);
    EXPECT_EQ(ext[15], 1);
    EXPECT_EQ(tavro_wire_get_le(ext + 16, 2), 30u);
    EXPECT_EQ(hf->merge_size, 30);

    // The guest did not get these bytes through the connection, so they are handed over here. Its
    // filter was given no format in this test: the width and package size checked below come from
    // the extension.
    pair.guest.feed(wire);
    pair.guest.read_all();
    const RecordedMsg *m = pair.guest.last(usb_redir_iso_stream_status);
    ASSERT_NE(m, nullptr);
    // The extension is used up on the way, and the receiver sees an ordinary status without data.
    EXPECT_TRUE(m->data.empty());
    EXPECT_TRUE(gf->running);
    EXPECT_EQ(gf->selected.width, 640u);
    EXPECT_EQ(gf->package_size, 3072u);

    /* Without the extension a running filter stops. */
    pair.guest.feed(raw(14, 4, std::string("\0\x81", 2), "", 16));
    pair.guest.read_all();
    EXPECT_FALSE(gf->running);

    // The picture size alone does not decide the result: at 1920x1080 the uncompressed format
    // gives 30 or 15 depending on the last argument, and MJPEG gives 3.
    EXPECT_EQ(uvc_filter_merge_size(UVC_FORMAT_MJPEG, 1920, 1080, 1), 3);
    EXPECT_EQ(uvc_filter_merge_size(UVC_FORMAT_UNCOMPRESSED, 1920, 1080, 0), 30);
    EXPECT_EQ(uvc_filter_merge_size(UVC_FORMAT_UNCOMPRESSED, 1920, 1080, 3072), 15);
}

} // namespace
