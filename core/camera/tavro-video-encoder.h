/* The camera encoder of a camera port: a GStreamer pipeline reads the camera
 * through Video4Linux2, limits its frame rate, encodes it to JPEG or H.264
 * (or passes the camera's JPEG through) and hands every frame to the port
 * channel, which sends it to the guest. Optionally a local program feeds the
 * frames instead through the camera's virtual-camera pipe.
 *
 * The pipeline is built from element factories: the camera path and the
 * capture caps are set as properties and parsed caps, never spliced into a
 * pipeline description; the description the pipeline stands for is logged.
 * The camera source factory is "v4l2src" unless tests replace it
 * (tavro_video_encoder_set_source_factory).
 *
 * Threads: create, destroy, the send switch and the setters are called by
 * the port channel's users (main channel worker or session loop), one at a
 * time. The create timer runs on the session loop; frames arrive on the
 * appsink's streaming thread and on the pipe server's thread; the destroy
 * completes on a GStreamer thread, which frees the encoder once the
 * pipeline has stopped and the timer is gone (the encoder is reference
 * counted between them). The send switch is atomic; the buffer hook is
 * guarded by the encoder's lock. */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TavroPortChannel TavroPortChannel;
typedef struct TavroVideoEncoder TavroVideoEncoder;

/* Called for every buffer leaving the source; 0 drops it. */
typedef int (*TavroEncoderBufferHook)(void *buffer, void *data);

TavroVideoEncoder *tavro_create_video_encoder(TavroPortChannel *channel, int codec_type, const char *device,
                                              const char *format, int vid, int pid);
void tavro_destroy_video_encoder(TavroVideoEncoder *encoder);
void tavro_video_encoder_cancel_create_timer(TavroVideoEncoder *encoder);
void tavro_video_encoder_enable_send_frame(TavroVideoEncoder *encoder);
void tavro_video_encoder_disable_send_frame(TavroVideoEncoder *encoder);
int encoder_send_frame_is_enable(TavroVideoEncoder *encoder);
void tavro_video_encoder_detach_channel(TavroVideoEncoder *encoder);
void tavro_video_encoder_set_torch_mode(TavroVideoEncoder *encoder, int mode);
void tavro_encoder_set_max_bitrate(TavroVideoEncoder *encoder, int bytes_per_second);
void tavro_encoder_set_max_fps(TavroVideoEncoder *encoder, int fps);
void tavro_video_encoder_set_buffer_hook(TavroVideoEncoder *encoder, TavroEncoderBufferHook hook, void *data);
int initCameraPipeServer(TavroVideoEncoder *encoder, int vid, int pid);

/* The pipeline description the encoder logs (caller frees). */
char *tavro_video_encoder_get_pipeline_text(TavroVideoEncoder *encoder);
/* The virtual-camera pipe path of a camera (caller frees). */
char *tavro_video_encoder_pipe_name(int vid, int pid, int codec_type);
/* Replaces the camera source factory (tests: "videotestsrc"); NULL restores
 * "v4l2src". Set before encoders are created. */
void tavro_video_encoder_set_source_factory(const char *factory);
/* Called with every new pipeline before it starts (benchmarks: source
 * length, sink clock); NULL removes it. Set before encoders are created. */
typedef void (*TavroEncoderPipelineHook)(void *pipeline, void *data);
void tavro_video_encoder_set_pipeline_hook(TavroEncoderPipelineHook hook, void *data);
/* Overrides the directory of the virtual-camera pipes (tests); NULL
 * restores "/tmp". */
void tavro_video_encoder_set_pipe_dir(const char *dir);

/* Installs the camera operations of the port channels, once for the
 * process (the first session does it, before any port exists). */
void tavro_camera_install_port_ops(void);

#ifdef __cplusplus
}
#endif
