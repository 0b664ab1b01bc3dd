/* Camera transcoding encoder of the UVC camera filter: turns the camera
 * frames the filter collects (YUY2 or MJPEG) into H.264 frames. An encoder
 * thread "uvc_encoder_encoder_thread" builds the GStreamer pipeline and runs
 * its bus on a main loop of its own; a source thread "uvc_encoder_src_thread"
 * takes frames from the filter's save queue and pushes them into the
 * pipeline's appsrc; the appsink's new-sample step (a GStreamer streaming
 * thread) appends every encoded frame to the filter's send queue.
 *
 * Threads: create, start and destroy are called by the filter's owner, one
 * at a time; destroy stops and joins both threads (also when the encoder
 * thread has not made its main loop yet). The bitrate calls may come from
 * any thread while the encoder runs. The source thread waits on the save
 * queue's condition instead of polling it. */
#pragma once

#include <stdint.h>

struct uvc_queues;
struct uvc_encoder;

enum { UVC_ENCODE_YUV_TO_H264 = 2, UVC_ENCODE_MJPEG_TO_H264 = 3 };

uvc_encoder *uvc_encoder_create(int width, int height, int framerate, int format, uint32_t frame_size,
                                uvc_queues *queues);
void uvc_encoder_start_encoder(uvc_encoder *encoder);
int uvc_encoder_is_running(const uvc_encoder *encoder);
void uvc_encoder_destroy(uvc_encoder *encoder);
/* "bitrate" of the pipeline's openh264enc; 0 before the pipeline exists. */
int uvc_encoder_get_bitrate(uvc_encoder *encoder);
void uvc_encoder_set_bitrate(uvc_encoder *encoder, int bitrate);
/* Whether both threads are running (tests). */
bool uvc_encoder_threads_running(const uvc_encoder *encoder);
