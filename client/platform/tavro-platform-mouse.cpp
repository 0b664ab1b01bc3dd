/* Raw mouse input: while the guest asks for it, the thread
 * "mouse-raw-input" reads the unaccelerated XInput2 raw events of all
 * master pointers and hands each as a raw mouse record to the input glue. */
#include <atomic>

#include <X11/extensions/XInput2.h>

#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"
#include "tavro-platform-x11.h"

// Turns XInput2 raw events into mouse records for as long as the guest wants them.
// tavro_linux_mouse_run guards mouse_body, which checks the display once and then alternates
// between waiting on the waker and reading events in read_raw_events. Each event passes through
// handle_event, is translated by tavro_linux_raw_mouse_record and goes to the acquired context in
// deliver. Two atomics tell other threads whether the check passed and how many readers are
// active, and MouseRun carries the state that must outlive an abandoned body.
enum {
    LEFT_DOWN = 1,
    LEFT_UP = 2,
    RIGHT_DOWN = 4,
    RIGHT_UP = 8,
    MIDDLE_DOWN = 16,
    MIDDLE_UP = 32,
    WHEEL = 1024,
    HWHEEL = 2048,
};

static const char thread_name[] = "tavro_linux_mouse_message_thread";
static std::atomic<int> listening{0};
static std::atomic<bool> checked{false};

// Turns true when check_body has found XInput 2 and is not reset when the run ends.
bool tavro_linux_raw_mouse_checked(void)
{
    return checked;
}

// A count, not a flag: read_raw_events raises it once its event selection is in place and lowers
// it when the period ends.
int tavro_linux_raw_mouse_listening(void)
{
    return listening;
}

// The answer is copied before the release, so the context is not used after it is given back.
int tavro_linux_raw_mouse_enabled(void)
{
    TavroContext *context = tavro_platform_context_acquire();
    int enabled = tavro_platform_ctx_wants_raw_input(context);
    tavro_platform_context_release();
    return enabled;
}

// Fills the record from plain values, without a display. The return value says whether to deliver
// it; false is for buttons 4 to 7, whose movement arrives as XI_RawMotion and would otherwise
// count twice.
bool tavro_linux_raw_mouse_record(int evtype, int detail, const unsigned char *mask, int mask_len,
                                  const double *raw_values, TavroRawMouseInput *record)
{
    *record = TavroRawMouseInput{};
    switch (evtype) {
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
        bool press = evtype == XI_RawButtonPress;
        switch (detail) {
        case 1: record->button_flag = press ? LEFT_DOWN : LEFT_UP; break;
        case 2: record->button_flag = press ? MIDDLE_DOWN : MIDDLE_UP; break;
        case 3: record->button_flag = press ? RIGHT_DOWN : RIGHT_UP; break;
        case 4: case 5: case 6: case 7: return false; /* wheel clicks: amounts come as motion */
        default: break;
        }
        return true;
    }
    case XI_RawMotion: {
        // raw_values is packed: it holds one number per set mask bit, not one per axis. The
        // pointer must therefore advance for every set bit, even one the switch ignores. With bits
        // 0 and 3 set and the values 5 and 120, dx becomes 5 and the second number becomes WHEEL
        // with button_data 120.
        const double *value = raw_values;
        for (int bit = 0; bit < mask_len * 8; bit++) {
            if (!XIMaskIsSet(mask, bit))
                continue;
            int32_t amount = (int32_t)*value++;
            switch (bit) {
            case 0: record->dx = amount; break;
            case 1: record->dy = amount; break;
            case 2: record->button_flag = HWHEEL; record->button_data = amount; break;
            case 3: record->button_flag = WHEEL; record->button_data = amount; break;
            default: break;
            }
        }
        return true;
    }
    default:
        g_warning("[%s] Unknown event: %d\n", thread_name, evtype);
        return true;
    }
}

static void deliver(const TavroRawMouseInput &record)
{
    TavroContext *context = tavro_platform_context_acquire();
    if (context != nullptr)
        tavro_platform_ctx_raw_mouse(context, record.button_flag, record.button_data, record.dx,
                                     record.dy, (int)record.x, (int)record.y);
    tavro_platform_context_release();
    g_debug("button_flag: %d, button_data: %d, dx: %d, dy: %d, x: %u, y: %u\n", record.button_flag,
            record.button_data, record.dx, record.dy, record.x, record.y);
}

static void handle_event(Display *display, int opcode, XEvent *event)
{
    XGenericEventCookie *cookie = &event->xcookie;
    // The opcode test keeps out generic events of other extensions. XGetEventData comes last
    // because its success obliges the code to call XFreeEventData.
    if (cookie->type != GenericEvent || cookie->extension != opcode ||
        !XGetEventData(display, cookie))
        return;
    const XIRawEvent *raw = (const XIRawEvent *)cookie->data;
    g_debug("evtype: %d, detail: %d, device: %d (%d)", raw->evtype, raw->detail, raw->deviceid,
            raw->sourceid);
    TavroRawMouseInput record;
    bool send = tavro_linux_raw_mouse_record(raw->evtype, raw->detail, raw->valuators.mask,
                                             raw->valuators.mask_len, raw->raw_values, &record);
    // The record holds its own numbers by now, so the event data can go before delivery; raw must
    // not be used after this.
    XFreeEventData(display, cookie);
    if (send)
        deliver(record);
}

// Lives in the frame of tavro_linux_mouse_run, outside the guarded body. Its listening field
// mirrors this run's share of the global count, so the count can be put right if the body does not
// finish.
struct MouseRun {
    const char *display_name;
    TavroPlatformWaker *waker;
    int opcode;
    bool ended;
    bool listening;
};

/* Start-up checks: a display with XInput 2. */
static void check_body(void *data)
{
    MouseRun *run = (MouseRun *)data;
    // Assume failure first: each early return then leaves ended set, and only the last steps clear
    // it.
    run->ended = true;
    Display *display = tavro_x11_open(run->display_name);
    if (display == nullptr) {
        g_warning("[%s] Failed to open display.", thread_name);
        return;
    }
    int event, error;
    tavro_x11_setup_begin();
    bool present = XQueryExtension(display, "XInputExtension", &run->opcode, &event, &error);
    int major = 2, minor = 0;
    // The version is asked only if the extension exists. XIQueryVersion takes the wanted 2.0 and
    // writes back what the server supports, which the warning below prints.
    bool xi2 = present && XIQueryVersion(display, &major, &minor) != BadRequest;
    tavro_x11_setup_end();
    if (!present) {
        g_warning("[%s] X Input extension not available.", thread_name);
        tavro_x11_close(display);
        return;
    }
    if (!xi2) {
        g_warning("[%s] XI2 not available. Server supports %d.%d\n", thread_name, major, minor);
        tavro_x11_close(display);
        return;
    }
    tavro_x11_close(display);
    run->ended = false;
    checked = true;
}

/* The guest wants raw input and the thread is not stopped. */
static bool wanted(MouseRun *run)
{
    return !run->waker->stopped() && tavro_linux_raw_mouse_enabled();
}

/* One reading period: from opening the display until the condition drops. */
static bool read_raw_events(MouseRun *run)
{
    // Every period opens its own connection and closes it at the end, so no raw events queue up
    // while the guest does not want them.
    Display *display = tavro_x11_open(run->display_name);
    if (display == nullptr) {
        g_warning("[%s] Failed to open display.", thread_name);
        return false;
    }
    // Event numbers index bits in this array. XI_RawMotion, the highest of the three, is 17 and
    // falls in byte 2, so four bytes are enough.
    unsigned char bits[4] = {};
    XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    tavro_x11_setup_begin();
    // XInput2 delivers raw events only to selections on a root window. The XSync makes the server
    // handle the request, and report any error, before the setup section ends.
    XISelectEvents(display, RootWindow(display, DefaultScreen(display)), &mask, 1);
    XSync(display, False);
    tavro_x11_setup_end();
    listening++;
    run->listening = true;
    g_info("[%s] reading raw events", thread_name);
    while (wanted(run)) {
        /* A change of the condition wakes the wait. */
        int ready = tavro_x11_wait(display, -1, run->waker);
        if (ready < 0)
            break;
        // Woken without an event: go back and test the condition, since XNextEvent would block
        // here.
        if (ready == 0)
            continue;
        XEvent event;
        XNextEvent(display, &event);
        handle_event(display, run->opcode, &event);
    }
    listening--;
    run->listening = false;
    tavro_x11_close(display);
    g_info("[%s] raw events stopped", thread_name);
    // False makes mouse_body give up; a period that ended because the guest lost interest gives
    // true, and the thread waits for the next one.
    return !tavro_x11_lost();
}

static void mouse_body(void *data)
{
    MouseRun *run = (MouseRun *)data;
    check_body(run);
    if (run->ended)
        return;
    for (;;) {
        while (wanted(run))
            if (!read_raw_events(run))
                return;
        /* Until the guest asks (or the thread is stopped). */
        if (!run->waker->wait(-1))
            return;
    }
}

void tavro_linux_mouse_run(const char *display_name, TavroPlatformWaker &waker)
{
    MouseRun run = {display_name, &waker, 0, false, false};
    // A guarded body that fails skips its own closing steps. Context holds are dropped here, and
    // the reader count is lowered below if the period was still open.
    if (!tavro_x11_guarded(mouse_body, &run)) {
        tavro_platform_context_release_all();
        g_warning("[%s] Connection to the display lost.", thread_name);
    }
    if (run.listening)
        listening--;
}
