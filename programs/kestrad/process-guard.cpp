/*
 * Ties a pid to a pidfd once, at registration, and later signals through that descriptor alone.
 * Opening takes the pidfd first, then reads the users from /proc, then probes the pidfd with
 * signal 0; this order is what ties the users read to the process held. A pid that cannot be
 * watched yields true with handle -1, a process of another user yields false.
 */
#include "process-guard.h"

#include <libwebsockets.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

static int sys_pidfd_open(pid_t pid)
{
    // The kernel opens a pidfd close-on-exec, so programs started later do not inherit it.
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

static int sys_pidfd_send_signal(int pidfd, int sig)
{
    return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

bool kestrad_process_uids(gint32 pid, uid_t *real, uid_t *effective)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/status", pid);
    g_autofree char *status = nullptr;
    if (!g_file_get_contents(path, &status, nullptr, nullptr))
        return false;
    for (char *line = status; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        unsigned long r, e;
        // The line lists real, effective, saved and filesystem user in that order: 1000, 0, 0, 0
        // gives real 1000 and effective 0.
        if (sscanf(line, "Uid:\t%lu\t%lu", &r, &e) == 2) {
            *real = (uid_t)r;
            *effective = (uid_t)e;
            return true;
        }
        line = next;
    }
    return false;
}

PidfdGuard::PidfdGuard(uid_t owner) : owner_(owner) {}

PidfdGuard::PidfdGuard() : owner_(getuid()) {}

bool PidfdGuard::open(gint32 pid, int *handle)
{
    *handle = -1;
    if (pid <= 0)
        return true; /* kept in the table, never signalled */

    int fd = sys_pidfd_open(pid);
    if (fd < 0) {
        /* No such process (or no pidfd here): the entry stays, but nothing
         * will ever be signalled for it. */
        lwsl_warn("kestrad cannot watch process: pid=%d, %s\n", pid, strerror(errno));
        return true;
    }
    uid_t real = 0, effective = 0;
    bool known = kestrad_process_uids(pid, &real, &effective);
    /* The status read above belongs to the process of the pidfd only when
     * that process is still alive now. */
    bool alive = sys_pidfd_send_signal(fd, 0) == 0;
    if (!known || !alive) {
        close(fd);
        lwsl_warn("kestrad cannot watch process: pid=%d, it is gone\n", pid);
        return true;
    }
    // Both must match: a set-user-ID root program started by the owner has the owner's real user
    // but effective 0, and is refused.
    if (real != owner_ || effective != owner_) {
        close(fd);
        lwsl_warn("kestrad refuse process of another user: pid=%d, uid=%u\n", pid, (unsigned)real);
        return false;
    }
    *handle = fd;
    return true;
}

void PidfdGuard::kill(const watch_entry &entry)
{
    if (entry.pidfd < 0)
        return;
    // ESRCH means the process ended by itself before the kill, which is no failure.
    if (sys_pidfd_send_signal(entry.pidfd, SIGKILL) != 0 && errno != ESRCH)
        lwsl_warn("kestrad kill failed: pid=%d, %s\n", entry.pid, strerror(errno));
}
