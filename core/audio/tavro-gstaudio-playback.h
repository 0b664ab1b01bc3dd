/* GStreamer playback back end: plays the PCM through "appsrc ! audioconvert
 * ! audioresample ! volume ! alsasink" (pulsesink in a virtual-application
 * client; the whole description can be replaced by the environment variable
 * TAVRO_GST_AUDIOSINK, which must name its elements "appsrc" and
 * "audiosink" and may name one "audiovol"). A Sonic speed changer in front
 * of the source plays lagging audio faster; blocks are dropped while the
 * source is full and the pipeline is rebuilt when five seconds wait.
 *
 * Threads as in tavro-audio-playback.h; the source's "need-data" and
 * "enough-data" run on GStreamer's threads. The Sonic stream and the speed
 * state are under the back end's lock; the dropping and first-frame flags
 * are atomics. */
#pragma once

#include <gst/gst.h>

#include "tavro-audio-playback.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_GSTAUDIO_PLAYBACK (tavro_gstaudio_playback_get_type())
G_DECLARE_FINAL_TYPE(TavroGstaudioPlayback, tavro_gstaudio_playback, TAVRO, GSTAUDIO_PLAYBACK, TavroAudioPlayback)

/* Initialises GStreamer when needed; NULL when it cannot start. */
TavroAudioPlayback *tavro_gstaudio_playback_new(void);

/* Diagnostics and tests (owner's thread): the pipeline with a new
 * reference (NULL when none is built), and the speed state. */
GstElement *tavro_gstaudio_playback_get_pipeline(TavroAudioPlayback *audio);
typedef struct {
    gboolean accelerating;
    gboolean dropping;
    float speed;
    int frames_waiting;
    double volume; /* cubic scale */
    int mute;
} TavroGstaudioPlaybackState;
TavroGstaudioPlaybackState tavro_gstaudio_playback_get_state(TavroAudioPlayback *audio);

G_END_DECLS
