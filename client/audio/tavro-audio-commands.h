/* Front-end commands of the audio channels: reopening the playback back
 * end and starting the debugging dumps. JS thread. */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "audio-playback-state": a non-zero "audioPlaybackState" reopens the
 * playback back end. */
void tavro_audio_playback_state(TavroContext *context, cJSON *arg);
/* "audio-dump": both channels dump into "tavro_audio" under the product
 * directory of the user configuration directory. */
void tavro_audio_dump(TavroContext *context);

#ifdef __cplusplus
}
#endif
