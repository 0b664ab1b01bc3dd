/* Stand-in: replaced by the connect flow and the main channel's monitors
 * configuration. The first-image state is reported as an event so that the
 * display path can be followed until then. */
#include "tavro-pending-display-links.h"

#include "tavro-events.h"

void internal_fire_connect_state(TavroContext *context, int state)
{
    tavro_notify_connect_state(context, state);
}

void tavro_main_channel_update_display_enabled(TavroChannel *, int, gboolean, gboolean) {}

void tavro_main_channel_update_display(TavroChannel *, int, int, int, int, int, gboolean) {}

void tavro_main_send_display_add(TavroChannel *, guint32) {}

void tavro_main_send_display_remove(TavroChannel *, guint32) {}
