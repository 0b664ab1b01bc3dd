/* A TCP relay on 127.0.0.1 between the client and the loopback host that
 * can slow the client's direction down to a byte rate, so that what the
 * client writes backs up in its own transport as on a slow link. Small
 * socket buffers on the relay's side make the back-up reach the client
 * quickly.
 *
 * Threads: one accept thread and two pump threads a connection, all
 * joined by the destructor; throttle() may be called from any thread. */
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class ThrottleRelay {
public:
    explicit ThrottleRelay(uint16_t target_port);
    ~ThrottleRelay();
    ThrottleRelay(const ThrottleRelay &) = delete;
    ThrottleRelay &operator=(const ThrottleRelay &) = delete;

    uint16_t port() const { return port_; }
    /* Bytes a second from the client to the host; 0 lifts the limit. */
    void throttle(int64_t bytes_per_second) { rate_.store(bytes_per_second); }

private:
    void accept_loop();
    void pump(int from, int to, bool limited);

    uint16_t target_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1}; /* written at shutdown: every poll returns */
    std::atomic<int64_t> rate_{0};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> pumps_; /* lock_ */
    std::vector<int> fds_;           /* lock_ */
};
