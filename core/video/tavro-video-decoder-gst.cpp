/*
 * Decodes a video stream through a GStreamer playbin fed by an appsrc. gst_queue_frame wraps a
 * compressed frame, stamps it with the pipeline's running time, files a record under that stamp
 * and pushes the buffer. A probe on the sink pad drops pictures from before the current start or
 * while marked stopped. With client drawing, an appsink announces "new-sample" and the consumer
 * fetches the newest picture, matched to its record by the stamp; otherwise a GL sink renders it.
 * One mutex guards the records and counters shared by producer, consumer and streaming threads.
 * Element ranks, set process-wide, steer which decoder playbin picks.
 */
#include "tavro-video-decoder-gst.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <cstring>
#include <mutex>
#include <string>

#include "tavro-gst-teardown.h"
#include "tavro-settings.h"

namespace {

/* One queued frame on its way through the pipeline. */
struct PendingRecord {
    // The key that ties a decoded picture back to this record: the running time in nanoseconds
    // when the frame was queued.
    guint64 timestamp;
    // Own reference to the compressed input; it keeps the frame's data alive for as long as the
    // record exists.
    GstBuffer *buffer;
    // Not owned through this pointer: the frame is released when the last reference to buffer
    // goes.
    TavroStreamFrame *frame;
    // Decoded picture, owned; NULL until take_ready_locked matches one to this record.
    GstSample *sample;
    // Number of records already waiting when this one was queued, so 0 for a frame that found the
    // queue empty.
    int queue_length;
    // Monotonic time in microseconds at which the picture reached the sink's pad; 0 until then.
    gint64 render_time;
    GstMapInfo map;
    // TRUE while map is valid. free_record relies on it to unmap exactly the buffers that
    // fill_frame mapped.
    gboolean mapped;
};

struct CodecRow {
    const char *name;
    const char *caps;
};

/* Indexed by codec type. */
constexpr CodecRow kCodecs[] = {
    {NULL, NULL},
    {"mjpeg", "image/jpeg"},
    {"vp8", "video/x-vp8"},
    {"h264", "video/x-h264,alignment=au,stream-format=byte-stream"},
    {"vp9", "video/x-vp9"},
    {"h265", "video/x-h265"},
};

constexpr const char *kStreamTimestampCaps = "timestamp/tavro-stream";
/* Frames held for a stream whose pictures do not come out (undecodable
 * data, a stopped decoder whose sink drops them, a consumer that never
 * pulls): at most this many pending records and this many buffers waiting
 * in the source (10 s of a 30 fps stream, far more than a pipeline that
 * starts up holds back); beyond that the oldest records and the newest
 * frames go. */
constexpr guint kMaxPending = 100;
// The source is created without a byte limit, so gst_queue_frame compares its fill level with this
// count before it pushes.
constexpr guint64 kMaxSourceBuffers = TAVRO_VIDEO_DECODER_MAX_QUEUED;
/* The thin-client model whose vaapidecodebin does not work. */
constexpr const char *kNoVaapiDecodebinModel = "HP t530 Thin Client";

// Guards the table lookups: it must accept only types that have a filled row in kCodecs, so a new
// codec needs both a row and a new upper bound here.
bool valid_codec_type(int codec_type)
{
    return codec_type >= TAVRO_VIDEO_CODEC_TYPE_MJPEG && codec_type <= TAVRO_VIDEO_CODEC_TYPE_H265;
}

// Caps that label the reference timestamp meta. Writing and reading must use the same caps, or the
// lookup finds no meta. They are parsed once, on first use after GStreamer is initialised, and
// kept for the life of the process; callers do not unref them.
GstCaps *stream_timestamp_caps()
{
    static GstCaps *caps = gst_caps_from_string(kStreamTimestampCaps);
    return caps;
}

} // namespace

struct _TavroVideoDecoderGst {
    TavroVideoDecoder parent_instance;

    GstElement *source;
    GstElement *sink;
    GstElement *pipeline;
    // Own reference to the pipeline clock; running_time measures against it.
    GstClock *clock;
    gpointer win_handle;
    GstElement *video_sink;
    // Guards the queue, the ready record, the fault and the start and mark state. It is not
    // recursive, so it is released before a signal is emitted or the pipeline is stopped: handlers
    // and streaming threads take it themselves.
    GMutex lock;
    TavroGstFault fault; /* set by the bus, acted on by the producer thread */
    // PendingRecords in the order they were queued, oldest at the head. Matching a picture frees
    // the records ahead of it, which relies on this order.
    GQueue pending;
    // Samples announced by the appsink and not yet pulled. Zero lets the consumer return without
    // asking the sink.
    int samples_signalled;
    // The one picture matched and waiting to be handed out; it has already left pending.
    PendingRecord *ready;
    gulong probe_id;
    // Sink pad that carries the probe, with its own reference, so the probe can be removed when
    // another sink is added.
    GstPad *probe_pad;
    int win_set;
    // Last state given to mark. 0 makes the probe drop pictures; since the object starts zeroed,
    // nothing is shown before the first mark with another state.
    int mark_state;
    // Set by mark(1) and consumed by the next frame queued, whose stamp becomes start_timestamp.
    int start_pending;
    // Pictures with a smaller stamp belong to the time before the last start and are dropped at
    // the sink.
    guint64 start_timestamp;
    int need_reshape;
    int client_draw;
    int use_yuv444;
    /* set while pending records are being dropped, cleared by the next
     * picture handed out (one log line per episode) */
    gboolean trimming;
};

G_DEFINE_TYPE(TavroVideoDecoderGst, tavro_video_decoder_gst, TAVRO_TYPE_VIDEO_DECODER)

enum { PROP_0, PROP_CLIENT_DRAW, PROP_NEED_RESHAPE, PROP_USE_YUV444 };

#define LOG_LIFE(name) g_info("[DISPLAY][GST_DEC] %s\n", name)

namespace {

// Frees a record with whatever it holds; NULL is accepted. The buffer must be unmapped before the
// sample is released, because the sample may hold its last reference. Dropping the input buffer
// can run the stream frame's release callback, and some callers hold the lock here, so that
// callback must not call back into the decoder.
void free_record(PendingRecord *record)
{
    if (record == NULL)
        return;
    if (record->mapped) {
        gst_buffer_unmap(gst_sample_get_buffer(record->sample), &record->map);
        record->mapped = FALSE;
    }
    if (record->sample)
        gst_sample_unref(record->sample);
    if (record->buffer)
        gst_buffer_unref(record->buffer);
    g_free(record);
}

// Reads the stamp set by gst_queue_frame. The meta is preferred because elements on the way may
// rewrite the PTS; the PTS, which started with the same value, is the fallback for a buffer that
// arrives without the meta.
guint64 buffer_timestamp(GstBuffer *buffer)
{
    GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, stream_timestamp_caps());
    return meta ? meta->timestamp : GST_BUFFER_PTS(buffer);
}

TavroVideoDecoderGst *self_of(TavroVideoDecoder *decoder)
{
    return TAVRO_VIDEO_DECODER_GST(decoder);
}

int codec_type_of(TavroVideoDecoderGst *self)
{
    int codec_type = 0;
    g_object_get(self, "codec-type", &codec_type, NULL);
    return codec_type;
}

/* Stops and drops the pipeline. The pending records stay: the next pipeline
 * starts a new time base and older records go with the next match.
 *
 * A pipeline cannot be stopped from one of its own streaming threads; that
 * happens when the last reference of the decoder (or of the player relaying
 * its frames) goes inside a frame announcement. The decoder then stays alive
 * until a GStreamer worker thread has stopped the pipeline. */
void teardown_pipeline(TavroVideoDecoderGst *self)
{
    // The fields are taken out and cleared in one locked step, so the other threads see either the
    // whole pipeline or none. The release itself comes after unlocking: stopping waits for
    // streaming threads, and those may be waiting for this lock in the probe or in on_new_sample.
    g_mutex_lock(&self->lock);
    GstElement *pipeline = self->pipeline;
    GstElement *source = self->source, *sink = self->sink, *video_sink = self->video_sink;
    GstClock *clock = self->clock;
    GstPad *probe_pad = self->probe_pad;
    self->pipeline = NULL;
    self->source = NULL;
    self->sink = NULL;
    self->video_sink = NULL;
    self->clock = NULL;
    self->probe_pad = NULL;
    self->probe_id = 0;
    // The announced samples go away with their sink; a count left over would send the consumer
    // looking for them in the next one.
    self->samples_signalled = 0;
    self->fault.teardown_pending = FALSE;
    g_mutex_unlock(&self->lock);
    // The window handle goes with the pipeline, so the next one starts without it until
    // set_win_handle is called again.
    self->win_handle = NULL;
    self->win_set = 0;
    tavro_gst_release_pipeline(G_OBJECT(self), pipeline,
                               {GST_OBJECT_CAST(probe_pad), GST_OBJECT_CAST(source), GST_OBJECT_CAST(sink),
                                GST_OBJECT_CAST(video_sink), GST_OBJECT_CAST(clock)});
}

/* Errors are recorded where GStreamer reports them; the producer thread
 * tears the pipeline down before it next uses it. */
GstBusSyncReply on_bus_message(GstBus *, GstMessage *message, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGst *>(data);
    return tavro_gst_record_bus_error(message, &self->lock, &self->fault, "[DISPLAY][GST_DEC] GStreamer",
                                      "[DISPLAY][GST_DEC]");
}

// Run first by gst_queue_frame and gst_mark, so a pipeline that reported an error is gone before
// either looks at self->pipeline, and both can then build a new one.
void finish_pending_teardown(TavroVideoDecoderGst *self)
{
    if (tavro_gst_teardown_pending(&self->lock, &self->fault))
        teardown_pipeline(self);
}

// Runs on a streaming thread for buffers about to enter the sink, and decides whether they get
// there. It also notes the render time in the matching record and, without an appsink, does the
// bookkeeping and the announcement that the consumer side would otherwise do.
GstPadProbeReturn on_sink_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGst *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == NULL)
        return GST_PAD_PROBE_OK;
    guint64 timestamp = buffer_timestamp(buffer);
    g_mutex_lock(&self->lock);
    // For example, with a start at 2,000,000,000 ns a picture stamped 1,960,000,000 is dropped
    // with a difference of 40,000,000. Its record stays in pending until a later match or the
    // trimming in gst_queue_frame removes it.
    if (timestamp < self->start_timestamp) {
        guint64 diff = self->start_timestamp - timestamp;
        g_mutex_unlock(&self->lock);
        g_debug("[DISPLAY]stream start drop diff:%llu", static_cast<unsigned long long>(diff));
        return GST_PAD_PROBE_DROP;
    }
    for (GList *l = self->pending.head; l != NULL; l = l->next) {
        auto *record = static_cast<PendingRecord *>(l->data);
        if (record->timestamp != timestamp)
            continue;
        record->render_time = g_get_monotonic_time();
        // With records 10, 20 and 30 pending and picture 20 arriving, 10 and 20 are freed and 30
        // stays. With an appsink the record is left alone, because take_ready_locked still has to
        // find it.
        if (self->sink == NULL) {
            /* rendered by the GL sink: nothing will pull these */
            while (self->pending.head != NULL) {
                auto *done = static_cast<PendingRecord *>(g_queue_pop_head(&self->pending));
                free_record(done);
                if (done == record)
                    break;
            }
        }
        // Leaving the loop here is required, not just quicker: the pops above may have freed the
        // list node that l points to.
        break;
    }
    int mark_state = self->mark_state;
    gboolean app_sink = self->sink != NULL;
    g_mutex_unlock(&self->lock);
    // Checked after the bookkeeping, so records rendered by the GL sink are freed even while
    // pictures are being dropped.
    if (mark_state == 0)
        return GST_PAD_PROBE_DROP;
    if (!app_sink) {
        // Emitted without the lock, since a handler may call straight back into the decoder. The
        // scope covers the emission, during which the handler may drop the last reference (see
        // teardown_pipeline).
        tavro::video::CallbackScope scope(G_OBJECT(self));
        g_signal_emit_by_name(self, "new-sample");
    }
    return GST_PAD_PROBE_OK;
}

// Called for elements added at any depth of the playbin. It switches VideoToolbox decoders to
// synchronous decoding and puts the buffer probe on the video sink, including one that playbin
// chose itself.
void on_element_added(GstBin *, GstBin *, GstElement *element, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGst *>(data);
    gchar *name = gst_element_get_name(element);
    g_info("[DISPLAY][GST_DEC]add gstreamer element name :%s", name);
    // The prefix matches both vtdec and vtdec_hw instances. The property is looked up first
    // because setting one that does not exist makes GObject print a warning.
    if (g_str_has_prefix(name, "vtdec") &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "sync-decode") != NULL)
        g_object_set(element, "sync-decode", TRUE, NULL);
    g_free(name);
    if (!GST_IS_BASE_SINK(element))
        return;
    GstPad *pad = gst_element_get_static_pad(element, "sink");
    if (pad == NULL)
        return;
    // One sink carries the probe at a time: a sink added later takes it over from the earlier one.
    // The reference from gst_element_get_static_pad is kept in probe_pad and not dropped here.
    g_mutex_lock(&self->lock);
    if (self->probe_pad != NULL && self->probe_id != 0)
        gst_pad_remove_probe(self->probe_pad, self->probe_id);
    if (self->probe_pad)
        gst_object_unref(self->probe_pad);
    self->probe_pad = pad;
    self->probe_id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_buffer, self, NULL);
    g_mutex_unlock(&self->lock);
}

void on_source_setup(GstElement *, GstElement *source, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGst *>(data);
    /* the codec type is writable after construction: index the table only
     * with a valid one */
    int codec_type = codec_type_of(self);
    if (valid_codec_type(codec_type)) {
        GstCaps *caps = gst_caps_from_string(kCodecs[codec_type].caps);
        g_object_set(source, "caps", caps, NULL);
        gst_caps_unref(caps);
    } else {
        g_warning("[DISPLAY][GST_DEC] invalid codec type %d", codec_type);
    }
    // A max-bytes of 0 means no byte limit, so "block" does not stall the producer on bytes;
    // gst_queue_frame limits the number of buffers instead. The cast is needed because the
    // property is 64 bits wide and the value travels through variable arguments.
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", static_cast<guint64>(0), "block",
                 TRUE, NULL);
    g_mutex_lock(&self->lock);
    if (self->source != NULL) {
        g_warning("%s", "priv->appsrc == NULL");
        gst_object_unref(self->source);
    }
    self->source = GST_ELEMENT(gst_object_ref(source));
    g_mutex_unlock(&self->lock);
}

// Appsink callback on a streaming thread. It leaves the sample in the sink and only announces and
// counts it; the consumer pulls it in take_ready_locked.
GstFlowReturn on_new_sample(GstAppSink *, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGst *>(data);
    tavro::video::CallbackScope scope(G_OBJECT(self));
    g_signal_emit_by_name(self, "new-sample");
    g_mutex_lock(&self->lock);
    self->samples_signalled++;
    g_mutex_unlock(&self->lock);
    return GST_FLOW_OK;
}

void give_overlay_handle(GstElement *pipeline, gpointer handle)
{
    if (GST_IS_VIDEO_OVERLAY(pipeline))
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(pipeline), reinterpret_cast<guintptr>(handle));
}

// Builds the playbin and starts it. It returns 0 when the playbin or the appsink cannot be made.
// When starting fails it returns 1 but leaves self->pipeline NULL, so a caller has to check the
// pointer as well as the result.
int create_pipeline(TavroVideoDecoderGst *self)
{
    g_info("[DISPLAY][GST_DEC] enter create_pipeline!");
    GstElement *playbin = gst_element_factory_make("playbin", "playbin");
    if (playbin == NULL) {
        g_warning("[DISPLAY][GST_DEC]error upon creation of 'playbin' element");
        return 0;
    }
    // Turns the floating reference into one this object owns, to be given up when the pipeline is
    // torn down.
    gst_object_ref_sink(playbin);
    g_mutex_lock(&self->lock);
    gboolean failed_before = self->fault.failed_element != NULL;
    g_mutex_unlock(&self->lock);
    // After an element has failed, the VAAPI decoders are set to rank 0 before the new playbin
    // chooses its decoder, so that it picks a different kind. This holds for the whole process.
    if (failed_before)
        tavro_video_decoder_gst_update_rank("hard", 0);
    self->pipeline = playbin;
    if (self->win_handle != NULL) {
        g_info("[DISPLAY][GST_DEC] create_pipeline set winhandle");
        self->win_set = 1;
        give_overlay_handle(playbin, self->win_handle);
    }

    GstElement *sink = NULL;
    if (self->client_draw) {
        sink = gst_element_factory_make("appsink", "sink");
        if (sink == NULL) {
            g_warning("[DISPLAY][GST_DEC]error upon creation of 'appsink' element");
            self->pipeline = NULL;
            gst_object_unref(playbin);
            return 0;
        }
        // These are the raw formats the sink accepts, so playbin has to deliver one of them
        // whatever the decoder produces. "sync" is off so that pictures come out as soon as they
        // are decoded rather than at their timestamps.
        GstCaps *caps = gst_caps_from_string("video/x-raw,format={I420,NV12,Y444}");
        g_object_set(sink, "caps", caps, "sync", FALSE, "drop", FALSE, NULL);
        gst_caps_unref(caps);
        g_mutex_lock(&self->lock);
        // A reference besides the one playbin takes. A non-NULL sink is also how the probe tells
        // client drawing from GL rendering.
        self->sink = GST_ELEMENT(gst_object_ref(sink));
        g_mutex_unlock(&self->lock);
    } else {
        sink = gst_element_factory_make("glimagesink", "sink");
        if (sink != NULL) {
            self->video_sink = GST_ELEMENT(gst_object_ref(sink));
            g_object_set(sink, "sync", FALSE, "enable-last-sample", FALSE, "force-aspect-ratio", FALSE, "qos",
                         FALSE, NULL);
        } else {
            // Not fatal: sink stays NULL, and a NULL "video-sink" makes playbin use its default
            // sink, on which on_element_added places the probe just the same.
            g_warning("[DISPLAY][GST_DEC]error upon creation of 'glimagesink' element");
        }
    }

    // The callbacks receive self without a reference. That holds because dispose tears the
    // pipeline down before the decoder's memory goes.
    g_signal_connect(playbin, "deep-element-added", G_CALLBACK(on_element_added), self);
    g_signal_connect(playbin, "source-setup", G_CALLBACK(on_source_setup), self);
    g_object_set(playbin, "uri", "appsrc://", "video-sink", sink, "force-aspect-ratio", FALSE, NULL);
    g_mutex_lock(&self->lock);
    if (self->source != NULL)
        g_warning("%s", "priv->appsrc == NULL");
    g_mutex_unlock(&self->lock);

    if (self->client_draw) {
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = on_new_sample;
        // With dropping off, the sink holds up to 10 samples and then blocks the streaming thread.
        // A consumer that stops pulling therefore backs up the pipeline into the source, where
        // gst_queue_frame starts refusing frames. The callbacks struct may live on the stack
        // because appsink copies it.
        gst_app_sink_set_max_buffers(GST_APP_SINK(sink), 10);
        gst_app_sink_set_drop(GST_APP_SINK(sink), FALSE);
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, NULL);
    }

    GstBus *bus = gst_element_get_bus(playbin);
    // A sync handler runs on the thread that posts the message, so errors are seen without a main
    // loop, but it must not stop the pipeline from there.
    gst_bus_set_sync_handler(bus, on_bus_message, self, NULL);
    gst_object_unref(bus);
    self->clock = gst_pipeline_get_clock(GST_PIPELINE(playbin));
    if (gst_element_set_state(playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_warning("[DISPLAY][GST_DEC]GStreamer error: Unable to set the pipeline to the playing state.");
        teardown_pipeline(self);
    }
    return 1;
}

// Nanoseconds since the pipeline's base time: with a base of 5,000,000,000 and a clock at
// 5,040,000,000 the result is 40,000,000. Without a clock, or when the clock is not past the base,
// the result is 0; a plain unsigned subtraction would wrap to a huge stamp.
guint64 running_time(TavroVideoDecoderGst *self)
{
    if (self->clock == NULL)
        return 0;
    GstClockTime now = gst_clock_get_time(self->clock);
    GstClockTime base = gst_element_get_base_time(self->pipeline);
    return now > base ? now - base : 0;
}

// Destroy callback of the wrapped buffer, also called directly on the paths where no buffer was
// made.
void release_stream_frame(gpointer data)
{
    auto *frame = static_cast<TavroStreamFrame *>(data);
    if (frame && frame->release)
        frame->release(frame);
}

// Takes ownership of the frame on every path. It returns 0 only when there is no pipeline and none
// can be made; frames that are empty, come before the source exists or exceed the source limit are
// released and still return 1, so the stream goes on.
int gst_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame)
{
    TavroVideoDecoderGst *self = self_of(decoder);
    if (frame->size == 0) {
        g_debug("[DISPLAY][GST_DEC]got an empty frame buffer!");
        release_stream_frame(frame);
        return 1;
    }
    finish_pending_teardown(self);
    if (self->pipeline == NULL) {
        g_warning("[DISPLAY][GST_DEC]An error occurred, stopping the video stream");
        g_mutex_lock(&self->lock);
        int errors = self->fault.error_count;
        g_mutex_unlock(&self->lock);
        // Limits the restarts: with an error count of 2 a new pipeline is still tried, with 3 the
        // frame is refused.
        if (errors > 2 || !create_pipeline(self) || self->pipeline == NULL) {
            g_warning("[DISPLAY][GST_DEC]create_pipeline fail");
            release_stream_frame(frame);
            return 0;
        }
    }
    g_mutex_lock(&self->lock);
    // The extra reference keeps the source valid after unlocking, for the level check and the
    // push.
    GstElement *source = self->source ? GST_ELEMENT(gst_object_ref(self->source)) : NULL;
    g_mutex_unlock(&self->lock);
    if (source == NULL) {
        g_warning("[DISPLAY][GST_DEC]Error: Playbin has not yet initialized the Appsrc element");
        release_stream_frame(frame);
        return 1;
    }
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(source)) >= kMaxSourceBuffers) {
        g_warning("[DISPLAY][GST_DEC] %u frames wait for the pipeline, dropping this one",
                  static_cast<guint>(kMaxSourceBuffers));
        gst_object_unref(source);
        release_stream_frame(frame);
        return 1;
    }

    // Wraps the frame's memory without copying it. From here on the buffer owns the frame, so no
    // later path may release the frame directly.
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, frame->data, frame->size, 0,
                                                    frame->size, frame, release_stream_frame);
    guint64 timestamp = running_time(self);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(buffer) = timestamp;
    gst_buffer_add_reference_timestamp_meta(buffer, stream_timestamp_caps(), timestamp, GST_CLOCK_TIME_NONE);

    auto *record = g_new0(PendingRecord, 1);
    record->timestamp = timestamp;
    // The record needs its own reference because the push below gives the first one away.
    record->buffer = gst_buffer_ref(buffer);
    record->frame = frame;
    g_mutex_lock(&self->lock);
    record->queue_length = static_cast<int>(self->pending.length);
    // The record must be queued before the buffer is pushed: the picture can reach the sink on
    // another thread at once, and the probe looks for the record there.
    g_queue_push_tail(&self->pending, record);
    if (self->pending.length > kMaxPending) {
        if (!self->trimming)
            g_warning("[DISPLAY][GST_DEC] %u frames pending without a picture, dropping the oldest", kMaxPending);
        self->trimming = TRUE;
        // The new record sits at the tail, so it survives. With one frame added per call, the
        // 101st record pushes out exactly one, the oldest.
        while (self->pending.length > kMaxPending)
            free_record(static_cast<PendingRecord *>(g_queue_pop_head(&self->pending)));
    }
    // Done in the same locked step as the queueing, so the probe knows the new start before this
    // frame can come out.
    if (self->start_pending) {
        self->start_pending = 0;
        self->start_timestamp = timestamp;
    }
    g_mutex_unlock(&self->lock);

    // The push consumes the buffer reference even when it fails. The record then stays in pending
    // until a later match or the trimming removes it.
    if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK)
        g_warning("[DISPLAY][GST_DEC]GStreamer error: unable to push frame");
    gst_object_unref(source);
    return 1;
}

// State 1 begins a new start: the next queued frame sets the time before which pictures are
// dropped. The pipeline is built right away so that it can start up before that frame arrives.
// Other states only change what the probe lets through.
void gst_mark(TavroVideoDecoder *decoder, int state)
{
    TavroVideoDecoderGst *self = self_of(decoder);
    finish_pending_teardown(self);
    g_mutex_lock(&self->lock);
    self->mark_state = state;
    if (state == 1)
        self->start_pending = 1;
    g_mutex_unlock(&self->lock);
    if (state == 1 && self->pipeline == NULL)
        create_pipeline(self);
}

const char *video_format_log_name(GstVideoFormat format)
{
    return gst_video_format_to_string(format);
}

// An unlisted format is logged and mapped to the unknown code; fill_frame still hands that frame
// out, so the consumer has to check the code.
uint32_t frame_format_code(GstVideoFormat format)
{
    switch (format) {
    case GST_VIDEO_FORMAT_I420: return TAVRO_FRAME_FORMAT_I420;
    case GST_VIDEO_FORMAT_RGBA: return TAVRO_FRAME_FORMAT_RGBA;
    case GST_VIDEO_FORMAT_Y444: return TAVRO_FRAME_FORMAT_Y444;
    case GST_VIDEO_FORMAT_NV12: return TAVRO_FRAME_FORMAT_NV12;
    default:
        g_info("[DISPLAY][GST_DEC] gstremer handle invalid video format (%s)", video_format_log_name(format));
        return TAVRO_FRAME_FORMAT_UNKNOWN;
    }
}

// Set as the frame's release function. It touches the record and the frame but not the decoder, so
// it needs no lock and a frame may outlive its decoder.
void release_decoded_frame(TavroDecodedFrame *frame)
{
    free_record(static_cast<PendingRecord *>(frame->owner));
    g_free(frame);
}

/* Pulls every decoded sample ready and makes the newest the ready record.
 * Called and returns with the lock held; false when nothing is ready. */
bool take_ready_locked(TavroVideoDecoderGst *self, PendingRecord **out)
{
    for (;;) {
        if (self->ready != NULL) {
            *out = self->ready;
            self->ready = NULL;
            return true;
        }
        if (self->samples_signalled <= 0 || self->sink == NULL)
            return false;
        GstSample *sample = NULL;
        GstSample *next;
        // The zero timeout makes the pull return at once when the sink is empty, which matters
        // because the lock is held. Older samples are dropped so that a slow consumer gets the
        // latest picture.
        while ((next = gst_app_sink_try_pull_sample(GST_APP_SINK(self->sink), 0)) != NULL) {
            self->samples_signalled--;
            if (sample)
                gst_sample_unref(sample);
            sample = next;
        }
        if (sample == NULL) {
            // Clearing the count makes the next pass return false; without it this loop would spin
            // on an empty sink.
            self->samples_signalled = 0;
            g_warning("[DISPLAY][GST_DEC] GStreamer error: could not pull sample");
            continue;
        }
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        guint64 timestamp = buffer ? buffer_timestamp(buffer) : GST_CLOCK_TIME_NONE;
        GList *match = NULL;
        for (GList *l = self->pending.head; l != NULL; l = l->next) {
            if (static_cast<PendingRecord *>(l->data)->timestamp == timestamp) {
                match = l;
                break;
            }
        }
        // No record has this stamp, for instance because it was trimmed. The sample is dropped and
        // the next pass looks again.
        if (match == NULL) {
            g_warning("[DISPLAY][GST_DEC] got an unexpected decoded buffer!");
            gst_sample_unref(sample);
            continue;
        }
        guint dropped = 0;
        // With 10, 20, 30 and 40 pending and 30 the newest sample, the records 10 and 20 are
        // freed, 30 becomes ready and 40 keeps waiting. The count of 2 includes pictures that were
        // decoded but skipped by the pull loop above.
        while (self->pending.head != match) {
            free_record(static_cast<PendingRecord *>(g_queue_pop_head(&self->pending)));
            dropped++;
        }
        if (dropped)
            g_debug("[DISPLAY][GST_DEC] the GStreamer pipeline dropped %u frames", dropped);
        auto *record = static_cast<PendingRecord *>(g_queue_pop_head(&self->pending));
        record->sample = sample;
        // The next pass of the loop returns this record and clears the field.
        self->ready = record;
        self->trimming = FALSE;
    }
}

/* Fills the frame from the record's sample; false (logged) when the sample
 * cannot be handed out. */
bool fill_frame(PendingRecord *record, TavroDecodedFrame *frame)
{
    if (record->sample == NULL) {
        g_warning("[DISPLAY][GST_DEC] got a frame without a sample!");
        return false;
    }
    GstCaps *caps = gst_sample_get_caps(record->sample);
    if (caps == NULL) {
        g_warning("[DISPLAY][GST_DEC]GStreamer error: could not get the caps of the sample");
        return false;
    }
    GstStructure *s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    if (s == NULL || !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) {
        g_warning("[DISPLAY][GST_DEC] GStreamer error: could not get the size of the frame");
        return false;
    }
    GstBuffer *buffer = gst_sample_get_buffer(record->sample);
    GstVideoInfo info;
    if (buffer == NULL || !gst_video_info_from_caps(&info, caps)) {
        g_warning("[DISPLAY][GST_DEC]GStreamer error: could not map the buffer");
        return false;
    }
    // Only the presence of the setting counts, not its value. When it is set the buffer is not
    // mapped and the frame goes out with NULL data, so a consumer has to look at data before
    // reading pixels.
    if (tavro_setting_get("USE_HW_STREAM_MODE") == NULL) {
        if (!gst_buffer_map(buffer, &record->map, GST_MAP_READ)) {
            g_warning("[DISPLAY][GST_DEC]GStreamer error: could not map the buffer");
            return false;
        }
        record->mapped = TRUE;
    }
    frame->width = width;
    frame->height = height;
    GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
    GstVideoFormat format;
    // The buffer's own meta wins over the caps because a decoder may pad rows or planes, and the
    // caps describe only the default layout.
    if (meta != NULL && meta->stride[0] > 0) {
        for (int i = 0; i < 3; i++) {
            frame->stride[i] = i < static_cast<int>(meta->n_planes) ? meta->stride[i] : 0;
            frame->offset[i] = i < static_cast<int>(meta->n_planes) ? static_cast<int64_t>(meta->offset[i]) : 0;
        }
        format = meta->format;
        frame->size = static_cast<int64_t>(gst_buffer_get_size(buffer));
    } else {
        // Default layout from the caps: I420 at 640x480 gives strides 640, 320, 320 and offsets 0,
        // 307200, 384000. NV12 has two planes, so its third entries are 0.
        for (int i = 0; i < 3; i++) {
            frame->stride[i] = i < static_cast<int>(GST_VIDEO_INFO_N_PLANES(&info)) ? GST_VIDEO_INFO_PLANE_STRIDE(&info, i) : 0;
            frame->offset[i] =
                i < static_cast<int>(GST_VIDEO_INFO_N_PLANES(&info)) ? static_cast<int64_t>(GST_VIDEO_INFO_PLANE_OFFSET(&info, i)) : 0;
        }
        format = GST_VIDEO_INFO_FORMAT(&info);
        frame->size = record->mapped ? static_cast<int64_t>(record->map.size) : 0;
    }
    frame->data = record->mapped ? record->map.data : NULL;
    frame->format = frame_format_code(format);
    // The frame now carries the record, and with it the mapping and the sample that data points
    // into. On the failing paths above the caller still owns the record.
    frame->owner = record;
    frame->release = release_decoded_frame;
    return true;
}

/* Rank changes are process-wide. */
void set_feature_rank(GstPluginFeature *feature, int rank)
{
    gst_plugin_feature_set_rank(feature, static_cast<guint>(rank));
    g_info("[DISPLAY][GST_DEC] update video decoder(%s) rank(%d)", gst_plugin_feature_get_name(feature), rank);
}

// Lists decoders of at least marginal rank. Those already set to rank 0 are missing from it. Image
// decoders are included because JPEG decoders are classed as such.
GList *video_decoder_factories()
{
    return gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO | GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE,
        GST_RANK_MARGINAL);
}

// Counts vaapih264dec, for example, but not vaapidecodebin, which is a wrapper bin and does not
// prove that a given codec has hardware support.
bool is_hard_decoder(const char *name)
{
    return g_str_has_prefix(name, "vaapi") && g_strcmp0(name, "vaapidecodebin") != 0;
}

bool has_hard_decoder(GList *factories)
{
    std::string names;
    bool found = false;
    for (GList *l = factories; l != NULL; l = l->next) {
        const char *name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(l->data));
        if (is_hard_decoder(name)) {
            names += name;
            names += ", ";
            found = true;
        }
    }
    g_info("[DISPLAY][GST_DEC] hard decoders:%s", names.c_str());
    return found;
}

bool setting_contains(const char *name, const char *text)
{
    const char *value = tavro_setting_get(name);
    return value != NULL && strstr(value, text) != NULL;
}

// Sets the preference between decoders; playbin tries higher ranks first and does not pick rank 0.
// GStreamer's primary rank is 256, so 266 puts an element just above ordinary decoders, 356 above
// those and 456 on top. Later steps override earlier ones, so the general values come first, then
// the device and CPU rules, then the disabled list.
void apply_start_ranks()
{
    const struct {
        const char *name;
        int rank;
    } fixed[] = {{"msdkh264dec", 0},    {"msdkh265dec", 0},    {"msdkvp9dec", 0},
                 {"nvdec", 266},        {"d3d11h264dec", 356}, {"d3d11h265dec", 356},
                 {"d3d11vp9dec", 356},  {"vtdec", 356},        {"vtdec_hw", 356}};
    for (const auto &row : fixed)
        tavro_video_decoder_gst_update_rank(row.name, row.rank);
    // With this setting vtdec_hw, for example, moves from 356 to 456 and so ahead of vtdec, which
    // stays at 356.
    if (tavro_setting_get("USE_HW_STREAM_MODE") != NULL) {
        tavro_video_decoder_gst_update_rank("vtdec_hw", 456);
        tavro_video_decoder_gst_update_rank("d3d11h264dec", 456);
        tavro_video_decoder_gst_update_rank("d3d11h265dec", 456);
    }
    tavro_video_decoder_gst_update_rank("vaapidecodebin", 356);
    tavro_video_decoder_gst_update_rank("vaapih264dec", 266);
    tavro_video_decoder_gst_update_rank("vaapih265dec", 266);
    tavro_video_decoder_gst_update_rank("vaapivp9dec", 266);

    const char *device_model = tavro_setting_get("device-model");
    const char *cpu_model = tavro_setting_get("cpu-model");
    g_info("[DISPLAY][GST_DEC] cpu_model[%s] device_model[%s]", cpu_model ? cpu_model : "(null)",
           device_model ? device_model : "(null)");
    if (setting_contains("device-model", kNoVaapiDecodebinModel)) {
        tavro_video_decoder_gst_update_rank("vaapidecodebin", 0);
        g_info("[DISPLAY][GST_DEC] the device %s not support vaapidecodebin !!", kNoVaapiDecodebinModel);
    }
    if (setting_contains("device-model", "HP t430 Thin Client")) {
        tavro_setting_set("disabled-video-decoder", "hard", TRUE);
        g_info("[DISPLAY][GST_DEC] the device HP t430 Thin Client not support all vaapi !!");
    }
    if (setting_contains("cpu-model", "PANGU M900")) {
        tavro_setting_set("disabled-video-decoder", "hard", TRUE);
        g_info("[DISPLAY][GST_DEC] the cpu PANGU M900 not support all vaapi !!");
    }
    if (setting_contains("cpu-model", "ZHAOXIN KaiXian") || setting_contains("cpu-model", "Z3-6540")) {
        tavro_video_decoder_gst_update_rank("vaapidecodebin", 0);
        g_info("[DISPLAY][GST_DEC] the cpu ZHAOXIN KaiXian not use vaapidecodebin !!");
    }
    if (setting_contains("cpu-model", "Phytium,FT-E2000")) {
        tavro_video_decoder_gst_update_rank("avdec_h264ftomx", 456);
        g_info("[DISPLAY][GST_DEC] the cpu Phytium,FT-E2000 use avdec_h264ftomx !!");
    }
    // Read only now because the model rules above may have written "hard" into it, and applied
    // last so that no rank set earlier brings a disabled decoder back. "hard,avdec_h264" gives two
    // updates to rank 0; empty pieces, as in "nvdec,,vtdec", are skipped.
    const char *disabled = tavro_setting_get("disabled-video-decoder");
    if (disabled != NULL) {
        gchar **names = g_strsplit(disabled, ",", -1);
        for (gchar **n = names; *n != NULL; n++)
            if (**n != '\0')
                tavro_video_decoder_gst_update_rank(*n, 0);
        g_strfreev(names);
    }
}

enum class GstVideoState { NotInitialised, Ready, Failed };

/* Initialises GStreamer for video and applies the start ranks, once. */
GstVideoState gstvideo_init()
{
    static std::once_flag once;
    static GstVideoState state = GstVideoState::NotInitialised;
    std::call_once(once, [] {
        GError *error = NULL;
        if (!gst_init_check(NULL, NULL, &error)) {
            g_warning("[DISPLAY][GST_DEC]Disabling GStreamer video support: %s", error ? error->message : "");
            g_clear_error(&error);
            state = GstVideoState::Failed;
            return;
        }
        state = GstVideoState::Ready;
        apply_start_ranks();
    });
    return state;
}

} // namespace

// Changes one element's rank by name; an element that is not installed is ignored. The name "hard"
// stands for the listed factories starting with "vaapi", this time including vaapidecodebin. Since
// the list leaves out rank 0, "hard" can switch these decoders off but not back on; that takes a
// call with the element's own name.
void tavro_video_decoder_gst_update_rank(const char *name, int rank)
{
    g_return_if_fail(name != NULL);
    if (g_strcmp0(name, "hard") == 0) {
        GList *factories = video_decoder_factories();
        for (GList *l = factories; l != NULL; l = l->next) {
            auto *feature = GST_PLUGIN_FEATURE(l->data);
            if (g_str_has_prefix(gst_plugin_feature_get_name(feature), "vaapi"))
                set_feature_rank(feature, rank);
        }
        gst_plugin_feature_list_free(factories);
        return;
    }
    GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (feature == NULL)
        return;
    set_feature_rank(feature, rank);
    gst_object_unref(feature);
}

// Returns 1 when an installed decoder of sufficient rank accepts the codec's caps. The answer
// depends on the current ranks, so a disabled decoder no longer counts.
int tavro_video_decoder_gst_support_codec(int codec_type)
{
    GstVideoState state = gstvideo_init();
    if (state != GstVideoState::Ready) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "gstvideo_init()");
        return 0;
    }
    if (!valid_codec_type(codec_type))
        return 0;
    GList *all = video_decoder_factories();
    guint listed = g_list_length(all);
    if (all == NULL) {
        g_warning("[DISPLAY][GST_DEC]No video decoders from GStreamer were found");
        return 0;
    }
    const char *caps_text = kCodecs[codec_type].caps;
    GstCaps *caps = gst_caps_from_string(caps_text);
    // Makes a second list with its own references, so both lists have to be freed. FALSE means
    // that overlapping caps are enough; the decoder need not accept every variant.
    GList *fit = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
    gst_caps_unref(caps);
    int result = 0;
    // VP9 and H.265 count as supported only with a VAAPI decoder of their own; for the other
    // codecs a software decoder will do.
    if (fit != NULL && ((codec_type != TAVRO_VIDEO_CODEC_TYPE_VP9 && codec_type != TAVRO_VIDEO_CODEC_TYPE_H265) ||
                        has_hard_decoder(fit))) {
        gchar *head = g_strdup_printf("From %3u video decoder elements, %2u can handle caps %12s: ", listed,
                                      g_list_length(fit), caps_text);
        std::string text = head;
        g_free(head);
        for (GList *l = fit; l != NULL; l = l->next) {
            text += gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(l->data));
            if (l->next)
                text += ", ";
        }
        g_info("[DISPLAY][GST_DEC] %s", text.c_str());
        result = 1;
    } else if (fit != NULL) {
        g_warning("[DISPLAY][GST_DEC]From %u decoders, none hard decoder can handle '%s'", listed, caps_text);
    } else {
        g_warning("[DISPLAY][GST_DEC]From %u decoders, none can handle '%s'", listed, caps_text);
    }
    gst_plugin_feature_list_free(fit);
    gst_plugin_feature_list_free(all);
    return result;
}

// Counts frames queued and not yet matched to a picture; the ready record is no longer among them.
int tavro_video_decoder_gst_get_decoding_length(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_GST(decoder), 0);
    TavroVideoDecoderGst *self = self_of(decoder);
    g_mutex_lock(&self->lock);
    int n = static_cast<int>(self->pending.length);
    g_mutex_unlock(&self->lock);
    return n;
}

// Returns the newest decoded picture, or NULL when there is none or it cannot be described. The
// caller owns the frame and gives it back through its release function.
TavroDecodedFrame *tavro_video_decoder_gst_handle_stream_data(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_GST(decoder), NULL);
    TavroVideoDecoderGst *self = self_of(decoder);
    PendingRecord *record = NULL;
    g_mutex_lock(&self->lock);
    bool ready = take_ready_locked(self, &record);
    g_mutex_unlock(&self->lock);
    if (!ready)
        return NULL;
    auto *frame = g_new0(TavroDecodedFrame, 1);
    // Runs without the lock: the record has left the shared state, so mapping the picture does not
    // hold up the producer or the sink.
    if (!fill_frame(record, frame)) {
        free_record(record);
        g_free(frame);
        return NULL;
    }
    return frame;
}

void tavro_video_decoder_gst_set_win_handle(TavroVideoDecoder *decoder, gpointer handle)
{
    g_return_if_fail(TAVRO_IS_VIDEO_DECODER_GST(decoder));
    TavroVideoDecoderGst *self = self_of(decoder);
    g_warning("[DISPLAY][GST_DEC]tavro_video_decoder_gst_set_win_handle!");
    // Stored even without a pipeline, so that create_pipeline can pass it on when it builds one.
    self->win_handle = handle;
    if (self->pipeline == NULL) {
        g_warning("[DISPLAY][GST_DEC]pipeline is null, cannot set window handle!");
        return;
    }
    give_overlay_handle(self->pipeline, handle);
    // Asks the sink to redraw its current picture in the new window instead of waiting for the
    // next one; there is nothing to redraw into when the handle is NULL.
    if (handle != NULL && GST_IS_VIDEO_OVERLAY(self->pipeline))
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(self->pipeline));
}

char *tavro_gst_version_string(void)
{
    return gst_version_string();
}

// Returns NULL for an invalid codec type or when GStreamer cannot be initialised. The pipeline is
// not built here but on the first mark(1) or queued frame.
TavroVideoDecoder *tavro_video_decoder_gst_new(int codec_type, int width, int height)
{
    if (!valid_codec_type(codec_type)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "VALID_VIDEO_CODEC_TYPE(codec_type)");
        return NULL;
    }
    if (gstvideo_init() != GstVideoState::Ready)
        return NULL;
    return TAVRO_VIDEO_DECODER(g_object_new(TAVRO_TYPE_VIDEO_DECODER_GST, "codec-type", codec_type, "width", width,
                                            "height", height, NULL));
}

static void tavro_video_decoder_gst_set_property(GObject *object, guint id, const GValue *value,
                                                 GParamSpec *pspec)
{
    TavroVideoDecoderGst *self = TAVRO_VIDEO_DECODER_GST(object);
    switch (id) {
    case PROP_CLIENT_DRAW: self->client_draw = g_value_get_boolean(value); break;
    case PROP_NEED_RESHAPE: self->need_reshape = g_value_get_boolean(value); break;
    case PROP_USE_YUV444:
        self->use_yuv444 = g_value_get_boolean(value);
        // Ranks avdec_h264 above the hardware decoders at 356, or back to GStreamer's usual 256.
        // This affects other decoders in the process too, and only pipelines that choose their
        // elements afterwards.
        tavro_video_decoder_gst_update_rank("avdec_h264", self->use_yuv444 ? 456 : 256);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_video_decoder_gst_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroVideoDecoderGst *self = TAVRO_VIDEO_DECODER_GST(object);
    switch (id) {
    case PROP_CLIENT_DRAW: g_value_set_boolean(value, self->client_draw); break;
    case PROP_NEED_RESHAPE: g_value_set_boolean(value, self->need_reshape); break;
    case PROP_USE_YUV444: g_value_set_boolean(value, self->use_yuv444); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// GObject may run dispose more than once; the teardown leaves the fields NULL, so a second run
// finds nothing left to give up.
static void tavro_video_decoder_gst_dispose(GObject *object)
{
    LOG_LIFE("tavro_video_decoder_gst_dispose");
    teardown_pipeline(TAVRO_VIDEO_DECODER_GST(object));
    G_OBJECT_CLASS(tavro_video_decoder_gst_parent_class)->dispose(object);
}

static void tavro_video_decoder_gst_finalize(GObject *object)
{
    LOG_LIFE("tavro_video_decoder_gst_finalize");
    TavroVideoDecoderGst *self = TAVRO_VIDEO_DECODER_GST(object);
    // No lock is needed: dispose has given up the pipeline and no other reference remains, so
    // neither the probe nor a consumer can be using the records.
    free_record(self->ready);
    self->ready = NULL;
    PendingRecord *record;
    while ((record = static_cast<PendingRecord *>(g_queue_pop_head(&self->pending))) != NULL)
        free_record(record);
    g_free(self->fault.failed_element);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(tavro_video_decoder_gst_parent_class)->finalize(object);
}

// GObject hands over zeroed memory, so only the mutex and the queue need setting up;
// start_timestamp begins at 0 and rejects no picture.
static void tavro_video_decoder_gst_init(TavroVideoDecoderGst *self)
{
    LOG_LIFE("tavro_video_decoder_gst_init");
    g_mutex_init(&self->lock);
    g_queue_init(&self->pending);
}

static void tavro_video_decoder_gst_class_init(TavroVideoDecoderGstClass *klass)
{
    LOG_LIFE("tavro_video_decoder_gst_class_init");
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_video_decoder_gst_set_property;
    object_class->get_property = tavro_video_decoder_gst_get_property;
    object_class->dispose = tavro_video_decoder_gst_dispose;
    object_class->finalize = tavro_video_decoder_gst_finalize;
    TavroVideoDecoderClass *decoder_class = TAVRO_VIDEO_DECODER_CLASS(klass);
    decoder_class->queue_frame = gst_queue_frame;
    decoder_class->get_decoding_queue_length = tavro_video_decoder_gst_get_decoding_length;
    decoder_class->mark = gst_mark;
    decoder_class->handle_stream_data = tavro_video_decoder_gst_handle_stream_data;

    // Construct properties are set to their defaults during creation, so client-draw is TRUE
    // unless the creator passes something else.
    const auto construct = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_CLIENT_DRAW,
                                    g_param_spec_boolean("client-draw", "client draw",
                                                         "client can handle stream data", TRUE, construct));
    g_object_class_install_property(object_class, PROP_NEED_RESHAPE,
                                    g_param_spec_boolean("need-reshape", "need reshape",
                                                         "cloudphone h265 need reshadpe", FALSE, construct));
    // Not a construct property: its setter changes a process-wide rank, which should happen only
    // when someone sets it, not each time a decoder is created.
    g_object_class_install_property(
        object_class, PROP_USE_YUV444,
        g_param_spec_boolean("use-yuv444", "use yuv444", "yuv444", FALSE,
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}
