/* The Sonic speed changer a playback back end keeps in front of its output:
 * PCM waits in it, and plays faster while too much waits.
 *
 * Threads: lock guards stream and accelerating (a back end may put more of
 * its own state under it). The _locked calls are made with lock held; the
 * others take it. The owner's thread writes and restarts the stream; a
 * GStreamer streaming thread or the front end's puller reads from it. */
#pragma once

#include <glib.h>
#include <sonic.h>

#include "tavro-audio-playback.h"

/* Frames left after a read at or below which the speed-up ends. */
#define TAVRO_AUDIO_DECELERATE_AT_MOST 959

typedef struct {
    sonicStream stream;
    gboolean accelerating;
    GMutex lock;
} TavroAudioSpeed;

/* What the speed changer holds, read under its lock (any thread). */
typedef struct {
    gboolean running; /* a stream exists */
    gboolean accelerating;
    float speed;
    int frames_waiting;
} TavroAudioSpeedState;

/* For the back ends: the engine's speed changer, made with the engine and
 * ended when it is finalized (after the back end's own dispose and
 * finalize). */
TavroAudioSpeed *tavro_audio_playback_get_speed(TavroAudioPlayback *audio);

void tavro_audio_speed_init(TavroAudioSpeed *s);
/* Ends the stream and the lock. */
void tavro_audio_speed_clear(TavroAudioSpeed *s);

/* A new stream of 48 kHz stereo at normal speed in place of the old one;
 * FALSE when Sonic cannot make one (no stream then). */
gboolean tavro_audio_speed_restart_locked(TavroAudioSpeed *s);
/* Ends the stream (stop). */
void tavro_audio_speed_stop(TavroAudioSpeed *s);

/* Appends length bytes of PCM (whole frames of 4 bytes); FALSE when Sonic
 * refuses them. */
gboolean tavro_audio_speed_write_locked(TavroAudioSpeed *s, const guint8 *pcm, guint32 length);
/* Reads up to frames frames into out; the frames read (0 or less: none). */
int tavro_audio_speed_read_locked(TavroAudioSpeed *s, guint8 *out, int frames);
/* The frames waiting in the stream. */
int tavro_audio_speed_waiting_locked(TavroAudioSpeed *s);
/* Starts playing at speed; TRUE when this call started it. */
gboolean tavro_audio_speed_accelerate_locked(TavroAudioSpeed *s, float speed);
/* Ends the speed-up once at most TAVRO_AUDIO_DECELERATE_AT_MOST frames are
 * left; TRUE when this call ended it. */
gboolean tavro_audio_speed_decelerate_locked(TavroAudioSpeed *s, int left);

TavroAudioSpeedState tavro_audio_speed_get_state(TavroAudioSpeed *s);
