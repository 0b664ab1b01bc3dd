/* Keeps a camera's video within what the connection carries: for MJPEG it
 * drops frames when the stream is too fast or the transport backlog too
 * long; for H.264 it never drops, but at most once a second (sooner when a
 * backlog suddenly arises) it gives the encoder a new bitrate chosen from
 * the recent backlog trend. Bitrates are bytes a second; the encoder gets
 * them times 8.
 *
 * Threads: no lock. All calls for one controller come from the threads that
 * send its camera's frames and from the port channel's setters, one at a
 * time (the port channel serialises them). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroCaptureControl TavroCaptureControl;

/* What the controller does to its encoder; the production table drives a
 * TavroVideoEncoder (tavro-video-encoder.h). */
typedef struct TavroCaptureEncoderOps {
    void (*set_max_bitrate)(void *encoder, int bytes_per_second);
    void (*set_max_fps)(void *encoder, int fps);
    void (*pass_all_buffers)(void *encoder);
    /* Monotonic microseconds. */
    int64_t (*now_us)(void);
} TavroCaptureEncoderOps;

TavroCaptureControl *tavro_capture_control_new(void *encoder, int codec_type, int width, int height, int level);
TavroCaptureControl *tavro_capture_control_new_with_ops(const TavroCaptureEncoderOps *ops, void *encoder,
                                                        int codec_type, int width, int height, int level);
void tavro_capture_control_set_bitrate_max(TavroCaptureControl *control, int limit);
/* 1: drop the frame. */
int tavro_capture_control_update(TavroCaptureControl *control, int frame_size, size_t pending, int delay);
void tavro_capture_control_free(TavroCaptureControl *control);

/* Read-outs for the bitrate tests and logs. */
int tavro_capture_control_get_bitrate(const TavroCaptureControl *control);
int tavro_capture_control_get_upper_bound(const TavroCaptureControl *control);

#ifdef __cplusplus
}
#endif
