/* Stands between a stream's producer and the video decoders: picks the
 * decoder class from the output format, replaces the decoder when a stream
 * with other values starts, and serialises replacement against frame
 * retrieval.
 *
 * Output format 5 hands out fragmented MP4, 4 the compressed frames
 * unchanged, and any other format pictures decoded with GStreamer.
 *
 * Threads:
 * - start, stop, reset, queue_frame and set_win_handle run on the stream's
 *   producer thread (the display channel worker or the relay), never two at
 *   once; queue_frame uses the decoder outside the lock, so start, reset and
 *   set_win_handle must not run concurrently with it.
 * - handle_stream_data and get_decoding_length run on the consumer thread
 *   (the one that delivers frames to the front end) and never wait for a
 *   decode; the lock keeps the decoder from being dropped while a frame is
 *   pulled from it.
 * - "new-sample" is emitted on the thread where the decoder announces a
 *   frame: the producer thread for pass-through, a GStreamer streaming
 *   thread for GStreamer decoders. Handlers must not call back into the
 *   player's start, reset or set_win_handle.
 * - Dropping a decoder (new stream values, reset, the last unref) stops its
 *   pipeline on the calling thread; when the last reference of the player
 *   goes inside a "new-sample" emission, a GStreamer worker thread does it. */
#pragma once

#include <glib-object.h>

#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_VIDEO_PLAYER (tavro_video_player_get_type())
G_DECLARE_FINAL_TYPE(TavroVideoPlayer, tavro_video_player, TAVRO, VIDEO_PLAYER, GObject)

TavroVideoPlayer *tavro_video_player_new(int output_format, gboolean cloudphone);
int tavro_video_player_support_codec(TavroVideoPlayer *self, int codec_type);
int tavro_video_decoder_type_support_codec(int codec_type, int output_format);
int tavro_video_player_start(TavroVideoPlayer *self, int codec_type, int width, int height, int option);
void tavro_video_player_stop(TavroVideoPlayer *self);
void tavro_video_player_reset(TavroVideoPlayer *self);
int tavro_video_player_queue_frame(TavroVideoPlayer *self, TavroStreamFrame *frame);
TavroDecodedFrame *tavro_video_player_handle_stream_data(TavroVideoPlayer *self);
int tavro_video_player_get_decoding_length(TavroVideoPlayer *self);
void tavro_video_player_set_win_handle(TavroVideoPlayer *self, gpointer handle);

G_END_DECLS
