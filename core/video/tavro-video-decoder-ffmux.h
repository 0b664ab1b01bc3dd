/* Video decoder for front ends that decode H.264 themselves: it does not
 * decode but wraps each queued access unit into a fragment of a fragmented
 * MP4 stream (FFmpeg's MP4 muxer writing into memory) and hands the bytes
 * out as frames of format 5. The first chunk after a start also carries the
 * MP4 header, so the chunks, fed in order, make one valid MP4 stream.
 *
 * Threads: queue_frame, mark and the last unref run on the stream's
 * producer thread (the display channel worker), one call at a time; the
 * muxer and its writer run inside them. handle_stream_data and the length
 * query run on the consumer thread and never wait. The chunk queue, with its
 * own lock, is the only state both threads touch. "new-sample" is emitted
 * on the producer thread. */
#pragma once

#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_VIDEO_DECODER_FFMUX (tavro_video_decoder_ffmux_get_type())
G_DECLARE_FINAL_TYPE(TavroVideoDecoderFfmux, tavro_video_decoder_ffmux, TAVRO, VIDEO_DECODER_FFMUX,
                     TavroVideoDecoder)

TavroVideoDecoder *tavro_video_decoder_ffmux_new(int codec_type, int width, int height);
int tavro_video_decoder_ffmux_get_decoding_queue_length(TavroVideoDecoder *decoder);
TavroDecodedFrame *tavro_video_decoder_ffmux_handle_stream_data(TavroVideoDecoder *decoder);

/* Monotonic time in microseconds; the default is g_get_monotonic_time.
 * Tests set their own clock before the first frame. */
typedef gint64 (*TavroMonotonicClock)(gpointer data);
void tavro_video_decoder_ffmux_set_clock(TavroVideoDecoder *decoder, TavroMonotonicClock clock, gpointer data);

G_END_DECLS
