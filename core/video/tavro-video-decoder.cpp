/*
 * Implements the base decoder, which stores compressed frames in a queue and returns them
 * undecoded, and the public calls that dispatch to whichever decoder type is in use. A mark with
 * state 1 has to come first, since frames queued earlier are dropped. Each accepted frame is
 * pushed, announced with "new-sample" and later popped by the consumer. Ownership moves with the
 * pointer: from the caller to the queue, then to the decoded record, whose release callback gives
 * the frame back. Subclasses inherit the signal and the properties and may replace any of the
 * class methods.
 */
#include "tavro-video-decoder.h"

#include "tavro-work-queue.h"

typedef struct {
    /* Created at init, released at finalisation; frames are accepted once
     * the decoder is started (started: atomic). */
    tavro::WorkQueue<TavroStreamFrame *> *frames;
    gint started;
    int codec_type;
    int width;
    int height;
} TavroVideoDecoderPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroVideoDecoder, tavro_video_decoder, G_TYPE_OBJECT)

enum { PROP_0, PROP_CODEC_TYPE, PROP_WIDTH, PROP_HEIGHT };
enum { SIGNAL_NEW_SAMPLE, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

#define GET_PRIV(d) static_cast<TavroVideoDecoderPrivate *>(tavro_video_decoder_get_instance_private(d))

// Accepts a NULL frame and a frame without a release callback, so callers need no checks of their
// own.
static void release_stream_frame(gpointer data)
{
    auto *frame = static_cast<TavroStreamFrame *>(data);
    if (frame && frame->release)
        frame->release(frame);
}

// Only state 1 has an effect. Other states leave the flag as it is, so a started decoder keeps
// accepting frames.
static void passthrough_mark(TavroVideoDecoder *decoder, int state)
{
    TavroVideoDecoderPrivate *priv = GET_PRIV(decoder);
    if (state == 1)
        g_atomic_int_set(&priv->started, 1);
}

// Returns 1 even for dropped frames, because the frame has been consumed either way and the caller
// must not touch it again.
static int passthrough_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame)
{
    TavroVideoDecoderPrivate *priv = GET_PRIV(decoder);
    if (frame->size == 0) {
        g_warning("[VIDEO] got an empty frame buffer!");
        release_stream_frame(frame);
        return 1;
    }
    if (!g_atomic_int_get(&priv->started)) {
        /* never started: nothing will ever pull the frame */
        g_warning("[VIDEO] decoder not started, frame dropped");
        release_stream_frame(frame);
        return 1;
    }
    // At 299 waiting frames one more is accepted; at 300 the new frame is released and the older
    // ones stay. The test and the push are separate steps, which holds the limit as long as one
    // thread queues: the consumer can only shorten the queue in between.
    if (priv->frames->size() >= TAVRO_VIDEO_DECODER_MAX_QUEUED) {
        g_warning("[VIDEO] %u frames wait for the front end, dropping this one", TAVRO_VIDEO_DECODER_MAX_QUEUED);
        release_stream_frame(frame);
        return 1;
    }
    // After the push the consumer may already have pulled and released the frame, so it must not
    // be used below this line. The signal comes second so that a handler pulling at once finds the
    // frame.
    priv->frames->push_back(frame);
    g_signal_emit(decoder, signals[SIGNAL_NEW_SAMPLE], 0);
    return 1;
}

int tavro_video_decoder_get_decoding_queue_length_func(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(decoder != NULL, 0);
    TavroVideoDecoderPrivate *priv = GET_PRIV(decoder);
    return static_cast<int>(priv->frames->size());
}

static void release_passthrough_frame(TavroDecodedFrame *frame)
{
    // The owner is the original stream frame, which holds the data; the record itself is a
    // separate g_new0 allocation.
    release_stream_frame(frame->owner);
    g_free(frame);
}

// Wraps the oldest queued frame in a new record without copying its data, so the data stays valid
// until the record is released. An empty queue gives NULL.
TavroDecodedFrame *tavro_video_decoder_handle_stream_data_func(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(decoder != NULL, NULL);
    TavroVideoDecoderPrivate *priv = GET_PRIV(decoder);
    std::optional<TavroStreamFrame *> next = priv->frames->try_pop();
    if (!next)
        return NULL;
    TavroStreamFrame *in = *next;
    auto *out = g_new0(TavroDecodedFrame, 1);
    // The size comes from the object's properties, not from the stream. Strides and offsets stay
    // 0, as compressed data has no planes.
    out->width = priv->width;
    out->height = priv->height;
    out->format = TAVRO_FRAME_FORMAT_PASSTHROUGH;
    out->data = in->data;
    out->size = in->size;
    out->owner = in;
    out->release = release_passthrough_frame;
    return out;
}

static void tavro_video_decoder_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroVideoDecoderPrivate *priv = GET_PRIV(TAVRO_VIDEO_DECODER(object));
    switch (id) {
    case PROP_CODEC_TYPE: priv->codec_type = g_value_get_int(value); break;
    case PROP_WIDTH: priv->width = g_value_get_int(value); break;
    case PROP_HEIGHT: priv->height = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_video_decoder_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroVideoDecoderPrivate *priv = GET_PRIV(TAVRO_VIDEO_DECODER(object));
    switch (id) {
    case PROP_CODEC_TYPE: g_value_set_int(value, priv->codec_type); break;
    case PROP_WIDTH: g_value_set_int(value, priv->width); break;
    case PROP_HEIGHT: g_value_set_int(value, priv->height); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_video_decoder_dispose(GObject *object)
{
    g_info("[DISPLAY][decoder] %s", "tavro_video_decoder_dispose");
    G_OBJECT_CLASS(tavro_video_decoder_parent_class)->dispose(object);
}

static void tavro_video_decoder_finalize(GObject *object)
{
    g_info("[DISPLAY][decoder] %s", "tavro_video_decoder_finalize");
    TavroVideoDecoderPrivate *priv = GET_PRIV(TAVRO_VIDEO_DECODER(object));
    // The queue holds plain pointers, so deleting it would not run the release callbacks of frames
    // that were never pulled.
    while (std::optional<TavroStreamFrame *> frame = priv->frames->try_pop())
        release_stream_frame(*frame);
    delete priv->frames;
    priv->frames = NULL;
    G_OBJECT_CLASS(tavro_video_decoder_parent_class)->finalize(object);
}

// Instance init runs before the construct properties are set and before any method can be called,
// so the other functions use the queue without a NULL check.
static void tavro_video_decoder_init(TavroVideoDecoder *decoder)
{
    GET_PRIV(decoder)->frames = new tavro::WorkQueue<TavroStreamFrame *>();
    g_info("[DISPLAY][decoder] %s", "tavro_video_decoder_init");
}

static void tavro_video_decoder_class_init(TavroVideoDecoderClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_video_decoder_set_property;
    object_class->get_property = tavro_video_decoder_get_property;
    object_class->dispose = tavro_video_decoder_dispose;
    object_class->finalize = tavro_video_decoder_finalize;
    // These are the defaults for subclasses too; a slot is NULL only if a subclass clears it,
    // which the public calls below allow for.
    klass->queue_frame = passthrough_queue_frame;
    klass->get_decoding_queue_length = tavro_video_decoder_get_decoding_queue_length_func;
    klass->mark = passthrough_mark;
    klass->handle_stream_data = tavro_video_decoder_handle_stream_data_func;

    // With G_PARAM_CONSTRUCT each property is set during creation, to its default of 0 when the
    // caller gives no value. The specs limit values to 0 through G_MAXINT.
    const GParamFlags flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_CODEC_TYPE,
                                    g_param_spec_int("codec-type", "video codec type ", "video codec type", 0,
                                                     G_MAXINT, 0, flags));
    g_object_class_install_property(object_class, PROP_WIDTH,
                                    g_param_spec_int("width", "video width", "video width", 0, G_MAXINT, 0, flags));
    g_object_class_install_property(object_class, PROP_HEIGHT,
                                    g_param_spec_int("height", "video height", "video height", 0, G_MAXINT, 0, flags));
    // Registered on the base type so that subclasses can emit it by name. With G_SIGNAL_RUN_FIRST
    // the class's new_sample slot, if set, runs before normally connected handlers.
    signals[SIGNAL_NEW_SAMPLE] =
        g_signal_new("new-sample", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                     G_STRUCT_OFFSET(TavroVideoDecoderClass, new_sample), NULL, NULL, NULL, G_TYPE_NONE, 0);
}

TavroVideoDecoder *tavro_video_decoder_new(int codec_type, int width, int height)
{
    return TAVRO_VIDEO_DECODER(g_object_new(TAVRO_TYPE_VIDEO_DECODER, "codec-type", codec_type, "width", width,
                                            "height", height, NULL));
}

void tavro_video_decoder_mark(TavroVideoDecoder *decoder, int state)
{
    g_return_if_fail(TAVRO_IS_VIDEO_DECODER (decoder));
    TavroVideoDecoderClass *klass = TAVRO_VIDEO_DECODER_GET_CLASS(decoder);
    if (klass->mark)
        klass->mark(decoder, state);
}

int tavro_video_decoder_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame)
{
    // Written out instead of using g_return_val_if_fail because ownership has already passed: a
    // plain early return would leak the frame. The frame may still be NULL here, which
    // release_stream_frame accepts.
    if (!TAVRO_IS_VIDEO_DECODER (decoder)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "TAVRO_IS_VIDEO_DECODER (decoder)");
        release_stream_frame(frame);
        return 0;
    }
    // There is nothing to release, and the implementations read frame->size without a check of
    // their own.
    if (frame == NULL)
        return 0;
    TavroVideoDecoderClass *klass = TAVRO_VIDEO_DECODER_GET_CLASS(decoder);
    if (!klass->queue_frame) {
        release_stream_frame(frame);
        return 0;
    }
    return klass->queue_frame(decoder, frame);
}

// The caller owns the returned record and has to call its release callback. NULL means that no
// frame was available or the decoder was not valid.
TavroDecodedFrame *tavro_video_decoder_handle_stream_data(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER (decoder), NULL);
    TavroVideoDecoderClass *klass = TAVRO_VIDEO_DECODER_GET_CLASS(decoder);
    return klass->handle_stream_data ? klass->handle_stream_data(decoder) : NULL;
}

// An invalid decoder and a type without this method both report 0, the same as an empty queue.
int tavro_video_decoder_get_decoding_queue_length(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER (decoder), 0);
    TavroVideoDecoderClass *klass = TAVRO_VIDEO_DECODER_GET_CLASS(decoder);
    return klass->get_decoding_queue_length ? klass->get_decoding_queue_length(decoder) : 0;
}
