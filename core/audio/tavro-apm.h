/* The session's audio-processing object: the playback channel gives it the
 * far end, the record channel hands it near frames, which it processes on
 * its thread "audio3a_thread" and gives back for encoding. Its mode comes
 * from the setting "record-apm-process-type" of the locked settings table
 * (tavro-settings.h), which the audio options write at connect and which
 * falls back to the process environment the program started with. Frames
 * travel in fixed 1920-byte elements of a frame pool.
 *
 * Threads: tavro_apm_new and tavro_apm_free on the session's owner (no
 * channel may use the object any more at free). tavro_apm_process_reverse
 * on the playback side (any one thread at a time), guarded by the module
 * lock against the DTLN fallback. thread_start/thread_exit and
 * thread_set_start/set_stop on the record channel's worker (state written
 * with a full barrier); process_near_in_thread on the capture thread;
 * tavro_apm_reinitial from the playback and record workers. The consumer
 * runs on "audio3a_thread" under the callback lock. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The setting that holds the processing mode as a decimal text: unset,
 * empty or "3" off, "0" echo canceller and noise suppression, "1" the DTLN
 * path, "2" echo canceller only, anything else no echo canceller. */
#define TAVRO_APM_PROCESS_TYPE_SETTING "record-apm-process-type"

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

/* Frame pool: any thread (own lock). Elements come in blocks of 50; a block
 * other than the newest is freed when all its elements are back. Create
 * copies length bytes (at most the element size; more is refused with
 * NULL). */
TavroApmPool *tavro_apm_pool_new(gsize element_size);
void tavro_apm_pool_destroy(TavroApmPool *pool);
int tavro_apm_pool_block_count(TavroApmPool *pool);
TavroApmAudioContext *tavro_apm_audio_context_create(TavroApmPool *pool, const guint8 *pcm, gsize length);
void tavro_apm_audio_context_destroy(TavroApmAudioContext *context);

/* NULL when the mode is off or no module could be made. */
TavroApm *tavro_apm_new(void);
void tavro_apm_free(TavroApm *apm);

/* Processing operations used by the channels. */
int tavro_apm_process_reverse(TavroApm *apm, const guint8 *pcm, gsize length);
int tavro_apm_reinitial(TavroApm *apm);
void tavro_apm_reset_channel_state(TavroApm *apm);
void tavro_apm_thread_start(TavroApm *apm, gpointer consumer_data, TavroApmConsumer consumer);
void tavro_apm_thread_exit(TavroApm *apm);
void tavro_apm_thread_set_start(TavroApm *apm);
void tavro_apm_thread_set_stop(TavroApm *apm);
int tavro_apm_process_near_in_thread(TavroApm *apm, TavroApmAudioContext *context);

/* The near path of one frame ("audio3a_thread" only): channel-layout repair
 * and the module. */
int tavro_apm_process_near(TavroApm *apm, guint8 *pcm, gsize length);
/* DTLN mode only: replaces the module by the plain echo canceller, for the
 * life of this object. */
int tavro_apm_reset_dtln_to_aec3(TavroApm *apm);

/* Read-outs for logs and tests: the mode (-1 without an object) and the
 * near-end channel layout (0 undecided, 1 left only, 2 both, 3 right
 * only). */
int tavro_apm_get_type(TavroApm *apm);
int tavro_apm_get_channel_layout(TavroApm *apm);

G_END_DECLS
