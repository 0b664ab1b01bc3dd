/* The cursor channel's signals as front-end events: "mouse-img" for a new
 * shape, "mouse-state" for every change, and the pointer warp to the guest
 * cursor under the motion throttle. */
#pragma once

#include <glib.h>

#include "tavro-types.h"

G_BEGIN_DECLS

/* Connects the cursor channel's signals to the context; the handlers hold
 * no reference of the context (the teardown disconnects the channel). */
void tavro_cursor_glue_connect(TavroContext *context, TavroChannel *cursor);

G_END_DECLS
