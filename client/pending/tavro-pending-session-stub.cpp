/* Stand-in: replaced by the session, connect flow and tuning code. Without
 * them a context never gets a session, so the session operations are
 * never reached with a real object. */
#include "tavro-pending-session.h"

void tavro_connect(TavroContext *context, cJSON *)
{
    g_debug("[pending] connect %p", (void *)context);
}

void tavro_disconnect(TavroContext *context)
{
    g_debug("[pending] disconnect %p", (void *)context);
}

int tavro_srt_get_conn_type(const char *, int)
{
    return 0;
}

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

void tavro_latency_detection(TavroMainChannel *, int)
{
}

void tavro_stat_latency_detection(TavroStat *, int)
{
}

const char *tavro_delay_probe_get_stats_text(void)
{
    return nullptr;
}

void tavro_debug_options_handle(TavroContext *, int, cJSON *)
{
}
