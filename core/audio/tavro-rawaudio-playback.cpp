/*
 * Buffers 16-bit PCM in a speed changer borrowed from the parent object and hands it out when the
 * front end asks. A start opens a stream, raw_queue_data writes to it and raw_get_data reads from
 * it, both under speed->lock; data that comes with no stream is ignored. The playback-new-sample
 * signal couples the two sides: notify_pending decides whether the next queued block sends it, and
 * the puller sends it itself while frames are left.
 */
#include "tavro-rawaudio-playback.h"

#include "tavro-audio-codec.h"
#include "tavro-audio-speed.h"

/* Frames waiting at a queue that start the speed-up and the dropping. */
#define RAW_DROP_ABOVE 47999
// Both limits are tested with a greater-than sign, so 9600 waiting frames are the first count that
// speeds up and 48000 the first that drops.
#define RAW_ACCELERATE_ABOVE 9599
#define RAW_ACCELERATE_SPEED 2.0f

struct _TavroRawaudioPlayback {
    TavroAudioPlayback parent;
    gboolean first_frame; /* owner's thread only */
    // TRUE when the next queued block must emit playback-new-sample: after a start, and after a
    // pull that left nothing waiting.
    gboolean notify_pending; /* guarded by speed.lock */
    TavroAudioSpeed *speed; /* the engine's */
    // Kept so that a run of dropped blocks logs one start line and one stop line.
    gboolean dropping; /* owner's thread only */
};

G_DEFINE_TYPE(TavroRawaudioPlayback, tavro_rawaudio_playback, TAVRO_TYPE_AUDIO_PLAYBACK)

static void emit_new_sample(TavroRawaudioPlayback *raw)
{
    // Handlers run at once on the calling thread, the owner's or the puller's. Callers release
    // speed->lock first: GMutex is not recursive, so a handler that pulled a block with the lock
    // held would deadlock.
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
    g_mutex_lock(&raw->speed->lock);
    raw->notify_pending = TRUE;
    if (!tavro_audio_speed_restart_locked(raw->speed))
        g_warning("[tavro][audio] rawaudio %s sonic create stream failed!", __func__);
    g_mutex_unlock(&raw->speed->lock);
}

static void raw_stop(TavroAudioPlayback *audio)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    g_info("[tavro][audio] rawaudio audio stop!");
    g_signal_emit_by_name(raw, "playback-stop", 0, 0);
    tavro_audio_speed_stop(raw->speed);
}

static void raw_queue_data(TavroAudioPlayback *audio, guint32 length, guint32, guint32, guint32, const guint8 *pcm,
                           double, int)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(audio);
    if (!raw->first_frame) {
        raw->first_frame = TRUE;
        g_info("[tavro][audio] rawaudio receive first playback frame after playback start");
    }
    g_mutex_lock(&raw->speed->lock);
    if (!raw->speed->stream || !pcm) {
        g_mutex_unlock(&raw->speed->lock);
        return;
    }
    // Counted before this block is written, so the block itself has no weight in the choice: with
    // 9500 frames waiting, 480 more are written without a speed-up.
    int n = tavro_audio_speed_waiting_locked(raw->speed);
    if (n > RAW_DROP_ABOVE) {
        // A dropped block still passes on a pending signal, since pulling is what shortens the
        // queue and the puller may not have been told yet.
        gboolean notify = raw->notify_pending;
        raw->notify_pending = FALSE;
        g_mutex_unlock(&raw->speed->lock);
        if (notify)
            emit_new_sample(raw);
        if (!raw->dropping) {
            g_info("[tavro][audio] rawaudio start drop audio data while playback stream is too long");
            raw->dropping = TRUE;
        }
        return;
    }
    if (!tavro_audio_speed_write_locked(raw->speed, pcm, length))
        g_warning("[tavro][audio] rawaudio sonic write stream failed!");
    if (n > RAW_ACCELERATE_ABOVE) {
        if (tavro_audio_speed_accelerate_locked(raw->speed, RAW_ACCELERATE_SPEED))
            g_info("[tavro][audio] rawaudio playback is start accelerate");
        if (n > RAW_ACCELERATE_ABOVE + 1)
            g_debug("[tavro][audio] rawaudio playback length is %u", static_cast<unsigned>(n));
    }
    gboolean notify = raw->notify_pending;
    raw->notify_pending = FALSE;
    g_mutex_unlock(&raw->speed->lock);
    if (notify)
        emit_new_sample(raw);
    if (raw->dropping) {
        raw->dropping = FALSE;
        g_info("[tavro][audio] rawaudio stop drop audio data while playback stream is not long");
    }
}

// data and storage point at the same memory, so only storage is freed.
static void release_block(TavroAudioBlock *block)
{
    if (!block)
        return;
    g_free(block->storage);
    g_free(block);
}

// Takes over buffer, which must come from GLib's allocator because release_block frees it with
// g_free.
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
    g_mutex_lock(&raw->speed->lock);
    // No stream gives a block of length 0, while a stream with nothing to read gives NULL below;
    // callers must handle both.
    if (!raw->speed->stream) {
        g_mutex_unlock(&raw->speed->lock);
        return make_block(buffer, 0);
    }
    int got = tavro_audio_speed_read_locked(raw->speed, buffer, SND_CODEC_OPUS_FRAME_SIZE);
    if (got <= 0) {
        g_debug("[tavro][audio] rawaudio %s sonic cannnot read data", __func__);
        g_free(buffer);
        g_mutex_unlock(&raw->speed->lock);
        return NULL;
    }
    int left = tavro_audio_speed_waiting_locked(raw->speed);
    gboolean notify = FALSE;
    // While sped up with more than TAVRO_AUDIO_DECELERATE_AT_MOST frames left, the speed stays and
    // the puller is signalled again. Otherwise the flag ends as the opposite of notify: with 300
    // frames left a signal goes out and the flag is cleared; with 0 left no signal goes out and
    // the next queued block sends it.
    if (raw->speed->accelerating && left > TAVRO_AUDIO_DECELERATE_AT_MOST) {
        notify = TRUE;
    } else {
        if (tavro_audio_speed_decelerate_locked(raw->speed, left))
            g_info("[tavro][audio] rawaudio %s playback is stop accelerate", __func__);
        raw->notify_pending = TRUE;
        notify = left != 0;
    }
    if (notify)
        raw->notify_pending = FALSE;
    g_mutex_unlock(&raw->speed->lock);
    /* What the front end pulls is what it plays: a whole block is the
     * data handler's (the echo reference); a short one is not, as with the
     * GStreamer back end. */
    if (got == SND_CODEC_OPUS_FRAME_SIZE)
        tavro_audio_playback_handler_handle_data(audio, buffer, TAVRO_AUDIO_FRAME_BYTES);
    if (notify)
        emit_new_sample(raw);
    // A frame is two 16-bit samples, 4 bytes, so a short read of 240 frames gives a length of 960.
    return make_block(buffer, static_cast<gsize>(got) * 4);
}

static void tavro_rawaudio_playback_dispose(GObject *object)
{
    auto *raw = TAVRO_RAWAUDIO_PLAYBACK(object);
    // An engine released without a stop still announces playback-stop while its stream exists.
    // This comes before the parent's dispose because the speed changer comes from the parent.
    if (raw->speed->stream) {
        g_info("[tavro][audio] rawaudio audio stop!");
        g_signal_emit_by_name(raw, "playback-stop", 0, 0);
        tavro_audio_speed_stop(raw->speed);
    }
    G_OBJECT_CLASS(tavro_rawaudio_playback_parent_class)->dispose(object);
}

static void tavro_rawaudio_playback_init(TavroRawaudioPlayback *raw)
{
    raw->speed = tavro_audio_playback_get_speed(TAVRO_AUDIO_PLAYBACK(raw));
}

static void tavro_rawaudio_playback_class_init(TavroRawaudioPlaybackClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = tavro_rawaudio_playback_dispose;
    TavroAudioPlaybackClass *audio_class = TAVRO_AUDIO_PLAYBACK_CLASS(klass);
    audio_class->get_data = raw_get_data;
    audio_class->start = raw_start;
    audio_class->stop = raw_stop;
    audio_class->queue_data = raw_queue_data;
}

TavroAudioPlayback *tavro_rawaudio_playback_new(void)
{
    return TAVRO_AUDIO_PLAYBACK(g_object_new(TAVRO_TYPE_RAWAUDIO_PLAYBACK, NULL));
}

TavroRawaudioPlaybackState tavro_rawaudio_playback_get_state(TavroAudioPlayback *audio)
{
    TavroRawaudioPlaybackState state = {};
    g_return_val_if_fail(TAVRO_IS_RAWAUDIO_PLAYBACK(audio), state);
    const TavroAudioSpeedState speed = tavro_audio_speed_get_state(TAVRO_RAWAUDIO_PLAYBACK(audio)->speed);
    state.running = speed.running;
    state.accelerating = speed.accelerating;
    state.speed = speed.speed;
    state.frames_waiting = speed.frames_waiting;
    return state;
}
