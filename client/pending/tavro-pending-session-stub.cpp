/* Stand-in: replaced by the session, connect flow and tuning code. Without
 * them a context never gets a session, so the session operations are
 * never reached with a real object. */
#include "tavro-pending-session.h"

void tavro_set_stuck_params(TavroContext *, cJSON *)
{
}

void tavro_get_network_speed(TavroContext *, guint64 pair[2])
{
    pair[0] = 0;
    pair[1] = 0;
}

void tavro_apply_display_setting(TavroContext *, cJSON *)
{
}

void tavro_set_audio_setting(TavroContext *, cJSON *)
{
}

void tavro_debug_options_handle(TavroContext *, int, cJSON *)
{
}
