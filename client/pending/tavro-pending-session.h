/* Connection, session and tuning operations used by the command dispatcher
 * (stand-in until the weak-network transport and the delay probe land). */
#pragma once

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"
/* Session settings reached by commands come from the session itself. */
#include "tavro-session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Weak-network transport: stored connection type of a target (1 UDP, 0 TCP). */
int tavro_srt_get_conn_type(const char *host, int port);

/* Delay probe statistics text (owned by the probe), or NULL. */
const char *tavro_delay_probe_get_stats_text(void);

#ifdef __cplusplus
}
#endif
