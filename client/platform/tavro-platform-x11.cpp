#include "tavro-platform-x11.h"

#include "tavro-platform-waker.h"

#include <errno.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

static thread_local sigjmp_buf *x11_escape;
static thread_local bool x11_lost;
static std::mutex setup_lock;
static thread_local bool setup_held;

/* Displays whose server went away: Xlib cannot release them without
 * raising the I/O error again, so they are kept, not freed. */
static std::mutex abandoned_lock;

static void keep_abandoned(Display *display)
{
    /* Never destroyed: the displays stay reachable to the process's end. */
    static auto *abandoned = new std::vector<Display *>;
    std::lock_guard<std::mutex> guard(abandoned_lock);
    abandoned->push_back(display);
}

/* Displays the calling thread opened here and has not closed. Xlib reports
 * a lost connection on the thread whose call found it, so the I/O error
 * handler asks that thread. */
static thread_local std::vector<Display *> owned;

/* The I/O error handler in place when ours was installed: the host's, or
 * Xlib's default one (which ends the process). */
static std::atomic<XIOErrorHandler> host_io_error{nullptr};

static void disown(Display *display)
{
    owned.erase(std::remove(owned.begin(), owned.end(), display), owned.end());
}

/* Returning lets Xlib go on to the display's exit handler, which ends the
 * platform thread. The host's displays keep the host's handler. */
static int platform_io_error(Display *display)
{
    if (std::find(owned.begin(), owned.end(), display) != owned.end())
        return 0;
    XIOErrorHandler host = host_io_error.load();
    return host != nullptr ? host(display) : 0;
}

static void x11_connection_lost(Display *display, void *)
{
    x11_lost = true;
    if (x11_escape != nullptr) {
        keep_abandoned(display);
        siglongjmp(*x11_escape, 1);
    }
}

Display *tavro_x11_open(const char *name)
{
    /* Each platform thread opens its own display, but Xlib keeps
     * process-wide state (the extension lists, the error handlers) that
     * its own locks guard only once threads are initialised.
     * The exit handler alone cannot save the process: Xlib calls it only
     * when the process-wide I/O error handler returns, and its default one
     * ends the process instead. A server that goes away can close the
     * connection inside any Xlib call that reads (between the wait's look
     * at the socket and the read that follows it, for one). */
    static std::once_flag threads_once;
    std::call_once(threads_once, [] {
        XInitThreads();
        host_io_error.store(XSetIOErrorHandler(platform_io_error));
    });
    Display *display = XOpenDisplay(name);
    if (display != nullptr) {
        x11_lost = false;
        owned.push_back(display);
        XSetIOErrorExitHandler(display, x11_connection_lost, nullptr);
    }
    return display;
}

void tavro_x11_close(Display *display)
{
    if (display == nullptr)
        return;
    if (x11_lost) {
        disown(display);
        keep_abandoned(display);
        return;
    }
    /* Closing drops the display's extension records, and the last one of
     * an extension takes the extension's own list with it. The display
     * stays ours until the close is through: it can lose its server
     * inside the close. */
    tavro_x11_setup_begin();
    XCloseDisplay(display);
    tavro_x11_setup_end();
    disown(display);
}

void tavro_x11_setup_begin(void)
{
    setup_lock.lock();
    setup_held = true;
}

void tavro_x11_setup_end(void)
{
    setup_held = false;
    setup_lock.unlock();
}

bool tavro_x11_lost(void)
{
    return x11_lost;
}

/* -1 closed by the server, 0 nothing to read, 1 data waiting. */
static int socket_state(int fd)
{
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 1;
    if (n == 0)
        return -1;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

int tavro_x11_wait(Display *display, int timeout_ms, TavroPlatformWaker *waker)
{
    if (XEventsQueued(display, QueuedAlready) > 0)
        return 1;
    XFlush(display);
    int fd = ConnectionNumber(display);
    int state = socket_state(fd);
    if (state < 0) {
        x11_lost = true;
        return -1;
    }
    /* Takes what the connection already buffered or can read now. */
    if (XEventsQueued(display, QueuedAfterReading) > 0)
        return 1;
    if (state > 0)
        return 0;
    struct pollfd waiting[2] = {{fd, POLLIN, 0}, {waker != nullptr ? waker->fd() : -1, POLLIN, 0}};
    int ready = poll(waiting, 2, timeout_ms);
    if (ready <= 0)
        return 0;
    if (waiting[1].revents != 0) {
        waker->drain();
        if (waiting[0].revents == 0)
            return 0;
    }
    if (socket_state(fd) < 0) {
        x11_lost = true;
        return -1;
    }
    return XEventsQueued(display, QueuedAfterReading) > 0 ? 1 : 0;
}

bool tavro_x11_guarded(void (*body)(void *), void *data)
{
    sigjmp_buf escape;
    if (sigsetjmp(escape, 0) != 0) {
        x11_escape = nullptr;
        if (setup_held)
            tavro_x11_setup_end();
        return false;
    }
    x11_escape = &escape;
    body(data);
    x11_escape = nullptr;
    return !x11_lost;
}
