/* The keyboard hook: while the front end asks for it, the thread
 * "grab-keyboard" grabs the X keyboard and forwards every key as a scan
 * code to the keyboard glue and as a "key-input" event to the front end. */
#include <atomic>
#include <bitset>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"
#include "tavro-platform-x11.h"

static std::atomic<int> key_hook_enabled{0};
static std::atomic<bool> key_hook_grabbed{false};

void tavro_platform_key_hook(TavroContext *context, int enabled)
{
    g_info("[tavro] linux tavro_platform_key_hook, enabled: %d", enabled);
    /* With several remote desktops open, keys belong to the one whose
     * front end switched the hook on. */
    if (enabled && context != nullptr)
        tavro_platform_set_key_context(context);
    key_hook_enabled = enabled;
    tavro_platform_wake_threads();
}

bool tavro_linux_key_hook_enabled(void)
{
    return key_hook_enabled != 0;
}

bool tavro_linux_key_hook_grabbed(void)
{
    return key_hook_grabbed;
}

static bool key_down(Display *display, const char keys[32], KeySym left, KeySym right)
{
    for (KeySym sym : {left, right}) {
        KeyCode code = XKeysymToKeycode(display, sym);
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0)
            return true;
    }
    return false;
}

void tavro_linux_key_input(TavroContext *context, TavroKeyHookState *state, int pressed,
                           int keycode)
{
    if (context == nullptr)
        return;
    int shift = 0, alt = 0, ctrl = 0;
    Display *display = state != nullptr ? (Display *)state->display : nullptr;
    if (display != nullptr) {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        shift = key_down(display, keys, XK_Shift_L, XK_Shift_R);
        alt = key_down(display, keys, XK_Alt_L, XK_Alt_R);
        ctrl = key_down(display, keys, XK_Control_L, XK_Control_R);
    }
    tavro_platform_ctx_key_event(context, pressed, ctrl, alt, shift, keycode);

    int length = state != nullptr ? state->keymap_length : 0;
    if (keycode >= 0 && keycode < length) {
        tavro_platform_ctx_system_key(context, pressed, state->keymap[keycode]);
    } else if (pressed) {
        g_info("tavro_linux_key_input, ArrayIndexOutOfBounds, keycode(%d), maplen(%d)", keycode,
               length);
    }
}

struct HookRun {
    const char *display_name;
    TavroPlatformWaker *waker;
    TavroKeyHookState *state;
    /* Scan codes this hook sent down and has not seen released. */
    std::bitset<512> held;
};

static void deliver_key(HookRun *run, const XKeyEvent &event, int pressed)
{
    TavroKeyHookState *state = run->state;
    int keycode = (int)event.keycode;
    if (keycode >= 0 && keycode < state->keymap_length && state->keymap[keycode] < run->held.size())
        run->held[state->keymap[keycode]] = pressed != 0;
    TavroContext *context = tavro_platform_key_context_acquire();
    tavro_linux_key_input(context, state, pressed, keycode);
    tavro_platform_context_release();
}

/* Keys still down when the grab ends would stay down on the remote
 * desktop: their releases now go to the local desktop. */
static void release_held(HookRun *run)
{
    if (run->held.none())
        return;
    TavroContext *context = tavro_platform_key_context_acquire();
    for (size_t scancode = 1; scancode < run->held.size(); scancode++) {
        if (!run->held[scancode])
            continue;
        g_info("tavro_linux_keyboard_message_thread, releasing scan code %zu", scancode);
        if (context != nullptr)
            tavro_platform_ctx_system_key(context, 0, (int)scancode);
    }
    tavro_platform_context_release();
    run->held.reset();
}

static bool grab_keyboard(Display *display, Window root, bool report)
{
    int result = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        g_info("tavro_linux_keyboard_message_thread, keyboard grabbed");
    else if (report)
        g_info("tavro_linux_keyboard_message_thread, grab refused: %d", result);
    key_hook_grabbed = result == GrabSuccess;
    return key_hook_grabbed;
}

/* One grab: from opening the display until the flag drops or the thread is
 * stopped. false when the display cannot be opened. A grab the server
 * refuses (another client holds the keyboard) is tried again every 100 ms
 * while the flag stays. */
static bool grab_session(HookRun *run)
{
    TavroKeyHookState *state = run->state;
    Display *display = tavro_x11_open(run->display_name);
    if (display == nullptr) {
        g_info("tavro_linux_keyboard_message_thread, unable to connect to display");
        return false;
    }
    state->display = display;
    state->root = RootWindow(display, DefaultScreen(display));
    bool grabbed = grab_keyboard(display, state->root, true);

    while (key_hook_enabled && !run->waker->stopped()) {
        int ready = tavro_x11_wait(display, grabbed ? -1 : 100, run->waker);
        if (ready < 0) {
            key_hook_grabbed = false;
            state->display = nullptr;
            tavro_x11_close(display);
            release_held(run);
            return true;
        }
        if (ready == 0) {
            if (!grabbed)
                grabbed = grab_keyboard(display, state->root, false);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress)
            deliver_key(run, event.xkey, 1);
        else if (event.type == KeyRelease)
            deliver_key(run, event.xkey, 0);
    }
    key_hook_grabbed = false;
    XUngrabKeyboard(display, CurrentTime);
    state->display = nullptr;
    tavro_x11_close(display);
    release_held(run);
    g_info("tavro_linux_keyboard_message_thread, keyboard released");
    return true;
}

static void hook_body(void *data)
{
    HookRun *run = (HookRun *)data;
    for (;;) {
        while (key_hook_enabled && !run->waker->stopped()) {
            if (!grab_session(run) || tavro_x11_lost())
                return;
        }
        /* Until the hook is switched on (or the thread stopped). */
        if (!run->waker->wait(-1))
            return;
    }
}

void tavro_linux_keyboard_hook_run(const char *display_name, TavroPlatformWaker &waker)
{
    g_info("tavro_platform_key_hook, init display");
    TavroKeyHookState state = {nullptr, 0, tavro_linux_keycode_map, TAVRO_LINUX_KEYCODE_MAP_LENGTH};
    HookRun run = {display_name, &waker, &state, {}};
    if (!tavro_x11_guarded(hook_body, &run)) {
        tavro_platform_context_release_all();
        release_held(&run);
        g_info("tavro_linux_keyboard_message_thread, connection to the display lost");
    }
    key_hook_grabbed = false;
}

/* Indicator bits of the core keyboard: bit 0 Caps Lock, bit 1 Num Lock;
 * -1 without a display. */
static int read_indicators(void)
{
    Display *display = tavro_x11_open(nullptr);
    if (display == nullptr) {
        g_info("tavro_platform_sync_modifiers, unable to connect to display");
        return -1;
    }
    int major = XkbMajorVersion, minor = XkbMinorVersion;
    unsigned int state = 0;
    tavro_x11_setup_begin();
    if (!XkbQueryExtension(display, nullptr, nullptr, nullptr, &major, &minor) ||
        XkbGetIndicatorState(display, XkbUseCoreKbd, &state) != Success)
        state = 0;
    tavro_x11_setup_end();
    tavro_x11_close(display);
    return (int)state;
}

int tavro_platform_sync_modifiers(void)
{
    int state = read_indicators();
    if (state < 0)
        return 0;
    return ((state & 2) ? 2 : 0) | ((state & 1) ? 4 : 0);
}

int tavro_platform_get_lock_key_state(int scancode)
{
    int bit;
    if (scancode == 58)
        bit = 1;
    else if (scancode == 69)
        bit = 2;
    else
        return 0;
    int state = read_indicators();
    return state > 0 && (state & bit) ? 1 : 0;
}
