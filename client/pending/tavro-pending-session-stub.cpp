/* Stand-in: replaced by the weak-network transport and the delay probe. */
#include "tavro-pending-session.h"

int tavro_srt_get_conn_type(const char *, int)
{
    return 0;
}

const char *tavro_delay_probe_get_stats_text(void)
{
    return nullptr;
}
