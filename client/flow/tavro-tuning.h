/* Retuning a running connection: stuck-detection thresholds, display and
 * audio settings, bandwidth limits per kind of traffic, the network speed,
 * and the front end's hidden debug panel.
 *
 * Threads: the commands run on the thread that routes them (the front
 * end's command thread, one command at a time); tavro_apply_bandwidth_control
 * runs on the session loop when the connection is complete. The
 * network-speed figures kept between calls belong to the command thread. */
#pragma once

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "stuck-set-params": the eight thresholds into the display statistics. */
void tavro_set_stuck_params(TavroContext *context, cJSON *arguments);
/* "network-speed": pair[0] upload, pair[1] download, in bits a second. */
void tavro_get_network_speed(TavroContext *context, guint64 pair[2]);
/* Limit of one kind of traffic (0 to 5) in KiB a second. */
void tavro_set_speed_limit_with_type(TavroContext *context, int type, int limit);
/* The limits of "run"'s "clientStrategy"."bandWidthControl". */
void tavro_apply_bandwidth_control(TavroContext *context);
/* "display-setting". */
void tavro_apply_display_setting(TavroContext *context, cJSON *arguments);
/* "audio-setting": needs "bufferTime" and "audioSpeed". */
void tavro_set_audio_setting(TavroContext *context, cJSON *arguments);

/* The debug panel: mode 0 fills object with the option list ("debugOptions"),
 * mode 1 applies the option items of object; other modes do nothing. */
void tavro_debug_options_handle(TavroContext *context, int mode, cJSON *object);

/* One network-speed step, kept apart for tests: from the running totals
 * read and write (bytes) at now (seconds) and the previous sample, fills
 * pair (upload, download in bits a second) and updates the sample as the
 * "network-speed" command does. */
typedef struct {
    guint64 read;
    guint64 write;
    gint64 time; /* 0: no sample yet */
} TavroSpeedSample;
void tavro_network_speed_step(TavroSpeedSample *previous, guint64 read, guint64 write, gint64 now,
                              guint64 pair[2]);

#ifdef __cplusplus
}
#endif
