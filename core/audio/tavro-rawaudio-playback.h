/* Raw playback back end: buffers the PCM in a Sonic speed changer (speed 2.0
 * while 200 ms or more waits, blocks dropped while a second or more waits)
 * and lets the front end pull it in blocks of up to 480 frames. A pulled
 * block of a whole 480 frames is also handed to the data handler (the PCM
 * the front end plays), on the puller's thread, outside the engine's own
 * lock. Threads as in tavro-audio-playback.h: queue_data on the owner's
 * thread, get_data on the puller's; the Sonic stream and the speed state
 * are under a lock. */
#pragma once

#include "tavro-audio-playback.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_RAWAUDIO_PLAYBACK (tavro_rawaudio_playback_get_type())
G_DECLARE_FINAL_TYPE(TavroRawaudioPlayback, tavro_rawaudio_playback, TAVRO, RAWAUDIO_PLAYBACK, TavroAudioPlayback)

TavroAudioPlayback *tavro_rawaudio_playback_new(void);

/* The speed state and the frames waiting, read under the lock (any
 * thread); for diagnostics and tests. */
typedef struct {
    gboolean running;
    gboolean accelerating;
    float speed;
    int frames_waiting;
} TavroRawaudioPlaybackState;
TavroRawaudioPlaybackState tavro_rawaudio_playback_get_state(TavroAudioPlayback *audio);

G_END_DECLS
