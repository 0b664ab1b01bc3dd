/* The cursor channel: the guest's mouse cursor (shape, position, hiding and
 * resets). Every shape is converted to 0xAARRGGBB pixels; shapes the host
 * asks to keep are cached by their unique id. Signals: "cursor-set" (width,
 * height, hot x, hot y, pixels or null for the default cursor),
 * "cursor-move" (x, y), "cursor-hide", "cursor-reset"; all emitted on the
 * channel's worker, the pixels valid during the emission only. */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_CURSOR_CHANNEL (tavro_cursor_channel_get_type())
#define TAVRO_CURSOR_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_CURSOR_CHANNEL, TavroCursorChannel))
#define TAVRO_IS_CURSOR_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_CURSOR_CHANNEL))

typedef struct _TavroCursorChannel TavroCursorChannel;
GType tavro_cursor_channel_get_type(void);

G_END_DECLS
