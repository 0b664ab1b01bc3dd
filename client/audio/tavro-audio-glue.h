/* The front end's raw audio: the "run" keys that choose the raw back ends,
 * the playback and record channels' notifications as events, and the PCM
 * pull and push behind _TavroGetAudio and _TavroSendAudio.
 *
 * Threads: tavro_audio_glue_apply_run runs on the JS thread in "run",
 * before the session connects. tavro_audio_glue_connect runs on the
 * session's loop thread when a channel is created; the handlers it installs
 * run where the channel emits: the channel's worker, or the front end's
 * thread for "playback-get-data" raised by a pull. They only build events
 * (the event sink queues them for the front end's thread) and hold no
 * reference of the context: the channels stop before their context goes.
 * tavro_audio_pull and tavro_audio_push run on the front end's thread with
 * a context reference held by the caller; each takes its own reference of
 * the channel for the call. */
#pragma once

#include <stddef.h>

#include <cjson/cJSON.h>

#include "tavro-media-channel-params.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "audioUseGst" (number or boolean; 0 or false plays and records through
 * the front end) and
 * "audioDataType" (number 1 to 3; 1 is raw PCM) into the media parameters.
 * Without "audioUseGst" the media framework plays (audio-use-gst on). */
void tavro_audio_glue_apply_run(TavroMediaChannelParams *params, const cJSON *run);

/* Subscribes the context to a playback or record channel's notifications
 * when audio-use-gst is off; other channels are left alone. */
void tavro_audio_glue_connect(TavroContext *context, TavroChannel *channel);

/* The smallest buffer a pull accepts: one block of 480 stereo 16-bit
 * frames. */
#define TAVRO_AUDIO_PULL_MIN_BYTES 1920

/* Copies the next block of played PCM (48 kHz, stereo, S16LE) into out:
 * the bytes copied, 0 when nothing is waiting (or no raw playback exists),
 * -1 when capacity is below TAVRO_AUDIO_PULL_MIN_BYTES (nothing pulled). */
int tavro_audio_pull(TavroContext *context, void *out, size_t capacity);

/* Hands captured PCM (48 kHz, stereo, S16LE) to the record channel's raw
 * engine: 0 taken, -1 without a record channel. */
int tavro_audio_push(TavroContext *context, const void *pcm, size_t length);

/* Event builders ("playback-..." and "record-..."). */
void tavro_notify_playback_start(TavroContext *context, int format, int channels, int rate);
void tavro_notify_playback_stop(TavroContext *context);
void tavro_notify_playback_get_data(TavroContext *context);
void tavro_notify_playback_volume_changed(TavroContext *context, double volume);
void tavro_notify_playback_mute_changed(TavroContext *context, int mute);
void tavro_notify_record_start(TavroContext *context, int format, int channels, int rate);
void tavro_notify_record_stop(TavroContext *context);
void tavro_notify_record_volume_changed(TavroContext *context, double volume);
void tavro_notify_record_mute_changed(TavroContext *context, int mute);

#ifdef __cplusplus
}
#endif
