/* Usage block of one connection: running counters and frame-rate extremes
 * that the display, video, audio and network paths update, and the hourly
 * deltas taken from them.
 *
 * Threads: the counters are bumped by the channel workers, decode threads
 * and the client's display code, and read by the reporter's thread through
 * tavro_feature_data_take_deltas. One rule per field:
 * - every running counter and extreme is atomic (std::atomic: "++" and
 *   plain assignment are atomic operations);
 * - every "_reported" field belongs to the thread that takes the deltas;
 * - the mode-switch record is guarded by its own lock;
 * - decode is made once, on first use, by a compare-and-swap; what is
 *   in it belongs to the block decoder (read through its hooks).
 * The blocks are zero-filled with g_new0: all-zero bytes are a valid zero
 * for these lock-free atomics. */
#pragma once

#include <glib.h>
#include <stdint.h>

#include <atomic>

G_BEGIN_DECLS

/* The block decoder's statistics, opaque here: the layer that links the
 * decoder installs the hooks that make, free and read them (the display
 * channel core does when its class is set up). */
typedef struct _TavroDecodeStats TavroDecodeStats;
typedef struct {
    TavroDecodeStats *(*create)(void); /* a zeroed block */
    void (*destroy)(TavroDecodeStats *stats);
    /* slow pictures, counted pictures and their total decode time */
    void (*read)(const TavroDecodeStats *stats, guint64 *slow, guint64 *counted, guint64 *total_ms);
} TavroDecodeStatsHooks;

/* hooks stay the caller's and live for the process. Installed once, before
 * the first block makes its statistics; any thread. */
void tavro_feature_data_set_decode_hooks(const TavroDecodeStatsHooks *hooks);

typedef struct {
    std::atomic<guint8> reset_request;
    /* (maximum, minimum) pairs: image receive, decode, render; stream
     * receive, decode, render */
    std::atomic<guint16> range[6][2];
} TavroFpsFeatureData;

typedef struct {
    std::atomic<guint8> reset_request;
    std::atomic<guint64> delay_max[5]; /* main, playback, inputs, display, data */
} TavroDelayFeatureData;

/* Every field guarded by lock (each display channel's worker records). */
typedef struct {
    GMutex lock;
    GQueue *times; /* of gint64 milliseconds, stored as pointers */
    guint8 window_count;
    guint16 abnormal;
    guint16 abnormal_reported;
    guint16 all;
    guint16 all_reported;
} TavroModeSwitchFeatureData;

typedef struct {
    std::atomic<guint64> delay_alerts;
    guint64 delay_alerts_reported;
    std::atomic<guint64> loss_alerts;
    guint64 loss_alerts_reported;
} TavroNetFeatureData;

typedef struct _TavroFeatureData TavroFeatureData;
struct _TavroFeatureData {
    /* made on first use by tavro_feature_data_get_decode_stats; NULL until
     * then, and when no hooks are installed */
    TavroDecodeStats *decode;                  /* atomic */
    const TavroDecodeStatsHooks *decode_hooks; /* atomic, set before decode */
    guint64 decode_slow_reported;
    guint64 decode_count_reported;
    guint64 decode_ms_reported;
    std::atomic<gint64> image_fps_adjust;
    gint64 image_fps_adjust_reported;
    std::atomic<gint64> stuck_input;
    gint64 stuck_input_reported;
    std::atomic<gint64> record_abnormal;
    gint64 record_abnormal_reported;
    std::atomic<gint64> stream_fps_adjust;
    gint64 stream_fps_adjust_reported;
    TavroFpsFeatureData *fps;
    TavroDelayFeatureData *delay;
    TavroModeSwitchFeatureData *mode_switch;
    std::atomic<gint64> resolution_switch;
    gint64 resolution_switch_reported;
    TavroNetFeatureData *net;
    gint ref_count;
};

typedef struct {
    gint64 report_time;
    guint8 zero;
    guint8 hour;
    guint64 dec_abnorm_time;
    guint64 dec_pic_time;
    guint64 dec_total_frame;
    guint64 dec_total_time;
    gint64 dec_fps_adjust;
    gint64 dec_stuck_input;
    gint64 rec_abnorm_time;
    gint64 str_fps_adjust;
    guint16 fps[6][2];
    guint64 delay[5];
    gint16 mode_abnorm_switch_times;
    gint16 mode_switch_times;
    gint64 switch_resolution_times;
    guint64 net_delay_times;
    guint64 net_lossrate_times;
} TavroFeatureDeltas;

/* Shared like the display statistics: the context's reporter and the media
 * parameters the channels record through each hold a reference. */
TavroFeatureData *tavro_feature_data_new(void);
TavroFeatureData *tavro_feature_data_ref(TavroFeatureData *block);
void tavro_feature_data_unref(TavroFeatureData *block);
TavroFeatureDeltas *tavro_feature_data_take_deltas(TavroFeatureData *block);
/* The block's decoder statistics, made with the installed hooks on the first
 * call; NULL without hooks. Any thread: concurrent first calls get the same
 * statistics. */
TavroDecodeStats *tavro_feature_data_get_decode_stats(TavroFeatureData *block);

void tavro_fps_feature_data_reset_if_requested(TavroFpsFeatureData *fps);
/* index 0..5 as in TavroFpsFeatureData.range */
void tavro_fps_feature_data_update_range(TavroFpsFeatureData *fps, int index, guint16 value);
/* Counts one switch between image and stream mode at now_ms. */
void tavro_mode_switch_feature_data_record(TavroModeSwitchFeatureData *data, gint64 now_ms);

G_END_DECLS
