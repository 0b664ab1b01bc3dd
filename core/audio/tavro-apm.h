/* The session's audio-processing object as the audio channels see it: the
 * playback channel gives it the far end, the record channel hands it near
 * frames and takes them back for encoding. Frames travel in fixed 1920-byte
 * elements of a frame pool. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct TavroApm TavroApm;
typedef struct TavroApmPool TavroApmPool;

/* One frame in flight between the capture thread, the processing thread and
 * the record channel's worker. */
typedef struct TavroApmAudioContext {
    guint8 *data;       /* the pool element */
    guint64 length;     /* bytes of PCM, or of the packet once encoded */
    guint64 encoded_length;
    TavroApmPool *pool; /* owning pool */
} TavroApmAudioContext;

/* Receives each processed frame and takes ownership of it. */
typedef void (*TavroApmConsumer)(gpointer data, TavroApmAudioContext *context);

/* Frame pool: any thread (own lock). Create copies length bytes (at most the
 * element size; more is refused with NULL). */
TavroApmPool *tavro_apm_pool_new(gsize element_size);
void tavro_apm_pool_destroy(TavroApmPool *pool);
TavroApmAudioContext *tavro_apm_audio_context_create(TavroApmPool *pool, const guint8 *pcm, gsize length);
void tavro_apm_audio_context_destroy(TavroApmAudioContext *context);

/* Processing operations used by the channels. */
int tavro_apm_process_reverse(TavroApm *apm, const guint8 *pcm, gsize length);
int tavro_apm_reinitial(TavroApm *apm);
void tavro_apm_reset_channel_state(TavroApm *apm);
void tavro_apm_thread_start(TavroApm *apm, gpointer consumer_data, TavroApmConsumer consumer);
void tavro_apm_thread_exit(TavroApm *apm);
void tavro_apm_thread_set_start(TavroApm *apm);
void tavro_apm_thread_set_stop(TavroApm *apm);
int tavro_apm_process_near_in_thread(TavroApm *apm, TavroApmAudioContext *context);

G_END_DECLS
