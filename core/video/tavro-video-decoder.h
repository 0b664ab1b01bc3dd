/* Base type of every video decoder, and the two frame records that travel in
 * and out of decoders. The base type itself is a pass-through decoder: it
 * queues compressed frames and hands them out unchanged, for front ends that
 * decode video themselves.
 *
 * Threads: frames are queued on the display channel's worker and pulled on
 * the front end's thread through a thread-safe queue; "new-sample" is
 * emitted on the thread that made the frame available (the queueing thread
 * for the pass-through decoder). */
#pragma once

#include <glib-object.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef struct TavroStreamFrame TavroStreamFrame;
struct TavroStreamFrame {
    uint8_t *data;
    uint32_t size;
    void *owner;
    void (*release)(TavroStreamFrame *frame);
    uint32_t time;
};

typedef struct TavroDecodedFrame TavroDecodedFrame;
struct TavroDecodedFrame {
    int32_t width;
    int32_t height;
    int32_t stride[3];
    int64_t offset[3];
    int64_t size;
    uint32_t format;
    uint8_t *data;
    void *owner;
    void (*release)(TavroDecodedFrame *frame);
};

enum {
    TAVRO_FRAME_FORMAT_UNKNOWN = 0,
    TAVRO_FRAME_FORMAT_NV12 = 1,
    TAVRO_FRAME_FORMAT_I420 = 2,
    TAVRO_FRAME_FORMAT_Y444 = 3,
    TAVRO_FRAME_FORMAT_PASSTHROUGH = 4,
    TAVRO_FRAME_FORMAT_FMP4 = 5,
    TAVRO_FRAME_FORMAT_RGBA = 6,
};

/* Codec types of the display channel's stream messages. */
enum {
    TAVRO_VIDEO_CODEC_TYPE_MJPEG = 1,
    TAVRO_VIDEO_CODEC_TYPE_VP8 = 2,
    TAVRO_VIDEO_CODEC_TYPE_H264 = 3,
    TAVRO_VIDEO_CODEC_TYPE_VP9 = 4,
    TAVRO_VIDEO_CODEC_TYPE_H265 = 5,
    TAVRO_VIDEO_CODEC_TYPE_ENUM_END = 7,
};

#define TAVRO_TYPE_VIDEO_DECODER (tavro_video_decoder_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroVideoDecoder, tavro_video_decoder, TAVRO, VIDEO_DECODER, GObject)

struct _TavroVideoDecoderClass {
    GObjectClass parent_class;

    void (*new_sample)(TavroVideoDecoder *decoder);
    int (*queue_frame)(TavroVideoDecoder *decoder, TavroStreamFrame *frame);
    int (*get_decoding_queue_length)(TavroVideoDecoder *decoder);
    void (*mark)(TavroVideoDecoder *decoder, int state);
    TavroDecodedFrame *(*handle_stream_data)(TavroVideoDecoder *decoder);
};

TavroVideoDecoder *tavro_video_decoder_new(int codec_type, int width, int height);
void tavro_video_decoder_mark(TavroVideoDecoder *decoder, int state);
/* Ownership of the frame passes; 1 accepted or consumed, 0 refused (then
 * already released). */
int tavro_video_decoder_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame);
TavroDecodedFrame *tavro_video_decoder_handle_stream_data(TavroVideoDecoder *decoder);
int tavro_video_decoder_get_decoding_queue_length(TavroVideoDecoder *decoder);

/* Frames that may wait in a decoder for the front end or the pipeline;
 * beyond them the newest frame is dropped with a warning. */
#define TAVRO_VIDEO_DECODER_MAX_QUEUED 300

/* The pass-through implementations (usable by subclasses). */
int tavro_video_decoder_get_decoding_queue_length_func(TavroVideoDecoder *decoder);
TavroDecodedFrame *tavro_video_decoder_handle_stream_data_func(TavroVideoDecoder *decoder);

G_END_DECLS
