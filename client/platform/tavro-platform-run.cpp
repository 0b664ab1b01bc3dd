/* System commands of the queries: argv, no shell, and a time limit, so
 * that a tool that hangs (ps on a stuck /proc entry, lpstat waiting for
 * its scheduler) cannot stall the thread that asked. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavro-platform-internal.h"

static gint64 now_ms(void)
{
    return g_get_monotonic_time() / 1000;
}

/* Reads the child's output until it closes it; false at the deadline. */
static bool read_output(int fd, gint64 deadline, std::string &out)
{
    char buffer[4096];
    for (;;) {
        gint64 left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, (int)MIN(left, (gint64)G_MAXINT));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        out.append(buffer, (size_t)n);
    }
}

/* Waits for the child's exit; false at the deadline. The wait is on a
 * process descriptor that becomes readable when the child ends; a kernel
 * without them gets a look every millisecond. */
static bool wait_exit(GPid pid, gint64 deadline, int *wait_status)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    bool exited = false;
    for (;;) {
        pid_t done = waitpid(pid, wait_status, WNOHANG);
        if (done == pid) {
            exited = true;
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        gint64 left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd ended = {pidfd, POLLIN, 0};
        if (pidfd >= 0)
            poll(&ended, 1, (int)MIN(left, (gint64)G_MAXINT));
        else
            poll(nullptr, 0, 1);
    }
    if (pidfd >= 0)
        close(pidfd);
    return exited;
}

TavroCommandResult tavro_platform_run(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &extra_env, int time_limit_ms)
{
    TavroCommandResult result;
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    char **envp = nullptr;
    if (!extra_env.empty()) {
        envp = g_get_environ();
        for (const std::string &entry : extra_env) {
            size_t equals = entry.find('=');
            if (equals != std::string::npos)
                envp = g_environ_setenv(envp, entry.substr(0, equals).c_str(),
                                        entry.c_str() + equals + 1, TRUE);
        }
    }
    const char *name = argv.empty() ? "" : argv[0].c_str();
    GPid pid = 0;
    int out_fd = -1;
    GError *error = nullptr;
    gboolean started = g_spawn_async_with_pipes(
        nullptr, args.data(), envp,
        (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL |
                      G_SPAWN_STDIN_FROM_DEV_NULL),
        nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error);
    g_strfreev(envp);
    if (!started) {
        g_debug("run %s: %s", name, error->message);
        g_error_free(error);
        return result;
    }

    gint64 deadline = now_ms() + time_limit_ms;
    int wait_status = 0;
    bool finished = read_output(out_fd, deadline, result.out) &&
                    wait_exit(pid, deadline, &wait_status);
    close(out_fd);
    if (!finished) {
        g_warning("run %s: no answer within %d ms, stopped", name, time_limit_ms);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
        result.out.clear();
        return result;
    }
    g_spawn_close_pid(pid);
    if (WIFEXITED(wait_status)) {
        result.ran = true;
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}
