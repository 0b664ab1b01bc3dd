/* The inputs channel: keyboard and mouse input to the remote desktop, the
 * guest's keyboard-lock state back. Mouse messages are paced by the host's
 * motion acknowledgements: at most two bunches are outstanding, further
 * relative motion accumulates and positions collapse into the newest one.
 *
 * Threads: the senders may be called from any thread (the front end's
 * input glue, the key hook); the mouse state, the motion count and the held
 * messages are guarded by the channel's input lock, and the flush goes to
 * the loop thread. The handlers (motion acknowledgement, key modifiers) run
 * on the worker, which also emits "inputs-modifiers". */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_INPUTS_CHANNEL (tavro_inputs_channel_get_type())
#define TAVRO_INPUTS_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_INPUTS_CHANNEL, TavroInputsChannel))
#define TAVRO_IS_INPUTS_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_INPUTS_CHANNEL))

typedef struct _TavroInputsChannel TavroInputsChannel;
GType tavro_inputs_channel_get_type(void);

#define TAVRO_INPUT_MOTION_ACK_BUNCH 4

/* Server capabilities of the inputs channel. */
#define TAVRO_INPUTS_CAP_KEY_SCANCODE 0
#define TAVRO_INPUTS_CAP_KEY_DOWN_AND_UP 2

/* Lock bits of the key-modifiers message. */
#define TAVRO_KEYBOARD_MODIFIER_FLAGS_NUM_LOCK 2
#define TAVRO_KEYBOARD_MODIFIER_FLAGS_CAPS_LOCK 4

void tavro_inputs_channel_motion(TavroChannel *channel, gint dx, gint dy, gint button_state);
void tavro_inputs_channel_position(TavroChannel *channel, gint x, gint y, gint display, gint button_state);
void tavro_inputs_channel_button_press(TavroChannel *channel, gint button, gint button_state);
void tavro_inputs_channel_button_release(TavroChannel *channel, gint button, gint button_state);
/* Scancodes are PC set-1 codes, extended keys as 256 + code. */
void tavro_inputs_channel_key_press(TavroChannel *channel, guint scancode);
void tavro_inputs_channel_key_release(TavroChannel *channel, guint scancode);
void tavro_inputs_channel_key_press_and_release(TavroChannel *channel, guint scancode);
void tavro_inputs_channel_key_down_and_up(TavroChannel *channel, guint scancode);
void tavro_inputs_channel_set_key_locks(TavroChannel *channel, guint locks);
/* Sends the text's bytes (up to its terminator) as one general input. */
void tavro_inputs_channel_inputs_general(TavroChannel *channel, const char *text);

G_END_DECLS
