/* What the display glue calls in the connect flow and the main channel's
 * monitors configuration (stand-in until those land on this branch). */
#pragma once

#include <glib.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

void internal_fire_connect_state(TavroContext *context, int state);
void tavro_main_channel_update_display_enabled(TavroChannel *channel, int id, gboolean enabled, gboolean update);
void tavro_main_channel_update_display(TavroChannel *channel, int id, int x, int y, int width, int height,
                                       gboolean update);
void tavro_main_send_display_add(TavroChannel *channel, guint32 id);
void tavro_main_send_display_remove(TavroChannel *channel, guint32 id);

#ifdef __cplusplus
}
#endif
