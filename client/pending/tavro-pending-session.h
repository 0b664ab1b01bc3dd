/* Connection, session and tuning operations used by the command dispatcher
 * (stand-in until the session and connect flow land). */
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
#include "tavro-srt-bridge.h"

/* Tuning commands. pair[0] upload, pair[1] download. */
void tavro_set_stuck_params(TavroContext *context, cJSON *arguments);
void tavro_get_network_speed(TavroContext *context, guint64 pair[2]);
void tavro_apply_display_setting(TavroContext *context, cJSON *arguments);
void tavro_set_audio_setting(TavroContext *context, cJSON *arguments);


/* Delay probe statistics text (owned by the probe), or NULL. */
const char *tavro_delay_probe_get_stats_text(void);

/* Debug options: mode 0 fills object, mode 1 and 2 apply it. */
void tavro_debug_options_handle(TavroContext *context, int mode, cJSON *object);

#ifdef __cplusplus
}
#endif
