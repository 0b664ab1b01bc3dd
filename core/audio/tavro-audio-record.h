/* The record engine: delivers the local microphone as 48 kHz stereo 16-bit
 * PCM to a data handler. Back ends: GStreamer (the default: "alsasrc !
 * queue ! audioconvert ! audioresample ! appsink", pulsesrc in a
 * virtual-application client) and raw (the front end pushes PCM through
 * tavro_audio_record_handle_data).
 *
 * Threads: the owner (the record channel's worker) calls start, stop,
 * restart, reopen and the volume and mute calls. The data handler is stored
 * and called under the engine lock, on the GStreamer streaming thread or on
 * the thread that pushes PCM. Signals (raw back end only), emitted on the
 * thread that causes them: "record-start" (format, channels, frequency, 0,
 * 0), "record-stop" (0, 0), "record-volume-changed" (volume),
 * "record-mute-changed" (mute); the last two come from the engine's own
 * volume and mute operations, which a back end that applies them itself
 * (GStreamer) replaces. */
#pragma once

#include <glib-object.h>

#include "tavro-audio-playback.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_AUDIO_RECORD (tavro_audio_record_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroAudioRecord, tavro_audio_record, TAVRO, AUDIO_RECORD, GObject)

struct _TavroAudioRecordClass {
    GObjectClass parent_class;

    void (*restart)(TavroAudioRecord *audio);
    void (*reopen)(TavroAudioRecord *audio);
    int (*stop)(TavroAudioRecord *audio);
    void (*start)(TavroAudioRecord *audio, int format, int channels, int frequency);
    void (*volume_changed)(TavroAudioRecord *audio, guint16 volume);
    void (*mute_changed)(TavroAudioRecord *audio, guint32 mute);
    void (*handle_data)(TavroAudioRecord *audio, const guint8 *pcm, gsize length);
    gboolean (*check_ready)(TavroAudioRecord *audio);
    void (*set_device_id)(TavroAudioRecord *audio, int device_id, int extra);
    void (*start_dump)(TavroAudioRecord *audio, const char *dir);
    int (*stop_engine)(TavroAudioRecord *audio, int a, int b, int c, int d, int e);
    void (*pause)(TavroAudioRecord *audio);
    void (*resume)(TavroAudioRecord *audio, int device_id, int extra);
};

/* GStreamer when use_gst, else raw for data type 1; NULL otherwise or when
 * GStreamer cannot start. The caller holds the one reference. */
TavroAudioRecord *tavro_audio_record_new(gboolean use_gst, guint data_type);

void tavro_audio_record_restart(TavroAudioRecord *audio);
void tavro_audio_record_reopen(TavroAudioRecord *audio);
int tavro_audio_record_stop(TavroAudioRecord *audio);
void tavro_audio_record_start(TavroAudioRecord *audio, int format, int channels, int frequency);
void tavro_audio_record_handle_data(TavroAudioRecord *audio, const guint8 *pcm, gsize length);
gboolean tavro_audio_record_check_ready(TavroAudioRecord *audio);
void tavro_audio_record_set_device_id(TavroAudioRecord *audio, int device_id, int extra);
void tavro_audio_record_start_dump(TavroAudioRecord *audio, const char *dir);
int tavro_audio_record_stop_engine(TavroAudioRecord *audio, int a, int b, int c, int d, int e);
void tavro_audio_record_pause(TavroAudioRecord *audio);
void tavro_audio_record_resume(TavroAudioRecord *audio, int device_id, int extra);
void tavro_audio_record_volume_changed(TavroAudioRecord *audio, const guint16 *volumes, guint8 count);
void tavro_audio_record_mute_changed(TavroAudioRecord *audio, guint32 mute);

void tavro_audio_record_set_data_handler(TavroAudioRecord *audio, gpointer user_data, TavroAudioDataHandler handler);
/* For the back ends: passes captured PCM to the data handler, if any. */
void tavro_audio_record_handler_handle_data(TavroAudioRecord *audio, const guint8 *pcm, gsize length);

G_END_DECLS
