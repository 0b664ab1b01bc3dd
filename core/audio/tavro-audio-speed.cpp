/*
 * Keeps PCM waiting in a Sonic stream and lets it play faster for a while. A restart makes the
 * stream, writes append to it, reads take from it, and one flag tells whether the speed-up is on.
 * The write, read, waiting and speed calls use the stream as it is, so a caller first makes sure,
 * under the same lock, that one exists.
 */
#include "tavro-audio-speed.h"

#include "tavro-audio-codec.h"

void tavro_audio_speed_init(TavroAudioSpeed *s)
{
    s->stream = NULL;
    s->accelerating = FALSE;
    g_mutex_init(&s->lock);
}

static void destroy_stream_locked(TavroAudioSpeed *s)
{
    if (s->stream)
        sonicDestroyStream(s->stream);
    s->stream = NULL;
}

void tavro_audio_speed_clear(TavroAudioSpeed *s)
{
    tavro_audio_speed_stop(s);
    g_mutex_clear(&s->lock);
}

gboolean tavro_audio_speed_restart_locked(TavroAudioSpeed *s)
{
    // A new stream starts at normal speed, so the flag has to go back with it.
    s->accelerating = FALSE;
    destroy_stream_locked(s);
    s->stream = sonicCreateStream(SND_CODEC_OPUS_PLAYBACK_FREQ, SND_CODEC_PLAYBACK_CHAN);
    return s->stream != NULL;
}

void tavro_audio_speed_stop(TavroAudioSpeed *s)
{
    g_mutex_lock(&s->lock);
    destroy_stream_locked(s);
    g_mutex_unlock(&s->lock);
}

gboolean tavro_audio_speed_write_locked(TavroAudioSpeed *s, const guint8 *pcm, guint32 length)
{
    // 1923 bytes give 480 frames and the 3 odd bytes are left out; under 4 bytes nothing is
    // written and the call succeeds.
    int frames = static_cast<int>(length / 4);
    return frames <= 0 || sonicWriteShortToStream(s->stream, reinterpret_cast<short *>(const_cast<guint8 *>(pcm)),
                                                  frames);
}

int tavro_audio_speed_read_locked(TavroAudioSpeed *s, guint8 *out, int frames)
{
    return sonicReadShortFromStream(s->stream, reinterpret_cast<short *>(out), frames);
}

int tavro_audio_speed_waiting_locked(TavroAudioSpeed *s)
{
    return sonicSamplesAvailable(s->stream);
}

gboolean tavro_audio_speed_accelerate_locked(TavroAudioSpeed *s, float speed)
{
    if (s->accelerating)
        return FALSE;
    s->accelerating = TRUE;
    sonicSetSpeed(s->stream, speed);
    return TRUE;
}

gboolean tavro_audio_speed_decelerate_locked(TavroAudioSpeed *s, int left)
{
    if (!s->accelerating || left > TAVRO_AUDIO_DECELERATE_AT_MOST)
        return FALSE;
    s->accelerating = FALSE;
    sonicSetSpeed(s->stream, 1.0f);
    return TRUE;
}

TavroAudioSpeedState tavro_audio_speed_get_state(TavroAudioSpeed *s)
{
    TavroAudioSpeedState state = {};
    g_mutex_lock(&s->lock);
    state.running = s->stream != NULL;
    state.accelerating = s->accelerating;
    // Without a stream the snapshot shows normal speed and nothing waiting.
    state.speed = s->stream ? sonicGetSpeed(s->stream) : 1.0f;
    state.frames_waiting = s->stream ? sonicSamplesAvailable(s->stream) : 0;
    g_mutex_unlock(&s->lock);
    return state;
}
