/* Video decoder that decodes remote-desktop streams with GStreamer: a
 * "playbin" pipeline fed through an application source; decoded pictures
 * are pulled from an application sink and handed out as TavroDecodedFrame
 * records (I420, NV12, Y444). Without client drawing a GL sink renders them
 * instead. It also answers, for the whole process, which codecs GStreamer
 * can decode here.
 *
 * Threads:
 * - queue_frame, mark, tavro_video_decoder_gst_set_win_handle and the last
 *   unref run on the stream's producer thread (the display channel worker or
 *   the relay), one call at a time; they alone create and tear down the
 *   pipeline.
 * - handle_stream_data and the length query run on the consumer thread (the
 *   thread that delivers frames to the front end); they never wait.
 * - "new-sample" is emitted on a GStreamer streaming thread. A handler that
 *   pulls at once may find nothing yet; the next signal brings the frame.
 * - Pipeline errors are recorded on the streaming thread that reports them;
 *   the failed pipeline is torn down on the producer thread by the next
 *   queue_frame or mark, so teardown never races frame queueing.
 * - The decoder's lock guards the pending records (at most 100: a stream
 *   whose pictures never come out loses its oldest ones), the sample
 *   count, the trimming flag, the ready record, the source, the sink, the
 *   mark state, the start timestamp and the error record; it is never held
 *   while the pipeline changes state. At most 300 frames wait in the source;
 *   further frames are released at once until the pipeline takes them.
 * - The pipeline is stopped on the thread that disposes the decoder. When
 *   the last reference goes inside a frame announcement (on a streaming
 *   thread, where the pipeline cannot be stopped), a GStreamer worker thread
 *   stops it, and the queued frames are released there shortly after.
 * - tavro_video_decoder_gst_support_codec may be called from any thread. */
#pragma once

#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_VIDEO_DECODER_GST (tavro_video_decoder_gst_get_type())
G_DECLARE_FINAL_TYPE(TavroVideoDecoderGst, tavro_video_decoder_gst, TAVRO, VIDEO_DECODER_GST, TavroVideoDecoder)

/* Codec types 1 to 5; any other gives NULL. */
TavroVideoDecoder *tavro_video_decoder_gst_new(int codec_type, int width, int height);
/* 1 when an installed decoder here can take the codec, else 0. VP9 and
 * H.265 count only with a hardware decoder. */
int tavro_video_decoder_gst_support_codec(int codec_type);
void tavro_video_decoder_gst_set_win_handle(TavroVideoDecoder *decoder, gpointer handle);
/* Newly allocated; the caller frees it. */
char *tavro_gst_version_string(void);
/* Sets the rank of one element factory; "hard" means every vaapi decoder. */
void tavro_video_decoder_gst_update_rank(const char *name, int rank);

int tavro_video_decoder_gst_get_decoding_length(TavroVideoDecoder *decoder);
TavroDecodedFrame *tavro_video_decoder_gst_handle_stream_data(TavroVideoDecoder *decoder);

G_END_DECLS
