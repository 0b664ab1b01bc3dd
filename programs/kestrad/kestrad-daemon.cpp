#include "kestrad-daemon.h"

#include "tavro-platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void kestrad_daemonize()
{
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "fork: %s", strerror(errno));
        exit(255);
    }
    if (pid > 0)
        exit(0);
    tavro_platform_detach_session();
}

namespace {

/* A directory of the user's own that nobody else can write into. */
bool own_directory(const char *dir)
{
    struct stat st;
    return dir != nullptr && g_path_is_absolute(dir) && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

char *kestrad_lock_file_path()
{
    const char *runtime = g_get_user_runtime_dir();
    if (own_directory(runtime))
        return g_build_filename(runtime, KESTRAD_LOCK_FILE, nullptr);
    const char *config = g_get_user_config_dir();
    if (config != nullptr)
        g_mkdir_with_parents(config, 0700);
    if (own_directory(config))
        return g_build_filename(config, KESTRAD_LOCK_FILE, nullptr);
    return nullptr;
}

int kestrad_lock_acquire(const char *path)
{
    if (path == nullptr)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void kestrad_lock_release(int fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
}

int kestrad_probe_port(int first, int last)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return 0;
    int port = 0;
    for (int p = first; p <= last; p++) {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons((uint16_t)p);
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
            port = p;
            break;
        }
    }
    close(sock);
    return port;
}

char *kestrad_key_file_path()
{
    return g_build_filename(g_get_user_config_dir(), KESTRAD_KEY_FILE, nullptr);
}

gboolean kestrad_write_key_file(const char *path, int pid, int port, GError **error)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_key_file_set_integer(key_file, "info", "pid", pid);
    g_key_file_set_integer(key_file, "info", "port", port);
    return g_key_file_save_to_file(key_file, path, error);
}
