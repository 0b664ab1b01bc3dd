/*
 * Wraps H.264 frames into fragmented MP4 without decoding them. Marking the decoder with state 1
 * creates a muxer, and any other state destroys it. The first frame holding both parameter sets
 * makes write_header start the stream; from then on ffmux_queue_frame writes and flushes each
 * frame, write_buffer gathers the output in current, and the finished chunk goes into the chunks
 * queue. The "new-sample" signal then tells listeners to fetch it through handle_stream_data,
 * which passes the chunk's ownership to the returned frame.
 */
#include "tavro-video-decoder-ffmux.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "tavro-h264-scan.h"

namespace {

constexpr int kIoBufferSize = 32767;
// The limit is tested with "greater than" before a frame is muxed, so a frame arriving at length
// 1000 is still taken and the queue can reach 1001.
constexpr guint kMaxChunks = 1000;

// One frame's worth of MP4 bytes. It has a single owner at a time: first current, then the queue,
// then the TavroDecodedFrame handed out.
struct Chunk {
    uint8_t *data;
    int size;
};

void free_chunk(gpointer data)
{
    auto *chunk = static_cast<Chunk *>(data);
    if (chunk == NULL)
        return;
    g_free(chunk->data);
    g_free(chunk);
}

gint64 default_clock(gpointer)
{
    // Microseconds; ffmux_queue_frame divides differences by 1000, so a replacement clock must use
    // the same unit.
    return g_get_monotonic_time();
}

void release_stream_frame(TavroStreamFrame *frame)
{
    if (frame && frame->release)
        frame->release(frame);
}

} // namespace

struct _TavroVideoDecoderFfmux {
    TavroVideoDecoder parent_instance;

    AVFormatContext *muxer;
    AVIOContext *io;
    AVStream *stream;
    AVPacket *packet;
    GAsyncQueue *chunks; /* of Chunk */
    Chunk *current;
    // Clock value at the previous frame; 0 means no frame has been written since the header.
    gint64 last_time;
    // Timestamp of the previous packet in stream time-base units, from which the next one is
    // computed.
    int64_t last_timestamp;
    // 1 until write_header succeeds; while set, frames without both an SPS and a PPS are dropped.
    int header_pending;
    TavroMonotonicClock clock;
    gpointer clock_data;
};

G_DEFINE_TYPE(TavroVideoDecoderFfmux, tavro_video_decoder_ffmux, TAVRO_TYPE_VIDEO_DECODER)

namespace {

/* The muxer's writer: collects everything written during one queue_frame
 * into the current chunk. */
int write_buffer(void *opaque, uint8_t *bytes, int length)
{
    auto *self = static_cast<TavroVideoDecoderFfmux *>(opaque);
    g_return_val_if_fail(self != NULL, 0);
    if (length <= 0)
        return length;
    // The first write for a chunk allocates it; later ones append. Header bytes land here too, so
    // the first chunk carries the MP4 header ahead of its first fragment.
    if (self->current == NULL) {
        auto *chunk = g_new0(Chunk, 1);
        chunk->data = static_cast<uint8_t *>(g_try_malloc(static_cast<gsize>(length)));
        if (chunk->data == NULL) {
            g_warning("[DISPLAY][FFMUX] malloc frame->buffer failed!!!");
            g_free(chunk);
            return length;
        }
        memcpy(chunk->data, bytes, static_cast<size_t>(length));
        chunk->size = length;
        self->current = chunk;
        return length;
    }
    // Chunk sizes are ints, so the sum is checked by subtraction, which cannot overflow.
    if (length > G_MAXINT - self->current->size) {
        g_warning("[DISPLAY][FFMUX] realloc frame->buffer failed!!!");
        return length;
    }
    // The result goes into a separate pointer because a failed realloc leaves the old buffer valid
    // and still owned by current.
    auto *grown = static_cast<uint8_t *>(
        g_try_realloc(self->current->data, static_cast<gsize>(self->current->size) + static_cast<gsize>(length)));
    if (grown == NULL) {
        g_warning("[DISPLAY][FFMUX] realloc frame->buffer failed!!!");
        return length;
    }
    memcpy(grown + self->current->size, bytes, static_cast<size_t>(length));
    self->current->data = grown;
    self->current->size += length;
    return length;
}

void destroy_muxer(TavroVideoDecoderFfmux *self)
{
    g_info("[DISPLAY][FFMUX] destroy ffmpeg muxer");
    if (self->muxer) {
        // The I/O context is owned by this object and freed separately below, so it is detached
        // from the muxer first.
        self->muxer->pb = NULL;
        avformat_free_context(self->muxer);
        self->muxer = NULL;
    }
    if (self->io) {
        // The buffer is freed through the context because libavformat may have replaced the one
        // originally passed in, and avio_context_free does not free it.
        av_freep(&self->io->buffer);
        avio_context_free(&self->io);
    }
    self->stream = NULL;
    av_packet_free(&self->packet);
    free_chunk(self->current);
    self->current = NULL;
    // Chunks not yet fetched are thrown away, under one lock so that no consumer pops in between.
    // Frames already handed out own their chunks and are not affected.
    g_async_queue_lock(self->chunks);
    while (gpointer chunk = g_async_queue_try_pop_unlocked(self->chunks))
        free_chunk(chunk);
    g_async_queue_unlock(self->chunks);
    self->header_pending = 1;
}

void create_muxer(TavroVideoDecoderFfmux *self)
{
    g_warning("[DISPLAY][FFMUX] create ffmpeg muxer");
    AVFormatContext *muxer = NULL;
    if (avformat_alloc_output_context2(&muxer, NULL, "mp4", NULL) < 0 || muxer == NULL) {
        g_warning("[DISPLAY][FFMUX] alloc output context failed!");
        return;
    }
    AVStream *stream = avformat_new_stream(muxer, NULL);
    if (stream == NULL) {
        g_warning("[DISPLAY][FFMUX] alloc output context failed!");
        avformat_free_context(muxer);
        return;
    }
    int width = 0, height = 0;
    g_object_get(self, "width", &width, "height", &height, NULL);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = width;
    stream->codecpar->height = height;
    stream->codecpar->sample_aspect_ratio = AVRational{1, 1};
    // The fields are set only once everything has succeeded; after a failure muxer stays NULL and
    // ffmux_queue_frame drops frames.
    self->muxer = muxer;
    self->stream = stream;
    self->header_pending = 1;
}

/* Starts the MP4 stream with the parameter sets of a key frame; false
 * (logged) when the header could not be written. */
bool write_header(TavroVideoDecoderFfmux *self, const uint8_t *data, const TavroH264ParameterSets &sets)
{
    // Both spans include their start codes, so the extradata is Annex B, SPS first: spans of 20
    // and 8 bytes give 28, plus zeroed padding that is not counted in extradata_size.
    size_t extradata_size = sets.sps.length + sets.pps.length;
    auto *extradata = static_cast<uint8_t *>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == NULL)
        return false;
    memcpy(extradata, data + sets.sps.offset, sets.sps.length);
    memcpy(extradata + sets.sps.length, data + sets.pps.offset, sets.pps.length);
    AVCodecParameters *par = self->stream->codecpar;
    av_freep(&par->extradata);
    // The stream's parameters own the extradata from here, and it is freed with the muxer.
    par->extradata = extradata;
    par->extradata_size = static_cast<int>(extradata_size);
    par->codec_tag = 0;

    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    if (buffer == NULL)
        return false;
    self->io = avio_alloc_context(buffer, kIoBufferSize, 1, self, NULL, write_buffer, NULL);
    if (self->io == NULL) {
        // No context took the buffer, so it is freed here; on later failures the caller's
        // destroy_muxer frees it along with the context.
        av_free(buffer);
        return false;
    }
    self->muxer->pb = self->io;
    self->muxer->flags = AVFMT_FLAG_CUSTOM_IO;
    self->packet = av_packet_alloc();
    AVDictionary *options = NULL;
    // The writer has no seek callback, so the output must be strictly sequential: empty_moov puts
    // the header out up front with no samples, and default_base_moof makes offsets relative to
    // each fragment.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "brand", "mp42", 0);
    int result = self->packet ? avformat_write_header(self->muxer, &options) : AVERROR(ENOMEM);
    av_dict_free(&options);
    if (result < 0) {
        g_warning("[DISPLAY][FFMUX] write header failed!");
        return false;
    }
    self->header_pending = 0;
    self->last_time = 0;
    self->last_timestamp = 0;
    return true;
}

// Takes over the frame: each path releases it and returns 1, dropped frames included.
int ffmux_queue_frame(TavroVideoDecoder *decoder, TavroStreamFrame *frame)
{
    auto *self = TAVRO_VIDEO_DECODER_FFMUX(decoder);
    if (frame->size == 0) {
        g_warning("[DISPLAY][FFMUX] got an empty frame buffer!");
        release_stream_frame(frame);
        return 1;
    }
    if (g_async_queue_length(self->chunks) > static_cast<gint>(kMaxChunks)) {
        g_warning("[DISPLAY][FFMUX] drop video data while decoder queue length > 1000!");
        release_stream_frame(frame);
        return 1;
    }
    if (self->muxer == NULL) {
        release_stream_frame(frame);
        return 1;
    }
    if (self->header_pending) {
        // The scan counts a unit only when another start code follows, so an SPS and PPS followed
        // by a slice pass, while a frame ending with its PPS does not.
        TavroH264ParameterSets sets = tavro_h264_find_parameter_sets(frame->data, frame->size);
        if (!sets.has_sps || !sets.has_pps || frame->size <= 4) {
            g_warning("[DISPLAY][FFMUX]cannot get sps pps or is noidr, so wait for mux");
            release_stream_frame(frame);
            return 1;
        }
        if (!write_header(self, frame->data, sets)) {
            /* start over: the next key frame tries again */
            destroy_muxer(self);
            create_muxer(self);
            release_stream_frame(frame);
            return 1;
        }
    }

    gint64 now = self->clock(self->clock_data);
    int64_t step = 0;
    if (self->last_time == 0) {
        self->last_time = now;
    } else {
        // The step is in milliseconds: 33,400 us gives 33, and 400 us gives 0, raised to 1 so
        // timestamps keep increasing. From 201 up, as after a 3 s pause, it becomes 40, so a stall
        // does not leave a gap in the stream.
        step = (now - self->last_time) / 1000;
        if (step <= 0)
            step = 1;
        else if (step >= 201)
            step = 40;
    }
    // Ticks per millisecond, read after the header because the muxer may change the time base
    // while writing it. With a denominator of 90000 a tick is 90, and a 33 ms step advances the
    // timestamp by 2970.
    int64_t tick = self->stream->time_base.den / 1000;
    AVPacket *packet = self->packet;
    packet->stream_index = 0;
    // The packet only borrows the frame's bytes, so the frame must not be released until the write
    // and flush are done.
    packet->data = frame->data;
    packet->size = static_cast<int>(frame->size);
    packet->duration = tick;
    packet->pts = packet->dts = self->last_timestamp + step * tick;
    if (av_write_frame(self->muxer, packet) < 0)
        g_warning("[DISPLAY][FFMUX] av write frame failed!");
    // A NULL packet makes the muxer flush its fragment now; otherwise samples would wait for the
    // next key frame and this frame would yield no chunk.
    av_write_frame(self->muxer, NULL);

    if (self->current != NULL) {
        g_async_queue_push(self->chunks, self->current);
        self->current = NULL;
    }
    // Emitted after the push, so a handler can fetch the chunk from within the signal.
    g_signal_emit_by_name(self, "new-sample");
    self->last_time = now;
    // Must be read before the unref below, which resets the packet's timestamps.
    self->last_timestamp = packet->pts;
    av_packet_unref(packet);
    release_stream_frame(frame);
    return 1;
}

void ffmux_mark(TavroVideoDecoder *decoder, int state)
{
    auto *self = TAVRO_VIDEO_DECODER_FFMUX(decoder);
    g_info("[DISPLAY][FFMUX] ffmux mark:%d", state);
    // Repeating state 1 keeps the running muxer and its timeline; leaving it also discards the
    // queued chunks.
    if (state == 1 && self->muxer == NULL)
        create_muxer(self);
    else if (state != 1 && self->muxer != NULL)
        destroy_muxer(self);
}

void release_chunk_frame(TavroDecodedFrame *frame)
{
    free_chunk(frame->owner);
    g_free(frame);
}

} // namespace

int tavro_video_decoder_ffmux_get_decoding_queue_length(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_FFMUX(decoder), 0);
    int n = g_async_queue_length(TAVRO_VIDEO_DECODER_FFMUX(decoder)->chunks);
    // GAsyncQueue reports a negative length while threads wait on it, hence the clamp.
    return n > 0 ? n : 0;
}

TavroDecodedFrame *tavro_video_decoder_ffmux_handle_stream_data(TavroVideoDecoder *decoder)
{
    g_return_val_if_fail(TAVRO_IS_VIDEO_DECODER_FFMUX(decoder), NULL);
    auto *self = TAVRO_VIDEO_DECODER_FFMUX(decoder);
    // Does not block: an empty queue gives NULL.
    auto *chunk = static_cast<Chunk *>(g_async_queue_try_pop(self->chunks));
    if (chunk == NULL)
        return NULL;
    int width = 0, height = 0;
    g_object_get(self, "width", &width, "height", &height, NULL);
    auto *frame = g_new0(TavroDecodedFrame, 1);
    frame->width = width;
    frame->height = height;
    frame->format = TAVRO_FRAME_FORMAT_FMP4;
    frame->data = chunk->data;
    frame->size = chunk->size;
    // data points into the chunk without a copy, so it stays valid until release, which frees
    // chunk and frame together.
    frame->owner = chunk;
    frame->release = release_chunk_frame;
    return frame;
}

void tavro_video_decoder_ffmux_set_clock(TavroVideoDecoder *decoder, TavroMonotonicClock clock, gpointer data)
{
    g_return_if_fail(TAVRO_IS_VIDEO_DECODER_FFMUX(decoder));
    auto *self = TAVRO_VIDEO_DECODER_FFMUX(decoder);
    // A NULL clock restores the default one, which ignores its data.
    self->clock = clock ? clock : default_clock;
    self->clock_data = data;
}

TavroVideoDecoder *tavro_video_decoder_ffmux_new(int codec_type, int width, int height)
{
    return TAVRO_VIDEO_DECODER(g_object_new(TAVRO_TYPE_VIDEO_DECODER_FFMUX, "codec-type", codec_type, "width",
                                            width, "height", height, NULL));
}

static void tavro_video_decoder_ffmux_finalize(GObject *object)
{
    g_info("[DISPLAY][FFMUX] ffmux  finalize");
    auto *self = TAVRO_VIDEO_DECODER_FFMUX(object);
    // Must run before the queue is unreferenced, since it drains that queue.
    destroy_muxer(self);
    g_async_queue_unref(self->chunks);
    G_OBJECT_CLASS(tavro_video_decoder_ffmux_parent_class)->finalize(object);
}

static void tavro_video_decoder_ffmux_init(TavroVideoDecoderFfmux *self)
{
    self->chunks = g_async_queue_new_full(free_chunk);
    self->clock = default_clock;
    // No muxer is made here, so frames queued before a mark with state 1 are dropped.
    self->header_pending = 1;
}

static void tavro_video_decoder_ffmux_class_init(TavroVideoDecoderFfmuxClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tavro_video_decoder_ffmux_finalize;
    TavroVideoDecoderClass *decoder_class = TAVRO_VIDEO_DECODER_CLASS(klass);
    decoder_class->queue_frame = ffmux_queue_frame;
    decoder_class->get_decoding_queue_length = tavro_video_decoder_ffmux_get_decoding_queue_length;
    decoder_class->mark = ffmux_mark;
    decoder_class->handle_stream_data = tavro_video_decoder_ffmux_handle_stream_data;
}
