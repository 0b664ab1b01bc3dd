/* What every audio engine (playback and record) keeps beside its back end:
 * the channel volumes and mute from the host's messages and the front end's
 * data handler. */
#pragma once

#include <glib.h>
#include <string.h>

#include "tavro-audio-playback.h" /* TavroAudioDataHandler */

/* Stores count volumes (the array is replaced when the count changes);
 * FALSE, with a warning naming the engine, and nothing changed for a count
 * of 0. */
static inline gboolean tavro_audio_volumes_store(guint8 *stored_count, guint16 **stored, const guint16 *volumes,
                                                 guint8 count, const char *engine)
{
    if (count == 0 || volumes == NULL) {
        g_warning("[tavro][audio] %s audio volume with 0 channels", engine);
        return FALSE;
    }
    if (count != *stored_count) {
        g_free(*stored);
        *stored = g_new0(guint16, count);
        *stored_count = count;
    }
    memcpy(*stored, volumes, sizeof(guint16) * count);
    return TRUE;
}

/* volumes, volume_count and mute are written and read on the session loop;
 * lock guards handler_data and handler, which the front end sets while a
 * back end's thread calls them. */
typedef struct {
    guint8 volume_count;
    guint16 *volumes;
    guint32 mute;
    gpointer handler_data;
    TavroAudioDataHandler handler;
    GMutex lock;
} TavroAudioEngineState;

static inline void tavro_audio_engine_state_init(TavroAudioEngineState *state)
{
    g_mutex_init(&state->lock);
}

static inline void tavro_audio_engine_state_clear(TavroAudioEngineState *state)
{
    g_clear_pointer(&state->volumes, g_free);
    g_mutex_clear(&state->lock);
}

static inline void tavro_audio_engine_state_set_handler(TavroAudioEngineState *state, gpointer user_data,
                                                        TavroAudioDataHandler handler)
{
    g_mutex_lock(&state->lock);
    state->handler_data = user_data;
    state->handler = handler;
    g_mutex_unlock(&state->lock);
}

/* Hands PCM to the front end's handler, if one is set. */
static inline void tavro_audio_engine_state_handle_data(TavroAudioEngineState *state, const guint8 *pcm, gsize length)
{
    g_mutex_lock(&state->lock);
    if (state->handler)
        state->handler(state->handler_data, pcm, length);
    g_mutex_unlock(&state->lock);
}
