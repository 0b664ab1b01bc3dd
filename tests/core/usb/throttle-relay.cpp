/*
 * Listens on a loopback port the kernel picks and, for a client that connects, opens a second
 * connection to the target port and starts two threads that copy bytes between the two, one per
 * direction. The client-to-host copy rereads the rate on each pass and reads no more than the
 * current window still allows, so unread bytes fill the small socket buffers and hold up the
 * client. Shutdown wakes the polls through a pipe and joins the threads before closing the
 * sockets.
 */
#include "throttle-relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr int kRelayBuffer = 4096; /* socket buffers on the relay's side */
/* The segment size the relay's side announces: the client's send buffer
 * grows with segments times its window, so small segments keep it small
 * (loopback's own would let it hold a megabyte before its sender waits). */
constexpr int kRelaySegment = 1024;

// Must run before listen() or connect(): the segment size is announced in the TCP handshake.
void small_buffers(int fd)
{
    int size = kRelayBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int segment = kRelaySegment;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

} // namespace

ThrottleRelay::ThrottleRelay(uint16_t target_port) : target_(target_port)
{
    // A failure here or in the socket setup below leaves port_ at 0 and starts no thread.
    if (pipe(wake_) != 0) {
        return;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    small_buffers(listen_fd_); /* inherited by the accepted sockets */
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleRelay::~ThrottleRelay()
{
    stop_.store(true);
    // Nobody reads this byte, so the pipe stays readable and one write wakes all the threads.
    if (wake_[1] >= 0) {
        (void)!write(wake_[1], "x", 1);
    }
    // The acceptor ends first, so pumps_ and fds_ can no longer grow.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> pumps;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pumps.swap(pumps_);
    }
    for (std::thread &t : pumps) {
        t.join();
    }
    // Closed after the joins, since a running pump could otherwise use a number already given to
    // another file.
    for (int fd : fds_) {
        close(fd);
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void ThrottleRelay::accept_loop()
{
    while (!stop_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        const int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        small_buffers(host);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (connect(host, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(client);
            close(host);
            continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        fds_.push_back(client);
        fds_.push_back(host);
        pumps_.emplace_back([this, client, host] { pump(client, host, true); });
        pumps_.emplace_back([this, client, host] { pump(host, client, false); });
    }
}

/* Copies from -> to until either side ends; the limited direction reads
 * in slices that keep it at the byte rate. */
void ThrottleRelay::pump(int from, int to, bool limited)
{
    using clock = std::chrono::steady_clock;
    uint8_t buf[16384];
    auto window = clock::now();
    int64_t sent_in_window = 0;
    while (!stop_.load()) {
        size_t want = sizeof buf;
        const int64_t rate = limited ? rate_.load() : 0;
        if (rate > 0) {
            const double elapsed = std::chrono::duration<double>(clock::now() - window).count();
            if (elapsed > 1.0) {
                window = clock::now();
                sent_in_window = 0;
            }
            // At 10000 bytes a second, 0.25 s into the window with 2000 sent, 2500 - 2000 = 500
            // bytes may go. The cap at 1.0 keeps an idle stretch from earning more than one
            // second's worth.
            const int64_t allowed = static_cast<int64_t>(rate * std::min(elapsed, 1.0)) - sent_in_window;
            // A want of 0 must not reach read(), whose result of 0 would look like end of stream.
            // The 10 ms poll is the sleep, cut short by shutdown.
            if (allowed <= 0) {
                pollfd w{wake_[0], POLLIN, 0};
                if (poll(&w, 1, 10) > 0) {
                    return;
                }
                continue;
            }
            want = std::min<size_t>(want, static_cast<size_t>(allowed));
        }
        pollfd fds[2] = {{from, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        const ssize_t n = read(from, buf, want);
        // Passes the end on as a half close, so the other direction's pump can still deliver its
        // bytes.
        if (n <= 0) {
            shutdown(to, SHUT_WR);
            return;
        }
        sent_in_window += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                return;
            }
            done += w;
        }
    }
}
