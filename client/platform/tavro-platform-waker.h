/* The wake-up of one platform thread: an eventfd the thread waits on,
 * together with its X connection, instead of sleeping between looks at its
 * conditions.
 *
 * Threads: wake() and stop() may be called from any thread at any time
 * while the object lives; fd(), drain() and wait() belong to the one thread
 * that waits. A wake-up given before the thread waits is kept (the eventfd
 * counts), so none is lost. Once stop() has been called stopped() stays
 * true and every wait returns at once. The owner destroys the object only
 * after the waiting thread has been joined. */
#pragma once

#include <atomic>

class TavroPlatformWaker {
public:
    TavroPlatformWaker();
    ~TavroPlatformWaker();
    TavroPlatformWaker(const TavroPlatformWaker &) = delete;
    TavroPlatformWaker &operator=(const TavroPlatformWaker &) = delete;

    /* Makes the waiting thread look at its conditions again. */
    void wake();
    /* Asks the waiting thread to end, and wakes it. */
    void stop();
    bool stopped() const { return stopped_.load(); }

    /* Readable while a wake-up is pending; -1 when none could be made. */
    int fd() const { return fd_; }
    /* Takes the pending wake-ups. */
    void drain();
    /* Waits up to timeout_ms (-1: no limit) for a wake-up; false once
     * stopped. */
    bool wait(int timeout_ms);

private:
    int fd_;
    std::atomic<bool> stopped_{false};
};
