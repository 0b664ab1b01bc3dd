/* The playback engine: takes 48 kHz stereo 16-bit PCM in blocks and brings
 * it to the local sound output. Back ends: GStreamer (the default, plays
 * through a pipeline) and raw (buffers the PCM for the front end to pull).
 *
 * Threads: the owner (the playback channel's worker, or the classroom
 * broadcast's thread) calls start, stop, reopen, queue_data and the volume
 * and mute calls, one at a time. tavro_audio_playback_get_data may be called
 * from any one other thread (the front end's). The data handler is stored
 * and called under the engine lock: a back end calls it on the thread that
 * hands PCM to the device (a GStreamer streaming thread or the owner's
 * thread; for the raw back end the thread that pulls); a handler must not
 * call back into the handler operations.
 * Signals (raw back end only), emitted synchronously on the thread that
 * causes them: "playback-start" (format, channels, rate, 0, 0),
 * "playback-stop" (0, 0), "playback-new-sample" (0, 0: PCM can be pulled;
 * emitted from queue_data on the owner's thread or from get_data on the
 * puller's thread), "playback-volume-changed" (volume),
 * "playback-mute-changed" (mute); the last two come from the engine's own
 * volume and mute operations, which a back end that applies them itself
 * (GStreamer) replaces. */
#pragma once

#include <glib-object.h>
#include <stdint.h>

G_BEGIN_DECLS

/* One pulled block of PCM; block->release(block) frees the PCM and the
 * block. */
typedef struct TavroAudioBlock TavroAudioBlock;
struct TavroAudioBlock {
    guint64 length;   /* bytes of PCM */
    guint32 complete; /* always 1: the block holds whole frames */
    guint8 *data;
    gpointer storage; /* owns data */
    void (*release)(TavroAudioBlock *block);
};

/* Receives each PCM block the back end hands to the device. */
typedef void (*TavroAudioDataHandler)(gpointer user_data, const guint8 *pcm, gsize length);

#define TAVRO_TYPE_AUDIO_PLAYBACK (tavro_audio_playback_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroAudioPlayback, tavro_audio_playback, TAVRO, AUDIO_PLAYBACK, GObject)

struct _TavroAudioPlaybackClass {
    GObjectClass parent_class;

    TavroAudioBlock *(*get_data)(TavroAudioPlayback *audio);
    void (*reopen)(TavroAudioPlayback *audio);
    void (*start)(TavroAudioPlayback *audio, int format, int channels, int frequency);
    void (*stop)(TavroAudioPlayback *audio);
    void (*volume_changed)(TavroAudioPlayback *audio, guint16 volume);
    void (*mute_changed)(TavroAudioPlayback *audio, guint32 mute);
    void (*queue_data)(TavroAudioPlayback *audio, guint32 length, guint32 sequence, guint32 timestamp,
                       guint32 reserved, const guint8 *pcm, double speed, int buffer_time_ms);
    gboolean (*check_ready)(TavroAudioPlayback *audio);
    void (*set_device_id_and_stream_type)(TavroAudioPlayback *audio, int device_id, int stream_type, int extra);
    void (*start_dump)(TavroAudioPlayback *audio, const char *dir);
    int (*set_cast_screen_on)(TavroAudioPlayback *audio, int on);
    void (*reserved)(TavroAudioPlayback *audio, int a, int b, int c, int d, int e);
    void (*pause)(TavroAudioPlayback *audio);
    void (*resume)(TavroAudioPlayback *audio, int device_id, int stream_type);
};

/* Picks the back end: GStreamer when use_gst, else raw for data type 1;
 * NULL for any other data type or when GStreamer cannot start. The caller
 * holds the one reference. */
TavroAudioPlayback *tavro_audio_playback_new(gboolean use_gst, guint data_type);

TavroAudioBlock *tavro_audio_playback_get_data(TavroAudioPlayback *audio);
void tavro_audio_playback_reopen(TavroAudioPlayback *audio);
void tavro_audio_playback_start(TavroAudioPlayback *audio, int format, int channels, int frequency);
void tavro_audio_playback_stop(TavroAudioPlayback *audio);
void tavro_audio_playback_queue_data(TavroAudioPlayback *audio, guint32 length, guint32 sequence, guint32 timestamp,
                                     guint32 reserved, const guint8 *pcm, double speed, int buffer_time_ms);
gboolean tavro_audio_playback_check_ready(TavroAudioPlayback *audio);
void tavro_audio_playback_set_device_id_and_stream_type(TavroAudioPlayback *audio, int device_id, int stream_type,
                                                        int extra);
void tavro_audio_playback_start_dump(TavroAudioPlayback *audio, const char *dir);
int tavro_audio_playback_set_cast_screen_on(TavroAudioPlayback *audio, int on);
void tavro_audio_playback_pause(TavroAudioPlayback *audio);
void tavro_audio_playback_resume(TavroAudioPlayback *audio, int device_id, int stream_type);

/* Stores the volumes (one per channel) and applies the first; a count of 0
 * changes nothing. */
void tavro_audio_playback_volume_changed(TavroAudioPlayback *audio, const guint16 *volumes, guint8 count);
void tavro_audio_playback_volume_reset(TavroAudioPlayback *audio);
void tavro_audio_playback_mute_changed(TavroAudioPlayback *audio, guint32 mute);
void tavro_audio_playback_mute_reset(TavroAudioPlayback *audio);
/* Muted, or the first stored volume is 0; a NULL engine counts as muted. */
gboolean tavro_audio_playback_is_mute(TavroAudioPlayback *audio);

void tavro_audio_playback_set_data_handler(TavroAudioPlayback *audio, gpointer user_data,
                                           TavroAudioDataHandler handler);
/* For the back ends: passes one block to the data handler, if any. */
void tavro_audio_playback_handler_handle_data(TavroAudioPlayback *audio, const guint8 *pcm, gsize length);

G_END_DECLS
