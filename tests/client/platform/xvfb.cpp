/*
 * Starts X servers and X clients as child processes for tests and ends them again. Each child goes
 * through spawn(), which forks, redirects the descriptors and calls exec. The server reports the
 * display it picked over a pipe, and that text serves as DISPLAY for later clients. stop_program()
 * also reaps the child, so its pid must not be used afterwards.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t spawn(const std::string &display, const std::vector<std::string> &argv,
                   int display_fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    /* Child: quiet, no sanitizer runtime preloaded into X programs. */
    unsetenv("LD_PRELOAD");
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // The server is told to write to descriptor 3. If the pipe is already there, the close() below
    // would drop it, so nothing is moved.
    if (display_fd >= 0 && display_fd != 3) {
        dup2(display_fd, 3);
        close(display_fd);
    }
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

TestXvfb::TestXvfb(const std::vector<std::string> &extra)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn("", argv, fds[1]);
    // While the parent holds a write end, read() would never see end of file after a server that
    // died early.
    close(fds[1]);
    std::string number;
    struct pollfd waiting = {fds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on to the newline: "5\n" gives ":5". Each
    // wait is bounded, not the sum.
    while (number.find('\n') == std::string::npos && poll(&waiting, 1, 15000) > 0) {
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, (size_t)n);
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stop();
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

TestXvfb::~TestXvfb()
{
    stop();
}

void stop_program(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void TestXvfb::stop()
{
    stop_program(pid_);
    pid_ = -1;
}

pid_t start_x_program(const std::string &display, const std::vector<std::string> &argv)
{
    return spawn(display, argv, -1);
}

int run_x_program(const std::string &display, const std::vector<std::string> &argv)
{
    pid_t pid = spawn(display, argv, -1);
    if (pid < 0)
        return -1;
    /* 10 s is a failure bound: a loaded machine under a sanitizer can keep
     * an X client waiting longer */
    const int rounds = tavro::test::failure_bound_ms(10000) / 10;
    for (int i = 0; i < rounds; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10 * 1000);
    }
    stop_program(pid);
    return -1;
}
