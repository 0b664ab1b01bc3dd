/*
 * Exercises the USB device helpers without real hardware, using a temporary directory tree,
 * in-memory fake devices and a replaceable udev enumerator. Tests that depend on sysfs text, input
 * capabilities or usb.ids names run on the fixture, which points process-wide lookups at its tree
 * and has to restore them afterwards. The remaining tests feed fakes, strings or key files
 * straight to the code and check exact results, including the return codes for bad input. The
 * enumerator is shared state too, so a test that installs one clears it before ending.
 */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <cjson/cJSON.h>

#include "fake-usb-device.h"
#include "tavro-usb-device.h"
#include "tavro-usb-sysfs.h"
#include "tavro-usbredir-host.h"

namespace {

/* A fixture root holding /dev/bus/usb, /sys/dev/char, /sys/class/input and
 * hwdata/usb.ids, with the platform lookups pointed at it. */
class UsbFixtureRoot : public ::testing::Test {
protected:
    // The tree describes two USB nodes, 1-4 and 1-5, and four input entries. Tests depend on these
    // exact ids and addresses, so changing a value here can change which lookup path a test row
    // takes.
    void SetUp() override
    {
        // g_mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/tavro-usb-root-XXXXXX";
        root_ = g_mkdtemp(tmpl);
        tavro_usb_sysfs_set_root(root_.c_str());
        // The list of data directories ends with a null pointer. The root itself is the data
        // directory, so the names file is found at hwdata/usb.ids below it.
        const char *dirs[] = {root_.c_str(), nullptr};
        write("hwdata/usb.ids", "# comment\n1d6b  Linux Foundation\n\t0002  2.0 root hub\n\t\tinterface line\n"
                                "\t0003  3.0 root hub\nC 00  (Defined at Interface level)\n");
        usb_util_ids_set_data_dirs(dirs);
        // Linux numbers USB nodes as (bus - 1) * 128 + address - 1, so 1-4 has minor 3 and 1-5 has
        // minor 4. These must match the 189:3 and 189:4 directories below. Creating device nodes
        // normally needs privileges, so the result is kept for tests to consult instead of failing
        // the setup.
        nodes_ = mknod_usb(1, 4, 3) && mknod_usb(1, 5, 4);
        write("sys/dev/char/189:3/manufacturer", "Acme\n");
        write("sys/dev/char/189:3/product", " Acme USB Receiver\n");
        write("sys/dev/char/189:4/product", "Compact Keyboard\n");
        /* A receiver with a mouse and a keyboard event device. */
        input("event3", "046d", "c52b", "17", "103", "0", "70000 0 0 0 0", "0");
        // Same ids as event3 but different capabilities: one physical receiver shows up as two
        // input devices, and classification has to combine them.
        input("event4", "046d", "c52b", "120013", "0", "0", "fffffffe", "0");
        /* A pen tablet. */
        input("event5", "056a", "0357", "b", "0", "1000003", "1c01 0 0 0 0 0", "0");
        // Shares the tablet's ids but carries the mouse-like capabilities of event3, so a
        // classifier that failed to filter by entry name would report a mouse here.
        input("mouse0", "056a", "0357", "17", "3", "0", "70000 0 0 0 0", "0");
    }

    // The lookups are process-wide, so they are moved off the temporary tree before it is deleted;
    // otherwise later tests would read from a directory that no longer exists.
    void TearDown() override
    {
        tavro_usb_sysfs_set_root("/");
        usb_util_ids_set_data_dirs(nullptr);
        tavro_udev_set_enumerator(nullptr);
        gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"), const_cast<gchar *>(root_.c_str()),
                         nullptr};
        // Runs rm directly through PATH with no shell, so the path is passed as one argument, and
        // waits for it to finish.
        g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    }

    // Creates missing parent directories first, so callers can name any depth below the root. A
    // failed ASSERT returns from this helper alone: the test is marked failed but SetUp carries
    // on.
    void write(const std::string &rel, const std::string &text)
    {
        std::string path = root_ + "/" + rel;
        gchar *dir = g_path_get_dirname(path.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr));
    }

    // Lays out one input device the way sysfs does, one small text file per attribute with a
    // trailing newline. The capability arguments are hexadecimal text without a 0x prefix.
    void input(const char *name, const char *vid, const char *pid, const char *ev, const char *rel, const char *abs,
               const char *key, const char *props)
    {
        const std::string d = std::string("sys/class/input/") + name + "/device/";
        write(d + "id/vendor", std::string(vid) + "\n");
        write(d + "id/product", std::string(pid) + "\n");
        write(d + "capabilities/ev", std::string(ev) + "\n");
        write(d + "capabilities/rel", std::string(rel) + "\n");
        write(d + "capabilities/abs", std::string(abs) + "\n");
        write(d + "capabilities/key", std::string(key) + "\n");
        write(d + "properties", std::string(props) + "\n");
    }

    // Returns false when the node cannot be created, which is normal for an unprivileged run. The
    // three-digit padding follows the Linux layout, so bus 1 address 4 becomes
    // dev/bus/usb/001/004.
    bool mknod_usb(int bus, int address, int minor_number)
    {
        char rel[64];
        snprintf(rel, sizeof rel, "dev/bus/usb/%03d/%03d", bus, address);
        std::string path = root_ + "/" + rel;
        gchar *dir = g_path_get_dirname(path.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        return mknod(path.c_str(), S_IFCHR | 0600, makedev(189, minor_number)) == 0;
    }

    std::string root_;
    // Stays false unless both nodes were made; the tests that need a node skip the affected checks
    // in that case.
    bool nodes_ = false;
};

// Builds a fake with one configuration, one HID interface (class 0x03) and one interrupt IN
// endpoint. The protocol argument lets a caller choose a boot keyboard (1), a boot mouse (2) or
// neither (0). Bus and address select which fixture node, if any, the device corresponds to.
std::shared_ptr<FakeUsbDevice> hid_device(uint16_t vid, uint16_t pid, uint8_t protocol, int bus, int address)
{
    FakeAltSetting alt{0, 0, 0x03, 0x00, protocol, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8, 10, ""}}, ""};
    auto d = std::make_shared<FakeUsbDevice>(nullptr, vid, pid, std::vector<FakeConfig>{FakeConfig{1, {{alt}}}});
    d->bus = bus;
    d->address = address;
    return d;
}

TEST_F(UsbFixtureRoot, SysfsStringsAndDescriptions)
{
    if (!nodes_) {
        GTEST_SKIP() << "cannot make device nodes here";
    }
    char *text = usb_sysfs_read_attribute(1, 4, "manufacturer");
    EXPECT_STREQ(text, "Acme");
    g_free(text);
    // Two ways to have no value: the node 1-4 exists but has no serial file, while 3-1 has no node
    // at all. Both give null, not an empty string.
    EXPECT_EQ(usb_sysfs_read_attribute(1, 4, "serial"), nullptr);
    EXPECT_EQ(usb_sysfs_read_attribute(3, 1, "product"), nullptr);

    struct Row {
        const char *name;
        uint16_t vid, pid;
        int bus, address;
        const char *description;
    };
    // Names come from sysfs first, then usb.ids, then generic words. In the first row the product
    // " Acme USB Receiver" already starts with the manufacturer, so that prefix is removed before
    // joining and "Acme" appears once. A zero vendor id drops the bracketed ids but keeps both
    // surrounding spaces, hence the double space in the last row.
    const Row rows[] = {
        {"prefix cut", 0x1234, 0x5678, 1, 4, "Acme USB Receiver [1234:5678] at 1-4"},
        {"usb.ids names", 0x1d6b, 0x0002, 2, 9, "Linux Foundation 2.0 root hub [1d6b:0002] at 2-9"},
        {"vendor known, product not", 0x1d6b, 0x0009, 2, 9, "Linux Foundation Device [1d6b:0009] at 2-9"},
        {"nothing known", 0x1234, 0x5678, 2, 9, "USB Device [1234:5678] at 2-9"},
        {"zero id", 0x0000, 0x5678, 2, 9, "USB Device  at 2-9"},
    };
    for (const Row &r : rows) {
        TavroUsbDevice *d = tavro_usb_device_new_from_info(hid_device(r.vid, r.pid, 1, r.bus, r.address));
        char *desc = tavro_usb_device_get_description(d, nullptr);
        EXPECT_STREQ(desc, r.description) << r.name;
        g_free(desc);
        tavro_usb_device_unref(d);
    }
    char *m = nullptr, *p = nullptr;
    // Checks the prefix removal on the product string itself, before a description is assembled.
    // Both results are owned by the caller.
    usb_util_get_device_strings(1, 4, 0x1234, 0x5678, &m, &p);
    EXPECT_STREQ(p, "USB Receiver");
    g_free(m);
    g_free(p);
}

TEST_F(UsbFixtureRoot, InputClassification)
{
    EXPECT_TRUE(tavro_usb_check_os_input_device(0x046d, 0xc52b));
    // The flags describe the most recent check, so they have to be read before the next one. Here
    // event3 contributes the mouse bit and event4 the keyboard bit.
    EXPECT_EQ(tavro_usb_input_class_flags(), unsigned(TAVRO_INPUT_MOUSE | TAVRO_INPUT_KEYBOARD));
    /* "mouse0" is not an event device: only the pen counts. */
    EXPECT_FALSE(tavro_usb_check_os_input_device(0x056a, 0x0357));
    // The tablet is recognised and flagged although the check itself returned false: a tablet
    // alone does not count as an OS input device.
    EXPECT_EQ(tavro_usb_input_class_flags(), unsigned(TAVRO_INPUT_TABLET));
    EXPECT_FALSE(tavro_usb_check_os_input_device(0x1111, 0x2222));
    // An id pair with no input entry clears the flags left by the tablet check.
    EXPECT_EQ(tavro_usb_input_class_flags(), 0u);
}

TEST_F(UsbFixtureRoot, MouseOrKeyboardDetection)
{
    struct Row {
        const char *name;
        uint16_t vid, pid;
        uint8_t protocol;
        int address;
        int expected;
    };
    // Each positive row leaves one source of evidence: interface protocol 1 or 2, the fixture's
    // input capabilities, or the product text. Address 5 maps to 189:4, whose product is "Compact
    // Keyboard"; address 9 has no node and therefore no name to match.
    const Row rows[] = {
        {"boot keyboard", 0x1111, 0x0001, 1, 9, 1},
        {"boot mouse", 0x1111, 0x0002, 2, 9, 1},
        {"input classification", 0x046d, 0xc52b, 0, 9, 1},
        {"name says Keyboard", 0x1111, 0x0003, 0, 5, 1},
        {"nothing", 0x1111, 0x0004, 0, 9, 0},
    };
    for (const Row &r : rows) {
        // The name row depends on the device node to reach its product file, so it is dropped when
        // nodes could not be made while the other rows still run.
        if (r.address == 5 && !nodes_) {
            continue;
        }
        auto dev = hid_device(r.vid, r.pid, r.protocol, 1, r.address);
        EXPECT_EQ(check_Mouse_Keyboard(r.vid, r.pid, *dev), r.expected) << r.name;
    }
    // A device with a mass-storage interface must be rejected as an input device and reported as
    // class 8.
    auto storage = std::make_shared<FakeMassStorage>(nullptr, 1, 2, std::vector<uint8_t>(512));
    EXPECT_EQ(check_Mouse_Keyboard(1, 2, *storage), 0);
    EXPECT_EQ(usb_util_get_device_class(*storage), 8);
    EXPECT_STREQ(usb_util_get_device_class_name(*storage), "MASS_STORAGE Device");
    EXPECT_STREQ(usb_util_get_device_class_name(*hid_device(1, 2, 0, 1, 9)), "HID Device");
}

TEST(UsbDeviceRecord, FieldsReferencesAndStatus)
{
    auto info = hid_device(0xABCD, 0x0012, 2, 3, 7);
    TavroUsbDevice *d = tavro_usb_device_new_from_info(info);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(g_type_name(TAVRO_TYPE_USB_DEVICE), "TavroUsbDevice");
    // The key is lower-case hexadecimal padded to four digits, so 0xABCD and 0x0012 give
    // 0xabcd_0x0012.
    EXPECT_STREQ(d->device_key, "0xabcd_0x0012");
    EXPECT_EQ(tavro_usb_device_get_busnum(d), 3u);
    EXPECT_EQ(tavro_usb_device_get_devaddr(d), 7u);
    EXPECT_EQ(tavro_usb_device_get_redir_type(d), 1u);
    // Protocol 2 passed to hid_device marks the fake as a boot mouse, which is what sets this
    // field.
    EXPECT_EQ(tavro_usb_device_get_isMouseKeyboard(d), 1u);
    // A new record starts with distinct negative values in these two fields, so neither can be
    // mistaken for a real reading of zero.
    EXPECT_EQ(d->capacity, -2);
    EXPECT_EQ(d->below_threshold, -1);
    EXPECT_EQ(d->port_number, 2u);
    EXPECT_EQ(d->connection_status, 0u);
    EXPECT_FALSE(tavro_usb_device_is_redirected(d));
    EXPECT_EQ(tavro_usb_device_get_libusb_device(d), nullptr);

    // Setting a status also stores the detail text and stamps the time.
    tavro_usb_device_set_connection_status(d, 4, "open failed");
    EXPECT_EQ(d->connection_status, 4u);
    EXPECT_STREQ(d->status_detail, "open failed");
    EXPECT_GT(d->status_time, 0);

    // Copying the boxed type takes another reference to the same record instead of duplicating it.
    // The count goes from 1 to 2, g_boxed_free brings it back to 1, and the final unref releases
    // the record.
    auto *copy = static_cast<TavroUsbDevice *>(g_boxed_copy(TAVRO_TYPE_USB_DEVICE, d));
    EXPECT_EQ(copy, d);
    EXPECT_EQ(d->ref_count, 2);
    g_boxed_free(TAVRO_TYPE_USB_DEVICE, copy);
    tavro_usb_device_unref(d);

    EXPECT_STREQ(tavro_usb_redir_type_name(1), "usb_bus_redir");
    EXPECT_STREQ(tavro_usb_redir_type_name(7), "usb_to_net_printer");
    // An unlisted type gives a printable word, not null.
    EXPECT_STREQ(tavro_usb_redir_type_name(9), "unknown");
}

TEST(UsbDeviceUtil, PrinterDeviceIdAndJson)
{
    TavroUsbDeviceNames *n = usb_util_parse_printer_device_id("MFG:ACME;MDL:Jet 100;CMD:PCL;");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->manufacturer, "ACME");
    EXPECT_STREQ(n->product, "Jet 100");
    EXPECT_STREQ(n->name, "ACME Jet 100");
    tavro_usb_device_names_free(n);
    // With both spellings present, the manufacturer comes from MFG. The model value ends at its
    // second colon, so "X:extra" becomes "X" and the joined name is "New X".
    n = usb_util_parse_printer_device_id("MANUFACTURER:Old;MFG:New;MODEL:X:extra;");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "New X");
    tavro_usb_device_names_free(n);
    // A manufacturer without a model yields no record at all, not a partly filled one.
    EXPECT_EQ(usb_util_parse_printer_device_id("MFG:ACME;CMD:PCL;"), nullptr);

    // Keys match without regard to case, in both directions: is_wacom finds Is_Wacom and LEVEL
    // finds level.
    char *s = usb_util_json_get_string("{\"Is_Wacom\":\"yes\",\"level\":3}", "is_wacom");
    EXPECT_STREQ(s, "yes");
    g_free(s);
    EXPECT_EQ(usb_util_json_get_int("{\"Is_Wacom\":\"yes\",\"level\":3}", "LEVEL"), 3);
    EXPECT_EQ(usb_util_json_get_string("not json", "x"), nullptr);
    // A missing number reads as 0, so callers cannot tell it from a stored zero; a string lookup
    // in unreadable text gives null instead.
    EXPECT_EQ(usb_util_json_get_int("{}", "x"), 0);
}

TEST(UsbDeviceUtil, BindingKeyFile)
{
    GKeyFile *kf = g_key_file_new();
    usb_util_key_file_bind_device(kf, 0x1234, 0x5678, 1, "2026-12-16 10:00:00");
    EXPECT_EQ(usb_util_key_file_find_channel(kf, 0x1234, 0x5678), 1);
    // Binding a device again moves it. The group for channel 1 disappears, which keeps a device on
    // at most one channel.
    usb_util_key_file_bind_device(kf, 0x1234, 0x5678, 3, "2026-12-16 11:00:00");
    EXPECT_FALSE(usb_util_key_file_has_channel(kf, 1));
    EXPECT_TRUE(usb_util_key_file_has_channel(kf, 3));
    EXPECT_EQ(usb_util_key_file_find_channel(kf, 0x1234, 0x5678), 3);
    EXPECT_TRUE(usb_util_key_file_has_device(kf, 0x1234, 0x5678));
    EXPECT_FALSE(usb_util_key_file_has_device(kf, 0x1234, 0x5679));

    // Looking for a device compares the vid and pid of a group whatever its name, but the channel
    // number comes from the group name. Neither "ch" nor "cx5" yields one, so the device is found
    // while its channel is -1.
    GKeyFile *odd = g_key_file_new();
    for (const char *group : {"ch", "cx5"}) {
        g_key_file_set_integer(odd, group, "vid", 7);
        g_key_file_set_integer(odd, group, "pid", 8);
    }
    EXPECT_TRUE(usb_util_key_file_has_device(odd, 7, 8));
    EXPECT_EQ(usb_util_key_file_find_channel(odd, 7, 8), -1);

    char tmpl[] = "/tmp/tavro-bind-XXXXXX";
    std::string dir = g_mkdtemp(tmpl);
    std::string path = dir + "/1000_device_bind.ini";
    GKeyFile *loaded = g_key_file_new();
    // The order matters: the file must not exist yet for -1, a missing key file object gives -3,
    // the saved file then loads with 0, and overwriting it with broken text gives -2.
    EXPECT_EQ(usb_util_load_key_file(loaded, path.c_str()), -1);
    EXPECT_EQ(usb_util_load_key_file(nullptr, path.c_str()), -3);
    ASSERT_TRUE(usb_util_save_key_file(kf, path.c_str()));
    EXPECT_EQ(usb_util_load_key_file(loaded, path.c_str()), 0);
    EXPECT_EQ(usb_util_key_file_find_channel(loaded, 0x1234, 0x5678), 3);
    g_file_set_contents(path.c_str(), "[broken", -1, nullptr);
    EXPECT_EQ(usb_util_load_key_file(loaded, path.c_str()), -2);
    // The file goes first because g_rmdir removes only an empty directory.
    g_unlink(path.c_str());
    g_rmdir(dir.c_str());
    g_key_file_free(kf);
    g_key_file_free(odd);
    g_key_file_free(loaded);
}

/* The agent's device-bind list, read from its last item: a device bound
 * already keeps its binding, a channel named again goes to the earlier
 * item, and items out of range are refused. */
TEST(UsbDeviceUtil, DeviceBindListFromTheAgent)
{
    struct Case {
        const char *name;
        const char *json;
        std::vector<std::tuple<int, int, int>> binds; /* vid, pid, ch in group order */
        int refused;
    };
    // Items are read last to first. In the third case 2:2 takes channel 5, then 1:1 claims 5 and
    // unbinds it, and the first item can then bind 2:2 to channel 7. Items skipped because their
    // device is already bound are not counted as refused.
    const Case cases[] = {
        {"later item of a device wins",
         R"([{"vid":1,"pid":2,"ch":2,"time":"a"},{"vid":1,"pid":2,"ch":3,"time":"b"}])", {{1, 2, 3}}, 0},
        {"earlier item takes the channel",
         R"([{"vid":1,"pid":1,"ch":5,"time":"a"},{"vid":2,"pid":2,"ch":5,"time":"b"}])", {{1, 1, 5}}, 0},
        {"a device that lost its channel is bound by an earlier item again",
         R"([{"vid":2,"pid":2,"ch":7,"time":"a"},{"vid":1,"pid":1,"ch":5,"time":"b"},)"
         R"({"vid":2,"pid":2,"ch":5,"time":"c"}])",
         {{1, 1, 5}, {2, 2, 7}}, 0},
        {"out of range and missing fields",
         R"([{"vid":65536,"pid":1,"ch":1,"time":"a"},{"vid":1,"pid":-1,"ch":1,"time":"a"},)"
         R"({"vid":1,"pid":1,"ch":256,"time":"a"},{"vid":1.5,"pid":1,"ch":1,"time":"a"},{"vid":1,"pid":1,"ch":1},)"
         R"({"vid":1,"pid":1,"ch":1,"time":"0123456789012345678901234567890123456789012345678901234567890123456789"},)"
         R"(7,{"vid":9,"pid":9,"ch":0,"time":""}])",
         {{9, 9, 0}}, 7},
        {"empty list", "[]", {}, 0},
    };
    // In the range case seven items are refused: vid 65536, pid -1, channel 256, a fractional vid,
    // no time, an overlong time and a bare number. Channel 0 is valid, so the 9:9 item survives.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UsbDeviceBindList list;
        ASSERT_TRUE(usb_util_parse_device_binds(c.json, strlen(c.json), &list));
        std::vector<std::tuple<int, int, int>> got;
        for (const UsbDeviceBind &b : list.binds) {
            got.emplace_back(b.vid, b.pid, b.ch);
        }
        EXPECT_EQ(got, c.binds);
        EXPECT_EQ(list.refused, c.refused);
    }
    // This one list goes through the failing calls and then the large parse, which expects exact
    // totals, so nothing may carry over from one call to the next.
    UsbDeviceBindList list;
    // The top level has to be an array. An object or a string is refused even though it is valid
    // JSON, whereas an empty array succeeds with no binds.
    for (const char *bad : {"{}", "[", "", "\"x\""}) {
        EXPECT_FALSE(usb_util_parse_device_binds(bad, strlen(bad), &list)) << bad;
    }
    EXPECT_FALSE(usb_util_parse_device_binds(nullptr, 0, &list));

    /* 100,000 items, one pass: every channel 0..255 ends with the first
     * item that names it, ids above 255 are refused, and the key file has
     * one group a channel. */
    std::string big = "[";
    constexpr int kItems = 100000;
    // Splitting i across vid and pid gives each item its own device: item 65536 becomes 0:1 on
    // channel 136. Channels repeat every 300 items, which forces many takeovers and puts 256 to
    // 299 out of range.
    for (int i = 0; i < kItems; i++) {
        big += (i ? "," : "") + std::string(R"({"vid":)") + std::to_string(i & 0xffff) +
               R"(,"pid":)" + std::to_string(i >> 16) + R"(,"ch":)" + std::to_string(i % 300) +
               R"(,"time":")" + std::to_string(i) + "\"}";
    }
    big += "]";
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(usb_util_parse_device_binds(big.data(), big.size(), &list));
    GKeyFile *kf = g_key_file_new();
    usb_util_key_file_set_binds(kf, list.binds);
    // The time covers parsing plus filling the key file. It is printed beside the plain JSON parse
    // and never asserted, so a slow machine cannot fail the test.
    const auto took = std::chrono::steady_clock::now() - begin;
    const auto parse_begin = std::chrono::steady_clock::now();
    cJSON_Delete(cJSON_ParseWithLength(big.data(), big.size())); /* the floor: reading the JSON alone */
    const auto parse_took = std::chrono::steady_clock::now() - parse_begin;
    printf("device-bind list of %d items: %.1f ms (the JSON parse alone: %.1f ms)\n", kItems,
           std::chrono::duration<double, std::milli>(took).count(),
           std::chrono::duration<double, std::milli>(parse_took).count());
    // Counted independently of the parser: 333 full rounds with 44 refusals each give 14652, and
    // the last 100 items add none.
    int refused = 0;
    for (int i = 0; i < kItems; i++) {
        refused += i % 300 > 255;
    }
    EXPECT_EQ(list.refused, refused);
    ASSERT_EQ(list.binds.size(), 256u);
    for (int ch = 0; ch < 256; ch++) {
        SCOPED_TRACE(ch);
        // Item ch has vid ch and pid 0, and being the earliest to name that channel it is read
        // last and keeps it.
        EXPECT_EQ(usb_util_key_file_find_channel(kf, ch, 0), ch); /* item ch is the first naming ch */
    }
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(kf, &groups));
    EXPECT_EQ(groups, 256u);
    g_key_file_free(kf);
}

TEST(UsbDeviceUtil, DeviceFilterOnDescriptors)
{
    auto storage = std::make_shared<FakeMassStorage>(nullptr, 0x0781, 0x5567, std::vector<uint8_t>(512));
    libusb_device_descriptor desc;
    UsbConfigPtr config;
    ASSERT_EQ(storage->get_device_descriptor(&desc), 0);
    ASSERT_EQ(storage->get_active_config_descriptor(&config), 0);
    // Rules are tried in order, -1 matches anything and the last field allows or blocks. Each list
    // blocks one class and then allows the rest, so the storage device is refused by the first
    // list and falls through to the allow rule in the second.
    usbredirfilter_rule block_storage[] = {{0x08, -1, -1, -1, 0}, {-1, -1, -1, -1, 1}};
    usbredirfilter_rule block_hid[] = {{0x03, -1, -1, -1, 0}, {-1, -1, -1, -1, 1}};
    EXPECT_EQ(usbredirhost_check_device_filter_desc(block_storage, 2, &desc, config.get(), 0), -1);
    EXPECT_EQ(usbredirhost_check_device_filter_desc(block_hid, 2, &desc, config.get(), 0), 0);
    // With zero rules the device is accepted, and no configuration is needed to decide that.
    EXPECT_EQ(usbredirhost_check_device_filter_desc(block_hid, 0, &desc, nullptr, 0), 0);
}

TEST(UsbUdev, CamerasAndMiceThroughTheEnumerator)
{
    // Stands in for udev by subsystem: two video nodes share one id pair, a third entry has no
    // node path, and the two input entries differ in their mouse and keyboard properties.
    tavro_udev_set_enumerator([](const char *subsystem, std::vector<TavroUdevDevice> *out) {
        if (std::string(subsystem) == "video4linux") {
            out->push_back({"/dev/null", {{"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "0825"}}});
            out->push_back({"/dev/video1", {{"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "0825"}}});
            out->push_back({"", {{"ID_VENDOR_ID", "1111"}, {"ID_MODEL_ID", "2222"}}});
        } else if (std::string(subsystem) == "input") {
            out->push_back({"/dev/input/event3", {{"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c52b"}, {"ID_INPUT_MOUSE", "1"}}});
            out->push_back({"/dev/input/event4", {{"ID_VENDOR_ID", "046d"}, {"ID_MODEL_ID", "c31c"}, {"ID_INPUT_KEYBOARD", "1"}}});
        }
        return true;
    });
    // /dev/null is listed first on purpose: it can be opened like a camera node but does not
    // answer V4L2 requests, which the control checks below rely on.
    char *path = tavro_camera_get_device_path(0x046d, 0x0825);
    EXPECT_STREQ(path, "/dev/null"); /* the first node of two */
    g_free(path);
    EXPECT_EQ(tavro_camera_get_device_path(0x1111, 0x2222), nullptr); /* no node */
    EXPECT_TRUE(udev_is_mouse_device(0x046d, 0xc52b));
    EXPECT_TRUE(usb_util_udev_is_mouse(0x046d, 0xc52b));
    // Being listed under input is not enough; this entry carries the keyboard property and no
    // mouse property.
    EXPECT_FALSE(udev_is_mouse_device(0x046d, 0xc31c));

    /* V4L2 on a node that is no camera: every control operation fails
     * cleanly; an unknown control index fails before any ioctl. */
    EXPECT_FALSE(tavro_v4l2_set_camera_control(0x046d, 0x0825, 10, 1));
    EXPECT_FALSE(tavro_v4l2_set_camera_control(0x046d, 0x0825, 20, 1));
    EXPECT_FALSE(tavro_v4l2_set_exposure(0x046d, 0x0825, -5));
    // No enumerated camera has this vendor id, so the call fails for lack of a node.
    EXPECT_FALSE(tavro_v4l2_set_camera_control(0x9999, 0x0825, 20, 1));
    GList *controls = nullptr;
    // Listing succeeds even though the node reports no controls, because the auto-exposure entry
    // is added regardless. The caller owns the list and its elements.
    EXPECT_TRUE(tavro_v4l2_get_camera_controls(0x046d, 0x0825, &controls));
    ASSERT_EQ(g_list_length(controls), 1u); /* only the auto-exposure entry */
    auto *ae = static_cast<TavroCameraControl *>(controls->data);
    EXPECT_EQ(ae->index, 1);
    EXPECT_EQ(ae->current, 1);
    g_list_free_full(controls, g_free);

    // A failed enumeration looks the same to callers as a device that was not found.
    tavro_udev_set_enumerator([](const char *, std::vector<TavroUdevDevice> *) { return false; });
    EXPECT_FALSE(udev_is_mouse_device(0x046d, 0xc52b));
    EXPECT_EQ(tavro_camera_get_device_path(0x046d, 0x0825), nullptr);
    tavro_udev_set_enumerator(nullptr);
}

TEST(UsbUdev, ExposureConversionAndControlNames)
{
    struct Row {
        int exponent, value;
    };
    // The value is 10000 * 2^exponent, truncated and kept within 1 to 10000. An exponent of -10
    // gives 9.77 and so 9, -20 would fall to 0 and is raised to 1, and positive exponents stay at
    // 10000.
    for (Row r : {Row{3, 10000}, Row{0, 10000}, Row{-1, 5000}, Row{-13, 1}, Row{-20, 1}, Row{-10, 9}}) {
        EXPECT_EQ(tavro_v4l2_exposure_value(r.exponent), r.value) << r.exponent;
    }
    EXPECT_STREQ(tavro_camera_control_name(0), "exposure_time");
    EXPECT_STREQ(tavro_camera_control_name(30), "autoWhiteBalance");
    // Indexes have gaps, so a number between two known ones can still be unnamed; such an index
    // gives null.
    EXPECT_EQ(tavro_camera_control_name(10), nullptr);
    EXPECT_EQ(tavro_camera_control_name(31), nullptr);
}

} // namespace
