/* File redirection: mount-table parsing, share names, rule texts, guest OS
 * codes, the agent texts (GBK for Windows guests) and the scan on fixture
 * mount tables with a fake udev database. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tavro-file-redir-scan.h"
#include "tavro-file-redir-text.h"

using namespace tavro::smb;

namespace {

TEST(FileRedirText, MountTable)
{
    const std::string table = "sysfs /sys sysfs rw,nosuid 0 0\n"
                              "/dev/sda1 / ext4 rw,relatime 0 0\n"
                              "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
                              "/dev/sr0 /media/u/CD\\134ROM iso9660 ro 0 0\n"
                              "/dev/mapper/vg-root /data ext4 rw 0 0\n"
                              "/dev/nvme0n1p2 /boot/efi vfat rw 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n";
    /* The root "/" and device-mapper names do not match the pattern. */
    std::vector<MountEntry> all = parse_mounts(table);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].device, "/dev/sdb1");
    EXPECT_EQ(all[0].path, "/media/u/My Disk");
    EXPECT_EQ(all[1].path, "/media/u/CD\\ROM");
    EXPECT_EQ(all[2].path, "/boot/efi");
    std::vector<MountEntry> sd = parse_mounts(table, true);
    ASSERT_EQ(sd.size(), 1u);
    EXPECT_EQ(sd[0].device, "/dev/sdb1");

    struct Row {
        const char *path;
        bool skipped;
        const char *share;
    } rows[] = {
        {"/media/u/My Disk", false, "media-u-My-Disk"},
        {"/mnt/usb", false, "mnt-usb"},
        {"/data", false, "data"},
        {"/boot/efi", true, "boot-efi"},
        {"/snap/core/1", true, nullptr},
        {"/run/media/u/x", true, nullptr},
        {"/var/lib/docker", true, nullptr},
        {"/opt/x", true, nullptr},
        {"/home", true, nullptr},
        {"/recovery", true, nullptr},
        {"/update", true, nullptr},
        {"/backup", true, nullptr},
        {"/root", true, nullptr},
        {"/config", true, nullptr},
        {"/overlay", true, nullptr},
        {"/cache", true, nullptr},
        {"/image", true, nullptr},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(mount_path_skipped(r.path), r.skipped) << r.path;
        if (r.share) {
            EXPECT_EQ(share_name(r.path), r.share) << r.path;
        }
    }
}

TEST(FileRedirText, RulesAndOsCodes)
{
    int rules[5] = {9, 9, 9, 9, 9};
    EXPECT_TRUE(parse_rule_text("0,1,1,0,0", rules));
    EXPECT_EQ(std::vector<int>(rules, rules + 5), (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_FALSE(parse_rule_text("1,1", rules));
    EXPECT_FALSE(parse_rule_text(nullptr, rules));
    EXPECT_EQ(rules[1], 1); /* unchanged by a bad text */

    struct Row {
        const char *name;
        int code;
    } rows[] = {{"Windows 10", 0}, {"MICROSOFT WINDOWS", 0}, {"Centos", 1}, {"Ubuntu", 2}, {"Android", 3},
                {"Andriod", 3},    {"UOS", 4},               {"银河麒麟", 5}, {"中标麒麟", 6}, {"Debian", 10},
                {"Ubuntu 22.04", 10}, {nullptr, 10}};
    for (const Row &r : rows)
        EXPECT_EQ(os_type_of(r.name), r.code) << (r.name ? r.name : "(none)");

    struct Piece {
        const char *os;
        bool large;
        size_t size;
    } pieces[] = {{"Android", false, 60000}, {"Android", true, 60000}, {"Windows 10", true, 30000},
                  {"Windows 10", false, 2000}, {nullptr, false, 2000}};
    for (const Piece &p : pieces)
        EXPECT_EQ(reply_piece_size(p.os, p.large), p.size) << (p.os ? p.os : "(none)") << p.large;
}

TEST(FileRedirText, AgentTextsAndGbk)
{
    EXPECT_EQ(agent_text_share("media-u-My-Disk", "MYDISK", "/media/u/My Disk"),
              "{\"type\":2,\"data\":{\"status\":4,\"name\":\"media-u-My-Disk\",\"volume\":\"MYDISK\", "
              "\"path\":\"/media/u/My Disk\",\"size\":16}}");
    EXPECT_EQ(agent_text_gone("mnt-usb", "/mnt/usb"),
              "{\"type\":2,\"data\":{\"status\":5,\"name\":\"mnt-usb\",\"path\":\"/mnt/usb\",\"size\":8}}");
    EXPECT_STREQ(kAgentTextEnabled, "{\"type\":2,\"data\":{\"status\":6,\"name\":\"empty\",\"path\":\"Z:\",\"size\":0}}");

    EXPECT_EQ(to_gbk("/media/u/盘"), "/media/u/\xC5\xCC");
    EXPECT_EQ(to_gbk("plain"), "plain");
    /* Not convertible (no GBK form, and bad UTF-8): the text itself. */
    EXPECT_EQ(to_gbk("emoji \xF0\x9F\x98\x80"), "emoji \xF0\x9F\x98\x80");
    EXPECT_EQ(to_gbk("bad \xff"), "bad \xff");
}

/* A scan over a fixture mount table: paths and devices exist when listed,
 * udev properties come from a table. */
struct FakeSystem {
    std::string table;
    bool readable = true;
    std::map<std::string, UdevProps> props;

    ScanSystem system()
    {
        ScanSystem s;
        s.read_mounts = [this](std::string *text) {
            *text = table;
            return readable;
        };
        s.udev_props = [this](const std::string &dev) { return props[dev]; };
        s.path_exists = [](const std::string &path) { return path.find("missing") == std::string::npos; };
        s.is_device_node = [](const std::string &dev) { return dev != "/dev/notanode"; };
        return s;
    }
};

struct Recorder {
    std::vector<std::pair<std::string, std::string>> trees;
    std::vector<std::string> texts;
    bool enabled = true;

    ScanSink sink()
    {
        ScanSink s;
        s.add_tree = [this](const std::string &n, const std::string &p) { trees.emplace_back(n, p); };
        s.send_text = [this](const std::string &t) { texts.push_back(t); };
        s.enabled = [this] { return enabled; };
        return s;
    }
};

const char kTable[] = "/dev/sda2 /data ext4 rw 0 0\n"
                      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
                      "/dev/sr0 /media/u/cd iso9660 ro 0 0\n"
                      "/dev/sdc1 /media/u/missing vfat rw 0 0\n"
                      "/dev/notanode /mnt/x ext4 rw 0 0\n"
                      "/dev/sdd1 /boot ext4 rw 0 0\n";

FakeSystem fixture()
{
    FakeSystem f;
    f.table = kTable;
    f.props["/dev/sdb1"] = {{"ID_BUS", "usb"}, {"ID_FS_LABEL", "MYDISK"}};
    f.props["/dev/sr0"] = {{"ID_CDROM", "1"}, {"ID_BUS", "ata"}};
    f.props["/dev/sda2"] = {{"ID_BUS", "ata"}, {"ID_FS_LABEL", "(null)"}};
    return f;
}

TEST(FileRedirScan, RulesChooseWhatIsShared)
{
    struct Case {
        const char *name;
        ScanRules rules;
        std::vector<std::string> shares;
    } cases[] = {
        {"USB and optical only", {{0, 1, 1, 0, 0}, true}, {"media-u-My-Disk", "media-u-cd"}},
        {"internal without session mode: no home", {{1, 0, 0, 0, 0}, false}, {"data"}},
        {"internal with session mode", {{1, 0, 0, 0, 0}, true}, {"Home", "data"}},
        {"rule 5 shares home without session mode", {{1, 0, 0, 0, 1}, false}, {"Home", "data"}},
        {"everything", {{1, 1, 1, 0, 0}, true}, {"Home", "data", "media-u-My-Disk", "media-u-cd"}},
    };
    for (const Case &c : cases) {
        FakeSystem f = fixture();
        Recorder r;
        ScanState state;
        ASSERT_TRUE(scan_devices(state, c.rules, f.system(), r.sink(), "/home/u", false)) << c.name;
        std::vector<std::string> names;
        for (auto &t : r.trees)
            names.push_back(t.first);
        EXPECT_EQ(names, c.shares) << c.name;
        EXPECT_EQ(r.texts.size(), c.shares.size()) << c.name;
    }
}

TEST(FileRedirScan, AnnouncesNewSharesAndWithdrawsVanishedOnes)
{
    FakeSystem f = fixture();
    Recorder r;
    ScanState state;
    ScanRules rules{{1, 1, 1, 0, 0}, true};
    ASSERT_TRUE(scan_devices(state, rules, f.system(), r.sink(), "/home/u", false));
    ASSERT_EQ(r.texts.size(), 4u);
    EXPECT_EQ(r.texts[0], agent_text_share("Home", "", "/home/u"));
    EXPECT_EQ(r.texts[1], agent_text_share("data", "data", "/data")); /* "(null)" label: the share name */
    EXPECT_EQ(r.texts[2], agent_text_share("media-u-My-Disk", "MYDISK", "/media/u/My Disk"));
    EXPECT_EQ(r.trees[2].second, "/media/u/My Disk");

    /* A rescan with the same table changes nothing; the USB disk unplugged
     * is withdrawn once. */
    r.texts.clear();
    ASSERT_TRUE(scan_devices(state, rules, f.system(), r.sink(), "/home/u", false));
    EXPECT_TRUE(r.texts.empty());
    f.table = "/dev/sda2 /data ext4 rw 0 0\n/dev/sr0 /media/u/cd iso9660 ro 0 0\n";
    ASSERT_TRUE(scan_devices(state, rules, f.system(), r.sink(), "/home/u", false));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], agent_text_gone("media-u-My-Disk", "/media/u/My Disk"));
    r.texts.clear();
    ASSERT_TRUE(scan_devices(state, rules, f.system(), r.sink(), "/home/u", false));
    EXPECT_TRUE(r.texts.empty());

    f.readable = false;
    EXPECT_FALSE(scan_devices(state, rules, f.system(), r.sink(), "/home/u", false));
}

TEST(FileRedirScan, WindowsGuestsGetGbkTexts)
{
    FakeSystem f;
    f.table = "/dev/sdb1 /media/u/\xE7\x9B\x98 vfat rw 0 0\n"; /* 盘 */
    f.props["/dev/sdb1"] = {{"ID_BUS", "usb"}};
    for (bool windows : {true, false}) {
        Recorder r;
        ScanState state;
        ASSERT_TRUE(scan_devices(state, {{0, 1, 0, 0, 0}, false}, f.system(), r.sink(), "/home/u", windows));
        ASSERT_EQ(r.texts.size(), 1u);
        const std::string utf8 = agent_text_share("media-u-盘", "media-u-盘", "/media/u/盘");
        EXPECT_EQ(r.texts[0], windows ? to_gbk(utf8) : utf8);
        EXPECT_NE(r.texts[0].find(windows ? "\xC5\xCC" : "盘"), std::string::npos);
    }
}

TEST(FileRedirScan, MountedUsbIds)
{
    FakeSystem f = fixture();
    f.props["/dev/sdb1"]["ID_VENDOR_ID"] = "0781";
    f.props["/dev/sdb1"]["ID_MODEL_ID"] = "5567";
    auto ids = mounted_usb_ids(f.system());
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], std::make_pair(std::string("0781"), std::string("5567")));
}

} // namespace
