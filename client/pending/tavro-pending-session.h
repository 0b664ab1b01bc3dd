/* Connection, session and tuning operations used by the command dispatcher
 * (stand-in until the session and connect flow land). */
#pragma once

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"
/* Session settings reached by commands come from the session itself. */
#include "tavro-session.h"

#include "tavro-delay-probe.h"
#include "tavro-srt-bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tuning commands. pair[0] upload, pair[1] download. */
void tavro_set_stuck_params(TavroContext *context, cJSON *arguments);
void tavro_get_network_speed(TavroContext *context, guint64 pair[2]);
void tavro_apply_display_setting(TavroContext *context, cJSON *arguments);
void tavro_set_audio_setting(TavroContext *context, cJSON *arguments);


/* Debug options: mode 0 fills object, mode 1 and 2 apply it. */
void tavro_debug_options_handle(TavroContext *context, int mode, cJSON *object);

#ifdef __cplusplus
}
#endif
