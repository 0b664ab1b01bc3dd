/*
 * Plays PCM blocks by passing them through the engine's speed changer into a GStreamer application
 * source. A queued block enters the speed changer first; it is pushed on at once only when the
 * source has run empty, and otherwise the source's need-data callback fetches it later. A backlog
 * past the caller's buffer time speeds playback up, and a far longer one rebuilds the pipeline.
 * The queueing thread and the callback share the speed lock, so no pipeline state change may be
 * made while holding it.
 */
#include "tavro-gstaudio-playback.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/streamvolume.h>

#include "tavro-audio-codec.h"
#include "tavro-audio-speed.h"
#include "tavro-settings.h"

#define GST_AUDIO_CAPS "audio/x-raw,format=\"S16LE\",channels=%d,rate=%d,layout=interleaved"
// The source reports enough-data at 128000 queued bytes, which is 32000 frames of 4 bytes or about
// 667 ms at 48 kHz. The sink keeps 100 ms (buffer-time is in microseconds) and, with sync=false,
// plays buffers as they come.
#define GST_PLAYBACK_PIPELINE                                                                                  \
    "appsrc is-live=1 max-bytes=128000 do-timestamp=0 format=time caps=\"%s\" name=\"appsrc\"  ! audioconvert " \
    "! audioresample ! volume name=audiovol ! %s name=\"audiosink\" sync=false buffer-time=100000"
#define GST_SINK_ENV "TAVRO_GST_AUDIOSINK"
/* Frames waiting in the speed changer that make the queue rebuild the
 * pipeline, and above which "need-data" is fed from it. */
#define GST_REOPEN_ABOVE 239999
#define GST_NEED_DATA_ABOVE 479
/* Playback volume full scale. */
#define GST_VOLUME_FULL 48830.0

struct _TavroGstaudioPlayback {
    TavroAudioPlayback parent;
    // Each of these four holds a reference of its own. pipeline, src and sink are set together or
    // not at all; volume_element may be NULL beside them.
    GstElement *pipeline;
    GstElement *src;
    GstElement *sink;
    GstElement *volume_element;
    // On the cubic scale, and kept through a mute so that unmuting can bring it back.
    double volume;
    // What the present pipeline was last told; requested_mute is what the last mute call asked for
    // and outlives a rebuild.
    int mute;
    gint first_frame; /* atomic */
    gboolean started;
    gint dropping; /* atomic */
    int requested_mute;
    TavroAudioSpeed *speed; /* the engine's */
};

G_DEFINE_TYPE(TavroGstaudioPlayback, tavro_gstaudio_playback, TAVRO_TYPE_AUDIO_PLAYBACK)

/* Set once "vapp-mode" has been seen; kept for the life of the process. */
static gint g_use_pulsesink;

static void playback_start(TavroAudioPlayback *audio, int format, int channels, int frequency);

/* The element whose volume and mute are changed: the volume element when
 * there is one, else the sink; inside a bin its first stream-volume child. */
static GstElement *volume_target(TavroGstaudioPlayback *p)
{
    GstElement *target = p->volume_element ? p->volume_element : p->sink;
    if (target && GST_IS_BIN(target)) {
        GstElement *child = gst_bin_get_by_interface(GST_BIN(target), GST_TYPE_STREAM_VOLUME);
        if (child) {
            gst_object_unref(child); /* the bin keeps it */
            return child;
        }
    }
    return target;
}

static gboolean has_property(GstElement *e, const char *name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != NULL;
}

// Volumes are kept cubic, but elements take a linear factor, which is the cube: 0.5 becomes 0.125.
// The stream-volume interface is tried before a plain volume property; applied comes back FALSE
// when the element has neither.
static void set_linear_volume(GstElement *e, double cubic, gboolean *applied)
{
    double linear = gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC, GST_STREAM_VOLUME_FORMAT_LINEAR,
                                                     cubic);
    *applied = TRUE;
    if (GST_IS_STREAM_VOLUME(e))
        gst_stream_volume_set_volume(GST_STREAM_VOLUME(e), GST_STREAM_VOLUME_FORMAT_LINEAR, linear);
    else if (has_property(e, "volume"))
        g_object_set(e, "volume", linear, NULL);
    else
        *applied = FALSE;
}

static void apply_mute(TavroGstaudioPlayback *p, int mute)
{
    GstElement *e = volume_target(p);
    if (!e)
        return;
    if (GST_IS_STREAM_VOLUME(e)) {
        gst_stream_volume_set_mute(GST_STREAM_VOLUME(e), mute != 0);
    } else if (has_property(e, "mute")) {
        g_object_set(e, "mute", mute != 0, NULL);
    } else if (has_property(e, "volume")) {
        // With no mute to set, silence is volume 0; p->volume is left alone, so a later unmute
        // writes the old volume back.
        gboolean applied = FALSE;
        set_linear_volume(e, mute ? 0.0 : p->volume, &applied);
    } else {
        g_warning("[tavro][audio] gstaudioplayback: ignoring mute change on %s", GST_ELEMENT_NAME(e));
    }
}

static void stop_accelerate_locked(TavroGstaudioPlayback *p, int left, gboolean warn)
{
    if (tavro_audio_speed_decelerate_locked(p->speed, left)) {
        if (warn)
            g_warning("[tavro][audio] gstaudioplayback %s playback is stop accelerate", __func__);
        else
            g_info("[tavro][audio] gstaudioplayback %s playback is stop accelerate", __func__);
    }
}

/* Moves up to frames frames from the speed changer to the source, with the
 * speed lock held. The data handler gets what is pushed: on "need-data"
 * (on_need_data) only a whole block. */
static void feed_source_locked(TavroGstaudioPlayback *p, int frames, gboolean on_need_data, const char *caller)
{
    auto *buffer = static_cast<guint8 *>(g_malloc(static_cast<gsize>(frames) * 4));
    int got = tavro_audio_speed_read_locked(p->speed, buffer, frames);
    if (got <= 0) {
        g_free(buffer);
        g_debug("[tavro][audio] gstaudioplayback %s sonic cannnot read data", caller);
        return;
    }
    const gsize length = static_cast<gsize>(got) * 4;
    // The handler comes before the push, which gives the memory away: the wrapped buffer frees it
    // when the pipeline is done with it. The handler runs with the speed lock held, so it must not
    // call anything that takes that lock.
    if (!on_need_data || got == SND_CODEC_OPUS_FRAME_SIZE)
        tavro_audio_playback_handler_handle_data(TAVRO_AUDIO_PLAYBACK(p), buffer, length);
    gst_app_src_push_buffer(GST_APP_SRC(p->src), gst_buffer_new_wrapped(buffer, length));
    stop_accelerate_locked(p, tavro_audio_speed_waiting_locked(p->speed), on_need_data);
}

static void appsrc_need_data_cb(GstAppSrc *, guint, gpointer user_data)
{
    auto *p = static_cast<TavroGstaudioPlayback *>(user_data);
    if (g_atomic_int_compare_and_exchange(&p->dropping, TRUE, FALSE))
        g_warning("[tavro][audio] gstaudioplayback %s, need data in GST. Stop dropping playback audio data!",
                  __func__);
    // playback_stop may have ended the stream since the source asked, so it is tested under the
    // lock. With fewer than 480 frames (10 ms) waiting nothing is pushed, and playback_queue_data
    // feeds the source once enough has come in.
    g_mutex_lock(&p->speed->lock);
    if (p->speed->stream && tavro_audio_speed_waiting_locked(p->speed) > GST_NEED_DATA_ABOVE)
        feed_source_locked(p, SND_CODEC_OPUS_FRAME_SIZE, TRUE, __func__);
    g_mutex_unlock(&p->speed->lock);
}

// GStreamer can raise this from inside gst_app_src_push_buffer, where feed_source_locked holds the
// speed lock. So it only sets the atomic flag; locking here would deadlock.
static void appsrc_enough_data_cb(GstAppSrc *, gpointer user_data)
{
    auto *p = static_cast<TavroGstaudioPlayback *>(user_data);
    if (g_atomic_int_compare_and_exchange(&p->dropping, FALSE, TRUE))
        g_warning("[tavro][audio] gstaudioplayback %s, too many data in GST. Start dropping playback audio data!",
                  __func__);
}

static void release_pipeline(TavroGstaudioPlayback *p)
{
    if (p->pipeline) {
        // The callbacks are cut off before the state change, which then waits for the streaming
        // thread to stop. That thread may be waiting for the speed lock in need-data, so a caller
        // that held the lock here would hang.
        if (p->src)
            g_signal_handlers_disconnect_by_data(p->src, p);
        gst_element_set_state(p->pipeline, GST_STATE_NULL);
    }
    g_clear_pointer(&p->src, gst_object_unref);
    g_clear_pointer(&p->sink, gst_object_unref);
    g_clear_pointer(&p->volume_element, gst_object_unref);
    g_clear_pointer(&p->pipeline, gst_object_unref);
}

static char *pipeline_description(void)
{
    const char *custom = g_getenv(GST_SINK_ENV);
    if (custom && *custom)
        return g_strdup(custom);
    // The exchange succeeds only on the first pass with vapp-mode on, so the message appears once
    // in a process.
    if (tavro_setting_get("vapp-mode") && g_atomic_int_compare_and_exchange(&g_use_pulsesink, FALSE, TRUE))
        g_info("[tavro][audio] gstaudioplayback playback audio use pulsesink in vapp client");
    g_autofree char *caps = g_strdup_printf(GST_AUDIO_CAPS, SND_CODEC_PLAYBACK_CHAN, SND_CODEC_OPUS_PLAYBACK_FREQ);
    return g_strdup_printf(GST_PLAYBACK_PIPELINE, caps, g_atomic_int_get(&g_use_pulsesink) ? "pulsesink" : "alsasink");
}

static void build_pipeline(TavroGstaudioPlayback *p)
{
    g_autofree char *description = pipeline_description();
    g_info("[tavro][audio] gstaudioplayback playback pipeline: %s", description);
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    // The parser can report an error and still return a partly built pipeline, which has to be
    // freed.
    if (error) {
        g_warning("Failed to create pipeline: %s", error->message);
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }
    // A description of a single element yields that bare element, in which nothing can be looked
    // up by name.
    if (!GST_IS_BIN(pipeline)) {
        g_warning("Failed to create pipeline: %s", "not a pipeline of named elements");
        gst_object_unref(pipeline);
        return;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "appsrc");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "audiosink");
    // Names and types are checked before any field is set, so other functions may take src and
    // sink as present whenever pipeline is.
    if (!src || !GST_IS_APP_SRC(src) || !sink) {
        g_warning("Failed to create pipeline: %s", "no application source \"appsrc\" or no \"audiosink\"");
        if (src)
            gst_object_unref(src);
        if (sink)
            gst_object_unref(sink);
        gst_object_unref(pipeline);
        return;
    }
    p->pipeline = pipeline;
    p->src = src;
    p->sink = sink;
    p->volume_element = gst_bin_get_by_name(GST_BIN(pipeline), "audiovol");
    // New elements are taken to start at full volume and unmuted. These fields have to agree with
    // them, or the tests for an unchanged value would skip a needed update.
    p->volume = 1.0;
    p->mute = 0;
    g_atomic_int_set(&p->dropping, FALSE);
    g_signal_connect(src, "need-data", G_CALLBACK(appsrc_need_data_cb), p);
    g_signal_connect(src, "enough-data", G_CALLBACK(appsrc_enough_data_cb), p);
    if (p->requested_mute) {
        p->mute = p->requested_mute;
        apply_mute(p, p->mute);
    }
}

static void playback_start(TavroAudioPlayback *audio, int format, int channels, int frequency)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    // The caps and the 4 bytes a frame are fixed, so other formats are refused with a log message
    // and nothing changes.
    g_return_if_fail(format == TAVRO_AUDIO_FMT_S16);
    g_return_if_fail(channels == SND_CODEC_PLAYBACK_CHAN);
    g_return_if_fail(frequency == SND_CODEC_OPUS_PLAYBACK_FREQ);
    if (!p->pipeline)
        build_pipeline(p);
    // The speed changer is renewed before the pipeline plays, so that a restarted source doesn't
    // fetch sound from before. If Sonic gives no stream, playback_queue_data drops the blocks it
    // gets.
    g_mutex_lock(&p->speed->lock);
    if (!tavro_audio_speed_restart_locked(p->speed))
        g_warning("[tavro][audio] gstaudioplayback %s sonic create stream failed!", __func__);
    g_mutex_unlock(&p->speed->lock);
    g_atomic_int_set(&p->first_frame, FALSE);
    if (p->pipeline) {
        gst_element_set_state(p->pipeline, GST_STATE_PLAYING);
        g_info("[tavro][audio] gstaudioplayback %s tavro playback pipeline playing", __func__);
    }
    p->started = TRUE;
}

static void playback_stop(TavroAudioPlayback *audio)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    g_info("[tavro][audio] gstaudioplayback audio stop");
    // READY empties the source but keeps the elements for the next start. It is set without the
    // speed lock, for which the streaming thread may be waiting.
    if (p->pipeline)
        gst_element_set_state(p->pipeline, GST_STATE_READY);
    p->started = FALSE;
    g_info("[tavro][audio] gstaudioplayback audio stop success");
    tavro_audio_speed_stop(p->speed);
}

static void playback_unmute_fix(TavroGstaudioPlayback *p)
{
    g_return_if_fail(p->sink != NULL);
    g_info("[tavro][audio] gstaudioplayback %s vol %f", __func__, p->volume);
    gboolean applied = FALSE;
    set_linear_volume(p->sink, p->volume, &applied);
    if (!applied)
        g_warning("[tavro][audio] gstaudioplayback: ignoring volume change on %s", GST_ELEMENT_NAME(p->sink));
}

static void playback_reopen(TavroAudioPlayback *audio)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    if (!p->pipeline) {
        g_info("[tavro][audio] gstaudioplayback %s or pipe is null, cannot reopen", __func__);
        return;
    }
    g_info("[tavro][audio] gstaudioplayback %s", __func__);
    release_pipeline(p);
    g_info("[tavro][audio] gstaudioplayback %s tavro playback reopen pipeline null", __func__);
    if (!p->started) {
        g_info("[tavro][audio] gstaudioplayback %s playback stop, cannot reopen", __func__);
        return;
    }
    // build_pipeline sets the volume to 1.0, so it is carried over here; the mute returns by way
    // of requested_mute. The start also replaces the speed changer's stream, which throws away all
    // that was waiting: this is how an overlong backlog is cut.
    double volume = p->volume;
    playback_start(audio, TAVRO_AUDIO_FMT_S16, SND_CODEC_PLAYBACK_CHAN, SND_CODEC_OPUS_PLAYBACK_FREQ);
    p->volume = volume;
    if (p->pipeline)
        playback_unmute_fix(p);
}

static void playback_queue_data(TavroAudioPlayback *audio, guint32 length, guint32, guint32, guint32,
                                const guint8 *pcm, double speed, int buffer_time_ms)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    if (!pcm)
        return;
    if (g_atomic_int_compare_and_exchange(&p->first_frame, FALSE, TRUE))
        g_info("[tavro][audio] gstaudioplayback receive first playback frame after playback start");
    guint64 level = 0;
    if (p->src)
        g_object_get(p->src, "current-level-bytes", &level, NULL);
    if (g_atomic_int_get(&p->dropping)) {
        g_debug("[tavro][audio] gstaudioplayback %s, too many data in GST. Drop audio data", __func__);
        return;
    }
    g_mutex_lock(&p->speed->lock);
    if (!p->speed->stream) {
        g_mutex_unlock(&p->speed->lock);
        g_message("[tavro][audio] gstaudioplayback %s no speed changer, block dropped", __func__);
        return;
    }
    // Taken before the write, so both limits below judge the backlog without this block.
    int n = tavro_audio_speed_waiting_locked(p->speed);
    if (n > GST_REOPEN_ABOVE) {
        // playback_start takes the same lock, which isn't recursive, so it is let go first. From
        // 240000 waiting frames on, which is 5 s, the new block is dropped too.
        g_mutex_unlock(&p->speed->lock);
        g_warning("[tavro][audio] gstaudioplayback reopen playback while playback stream is too long");
        playback_reopen(audio);
        return;
    }
    const int frames = static_cast<int>(length / 4);
    if (!tavro_audio_speed_write_locked(p->speed, pcm, length))
        g_warning("[tavro][audio] gstaudioplayback sonic write stream failed!");
    // 48 frames make a millisecond: a buffer time of 100 gives 4800, so 5000 waiting frames start
    // the speed-up and 4700 don't. It ends later, in feed_source_locked, once fewer than 960
    // frames are left.
    gint64 threshold = static_cast<gint64>(buffer_time_ms) * 48;
    if (n >= threshold) {
        if (tavro_audio_speed_accelerate_locked(p->speed, static_cast<float>(speed)))
            g_info("[tavro][audio] gstaudioplayback playback is start accelerate");
        if (n > threshold)
            g_debug("[tavro][audio] gstaudioplayback playback length is %u", static_cast<unsigned>(n));
    }
    int m = tavro_audio_speed_waiting_locked(p->speed);
    g_mutex_unlock(&p->speed->lock);
    // A source that still holds data will ask for more through need-data. Only an empty one is fed
    // from here, and only once a full block waits.
    if (level > 0 || m < SND_CODEC_OPUS_FRAME_SIZE || !p->src)
        return;
    g_mutex_lock(&p->speed->lock);
    // The lock was free for a moment, so the stream is tested again. At most as many frames are
    // moved as this block brought; a block under 4 bytes brought none.
    if (p->speed->stream && frames > 0)
        feed_source_locked(p, frames, FALSE, __func__);
    g_mutex_unlock(&p->speed->lock);
}

static void playback_volume_changed(TavroAudioPlayback *audio, guint16 volume)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    if (!p->sink)
        return;
    // 24415 gives 0.5, and everything from 48830 up gives 1.0.
    double f = CLAMP(volume / GST_VOLUME_FULL, 0.0, 1.0);
    if (f == p->volume)
        return;
    p->volume = f;
    g_info("[tavro][audio] gstaudioplayback volume changed to %u (%0.2f)", volume, f * 100);
    GstElement *e = volume_target(p);
    gboolean applied = FALSE;
    set_linear_volume(e, f, &applied);
    if (!applied)
        g_debug("[tavro][audio] gstaudioplayback ignoring volume change on %s", GST_ELEMENT_NAME(e));
}

static void playback_mute_changed(TavroAudioPlayback *audio, guint32 mute)
{
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    // Stored before any test, so a mute that comes with no pipeline is applied by build_pipeline
    // later.
    p->requested_mute = static_cast<int>(mute);
    if (!p->sink || static_cast<int>(mute) == p->mute)
        return;
    p->mute = static_cast<int>(mute);
    g_info("[tavro][audio] gstaudioplayback playback mute changed to %d", p->mute);
    apply_mute(p, p->mute);
}

static gboolean playback_check_ready(TavroAudioPlayback *audio)
{
    return TAVRO_GSTAUDIO_PLAYBACK(audio)->pipeline != NULL;
}

static void tavro_gstaudio_playback_dispose(GObject *object)
{
    // GObject may dispose an object more than once; the pointers are NULL by then and nothing
    // happens. The callbacks use the parent's speed changer, so they have to end before the parent
    // is finalized.
    release_pipeline(TAVRO_GSTAUDIO_PLAYBACK(object));
    G_OBJECT_CLASS(tavro_gstaudio_playback_parent_class)->dispose(object);
}

static void tavro_gstaudio_playback_init(TavroGstaudioPlayback *p)
{
    // The parent part is initialised first, so its speed changer exists by now; it is borrowed and
    // not freed here.
    p->speed = tavro_audio_playback_get_speed(TAVRO_AUDIO_PLAYBACK(p));
    p->volume = 1.0;
}

static void tavro_gstaudio_playback_class_init(TavroGstaudioPlaybackClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = tavro_gstaudio_playback_dispose;
    TavroAudioPlaybackClass *audio_class = TAVRO_AUDIO_PLAYBACK_CLASS(klass);
    audio_class->reopen = playback_reopen;
    audio_class->start = playback_start;
    audio_class->stop = playback_stop;
    audio_class->volume_changed = playback_volume_changed;
    audio_class->mute_changed = playback_mute_changed;
    audio_class->queue_data = playback_queue_data;
    audio_class->check_ready = playback_check_ready;
}

TavroAudioPlayback *tavro_gstaudio_playback_new(void)
{
    GError *error = NULL;
    if (!gst_init_check(NULL, NULL, &error)) {
        g_warning("[tavro][audio] gstaudioplayback Disabling GStreamer audio support: %s",
                  error ? error->message : "unknown error");
        g_clear_error(&error);
        return NULL;
    }
    return TAVRO_AUDIO_PLAYBACK(g_object_new(TAVRO_TYPE_GSTAUDIO_PLAYBACK, NULL));
}

GstElement *tavro_gstaudio_playback_get_pipeline(TavroAudioPlayback *audio)
{
    g_return_val_if_fail(TAVRO_IS_GSTAUDIO_PLAYBACK(audio), NULL);
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    // The added reference keeps the pipeline valid for the caller across a reopen; the caller has
    // to drop it.
    return p->pipeline ? GST_ELEMENT(gst_object_ref(p->pipeline)) : NULL;
}

TavroGstaudioPlaybackState tavro_gstaudio_playback_get_state(TavroAudioPlayback *audio)
{
    TavroGstaudioPlaybackState state = {};
    g_return_val_if_fail(TAVRO_IS_GSTAUDIO_PLAYBACK(audio), state);
    auto *p = TAVRO_GSTAUDIO_PLAYBACK(audio);
    // The speed values are copied together under the lock, so they belong to one moment.
    const TavroAudioSpeedState speed = tavro_audio_speed_get_state(p->speed);
    state.accelerating = speed.accelerating;
    state.speed = speed.speed;
    state.frames_waiting = speed.frames_waiting;
    state.dropping = g_atomic_int_get(&p->dropping);
    state.volume = p->volume;
    state.mute = p->mute;
    return state;
}
