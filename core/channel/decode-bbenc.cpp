/*
 * Drives one BB_decoder handle on behalf of a surface. Creation turns both image types into pixel
 * formats, makes the handle and attaches the function table shared by the wrappers; a picture is
 * then fed in with begin_decode and fetched with get_decode_data. A null decoder is accepted
 * wherever one is taken: the call does nothing, or returns -1 or 0. The statistics hooks give
 * callers an opaque TavroDecodeStats that is really a BBDecStatistics, so the same block can be
 * attached to a decoder and read from outside.
 */
#include "decode-bbenc.h"

#include <glib.h>

#include "tavro-log.h"

#define STATUS_LOG(...) tavro_compression_log_status(G_LOG_LEVEL_INFO, TAVRO_STRLOC, G_STRFUNC, __VA_ARGS__)

static const BBEncDecoderOps kOps = {
    bbenc_decoder_begin_decode,
    bbenc_decoder_get_decode_data,
    bbenc_decoder_get_rk_work,
};

// Types 1 and 4 both become RGB32. An unknown type is logged and gives BBDEC_IMG_FORMAT_COUNT, not
// a negative error, and bbenc_decoder_new passes that value on to BB_decoder_create.
int get_image_format_from_image_type(int image_type)
{
    switch (image_type) {
    case 1: return BBDEC_IMG_RGB32;
    case 2: return BBDEC_IMG_RGB16;
    case 3: return BBDEC_IMG_RGB24;
    case 4: return BBDEC_IMG_RGB32;
    case 5: return BBDEC_IMG_MONO8;
    default:
        STATUS_LOG("unknown image type[%d]", image_type);
        return BBDEC_IMG_FORMAT_COUNT;
    }
}

BBEncDecoder *bbenc_decoder_new(int decoded_image_type, int encoder_image_type, int display_channel_id,
                                uint32_t width, uint32_t height, uint32_t encoder_version, uint32_t cache_length)
{
    STATUS_LOG("bbdecoder create! width[%d] height[%d] DC_ID[%d] DImgType[%d] EImgType[%d]", width, height,
               display_channel_id, decoded_image_type, encoder_image_type);
    auto *decoder = g_new0(BBEncDecoder, 1);
    decoder->ops = &kOps;
    int d_format = get_image_format_from_image_type(decoded_image_type);
    int e_format = get_image_format_from_image_type(encoder_image_type);
    // The handle is not tested here, so a wrapper is returned even if it is null; begin_decode
    // then does nothing and get_decode_data returns -1.
    decoder->handle = BB_decoder_create(d_format, e_format, display_channel_id, width, height, encoder_version,
                                        cache_length);
    decoder->display_channel_id = display_channel_id;
    return decoder;
}

void bbenc_decoder_destroy(BBEncDecoder *decoder)
{
    if (decoder == NULL)
        return;
    STATUS_LOG("bbenc decoder id[%d] destroy!", decoder->display_channel_id);
    BB_decoder_destroy(decoder->handle);
    g_free(decoder);
}

void bbenc_decoder_set_statistics(BBEncDecoder *decoder, BBDecStatistics *statistics)
{
    if (decoder == NULL)
        return;
    BB_decoder_set_statistics(decoder->handle, statistics);
}

void bbenc_decoder_begin_decode(BBEncDecoder *decoder, const uint8_t *data, uint32_t size)
{
    if (decoder == NULL || decoder->handle == NULL)
        return;
    BB_decoder_begin_decode(decoder->handle, data, size);
}

int bbenc_decoder_get_decode_data(BBEncDecoder *decoder, uint8_t *destination, int32_t capacity, BBImgRect *rect,
                                  int to_screen, int *image_format)
{
    if (decoder == NULL || decoder->handle == NULL)
        return -1;
    // The format is stored before the copy, so it is set even when the copy fails; it stays
    // untouched when there is no decoder or handle.
    if (image_format)
        *image_format = BB_decoder_get_image_format(decoder->handle);
    // A non-zero result from the decoder means success and is turned round here: callers get 0 for
    // success and -1 for failure.
    return BB_decoder_get_decode_data(decoder->handle, destination, capacity, rect, to_screen) ? 0 : -1;
}

uint8_t bbenc_decoder_get_rk_work(BBEncDecoder *decoder)
{
    if (decoder == NULL)
        return 0;
    return BB_decoder_get_rk_work(decoder->handle);
}

uint32_t bbenc_decoder_get_version(void)
{
    return BB_decoder_get_version();
}

namespace {

TavroDecodeStats *decode_stats_create(void)
{
    return reinterpret_cast<TavroDecodeStats *>(g_new0(BBDecStatistics, 1));
}

void decode_stats_destroy(TavroDecodeStats *stats)
{
    g_free(bbenc_decode_stats(stats));
}

void decode_stats_read(const TavroDecodeStats *stats, guint64 *slow, guint64 *counted, guint64 *total_ms)
{
    // Relaxed loads keep each counter whole while another thread updates it, but the three values
    // need not belong to the same moment.
    auto *s = reinterpret_cast<const BBDecStatistics *>(stats);
    *slow = __atomic_load_n(&s->slow_pictures, __ATOMIC_RELAXED);
    *counted = __atomic_load_n(&s->counted_pictures, __ATOMIC_RELAXED);
    *total_ms = static_cast<guint64>(__atomic_load_n(&s->total_ms, __ATOMIC_RELAXED));
}

const TavroDecodeStatsHooks kDecodeStatsHooks = {decode_stats_create, decode_stats_destroy, decode_stats_read};

} // namespace

const TavroDecodeStatsHooks *bbenc_decode_stats_hooks(void)
{
    return &kDecodeStatsHooks;
}

BBDecStatistics *bbenc_decode_stats(TavroDecodeStats *stats)
{
    return reinterpret_cast<BBDecStatistics *>(stats);
}
