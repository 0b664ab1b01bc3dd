/*
 * Drives a USB redirection host against scripted devices and a recording guest, and checks the
 * resulting messages, log lines and device calls. A test typically builds a harness, exchanges
 * hellos, binds a device, sends requests through the guest's parser and pumps, then looks replies
 * up by type and id. Raw device pointers are kept across the bind to script failures and read
 * counters. Quirk tables and read-filter rules outlive a test, so the tables are reloaded and the
 * filter tests use their own product ids. The last two tests run completions on an event thread.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include "host-harness.h"
#include "tavro-usbredir-quirks.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-filter.h"
#include "tavro-wire.h"
#include "uvc-guest.h"

namespace {

// Sets the low eight capability bits. Tests of the read filter or of camera encoding add their
// bits to this mask.
const uint32_t kGuestCaps = 0xff;

std::vector<uint8_t> disk_image(size_t blocks)
{
    std::vector<uint8_t> img(blocks * 512);
    for (size_t i = 0; i < img.size(); i++) {
        // i * 131 repeats every 256 bytes, so without the block number i >> 9 all blocks would be
        // equal and a read from the wrong place would go unnoticed. Byte 0 of block 0 is 0, byte 0
        // of block 1 is 1.
        img[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    return img;
}

// Builds the 31-byte command block wrapper of USB mass storage: signature, tag at 4, data length
// at 8, direction at 12, unit at 13 (left 0), command length at 14 and the command from 15. The
// command may have at most 16 bytes, as 15 + 16 fills the wrapper.
std::string cbw(uint32_t tag, uint32_t data_len, std::initializer_list<uint8_t> cb)
{
    std::string s(31, '\0');
    memcpy(&s[0], "USBC", 4);
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&s[4]), tag, 4);
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&s[8]), data_len, 4);
    s[12] = static_cast<char>(0x80);
    s[14] = static_cast<char>(cb.size());
    size_t i = 15;
    for (uint8_t b : cb) {
        s[i++] = static_cast<char>(b);
    }
    return s;
}

// The command holds the block address and count with the high byte first, unlike the little-endian
// fields of the wrapper around it. For example, read10(2, 3, 2) asks for 1024 bytes starting at
// byte 1536 of the disk.
std::string read10(uint32_t tag, uint32_t lba, uint16_t blocks)
{
    return cbw(tag, blocks * 512u,
               {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0});
}

// Sends one bulk packet and pumps, so callers can look for the reply straight away. An endpoint
// with bit 0x80 set is read from and takes its length from in_len; otherwise the length is that of
// the payload. The length is split over two 16-bit fields: 70000 becomes 4464 and 1.
void send_bulk(HostHarness &h, uint64_t id, uint8_t ep, const std::string &out, uint32_t in_len = 0)
{
    const uint32_t len = (ep & 0x80) ? in_len : static_cast<uint32_t>(out.size());
    usb_redir_bulk_packet_header b{ep, 0, static_cast<uint16_t>(len & 0xffff), 0, static_cast<uint16_t>(len >> 16)};
    usbredirparser_send_bulk_packet(h.guest.parser(), id, &b, reinterpret_cast<const uint8_t *>(out.data()),
                                    static_cast<int>(out.size()));
    h.pump();
}

// Returns the first recorded message of that type and id, or null. A repeated reply would stay
// hidden, so a test that cares about repeats counts them itself, and ids should not be reused
// within one message type. The result points into the peer's own record.
const RecordedMsg *reply_with_id(const UsbredirPeer &p, uint32_t type, uint64_t id)
{
    for (const RecordedMsg &m : p.msgs) {
        if (m.type == type && m.id == id) {
            return &m;
        }
    }
    return nullptr;
}

class UsbredirHostTest : public ::testing::Test {
protected:
    // Tests here learn new quirk entries, and others expect them at fixed places (reset entry 10,
    // packet-size entry 4). Reloading before each test keeps these numbers independent of the
    // order in which the tests run.
    void SetUp() override { usbredirhost_init_quirks(); }
};

TEST_F(UsbredirHostTest, BindBeforeHelloConnectsAfterIt)
{
    HostHarness h(kGuestCaps);
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, 0x0781, 0x5567, disk_image(16));
    FakeMassStorage *ms = dev.get();
    // Binding resets the device and claims its interface at once, before any hello has been
    // exchanged; only the messages to the guest wait.
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    EXPECT_EQ(ms->resets, 1);
    EXPECT_EQ(ms->claims, 1);
    h.pump();
    ASSERT_GE(h.guest.msgs.size(), 4u);
    // The order matters to the guest: interfaces and endpoints are described before the connect
    // message, so it knows them when the device appears.
    EXPECT_EQ(h.guest.msgs[0].type, static_cast<uint32_t>(usb_redir_hello));
    EXPECT_EQ(h.guest.msgs[1].type, static_cast<uint32_t>(usb_redir_interface_info));
    EXPECT_EQ(h.guest.msgs[2].type, static_cast<uint32_t>(usb_redir_ep_info));
    EXPECT_EQ(h.guest.msgs[3].type, static_cast<uint32_t>(usb_redir_device_connect));
    auto ii = h.guest.msgs[1].as<usb_redir_interface_info_header>();
    EXPECT_EQ(ii.interface_count, 1u);
    EXPECT_EQ(ii.interface_class[0], 0x08);
    EXPECT_EQ(ii.interface_protocol[0], 0x50);
    auto ep = h.guest.msgs[2].as<usb_redir_ep_info_header>();
    EXPECT_EQ(ep.type[0], usb_redir_type_control);
    EXPECT_EQ(ep.type[2], usb_redir_type_bulk);
    // The endpoint arrays have 32 slots: the number is the low part and the direction bit adds 16.
    // Endpoint 0x81 is therefore slot 17 and 0x02 is slot 2.
    EXPECT_EQ(ep.type[17], usb_redir_type_bulk);
    EXPECT_EQ(ep.type[3], usb_redir_type_invalid);
    EXPECT_EQ(ep.max_packet_size[17], 512);
    auto dc = h.guest.msgs[3].as<usb_redir_device_connect_header>();
    EXPECT_EQ(dc.speed, usb_redir_speed_high);
    EXPECT_EQ(dc.vendor_id, 0x0781);
    EXPECT_EQ(dc.product_id, 0x5567);
    EXPECT_EQ(dc.device_version_bcd, 0x0100);

    /* A reset right after binding does nothing; after a transfer it resets. */
    usbredirparser_send_reset(h.guest.parser());
    h.pump();
    EXPECT_EQ(ms->resets, 1);
    send_bulk(h, 1, 0x02, cbw(1, 0, {0x00, 0, 0, 0, 0, 0}));
    usbredirparser_send_reset(h.guest.parser());
    h.pump();
    EXPECT_EQ(ms->resets, 2);
    // No transfer has run since the last reset, so this one is skipped as well and the count stays
    // at 2.
    usbredirparser_send_reset(h.guest.parser());
    h.pump();
    EXPECT_EQ(ms->resets, 2);
}

TEST_F(UsbredirHostTest, BindAfterHelloConnectsAtOnceAndReleaseRestores)
{
    HostHarness h(kGuestCaps);
    h.hello();
    bool closed = false;
    auto dev = fake_mouse(&h.ctx);
    FakeUsbDevice *mouse = dev.get();
    // The flag lives in the test, not in the device, so it can still be read once the device is
    // closed and its pointer no longer usable.
    mouse->closed_flag = &closed;
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    ASSERT_EQ(h.guest.count(usb_redir_device_connect), 1);
    auto ep = h.guest.last(usb_redir_ep_info)->as<usb_redir_ep_info_header>();
    EXPECT_EQ(ep.type[17], usb_redir_type_interrupt);
    EXPECT_EQ(ep.interval[17], 2); /* bInterval 0 is announced as 2 */
    EXPECT_EQ(ep.interval[1], 10);
    EXPECT_TRUE(h.logged("usb_redir_type_interrupt interval == 0"));
    EXPECT_EQ(h.guest.last(usb_redir_device_connect)->as<usb_redir_device_connect_header>().speed,
              usb_redir_speed_low);

    /* Releasing: interfaces released, device reset, drivers re-attached,
     * the guest told and the handle closed. */
    const int resets = mouse->resets;
    // A null device releases the current one; the guest gets its disconnect message with the next
    // pump.
    ASSERT_EQ(usbredirhost_set_device(h.host, nullptr), usb_redir_success);
    EXPECT_TRUE(closed);
    h.pump();
    EXPECT_EQ(h.guest.count(usb_redir_device_disconnect), 1);
    (void)resets;
}

TEST_F(UsbredirHostTest, ResetBlacklistSkipsEveryReset)
{
    HostHarness h(kGuestCaps);
    h.hello();
    // 1210:001c is one of the built-in entries of the reset table, so binding succeeds without
    // touching the device's reset.
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, 0x1210, 0x001C, disk_image(4));
    FakeMassStorage *ms = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    EXPECT_EQ(ms->resets, 0);
    EXPECT_TRUE(h.logged("Device 1210:001c don't need to reset"));
    h.pump();
    usbredirparser_send_reset(h.guest.parser());
    usb_redir_set_configuration_header sc{1};
    // Configuration 1 is already active: the host answers success itself, and set_configs stays 0.
    usbredirparser_send_set_configuration(h.guest.parser(), 1, &sc); /* same configuration: untouched */
    h.pump();
    EXPECT_EQ(ms->set_configs, 0);
    auto st = h.guest.last(usb_redir_configuration_status)->as<usb_redir_configuration_status_header>();
    EXPECT_EQ(st.status, usb_redir_success);
    EXPECT_EQ(st.configuration, 1);
    /* The reset mark was never set, so the guest's reset runs: still no
     * device reset. */
    usbredirparser_send_reset(h.guest.parser());
    h.pump();
    EXPECT_EQ(ms->resets, 0);
    bool closed = false;
    ms->closed_flag = &closed;
    usbredirhost_set_device(h.host, nullptr);
    EXPECT_TRUE(closed);
}

TEST_F(UsbredirHostTest, FailedResetLearnsABlacklistEntry)
{
    HostHarness h(kGuestCaps);
    h.hello();
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, 0x4242, 0x0001, disk_image(4));
    dev->reset_result = LIBUSB_ERROR_IO;
    // The failed reset makes this bind fail, but it also stores the device in the first free
    // entry, number 10 after the ten built-in ones. The guest is told nothing about the device.
    EXPECT_EQ(h.bind(std::move(dev)), usb_redir_ioerror);
    EXPECT_TRUE(h.logged("error resetting device: LIBUSB_ERROR_IO"));
    EXPECT_TRUE(h.logged("add reset blacklist index-10 4242:0001"));
    int v, p;
    usbredir_quirk_reset_entry(10, &v, &p);
    EXPECT_EQ(v, 0x4242);
    h.pump();
    EXPECT_EQ(h.guest.count(usb_redir_device_connect), 0);

    auto again = std::make_unique<FakeMassStorage>(&h.ctx, 0x4242, 0x0001, disk_image(4));
    // The reset would fail again if it were tried. The bind can only succeed because the learned
    // entry makes the host leave it out.
    again->reset_result = LIBUSB_ERROR_IO;
    FakeMassStorage *ms = again.get();
    EXPECT_EQ(h.bind(std::move(again)), usb_redir_success);
    EXPECT_EQ(ms->resets, 0);
    h.pump();
    EXPECT_EQ(h.guest.count(usb_redir_device_connect), 1);
}

TEST_F(UsbredirHostTest, TooManyInterfacesFailToBind)
{
    HostHarness h(kGuestCaps);
    // The interface arrays sent to the guest have 32 places, so a configuration with 33 interfaces
    // is refused at bind instead of being cut short.
    auto dev = std::make_unique<FakeUsbDevice>(&h.ctx, 0x1111, 0x2222,
                                               std::vector<FakeConfig>{fake_config_with_interfaces(33, 0xff)});
    EXPECT_EQ(h.bind(std::move(dev)), usb_redir_ioerror);
    EXPECT_TRUE(h.logged("usb decriptor has too much intefaces (33 > 32)"));
}

TEST_F(UsbredirHostTest, ConfigurationAndAltSettingRequests)
{
    HostHarness h(kGuestCaps);
    h.hello();
    // With no device bound the request still gets a reply, carrying an I/O error, so the guest is
    // not left waiting.
    usbredirparser_send_get_configuration(h.guest.parser(), 5);
    h.pump();
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_configuration_status, 5)
                  ->as<usb_redir_configuration_status_header>()
                  .status,
              usb_redir_ioerror);

    auto dev = fake_camera(&h.ctx);
    FakeUsbDevice *cam = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    // Two requests go out before one pump: a query for interface 7, which the camera lacks, and a
    // change of interface 1 to setting 1. Their ids 6 and 7 keep the replies apart.
    usb_redir_get_alt_setting_header ga{7};
    usbredirparser_send_get_alt_setting(h.guest.parser(), 6, &ga);
    usb_redir_set_alt_setting_header sa{1, 1};
    usbredirparser_send_set_alt_setting(h.guest.parser(), 7, &sa);
    h.pump();
    auto bad = reply_with_id(h.guest, usb_redir_alt_setting_status, 6)->as<usb_redir_alt_setting_status_header>();
    EXPECT_EQ(bad.status, usb_redir_inval);
    // 255 is reported as the setting when the interface itself does not exist. A refused change on
    // a real interface reports the setting still in force, as further down.
    EXPECT_EQ(bad.alt, 255);
    EXPECT_TRUE(h.logged("invalid bNumInterface: 7"));
    auto ok = reply_with_id(h.guest, usb_redir_alt_setting_status, 7)->as<usb_redir_alt_setting_status_header>();
    EXPECT_EQ(ok.status, usb_redir_success);
    EXPECT_EQ(ok.alt, 1);
    EXPECT_EQ(cam->alt_of[1], 1);
    /* The endpoint info is sent again: 512 raised to 576 by the quirk table. */
    auto ep = h.guest.last(usb_redir_ep_info)->as<usb_redir_ep_info_header>();
    EXPECT_EQ(ep.type[17], usb_redir_type_iso);
    EXPECT_EQ(ep.max_packet_size[17], 576);
    EXPECT_EQ(ep.interval[17], 1);
    EXPECT_TRUE(h.logged("[USB] device(055c:b3ab) max packet size(512) changed to 576"));

    /* An alternate setting the interface does not have is refused without
     * reaching the device. */
    usb_redir_set_alt_setting_header missing{1, 5};
    usbredirparser_send_set_alt_setting(h.guest.parser(), 8, &missing);
    h.pump();
    auto refused = reply_with_id(h.guest, usb_redir_alt_setting_status, 8)->as<usb_redir_alt_setting_status_header>();
    EXPECT_EQ(refused.status, usb_redir_inval);
    EXPECT_EQ(refused.alt, 1);
    EXPECT_EQ(cam->alt_of[1], 1);
}

TEST_F(UsbredirHostTest, FilterRejectIsReportedOnce)
{
    HostHarness h(kGuestCaps);
    h.hello();
    ASSERT_EQ(h.bind(fake_mouse(&h.ctx)), usb_redir_success);
    h.pump();
    usbredirparser_send_filter_reject(h.guest.parser());
    // Only the guest's output is written here. A pump would let the host read the message inside
    // the harness, and the return value checked next would be lost.
    h.guest.write_all();
    /* The read that handles the rejection reports it, once. */
    EXPECT_EQ(usbredirhost_read_guest_data(h.host), usbredirhost_read_device_rejected);
    EXPECT_EQ(usbredirhost_read_guest_data(h.host), 0);
    EXPECT_TRUE(h.logged("device rejected"));
}

TEST_F(UsbredirHostTest, ControlTransfersAndCannedReplies)
{
    HostHarness h(kGuestCaps);
    h.hello();
    // This device has canned replies of type 1 in the quirk tables, so one kind of vendor request
    // is answered without reaching it.
    auto dev = std::make_unique<FakeUsbDevice>(&h.ctx, 0x04F9, 0x0367,
                                               std::vector<FakeConfig>{fake_config_with_interfaces(2, 0xff)});
    FakeUsbDevice *d = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    usb_redir_control_packet_header gd{0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x80, 0, LIBUSB_DT_DEVICE << 8, 0, 18};
    usbredirparser_send_control_packet(h.guest.parser(), 1, &gd, nullptr, 0);
    usb_redir_control_packet_header ms{0x80, 0xAA, 0xC0, 0, 0, 4, 64};
    usbredirparser_send_control_packet(h.guest.parser(), 2, &ms, nullptr, 0);
    // The canned replies cover lengths 16 and 64, so asking for 40 sends the same request on to
    // the device.
    ms.length = 40;
    usbredirparser_send_control_packet(h.guest.parser(), 3, &ms, nullptr, 0);
    // A request to clear an endpoint's halt is turned into a clear-halt call on the device. It
    // therefore counts in clear_halts and not among the control setups.
    usb_redir_control_packet_header halt{0x00, LIBUSB_REQUEST_CLEAR_FEATURE, LIBUSB_RECIPIENT_ENDPOINT, 0, 0, 0x81, 0};
    usbredirparser_send_control_packet(h.guest.parser(), 4, &halt, nullptr, 0);
    h.pump();

    const RecordedMsg *r1 = reply_with_id(h.guest, usb_redir_control_packet, 1);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1->as<usb_redir_control_packet_header>().length, 18);
    EXPECT_EQ(r1->data.size(), 18u);
    // The vendor id sits at offset 8 of a device descriptor, low byte first.
    EXPECT_EQ(tavro_wire_get_le(r1->data.data() + 8, 2), 0x04F9u);

    const RecordedMsg *r2 = reply_with_id(h.guest, usb_redir_control_packet, 2);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->as<usb_redir_control_packet_header>().status, usb_redir_success);
    ASSERT_EQ(r2->data.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r2->data.data() + 42), 4), "SCAN");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r2->data.data() + 50), 6), "BR0001");
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_control_packet, 3)->data.size(), 40u);
    /* Only the descriptor request and the 40-byte request reached the device. */
    EXPECT_EQ(d->control_setups.size(), 2u);
    EXPECT_EQ(d->clear_halts, 1);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_control_packet, 4)->as<usb_redir_control_packet_header>().status,
              usb_redir_success);
}

/* A guest reads the configuration descriptor as a Linux guest does, its
 * 9-byte head first, then the whole: what comes back is the camera's own
 * (interfaces, class descriptors, endpoints), as the host announced it. */
TEST_F(UsbredirHostTest, GuestReadsTheDevicesConfigurationDescriptor)
{
    HostHarness h(kGuestCaps);
    h.hello();
    ASSERT_EQ(h.bind(fake_camera(&h.ctx, 0x1234, 0x5679)), usb_redir_success); /* no packet-size quirk */
    h.pump();
    // Until this change the streaming interface is idle and its endpoints are not in use. The host
    // sends the endpoint info again after it, and that latest message is what the walk below
    // compares with.
    usb_redir_set_alt_setting_header streaming{1, 1}; /* the endpoints' setting, announced anew */
    usbredirparser_send_set_alt_setting(h.guest.parser(), 9, &streaming);
    h.pump();
    usb_redir_control_packet_header head{0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x80, 0, LIBUSB_DT_CONFIG << 8, 0, 9};
    usbredirparser_send_control_packet(h.guest.parser(), 1, &head, nullptr, 0);
    h.pump();
    const RecordedMsg *r1 = reply_with_id(h.guest, usb_redir_control_packet, 1);
    ASSERT_NE(r1, nullptr);
    ASSERT_EQ(r1->data.size(), 9u);
    EXPECT_EQ(r1->data[1], LIBUSB_DT_CONFIG);
    EXPECT_EQ(r1->data[4], 2); /* interfaces */
    // Bytes 2 and 3 of the head give the length of the whole configuration, which the second
    // request then asks for.
    const uint16_t total = static_cast<uint16_t>(tavro_wire_get_le(r1->data.data() + 2, 2));
    usb_redir_control_packet_header all = head;
    all.length = total;
    usbredirparser_send_control_packet(h.guest.parser(), 2, &all, nullptr, 0);
    usb_redir_control_packet_header second = head;
    second.value = LIBUSB_DT_CONFIG << 8 | 1; /* the camera has one configuration */
    usbredirparser_send_control_packet(h.guest.parser(), 3, &second, nullptr, 0);
    h.pump();
    const RecordedMsg *r2 = reply_with_id(h.guest, usb_redir_control_packet, 2);
    ASSERT_NE(r2, nullptr);
    ASSERT_EQ(r2->data.size(), total);
    /* Walk it: every descriptor's length fits; the endpoints are those the
     * host announced in its endpoint info. */
    const usb_redir_ep_info_header info = h.guest.last(usb_redir_ep_info)->as<usb_redir_ep_info_header>();
    int interfaces = 0, endpoints = 0, class_specific = 0;
    for (size_t at = 0; at < r2->data.size();) {
        const uint8_t len = r2->data[at], type = r2->data[at + 1];
        // A descriptor's length counts its own two leading bytes. A length of 0 would leave the
        // loop on the same spot for good, so anything below 2 ends the test.
        ASSERT_GE(len, 2);
        ASSERT_LE(at + len, r2->data.size());
        interfaces += type == LIBUSB_DT_INTERFACE;
        class_specific += type == 0x24;
        if (type == LIBUSB_DT_ENDPOINT) {
            endpoints++;
            const uint8_t ep = r2->data[at + 2];
            // Turns an endpoint address into its slot in the info arrays: 0x80 >> 3 is 16, so 0x81
            // gives 17 and 0x02 gives 2.
            const int index = ((ep & 0x80) >> 3) | (ep & 0x0f);
            EXPECT_EQ(tavro_wire_get_le(r2->data.data() + at + 4, 2), info.max_packet_size[index]) << int(ep);
            // The low two bits of the attributes are the transfer type, and usbredir numbers its
            // endpoint types the same way, so the values can be compared directly.
            EXPECT_EQ(r2->data[at + 3] & 3, info.type[index]) << int(ep);
        }
        at += len;
    }
    // Each alternate setting has an interface descriptor of its own, so three are found although
    // the head counts two interfaces.
    EXPECT_EQ(interfaces, 3); /* control, streaming idle and streaming active */
    EXPECT_EQ(endpoints, 2);
    EXPECT_EQ(class_specific, 2); /* the streaming interface's format and frame */
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_control_packet, 3)->as<usb_redir_control_packet_header>().status,
              usb_redir_stall);
}

TEST_F(UsbredirHostTest, BulkLengthAbove64KiBIsSplit)
{
    HostHarness h(kGuestCaps);
    h.hello();
    FakeAltSetting alt{0, 0, 0xff, 0, 0, {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, ""}}, ""};
    ASSERT_EQ(h.bind(std::make_unique<FakeUsbDevice>(&h.ctx, 0x1, 0x2, std::vector<FakeConfig>{FakeConfig{1, {{alt}}}})),
              usb_redir_success);
    h.pump();
    send_bulk(h, 9, 0x81, "", 70000);
    const RecordedMsg *r = reply_with_id(h.guest, usb_redir_bulk_packet, 9);
    ASSERT_NE(r, nullptr);
    auto b = r->as<usb_redir_bulk_packet_header>();
    // 70000 is 65536 + 4464: the high field counts whole 64 KiB units and the low field holds the
    // rest.
    EXPECT_EQ(b.length, 4464);
    EXPECT_EQ(b.length_high, 1);
    EXPECT_EQ(r->data.size(), 70000u);

    /* Wrong endpoint type and a disconnected host give status replies. */
    send_bulk(h, 10, 0x83, "", 8);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_bulk_packet, 10)->as<usb_redir_bulk_packet_header>().status,
              usb_redir_inval);
    EXPECT_TRUE(h.logged("error bulk packet on non bulk ep 83"));
}

TEST_F(UsbredirHostTest, MassStorageThroughTheOrdinaryPath)
{
    HostHarness h(kGuestCaps);
    h.hello();
    std::vector<uint8_t> img = disk_image(32);
    ASSERT_EQ(h.bind(std::make_unique<FakeMassStorage>(&h.ctx, 0x0781, 0x5567, img)), usb_redir_success);
    h.pump();
    // Without the scsi capability and flag, one command takes three transfers: the wrapper out,
    // the data in and the 13-byte status in. The device works through them in this order, so the
    // status has to be read before the next command.
    send_bulk(h, 1, 0x02, cbw(1, 36, {0x12, 0, 0, 0, 36, 0}));
    send_bulk(h, 2, 0x81, "", 36);
    send_bulk(h, 3, 0x81, "", 13);
    const RecordedMsg *inq = reply_with_id(h.guest, usb_redir_bulk_packet, 2);
    ASSERT_NE(inq, nullptr);
    // The vendor name starts at offset 8 of the INQUIRY data.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(inq->data.data() + 8), 5), "TAVRO");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply_with_id(h.guest, usb_redir_bulk_packet, 3)->data.data()), 4),
              "USBS");

    send_bulk(h, 4, 0x02, read10(2, 3, 2));
    send_bulk(h, 5, 0x81, "", 1024);
    const RecordedMsg *data = reply_with_id(h.guest, usb_redir_bulk_packet, 5);
    ASSERT_NE(data, nullptr);
    // Block 3 of 512 bytes begins at byte 1536, so the 1024 bytes read must equal blocks 3 and 4
    // of the image.
    EXPECT_TRUE(std::equal(data->data.begin(), data->data.end(), img.begin() + 3 * 512));
}

/* The guest side of the read package: data of a READ(10) answered at once. */
struct Package {
    uint16_t marker;
    uint8_t endpoint;
    uint16_t segments;
    uint64_t total;
    std::vector<uint8_t> data;
    std::vector<uint8_t> status;
};

// Reads the fields in wire order: marker (2 bytes), endpoint (1), segments (2), total (8), data
// length (4), data, status length (4), status. The framing is thus 21 bytes. A package that ends
// early gives false, and the simple fields of out may then already be set, while data and status
// are assigned only on success.
bool parse_package(const std::vector<uint8_t> &p, Package *out)
{
    TavroWireReader r(p.data(), p.data() + p.size());
    uint64_t v, d, s;
    if (!r.read(2, &v)) {
        return false;
    }
    out->marker = static_cast<uint16_t>(v);
    if (!r.read(1, &v)) {
        return false;
    }
    out->endpoint = static_cast<uint8_t>(v);
    if (!r.read(2, &v)) {
        return false;
    }
    out->segments = static_cast<uint16_t>(v);
    if (!r.read(8, &out->total) || !r.read(4, &d)) {
        return false;
    }
    const uint8_t *dp = r.take(d);
    if (!dp || !r.read(4, &s)) {
        return false;
    }
    const uint8_t *sp = r.take(s);
    // Bytes left over after the status mean that the lengths do not add up, so they fail the
    // package too.
    if (!sp || r.remaining() != 0) {
        return false;
    }
    out->data.assign(dp, dp + d);
    out->status.assign(sp, sp + s);
    return true;
}

TEST_F(UsbredirHostTest, ReadFilterServesTheDiskImageByteExact)
{
    const uint16_t vid = 0x0951, pid = 0x1666;
    // The fixture does not clear the rules, so this product id is used by no other test; otherwise
    // a rule set earlier would win over this one.
    usbredirscsi_rule rule{1, vid, pid, 0x02, 0x81, 0, 0};
    usbredirscsi_set_rules(&rule, 1);
    usbredirscsi_rule second{1, vid, pid, 0x03, 0x84, 4096, 0};
    usbredirscsi_set_rules(&second, 1); /* the first rule of a device stays */
    usbredirscsi_rule found;
    ASSERT_TRUE(usbredirscsi_find_rule(vid, pid, &found));
    // 0x02 comes from the first rule and 0x03 from the second, so this shows that the second was
    // ignored.
    EXPECT_EQ(found.bulkin_endpoint, 0x02);

    // The filter is switched on from both sides, by the guest's capability bit and the host's
    // flag. The tests with plain kGuestCaps take the ordinary three-step path.
    HostHarness h(kGuestCaps | (1u << usb_redir_cap_scsi), usbredirhost_fl_scsi);
    h.hello();
    std::vector<uint8_t> img = disk_image(256);
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, vid, pid, img);
    FakeMassStorage *ms = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    ASSERT_NE(usbredirparser_get_scsi_filter(usbredirhost_get_parser(h.host)), nullptr);

    send_bulk(h, 1, 0x02, read10(7, 0, 8));
    const RecordedMsg *r = reply_with_id(h.guest, usb_redir_bulk_packet, 1);
    ASSERT_NE(r, nullptr);
    // The header's length is that of the command block the guest sent, while the payload behind it
    // is the whole package.
    EXPECT_EQ(r->as<usb_redir_bulk_packet_header>().length, 31);
    // 8 blocks of 512 give 4096 bytes; with the 13-byte status and 21 bytes of framing that makes
    // 4130.
    ASSERT_EQ(r->data.size(), 4130u);
    Package pkg;
    ASSERT_TRUE(parse_package(r->data, &pkg));
    EXPECT_EQ(pkg.marker, 0xAA55);
    EXPECT_EQ(pkg.endpoint, 0x81);
    EXPECT_EQ(pkg.segments, 2);
    EXPECT_EQ(pkg.total, 4130u);
    EXPECT_EQ(pkg.status.size(), 13u);

    /* The whole image read back in 16-block commands. */
    std::vector<uint8_t> back;
    // 256 blocks in steps of 16 make sixteen reads. The number serves both as packet id and as
    // command tag, so no reply can be mistaken for that of another read.
    for (uint32_t lba = 0, id = 100; lba < 256; lba += 16, id++) {
        send_bulk(h, id, 0x02, read10(id, lba, 16));
        const RecordedMsg *m = reply_with_id(h.guest, usb_redir_bulk_packet, id);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(parse_package(m->data, &pkg));
        ASSERT_EQ(std::string(reinterpret_cast<char *>(pkg.status.data()), 4), "USBS");
        back.insert(back.end(), pkg.data.begin(), pkg.data.end());
    }
    EXPECT_EQ(back, img);

    /* WRITE(10) is declined: it reaches the device as an ordinary packet. */
    const int commands = ms->commands;
    send_bulk(h, 500, 0x02, cbw(9, 512, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(ms->commands, commands + 1);
    const RecordedMsg *w = reply_with_id(h.guest, usb_redir_bulk_packet, 500);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->data.empty());

    /* A device that stops answering: the time-limited read declines and the
     * command takes the ordinary path. */
    ms->hang = true;
    send_bulk(h, 501, 0x02, read10(10, 0, 1));
    const RecordedMsg *hung = reply_with_id(h.guest, usb_redir_bulk_packet, 501);
    ASSERT_NE(hung, nullptr);
    EXPECT_TRUE(hung->data.empty());
}

/* A command status wrapper as the guest reads it. */
struct Csw {
    std::string signature;
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};

// Splits the 13-byte status: signature, tag at 4, residue at 8, both little-endian, and the status
// byte at 12. For any other size it returns an empty signature and status 0xff, which fails the
// callers' checks without reading outside the vector.
Csw parse_csw(const std::vector<uint8_t> &s)
{
    if (s.size() != 13) {
        return Csw{"", 0, 0, 0xff};
    }
    return Csw{std::string(reinterpret_cast<const char *>(s.data()), 4),
               static_cast<uint32_t>(tavro_wire_get_le(s.data() + 4, 4)),
               static_cast<uint32_t>(tavro_wire_get_le(s.data() + 8, 4)), s[12]};
}

/* An INQUIRY the ordinary way (command, data, status) with ids from `id`:
 * its data, with its status checked against its own tag. */
std::vector<uint8_t> inquiry(HostHarness &h, uint64_t id, uint32_t tag)
{
    send_bulk(h, id, 0x02, cbw(tag, 36, {0x12, 0, 0, 0, 36, 0}));
    send_bulk(h, id + 1, 0x81, "", 36);
    send_bulk(h, id + 2, 0x81, "", 13);
    const RecordedMsg *data = reply_with_id(h.guest, usb_redir_bulk_packet, id + 1);
    const RecordedMsg *status = reply_with_id(h.guest, usb_redir_bulk_packet, id + 2);
    if (!data || !status) {
        // A fatal gtest assertion cannot be used in a function that returns a value, so the
        // failure is recorded and an empty answer returned, which cannot equal a real one.
        ADD_FAILURE() << "INQUIRY " << tag << " unanswered";
        return {};
    }
    const Csw csw = parse_csw(status->data);
    EXPECT_EQ(csw.signature, "USBS");
    EXPECT_EQ(csw.tag, tag);
    EXPECT_EQ(csw.status, 0);
    return data->data;
}

/* A READ(10) that goes wrong after its command block reached the device is
 * still answered by the filter, with what was read and a status that says
 * what happened; the device sees the command once, and the commands after it
 * get their own answers. A made-up phase error is met by the guest with the
 * reset recovery its stack does for one. */
TEST_F(UsbredirHostTest, ReadFilterAnswersAFailedReadItselfWithOneCommand)
{
    struct Row {
        const char *name;
        // Sets up the fault on the device. A plain function pointer is enough because the lambdas
        // in the table capture nothing.
        void (*arm)(FakeMassStorage &);
        size_t data;     /* bytes of the block in the package */
        uint8_t status;  /* of the status in the package */
        uint32_t residue;
        int clear_halts; /* by the host itself */
    };
    // Where the transfer breaks off, the status is made up as 2 (phase error) and the residue is
    // what is missing of the block: 512 - 100 = 412. After a stall the host clears the halt and
    // reads the device's own status, which is 1 when the data failed and 0 when only the status
    // read had stalled. A second stall on the status ends in a made-up 2.
    const Row rows[] = {
        {"command block taken, its transfer times out", [](FakeMassStorage &d) { d.command_timeouts = 1; }, 0, 2,
         512, 0},
        {"data read stops after 100 bytes with a time-out", [](FakeMassStorage &d) { d.cut_data_after = 100; }, 100,
         2, 412, 0},
        {"status read times out", [](FakeMassStorage &d) { d.status_timeouts = 1; }, 512, 2, 0, 0},
        {"data phase ends with a stall", [](FakeMassStorage &d) { d.data_stalls = 1; }, 0, 1, 512, 1},
        {"status read stalls once", [](FakeMassStorage &d) { d.status_stalls = 1; }, 512, 0, 0, 1},
        {"status read stalls twice", [](FakeMassStorage &d) { d.status_stalls = 2; }, 512, 2, 0, 1},
    };
    const uint16_t vid = 0x0951, pid = 0x1667;
    usbredirscsi_rule rule{1, vid, pid, 0x02, 0x81, 0, 0};
    usbredirscsi_set_rules(&rule, 1);
    const std::vector<uint8_t> img = disk_image(32);
    /* One row; a failed assertion ends only its row. */
    auto check = [&](const Row &row) {
        HostHarness h(kGuestCaps | (1u << usb_redir_cap_scsi), usbredirhost_fl_scsi);
        h.hello();
        auto dev = std::make_unique<FakeMassStorage>(&h.ctx, vid, pid, img);
        FakeMassStorage *ms = dev.get();
        ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
        h.pump();
        // A first answer taken while the device works normally; the same INQUIRY after the fault
        // must give the same bytes, which shows that command, data and status are still in step.
        const std::vector<uint8_t> answer = inquiry(h, 1, 1);
        ASSERT_EQ(answer.size(), 36u);

        // Armed only after the INQUIRY, so that the fault strikes the READ and not the commands
        // before it.
        row.arm(*ms);
        const int commands = ms->commands;
        const int halts = ms->clear_halts;
        const std::string read = read10(20, 5, 1);
        send_bulk(h, 10, 0x02, read);
        const RecordedMsg *r = reply_with_id(h.guest, usb_redir_bulk_packet, 10);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->as<usb_redir_bulk_packet_header>().status, usb_redir_success);
        Package pkg;
        ASSERT_TRUE(parse_package(r->data, &pkg));
        EXPECT_EQ(ms->commands, commands + 1);
        // The wrapper must reach the device unchanged, with the guest's own tag.
        EXPECT_EQ(ms->cbws.back(), read);
        EXPECT_EQ(ms->clear_halts - halts, row.clear_halts);
        ASSERT_EQ(pkg.data.size(), row.data);
        // Compares as many bytes as were delivered with the start of block 5, so the row cut off
        // after 100 bytes must hold exactly the first 100.
        EXPECT_TRUE(std::equal(pkg.data.begin(), pkg.data.end(), img.begin() + 5 * 512));
        const Csw csw = parse_csw(pkg.status);
        EXPECT_EQ(csw.signature, "USBS");
        EXPECT_EQ(csw.tag, 20u);
        EXPECT_EQ(csw.status, row.status);
        EXPECT_EQ(csw.residue, row.residue);

        if (csw.status == 2) {
            /* Reset recovery: the class reset, then both halts cleared. */
            usb_redir_control_packet_header reset{0x00, 0xFF, 0x21, 0, 0, 0, 0};
            usbredirparser_send_control_packet(h.guest.parser(), 11, &reset, nullptr, 0);
            for (uint8_t ep : {0x81, 0x02}) {
                usb_redir_control_packet_header halt{0x00, LIBUSB_REQUEST_CLEAR_FEATURE, LIBUSB_RECIPIENT_ENDPOINT, 0, 0, ep, 0};
                // The ids become 12 + 0x81 = 141 and 14, apart from each other and from the
                // reset's 11.
                usbredirparser_send_control_packet(h.guest.parser(), 12 + ep, &halt, nullptr, 0);
            }
            h.pump();
            EXPECT_EQ(ms->bot_resets, 1);
        }

        EXPECT_EQ(inquiry(h, 200, 21), answer);
        send_bulk(h, 300, 0x02, read10(22, 9, 1));
        const RecordedMsg *next = reply_with_id(h.guest, usb_redir_bulk_packet, 300);
        ASSERT_NE(next, nullptr);
        ASSERT_TRUE(parse_package(next->data, &pkg));
        EXPECT_EQ(pkg.data, std::vector<uint8_t>(img.begin() + 9 * 512, img.begin() + 10 * 512));
        const Csw ok = parse_csw(pkg.status);
        EXPECT_EQ(ok.tag, 22u);
        EXPECT_EQ(ok.status, 0);
        // The failed read, the INQUIRY and the second read: three commands since the count was
        // taken, so nothing was sent twice.
        EXPECT_EQ(ms->commands, commands + 3);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

/* The package is sized before the command block goes out: one over the
 * limit is never built, and that command reaches the device once, the
 * ordinary way; one of a tiny block size still holds a status made up for
 * a read gone wrong. */
TEST_F(UsbredirHostTest, ReadFilterSizesItsPackageBeforeSendingTheCommand)
{
    const uint16_t vid = 0x0951;
    // The sixth field is the block size used for sizing the package. 4096 with the largest block
    // count goes over the limit, while 1 with no blocks gives a very small buffer.
    usbredirscsi_rule rules[] = {{1, vid, 0x1668, 0x02, 0x81, 4096, 0}, {1, vid, 0x1669, 0x02, 0x81, 1, 0}};
    usbredirscsi_set_rules(rules, 2);
    for (const usbredirscsi_rule &rule : rules) {
        SCOPED_TRACE(rule.package_bulk_size);
        HostHarness h(kGuestCaps | (1u << usb_redir_cap_scsi), usbredirhost_fl_scsi);
        h.hello();
        auto dev = std::make_unique<FakeMassStorage>(&h.ctx, vid, rule.pid, disk_image(16));
        FakeMassStorage *ms = dev.get();
        ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
        h.pump();
        const bool oversized = rule.package_bulk_size == 4096;
        // Makes the device's status read time out. In the small case the status then has to be
        // made up: 21 bytes of framing and 13 of status need 34 bytes, more than the 27 computed
        // from the block size.
        ms->status_timeouts = 1;
        const std::string read = read10(3, 0, oversized ? 0xFFFF : 0); /* 4096 x 65537 + 25 bytes, or 27 */
        send_bulk(h, 1, 0x02, read);
        const RecordedMsg *r = reply_with_id(h.guest, usb_redir_bulk_packet, 1);
        ASSERT_NE(r, nullptr);
        // Comparing the whole list shows both that the command arrived and that it was not
        // repeated when the filter stepped back.
        EXPECT_EQ(ms->cbws, std::vector<std::string>{read});
        if (oversized) {
            EXPECT_TRUE(r->data.empty());
            // The ordinary reply to an outgoing packet has no data, so there is no package to take
            // apart.
            continue;
        }
        Package pkg;
        ASSERT_TRUE(parse_package(r->data, &pkg));
        EXPECT_TRUE(pkg.data.empty());
        EXPECT_EQ(parse_csw(pkg.status).status, 2);
    }
}

/* Binds a mouse and starts receiving on its interrupt endpoint (id 1). */
FakeUsbDevice *receiving_mouse(HostHarness &h)
{
    h.hello();
    auto dev = fake_mouse(&h.ctx, 0x3333, 0x4444);
    FakeUsbDevice *mouse = dev.get();
    if (h.bind(std::move(dev)) != usb_redir_success) {
        return nullptr;
    }
    h.pump();
    usb_redir_start_interrupt_receiving_header start{0x81};
    usbredirparser_send_start_interrupt_receiving(h.guest.parser(), 1, &start);
    h.pump();
    return mouse;
}

TEST_F(UsbredirHostTest, InterruptReceivingAndOutput)
{
    HostHarness h(kGuestCaps);
    FakeUsbDevice *mouse = receiving_mouse(h);
    ASSERT_NE(mouse, nullptr);
    usb_redir_start_interrupt_receiving_header start{0x81};
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_interrupt_receiving_status, 1)
                  ->as<usb_redir_interrupt_receiving_status_header>()
                  .status,
              usb_redir_success);
    EXPECT_EQ(mouse->pending_on(0x81), 5);
    // Seven reports against five transfers: the last two can only arrive if completed transfers
    // are submitted again.
    for (int i = 0; i < 7; i++) {
        ASSERT_TRUE(mouse->feed_in(0x81, std::string("\x01\x05\xfb\x00", 4)));
        h.pump();
    }
    ASSERT_EQ(h.guest.count(usb_redir_interrupt_packet), 7);
    for (int i = 0; i < 7; i++) {
        // The host numbers the packets of a stream itself, from 0, and does not use the id of the
        // start request.
        EXPECT_NE(reply_with_id(h.guest, usb_redir_interrupt_packet, i), nullptr) << i;
    }
    EXPECT_EQ(h.guest.last(usb_redir_interrupt_packet)->data.size(), 4u);

    // A second start on the same endpoint is refused and must leave the five running transfers as
    // they are.
    usbredirparser_send_start_interrupt_receiving(h.guest.parser(), 2, &start);
    h.pump();
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_interrupt_receiving_status, 2)
                  ->as<usb_redir_interrupt_receiving_status_header>()
                  .status,
              usb_redir_inval);
    EXPECT_EQ(mouse->pending_on(0x81), 5);

    /* Output: one byte too long is refused and learned. */
    usb_redir_interrupt_packet_header out{0x01, 0, 9};
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    usbredirparser_send_interrupt_packet(h.guest.parser(), 103, &out, nine, 9);
    out.length = 8;
    usbredirparser_send_interrupt_packet(h.guest.parser(), 104, &out, nine, 8);
    h.pump();
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_interrupt_packet, 103)->as<usb_redir_interrupt_packet_header>().status,
              usb_redir_inval);
    EXPECT_TRUE(h.logged("add max_packet_list index-4 3333:4444 max_pkt 9"));
    auto ok = reply_with_id(h.guest, usb_redir_interrupt_packet, 104)->as<usb_redir_interrupt_packet_header>();
    EXPECT_EQ(ok.status, usb_redir_success);
    EXPECT_EQ(ok.length, 8);
    // Only the 8-byte packet got through to the device.
    ASSERT_EQ(mouse->out_data.size(), 1u);

    usb_redir_stop_interrupt_receiving_header stop{0x81};
    usbredirparser_send_stop_interrupt_receiving(h.guest.parser(), 5, &stop);
    h.pump();
    // Stopping cancels the waiting transfers, and the pump sees them all finished.
    EXPECT_EQ(mouse->pending_on(0x81), 0);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_interrupt_receiving_status, 5)
                  ->as<usb_redir_interrupt_receiving_status_header>()
                  .status,
              usb_redir_success);
}

TEST_F(UsbredirHostTest, IsochronousStreams)
{
    HostHarness h(kGuestCaps);
    h.hello();
    auto dev = fake_camera(&h.ctx);
    FakeUsbDevice *cam = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    usb_redir_set_alt_setting_header sa{1, 1};
    // The camera's streaming endpoints belong to setting 1, so it is selected before a stream is
    // started.
    usbredirparser_send_set_alt_setting(h.guest.parser(), 1, &sa);
    h.pump();

    struct Bad {
        uint8_t pkts, urbs;
    };
    // One row each for too many packets in a transfer, too many transfers and no packets at all.
    // The ids 43, 18 and 10 come from the packet count, and nothing may have been submitted after
    // a refusal.
    for (Bad b : {Bad{33, 4}, Bad{8, 17}, Bad{0, 4}}) {
        usb_redir_start_iso_stream_header s{0x81, b.pkts, b.urbs};
        usbredirparser_send_start_iso_stream(h.guest.parser(), 10 + b.pkts, &s);
        h.pump();
        EXPECT_EQ(reply_with_id(h.guest, usb_redir_iso_stream_status, 10 + b.pkts)
                      ->as<usb_redir_iso_stream_status_header>()
                      .status,
                  usb_redir_stall);
        EXPECT_EQ(cam->pending_on(0x81), 0);
    }
    usb_redir_start_iso_stream_header in{0x81, 8, 4};
    usbredirparser_send_start_iso_stream(h.guest.parser(), 2, &in);
    h.pump();
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_iso_stream_status, 2)->as<usb_redir_iso_stream_status_header>().status,
              usb_redir_success);
    EXPECT_EQ(cam->pending_on(0x81), 4);
    // 576 bytes is the size raised by the quirk table. Each of the two feeds completes one
    // transfer of 8 packets, which gives the 16 packets counted below.
    ASSERT_TRUE(cam->feed_in(0x81, std::string(576, 'v')));
    ASSERT_TRUE(cam->feed_in(0x81, std::string(100, 'w')));
    h.pump();
    ASSERT_EQ(h.guest.count(usb_redir_iso_packet), 16);
    for (int i = 0; i < 16; i++) {
        EXPECT_NE(reply_with_id(h.guest, usb_redir_iso_packet, i), nullptr) << i;
    }
    // Packet 15 is the last of the second transfer and so has its size of 100.
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_iso_packet, 15)->data.size(), 100u);
    EXPECT_EQ(cam->pending_on(0x81), 4); /* resubmitted */

    /* Output: 4 transfers of 8 packets start submitting at the 16th packet. */
    usb_redir_start_iso_stream_header out{0x02, 8, 4};
    usbredirparser_send_start_iso_stream(h.guest.parser(), 3, &out);
    h.pump();
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_iso_stream_status, 3)->as<usb_redir_iso_stream_status_header>().status,
              usb_redir_success);
    const uint8_t pcm[192] = {};
    usb_redir_iso_packet_header p{0x02, 0, 192};
    for (int i = 0; i < 15; i++) {
        usbredirparser_send_iso_packet(h.guest.parser(), 100 + i, &p, pcm, 192);
    }
    h.pump();
    // Fifteen packets are only held back: output starts when half of the 4 x 8 = 32 places are
    // filled, so that playback has a reserve.
    EXPECT_EQ(cam->submitted_out_iso, 0);
    usbredirparser_send_iso_packet(h.guest.parser(), 115, &p, pcm, 192);
    h.pump();
    // The 16th packet completes two transfers of 8, and both go out together.
    EXPECT_EQ(cam->submitted_out_iso, 2);
    p.length = 577; /* above the 576 of the packet-size table */
    const uint8_t big[577] = {};
    usbredirparser_send_iso_packet(h.guest.parser(), 116, &p, big, 577);
    h.pump();
    // A packet too large for the endpoint is answered with a stream status that bears the packet's
    // own id.
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_iso_stream_status, 116)->as<usb_redir_iso_stream_status_header>().status,
              usb_redir_inval);

    usb_redir_stop_iso_stream_header stop{0x81};
    usbredirparser_send_stop_iso_stream(h.guest.parser(), 4, &stop);
    h.pump();
    EXPECT_EQ(cam->pending_on(0x81), 0);

    /* Once the device is gone a stop gets no reply at all. */
    usbredirhost_set_device(h.host, nullptr);
    h.pump();
    const size_t before = h.guest.msgs.size();
    usbredirparser_send_stop_iso_stream(h.guest.parser(), 5, &stop);
    h.pump();
    EXPECT_EQ(h.guest.msgs.size(), before);
}

/* The camera filter turns each camera packet into one chunk of a converted
 * frame, up to 1,048,575 bytes; the usbredir iso packet's length has 16
 * bits, so a chunk travels as several packets, each with its own payload
 * header, the end-of-frame bit only on the frame's very last one. */
constexpr uint32_t kCameraCaps =
    kGuestCaps | 1u << usb_redir_cap_camera_encode | 1u << usb_redir_cap_camera_encode_yuv;

/* A scripted 160x120 camera bound to the host, streamed by the guest with
 * camera encoding on: the host's camera filter, its encoder running. */
uvc_filter *stream_converted_camera(HostHarness &h, FakeUvcCamera **cam)
{
    h.hello();
    auto dev = std::make_unique<FakeUvcCamera>(&h.ctx, 0x1234, 0x5678, UVC_FORMAT_UNCOMPRESSED, 160, 120);
    *cam = dev.get();
    EXPECT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    uvc_guest_start_stream(h.guest.parser());
    h.pump();
    // 902 is the id under which the stream's start is answered.
    const RecordedMsg *started = reply_with_id(h.guest, usb_redir_iso_stream_status, 902);
    EXPECT_NE(started, nullptr);
    if (started == nullptr || started->as<usb_redir_iso_stream_status_header>().status != usb_redir_success) {
        return nullptr;
    }
    uvc_filter *filter = usbredirparser_get_camera_filter(usbredirhost_get_parser(h.host));
    // Without a running encoder the tests cannot work, so this too gives null, and the callers
    // check for it before they use the queues.
    return uvc_filter_encoder_running(filter) ? filter : nullptr;
}

TEST_F(UsbredirHostTest, ConvertedCameraChunksTravelInPacketsTheirLengthCanCarry)
{
    HostHarness h(kCameraCaps, usbredirhost_fl_camera_encode);
    FakeUvcCamera *cam = nullptr;
    uvc_filter *filter = stream_converted_camera(h, &cam);
    ASSERT_NE(filter, nullptr);
    uvc_filter_reset_idle_counter();

    /* A converted frame of 3,000,000 bytes waits; one camera transfer of 8
     * packets carries it out in three chunks (the other five are idle). */
    constexpr uint32_t kBig = 3000000;
    auto converted = std::make_unique<uvc_frame>();
    converted->buf.reset(new uint8_t[kBig]);
    for (uint32_t i = 0; i < kBig; i++) {
        // Adding i >> 16 changes the pattern from one 64 KiB stretch to the next, so a piece out
        // of place shows up in the comparison.
        converted->buf[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    }
    converted->len = kBig;
    // Copied before the frame is moved into the queue, where its buffer leaves the test's hands.
    const UvcBytes expected(converted->buf.get(), converted->buf.get() + kBig);
    {
        // The send queue is shared with the running filter, so it is changed only under its mutex.
        // The braces release the lock before the pump, in which the host takes the frame out
        // again.
        std::lock_guard<std::mutex> hold(filter->queues->send_mutex);
        filter->queues->send.push_back(std::move(converted));
    }
    // Remembers where the list ends now, so that only messages caused by the next transfer are
    // looked at.
    const size_t seen = h.guest.msgs.size();
    cam->send_frame(std::string(8 * 1012, '\x10'));
    h.pump();

    UvcReassembler guest;
    std::vector<const RecordedMsg *> pieces;
    for (size_t i = seen; i < h.guest.msgs.size(); i++) {
        if (h.guest.msgs[i].type == usb_redir_iso_packet) {
            pieces.push_back(&h.guest.msgs[i]);
        }
    }
    // A packet carries 65,535 - 12 bytes of payload. Sixteen of them hold 1,048,368 bytes, just
    // less than a full chunk, so each of the first two chunks needs 17; the roughly 902,900 bytes
    // left over need 14.
    ASSERT_EQ(pieces.size(), 17u + 17u + 14u); /* 65,523 payload bytes a packet */
    for (size_t i = 0; i < pieces.size(); i++) {
        const UvcBytes &d = pieces[i]->data;
        SCOPED_TRACE(i);
        ASSERT_GE(d.size(), 12u);
        EXPECT_LE(d.size(), 65535u);
        EXPECT_EQ(pieces[i]->as<usb_redir_iso_packet_header>().length, d.size());
        EXPECT_EQ(d[0], 12);
        // Bit 0 of the flags changes from frame to frame, so it must be equal in all pieces of
        // this one. Bit 1 marks the end of the frame, and set too early it would make the guest
        // cut the frame short.
        EXPECT_EQ(d[1] & 0x01, pieces[0]->data[1] & 0x01); /* one frame id */
        EXPECT_EQ((d[1] & 0x02) != 0, i + 1 == pieces.size());
        EXPECT_EQ(tavro_wire_get_le(d.data() + 2, 4), 1000u); /* the camera frame's time stamp */
        // Ids go up by one for each packet and not for each chunk, so the guest sees no gap within
        // a frame.
        EXPECT_EQ(pieces[i]->id, pieces[0]->id + i);
        guest.add(d);
    }
    ASSERT_EQ(guest.frames.size(), 1u);
    EXPECT_TRUE(guest.frames[0] == expected);
}

/* Several converted frames stream out while all four transfers of the
 * stream take turns: chunks split over several packets and idle packets
 * withheld must still give the guest one rising run of ids, and every
 * frame whole, in order. */
TEST_F(UsbredirHostTest, CameraPacketIdsRiseAcrossEveryTransferInFlight)
{
    HostHarness h(kCameraCaps, usbredirhost_fl_camera_encode);
    FakeUvcCamera *cam = nullptr;
    uvc_filter *filter = stream_converted_camera(h, &cam);
    ASSERT_NE(filter, nullptr);

    /* Frames of 1.5 MB and 200 kB: two chunks, then one chunk of four
     * packets; twelve camera transfers (each of the four three times). */
    std::vector<UvcBytes> expected;
    for (uint32_t n = 0; n < 6; n++) {
        const uint32_t size = n % 2 ? 200000 : 1500000;
        auto converted = std::make_unique<uvc_frame>();
        converted->buf.reset(new uint8_t[size]);
        for (uint32_t i = 0; i < size; i++) {
            // Adding n gives each of the six frames different content, so frames that change
            // places do not pass as equal.
            converted->buf[i] = static_cast<uint8_t>(i * 13 + n);
        }
        converted->len = size;
        expected.emplace_back(converted->buf.get(), converted->buf.get() + size);
        // Held until the end of this loop round only, so the filter can use the queue between two
        // frames.
        std::lock_guard<std::mutex> hold(filter->queues->send_mutex);
        filter->queues->send.push_back(std::move(converted));
    }
    const size_t seen = h.guest.msgs.size();
    for (int transfer = 0; transfer < 12; transfer++) {
        cam->send_frame(std::string(8 * 1012, static_cast<char>(0x10 + transfer)));
        h.pump();
    }

    UvcReassembler guest;
    std::vector<uint64_t> ids;
    for (size_t i = seen; i < h.guest.msgs.size(); i++) {
        const RecordedMsg &m = h.guest.msgs[i];
        // Leaves out other messages and other endpoints, whose ids would break the run checked
        // below.
        if (m.type == usb_redir_iso_packet && m.as<usb_redir_iso_packet_header>().endpoint == 0x81) {
            ids.push_back(m.id);
            guest.add(m.data);
        }
    }
    ASSERT_FALSE(ids.empty());
    for (size_t i = 1; i < ids.size(); i++) {
        // Exactly one more than the id before: this catches lost, repeated and reordered packets
        // alike, also where one transfer ends and the next begins.
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << "packet " << i;
    }
    /* The encoder's own frames of the camera's pictures queue behind. */
    ASSERT_GE(guest.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_TRUE(guest.frames[i] == expected[i]) << "frame " << i;
    }
}

TEST_F(UsbredirHostTest, CancelAnswersAtOnceAndSilencesTheCompletion)
{
    HostHarness h(kGuestCaps);
    h.hello();
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, 0x0781, 0x5567, disk_image(4));
    FakeMassStorage *ms = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    send_bulk(h, 77, 0x81, "", 512); /* nothing to read: stays pending */
    EXPECT_EQ(ms->pending_on(0x81), 1);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_bulk_packet, 77), nullptr);
    // Packet 77 is pending and gets its cancelled reply; 78 was never sent and leads only to a log
    // line.
    usbredirparser_send_cancel_data_packet(h.guest.parser(), 77);
    usbredirparser_send_cancel_data_packet(h.guest.parser(), 78);
    h.pump();
    // Counted by hand because reply_with_id stops at the first match, and a second reply from the
    // late completion is just what must not happen.
    int replies = 0;
    for (const RecordedMsg &m : h.guest.msgs) {
        replies += m.type == usb_redir_bulk_packet && m.id == 77;
    }
    EXPECT_EQ(replies, 1);
    auto b = reply_with_id(h.guest, usb_redir_bulk_packet, 77)->as<usb_redir_bulk_packet_header>();
    EXPECT_EQ(b.status, usb_redir_cancelled);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.length_high, 0);
    EXPECT_EQ(ms->pending_on(0x81), 0);
    EXPECT_TRUE(h.logged("cancel packet id 78 not found"));
}

TEST_F(UsbredirHostTest, LostDeviceAnswersWithIoErrors)
{
    HostHarness h(kGuestCaps);
    h.hello();
    auto dev = std::make_unique<FakeMassStorage>(&h.ctx, 0x0781, 0x5567, disk_image(4));
    FakeMassStorage *ms = dev.get();
    ASSERT_EQ(h.bind(std::move(dev)), usb_redir_success);
    h.pump();
    ms->closed = true; /* unplugged: submissions fail with "no device" */
    send_bulk(h, 1, 0x81, "", 512);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_bulk_packet, 1)->as<usb_redir_bulk_packet_header>().status,
              usb_redir_ioerror);
    // The failed submission is answered and also reported as a disconnect. The next request still
    // gets its error reply, but the disconnect is not sent a second time.
    EXPECT_EQ(h.guest.count(usb_redir_device_disconnect), 1);
    send_bulk(h, 2, 0x81, "", 512);
    EXPECT_EQ(reply_with_id(h.guest, usb_redir_bulk_packet, 2)->as<usb_redir_bulk_packet_header>().status,
              usb_redir_ioerror);
    EXPECT_EQ(h.guest.count(usb_redir_device_disconnect), 1);
}

} // namespace

namespace {

// user_data points to the counter. Returning 0 keeps the callback registered; with any other value
// libusb would remove it.
int count_hotplug(libusb_context *, libusb_device *, libusb_hotplug_event, void *user_data)
{
    ++*static_cast<int *>(user_data);
    return 0;
}

/* libusb itself starts, takes a hot-plug registration and handles events on
 * a machine without any USB device. */
TEST(UsbLibusbLayer, InitAndHotplugWithoutDevices)
{
    LibusbContext ctx;
    ASSERT_TRUE(ctx.ok()) << libusb_error_name(ctx.init_error());
    int arrivals = 0;
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(ctx.register_hotplug(count_hotplug, &arrivals, &handle), LIBUSB_SUCCESS);
    EXPECT_EQ(ctx.handle_events_timeout(1000), 0);
    // Removed before the counter goes out of scope, as the callback writes through a pointer to
    // it.
    ctx.deregister_hotplug(handle);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx.raw(), &list);
    EXPECT_GE(n, 0);
    EXPECT_EQ(arrivals, static_cast<int>(n)); /* enumeration reports what exists */
    // The second argument drops the references to the devices along with the list itself.
    libusb_free_device_list(list, 1);
}

} // namespace

namespace {

/* Completions on their own event thread, as the product runs them, while
 * the test thread hands the guest's requests to the host. */
TEST(UsbredirHostThreads, CompletionsOnAnEventThread)
{
    // These tests do not use the fixture, so they reload the quirk tables themselves.
    usbredirhost_init_quirks();
    HostHarness h(kGuestCaps);
    h.hello();
    std::vector<uint8_t> img = disk_image(64);
    ASSERT_EQ(h.bind(std::make_unique<FakeMassStorage>(&h.ctx, 0x0781, 0x5567, img)), usb_redir_success);
    h.pump();

    std::atomic<bool> stop{false};
    // Each wait for events has a time limit, so the loop comes back to look at stop even when
    // nothing happens on the bus.
    std::thread events([&] {
        while (!stop) {
            h.ctx.handle_events_timeout(20000);
        }
    });
    // Does the guest's and the host's reading on this thread but no pumping, so completions are
    // left to the event thread. The reply may arrive later: it is looked for up to 100 times with
    // waits of up to 100 ms, about ten seconds in all, and null means none came. The length goes
    // into the low field only, so it must stay below 65536.
    auto request = [&](uint64_t id, uint8_t ep, const std::string &out, uint32_t in_len) -> const RecordedMsg * {
        const uint32_t len = (ep & 0x80) ? in_len : static_cast<uint32_t>(out.size());
        usb_redir_bulk_packet_header b{ep, 0, static_cast<uint16_t>(len), 0, 0};
        usbredirparser_send_bulk_packet(h.guest.parser(), id, &b, reinterpret_cast<const uint8_t *>(out.data()),
                                        static_cast<int>(out.size()));
        h.guest.write_all();
        while (usbredirhost_read_guest_data(h.host) > 0) {
        }
        for (int waits = 0; waits < 100; waits++) {
            h.guest.read_all();
            if (const RecordedMsg *m = reply_with_id(h.guest, usb_redir_bulk_packet, id)) {
                return m;
            }
            h.guest.wait_for_input(std::chrono::milliseconds(100));
        }
        return nullptr;
    };
    std::vector<uint8_t> back;
    uint64_t id = 1;
    // Eight rounds of 8 blocks, with three ids for each: command, 4096 bytes of data, status. The
    // status is read even though it is not looked at, since the device would otherwise not be
    // ready for the next command.
    for (uint32_t lba = 0; lba < 64; lba += 8) {
        const uint64_t cmd = id++;
        ASSERT_NE(request(cmd, 0x02, read10(static_cast<uint32_t>(cmd), lba, 8), 0), nullptr);
        const RecordedMsg *data = request(id++, 0x81, "", 4096);
        ASSERT_NE(data, nullptr);
        back.insert(back.end(), data->data.begin(), data->data.end());
        ASSERT_NE(request(id++, 0x81, "", 13), nullptr);
    }
    EXPECT_EQ(back, img);

    /* Releasing while the event thread runs. */
    EXPECT_EQ(usbredirhost_set_device(h.host, nullptr), usb_redir_success);
    stop = true;
    events.join();
}

/* The channel closes the host on its own thread while the event thread may
 * be in a completion: past the host lock, flushing what the completion
 * queued. The close must wait for that flush to return. */
TEST(UsbredirHostThreads, CloseWaitsForACompletionStillFlushing)
{
    usbredirhost_init_quirks();
    HostHarness h(kGuestCaps);
    FakeUsbDevice *mouse = receiving_mouse(h);
    ASSERT_NE(mouse, nullptr);
    ASSERT_EQ(mouse->pending_on(0x81), 5);

    std::atomic<bool> closed{false};
    // in_flush tells the test that the event thread has entered the flush, and go_on lets it
    // leave. With both, the close is sure to start while the completion is still running.
    std::promise<void> in_flush, go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::thread::id event_thread;
    h.flush_hook = [&] {
        // Flushes from other threads, such as the one that closes the host, pass straight through;
        // only the event thread is held up.
        if (std::this_thread::get_id() != event_thread) {
            return true;
        }
        in_flush.set_value();
        released.wait();
        return !closed.load(); /* a freed host is not written to */
    };
    std::atomic<bool> stop{false};
    std::thread events([&] {
        while (!stop) {
            h.ctx.handle_events_timeout(20000);
        }
    });
    // Set before any data is fed in, so the first completion already finds the right id and stops
    // in the hook.
    event_thread = events.get_id();
    ASSERT_TRUE(mouse->feed_in(0x81, std::string("\x01\x05\xfb\x00", 4)));
    // The wait is limited so that a completion that never comes fails the test after ten seconds
    // and does not hang here.
    ASSERT_EQ(in_flush.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::thread closer([&] {
        usbredirhost_close(h.host);
        closed = true;
    });
    // Gives a close that does not wait enough time to finish and be noticed. On a slow machine the
    // pause may miss such a close, but it cannot report one that did not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load()) << "the host was closed under a running completion";
    // Lets the flush return; only then may the close complete, and the join waits for that.
    go_on.set_value();
    closer.join();
    // The host was freed by the closing thread, so the harness must not keep a pointer to it.
    h.host = nullptr;
    stop = true;
    events.join();
    EXPECT_TRUE(closed.load());
}

} // namespace
