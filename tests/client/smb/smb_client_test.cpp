/* The SMB2 server against the stock smbclient (Samba 4.17, SMB2, guest)
 * through the loopback shim, on temporary trees. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "smb-requests.h"
#include "smb-shim.h"

using namespace tavro::smb;
using tavro::smb::test::remove_tree;
using tavro::smb::test::SmbShim;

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
        std::vector<const char *> argv{"timeout", "60",         "smbclient", service.c_str(), "-p",
                                       port.c_str(), "-N",      "-m",        "SMB2",          "-s",
                                       conf.c_str(), "-c",      commands.c_str(), nullptr};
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

    std::string top_;
    std::unique_ptr<SmbShim> shim_;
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

} // namespace
