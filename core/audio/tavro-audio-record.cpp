/* The abstract record engine, its factory and the raw back end. */
#include "tavro-audio-record.h"

#include "tavro-audio-engine-state.h"
#include "tavro-gstaudio-record.h"

// Gives the record back ends a common base object, dispatches the owner's calls to them and
// implements the back end that is fed by the front end. Wrappers reject a NULL engine and call a
// class slot only if the back end filled it; volume and mute are stored first and then passed on.
// Pushed PCM goes from tavro_audio_record_handle_data to the raw back end, which drops it unless
// started, and then through tavro_audio_record_handler_handle_data to the data handler under the
// engine lock. The private data is just the shared engine state, as recording has no speed
// changer.
typedef TavroAudioEngineState TavroAudioRecordPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(TavroAudioRecord, tavro_audio_record, G_TYPE_OBJECT)

#define PRIV(a) static_cast<TavroAudioRecordPrivate *>(tavro_audio_record_get_instance_private(a))
#define KLASS(a) TAVRO_AUDIO_RECORD_GET_CLASS(a)

static void tavro_audio_record_finalize(GObject *object)
{
    TavroAudioRecordPrivate *p = PRIV(TAVRO_AUDIO_RECORD(object));
    g_info("[tavro][audio] record finalize");
    // Releases the volumes and the lock; it has to precede the parent's finalize, after which p is
    // no longer valid.
    tavro_audio_engine_state_clear(p);
    G_OBJECT_CLASS(tavro_audio_record_parent_class)->finalize(object);
}

static void tavro_audio_record_init(TavroAudioRecord *audio)
{
    // Runs before a derived type's own init, so the lock is ready for every back end; the
    // remaining fields start zero-filled.
    tavro_audio_engine_state_init(PRIV(audio));
}

/* A back end that does not apply volume and mute itself leaves them to
 * the front end, through the signals. */
static void signal_record_volume(TavroAudioRecord *audio, guint16 volume)
{
    g_signal_emit_by_name(audio, "record-volume-changed", static_cast<int>(volume));
}

static void signal_record_mute(TavroAudioRecord *audio, guint32 mute)
{
    g_signal_emit_by_name(audio, "record-mute-changed", static_cast<int>(mute));
}

static void tavro_audio_record_class_init(TavroAudioRecordClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tavro_audio_record_finalize;
    // Inherited by back ends that leave these slots alone, as the raw one below does; for them a
    // volume or mute change becomes a signal.
    klass->volume_changed = signal_record_volume;
    klass->mute_changed = signal_record_mute;
    GType type = G_TYPE_FROM_CLASS(klass);
    // Signals are registered on the base type, so a front end can connect by name without knowing
    // which back end the factory chose.
    g_signal_new("record-start", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 5, G_TYPE_INT, G_TYPE_INT,
                 G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
    g_signal_new("record-stop", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
    g_signal_new("record-volume-changed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
    g_signal_new("record-mute-changed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
}

/* Raw back end: the front end pushes PCM in; PCM pushed while stopped is
 * dropped. started is written on the owner's thread and read on the
 * pushing thread: atomic. */
#define TAVRO_TYPE_RAWAUDIO_RECORD (tavro_rawaudio_record_get_type())
G_DECLARE_FINAL_TYPE(TavroRawaudioRecord, tavro_rawaudio_record, TAVRO, RAWAUDIO_RECORD, TavroAudioRecord)

struct _TavroRawaudioRecord {
    TavroAudioRecord parent;
    // Set by the first push and not reset by stop, so the log line appears once per engine.
    gint first_frame; /* atomic */
    // TRUE between start and stop; gates the delivery of pushed PCM.
    gint started;     /* atomic */
};

G_DEFINE_TYPE(TavroRawaudioRecord, tavro_rawaudio_record, TAVRO_TYPE_AUDIO_RECORD)

static void raw_record_start(TavroAudioRecord *audio, int format, int channels, int frequency)
{
    // Handlers run to completion before started is set, so PCM that arrives while they run is
    // still dropped.
    g_signal_emit_by_name(audio, "record-start", format, channels, frequency, 0, 0);
    g_atomic_int_set(&TAVRO_RAWAUDIO_RECORD(audio)->started, TRUE);
}

static int raw_record_stop(TavroAudioRecord *audio)
{
    // The exchange succeeds only for the call that turns TRUE into FALSE, so record-stop is
    // emitted once per started period. Stopping twice, or stopping an engine that was not started,
    // emits nothing.
    if (g_atomic_int_compare_and_exchange(&TAVRO_RAWAUDIO_RECORD(audio)->started, TRUE, FALSE))
        g_signal_emit_by_name(audio, "record-stop", 0, 0);
    return 0;
}

static void raw_record_handle_data(TavroAudioRecord *audio, const guint8 *pcm, gsize length)
{
    auto *raw = TAVRO_RAWAUDIO_RECORD(audio);
    // Comes before the started check, so the log marks the first push even if that PCM is then
    // dropped.
    if (g_atomic_int_compare_and_exchange(&raw->first_frame, FALSE, TRUE))
        g_info("[tavro][audio] rawaudio record audio ready to send first frame!");
    if (g_atomic_int_get(&raw->started))
        tavro_audio_record_handler_handle_data(audio, pcm, length);
}

static void tavro_rawaudio_record_dispose(GObject *object)
{
    // Done in dispose rather than finalize because the object must still be whole to emit a
    // signal. Dispose can run more than once; the exchange in stop makes a repeat harmless.
    raw_record_stop(TAVRO_AUDIO_RECORD(object));
    G_OBJECT_CLASS(tavro_rawaudio_record_parent_class)->dispose(object);
}

// Nothing to do: the zero-filled instance already means stopped and no frame seen.
static void tavro_rawaudio_record_init(TavroRawaudioRecord *) {}

static void tavro_rawaudio_record_class_init(TavroRawaudioRecordClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = tavro_rawaudio_record_dispose;
    TavroAudioRecordClass *audio_class = TAVRO_AUDIO_RECORD_CLASS(klass);
    // Slots not set here stay NULL, so on this back end restart, reopen, pause and resume do
    // nothing and check_ready gives FALSE.
    audio_class->start = raw_record_start;
    audio_class->stop = raw_record_stop;
    audio_class->handle_data = raw_record_handle_data;
}

// data_type matters only when use_gst is FALSE: then 1 gives the raw engine, and 3 or an unknown
// type gives NULL, which the caller has to handle.
TavroAudioRecord *tavro_audio_record_new(gboolean use_gst, guint data_type)
{
    if (use_gst) {
        g_info("[tavro][audio] record new gstreamer audio!");
        return tavro_gstaudio_record_new();
    }
    switch (data_type) {
    case 1:
        g_info("[tavro][audio] record new raw audio!");
        return TAVRO_AUDIO_RECORD(g_object_new(TAVRO_TYPE_RAWAUDIO_RECORD, NULL));
    case 3:
        g_info("[tavro][audio] record new webm audio! no support");
        return NULL;
    default:
        g_warning("[TAVRO AUDIO RECORD]invalid audio data type!");
        return NULL;
    }
}

void tavro_audio_record_restart(TavroAudioRecord *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->restart)
        KLASS(audio)->restart(audio);
}

void tavro_audio_record_reopen(TavroAudioRecord *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->reopen)
        KLASS(audio)->reopen(audio);
}

int tavro_audio_record_stop(TavroAudioRecord *audio)
{
    g_return_val_if_fail(audio != NULL, 0);
    // 0 also stands for a back end without a stop operation, so it does not prove that anything
    // was stopped.
    return KLASS(audio)->stop ? KLASS(audio)->stop(audio) : 0;
}

void tavro_audio_record_start(TavroAudioRecord *audio, int format, int channels, int frequency)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->start)
        KLASS(audio)->start(audio, format, channels, frequency);
}

// Entry point for PCM coming from outside. It differs from tavro_audio_record_handler_handle_data,
// which a back end calls to send PCM out to the data handler.
void tavro_audio_record_handle_data(TavroAudioRecord *audio, const guint8 *pcm, gsize length)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->handle_data)
        KLASS(audio)->handle_data(audio, pcm, length);
}

gboolean tavro_audio_record_check_ready(TavroAudioRecord *audio)
{
    g_return_val_if_fail(audio != NULL, FALSE);
    return KLASS(audio)->check_ready ? KLASS(audio)->check_ready(audio) : FALSE;
}

void tavro_audio_record_set_device_id(TavroAudioRecord *audio, int device_id, int extra)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->set_device_id)
        KLASS(audio)->set_device_id(audio, device_id, extra);
}

void tavro_audio_record_start_dump(TavroAudioRecord *audio, const char *dir)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->start_dump)
        KLASS(audio)->start_dump(audio, dir);
}

int tavro_audio_record_stop_engine(TavroAudioRecord *audio, int a, int b, int c, int d, int e)
{
    g_return_val_if_fail(audio != NULL, 0);
    // The five numbers are passed on unread; their meaning belongs to the back end.
    return KLASS(audio)->stop_engine ? KLASS(audio)->stop_engine(audio, a, b, c, d, e) : 0;
}

void tavro_audio_record_pause(TavroAudioRecord *audio)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->pause)
        KLASS(audio)->pause(audio);
}

void tavro_audio_record_resume(TavroAudioRecord *audio, int device_id, int extra)
{
    g_return_if_fail(audio != NULL);
    if (KLASS(audio)->resume)
        KLASS(audio)->resume(audio, device_id, extra);
}

// The back end gets one value whatever the channel count: {12000, 9000} stores both and applies
// 12000. A count of 0 leaves the earlier volumes in place and calls nothing.
void tavro_audio_record_volume_changed(TavroAudioRecord *audio, const guint16 *volumes, guint8 count)
{
    g_return_if_fail(audio != NULL);
    TavroAudioRecordPrivate *p = PRIV(audio);
    if (!tavro_audio_volumes_store(&p->volume_count, &p->volumes, volumes, count, "record"))
        return;
    if (KLASS(audio)->volume_changed)
        KLASS(audio)->volume_changed(audio, p->volumes[0]);
}

void tavro_audio_record_mute_changed(TavroAudioRecord *audio, guint32 mute)
{
    g_return_if_fail(audio != NULL);
    // Written before the slot runs, so the stored value is already current while the mute signal's
    // handlers execute.
    PRIV(audio)->mute = mute;
    if (KLASS(audio)->mute_changed)
        KLASS(audio)->mute_changed(audio, mute);
}

void tavro_audio_record_set_data_handler(TavroAudioRecord *audio, gpointer user_data, TavroAudioDataHandler handler)
{
    g_return_if_fail(audio != NULL);
    // Handler and user data change together under the lock, so the delivering thread cannot see a
    // new handler with old user data.
    tavro_audio_engine_state_set_handler(PRIV(audio), user_data, handler);
}

void tavro_audio_record_handler_handle_data(TavroAudioRecord *audio, const guint8 *pcm, gsize length)
{
    g_return_if_fail(audio != NULL);
    // With no handler set the PCM is discarded, not kept for later. The handler runs on the
    // calling thread with the lock held, so a slow one holds up both delivery and
    // set_data_handler.
    tavro_audio_engine_state_handle_data(PRIV(audio), pcm, length);
}

#undef PRIV
#undef KLASS
