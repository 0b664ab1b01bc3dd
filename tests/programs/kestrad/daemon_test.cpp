#include "kestrad-daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

TEST(KestradLock, OnlyOneHolder)
{
    TempDir dir;
    std::string lock = dir.file("lock");
    int first = kestrad_lock_acquire(lock.c_str());
    ASSERT_GE(first, 0);
    EXPECT_EQ(kestrad_lock_acquire(lock.c_str()), -1);
    kestrad_lock_release(first);
    int again = kestrad_lock_acquire(lock.c_str());
    EXPECT_GE(again, 0);
    kestrad_lock_release(again);
}

TEST(KestradLock, NeverFollowsASymbolicLink)
{
    TempDir dir;
    std::string target = dir.file("target");
    std::string link = dir.file("lock");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(kestrad_lock_acquire(link.c_str()), -1);
    EXPECT_FALSE(g_file_test(target.c_str(), G_FILE_TEST_EXISTS));
}

/* A lock file that is not the user's own regular file is not taken (a
 * directory, a pipe; as root also a file of another user). */
TEST(KestradLock, TakesOnlyARegularFileOfItsOwn)
{
    TempDir dir;
    std::string pipe = dir.file("pipe"), directory = dir.file("dir"), other = dir.file("other");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    EXPECT_EQ(kestrad_lock_acquire(pipe.c_str()), -1);
    EXPECT_EQ(kestrad_lock_acquire(directory.c_str()), -1);
    if (geteuid() == 0) {
        int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
        EXPECT_EQ(kestrad_lock_acquire(other.c_str()), -1);
    }
}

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
    EXPECT_FALSE(kestrad_write_key_file(dir.file("missing/kestrad.conf").c_str(), 1, 2, &error));
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
}

} // namespace
