/* The cursor channel's signals as front-end events: "mouse-img" for a new
 * shape, "mouse-state" for every change, and the pointer warp to the guest
 * cursor under the motion throttle. */
#pragma once

#include <glib.h>

#include "tavro-types.h"

G_BEGIN_DECLS

/* Connects the cursor channel's signals to the context; the handlers hold
 * no reference of the context (the teardown disconnects the channel).
 *
 * Threads: "cursor-set", "cursor-move", "cursor-hide" and "cursor-reset"
 * are emitted on the cursor channel's worker and the handlers run there.
 * They touch only what has its own rule: the input state's guest cursor
 * and warp time under the input state's lock, the context's qt_mode (set
 * before the session thread starts), and the event sink, which queues the
 * events for the front end's thread. */
void tavro_cursor_glue_connect(TavroContext *context, TavroChannel *cursor);

G_END_DECLS
