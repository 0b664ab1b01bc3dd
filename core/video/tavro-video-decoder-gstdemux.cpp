/*
 * Runs queued H.264 data through a GStreamer parsing pipeline and hands the resulting samples out
 * undecoded. A mark with state 1, or a non-empty frame queued while there is none, builds the
 * pipeline. Frames enter through demux_queue_frame, which wraps their memory instead of copying
 * it, and leave through the handle_stream_data call that follows a "new-sample" signal. The source
 * and sink pointers are shared between threads, so users take their own reference under the lock
 * and work on that. A bus error is only recorded when it occurs; the producer releases the failed
 * pipeline on a later call.
 */
#include "tavro-video-decoder-gstdemux.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "tavro-gst-teardown.h"

struct _TavroVideoDecoderGstdemux {
    TavroVideoDecoder parent_instance;

    // Both are references of their own, obtained from gst_bin_get_by_name, and are NULL while no
    // pipeline exists.
    GstElement *source;
    GstElement *sink;
    GstElement *pipeline; /* producer thread only */
    GstClock *clock;      /* producer thread only */
    int mark_state; /* producer thread only */
    GMutex lock;
    TavroGstFault fault; /* set by the bus, acted on by the producer thread */
};

G_DEFINE_TYPE(TavroVideoDecoderGstdemux, tavro_video_decoder_gstdemux, TAVRO_TYPE_VIDEO_DECODER)

#define LOG_LIFE(name) g_info("[GSTDEMUX] %s", name)

namespace {

/* The mapped sample behind one handed-out frame. */
struct DemuxFrame {
    // The consumer is given the address of this member; its owner field leads back to the whole
    // record, so one g_free releases both.
    TavroDecodedFrame frame;
    GstSample *sample;
    GstMapInfo map;
};

// Takes the pointers out of the object under the lock, then releases them with the lock free. A
// consumer that arrives during the teardown finds NULL or already holds its own reference.
// Clearing the pending flag in the same step keeps an old error from tearing down the next
// pipeline.
void destroy_pipeline(TavroVideoDecoderGstdemux *self)
{
    g_mutex_lock(&self->lock);
    GstElement *source = self->source, *sink = self->sink;
    self->source = NULL;
    self->sink = NULL;
    self->fault.teardown_pending = FALSE;
    g_mutex_unlock(&self->lock);
    GstElement *pipeline = self->pipeline;
    GstClock *clock = self->clock;
    self->pipeline = NULL;
    self->clock = NULL;
    tavro_gst_release_pipeline(G_OBJECT(self), pipeline,
                               {GST_OBJECT_CAST(clock), GST_OBJECT_CAST(source), GST_OBJECT_CAST(sink)});
}

// Call it without the lock held: destroy_pipeline takes the lock itself, and a GMutex is not
// recursive.
void finish_pending_teardown(TavroVideoDecoderGstdemux *self)
{
    if (tavro_gst_teardown_pending(&self->lock, &self->fault))
        destroy_pipeline(self);
}

// A sync handler runs on the thread that posts the message, often a streaming thread, which cannot
// stop its own pipeline. The error is therefore just recorded for finish_pending_teardown.
GstBusSyncReply on_bus_message(GstBus *, GstMessage *message, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGstdemux *>(data);
    return tavro_gst_record_bus_error(message, &self->lock, &self->fault, "[GSTDEMUX]",
                                      "[GSTDEMUX]");
}

// Announces the sample without pulling it; it stays in the appsink until handle_stream_data
// fetches it.
GstFlowReturn on_new_sample(GstAppSink *, gpointer data)
{
    auto *self = static_cast<TavroVideoDecoderGstdemux *>(data);
    tavro::video::CallbackScope scope(G_OBJECT(self));
    g_signal_emit_by_name(self, "new-sample");
    return GST_FLOW_OK;
}

int create_pipeline(TavroVideoDecoderGstdemux *self)
{
    g_info("[GSTDEMUX] create pipeline");
    // The values give is-live=1, block=1, sync=0 and drop=0: a push waits while the appsrc queue
    // is full, and samples come out as soon as they are parsed instead of at their timestamps.
    gchar *description = g_strdup_printf(
        "appsrc name=appsrc is-live=%d block=%d ! parsebin ! h264parse ! video/x-h264,stream-format=byte-stream ! "
        "appsink name=appsink sync=%d drop=%d",
        1, 1, 0, 0);
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    g_free(description);
    // gst_parse_launch may set an error and still return a partly built pipeline, so both have to
    // be released.
    if (error != NULL) {
        g_warning("[GSTDEMUX] Failed to create pipeline: %s", error->message);
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return 0;
    }
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "appsrc");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "appsink");
    if (sink != NULL) {
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = on_new_sample;
        // With dropping off, ten unpulled samples fill the sink and the streaming thread then
        // waits until one is pulled.
        gst_app_sink_set_max_buffers(GST_APP_SINK(sink), 10);
        gst_app_sink_set_drop(GST_APP_SINK(sink), FALSE);
        gst_app_sink_set_emit_signals(GST_APP_SINK(sink), TRUE);
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, NULL);
    }
    // Installed before the state change, so that errors raised while starting are recorded too.
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, on_bus_message, self, NULL);
    gst_object_unref(bus);
    self->pipeline = pipeline;
    self->clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
    // The elements are stored before PLAYING because a "new-sample" handler may call
    // handle_stream_data at once and needs the sink. The failure path below also relies on the
    // fields being set.
    g_mutex_lock(&self->lock);
    self->source = source;
    self->sink = sink;
    g_mutex_unlock(&self->lock);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_warning("[GSTDEMUX] set pipeline playing failed");
        destroy_pipeline(self);
    }
    // Also reached when PLAYING failed, with the pipeline already NULL again; demux_queue_frame
    // therefore checks the pointer as well as this result.
    return 1;
}

void release_frame(gpointer data)
{
    auto *frame = static_cast<TavroStreamFrame *>(data);
    if (frame && frame->release)
        frame->release(frame);
}

// The frame is consumed on every path. NULL frames do not get here through
// tavro_video_decoder_queue_frame, which turns them away first.
int demux_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame)
{
    auto *self = TAVRO_VIDEO_DECODER_GSTDEMUX(decoder);
    if (frame->size == 0) {
        g_debug("[GSTDEMUX] input buffer size is empty");
        release_frame(frame);
        return 1;
    }
    finish_pending_teardown(self);
    if (self->pipeline == NULL) {
        g_mutex_lock(&self->lock);
        int errors = self->fault.error_count;
        g_mutex_unlock(&self->lock);
        // With an error count of 0, 1 or 2 a new pipeline is tried; from 3 on the frame is
        // released and refused.
        if (errors > 2) {
            release_frame(frame);
            return 0;
        }
        g_warning("[GSTDEMUX] queue buffer but pipeline is NULL, retry create pipeline");
        if (!create_pipeline(self) || self->pipeline == NULL) {
            release_frame(frame);
            return 0;
        }
    }
    // The extra reference keeps the source alive during the push, which must happen outside the
    // lock because it can block.
    g_mutex_lock(&self->lock);
    GstElement *source = self->source ? GST_ELEMENT(gst_object_ref(self->source)) : NULL;
    g_mutex_unlock(&self->lock);
    if (source == NULL) {
        g_warning("[GSTDEMUX] queue buffer but appsrc is NULL");
        release_frame(frame);
        return 1;
    }
    // From here the buffer owns the frame: release_frame runs when GStreamer drops the memory, so
    // the data must stay unchanged until then.
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, frame->data, frame->size, 0,
                                                    frame->size, frame, release_frame);
    GstClockTime now = self->clock ? gst_clock_get_time(self->clock) : 0;
    GstClockTime base = gst_element_get_base_time(self->pipeline);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    // The timestamp is the running time: a clock at 5 s with a base time of 3 s gives 2 s. The
    // comparison keeps the unsigned subtraction from wrapping and gives 0 when there is no clock.
    GST_BUFFER_PTS(buffer) = now > base ? now - base : 0;
    // The push takes over the buffer even when it fails, so releasing the frame here would free it
    // twice.
    if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK)
        g_warning("[GSTDEMUX] push buffer to appsrc failed");
    gst_object_unref(source);
    return 1;
}

// State 1 makes sure a pipeline exists and leaves a running one alone; any other state tears it
// down. Handling a pending error first lets state 1 replace a failed pipeline.
void demux_mark(TavroVideoDecoder *decoder, int state)
{
    auto *self = TAVRO_VIDEO_DECODER_GSTDEMUX(decoder);
    finish_pending_teardown(self);
    self->mark_state = state;
    if (state != 1)
        destroy_pipeline(self);
    else if (self->pipeline == NULL)
        create_pipeline(self);
}

void release_demux_frame(TavroDecodedFrame *frame)
{
    auto *held = static_cast<DemuxFrame *>(frame->owner);
    // The buffer belongs to the sample, so it has to be unmapped before the sample is dropped.
    gst_buffer_unmap(gst_sample_get_buffer(held->sample), &held->map);
    gst_sample_unref(held->sample);
    g_free(held);
}

} // namespace

TavroDecodedFrame *tavro_video_decoder_gstdemux_handle_stream_data(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_GSTDEMUX(decoder), NULL);
    auto *self = TAVRO_VIDEO_DECODER_GSTDEMUX(decoder);
    g_mutex_lock(&self->lock);
    GstElement *sink = self->sink ? GST_ELEMENT(gst_object_ref(self->sink)) : NULL;
    g_mutex_unlock(&self->lock);
    // A timeout of 0 makes the pull return at once, with NULL when no sample is waiting.
    GstSample *sample = sink ? gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0) : NULL;
    if (sink)
        gst_object_unref(sink);
    if (sample == NULL) {
        g_warning("[GSTDEMUX] GStreamer error: could not pull sample");
        return NULL;
    }
    auto *held = g_new0(DemuxFrame, 1);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (buffer == NULL || !gst_buffer_map(buffer, &held->map, GST_MAP_READ)) {
        g_warning("[GSTDEMUX] GStreamer error: could not map the buffer");
        gst_sample_unref(sample);
        g_free(held);
        return NULL;
    }
    held->sample = sample;
    // Width, height, strides and offsets stay 0 from g_new0; only the data pointer and the size
    // describe the content.
    held->frame.format = TAVRO_FRAME_FORMAT_UNKNOWN;
    held->frame.data = held->map.data;
    held->frame.size = static_cast<int64_t>(held->map.size);
    held->frame.owner = held;
    held->frame.release = release_demux_frame;
    return &held->frame;
}

int tavro_video_decoder_gstdemux_get_decoding_length(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_GSTDEMUX(decoder), 0);
    auto *self = TAVRO_VIDEO_DECODER_GSTDEMUX(decoder);
    g_mutex_lock(&self->lock);
    GstElement *source = self->source ? GST_ELEMENT(gst_object_ref(self->source)) : NULL;
    g_mutex_unlock(&self->lock);
    if (source == NULL)
        return 0;
    int length = 0;
    // The length stays 0 unless the element has an int property of this name; the type check
    // protects the int that g_object_get writes to.
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "queue-size");
    if (spec != NULL && spec->value_type == G_TYPE_INT)
        g_object_get(source, "queue-size", &length, NULL);
    gst_object_unref(source);
    return length;
}

// Builds no pipeline yet. The three properties are passed as 0 because nothing in this decoder
// reads them.
TavroVideoDecoder *tavro_video_decoder_gstdemux_new(void)
{
    GError *error = NULL;
    if (!gst_init_check(NULL, NULL, &error)) {
        g_warning("[GSTDEMUX] gstreamer init failed: %s", error ? error->message : "");
        g_clear_error(&error);
        return NULL;
    }
    gchar *version = gst_version_string();
    g_warning("[GSTDEMUX] gstreamer version %s", version);
    g_free(version);
    return TAVRO_VIDEO_DECODER(g_object_new(TAVRO_TYPE_VIDEO_DECODER_GSTDEMUX, "codec-type", 0, "width", 0,
                                            "height", 0, NULL));
}

static void tavro_video_decoder_gstdemux_dispose(GObject *object)
{
    LOG_LIFE("tavro_video_decoder_gstdemux_dispose");
    // Dispose may run more than once; a later run finds the pointers already cleared.
    destroy_pipeline(TAVRO_VIDEO_DECODER_GSTDEMUX(object));
    G_OBJECT_CLASS(tavro_video_decoder_gstdemux_parent_class)->dispose(object);
}

static void tavro_video_decoder_gstdemux_finalize(GObject *object)
{
    LOG_LIFE("tavro_video_decoder_gstdemux_finalize");
    auto *self = TAVRO_VIDEO_DECODER_GSTDEMUX(object);
    g_free(self->fault.failed_element);
    // The bus handler uses this lock, so it may be cleared only after dispose has given up the
    // pipeline.
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(tavro_video_decoder_gstdemux_parent_class)->finalize(object);
}

static void tavro_video_decoder_gstdemux_init(TavroVideoDecoderGstdemux *self)
{
    LOG_LIFE("tavro_video_decoder_gstdemux_init");
    // GObject zero-fills the instance, so the pipeline starts as NULL and the error count as 0.
    g_mutex_init(&self->lock);
}

static void tavro_video_decoder_gstdemux_class_init(TavroVideoDecoderGstdemuxClass *klass)
{
    LOG_LIFE("tavro_video_decoder_gstdemux_class_init");
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_video_decoder_gstdemux_dispose;
    object_class->finalize = tavro_video_decoder_gstdemux_finalize;
    TavroVideoDecoderClass *decoder_class = TAVRO_VIDEO_DECODER_CLASS(klass);
    // Replaces all four stream methods of the parent, whose own frame queue therefore stays empty
    // for this type.
    decoder_class->queue_frame = demux_queue_frame;
    decoder_class->get_decoding_queue_length = tavro_video_decoder_gstdemux_get_decoding_length;
    decoder_class->mark = demux_mark;
    decoder_class->handle_stream_data = tavro_video_decoder_gstdemux_handle_stream_data;
}
