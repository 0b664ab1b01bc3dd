#include "tavro-rawaudio-playback.h"

#include <sonic.h>

#include "tavro-audio-codec.h"

/* Frames waiting at a queue that start the speed-up and the dropping, and
 * the frames left after a pull at or below which the speed-up ends. */
#define RAW_DROP_ABOVE 47999
#define RAW_ACCELERATE_ABOVE 9599
#define RAW_DECELERATE_AT_MOST 959
#define RAW_ACCELERATE_SPEED 2.0f

struct _TavroRawaudioPlayback {
    TavroAudioPlayback parent;
    gboolean first_frame; /* owner's thread only */
    gboolean notify_pending;
    sonicStream stream;
    gboolean accelerating;
    GMutex lock; /* guards stream, accelerating, notify_pending */
    gboolean dropping; /* owner's thread only */
};

G_DEFINE_TYPE(TavroRawaudioPlayback, tavro_rawaudio_playback, TAVRO_TYPE_AUDIO_PLAYBACK)

static void emit_new_sample(TavroRawaudioPlayback *raw)
{
    g_signal_emit_by_name(raw, "playback-new-sample", 0, 0);
}

static void raw_start(TavroAudioPlayback *audio, int format, int channels, int frequency)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    g_return_if_fail(format == TAVRO_AUDIO_FMT_S16);
    g_return_if_fail(channels == SND_CODEC_PLAYBACK_CHAN);
    g_return_if_fail(frequency == SND_CODEC_OPUS_PLAYBACK_FREQ);
    g_info("[tavro][audio] rawaudio start!");
    g_signal_emit_by_name(raw, "playback-start", format, channels, frequency, 0, 0);
    raw->first_frame = FALSE;
    raw->dropping = FALSE;
    g_mutex_lock(&raw->lock);
    raw->notify_pending = TRUE;
    raw->accelerating = FALSE;
    if (raw->stream)
        sonicDestroyStream(raw->stream);
    raw->stream = sonicCreateStream(SND_CODEC_OPUS_PLAYBACK_FREQ, SND_CODEC_PLAYBACK_CHAN);
    if (!raw->stream)
        g_warning("[tavro][audio] rawaudio %s sonic create stream failed!", __func__);
    g_mutex_unlock(&raw->lock);
}

static void destroy_stream(TavroRawaudioPlayback *raw)
{
    g_mutex_lock(&raw->lock);
    if (raw->stream)
        sonicDestroyStream(raw->stream);
    raw->stream = NULL;
    g_mutex_unlock(&raw->lock);
}

static void raw_stop(TavroAudioPlayback *audio)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    g_info("[tavro][audio] rawaudio audio stop!");
    g_signal_emit_by_name(raw, "playback-stop", 0, 0);
    destroy_stream(raw);
}

static void raw_queue_data(TavroAudioPlayback *audio, guint32 length, guint32, guint32, guint32, const guint8 *pcm,
                           double, int)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    if (!raw->first_frame) {
        raw->first_frame = TRUE;
        g_info("[tavro][audio] rawaudio receive first playback frame after playback start");
    }
    g_mutex_lock(&raw->lock);
    if (!raw->stream || !pcm) {
        g_mutex_unlock(&raw->lock);
        return;
    }
    int n = sonicSamplesAvailable(raw->stream);
    if (n > RAW_DROP_ABOVE) {
        gboolean notify = raw->notify_pending;
        raw->notify_pending = FALSE;
        g_mutex_unlock(&raw->lock);
        if (notify)
            emit_new_sample(raw);
        if (!raw->dropping) {
            g_info("[tavro][audio] rawaudio start drop audio data while playback stream is too long");
            raw->dropping = TRUE;
        }
        return;
    }
    int frames = static_cast<int>(length / 4);
    if (frames > 0 && !sonicWriteShortToStream(raw->stream, reinterpret_cast<short *>(const_cast<guint8 *>(pcm)),
                                               frames))
        g_warning("[tavro][audio] rawaudio sonic write stream failed!");
    if (n > RAW_ACCELERATE_ABOVE) {
        if (!raw->accelerating) {
            sonicSetSpeed(raw->stream, RAW_ACCELERATE_SPEED);
            raw->accelerating = TRUE;
            g_info("[tavro][audio] rawaudio playback is start accelerate");
        }
        if (n > RAW_ACCELERATE_ABOVE + 1)
            g_debug("[tavro][audio] rawaudio playback length is %u", static_cast<unsigned>(n));
    }
    gboolean notify = raw->notify_pending;
    raw->notify_pending = FALSE;
    g_mutex_unlock(&raw->lock);
    if (notify)
        emit_new_sample(raw);
    if (raw->dropping) {
        raw->dropping = FALSE;
        g_info("[tavro][audio] rawaudio stop drop audio data while playback stream is not long");
    }
}

static void release_block(TavroAudioBlock *block)
{
    if (!block)
        return;
    g_free(block->storage);
    g_free(block);
}

static TavroAudioBlock *make_block(guint8 *buffer, gsize length)
{
    auto *block = g_new0(TavroAudioBlock, 1);
    block->length = length;
    block->complete = 1;
    block->data = buffer;
    block->storage = buffer;
    block->release = release_block;
    return block;
}

static TavroAudioBlock *raw_get_data(TavroAudioPlayback *audio)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    auto *buffer = static_cast<guint8 *>(g_malloc0(TAVRO_AUDIO_FRAME_BYTES));
    g_mutex_lock(&raw->lock);
    if (!raw->stream) {
        g_mutex_unlock(&raw->lock);
        return make_block(buffer, 0);
    }
    int got = sonicReadShortFromStream(raw->stream, reinterpret_cast<short *>(buffer), SND_CODEC_OPUS_FRAME_SIZE);
    if (got <= 0) {
        g_debug("[tavro][audio] rawaudio %s sonic cannnot read data", __func__);
        g_free(buffer);
        g_mutex_unlock(&raw->lock);
        return NULL;
    }
    int left = sonicSamplesAvailable(raw->stream);
    gboolean notify = FALSE;
    if (raw->accelerating && left > RAW_DECELERATE_AT_MOST) {
        notify = TRUE;
    } else {
        if (raw->accelerating) {
            sonicSetSpeed(raw->stream, 1.0f);
            raw->accelerating = FALSE;
            g_info("[tavro][audio] rawaudio %s playback is stop accelerate", __func__);
        }
        raw->notify_pending = TRUE;
        notify = left != 0;
    }
    if (notify)
        raw->notify_pending = FALSE;
    g_mutex_unlock(&raw->lock);
    /* What the front end pulls is what it plays: a whole block is the
     * data handler's (the echo reference); a short one is not, as with the
     * GStreamer back end. */
    if (got == SND_CODEC_OPUS_FRAME_SIZE)
        tavro_audio_playback_handler_handle_data(audio, buffer, TAVRO_AUDIO_FRAME_BYTES);
    if (notify)
        emit_new_sample(raw);
    return make_block(buffer, static_cast<gsize>(got) * 4);
}

static void raw_volume_changed(TavroAudioPlayback *audio, guint16 volume)
{
    g_signal_emit_by_name(audio, "playback-volume-changed", static_cast<int>(volume));
}

static void raw_mute_changed(TavroAudioPlayback *audio, guint32 mute)
{
    g_signal_emit_by_name(audio, "playback-mute-changed", static_cast<int>(mute));
}

static gboolean raw_check_ready(TavroAudioPlayback *)
{
    return FALSE;
}

static void tavro_rawaudio_playback_dispose(GObject *object)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(object);
    if (raw->stream) {
        g_info("[tavro][audio] rawaudio audio stop!");
        g_signal_emit_by_name(raw, "playback-stop", 0, 0);
        destroy_stream(raw);
    }
    G_OBJECT_CLASS(tavro_rawaudio_playback_parent_class)->dispose(object);
}

static void tavro_rawaudio_playback_finalize(GObject *object)
{
    g_mutex_clear(&TAVRO_RAWAUDIO_PLAYBACK(object)->lock);
    G_OBJECT_CLASS(tavro_rawaudio_playback_parent_class)->finalize(object);
}

static void tavro_rawaudio_playback_init(TavroRawaudioPlayback *raw)
{
    g_mutex_init(&raw->lock);
}

static void tavro_rawaudio_playback_class_init(TavroRawaudioPlaybackClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_rawaudio_playback_dispose;
    object_class->finalize = tavro_rawaudio_playback_finalize;
    TavroAudioPlaybackClass *audio_class = TAVRO_AUDIO_PLAYBACK_CLASS(klass);
    audio_class->get_data = raw_get_data;
    audio_class->start = raw_start;
    audio_class->stop = raw_stop;
    audio_class->volume_changed = raw_volume_changed;
    audio_class->mute_changed = raw_mute_changed;
    audio_class->queue_data = raw_queue_data;
    audio_class->check_ready = raw_check_ready;
}

TavroAudioPlayback *tavro_rawaudio_playback_new(void)
{
    return TAVRO_AUDIO_PLAYBACK(g_object_new(TAVRO_TYPE_RAWAUDIO_PLAYBACK, NULL));
}

TavroRawaudioPlaybackState tavro_rawaudio_playback_get_state(TavroAudioPlayback *audio)
{
    TavroRawaudioPlaybackState state = {};
    g_return_val_if_fail(TAVRO_IS_RAWAUDIO_PLAYBACK(audio), state);
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    g_mutex_lock(&raw->lock);
    state.running = raw->stream != NULL;
    state.accelerating = raw->accelerating;
    state.speed = raw->stream ? sonicGetSpeed(raw->stream) : 1.0f;
    state.frames_waiting = raw->stream ? sonicSamplesAvailable(raw->stream) : 0;
    g_mutex_unlock(&raw->lock);
    return state;
}
