/* Blocking socket steps for the harnesses that play the peer of client code
 * over loopback.
 *
 * libFuzzer's -timeout arms an interval timer whose SIGALRM handler is
 * installed without SA_RESTART, and poll() is never restarted after a
 * handler whatever the flags: a wait that takes the interrupted call for a
 * time-out or a hang-up fails an input that did nothing wrong. Every step
 * here retries an interrupted call against its deadline instead.
 *
 * Deadlines are CLOCK_MONOTONIC milliseconds (deadline_after()). Callable
 * from any thread; nothing here keeps state. */
#pragma once

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

namespace tavro::fuzz {

inline int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t deadline_after(int ms)
{
    return monotonic_ms() + ms;
}

/* True once fd is readable (data, a pending connection, hang-up or error)
 * before the deadline; false when the deadline passed first. */
inline bool wait_readable(int fd, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - monotonic_ms();
        struct pollfd p = {fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR || left <= 0)
            return false;
    }
}

/* accept() of a listening socket that wait_readable() found ready. */
inline int accept_ready(int listen_fd)
{
    int fd;
    do
        fd = ::accept(listen_fd, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    return fd;
}

/* Sends all of data unless the peer hangs up first; returns what was sent. */
inline size_t send_all(int fd, const uint8_t *data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

/* Reads and drops what the peer sends until it hangs up (end of stream or a
 * connection error); false when it has not hung up by the deadline. */
inline bool drain_until_hangup(int fd, int64_t deadline_ms)
{
    uint8_t sink[4096];
    for (;;) {
        if (!wait_readable(fd, deadline_ms))
            return false;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
    }
}

} // namespace tavro::fuzz
