/* The abstract playback engine: stored volume and mute, the data handler,
 * the speed changer of the back ends and the public wrappers of the
 * back-end operations. */
#include "tavro-audio-playback.h"

#include "tavro-audio-engine-state.h"
#include "tavro-audio-speed.h"
#include "tavro-gstaudio-playback.h"
#include "tavro-rawaudio-playback.h"

// Gives the playback back ends a common base object and dispatches the owner's calls to them. The
// factory picks a concrete back end; after that, most calls go through a wrapper that rejects a
// NULL engine and then calls the class slot, if the back end filled it. Volume and mute are stored
// in the private data before they are passed on, so the reset calls can apply them again later.
// PCM goes into the back end through queue_data and comes back through the handler call, where the
// engine lock keeps the handler and its user data paired.
typedef struct {
    // GObject zero-fills private data, so before the first message there are no volumes, mute is 0
    // and no handler is set.
    TavroAudioEngineState state;
    // Lives and dies with the engine; back ends borrow it through tavro_audio_playback_get_speed.
    TavroAudioSpeed speed;
} TavroAudioPlaybackPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(TavroAudioPlayback, tavro_audio_playback, G_TYPE_OBJECT)

#define PRIV(a) static_cast<TavroAudioPlaybackPrivate *>(tavro_audio_playback_get_instance_private(a))
#define KLASS(a) TAVRO_AUDIO_PLAYBACK_GET_CLASS(a)

static void tavro_audio_playback_finalize(GObject *object)
{
    TavroAudioPlaybackPrivate *p = PRIV(TAVRO_AUDIO_PLAYBACK(object));
    g_info("[tavro][audio] playback finalize");
    tavro_audio_speed_clear(&p->speed);
    // Frees the volumes and destroys the lock, so no back-end thread may still be delivering PCM
    // by now.
    tavro_audio_engine_state_clear(&p->state);
    // Must come last: the parent's finalize ends the object's life, and p points into the same
    // instance.
    G_OBJECT_CLASS(tavro_audio_playback_parent_class)->finalize(object);
}

static void tavro_audio_playback_init(TavroAudioPlayback *audio)
{
    // The base init runs before the init of a derived type, so a back end can already use the lock
    // and the speed changer in its own init.
    tavro_audio_engine_state_init(&PRIV(audio)->state);
    tavro_audio_speed_init(&PRIV(audio)->speed);
}

/* A back end that does not apply volume and mute itself leaves them to
 * the front end, through the signals. */
static void signal_playback_volume(TavroAudioPlayback *audio, guint16 volume)
{
    g_signal_emit_by_name(audio, "playback-volume-changed", static_cast<int>(volume));
}

static void signal_playback_mute(TavroAudioPlayback *audio, guint32 mute)
{
    g_signal_emit_by_name(audio, "playback-mute-changed", static_cast<int>(mute));
}

static void tavro_audio_playback_class_init(TavroAudioPlaybackClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = tavro_audio_playback_finalize;
    // A derived class starts as a copy of this one, so a back end inherits these two emitters
    // unless its class_init replaces them. The other slots stay NULL here, which is why the
    // wrappers test a slot before calling it.
    klass->volume_changed = signal_playback_volume;
    klass->mute_changed = signal_playback_mute;
    GType type = G_TYPE_FROM_CLASS(klass);
    // The class offset of 0 means there is no default handler: with nothing connected, an emission
    // has no effect. The argument count and types must match what the emitters pass, since the
    // values travel as C varargs.
    g_signal_new("playback-start", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 5, G_TYPE_INT,
                 G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
    g_signal_new("playback-stop", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_INT,
                 G_TYPE_INT);
    g_signal_new("playback-new-sample", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_INT,
                 G_TYPE_INT);
    g_signal_new("playback-volume-changed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1,
                 G_TYPE_INT);
    g_signal_new("playback-mute-changed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
}

// use_gst is tested first and data_type is then ignored: TRUE with type 3 still gives the
// GStreamer engine, while FALSE with type 3 gives NULL.
TavroAudioPlayback *tavro_audio_playback_new(gboolean use_gst, guint data_type)
{
    if (use_gst) {
        g_info("[tavro][audio] playback new gstreamer audio!");
        return tavro_gstaudio_playback_new();
    }
    switch (data_type) {
    case 1:
        g_info("[tavro][audio] playback new raw audio!");
        return tavro_rawaudio_playback_new();
    case 3:
        g_info("[tavro][audio] playback new webm audio! no support");
        return NULL;
    default:
        g_warning("[tavro][audio] playback invalid audio data type!");
        return NULL;
    }
}

TavroAudioBlock *tavro_audio_playback_get_data(TavroAudioPlayback *audio)
{
    g_return_val_if_fail(audio != NULL, NULL);
    // NULL also results when the back end has no pull operation, so a caller cannot tell that case
    // from a back end that returned NULL itself.
    return KLASS(audio)->get_data ? KLASS(audio)->get_data(audio) : NULL;
}

void tavro_audio_playback_reopen(TavroAudioPlayback *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->reopen)
        KLASS(audio)->reopen(audio);
}

void tavro_audio_playback_start(TavroAudioPlayback *audio, int format, int channels, int frequency)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->start)
        KLASS(audio)->start(audio, format, channels, frequency);
}

void tavro_audio_playback_stop(TavroAudioPlayback *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->stop)
        KLASS(audio)->stop(audio);
}

void tavro_audio_playback_queue_data(TavroAudioPlayback *audio, guint32 length, guint32 sequence, guint32 timestamp,
                                     guint32 reserved, const guint8 *pcm, double speed, int buffer_time_ms)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->queue_data)
        KLASS(audio)->queue_data(audio, length, sequence, timestamp, reserved, pcm, speed, buffer_time_ms);
}

gboolean tavro_audio_playback_check_ready(TavroAudioPlayback *audio)
{
    g_return_val_if_fail(audio != NULL, FALSE);
    // A back end without this operation reports not ready.
    return KLASS(audio)->check_ready ? KLASS(audio)->check_ready(audio) : FALSE;
}

void tavro_audio_playback_set_device_id_and_stream_type(TavroAudioPlayback *audio, int device_id, int stream_type,
                                                        int extra)
{
    g_return_if_fail(audio != NULL);
    g_info("[tavro][audio] playback %s, set-playback-device-id-stream-type %d", __func__, device_id);
    if (KLASS(audio)->set_device_id_and_stream_type)
        KLASS(audio)->set_device_id_and_stream_type(audio, device_id, stream_type, extra);
}

void tavro_audio_playback_start_dump(TavroAudioPlayback *audio, const char *dir)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->start_dump)
        KLASS(audio)->start_dump(audio, dir);
}

int tavro_audio_playback_set_cast_screen_on(TavroAudioPlayback *audio, int on)
{
    g_return_val_if_fail(audio != NULL, 0);
    g_info("[tavro][audio] playback %s, on = %d", __func__, on);
    // 0 is also the answer when the back end does not implement the call.
    return KLASS(audio)->set_cast_screen_on ? KLASS(audio)->set_cast_screen_on(audio, on) : 0;
}

void tavro_audio_playback_pause(TavroAudioPlayback *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->pause)
        KLASS(audio)->pause(audio);
}

void tavro_audio_playback_resume(TavroAudioPlayback *audio, int device_id, int stream_type)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->resume)
        KLASS(audio)->resume(audio, device_id, stream_type);
}

// Stores all channels but applies only the first: volumes {30000, 20000} with count 2 keep both
// values and pass 30000 to the back end. A failed store returns early, so volumes[0] exists when
// it is read.
void tavro_audio_playback_volume_changed(TavroAudioPlayback *audio, const guint16 *volumes, guint8 count)
{
    g_return_if_fail(audio != NULL);
    TavroAudioEngineState *p = &PRIV(audio)->state;
    if (!tavro_audio_volumes_store(&p->volume_count, &p->volumes, volumes, count, "playback"))
        return;
    if (KLASS(audio)->volume_changed)
        KLASS(audio)->volume_changed(audio, p->volumes[0]);
}

void tavro_audio_playback_volume_reset(TavroAudioPlayback *audio)
{
    g_return_if_fail(audio != NULL);
    TavroAudioEngineState *p = &PRIV(audio)->state;
    // No volume has been stored until the first successful volume_changed; without this test
    // volumes[0] would read through NULL.
    if (!p->volumes || p->volume_count == 0) {
        g_warning("[tavro][audio] playback audio volume with 0 channels");
        return;
    }
    if (KLASS(audio)->volume_changed)
        KLASS(audio)->volume_changed(audio, p->volumes[0]);
}

void tavro_audio_playback_mute_changed(TavroAudioPlayback *audio, guint32 mute)
{
    g_return_if_fail(audio != NULL);
    // Stored before the slot is called, because the default slot emits a signal synchronously and
    // a handler that asks is_mute must see the new value.
    PRIV(audio)->state.mute = mute;
    if (KLASS(audio)->mute_changed)
        KLASS(audio)->mute_changed(audio, mute);
}

// Needs no guard like the volume reset: before any mute message the stored value is 0, and that is
// what gets applied.
void tavro_audio_playback_mute_reset(TavroAudioPlayback *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->mute_changed)
        KLASS(audio)->mute_changed(audio, PRIV(audio)->state.mute);
}

gboolean tavro_audio_playback_is_mute(TavroAudioPlayback *audio)
{
    if (!audio)
        return TRUE;
    TavroAudioEngineState *p = &PRIV(audio)->state;
    // Only channel 0 counts: with mute 0, volumes {0, 500} give TRUE and {500, 0} give FALSE.
    // Before any volume is stored, the mute flag alone decides.
    return p->mute != 0 || (p->volumes && p->volume_count > 0 && p->volumes[0] == 0);
}

void tavro_audio_playback_set_data_handler(TavroAudioPlayback *audio, gpointer user_data,
                                           TavroAudioDataHandler handler)
{
    g_return_if_fail(audio != NULL);
    // Waits for a handler call in progress. Once this returns, the previous handler is no longer
    // running and will not be called with its old user data.
    tavro_audio_engine_state_set_handler(&PRIV(audio)->state, user_data, handler);
}

void tavro_audio_playback_handler_handle_data(TavroAudioPlayback *audio, const guint8 *pcm, gsize length)
{
    g_return_if_fail(audio != NULL);
    // The lock is held for the whole handler call, and a GMutex is not recursive: a handler that
    // set a new handler from inside would deadlock.
    tavro_audio_engine_state_handle_data(&PRIV(audio)->state, pcm, length);
}

TavroAudioSpeed *tavro_audio_playback_get_speed(TavroAudioPlayback *audio)
{
    // Points into the engine's private data: valid only while the caller keeps the engine alive,
    // and not to be freed. audio must not be NULL.
    return &PRIV(audio)->speed;
}

#undef PRIV
#undef KLASS
