/* Keyboard and mouse glue between the front end (and the X11 key hook) and
 * the inputs channel: which keys are down, the message form of each key
 * press, the guest's mouse mode and the local grab, front-end mouse events
 * turned into button, motion and position messages, the motion throttle
 * against guest cursor warps, and the local lock keys copied to the guest.
 *
 * The state is one per client context (context->input).
 *
 * Threads: the operations are called from the front end's command thread
 * (mouse and key commands), the keyboard hook thread "grab-keyboard", the
 * main channel's worker (mouse mode) and the cursor channel's worker
 * (guest cursor position). Every field of TavroInputState is guarded by its
 * lock; the operations take it themselves and send to the inputs channel
 * (which queues the message) while holding it, so that the key state and
 * the messages stay in the same order. None waits for another thread. */
#pragma once

#include <glib.h>

#include <mutex>

#include "tavro-types.h"

G_BEGIN_DECLS

#define TAVRO_KEY_STATE_WORDS 16 /* 512 scancodes */

typedef struct TavroInputState {
    std::mutex lock; /* a std::mutex, which ThreadSanitizer sees */
    guint32 key_state[TAVRO_KEY_STATE_WORDS] = {};
    int mouse_mode = 0; /* 1 server (relative motion), 2 client (absolute positions) */
    int mouse_grab_active = 0;
    int mouse_last_x = -1, mouse_last_y = -1;   /* base of relative motion; -1 unknown */
    int mouse_guest_x = -1, mouse_guest_y = -1; /* guest cursor position; -1 unknown */
    int keyboard_have_focus = 0;
    /* Front-end side. */
    guint16 button_state = 0;
    int front_x = 0, front_y = 0;
    gint64 last_motion_time = 0, last_warp_time = 0; /* seconds of the wall clock */
    int motion_delay = 0;                            /* seconds */
    int motion_lock = 0;
} TavroInputState;

/* Mouse event of the mouse-input command; type 0 press, 1 motion, 2 release. */
typedef struct TavroMouseEvent {
    float x, y;
    int button;
    int type;
    int display_id;
} TavroMouseEvent;

TavroInputState *tavro_input_state_new(void);
void tavro_input_state_free(TavroInputState *state);
/* Wall clock of the motion throttle in seconds; tests replace it. */
void tavro_input_set_clock(gint64 (*now_seconds)(void));
gint64 tavro_input_now_seconds(void);

/* Guest OS codes that decide the key message form. */
#define TAVRO_GUEST_OS_WINDOWS 0
#define TAVRO_GUEST_OS_ANDROID 3

/* Operations on one state and an inputs channel (null: dropped). */
void tavro_input_send_key(TavroInputState *state, TavroChannel *inputs, int os_type, guint scancode, gboolean down);
void tavro_input_take_focus(TavroInputState *state, TavroChannel *inputs, int os_type);
void tavro_input_set_mouse_mode(TavroInputState *state, int mode);
void tavro_input_button_event(TavroInputState *state, TavroChannel *inputs, int x, int y, int button,
                              int button_state, gboolean down);
void tavro_input_motion_event(TavroInputState *state, TavroChannel *inputs, int x, int y, int button_state,
                              int display_id);
/* Front-end mouse event: the button state bookkeeping, then the above. */
void tavro_input_mouse_event(TavroInputState *state, TavroChannel *inputs, const TavroMouseEvent *event);

/* Context entry points. */
/* The session's default inputs channel with a reference the caller drops
 * (g_autoptr), or NULL; any thread. */
TavroChannel *tavro_context_inputs_channel(TavroContext *context);
int tavro_display_handle_system_key(TavroContext *context, int down, int scancode);
void tavro_display_handle_mouse_event(TavroContext *context, const TavroMouseEvent *event);
int sync_keyboard_lock_modifiers(TavroContext *context);
/* Adds the keyboard's rows to the guest router of a new context. */
void tavro_input_routes_register(TavroContext *context);
/* A new inputs channel starts with the local lock keys. */
void tavro_context_inputs_channel_new(TavroContext *context, TavroChannel *inputs);
/* The main channel's mouse mode changed. */
void tavro_context_update_mouse_mode(TavroContext *context, int mode);
/* Display initialisation: releases held keys, syncs the locks, takes focus. */
void tavro_context_input_gain_focus(TavroContext *context);

/* Motion throttle of redirected mouse-like devices. */
void mouse_motion_set_lock(TavroContext *context, int on);
int mouse_motion_get_lock(TavroContext *context);
void mouse_motion_set_delay(TavroContext *context, int seconds);
int mouse_motion_get_delay(TavroContext *context);
void mouse_motion_set_last_warp_time(TavroContext *context, gint64 seconds);
gint64 mouse_motion_get_last_motion_time(TavroContext *context);

G_END_DECLS
