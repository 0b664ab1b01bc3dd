/* Video decoder of the classroom relay: a parsing pipeline that turns
 * queued H.264 data into an H.264 byte stream (one access unit a frame)
 * handed out undecoded, as TavroDecodedFrame records of format 0.
 *
 * Threads:
 * - queue_frame, mark and the last unref run on the producer thread, one
 *   call at a time; they alone create and tear down the pipeline.
 * - handle_stream_data and the length query run on the consumer thread;
 *   they never wait.
 * - "new-sample" is emitted on a GStreamer streaming thread.
 * - Pipeline errors are recorded on the thread that reports them; the
 *   producer tears the failed pipeline down before it next uses it.
 * - The decoder's lock guards the source, the sink, the error record and
 *   the teardown flag; it is never held while the pipeline changes state. */
#pragma once

#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_VIDEO_DECODER_GSTDEMUX (tavro_video_decoder_gstdemux_get_type())
G_DECLARE_FINAL_TYPE(TavroVideoDecoderGstdemux, tavro_video_decoder_gstdemux, TAVRO, VIDEO_DECODER_GSTDEMUX,
                     TavroVideoDecoder)

/* NULL when GStreamer cannot be initialised. */
TavroVideoDecoder *tavro_video_decoder_gstdemux_new(void);
int tavro_video_decoder_gstdemux_get_decoding_length(TavroVideoDecoder *decoder);
TavroDecodedFrame *tavro_video_decoder_gstdemux_handle_stream_data(TavroVideoDecoder *decoder);

G_END_DECLS
