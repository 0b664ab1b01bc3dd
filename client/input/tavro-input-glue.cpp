/* Keyboard and mouse glue: key state and forms, mouse mode and grab, mouse
 * events to inputs-channel messages, motion throttle and lock keys. */
#include "tavro-input-glue.h"

#include "tavro-context.h"
#include "tavro-inputs-channel.h"
#include "tavro-guest.h"
#include "tavro-samba.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"

namespace {

// The microsecond clock is cut to whole seconds, so the motion throttle works in steps of one
// second.
gint64 wall_seconds()
{
    return g_get_real_time() / G_USEC_PER_SEC;
}

// One clock shared by all input states; tavro_input_set_clock swaps it, and NULL there brings the
// wall clock back.
gint64 (*g_now_seconds)(void) = wall_seconds;

/* Character keys take the combined down-and-up message where it applies:
 * the digit row, the three letter rows with their punctuation, Space. */
bool is_character_key(guint s)
{
    // The gaps leave out keys such as Backspace (14), Enter (28), Left Ctrl (29) and Left Shift
    // (42). A modifier has to stay down while other keys are pressed, which a combined down-and-up
    // message could not express.
    return (s >= 2 && s <= 13) || (s >= 16 && s <= 27) || (s >= 30 && s <= 41) || (s >= 43 && s <= 53) ||
           s == 57;
}

// Holds the state's lock until the end of the scope. The mutex is not recursive, so the functions
// ending in _locked expect the caller to hold it and must not create another Locked.
struct Locked {
    explicit Locked(TavroInputState *s) : guard(s->lock) {}
    std::lock_guard<std::mutex> guard;
};

} // namespace

// The session reference is dropped on return; the channel carries a reference of its own, so the
// caller can go on using it.
TavroChannel *tavro_context_inputs_channel(TavroContext *context)
{
    g_autoptr(TavroSession) session = context ? tavro_context_ref_session(context) : NULL;
    return session ? tavro_session_ref_default_inputs_channel(session) : NULL;
}

TavroInputState *tavro_input_state_new(void)
{
    return new TavroInputState();
}

void tavro_input_state_free(TavroInputState *state)
{
    if (!state)
        return;
    delete state;
}

// Reads the same clock as the motion throttle, so a time taken here can be compared with
// last_motion_time or stored as last_warp_time.
gint64 tavro_input_now_seconds(void)
{
    return g_now_seconds();
}

void tavro_input_set_clock(gint64 (*now_seconds)(void))
{
    g_now_seconds = now_seconds ? now_seconds : wall_seconds;
}

/* ---- keys ------------------------------------------------------------------ */

static void send_key_locked(TavroInputState *s, TavroChannel *inputs, int os_type, guint scancode, gboolean down)
{
    // Nothing was sent, so key_state is left as it was and a held key stays recorded as held.
    if (!inputs) {
        g_warning("[TAVRO]send system key ,but input channel is NULL");
        return;
    }
    // Each scan code has one bit: 57 (Space) is word 57 / 32 = 1, bit 57 % 32 = 25. The 16 words
    // cover codes 0 to 511; a larger one, or a negative int cast to guint, stops at the check
    // below.
    guint i = scancode / 32;
    if (i >= G_N_ELEMENTS(s->key_state)) {
        g_critical("%s: assertion '%s' failed", "send_key", "i < TAVRO_N_ELEMENTS(d->key_state)");
        return;
    }
    guint32 bit = 1u << (scancode % 32);
    gboolean atomic = tavro_channel_test_capability(inputs, TAVRO_INPUTS_CAP_KEY_DOWN_AND_UP);
    if (!atomic)
        g_debug("The server don't have atomic press and release cap");
    if (!down) {
        // Only a key recorded as down is released, so a stray or repeated release sends nothing.
        if (!(s->key_state[i] & bit))
            return;
        tavro_inputs_channel_key_release(inputs, scancode);
        s->key_state[i] &= ~bit;
        return;
    }
    // The combined message needs three things: a guest that is neither Windows nor Android, a
    // server with the capability, and a character key. Otherwise a plain press is sent.
    if (os_type != TAVRO_GUEST_OS_WINDOWS && os_type != TAVRO_GUEST_OS_ANDROID && atomic &&
        is_character_key(scancode)) {
        g_debug("[%s]:do key_press_and_release", "send_key");
        tavro_inputs_channel_key_down_and_up(inputs, scancode);
    } else {
        g_debug("[%s]:do key_press", "send_key");
        tavro_inputs_channel_key_press(inputs, scancode);
    }
    // Set after either form, so the later release still sends a key release even when the combined
    // message was used. The bit is not tested on the way down, so a repeated press is sent again.
    s->key_state[i] |= bit;
}

void tavro_input_send_key(TavroInputState *state, TavroChannel *inputs, int os_type, guint scancode, gboolean down)
{
    g_return_if_fail(state != NULL);
    Locked l(state);
    send_key_locked(state, inputs, os_type, scancode, down);
}

// Touches no field of TavroInputState, so it is called both with the lock held (taking focus) and
// without it (the context entry points).
static void sync_locks(TavroChannel *inputs)
{
    int modifiers = tavro_platform_sync_modifiers();
    if (inputs)
        tavro_inputs_channel_set_key_locks(inputs, static_cast<guint>(modifiers));
    g_info("sync keyboard successful in %s, modifiers = %d", "sync_keyboard_lock_modifiers", modifiers);
}

void tavro_input_take_focus(TavroInputState *state, TavroChannel *inputs, int os_type)
{
    g_return_if_fail(state != NULL);
    Locked l(state);
    // Once the flag is set, later calls return here and neither release keys nor sync the locks.
    if (state->keyboard_have_focus) {
        g_debug("%s have_focus==true not setting again. NOT setting focus again", "on_gain_focus");
        return;
    }
    g_debug("release_keys");
    // Turns each set bit back into its scan code, word 1 and bit 25 giving 57, and releases it.
    // The lock is already held, hence the _locked form. A release clears the bit just visited,
    // which does not disturb the scan.
    for (guint i = 0; i < G_N_ELEMENTS(state->key_state); i++)
        for (guint b = 0; b < 32; b++)
            if (state->key_state[i] & (1u << b))
                send_key_locked(state, inputs, os_type, i * 32 + b, FALSE);
    sync_locks(inputs);
    g_debug("update_keyboard_focus");
    // Until this is set, tavro_input_motion_event drops relative motion in mouse mode 1.
    state->keyboard_have_focus = 1;
}

/* ---- mouse mode and grab ---------------------------------------------------- */

static void try_grab_locked(TavroInputState *s)
{
    const char *fn = "tavro_try_mouse_grab";
    g_debug("%s A1 checking TAVRO_NOGRAB env var ", fn);
    // The presence of the variable counts, even with an empty value.
    if (g_getenv("TAVRO_NOGRAB"))
        return;
    g_debug("%s A2 checking disable_inputs", fn);
    g_debug("%s A3 Disabled checks", fn);
    g_debug("%s A4 checking server mode", fn);
    if (s->mouse_mode != 1)
        return;
    g_debug("%s A5", fn);
    if (s->mouse_grab_active)
        return;
    s->mouse_grab_active = 1;
    g_debug("%s mouse_grab_active=true", fn);
    g_warning("Mouse acceleration code missing for your platform");
    // With the base unknown, the first motion after the grab sends a delta of 0 instead of a jump
    // from an old position.
    s->mouse_last_x = s->mouse_last_y = -1;
    g_debug("%s A6", fn);
}

void tavro_input_set_mouse_mode(TavroInputState *state, int mode)
{
    g_return_if_fail(state != NULL);
    Locked l(state);
    // Stored before the switch because try_grab_locked reads it. An unknown mode is stored too,
    // and motion events then only log a warning.
    state->mouse_mode = mode;
    g_debug("%s ", "tavro_update_mouse_mode");
    g_debug("mouse mode %d", mode);
    switch (mode) {
    case 1:
        try_grab_locked(state);
        state->mouse_guest_x = state->mouse_guest_y = -1;
        break;
    case 2:
        // Dropping the grab here lets a later change to mode 1 grab again and reset the motion
        // base.
        if (state->mouse_grab_active) {
            g_warning("Mouse acceleration code missing for your platform");
            state->mouse_grab_active = 0;
        }
        break;
    default:
        g_warning("file %s: line %d: should not be reached", "glue-tavro-widget", __LINE__);
        break;
    }
}

/* ---- mouse events ----------------------------------------------------------- */

void tavro_input_button_event(TavroInputState *state, TavroChannel *inputs, int x, int y, int button,
                              int button_state, gboolean down)
{
    g_return_if_fail(state != NULL);
    g_debug("%s %s: button %d x: %d, y: %d, state: %d", "TavroGlibGlueButtonEvent", down ? "press" : "release",
            button, x, y, button_state);
    Locked l(state);
    /* The click that starts a grab in server mode never reaches the guest;
     * with grabs switched off there is no grab to start. */
    if (state->mouse_mode == 1 && !state->mouse_grab_active && !g_getenv("TAVRO_NOGRAB")) {
        // The checks above already cover each condition in try_grab_locked, so the grab does start
        // and the next button event goes through. A release arriving first is swallowed in the
        // same way as a press.
        try_grab_locked(state);
        g_debug("%s Evento dedicado a tratar de grab el raton no hacemos click", "TavroGlibGlueButtonEvent");
        return;
    }
    if (!inputs)
        return;
    // A button outside 0 to 9 is sent as 0 rather than dropped; 12 becomes 0, for example.
    int sent = button >= 0 && button <= 9 ? button : 0;
    if (down)
        tavro_inputs_channel_button_press(inputs, sent, button_state);
    else
        tavro_inputs_channel_button_release(inputs, sent, button_state);
}

// Mode 2 sends the position as it is, mode 1 the distance from the previous position. A state
// whose mode was not yet set is still at 0 and ends in the warning branch.
void tavro_input_motion_event(TavroInputState *state, TavroChannel *inputs, int x, int y, int button_state,
                              int display_id)
{
    g_return_if_fail(state != NULL);
    if (!inputs)
        return;
    Locked l(state);
    switch (state->mouse_mode) {
    case 2: {
        // Checked before the throttle, so a dropped position does not update last_motion_time.
        if (x < 0 || y < 0)
            return;
        gint64 now = g_now_seconds();
        // Motion is held back until more than motion_delay seconds have passed since the last
        // warp. With a warp at 100 and a delay of 3, motion at 103 is dropped (100 >= 100) and
        // motion at 104 is sent (100 < 101). last_motion_time moves only while the throttle is on.
        if (state->motion_lock) {
            if (state->last_warp_time >= now - state->motion_delay)
                return;
            state->last_motion_time = now;
        }
        tavro_inputs_channel_position(inputs, x, y, display_id, button_state);
        break;
    }
    case 1:
        if (!state->keyboard_have_focus)
            return;
        // From (100, 50) to (103, 48) this sends 3 and -2. A base of -1 gives 0 on that axis.
        tavro_inputs_channel_motion(inputs, state->mouse_last_x == -1 ? 0 : x - state->mouse_last_x,
                                    state->mouse_last_y == -1 ? 0 : y - state->mouse_last_y, button_state);
        state->mouse_last_x = x;
        state->mouse_last_y = y;
        break;
    default:
        g_warning("file %s: line %d: should not be reached", "io_interface", __LINE__);
        break;
    }
}

void tavro_input_mouse_event(TavroInputState *state, TavroChannel *inputs, const TavroMouseEvent *event)
{
    g_return_if_fail(state != NULL);
    g_return_if_fail(event != NULL);
    // Button 11 counts as button 1, both in the mask and in the message sent.
    int button = event->button == 11 ? 1 : event->button;
    // The fraction is cut toward zero, so 10.9 becomes 10.
    int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
    int bs;
    switch (event->type) {
    case 0:
    case 2: {
        gboolean down = event->type == 0;
        state->lock.lock();
        if (button >= 1 && button <= 3) {
            // Buttons 1, 2 and 3 map to bits 1, 2 and 4: pressing 3 while 1 is held gives 5. Other
            // buttons leave the mask alone. The mask is updated before sending, so a release
            // message no longer carries its own button.
            guint16 mask = static_cast<guint16>(1u << (button - 1));
            state->button_state = down ? (state->button_state | mask) : (state->button_state & ~mask);
        }
        bs = state->button_state;
        // Must be unlocked before the call below, which takes the same non-recursive lock; holding
        // it here would deadlock. The mask travels on in the local copy.
        state->lock.unlock();
        tavro_input_button_event(state, inputs, x, y, button, bs, down);
        break;
    }
    case 1:
        state->lock.lock();
        state->front_x = x;
        state->front_y = y;
        bs = state->button_state;
        state->lock.unlock();
        tavro_input_motion_event(state, inputs, x, y, bs, event->display_id);
        break;
    default:
        break;
    }
}

/* ---- context entry points -------------------------------------------------- */

void tavro_display_handle_mouse_event(TavroContext *context, const TavroMouseEvent *event)
{
    if (!context || !context->input || !tavro_context_get_display(context))
        return;
    // The channel may be NULL; the button mask, front position and grab are still kept up to date
    // and only the messages are dropped.
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    tavro_input_mouse_event(context->input, inputs, event);
}

// The result is 0 on every path, so a failure shows only in the log.
int sync_keyboard_lock_modifiers(TavroContext *context)
{
    if (!context || !context->input) {
        g_info("sync keyboard failed in %s", "sync_keyboard_lock_modifiers");
        return 0;
    }
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    if (!inputs) {
        g_warning("session is NULL in %s", "sync_keyboard_lock_modifiers");
        return 0;
    }
    sync_locks(inputs);
    return 0;
}

// Syncs the channel handed in instead of looking up the session's default one.
void tavro_context_inputs_channel_new(TavroContext *context, TavroChannel *inputs)
{
    if (context && context->input)
        sync_locks(inputs);
}

void tavro_context_update_mouse_mode(TavroContext *context, int mode)
{
    if (context && context->input)
        tavro_input_set_mouse_mode(context->input, mode);
}

void tavro_context_input_gain_focus(TavroContext *context)
{
    if (!context || !context->input)
        return;
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    tavro_input_take_focus(context->input, inputs, tavro_samba_get_os_type(context));
}

/* ---- motion throttle -------------------------------------------------------- */

#define THROTTLE_OR_RETURN(context, ...)                                                                          \
    if (!(context) || !(context)->input)                                                                        \
        return __VA_ARGS__;                                                                                     \
    Locked l((context)->input);                                                                                 \
    TavroInputState *s = (context)->input

void mouse_motion_set_lock(TavroContext *context, int on)
{
    // The macro declares the lock guard and s in this scope, so the lock is held until the
    // function returns.
    THROTTLE_OR_RETURN(context);
    s->motion_lock = on;
}

int mouse_motion_get_lock(TavroContext *context)
{
    // The second argument is the value returned when there is no input state.
    THROTTLE_OR_RETURN(context, 0);
    return s->motion_lock;
}

void mouse_motion_set_delay(TavroContext *context, int seconds)
{
    THROTTLE_OR_RETURN(context);
    // The unsigned cast turns a negative value into a huge one, so a single test accepts 0 to 9.
    // Anything else keeps the old delay.
    if (static_cast<unsigned>(seconds) < 10) {
        s->motion_delay = seconds;
        g_debug("[%s] %d", "mouse_motion_set_delay", seconds);
    }
}

int mouse_motion_get_delay(TavroContext *context)
{
    THROTTLE_OR_RETURN(context, 0);
    return s->motion_delay;
}

void mouse_motion_set_last_warp_time(TavroContext *context, gint64 seconds)
{
    THROTTLE_OR_RETURN(context);
    // Zero or a negative time is ignored and the earlier warp time stays.
    if (seconds > 0)
        s->last_warp_time = seconds;
}

// Stays 0 until a position has been sent in mode 2 with the throttle on.
gint64 mouse_motion_get_last_motion_time(TavroContext *context)
{
    THROTTLE_OR_RETURN(context, 0);
    return s->last_motion_time;
}
