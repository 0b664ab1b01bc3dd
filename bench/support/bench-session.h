/* A session for the loopback benchmarks: pointed at a test host on
 * 127.0.0.1, run on its own loop thread, closed and released at the end. */
#pragma once

#include <atomic>
#include <functional>

#include "tavro-session.h"

namespace tavro::bench {

class BenchSession {
public:
    /* `ca_pem` set: the host is reached over TLS on `port`. */
    explicit BenchSession(int port, const char *ca_pem = nullptr);
    ~BenchSession();
    BenchSession(const BenchSession &) = delete;
    BenchSession &operator=(const BenchSession &) = delete;

    TavroSession *get() const { return session_; }

    /* Starts the loop thread and returns once it runs (synchronous calls
     * made before would run inline on the caller). */
    void start();

    /* Runs `job` on the loop thread and waits for it. */
    void on_loop(const std::function<void()> &job);

    /* Closes the session and waits (at most 5 s) for "disconnected". */
    void close();

private:
    TavroSession *session_ = nullptr;
    std::atomic<bool> disconnected_{false};
    bool started_ = false;
};

} // namespace tavro::bench
