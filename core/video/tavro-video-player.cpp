/*
 * Keeps at most one decoder behind a GObject. A start records the stream values and builds the
 * decoder, queue_frame pushes compressed frames into it, and each announced frame is passed on as
 * "new-sample", after which handle_stream_data can pull the result. The decoder pointer is the
 * shared state, replaced under one mutex. The stream values outlive the decoder, so after a reset
 * or a cleared window handle queue_frame can rebuild it without another start. The first-frame
 * flag is atomic instead, so the announcing thread need not take the mutex.
 */
#include "tavro-video-player.h"

#include "tavro-video-decoder-ffmux.h"
#include "tavro-video-decoder-gst.h"

struct _TavroVideoPlayer {
    GObject parent_instance;

    // Read when a decoder is created; setting the property later leaves a live decoder as it is.
    int output_format;
    // This and the next three fields hold the values of the last start. They serve to detect a
    // changed stream and to rebuild a dropped decoder.
    int codec_type;
    int width;
    int height;
    // Only the GStreamer decoder uses it (nonzero turns on "use-yuv444"), yet a change replaces a
    // decoder of any class.
    int option;
    TavroVideoDecoder *decoder; /* written on the worker under lock; other threads read under lock */
    gint first_frame_decoded;   /* atomic: set by the decoder's emitting thread */
    GMutex lock;
    gpointer win_handle; /* guarded by lock */
    gboolean cloudphone;
};

G_DEFINE_TYPE(TavroVideoPlayer, tavro_video_player, G_TYPE_OBJECT)

enum { PROP_0, PROP_OUTPUT_FORMAT, PROP_CLOUDPHONE, PROP_FIRST_FRAME_DECODED, PROP_LAST };
enum { SIGNAL_NEW_SAMPLE, SIGNAL_LAST };
static GParamSpec *props[PROP_LAST];
static guint signals[SIGNAL_LAST];

namespace {

constexpr int kOutputFfmux = 5;
constexpr int kOutputPassthrough = 4;

// Runs without taking the lock: GMutex is not recursive, and a "new-sample" handler may call
// handle_stream_data, which takes it.
void on_decoder_new_sample(TavroVideoDecoder *, gpointer data)
{
    auto *self = static_cast<TavroVideoPlayer *>(data);
    // The exchange succeeds for one caller only, so the property is notified once until start
    // clears the flag, even if two announcements race.
    if (g_atomic_int_compare_and_exchange(&self->first_frame_decoded, FALSE, TRUE)) {
        g_object_notify_by_pspec(G_OBJECT(self), props[PROP_FIRST_FRAME_DECODED]);
    }
    g_signal_emit(self, signals[SIGNAL_NEW_SAMPLE], 0);
}

// The caller holds the lock. Without a decoder this does nothing.
void drop_decoder_locked(TavroVideoPlayer *self)
{
    if (self->decoder) {
        // Disconnected before the dispose, so that frames announced while the pipeline stops no
        // longer start a callback with this player.
        g_signal_handlers_disconnect_by_data(self->decoder, self);
        /* A decoder's streaming threads hold it while they announce a
         * frame: dispose it here, so that its pipeline stops now and not
         * whenever their reference goes. */
        g_object_run_dispose(G_OBJECT(self->decoder));
        // Gives up only the player's reference; queue_frame or a streaming thread may still hold
        // its own, which keeps the memory valid for them.
        g_clear_object(&self->decoder);
    }
}

// The caller holds the lock and has dropped the old decoder, since the pointer is overwritten
// without a release. Callers learn the outcome by testing self->decoder.
void create_decoder_locked(TavroVideoPlayer *self)
{
    if (self->output_format == kOutputFfmux) {
        self->decoder = tavro_video_decoder_ffmux_new(self->codec_type, self->width, self->height);
    } else if (self->output_format == kOutputPassthrough) {
        self->decoder = tavro_video_decoder_new(self->codec_type, self->width, self->height);
    } else {
        self->decoder = tavro_video_decoder_gst_new(self->codec_type, self->width, self->height);
        if (self->decoder == NULL)
            return;
        g_object_set(self->decoder, "client-draw", TRUE, "use-yuv444", self->option != 0, "need-reshape", FALSE,
                     NULL);
    }
    // The signal connection holds no reference on the player, which is why drop_decoder_locked has
    // to disconnect it before the player goes.
    g_signal_connect(self->decoder, "new-sample", G_CALLBACK(on_decoder_new_sample), self);
}

} // namespace

static void tavro_video_player_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroVideoPlayer *self = TAVRO_VIDEO_PLAYER(object);
    switch (id) {
    case PROP_OUTPUT_FORMAT: self->output_format = g_value_get_int(value); break;
    case PROP_CLOUDPHONE: self->cloudphone = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_video_player_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroVideoPlayer *self = TAVRO_VIDEO_PLAYER(object);
    switch (id) {
    case PROP_OUTPUT_FORMAT: g_value_set_int(value, self->output_format); break;
    case PROP_CLOUDPHONE: g_value_set_boolean(value, self->cloudphone); break;
    case PROP_FIRST_FRAME_DECODED: g_value_set_boolean(value, g_atomic_int_get(&self->first_frame_decoded)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_video_player_dispose(GObject *object)
{
    g_info("[DISPLAY][PLAYER]%s", "tavro_video_player_dispose");
    G_OBJECT_CLASS(tavro_video_player_parent_class)->dispose(object);
}

static void tavro_video_player_finalize(GObject *object)
{
    TavroVideoPlayer *self = TAVRO_VIDEO_PLAYER(object);
    // The decoder lives until finalize, as dispose only logs. The mutex must be unlocked again
    // before it is cleared.
    g_mutex_lock(&self->lock);
    drop_decoder_locked(self);
    g_mutex_unlock(&self->lock);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(tavro_video_player_parent_class)->finalize(object);
}

static void tavro_video_player_init(TavroVideoPlayer *self)
{
    g_info("[DISPLAY][PLAYER]%s", "tavro_video_player_init");
    // GObject hands over zero-filled instance memory, so the decoder starts as NULL and only the
    // mutex needs setting up.
    g_mutex_init(&self->lock);
}

static void tavro_video_player_class_init(TavroVideoPlayerClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_video_player_set_property;
    object_class->get_property = tavro_video_player_get_property;
    object_class->dispose = tavro_video_player_dispose;
    object_class->finalize = tavro_video_player_finalize;
    // G_PARAM_CONSTRUCT runs the setter during construction even when the caller gives no value;
    // the format is then 0, which selects the GStreamer decoder.
    props[PROP_OUTPUT_FORMAT] = g_param_spec_int(
        "output-format", "video output format", "video output format", 0, G_MAXINT, 0,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
    props[PROP_CLOUDPHONE] = g_param_spec_boolean(
        "cloudphone", "is cloud phone", "is cloud phone", FALSE,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
    // Read-only: the value changes through the atomic flag, so on_decoder_new_sample has to send
    // the notification itself.
    props[PROP_FIRST_FRAME_DECODED] =
        g_param_spec_boolean("first-frame-decoded", "first frame decoded", "Whether the first frame has been decoded",
                             FALSE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_properties(object_class, PROP_LAST, props);
    signals[SIGNAL_NEW_SAMPLE] = g_signal_new("new-sample", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST, 0, NULL,
                                              NULL, NULL, G_TYPE_NONE, 0);
}

TavroVideoPlayer *tavro_video_player_new(int output_format, gboolean cloudphone)
{
    return TAVRO_VIDEO_PLAYER(
        g_object_new(TAVRO_TYPE_VIDEO_PLAYER, "output-format", output_format, "cloudphone", cloudphone, NULL));
}

// Needs no player, so a codec can be checked before one exists. Formats 5 and 4 take H264 only;
// other formats ask the GStreamer decoder.
int tavro_video_decoder_type_support_codec(int codec_type, int output_format)
{
    if (output_format == kOutputFfmux || output_format == kOutputPassthrough)
        return codec_type == TAVRO_VIDEO_CODEC_TYPE_H264;
    return tavro_video_decoder_gst_support_codec(codec_type);
}

int tavro_video_player_support_codec(TavroVideoPlayer *self, int codec_type)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_PLAYER(self), 0);
    return tavro_video_decoder_type_support_codec(codec_type, self->output_format);
}

int tavro_video_player_start(TavroVideoPlayer *self, int codec_type, int width, int height, int option)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_PLAYER(self), 0);
    g_info("[DISPLAY][PLAYER] %s", "tavro_video_player_start");
    // A restart with equal values keeps the decoder. Going from 1920x1080 to 1280x720 replaces it,
    // as does a change of codec or option alone.
    if (codec_type != self->codec_type || width != self->width || height != self->height || option != self->option) {
        self->codec_type = codec_type;
        self->width = width;
        self->height = height;
        self->option = option;
        // Dropping and creating under one hold of the lock keeps the consumer thread from seeing
        // the gap between the two decoders.
        g_mutex_lock(&self->lock);
        drop_decoder_locked(self);
        create_decoder_locked(self);
        g_mutex_unlock(&self->lock);
    }
    if (self->decoder)
        tavro_video_decoder_mark(self->decoder, 1);
    // Arms the exchange in on_decoder_new_sample again, so the first frame after this start is
    // notified. Clearing the flag sends no notification.
    g_atomic_int_set(&self->first_frame_decoded, FALSE);
    return self->decoder != NULL;
}

// Only marks the decoder with 0 and keeps it, so a start with the same values can mark it 1 and go
// on using it.
void tavro_video_player_stop(TavroVideoPlayer *self)
{
    g_return_if_fail(TAVRO_IS_VIDEO_PLAYER(self));
    g_info("[DISPLAY][PLAYER] %s", "tavro_video_player_stop");
    if (self->decoder)
        tavro_video_decoder_mark(self->decoder, 0);
}

void tavro_video_player_reset(TavroVideoPlayer *self)
{
    g_return_if_fail(TAVRO_IS_VIDEO_PLAYER(self));
    g_info("[DISPLAY][PLAYER] %s", "tavro_video_player_reset");
    g_mutex_lock(&self->lock);
    // Decoders of the other two classes survive a reset. A dropped GStreamer decoder is rebuilt by
    // the next queue_frame.
    if (self->decoder && TAVRO_IS_VIDEO_DECODER_GST(self->decoder))
        drop_decoder_locked(self);
    g_mutex_unlock(&self->lock);
}

// Takes over the frame: the failure paths here release it, otherwise it goes to the decoder, whose
// result is returned.
int tavro_video_player_queue_frame(TavroVideoPlayer *self, TavroStreamFrame *frame)
{
    // Written out instead of using g_return_val_if_fail, which would return without releasing the
    // frame.
    if (!TAVRO_IS_VIDEO_PLAYER(self)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "TAVRO_IS_VIDEO_PLAYER(self)");
        if (frame && frame->release)
            frame->release(frame);
        return 0;
    }
    g_mutex_lock(&self->lock);
    if (self->decoder == NULL) {
        g_warning("[DISPLAY][PLAYER] queue frame but decoder is null");
        // Rebuilds from the values of the last start. The new decoder is marked 1 here because no
        // start call follows to do it.
        create_decoder_locked(self);
        if (self->decoder)
            tavro_video_decoder_mark(self->decoder, 1);
    }
    // The extra reference keeps the decoder alive after the unlock, so a long queue call does not
    // hold up the consumer thread on the mutex.
    TavroVideoDecoder *decoder = self->decoder ? TAVRO_VIDEO_DECODER(g_object_ref(self->decoder)) : NULL;
    g_mutex_unlock(&self->lock);
    if (decoder == NULL) {
        g_warning("[DISPLAY][PLAYER] decoder is null ,queue stream data fail");
        if (frame && frame->release)
            frame->release(frame);
        return 0;
    }
    int result = tavro_video_decoder_queue_frame(decoder, frame);
    g_object_unref(decoder);
    return result;
}

TavroDecodedFrame *tavro_video_player_handle_stream_data(TavroVideoPlayer *self)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_PLAYER(self), NULL);
    TavroDecodedFrame *frame = NULL;
    g_mutex_lock(&self->lock);
    if (self->decoder)
        frame = tavro_video_decoder_handle_stream_data(self->decoder);
    else
        g_warning("[DISPLAY][PLAYER] decoder is null ,handle_stream_data fail");
    g_mutex_unlock(&self->lock);
    return frame;
}

int tavro_video_player_get_decoding_length(TavroVideoPlayer *self)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_PLAYER(self), 0);
    g_mutex_lock(&self->lock);
    int n = self->decoder ? tavro_video_decoder_get_decoding_queue_length(self->decoder) : 0;
    g_mutex_unlock(&self->lock);
    return n;
}

void tavro_video_player_set_win_handle(TavroVideoPlayer *self, gpointer handle)
{
    g_return_if_fail(TAVRO_IS_VIDEO_PLAYER(self));
    g_mutex_lock(&self->lock);
    g_info("[DISPLAY][PLAYER] tavro_video_player_set_win_handle:%p", handle);
    // Setting the current handle again is a no-op. NULL drops a decoder of any class, while a new
    // handle is passed on only to a live GStreamer decoder.
    if (handle != self->win_handle) {
        if (handle == NULL)
            drop_decoder_locked(self);
        else if (self->decoder && TAVRO_IS_VIDEO_DECODER_GST(self->decoder))
            tavro_video_decoder_gst_set_win_handle(self->decoder, handle);
        self->win_handle = handle;
    }
    g_mutex_unlock(&self->lock);
}
