/*
 * Hides a version 1 or version 2 decoder behind an opaque handle for plain-function callers.
 * Creation chooses the class from the encoder version and initialises it; later calls go through
 * the common base class, so they need not know the version. Functions that take a handle accept
 * null and then do nothing or return null, false or 0.
 */
#include "bbdec-wapper.h"

#include <memory>

#include "bbdec-log.h"
#include "bbdecoder-v1.h"
#include "bbdecoder-v2.h"

struct BBDecHandle {
    std::unique_ptr<bbdec::BBDecoder> decoder;
};

BBDecHandle *BB_decoder_create(int d_format, int e_format, int display_channel_id, uint32_t width, uint32_t height,
                               uint32_t enc_version, uint32_t cache_len)
{
    // The handle stays in a unique_ptr until the end, so an exception while the decoder is built
    // or initialised frees both.
    auto handle = std::make_unique<BBDecHandle>();
    // The limit is inclusive and tested on the raw encoder version, not the negotiated one:
    // 2001000 selects version 1, 2001001 selects version 2.
    if (enc_version <= BBDEC_V1_MAX_ENC_VERSION) {
        handle->decoder = std::make_unique<bbdec::BBDecoder_v1>();
        // This init overload takes no formats, so d_format and e_format have no effect for version
        // 1.
        handle->decoder->init(display_channel_id, width, height, enc_version, cache_len);
    } else {
        handle->decoder = std::make_unique<bbdec::BBDecoder_v2>();
        handle->decoder->init(d_format, e_format, display_channel_id, width, height, enc_version, cache_len);
    }
    return handle.release();
}

void BB_decoder_destroy(BBDecHandle *handle)
{
    if (handle == nullptr) {
        BBDEC_LOG_STATUS("destory a NULL BBDecoder.");
        return;
    }
    delete handle;
}

void BB_decoder_set_statistics(BBDecHandle *handle, BBDecStatistics *stats)
{
    if (handle != nullptr) {
        handle->decoder->set_statistics(stats);
    }
}

uint8_t *BB_decoder_begin_decode(BBDecHandle *handle, const uint8_t *data, uint32_t size)
{
    return handle != nullptr ? handle->decoder->begin_decode(data, size) : nullptr;
}

bool BB_decoder_get_decode_data(BBDecHandle *handle, uint8_t *destination, int32_t size, BBImgRect *rect,
                                int to_screen)
{
    if (handle == nullptr) {
        return false;
    }
    if (to_screen != 0) {
        return handle->decoder->get_decode_data_to_screenbuff(destination, size, rect);
    }
    return handle->decoder->get_decode_data(destination, size, rect);
}

int BB_decoder_get_image_format(BBDecHandle *handle)
{
    return handle != nullptr ? handle->decoder->image_format() : 0;
}

uint32_t BB_decoder_get_version(void)
{
    return BBDEC_VERSION;
}

uint8_t BB_decoder_get_rk_work(BBDecHandle *handle)
{
    return handle != nullptr ? handle->decoder->rk_work() : 0;
}

int BB_decoder_get_align_width(BBDecHandle *handle)
{
    return handle != nullptr ? handle->decoder->bbdec_get_align_width() : 0;
}

int BB_decoder_get_align_high(BBDecHandle *handle)
{
    return handle != nullptr ? handle->decoder->bbdec_get_align_high() : 0;
}

int BB_decoder_get_render_rect(BBDecHandle *handle, BBImgRect *rect)
{
    return handle != nullptr ? handle->decoder->bbdec_get_render_rect(rect) : 0;
}

// The pointer is borrowed: the handle keeps ownership, and BB_decoder_destroy ends its validity.
bbdec::BBDecoder *BB_decoder_object(BBDecHandle *handle)
{
    return handle != nullptr ? handle->decoder.get() : nullptr;
}
