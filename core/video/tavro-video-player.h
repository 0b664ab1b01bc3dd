/* Stands between a stream's producer and the video decoders: picks the
 * decoder class from the output format, replaces the decoder when a stream
 * with other values starts, and serialises replacement against frame
 * retrieval.
 *
 * Threads: start, stop, reset and queue_frame run on the display channel's
 * worker; handle_stream_data and get_decoding_length on the front end's
 * thread; the decoder and the window handle are guarded by the player's
 * lock. "new-sample" (and the "first-frame-decoded" notification before
 * the first one) is emitted on the thread on which the decoder emits its
 * own "new-sample": the worker for the pass-through decoder, a GStreamer
 * streaming thread for a decoding one. */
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
