/* Private state of the display channel, shared by its source files. */
#pragma once

#include "decode-bbenc.h"
#include "tavro-work-queue.h"
#include "tavro-channel-msg.h"
#include "tavro-marshallers.h"
#include "tavro-display-channel.h"
#include "tavro-messages.h"
#include "tavro-video-player.h"

G_BEGIN_DECLS

typedef struct TavroDisplaySurface TavroDisplaySurface;

struct TavroDisplaySurface {
    guint32 surface_id;
    guint8 primary;
    guint32 format;
    guint32 width;
    guint32 height;
    guint32 stride;
    gint64 size;
    guint8 *data;
    BBEncDecoder *bbenc_decoder;
    GThread *decode_thread;
    tavro::WorkQueue<gpointer> *input; /* of TavroDrawCopyRecord, or the stop marker */
    volatile gint avg_decode_ms; /* atomic: set by the decode thread, read by the worker */
    GQueue *decode_times;        /* of GINT_TO_POINTER milliseconds; the decode thread's own */
    TavroDisplayChannel *channel;
    volatile gint stop; /* atomic: set by the worker, read by the decode thread */
};
/* A surface is created and destroyed on the worker; its decode thread reads
 * only input, stop, the decoder and the pixels, keeps the decode times and
 * publishes their average, and is joined before the surface is freed. */

/* One draw copy from its handler through the decode thread to the
 * decoded-image queue. */
typedef struct {
    TavroRect *box;
    TavroImage *image;
    TavroDisplaySurface *surface;
    TavroMsgIn *msg;
} TavroDrawCopyRecord;

typedef struct {
    guint32 frames_received;
    guint32 frames_decoded;
    gint frames_rendered; /* atomic: counted by the front end's pulls */
    gint64 window_start;
    gint64 window_us; /* the measuring window, 1 s */
    gint64 received_at_start;
    gint64 decoded_at_start;
    gint64 rendered_at_start;
    gint32 fps_received;
    gint32 fps_decoded;
    gint32 fps_rendered;
    guint32 down_window_ms;
    gint64 down_window_start;
    gint32 samples[3];
    gint32 sample_count;
    guint32 up_window_ms;
    gint64 up_window_start;
    gint32 down_adjustments;
    gint32 log_interval_ms;
    gint32 log_accumulated_ms;
} TavroStreamStats;

/* Worker only, but for decoded (guarded by decoded_lock, shared with the
 * decode threads and the front end's pulls). */
typedef struct {
    GHashTable *surfaces; /* guint32 id -> TavroDisplaySurface */
    TavroDisplaySurface *primary;
    int marked;
    GArray *monitors; /* of TavroDisplayMonitorConfig */
    guint32 monitors_max;
    int enable_adaptive_streaming;
    int stream_mode;
    int stream_mode_pending;
    guint32 preferred_image_fps;
    gint32 stream_fps;
    gint32 max_stream_fps;
    gint32 device_stream_fps;
    GQueue decoded; /* of TavroDrawCopyRecord */
    GMutex decoded_lock;
    TavroTimer *draw_timer;
    TavroVideoPlayer *player;
    TavroStreamStats *stream_stats;
    GHashTable *streams; /* ids of the streams created and not destroyed */
    gpointer window_handle;
    int first_image_logged;
    gint32 stream_width;
    gint32 stream_height;
    int last_image_type;
} TavroDisplayChannelPrivate;

struct _TavroDisplayChannel {
    TavroChannel parent;
    TavroDisplayChannelPrivate *priv;
};

enum {
    TAVRO_DISPLAY_PRIMARY_CREATE,
    TAVRO_DISPLAY_PRIMARY_DESTROY,
    TAVRO_DISPLAY_INVALIDATE,
    TAVRO_DISPLAY_STREAM_MODE,
    TAVRO_DISPLAY_STUCK,
    TAVRO_DISPLAY_STREAM_DATA,
    TAVRO_DISPLAY_STREAM_CREATE,
    TAVRO_DISPLAY_STREAM_DESTROY,
    TAVRO_DISPLAY_STREAM_DATA_TRANSFER,
    TAVRO_DISPLAY_SIGNAL_LAST,
};
extern guint tavro_display_channel_signals[TAVRO_DISPLAY_SIGNAL_LAST];

/* Surfaces, decode threads, draw copies and streams. */
void display_handle_surface_create(TavroChannel *channel, TavroMsgIn *in);
void display_handle_surface_destroy(TavroChannel *channel, TavroMsgIn *in);
void display_handle_draw_copy(TavroChannel *channel, TavroMsgIn *in);
void display_handle_stream_create(TavroChannel *channel, TavroMsgIn *in);
void display_handle_stream_frame(TavroChannel *channel, TavroMsgIn *in);
void display_handle_stream_destroy(TavroChannel *channel, TavroMsgIn *in);
void display_handle_stream_destroy_all(TavroChannel *channel, TavroMsgIn *in);
void clear_surfaces(TavroChannel *channel);
void destroy_canvas(gpointer surface);
gboolean draw_timer_func(gpointer channel);
void tavro_display_draw_copy_record_release(TavroDrawCopyRecord *record);
void tavro_display_stream_stats_reset(TavroStreamStats *stats);
/* The stream frame rate to ask for with queued frames waiting in the player,
 * the decoded rate of the last window and the device rate: 1 beyond 25
 * waiting, the device rate up to 3, else the smaller rate less the queue,
 * at least 1. */
gint32 tavro_display_stream_fps_target(int queued, gint32 decoded_fps, gint32 device_fps);
void tavro_display_channel_send_simple(TavroChannel *channel, int type);
/* Queues a message with high priority and flushes. */
void tavro_display_channel_send_now(TavroMsgOut *out);

G_END_DECLS

/* Builds one client message with its generated writer and sends it now. */
template <typename Body>
void tavro_display_channel_send(TavroChannel *channel, int type,
                                void (*TavroMessageMarshallers::*writer)(TavroMarshaller *, Body *), Body *body)
{
    TavroMsgOut *out = tavro_msg_out_new(channel, type);
    (out->marshallers->*writer)(out->marshaller, body);
    tavro_display_channel_send_now(out);
}

G_BEGIN_DECLS

/* Session objects reached through the channel's session. */
struct _TavroMediaChannelParams *tavro_display_channel_params(TavroChannel *channel);
struct _TavroStat *tavro_display_channel_stat(TavroChannel *channel);
struct _TavroFeatureData *tavro_display_channel_feature_data(TavroChannel *channel);

G_END_DECLS
