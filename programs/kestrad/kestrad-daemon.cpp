/*
 * Puts the process in the background, checks that a folder belongs to the user, and keeps there
 * the lock and the key file that gives the daemon's pid and port. Both file paths pass the same
 * folder check, whose textual reason becomes the GError message. The lock lives as long as its
 * open descriptor, so the caller must keep what the acquire call returns and hand it to the
 * release call at the end.
 */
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

// Call this before a thread starts or text waits in a stdio buffer: only the calling thread lives
// on in the child, and unflushed text is copied into both processes.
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

G_DEFINE_QUARK(kestrad-error-quark, kestrad_error)

namespace {

/* Why dir is not a folder of the user's own that nobody else can write
 * into; NULL when it is. */
char *not_own_folder(const char *dir)
{
    if (dir == nullptr || !g_path_is_absolute(dir))
        return g_strdup_printf("\"%s\" is not an absolute path", dir ? dir : "");
    struct stat st;
    // lstat() does not follow a link in the last path component, so a link to a folder fails the
    // directory test below.
    if (lstat(dir, &st) != 0)
        return g_strdup_printf("%s: %s", dir, g_strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return g_strdup_printf("%s is not a folder", dir);
    if (st.st_uid != geteuid())
        return g_strdup_printf("%s belongs to uid %u, not to uid %u", dir, (unsigned)st.st_uid,
                               (unsigned)geteuid());
    // Mode 0755 passes; 0775 is refused, and so is 1777, since the sticky bit does not make up for
    // the write bits.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return g_strdup_printf("%s can be written by others (mode %04o)", dir,
                               (unsigned)(st.st_mode & 07777));
    return nullptr;
}

} // namespace

char *kestrad_own_folder_file(const char *dir, const char *name, gboolean make, GError **error)
{
    // The result is not needed: if the folder could not be made, the check below reports why it
    // cannot be used. Mode 0700 applies only to folders made here, so an existing one is still
    // judged by its own mode. A relative path is kept out, or folders would appear under the
    // current directory.
    if (make && dir != nullptr && g_path_is_absolute(dir))
        g_mkdir_with_parents(dir, 0700);
    g_autofree char *why = not_own_folder(dir);
    if (why != nullptr) {
        g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_NO_OWN_FOLDER, "%s", why);
        return nullptr;
    }
    return g_build_filename(dir, name, nullptr);
}

char *kestrad_lock_file_path(GError **error)
{
    // The first refusal is held back, because the second folder may still do and *error must then
    // stay unset. If both fail, the two reasons are joined in one message.
    g_autoptr(GError) runtime_error = nullptr;
    char *path =
        kestrad_own_folder_file(g_get_user_runtime_dir(), KESTRAD_LOCK_FILE, FALSE, &runtime_error);
    if (path != nullptr)
        return path;
    g_autoptr(GError) config_error = nullptr;
    path = kestrad_own_folder_file(g_get_user_config_dir(), KESTRAD_LOCK_FILE, TRUE, &config_error);
    if (path == nullptr)
        g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_NO_OWN_FOLDER,
                    "no folder of the user's own for the lock file: %s; %s", runtime_error->message,
                    config_error->message);
    return path;
}

int kestrad_lock_acquire(const char *path, GError **error)
{
    // This sets an error of its own, so a caller whose error already explains the NULL path must
    // not pass that same error here.
    if (path == nullptr) {
        g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_NO_OWN_FOLDER,
                    "no folder of the user's own for the lock file");
        return -1;
    }
    // O_CLOEXEC keeps the descriptor out of executed programs, which would otherwise hold the lock
    // after the daemon ends. The content does not matter, so nothing is truncated or written.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is saved first, since the calls that build the message may change it.
        const int e = errno;
        /* A link, a folder or a file the user may not write are not its own
         * regular file; anything else is the system's refusal. */
        const bool foreign = e == ELOOP || e == EISDIR || e == EACCES;
        g_set_error(error, KESTRAD_ERROR, foreign ? KESTRAD_ERROR_NOT_OWN_FILE : KESTRAD_ERROR_FAILED,
                    "the lock file %s cannot be opened: %s", path,
                    e == ELOOP ? "it is a symbolic link" : g_strerror(e));
        return -1;
    }
    struct stat st;
    // The checks use the descriptor, not the path, so they describe the very file that gets locked
    // even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_NOT_OWN_FILE, "the lock file %s is not a regular file",
                    path);
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_NOT_OWN_FILE,
                    "the lock file %s belongs to uid %u, not to uid %u", path, (unsigned)st.st_uid,
                    (unsigned)geteuid());
        close(fd);
        return -1;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for the other daemon to end.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_HELD, "another kestrad holds the lock file %s",
                        path);
        else
            g_set_error(error, KESTRAD_ERROR, KESTRAD_ERROR_FAILED, "the lock file %s cannot be locked: %s",
                        path, g_strerror(e));
        close(fd);
        return -1;
    }
    return fd;
}

// The file stays on disk. If it were removed, one process could hold a lock on the old file while
// another locks a new file of the same name.
void kestrad_lock_release(int fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
}

int kestrad_probe_port(int first, int last)
{
    // One socket serves the whole range: a failed bind leaves it unbound for the next try, and the
    // first success ends the loop.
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
    // Closing gives the port up again so that the server can bind it; the result is a hint, not a
    // reservation.
    close(sock);
    return port;
}

char *kestrad_key_file_path(GError **error)
{
    return kestrad_own_folder_file(g_get_user_config_dir(), KESTRAD_KEY_FILE, TRUE, error);
}

// The key file starts empty, so keys from an earlier file are not carried over. The result is one
// group, [info], with pid and port.
gboolean kestrad_write_key_file(const char *path, int pid, int port, GError **error)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    g_key_file_set_integer(key_file, "info", "pid", pid);
    g_key_file_set_integer(key_file, "info", "port", port);
    return g_key_file_save_to_file(key_file, path, error);
}
