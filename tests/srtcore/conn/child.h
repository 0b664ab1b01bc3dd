// A child process with its standard output on a pipe, for tests that run
// the transfer program as a peer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test-time.h"

namespace srttest {

// A program the build names relative to the test program's own folder (the
// transfer program): a path of the build tree would differ from clone to
// clone, and the compiler cache could not share the objects that carry it.
inline std::string beside_test_program(const std::string& relative)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir.erase(dir.rfind('/') + 1);
    return dir + relative;
}

class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // The argument vector is built before the fork: the parent may run
        // other threads, so the child only calls async-signal-safe functions.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }

    // Next output line, or empty after the time-out or at the end.
    std::string line(int timeoutMs)
    {
        for (;;) {
            const auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, tavro::test::failure_bound_ms(timeoutMs)) <= 0)
                return {};
            char b[4096];
            const ssize_t n = read(m_fd, b, sizeof b);
            if (n <= 0)
                return {};
            m_buf.append(b, size_t(n));
        }
    }

    // Ends the child at once, as a crash would: no clean-up of any kind.
    void killNow()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // Exit status, or -1 when the child had to be killed after the time-out.
    int wait(int timeoutMs)
    {
        int st = 0;
        const int bound = tavro::test::failure_bound_ms(timeoutMs);
        for (int waited = 0; waitpid(m_pid, &st, WNOHANG) == 0; waited += 10) {
            if (waited >= bound) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                m_pid = -1;
                return -1;
            }
            usleep(10000);
        }
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buf;
};

inline std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string kv;
    while (in >> kv) {
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

} // namespace srttest
