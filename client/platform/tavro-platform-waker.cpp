/*
 * Lets other threads end one thread's poll() early: wake() adds to an eventfd counter, wait()
 * polls it, and drain() reads it back to zero so that the next wait blocks again.
 */
#include "tavro-platform-waker.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>

TavroPlatformWaker::TavroPlatformWaker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        g_warning("[tavro] platform wake-up: eventfd failed: %s", g_strerror(errno));
}

TavroPlatformWaker::~TavroPlatformWaker()
{
    if (fd_ >= 0)
        close(fd_);
}

void TavroPlatformWaker::wake()
{
    uint64_t one = 1;
    // EAGAIN means the counter is full, so the descriptor is readable already and no wake-up is
    // lost.
    if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        g_warning("[tavro] platform wake-up: write failed: %s", g_strerror(errno));
}

void TavroPlatformWaker::stop()
{
    // The flag goes up before the wake-up, so the woken thread finds it set.
    stopped_.store(true);
    wake();
}

void TavroPlatformWaker::drain()
{
    uint64_t count = 0;
    if (fd_ >= 0 && read(fd_, &count, sizeof count) < 0 && errno != EAGAIN)
        g_warning("[tavro] platform wake-up: read failed: %s", g_strerror(errno));
}

bool TavroPlatformWaker::wait(int timeout_ms)
{
    if (stopped())
        return false;
    /* Without an eventfd the thread can only look again after a while. */
    struct pollfd waiting = {fd_, POLLIN, 0};
    // With no descriptor poll() only sleeps; a wait without limit becomes 100 ms, or stop() would
    // go unseen.
    int ready = fd_ >= 0 ? poll(&waiting, 1, timeout_ms) : poll(nullptr, 0, timeout_ms < 0 ? 100 : timeout_ms);
    if (ready > 0)
        drain();
    return !stopped();
}
