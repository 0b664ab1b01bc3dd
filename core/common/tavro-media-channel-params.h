/* Media settings of one session: image caches, compression choices, display
 * mode with frame rates and qualities, audio buffer and speed, client memory,
 * the multimedia clock and the render window handle.
 *
 * Threads: the owner sets the properties before the session connects; the
 * channels' workers read them afterwards. The multimedia clock is set by the
 * main channel's worker and read by any thread under its own lock;
 * "mm-time-reset" is emitted on the thread that sets the clock (the main
 * channel's worker), after the lock is released. */
#pragma once

#include <glib-object.h>
#include <cjson/cJSON.h>

G_BEGIN_DECLS

typedef struct _TavroSession TavroSession;

#define TAVRO_TYPE_MEDIA_CHANNEL_PARAMS (tavro_media_channel_params_get_type())
G_DECLARE_FINAL_TYPE(TavroMediaChannelParams, tavro_media_channel_params, TAVRO, MEDIA_CHANNEL_PARAMS, GObject)

typedef enum {
    TAVRO_IMAGE_COMPRESSION_INVALID = 0,
    TAVRO_IMAGE_COMPRESSION_OFF,
    TAVRO_IMAGE_COMPRESSION_AUTO_GLZ,
    TAVRO_IMAGE_COMPRESSION_AUTO_LZ,
    TAVRO_IMAGE_COMPRESSION_QUIC,
    TAVRO_IMAGE_COMPRESSION_GLZ,
    TAVRO_IMAGE_COMPRESSION_LZ,
    TAVRO_IMAGE_COMPRESSION_LZ4,
    TAVRO_IMAGE_COMPRESSION_THUMBNAIL,
    TAVRO_IMAGE_COMPRESSION_AUTO_THUMBNAIL,
    TAVRO_IMAGE_COMPRESSION_AUTO_BBENC,
} TavroImageCompress;

GType tavro_image_compress_get_type(void);
#define TAVRO_TYPE_IMAGE_COMPRESS (tavro_image_compress_get_type())

TavroMediaChannelParams *tavro_media_channel_params_new(void);
gboolean tavro_media_channel_params_qolz_enabled(TavroMediaChannelParams *params);
void tavro_media_channel_params_set_caches_hints(TavroMediaChannelParams *params, int ram_hint,
                                                 int display_channels_hint);
gboolean tavro_is_low_end_device(TavroMediaChannelParams *params);
gboolean tavro_media_channel_params_audio_use_gst(TavroMediaChannelParams *params);
guint tavro_media_channel_params_audio_data_type(TavroMediaChannelParams *params);
guint tavro_media_channel_params_video_data_type(TavroMediaChannelParams *params);
guint32 tavro_media_channel_params_get_mm_time(TavroMediaChannelParams *params);
void tavro_media_channel_params_set_mm_time(TavroMediaChannelParams *params, guint32 time);
void tavro_media_channel_params_set_stat(TavroMediaChannelParams *params, gpointer stat);
gpointer tavro_media_channel_params_get_stat(TavroMediaChannelParams *params);
void tavro_media_channel_params_set_feature_data(TavroMediaChannelParams *params, gpointer data);
gpointer tavro_media_channel_params_get_feature_data(TavroMediaChannelParams *params);
void tavro_media_channel_params_set_window_handle(TavroMediaChannelParams *params, TavroSession *session,
                                                  gpointer handle);
gpointer tavro_media_channel_params_get_window_handle(TavroMediaChannelParams *params);
void tavro_media_channel_params_set_display_mode_locked(TavroMediaChannelParams *params, gboolean locked);
/* Applies a display-setting row, then the overrides of the custom
 * configuration table (key text to value text; may be NULL). */
void tavro_media_channel_params_display_setting(TavroMediaChannelParams *params, guint gpu_type,
                                                GHashTable *config_table, const cJSON *settings, int run);

G_END_DECLS
