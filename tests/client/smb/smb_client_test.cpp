/* The SMB2 server against the stock smbclient (Samba 4.17, SMB2, guest)
 * and a raw client (python3-impacket) through the loopback shim, on
 * temporary trees and on a small filesystem that fills. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "small-fs.h"
#include "smb-requests.h"
#include "smb-shim.h"

using namespace tavro::smb;
using tavro::smb::test::remove_tree;
using tavro::smb::test::SmbShim;
using tavro::test::small_fs;

namespace {

std::string sha256_of(const std::string &path)
{
    gchar *data = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &data, &n, nullptr))
        return "<missing " + path + ">";
    gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(data), n);
    std::string out(sum);
    g_free(sum);
    g_free(data);
    return out;
}

/* Written in place: a 255-byte name leaves no room for a temporary one. */
void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = g_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

bool exists(const std::string &path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

class SmbClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gchar *program = g_find_program_in_path("smbclient");
        g_free(program);
        if (program == nullptr)
            GTEST_SKIP() << "smbclient is not installed (scripts/packages/smb.list)";
    }

    void SetUp() override
    {
        gchar *top = g_dir_make_tmp("tavro-smbclient-XXXXXX", nullptr);
        top_ = top;
        g_free(top);
        for (const char *d : {"/share", "/ro", "/local", "/back"})
            g_mkdir((top_ + d).c_str(), 0755);
        write_bytes(top_ + "/ro/fixed.txt", "fixed");
        write_bytes(top_ + "/secret", "outside the share");
        write_bytes(top_ + "/smb.conf", "[global]\n");
        shim_ = std::make_unique<SmbShim>(
            std::vector<TreeInfo>{{1, "share", top_ + "/share", false}, {2, "ro", top_ + "/ro", true}});
    }

    void TearDown() override
    {
        shim_.reset();
        remove_tree(top_);
    }

    /* smbclient //127.0.0.1/<share> -p <port> -N -m SMB2 -c <commands>;
     * its output (stdout and stderr). */
    std::string smbclient(const std::string &share, const std::string &commands)
    {
        const std::string service = "//127.0.0.1/" + share;
        const std::string port = std::to_string(shim_->port());
        const std::string conf = top_ + "/smb.conf";
        return run({"timeout", "60", "smbclient", service.c_str(), "-p", port.c_str(), "-N", "-m", "SMB2", "-s",
                    conf.c_str(), "-c", commands.c_str()});
    }

    /* The raw client on <share>, one line an operation (see the script). */
    std::string raw(const std::string &share, std::vector<std::string> operations)
    {
        const std::string port = std::to_string(shim_->port());
        std::vector<const char *> argv{"timeout", "60", "/usr/bin/python3", TAVRO_SMB_RAW_CLIENT, port.c_str(),
                                       share.c_str()};
        for (const std::string &op : operations)
            argv.push_back(op.c_str());
        return run(argv);
    }

    std::string run(std::vector<const char *> argv)
    {
        argv.push_back(nullptr);
        gchar *out = nullptr;
        gchar *err = nullptr;
        GError *error = nullptr;
        const std::string cwd = top_ + "/local";
        EXPECT_TRUE(g_spawn_sync(cwd.c_str(), const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                                 nullptr, nullptr, &out, &err, nullptr, &error))
            << (error ? error->message : "");
        std::string text = std::string(out ? out : "") + (err ? err : "");
        g_free(out);
        g_free(err);
        g_clear_error(&error);
        return text;
    }

    /* Reruns the test on a small ext4 (made with mkfs options) shared as
     * "disk"; false in the first run. */
    bool disk_on_small_fs(const std::string &mount, const std::string &wrapper, std::string *disk)
    {
        if (!small_fs()) {
            if (system("/usr/bin/python3 -c 'import impacket' >/dev/null 2>&1") != 0)
                [] { GTEST_SKIP() << "python3-impacket is not installed (scripts/packages/smb.list)"; }();
            else
                tavro::test::rerun_on_small_fs(mount, wrapper);
            return false;
        }
        *disk = std::string(small_fs()) + "/share";
        g_mkdir(disk->c_str(), 0755);
        shim_.reset();
        shim_ = std::make_unique<SmbShim>(std::vector<TreeInfo>{{3, "disk", *disk, false}});
        return true;
    }

    std::string top_;
    std::unique_ptr<SmbShim> shim_;

    friend void allocation_case(SmbClient &test, bool sets_aside);
};

TEST_F(SmbClient, FilesRoundTripByteExact)
{
    const std::string long_name = std::string(251, 'n') + ".bin"; /* 255 bytes */
    struct Case {
        std::string name;
        size_t size;
    } cases[] = {
        {"plain.bin", 3 * 1024 * 1024 + 17}, /* several reads and writes of 1 MiB */
        {"with space.txt", 1000},
        {"中文名字.txt", 5000},
        {long_name, 70000},
        {"empty", 0},
    };
    GRand *rand = g_rand_new_with_seed(33);
    std::string put_cmds, get_cmds;
    for (const Case &c : cases) {
        std::string bytes(c.size, '\0');
        for (char &b : bytes)
            b = static_cast<char>(g_rand_int_range(rand, 0, 256));
        write_bytes(top_ + "/local/" + c.name, bytes);
        put_cmds += "put \"" + c.name + "\" \"" + c.name + "\"; ";
        get_cmds += "get \"" + c.name + "\" \"../back/" + c.name + "\"; ";
    }
    g_rand_free(rand);
    std::string out = smbclient("share", put_cmds + get_cmds + "ls");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(sha256_of(top_ + "/share/" + c.name), sha256_of(top_ + "/local/" + c.name));
        EXPECT_EQ(sha256_of(top_ + "/back/" + c.name), sha256_of(top_ + "/local/" + c.name));
        EXPECT_NE(out.find(c.name), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("NT_STATUS"), std::string::npos) << out;
}

TEST_F(SmbClient, DirectoriesRenameAndDelete)
{
    write_bytes(top_ + "/local/f.txt", "moving file");
    std::string out = smbclient("share", "mkdir a; mkdir \"a\\b c\"; put f.txt \"a\\b c\\f.txt\"; "
                                         "rename \"a\\b c\\f.txt\" \"a\\g.txt\"; rmdir a; ls a\\*");
    EXPECT_NE(out.find("NT_STATUS_DIRECTORY_NOT_EMPTY"), std::string::npos) << out;
    EXPECT_NE(out.find("g.txt"), std::string::npos) << out;
    EXPECT_EQ(sha256_of(top_ + "/share/a/g.txt"), sha256_of(top_ + "/local/f.txt"));
    EXPECT_FALSE(exists(top_ + "/share/a/b c/f.txt"));

    out = smbclient("share", "del a\\g.txt; rmdir \"a\\b c\"; rmdir a");
    EXPECT_EQ(out.find("NT_STATUS"), std::string::npos) << out;
    EXPECT_FALSE(exists(top_ + "/share/a"));
}

TEST_F(SmbClient, ReadOnlyTreeRefusesWrites)
{
    write_bytes(top_ + "/local/x.txt", "x");
    /* smbclient goes on after a failed command: four refusals, one get. */
    std::string out = smbclient("ro", "put x.txt y.txt; mkdir d; del fixed.txt; rename fixed.txt other.txt; "
                                      "get fixed.txt ../back/fixed.txt");
    size_t refusals = 0;
    for (size_t at = out.find("NT_STATUS_ACCESS_DENIED"); at != std::string::npos;
         at = out.find("NT_STATUS_ACCESS_DENIED", at + 1))
        refusals++;
    EXPECT_EQ(refusals, 4u) << out;
    EXPECT_EQ(sha256_of(top_ + "/back/fixed.txt"), sha256_of(top_ + "/ro/fixed.txt")) << out;
    EXPECT_FALSE(exists(top_ + "/ro/y.txt"));
    EXPECT_FALSE(exists(top_ + "/ro/d"));
    EXPECT_FALSE(exists(top_ + "/ro/other.txt"));
    EXPECT_TRUE(exists(top_ + "/ro/fixed.txt"));
}

TEST_F(SmbClient, NamesCannotLeaveTheShare)
{
    ASSERT_EQ(symlink(top_.c_str(), (top_ + "/share/up").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/secret").c_str(), (top_ + "/share/link").c_str()), 0);
    std::string out = smbclient("share", "get up\\secret ../back/s1; get link ../back/s2; get ..\\secret ../back/s3; "
                                         "ls up\\*");
    EXPECT_FALSE(exists(top_ + "/back/s1")) << out;
    EXPECT_FALSE(exists(top_ + "/back/s2")) << out;
    EXPECT_FALSE(exists(top_ + "/back/s3")) << out;
    EXPECT_EQ(out.find("smb.conf"), std::string::npos) << out;
    write_bytes(top_ + "/local/w.txt", "w");
    out = smbclient("share", "put w.txt up\\w.txt; put w.txt ..\\w.txt");
    EXPECT_FALSE(exists(top_ + "/w.txt")) << out;
}

/* Home shared writable: its hidden entries are neither listed nor served
 * by name; the visible ones are. */
TEST_F(SmbClient, HiddenEntriesOfAHomeShareAreNotThere)
{
    const std::string home = top_ + "/share";
    shim_.reset();
    shim_ = std::make_unique<SmbShim>(std::vector<TreeInfo>{{1, "Home", home, false}}, 0, 2000, home);
    g_mkdir((home + "/.ssh").c_str(), 0700);
    write_bytes(home + "/.ssh/id_rsa", "private key");
    write_bytes(home + "/.bashrc", "rc");
    write_bytes(home + "/visible.txt", "visible");
    write_bytes(top_ + "/local/evil", "evil");
    std::string out = smbclient("Home", "get .ssh\\id_rsa ../back/key; put evil .bashrc; mkdir .config; "
                                        "put evil .config\\autostart; ls; get visible.txt ../back/v");
    for (const char *refusal : {"NT_STATUS_OBJECT_PATH_NOT_FOUND opening remote file \\.ssh\\id_rsa",
                                "NT_STATUS_OBJECT_NAME_NOT_FOUND opening remote file \\.bashrc",
                                "NT_STATUS_OBJECT_NAME_NOT_FOUND making remote directory \\.config",
                                "NT_STATUS_OBJECT_PATH_NOT_FOUND opening remote file \\.config\\autostart"})
        EXPECT_NE(out.find(refusal), std::string::npos) << refusal << "\n" << out;
    EXPECT_FALSE(exists(top_ + "/back/key")) << out;
    EXPECT_FALSE(exists(home + "/.config")) << out;
    EXPECT_EQ(out.find(".ssh "), std::string::npos) << out; /* not listed */
    EXPECT_EQ(sha256_of(top_ + "/back/v"), sha256_of(home + "/visible.txt")) << out;
    gchar *rc = nullptr;
    ASSERT_TRUE(g_file_get_contents((home + "/.bashrc").c_str(), &rc, nullptr, nullptr));
    EXPECT_STREQ(rc, "rc");
    g_free(rc);
}

/* put onto a link whose target is gone (relative or absolute), and a FIFO
 * beside it: nothing appears outside, the FIFO is refused, and the
 * session goes on to the next command. */
TEST_F(SmbClient, DanglingLinksAndFifosInTheShare)
{
    ASSERT_EQ(symlink("../made-rel", (top_ + "/share/dangling").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/made-abs").c_str(), (top_ + "/share/dangling-abs").c_str()), 0);
    ASSERT_EQ(mkfifo((top_ + "/share/fifo").c_str(), 0600), 0);
    write_bytes(top_ + "/local/x", "guest bytes");
    std::string out = smbclient("share", "put x dangling; put x dangling-abs; get fifo ../back/f; put x fifo; "
                                         "put x after");
    EXPECT_FALSE(exists(top_ + "/made-rel")) << out;
    EXPECT_FALSE(exists(top_ + "/made-abs")) << out;
    EXPECT_FALSE(exists(top_ + "/back/f")) << out;
    EXPECT_NE(out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << out;
    EXPECT_EQ(sha256_of(top_ + "/share/after"), sha256_of(top_ + "/local/x")) << out;
}

guint64 free_bytes_of(const std::string &dir)
{
    struct statvfs fs;
    return statvfs(dir.c_str(), &fs) == 0 ? static_cast<guint64>(fs.f_bavail) * fs.f_frsize : 0;
}

void sync_fs(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(syncfs(fd), 0);
    close(fd);
}

std::string read_all(const std::string &path)
{
    gchar *data = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &data, &n, nullptr))
        return "<missing " + path + ">";
    std::string out(data, n);
    g_free(data);
    return out;
}

/* A share on a small ext4 that fills, with root's usual reserve out of
 * reach (another owner of it, and no CAP_SYS_RESOURCE): what smbclient and
 * the raw client are told about the room and about writes that run out of
 * it is what the disk holds. */
TEST_F(SmbClient, AFullDiskIsToldAsItIs)
{
    std::string disk;
    if (!disk_on_small_fs(tavro::test::ext4_mount("24M", "-b 4096 -m 8", "-u 65534 -g 65534"),
                          "setpriv --bounding-set -sys_resource", &disk))
        return;
    const guint64 block = 4096;

    /* The room shown is what the user may fill, the reserve left out. */
    const std::string du = smbclient("disk", "du");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(du, m, std::regex("([0-9]+) blocks of size ([0-9]+)\\. ([0-9]+) blocks available")))
        << du;
    const guint64 shown = std::stoull(m[3]) * std::stoull(m[2]);
    EXPECT_EQ(shown, free_bytes_of(disk)) << du;
    std::string fs = raw("disk", {"fsinfo"});
    ASSERT_TRUE(std::regex_search(fs, m, std::regex("fsinfo 0x0 [0-9]+ ([0-9]+) ([0-9]+) ([0-9]+)"))) << fs;
    EXPECT_EQ(std::stoull(m[1]) * std::stoull(m[3]), shown) << fs;

    /* An allocation larger than the room is refused and takes nothing. */
    fs = raw("disk", {"allocate room.bin " + std::to_string(2 * shown)});
    EXPECT_EQ(fs, "allocate 0xc000007f\n");
    EXPECT_EQ(free_bytes_of(disk), shown);

    /* A copy larger than the room: smbclient hears the disk is full. Its
     * writes are in flight together: one refused leaves a hole where it
     * would have gone, one answered as written holds the copy's bytes; what
     * landed is the room that was shown. */
    std::string bytes(shown + 4 * 1024 * 1024, '\0');
    GRand *rand = g_rand_new_with_seed(108);
    for (char &b : bytes)
        b = static_cast<char>(g_rand_int_range(rand, 1, 256));
    g_rand_free(rand);
    write_bytes(top_ + "/local/big.bin", bytes);
    std::string out = smbclient("disk", "put big.bin big.bin");
    EXPECT_NE(out.find("NT_STATUS_DISK_FULL"), std::string::npos) << out;
    /* smbclient's writes in flight when the first refusal came are still
     * handled after it has given up: the raw client's requests queue
     * behind them. What they did not take the raw client can still write,
     * and no more, once the filesystem has settled its accounts (ext4 holds
     * room for data not yet on the disk). */
    out = raw("disk", {"fsinfo"});
    sync_fs(disk);
    out = raw("disk", {"fill rest.bin 0 65536 69 4096"});
    guint64 rest = 0;
    const std::regex written("write 0x0 ([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), written), stop; it != stop; ++it)
        rest += std::stoull((*it)[1]);
    std::string got = read_all(disk + "/big.bin");
    ASSERT_LE(got.size(), bytes.size());
    size_t wrong = 0, data = 0;
    for (size_t i = 0; i < got.size(); i++) {
        data += got[i] != 0;
        wrong += got[i] != 0 && got[i] != bytes[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_NE(out.find("write 0xc000007f 0"), std::string::npos) << out;
    EXPECT_LE(data + rest, shown);
    EXPECT_GE(data + rest + block, shown) << "shown " << shown << ", written " << data << " + " << rest;
    EXPECT_LT(free_bytes_of(disk), block);
    out = smbclient("disk", "del rest.bin");
    out = smbclient("disk", "del big.bin");
    EXPECT_EQ(free_bytes_of(disk), shown) << out;

    /* The raw client: a write over the end of a file with less room than
     * it needs counts the bytes that landed; one with no room at all gets
     * STATUS_DISK_FULL and changes nothing. */
    const guint64 half_mib = 512 * 1024;
    out = raw("disk", {"write a.bin 0 524288 65"});
    ASSERT_EQ(out, "write 0x0 524288\n");
    {
        const std::string filler = disk + "/../filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string fill(free_bytes_of(disk) - half_mib / 2, 'x');
        ASSERT_EQ(write(fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        close(fd);
    }
    const guint64 left = free_bytes_of(disk);
    EXPECT_NEAR(static_cast<double>(left), static_cast<double>(half_mib / 2), static_cast<double>(4 * block));
    out = raw("disk", {"write a.bin 0 1048576 66"});
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^write 0x0 ([0-9]+)\n$"))) << out;
    const guint64 count = std::stoull(m[1]);
    EXPECT_GE(count, half_mib) << out;
    EXPECT_LE(count, half_mib + left) << out;
    std::string expected(count, 'B');
    EXPECT_EQ(read_all(disk + "/a.bin"), expected) << out;
    /* Writes after it, each where the last one ended, until the room is
     * gone: those answered as written read back, the refused one changed
     * nothing, and no allocation is granted then. */
    out = raw("disk", {"fill a.bin " + std::to_string(count) + " 65536 67 64",
                       "allocate a.bin " + std::to_string(4 * half_mib)});
    std::istringstream lines(out);
    std::string line;
    bool refused = false;
    while (std::getline(lines, line) && line.rfind("write ", 0) == 0) {
        ASSERT_FALSE(refused) << out;
        ASSERT_TRUE(std::regex_match(line, m, std::regex("write 0x([0-9a-f]+) ([0-9]+)"))) << out;
        refused = m[1] == "c000007f";
        ASSERT_TRUE(refused || m[1] == "0") << out;
        expected += std::string(std::stoull(m[2]), 'C');
    }
    EXPECT_TRUE(refused) << out;
    EXPECT_EQ(line, "allocate 0xc000007f") << out;
    EXPECT_EQ(read_all(disk + "/a.bin"), expected) << out;

    /* Room made again, the next copy lands whole. */
    g_unlink((disk + "/../filler").c_str());
    write_bytes(top_ + "/local/half.bin", bytes.substr(0, shown / 2));
    out = smbclient("disk", "del a.bin; put half.bin half.bin");
    EXPECT_EQ(out.find("NT_STATUS"), std::string::npos) << out;
    EXPECT_EQ(sha256_of(disk + "/half.bin"), sha256_of(top_ + "/local/half.bin"));
}

/* An allocation of room that is free is granted and holds its room while
 * the file is open (where the filesystem can set room aside: ext4; where it
 * cannot, ext4 without extents, it is granted all the same and holds
 * nothing); one of more than is free is refused. What was
 * set aside and not filled goes back at the close. */
void allocation_case(SmbClient &test, bool sets_aside);

TEST_F(SmbClient, AnAllocationHoldsItsRoomWhileTheFileIsOpen)
{
    allocation_case(*this, true);
}

TEST_F(SmbClient, AllocationWhereTheFilesystemCannotSetRoomAside)
{
    allocation_case(*this, false);
}

void allocation_case(SmbClient &test, bool sets_aside)
{
    std::string disk;
    if (!test.disk_on_small_fs(tavro::test::ext4_mount("64M", sets_aside ? "-m 0" : "-m 0 -O ^extent,^64bit"),
                               std::string(), &disk))
        return;
    const guint64 mib = 1 << 20;
    const guint64 room = free_bytes_of(disk);
    ASSERT_GT(room, 8 * mib);
    const guint64 fits = room - 4 * mib;
    const std::string out = test.raw("disk", {"hold a.bin " + std::to_string(fits),
                                              "allocate b.bin " + std::to_string(room + mib)});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("allocate 0x0\nfsinfo 0x0 [0-9]+ ([0-9]+) [0-9]+ ([0-9]+)\n"
                                            "allocate 0xc000007f\n")))
        << out;
    const double held = static_cast<double>(std::stoull(m[1]) * std::stoull(m[2]));
    EXPECT_NEAR(held, static_cast<double>(sets_aside ? room - fits : room), static_cast<double>(mib)) << out;
    EXPECT_NEAR(static_cast<double>(free_bytes_of(disk)), static_cast<double>(room), static_cast<double>(mib / 4))
        << "not given back";
}

} // namespace
