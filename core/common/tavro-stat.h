/* Display statistics of one connection: images and stream frames received,
 * decoded and rendered, the rates the host was asked for, slow messages,
 * stuck-input detection and click-to-render latency. Every field is guarded
 * by the block's lock. */
#pragma once

#include <glib.h>

#include "tavro-feature-data.h"

G_BEGIN_DECLS

typedef struct {
    gint32 time_recv_pic_stuck;
    gint32 duration_recv_pic_alert;
    gint32 count_recv_pic_alert;
    gint32 time_decode_pic_stuck;
    gint32 duration_decode_pic_alert;
    gint32 count_decode_pic_alert;
    gint32 duration_decode_stream_alert;
    gint32 fps_decode_diff_input_alert;
} TavroStatStuckParams;

enum { TAVRO_STAT_REPORT_SIZE = 13 };

typedef struct _TavroStat TavroStat;
struct _TavroStat {
    gint64 count[6]; /* images received, decoded, rendered; stream frames received, decoded, rendered */
    gint64 count_reported[6];
    gint64 slow_bytes;
    gint64 slow_ms;
    gint64 slow_bytes_reported;
    gint64 slow_ms_reported;
    gint32 image_fps;
    gint32 stream_fps;
    gint64 last_report;
    int latency_detection;
    gint64 click_time;
    gint64 image_receive_time;
    gint64 image_decode_time;
    gint64 render_time;
    int click_x;
    int click_y;
    guint64 window_bytes;
    int window_count;
    gint64 window_ms;
    gint64 window_start;
    TavroStatStuckParams stuck;
    int stuck_count;
    gint64 stuck_start;
    int stuck_longest;
    gint32 stuck_report[7];
    GMutex lock;
    /* Clock in monotonic microseconds; g_get_monotonic_time unless a test
     * sets another. */
    gint64 (*now)(void);
    gint ref_count;
};

/* The block is shared by the connection's context and the media parameters
 * that the channels record through: each holder keeps a reference, so a
 * recording channel never meets a freed block whatever order they go in. */
TavroStat *tavro_stat_new(void);
TavroStat *tavro_stat_ref(TavroStat *stat);
void tavro_stat_unref(TavroStat *stat);
void tavro_stat_record_image_receive(TavroStat *stat, TavroFeatureData *feature, gint64 size, gint64 recv_ms);
void tavro_stat_record_image_decode(TavroStat *stat);
void tavro_stat_record_image_render(TavroStat *stat);
void tavro_stat_record_image_adjust(TavroStat *stat, int fps);
void tavro_stat_record_stream_receive(TavroStat *stat, gint64 size, gint64 recv_ms);
void tavro_stat_record_stream_decode(TavroStat *stat);
void tavro_stat_record_stream_render(TavroStat *stat);
void tavro_stat_record_stream_adjust(TavroStat *stat, int fps);
void tavro_stat_record_click(TavroStat *stat, int x, int y);
void tavro_stat_latency_detection(TavroStat *stat, int on);
void tavro_stat_set_stuck_params(TavroStat *stat, const TavroStatStuckParams *params);
/* The 13-value rate report (g_free it), or NULL. */
gint32 *tavro_stat_handle_stuck_info(TavroStat *stat, TavroFpsFeatureData *fps_feature_data);

G_END_DECLS
