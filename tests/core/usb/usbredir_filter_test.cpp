/*
 * Checks the textual USB filter rules and the device quirk tables as plain functions, with no host
 * or device involved. Rule text is parsed into an array the caller frees, printed back, and
 * matched against device and interface classes in table-driven rows. The quirk tables are
 * process-wide state that learning changes, so the tests that look up entries by index first
 * reload the built-in contents. The last test asks for ready-made control replies and compares
 * their bytes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tavro-usbredir-filter.h"
#include "tavro-usbredir-quirks.h"

namespace {

struct ParseCase {
    const char *text;
    int rc;
    int count;
};

TEST(UsbredirFilter, ParsesTextForms)
{
    // A rule has exactly five fields: class, vendor, product, version and allow. The class must
    // fit one byte (0x100 fails) and a vendor id 16 bits (0x10000 fails); -1 matches anything and
    // -2 is refused. Empty pieces between rule separators are skipped, so the second row yields
    // one rule.
    const ParseCase cases[] = {
        {"0x03,-1,-1,-1,0|-1,-1,-1,-1,1", 0, 2},
        {"|0x08,-1,-1,-1,1||", 0, 1},
        {"", 0, 0},
        {"010,-1,-1,-1,1", 0, 1},
        {"0x100,-1,-1,-1,1", -22, 0},
        {"0x08,-1,-1,-1", -22, 0},
        {"0x08,-1,-1,-1,1,1", -22, 0},
        {"0x08,-1,-1,-1,1x", -22, 0},
        {"0x08,-2,-1,-1,1", -22, 0},
        {"0x08,0x10000,-1,-1,1", -22, 0},
    };
    for (const ParseCase &c : cases) {
        // Junk start values: a null pointer and a zero count after a failed parse then prove that
        // the parser wrote both outputs.
        usbredirfilter_rule *rules = reinterpret_cast<usbredirfilter_rule *>(1);
        int count = -1;
        EXPECT_EQ(usbredirfilter_string_to_rules(c.text, ",", "|", &rules, &count), c.rc) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(rules, nullptr) << c.text;
        }
        free(rules);
    }
}

TEST(UsbredirFilter, ParsedValuesAndPrintedForm)
{
    usbredirfilter_rule *rules = nullptr;
    int count = 0;
    ASSERT_EQ(usbredirfilter_string_to_rules("0x03,-1,-1,-1,0|-1,-1,-1,-1,1", ",", "|", &rules, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(rules[0].device_class, 3);
    EXPECT_EQ(rules[0].vendor_id, -1);
    EXPECT_EQ(rules[0].allow, 0);
    EXPECT_EQ(rules[1].device_class, -1);
    EXPECT_EQ(rules[1].allow, 1);
    char *text = usbredirfilter_rules_to_string(rules, count, ",", "|");
    ASSERT_NE(text, nullptr);
    // The printed text ends with a rule separator even though the input had none; the parser skips
    // the empty piece after it, so the text can be parsed again.
    EXPECT_STREQ(text, "0x03,-1,-1,-1,0|-1,-1,-1,-1,1|");
    free(text);

    usbredirfilter_rule ids = {8, 0x1234, 0xabcd, 0x0100, 7};
    // Only the first character of each separator set is printed, and the allow value 7 comes out
    // as 1.
    text = usbredirfilter_rules_to_string(&ids, 1, ",;", "|;");
    EXPECT_STREQ(text, "0x08,0x1234,0xabcd,0x0100,1|");
    free(text);
    text = usbredirfilter_rules_to_string(nullptr, 0, ",", "|");
    EXPECT_STREQ(text, "");
    free(text);
    usbredirfilter_rule bad = {256, -1, -1, -1, 1};
    EXPECT_EQ(usbredirfilter_rules_to_string(&bad, 1, ",", "|"), nullptr);
    free(rules);
}

TEST(UsbredirFilter, PrintsOneLinePerRule)
{
    usbredirfilter_rule rules[] = {{3, -1, -1, -1, 0}, {-1, 0x1234, 0x5678, 0x0210, 1}};
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    usbredirfilter_print(rules, 2, out);
    // The memory stream makes buf and size valid on a flush or close, so it is closed before buf
    // is read; the caller then frees buf.
    fclose(out);
    // The version is split into bytes that are printed in decimal: 0x0210 gives 2 and 0x10, hence
    // " 2.16".
    EXPECT_STREQ(buf, "Class  03 ID  ANY: ANY Version   ANY Block\n"
                      "Class ANY ID 1234:5678 Version  2.16 Allow\n");
    free(buf);
}

struct CheckCase {
    const char *name;
    const char *rules;
    uint8_t device_class;
    // The three vectors describe the same interfaces and must have equal lengths, as only the size
    // of cls is passed on as the count.
    std::vector<uint8_t> cls, sub, proto;
    int flags;
    int rc;
};

TEST(UsbredirFilter, ChecksDevicesAndInterfaces)
{
    const char *hid_block = "0x03,-1,-1,-1,0|-1,-1,-1,-1,1";
    // The first matching rule decides: 0 allows, -1 blocks and -2 means that nothing matched.
    // Non-boot HID interfaces are left out unless the flag is set or nothing else remains, which
    // is why two of them alone are still blocked.
    const CheckCase cases[] = {
        {"keyboard blocked", hid_block, 0, {3}, {1}, {1}, 0, -1},
        {"mass storage passes", hid_block, 0, {8}, {6}, {0x50}, 0, 0},
        {"two non-boot HID tested again", "0x03,-1,-1,-1,0", 0, {3, 3}, {0, 0}, {0, 0}, 0, -1},
        {"non-boot HID beside storage skipped", "0x03,-1,-1,-1,0|0x08,-1,-1,-1,1", 0, {3, 8}, {0, 6}, {0, 0}, 0, 0},
        {"non-boot HID counted with flag", "0x03,-1,-1,-1,0|0x08,-1,-1,-1,1", 0, {3, 8}, {0, 6}, {0, 0},
         usbredirfilter_fl_dont_skip_non_boot_hid, -1},
        {"misc class decided by interfaces", "0x0e,-1,-1,-1,1|0x01,-1,-1,-1,1|0xef,-1,-1,-1,0", 0xef, {0x0e, 0x01},
         {1, 1}, {0, 0}, 0, 0},
        {"device class tested", "0x09,-1,-1,-1,0|-1,-1,-1,-1,1", 0x09, {0x09}, {0}, {0}, 0, -1},
        {"no rules no flags", "", 0x09, {}, {}, {}, 0, -2},
        {"no rules default allow", "", 0x09, {}, {}, {}, usbredirfilter_fl_default_allow, 0},
        {"vendor rule", "-1,0x1234,-1,-1,0|-1,-1,-1,-1,1", 0, {8}, {6}, {0x50}, 0, -1},
    };
    for (const CheckCase &c : cases) {
        usbredirfilter_rule *rules = nullptr;
        int count = 0;
        ASSERT_EQ(usbredirfilter_string_to_rules(c.rules, ",", "|", &rules, &count), 0) << c.name;
        int rc = usbredirfilter_check(rules, count, c.device_class, 0, 0, c.cls.data(), c.sub.data(),
                                      c.proto.data(), static_cast<int>(c.cls.size()), 0x1234, 0x5678, 0x0100,
                                      c.flags);
        EXPECT_EQ(rc, c.rc) << c.name;
        free(rules);
    }
    // 70000 does not fit a 16-bit vendor id, so the rule itself is refused; with no interfaces the
    // null arrays need no content.
    usbredirfilter_rule bad = {-1, 70000, -1, -1, 1};
    EXPECT_EQ(usbredirfilter_check(&bad, 1, 0, 0, 0, nullptr, nullptr, nullptr, 0, 1, 2, 3, 0), -22);
}

TEST(UsbredirQuirks, BuiltInTables)
{
    usbredirhost_init_quirks();
    const int reset[][2] = {{0x1210, 0x001C}, {0x2798, 0x0001}, {0x1A86, 0x7584}, {0x03F0, 0x042A},
                            {0x1EAB, 0x9310}, {0x287F, 0x0084}, {0x1D99, 0x0001}, {0x03F0, 0x092A},
                            {0x0A5F, 0x015C}, {0x0A5F, 0x0168}};
    for (int i = 0; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        int v, p;
        usbredir_quirk_reset_entry(i, &v, &p);
        EXPECT_EQ(v, i < 10 ? reset[i][0] : -1) << i;
        EXPECT_EQ(p, i < 10 ? reset[i][1] : -1) << i;
    }
    EXPECT_TRUE(usbredir_quirk_reset_blacklisted(0x1210, 0x001C));
    EXPECT_FALSE(usbredir_quirk_reset_blacklisted(0x1210, 0x001D));

    EXPECT_EQ(usbredir_quirk_max_packet_override(0x055C, 0xB3AB, 512), 576u);
    // Zero means "no override": a device that already reports more than the listed 576 keeps its
    // own size.
    EXPECT_EQ(usbredir_quirk_max_packet_override(0x055C, 0xB3AB, 1024), 0u);
    EXPECT_EQ(usbredir_quirk_max_packet_override(0x0471, 0x0119, 8), 64u);
    uint16_t v, p;
    uint32_t s;
    // Entry 4 is the first free one after four built-in entries. Free entries hold vendor 0 here,
    // but -1 in the reset table.
    usbredir_quirk_max_packet_entry(4, &v, &p, &s);
    EXPECT_EQ(v, 0);
}

TEST(UsbredirQuirks, LearningFillsAndStopsWhenFull)
{
    usbredirhost_init_quirks();
    EXPECT_EQ(usbredir_quirk_learn_no_reset(0xaaaa, 0x0001), 10);
    EXPECT_TRUE(usbredir_quirk_reset_blacklisted(0xaaaa, 0x0001));
    for (int i = 11; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        usbredirhost_add_no_reset_device(0xbbbb, i);
    }
    EXPECT_EQ(usbredir_quirk_learn_no_reset(0xcccc, 1), -1);
    usbredirhost_add_no_reset_device(0xdddd, 1);
    EXPECT_FALSE(usbredir_quirk_reset_blacklisted(0xdddd, 1));

    // Learning does not look for duplicates: the same device takes entries 4, 5, 6 and 7.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(usbredir_quirk_learn_max_packet(0x1111, 0x2222, 65), 4 + i);
    }
    for (int i = 8; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        usbredirhost_add_max_packet_size(0x3333, 0x4444, 8);
    }
    EXPECT_EQ(usbredir_quirk_learn_max_packet(0x1111, 0x2222, 65), -1);

    /* A new start forgets what was learned. */
    usbredirhost_init_quirks();
    EXPECT_FALSE(usbredir_quirk_reset_blacklisted(0xaaaa, 0x0001));
    EXPECT_EQ(usbredir_quirk_max_packet_override(0x1111, 0x2222, 8), 0u);
}

TEST(UsbredirQuirks, CannedMicrosoftOsReplies)
{
    EXPECT_EQ(usbredir_quirk_control_filter_type(0x04F9, 0x0367), 1);
    EXPECT_EQ(usbredir_quirk_control_filter_type(0x17EF, 0x561B), 1);
    EXPECT_EQ(usbredir_quirk_control_filter_type(0x04F9, 0x0368), 0);

    usb_redir_control_packet_header req = {0x80, 0xAA, 0xC0, 0, 0x0000, 0x0004, 64};
    size_t size = 0, data_size = 0;
    const uint8_t *r = usbredir_quirk_canned_reply(1, &req, &size, &data_size);
    ASSERT_NE(r, nullptr);
    // The reply is the 8-byte setup packet followed by the data, so 8 + 64 = 72.
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(data_size, 64u);
    const uint8_t setup[8] = {0xC0, 0xAA, 0, 0, 4, 0, 64, 0};
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r), 8), std::string(reinterpret_cast<const char *>(setup), 8));
    const uint8_t *d = r + 8;
    EXPECT_EQ(d[0], 64);
    EXPECT_EQ(d[4], 0x00);
    EXPECT_EQ(d[5], 0x01);
    EXPECT_EQ(d[6], 0x04);
    EXPECT_EQ(d[8], 2);
    // After a 16-byte header come two 24-byte sections, one for each interface: they start at 16
    // and 16 + 24 = 40, with the two id strings 2 and 10 bytes into a section.
    EXPECT_EQ(d[16], 0);
    EXPECT_EQ(d[17], 1);
    EXPECT_EQ(d[40], 1);
    EXPECT_EQ(d[41], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 42), 8), std::string("SCAN\0\0\0\0", 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 50), 8), std::string("BR0001\0\0", 8));

    req.length = 16;
    r = usbredir_quirk_canned_reply(1, &req, &size, &data_size);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(size, 24u);
    // A header-only request still states the full length of 64, from which a guest learns how much
    // to ask for next.
    EXPECT_EQ(r[8], 64);
    EXPECT_EQ(r[8 + 8], 2);

    req.length = 40;
    EXPECT_EQ(usbredir_quirk_canned_reply(1, &req, &size, &data_size), nullptr);
    req.length = 64;
    EXPECT_EQ(usbredir_quirk_canned_reply(0, &req, &size, &data_size), nullptr);
    req.index = 5;
    EXPECT_EQ(usbredir_quirk_canned_reply(1, &req, &size, &data_size), nullptr);
}

} // namespace
