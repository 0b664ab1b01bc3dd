/*
 * Checks the daemon's lock, own-folder path, port probe and key file against real files and
 * sockets, with no fakes. The file tests work in a temporary folder that goes away at the end of
 * the test. Lock refusals are mostly read through one helper that turns the outcome into a single
 * number, so taken and refused locks compare alike. The checks on another user's files depend on
 * running as root, since giving a file away needs that right.
 */
#include "kestrad-daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Owns both the folder and the path string. file() only joins names and creates nothing, so each
// test decides whether an entry exists, and as what.
struct TempDir {
    char *path = g_dir_make_tmp("kestrad-test-XXXXXX", nullptr);
    ~TempDir()
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", path);
        (void)!system(cmd);
        g_free(path);
    }
    std::string file(const char *name) const { return std::string(path) + "/" + name; }
};

/* The code of the refusal of a lock, or -1 when it was taken (and is
 * released again). */
int lock_refusal(const std::string &path)
{
    GError *error = nullptr;
    int fd = kestrad_lock_acquire(path.c_str(), &error);
    if (fd >= 0) {
        kestrad_lock_release(fd);
        return -1;
    }
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns int.
    EXPECT_NE(error, nullptr);
    // An error of another domain, or none at all, gives -2, so that its number is not mistaken for
    // a KESTRAD_ERROR code.
    int code = error && error->domain == KESTRAD_ERROR ? error->code : -2;
    g_clear_error(&error);
    return code;
}

TEST(KestradLock, OnlyOneHolder)
{
    TempDir dir;
    std::string lock = dir.file("lock");
    int first = kestrad_lock_acquire(lock.c_str(), nullptr);
    ASSERT_GE(first, 0);
    // The second attempt comes from the same process, so the lock has to conflict between two
    // acquisitions of one process; a classic fcntl record lock would not.
    EXPECT_EQ(lock_refusal(lock), KESTRAD_ERROR_HELD);
    kestrad_lock_release(first);
    EXPECT_EQ(lock_refusal(lock), -1);
}

TEST(KestradLock, NeverFollowsASymbolicLink)
{
    TempDir dir;
    std::string target = dir.file("target");
    std::string link = dir.file("lock");
    // The target is never created, so the link dangles. An open with O_CREAT that followed it
    // would create the target, which the last check would notice.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lock_refusal(link), KESTRAD_ERROR_NOT_OWN_FILE);
    EXPECT_FALSE(g_file_test(target.c_str(), G_FILE_TEST_EXISTS));
}

/* A lock file that is not the user's own regular file is not taken (a
 * directory, a pipe; as root also a file of another user). */
TEST(KestradLock, TakesOnlyARegularFileOfItsOwn)
{
    TempDir dir;
    std::string pipe = dir.file("pipe"), directory = dir.file("dir"), other = dir.file("other");
    // Opening one end of a pipe can block while nobody holds the other, so the refusal must also
    // come back without waiting.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    EXPECT_EQ(lock_refusal(pipe), KESTRAD_ERROR_NOT_OWN_FILE);
    EXPECT_EQ(lock_refusal(directory), KESTRAD_ERROR_NOT_OWN_FILE);
    EXPECT_EQ(lock_refusal(""), KESTRAD_ERROR_FAILED);
    GError *error = nullptr;
    // Null is what kestrad_own_folder_file returns on a refusal. It has a code of its own, apart
    // from the empty path, which gives KESTRAD_ERROR_FAILED.
    EXPECT_EQ(kestrad_lock_acquire(nullptr, &error), -1);
    EXPECT_TRUE(g_error_matches(error, KESTRAD_ERROR, KESTRAD_ERROR_NO_OWN_FOLDER));
    g_clear_error(&error);
    // Root can open this file whatever its mode, so the refusal has to come from a look at its
    // owner.
    if (geteuid() == 0) {
        int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
        EXPECT_EQ(lock_refusal(other), KESTRAD_ERROR_NOT_OWN_FILE);
    }
}

/* The lock and the key file go only into a folder of the user's own that
 * nobody else can write into; a missing one is made (0700) when asked. */
TEST(KestradOwnFolder, OnlyAFolderOfTheUsersOwn)
{
    TempDir dir;
    // Two levels of missing are absent, the folder and its parent, so making it takes more than
    // one mkdir.
    const std::string own = dir.file("own"), open_to_all = dir.file("open"), group = dir.file("group"),
                      link = dir.file("link"), plain = dir.file("plain"), foreign = dir.file("foreign"),
                      missing = dir.file("missing/config");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    // chmod sets the mode exactly, while mkdir's mode is cut by the umask: with 022, a mkdir with
    // 0770 would give 0750 and the group row would test nothing.
    ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
    ASSERT_EQ(chmod(group.c_str(), 0770), 0);
    // The link leads to a folder that is taken under its own name, so only the link itself can be
    // the reason for the refusal.
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    ASSERT_TRUE(g_file_set_contents(plain.c_str(), "", 0, nullptr));
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    // Without root the folder stays the user's own with 0755. Others can read but not write it, so
    // its row then expects it to be taken.
    const bool root = geteuid() == 0;
    if (root)
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);

    struct Row {
        const char *name;
        std::string dir;
        gboolean make;
        bool taken;
    };
    const Row rows[] = {
        {"its own, 0700", own, FALSE, true},
        {"missing, made", missing, TRUE, true},
        {"missing, not made", dir.file("absent"), FALSE, false},
        {"writable by all", open_to_all, TRUE, false},
        {"writable by the group", group, TRUE, false},
        {"a link to its own", link, TRUE, false},
        {"a plain file", plain, TRUE, false},
        {"a relative path", "config", TRUE, false},
        {"another user's", foreign, TRUE, !root},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        GError *error = nullptr;
        // Declared inside the loop, so each row's path is freed before the next row; error
        // likewise starts as null for each call.
        g_autofree char *path = kestrad_own_folder_file(row.dir.c_str(), "kestrad.conf", row.make, &error);
        EXPECT_EQ(path != nullptr, row.taken) << (error ? error->message : "");
        if (row.taken) {
            EXPECT_EQ(std::string(path ? path : ""), row.dir + "/kestrad.conf");
        } else {
            EXPECT_TRUE(g_error_matches(error, KESTRAD_ERROR, KESTRAD_ERROR_NO_OWN_FOLDER));
        }
        g_clear_error(&error);
    }
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    // The mask drops the file type bits, so a folder's 040700 compares as 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (root) {
        GError *error = nullptr;
        // The call is refused and gives null, which g_free accepts; only the error's text matters
        // here.
        g_free(kestrad_own_folder_file(foreign.c_str(), "kestrad.conf", TRUE, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(strstr(error->message, "belongs to uid 65534"), nullptr) << error->message;
        g_clear_error(&error);
    }
}

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket never listens, as being bound is enough to make the port busy. The caller closes it.
int bind_any_port(int *port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return sock;
}

TEST(KestradPortProbe, SkipsBusyPortsAndGivesZeroWhenAllAreBusy)
{
    int port = 0;
    int busy = bind_any_port(&port);
    ASSERT_GT(port, 0);
    EXPECT_EQ(kestrad_probe_port(port, port), 0);
    // A socket that never had a connection leaves no TIME_WAIT behind, so the same one-port range
    // is free again at once.
    close(busy);
    EXPECT_EQ(kestrad_probe_port(port, port), port);
}

TEST(KestradKeyFile, HoldsPidAndPortInGroupInfo)
{
    TempDir dir;
    std::string path = dir.file("kestrad.conf");
    ASSERT_TRUE(kestrad_write_key_file(path.c_str(), 1234, 7680, nullptr));
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE, nullptr));
    EXPECT_EQ(g_key_file_get_integer(key_file, "info", "pid", nullptr), 1234);
    EXPECT_EQ(g_key_file_get_integer(key_file, "info", "port", nullptr), 7680);

    GError *error = nullptr;
    // The writer does not make the missing parent folder; it fails and sets the error.
    EXPECT_FALSE(kestrad_write_key_file(dir.file("missing/kestrad.conf").c_str(), 1, 2, &error));
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
}

} // namespace
