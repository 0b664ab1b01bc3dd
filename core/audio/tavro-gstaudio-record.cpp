/*
 * Captures sound with GStreamer and hands the buffers to the record handler on the pipeline's
 * streaming thread. Start builds a pipeline if there is none and plays it; stop halts it but keeps
 * it for the next start; a reopen frees it and, if recording is on, builds another. An error on
 * the bus is only logged, except in a virtual-app session, where it leads to a timed reopen. State
 * changes are made with the lock held and wait for the streaming thread, so the buffer callback
 * must not take that lock.
 */
#include "tavro-gstaudio-record.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

#include "tavro-audio-codec.h"
#include "tavro-settings.h"

#define GST_AUDIO_CAPS "audio/x-raw,format=\"S16LE\",channels=%d,rate=%d,layout=interleaved"
#define GST_SOURCE_ENV "TAVRO_GST_AUDIOSRC"
// A source from the environment is a fragment, not a whole pipeline: "audiotestsrc is-live=1"
// becomes "audiotestsrc is-live=1 name=audiosrc ! queue" and so on. start_locked finds the
// elements by the names audiosrc and appsink. The queue gives capture and conversion separate
// threads, so a slow handler doesn't hold up the device at once.
#define GST_RECORD_PIPELINE "%s name=audiosrc ! queue ! audioconvert ! audioresample ! appsink caps=\"%s\" name=appsink "

/* A virtual-app source that keeps failing is reopened after a pause that
 * starts at kReopenFirstDelayMs and doubles with every error up to
 * kReopenMaxDelayMs; the first good buffer brings it back to the first. */
static constexpr gint kReopenFirstDelayMs = 100;
static constexpr gint kReopenMaxDelayMs = 3200;

/* Threads: start, stop, restart, reopen and the volume calls come from the
 * record channel's worker; the bus callback, which schedules the reopen of
 * the pipeline after an error in a virtual-app session, and that paced
 * reopen run on the thread of GLib's default main context. The pipeline,
 * its watch and the pending reopen are guarded by lock; the streaming
 * thread puts the reopen delay back (atomic). */
struct _TavroGstaudioRecord {
    TavroAudioRecord parent;
    GMutex lock;           /* guards pipeline, src, sink, bus_watch_id, reopen_source_id */
    GstElement *pipeline;
    GstElement *src;
    GstElement *sink;
    gint first_frame_sent; /* atomic: streaming thread and owner */
    gint started;          /* atomic */
    guint bus_watch_id;
    guint reopen_source_id; /* the paced reopen on the default context, 0 for none */
    gint reopen_delay_ms;   /* atomic: the pause before the next paced reopen */
};

G_DEFINE_TYPE(TavroGstaudioRecord, tavro_gstaudio_record, TAVRO_TYPE_AUDIO_RECORD)

static gint g_use_pulsesrc;

// Callers hold the lock already; a GMutex isn't recursive, so the _locked functions here must not
// take it again.
static void start_locked(TavroGstaudioRecord *r);

static GstFlowReturn record_new_buffer(GstAppSink *sink, gpointer user_data)
{
    auto *r = static_cast<TavroGstaudioRecord *>(user_data);
    // After a stop nothing more is handed on. Every path returns OK, because an error result would
    // end the stream.
    if (!g_atomic_int_get(&r->started))
        return GST_FLOW_OK;
    // NULL is normal at the end of the stream and gives no warning then. The buffer is borrowed
    // from the sample, so the sample has to be released last.
    GstSample *sample = gst_app_sink_pull_sample(sink);
    GstBuffer *buffer = sample ? gst_sample_get_buffer(sample) : NULL;
    if (!sample || !buffer) {
        if (!gst_app_sink_is_eos(sink))
            g_warning(sample ? "[tavro][audio] gstaudiorecord eos not reached, but can't pull new buffer"
                             : "[tavro][audio] gstaudiorecord eos not reached, but can't pull new sample");
        if (sample)
            gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // True once for each run, as start_locked and record_restart clear the flag. A buffer
        // shows that the source works, so the reopen delay drops back to 100 ms.
        if (g_atomic_int_compare_and_exchange(&r->first_frame_sent, FALSE, TRUE)) {
            g_info("[tavro][audio] gstaudiorecord %s send first record frame, size is %lu", __func__,
                   static_cast<unsigned long>(map.size));
            g_atomic_int_set(&r->reopen_delay_ms, kReopenFirstDelayMs);
        }
        // map.data is valid only until the unmap below.
        tavro_audio_record_handler_handle_data(TAVRO_AUDIO_RECORD(r), map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

/* With lock held. */
static void release_pipeline(TavroGstaudioRecord *r)
{
    // Removing the watch also frees its weak reference, through free_weak_ref.
    if (r->bus_watch_id) {
        g_source_remove(r->bus_watch_id);
        r->bus_watch_id = 0;
    }
    // GStreamer wants an element in the NULL state before its last reference goes.
    if (r->pipeline)
        gst_element_set_state(r->pipeline, GST_STATE_NULL);
    g_clear_pointer(&r->src, gst_object_unref);
    g_clear_pointer(&r->sink, gst_object_unref);
    g_clear_pointer(&r->pipeline, gst_object_unref);
}

/* With lock held. */
static void cancel_paced_reopen(TavroGstaudioRecord *r)
{
    if (r->reopen_source_id) {
        g_source_remove(r->reopen_source_id);
        r->reopen_source_id = 0;
    }
}

/* With lock held. */
static void reopen_locked(TavroGstaudioRecord *r)
{
    // This reopen does the work of a pending one, so the timer is dropped rather than rebuilding
    // twice.
    cancel_paced_reopen(r);
    if (!r->pipeline) {
        g_info("[tavro][audio] gstaudiorecord %s pipe is null, cannot reopen", "record_reopen");
        return;
    }
    release_pipeline(r);
    // The release leaves started as it was, so a stopped record ends here without a pipeline and
    // the next start builds one.
    if (g_atomic_int_get(&r->started))
        start_locked(r);
    else
        g_info("[tavro][audio] gstaudiorecord %s record stop, cannot reopen", "record_reopen");
}

static void record_reopen(TavroAudioRecord *audio)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_mutex_lock(&r->lock);
    reopen_locked(r);
    g_mutex_unlock(&r->lock);
}

static void free_weak_ref(gpointer data)
{
    // GLib calls this when it destroys the source, whether it fired or was removed early; the
    // timer and the bus watch each own one such reference.
    auto *ref = static_cast<GWeakRef *>(data);
    g_weak_ref_clear(ref);
    g_free(ref);
}

static gboolean paced_reopen_cb(gpointer user_data)
{
    // The weak reference gives a strong one or NULL, so a record freed during the pause is left
    // alone.
    if (auto *r = static_cast<TavroGstaudioRecord *>(g_weak_ref_get(static_cast<GWeakRef *>(user_data)))) {
        g_mutex_lock(&r->lock);
        /* A reopen on the worker may have cancelled this one meanwhile. */
        if (!g_source_is_destroyed(g_main_current_source())) {
            g_info("[tavro][audio] gstaudiorecord record reopen in vapp client");
            // Otherwise cancel_paced_reopen, called by reopen_locked, would remove the source that
            // is running now.
            r->reopen_source_id = 0; /* this source ends as it returns */
            reopen_locked(r);
        }
        g_mutex_unlock(&r->lock);
        // Given back after the unlock: it may be the last reference, and dispose takes the lock.
        g_object_unref(r);
    }
    return G_SOURCE_REMOVE;
}

/* On the default context: the reopen after the delay of now, which doubles
 * for the next error. While one is pending, further errors of the same
 * failing pipeline add none. */
static void schedule_reopen(TavroGstaudioRecord *r)
{
    g_mutex_lock(&r->lock);
    if (r->reopen_source_id == 0) {
        const gint delay = g_atomic_int_get(&r->reopen_delay_ms);
        // Failures in a row wait 100, 200, 400, 800, 1600 and then 3200 ms each time, as 6400 is
        // cut to the maximum.
        g_atomic_int_set(&r->reopen_delay_ms, MIN(delay * 2, kReopenMaxDelayMs));
        g_info("[tavro][audio] gstaudiorecord record reopen in %d ms", delay);
        auto *ref = g_new0(GWeakRef, 1);
        g_weak_ref_init(ref, r);
        // The timer owns ref from here. It holds the record weakly, so a pending reopen doesn't
        // keep it alive.
        r->reopen_source_id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay), paced_reopen_cb, ref, free_weak_ref);
    }
    g_mutex_unlock(&r->lock);
}

/* The watch holds the record weakly: a message that comes while the record
 * goes finds nothing to reopen. */
static gboolean record_bus_cb(GstBus *, GstMessage *message, gpointer user_data)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return G_SOURCE_CONTINUE;
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_error(message, &error, &debug);
    g_warning("[tavro][audio] gstaudiorecord GStreamer error from element %s: %s", GST_OBJECT_NAME(message->src),
              error ? error->message : "");
    if (debug)
        g_warning("[tavro][audio] gstaudiorecord debug information: %s", debug);
    g_clear_error(&error);
    g_free(debug);
    // The rebuild is left to a timer, so that a source failing at once on every start can't make a
    // tight loop.
    if (tavro_setting_get("vapp-mode")) {
        if (auto *r = static_cast<TavroGstaudioRecord *>(g_weak_ref_get(static_cast<GWeakRef *>(user_data)))) {
            schedule_reopen(r);
            g_object_unref(r);
        }
    }
    return G_SOURCE_CONTINUE;
}

/* With lock held: S16, 2 channels, 48 kHz. */
static void start_locked(TavroGstaudioRecord *r)
{
    if (r->pipeline) {
        g_atomic_int_set(&r->first_frame_sent, FALSE);
    } else {
        if (tavro_setting_get("vapp-mode") && g_atomic_int_compare_and_exchange(&g_use_pulsesrc, FALSE, TRUE))
            g_info("[tavro][audio] gstaudiorecord record audio use pulsesrc in vapp client");
        g_autofree char *caps = g_strdup_printf(GST_AUDIO_CAPS, SND_CODEC_PLAYBACK_CHAN, SND_CODEC_OPUS_PLAYBACK_FREQ);
        /* A source description in the environment replaces the sound card
         * (machines without one, such as test runs). */
        const char *custom = g_getenv(GST_SOURCE_ENV);
        // The environment wins over the PulseAudio flag, and an empty value counts as unset.
        const char *source = custom && *custom ? custom : g_atomic_int_get(&g_use_pulsesrc) ? "pulsesrc" : "alsasrc";
        g_autofree char *description = g_strdup_printf(GST_RECORD_PIPELINE, source, caps);
        g_info("[tavro][audio] gstaudiorecord audio capture pipeline: %s", description);
        GError *error = NULL;
        GstElement *pipeline = gst_parse_launch(description, &error);
        if (error || !pipeline) {
            g_warning("Failed to create pipeline: %s", error ? error->message : "unknown error");
            g_clear_error(&error);
            if (pipeline)
                gst_object_unref(pipeline);
            return;
        }
        r->pipeline = pipeline;
        GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        // A strong reference here would form a cycle, as the record owns the watch through its
        // pipeline.
        auto *ref = g_new0(GWeakRef, 1);
        g_weak_ref_init(ref, r);
        r->bus_watch_id = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, record_bus_cb, ref, free_weak_ref);
        gst_object_unref(bus);
        r->src = gst_bin_get_by_name(GST_BIN(pipeline), "audiosrc");
        r->sink = gst_bin_get_by_name(GST_BIN(pipeline), "appsink");
        if (r->sink) {
            // appsink emits new-sample only with this on; it is off by default.
            g_object_set(r->sink, "emit-signals", TRUE, NULL);
            g_signal_connect(r->sink, "new-sample", G_CALLBACK(record_new_buffer), r);
        }
        // Cleared before the pipeline plays, or the first buffer could arrive in between and not
        // be counted as the first.
        g_atomic_int_set(&r->first_frame_sent, FALSE);
    }
    gst_element_set_state(r->pipeline, GST_STATE_PLAYING);
    g_info("[tavro][audio] gstaudiorecord %s tavro record pipeline playing", "record_start");
    g_atomic_int_set(&r->started, TRUE);
}

static void record_start(TavroAudioRecord *audio, int format, int channels, int frequency)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_return_if_fail(format == TAVRO_AUDIO_FMT_S16);
    g_return_if_fail(channels == SND_CODEC_PLAYBACK_CHAN);
    g_return_if_fail(frequency == SND_CODEC_OPUS_PLAYBACK_FREQ);
    g_mutex_lock(&r->lock);
    start_locked(r);
    g_mutex_unlock(&r->lock);
}

static int record_stop(TavroAudioRecord *audio)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_info("[tavro][audio] gstaudiorecord record audio stop");
    g_mutex_lock(&r->lock);
    // NULL closes the sound device, while the pipeline and its watch stay for the next start. The
    // change waits for a running buffer callback to return.
    if (r->pipeline)
        gst_element_set_state(r->pipeline, GST_STATE_NULL);
    g_atomic_int_set(&r->started, FALSE);
    g_mutex_unlock(&r->lock);
    g_info("[tavro][audio] gstaudiorecord record audio stop success");
    return 0;
}

static void record_restart(TavroAudioRecord *audio)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_mutex_lock(&r->lock);
    // Going through NULL closes and opens the device with the same elements, where record_reopen
    // would make new ones. Without a pipeline nothing happens.
    if (r->pipeline) {
        g_info("[tavro][audio] gstaudiorecord %s: android record restart", __func__);
        gst_element_set_state(r->pipeline, GST_STATE_NULL);
        g_atomic_int_set(&r->first_frame_sent, FALSE);
        gst_element_set_state(r->pipeline, GST_STATE_PLAYING);
        g_info("[tavro][audio] gstaudiorecord %s: android record restart success", __func__);
    }
    g_mutex_unlock(&r->lock);
}

// The value asked for is ignored: the source is set to unmuted each time, by the stream-volume
// interface or else by a mute property.
static void record_mute_changed(TavroAudioRecord *audio, guint32)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_mutex_lock(&r->lock);
    if (r->src) {
        g_info("[tavro][audio] gstaudiorecord do not set mute in linux platform!");
        if (GST_IS_STREAM_VOLUME(r->src))
            gst_stream_volume_set_mute(GST_STREAM_VOLUME(r->src), FALSE);
        else if (g_object_class_find_property(G_OBJECT_GET_CLASS(r->src), "mute"))
            g_object_set(r->src, "mute", FALSE, NULL);
        else
            g_info("[tavro][audio] gstaudiorecord: ignoring mute change on %s", GST_ELEMENT_NAME(r->src));
    }
    g_mutex_unlock(&r->lock);
}

static void record_volume_changed(TavroAudioRecord *, guint16)
{
    g_info("[tavro][audio] gstaudiorecord do not set volome in linux platform!");
}

static gboolean record_check_ready(TavroAudioRecord *audio)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(audio);
    g_mutex_lock(&r->lock);
    // Still TRUE after record_stop, which keeps the pipeline.
    const gboolean ready = r->pipeline != NULL;
    g_mutex_unlock(&r->lock);
    return ready;
}

static void tavro_gstaudio_record_dispose(GObject *object)
{
    auto *r = TAVRO_GSTAUDIO_RECORD(object);
    g_mutex_lock(&r->lock);
    if (r->bus_watch_id)
        g_warning("[tavro][audio] gstaudiorecord %s record bus_watch_id remove", __func__);
    // Ids go to 0 and pointers to NULL as they are released, so a second dispose finds nothing to
    // do.
    cancel_paced_reopen(r);
    release_pipeline(r);
    g_mutex_unlock(&r->lock);
    G_OBJECT_CLASS(tavro_gstaudio_record_parent_class)->dispose(object);
}

static void tavro_gstaudio_record_finalize(GObject *object)
{
    // The lock goes in finalize and not in dispose, as dispose may run again and needs it.
    g_mutex_clear(&TAVRO_GSTAUDIO_RECORD(object)->lock);
    G_OBJECT_CLASS(tavro_gstaudio_record_parent_class)->finalize(object);
}

static void tavro_gstaudio_record_init(TavroGstaudioRecord *r)
{
    g_mutex_init(&r->lock);
    // GObject zeroes the rest of the instance; a delay of 0 would double to 0 and never give a
    // pause.
    r->reopen_delay_ms = kReopenFirstDelayMs;
}

static void tavro_gstaudio_record_class_init(TavroGstaudioRecordClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = tavro_gstaudio_record_dispose;
    G_OBJECT_CLASS(klass)->finalize = tavro_gstaudio_record_finalize;
    TavroAudioRecordClass *audio_class = TAVRO_AUDIO_RECORD_CLASS(klass);
    audio_class->restart = record_restart;
    audio_class->reopen = record_reopen;
    audio_class->stop = record_stop;
    audio_class->start = record_start;
    audio_class->volume_changed = record_volume_changed;
    audio_class->mute_changed = record_mute_changed;
    audio_class->check_ready = record_check_ready;
}

TavroAudioRecord *tavro_gstaudio_record_new(void)
{
    GError *error = NULL;
    if (!gst_init_check(NULL, NULL, &error)) {
        g_warning("[tavro][audio] gstaudiorecord Disabling GStreamer audio support: %s",
                  error ? error->message : "unknown error");
        g_clear_error(&error);
        return NULL;
    }
    return TAVRO_AUDIO_RECORD(g_object_new(TAVRO_TYPE_GSTAUDIO_RECORD, NULL));
}
