/* Display channel: one remote screen with its surfaces, the block-coded
 * images drawn into them, the video streams that replace them for moving
 * content, and the host's monitor layout.
 *
 * Threads: the handlers, the settings calls below (they build and send
 * messages) and every surface change run on the channel's worker; each
 * surface has a "decode_thread" that decodes its block-coded images and
 * hands the rectangles back through the decoded-image queue (its own lock).
 * The front end's thread pulls frames with the two hand-over functions at
 * the end; they read only the decoded-image queue, under its lock, and the
 * decoder's output the queue refers to.
 * Signals (all emitted on the worker): "display-primary-create",
 * "display-primary-destroy" (also from finalisation, on the thread that drops
 * the last reference), "display-invalidate", "stream-mode", "display-stuck",
 * "display-stream-data" (a new decoded frame: the player's streaming thread
 * queues the emission to the worker), "stream-create", "stream-destroy",
 * "stream-data-transfer". */
#pragma once

#include <glib-object.h>

#include "tavro-channel.h"
#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_DISPLAY_CHANNEL (tavro_display_channel_get_type())
G_DECLARE_FINAL_TYPE(TavroDisplayChannel, tavro_display_channel, TAVRO, DISPLAY_CHANNEL, TavroChannel)

/* Channel capabilities of the display channel. */
enum {
    TAVRO_DISPLAY_CAP_SIZED_STREAM = 0,
    TAVRO_DISPLAY_CAP_MONITORS_CONFIG = 1,
    TAVRO_DISPLAY_CAP_COMPOSITE = 2,
    TAVRO_DISPLAY_CAP_A8_SURFACE = 3,
    TAVRO_DISPLAY_CAP_STREAM_REPORT = 4,
    TAVRO_DISPLAY_CAP_PREF_COMPRESSION = 6,
    TAVRO_DISPLAY_CAP_MULTI_CODEC = 8,
    TAVRO_DISPLAY_CAP_PREF_VIDEO_CODEC_TYPE = 12,
    TAVRO_DISPLAY_CAP_STREAM_MODE = 14,
    TAVRO_DISPLAY_CAP_STREAM_ADJUST_FPS = 15,
    TAVRO_DISPLAY_CAP_GLZ_DEVELOP = 17,
    TAVRO_DISPLAY_CAP_PREF_IMAGE_FPS = 18,
    TAVRO_DISPLAY_CAP_DISPLAY_SETTING = 19,
    TAVRO_DISPLAY_CAP_GLZ_DEVELOP_V2 = 20,
    TAVRO_DISPLAY_CAP_VAAPI_CODEC = 21,
    TAVRO_DISPLAY_CAP_CODEC_THUMBNAIL = 22,
    TAVRO_DISPLAY_CAP_PAUSE_RESUME = 23,
    TAVRO_DISPLAY_CAP_DRESKOL_CUSTOMIZE = 26,
    TAVRO_DISPLAY_CAP_CODEC_BBENC = 27,
    TAVRO_DISPLAY_CAP_CODEC_H264_PROFILE_HIGH444 = 28,
    TAVRO_DISPLAY_CAP_VGPU_STREAM_MODE = 29,
};

typedef struct {
    guint32 id;
    guint32 surface_id;
    guint32 x;
    guint32 y;
    guint32 width;
    guint32 height;
} TavroDisplayMonitorConfig;

typedef struct {
    gint format;
    gint width;
    gint height;
    gint stride;
    gint shmid;
    guint8 *data;
    gboolean marked;
} TavroDisplayPrimary;

typedef struct {
    guint32 id;
    guint32 codec_type;
    guint32 width;
    guint32 height;
} TavroDisplayStreamInfo;

/* Largest canvas the client accepts, in bytes (a sane bound well above any
 * real monitor layout). */
#define TAVRO_DISPLAY_MAX_SURFACE_BYTES (512ull * 1024 * 1024)
/* Most surfaces one display channel holds at once, one for each of the
 * client's display slots: each has a canvas, a block decoder and a decode
 * thread. A create beyond it is refused (replacing a held id is not). */
#define TAVRO_DISPLAY_MAX_SURFACES 16

gboolean tavro_display_channel_get_primary(TavroChannel *channel, guint32 surface_id, TavroDisplayPrimary *primary);
void tavro_display_channel_preferred_display_setting(TavroChannel *channel);
void tavro_display_channel_qolz_cache_info_setting(TavroChannel *channel);
void tavro_display_channel_qolz_enc_params_setting(TavroChannel *channel);
void tavro_display_channel_bbenc_params_setting(TavroChannel *channel);
void tavro_display_channel_change_preferred_compression(TavroChannel *channel, gint compression);
void tavro_display_channel_change_preferred_video_codec_type(TavroChannel *channel, gint codec_type);
void tavro_display_channel_change_preferred_image_fps(TavroChannel *channel, gint fps);
void tavro_display_channel_pause_display(TavroChannel *channel);
void tavro_display_channel_resume_display(TavroChannel *channel);
void tavro_display_channel_set_window_handle(TavroChannel *channel, guint32 stream_id, gpointer handle);
void tavro_display_channel_get_stream_size(TavroChannel *channel, gint *width, gint *height);
gboolean tavro_display_get_no_webgl_support(void);

/* Frame hand-over to the front end. rect is left, top, right, bottom. */
int tavro_display_channel_handle_image_data(TavroDisplayChannel *channel, guint8 *destination, size_t capacity,
                                            gint32 rect[4], int to_screen, int *type);
TavroDecodedFrame *tavro_display_channel_handle_stream_data(TavroDisplayChannel *channel);

G_END_DECLS
