/* The thread "clipboard-monitor": reports every change of the CLIPBOARD
 * selection's owner to the front end as "local-clipboard-update". */
#include <atomic>

#include <X11/extensions/Xfixes.h>

#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"
#include "tavro-platform-x11.h"

// Runs the clipboard watch in two layers: tavro_linux_clipboard_run calls clipboard_body under the
// X11 guard and cleans up after it. The body subscribes to owner changes, then waits on both the
// display and the waker until it is stopped or the wait fails. The counter holds the number of
// runs now listening and is atomic so that other threads can read it.
static std::atomic<int> monitors_listening{0};

int tavro_linux_clipboard_listening(void)
{
    return monitors_listening;
}

// Lives in the caller's frame, so listening can still be read when the guard reports a lost
// connection.
struct ClipboardRun {
    const char *display_name;
    TavroPlatformWaker *waker;
    bool listening;
};

static void clipboard_body(void *data)
{
    ClipboardRun *run = (ClipboardRun *)data;
    Display *display = tavro_x11_open(run->display_name);
    if (display == nullptr) {
        g_info("display == NULL ");
        return;
    }
    Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    int event_base = 0, error_base = 0;
    tavro_x11_setup_begin();
    bool present = XFixesQueryExtension(display, &event_base, &error_base);
    if (present) {
        XFixesSelectSelectionInput(display, RootWindow(display, DefaultScreen(display)),
                                   clipboard, XFixesSetSelectionOwnerNotifyMask);
        // Waits until the server has handled the subscription, so that an error it causes arrives
        // before the set-up section ends.
        XSync(display, False);
    }
    tavro_x11_setup_end();
    if (!present) {
        g_info("tavro_linux_clipboard_monitor, XFixes not available");
        tavro_x11_close(display);
        return;
    }
    g_info("into %s", "tavro_linux_clipboard_monitor");
    run->listening = true;
    monitors_listening++;
    for (;;) {
        if (run->waker->stopped()) {
            tavro_x11_close(display);
            return;
        }
        int ready = tavro_x11_wait(display, -1, run->waker);
        if (ready < 0) {
            tavro_x11_close(display);
            return;
        }
        // Nothing to read: go round again, which checks the waker first.
        if (ready == 0)
            continue;
        XEvent event;
        XNextEvent(display, &event);
        // The server assigns event_base at run time, so the type must be computed: with a base of
        // 87 and an offset of 0 it is 87.
        if (event.type != event_base + XFixesSelectionNotify ||
            ((XFixesSelectionNotifyEvent *)&event)->selection != clipboard)
            continue;
        TavroContext *context = tavro_platform_context_acquire();
        if (context != nullptr)
            tavro_platform_ctx_clipboard_changed(context);
        // Release is called even when acquire gave null, so the two calls stay paired.
        tavro_platform_context_release();
    }
}

void tavro_linux_clipboard_run(const char *display_name, TavroPlatformWaker &waker)
{
    ClipboardRun run = {display_name, &waker, false};
    if (!tavro_x11_guarded(clipboard_body, &run)) {
        // The connection may be lost between acquire and release, so whatever this thread still
        // holds is given back here.
        tavro_platform_context_release_all();
        g_info("tavro_linux_clipboard_monitor, connection to the display lost");
    }
    // Only a run that raised the counter lowers it; one that failed to open the display or lacked
    // XFixes leaves it alone.
    if (run.listening)
        monitors_listening--;
}
