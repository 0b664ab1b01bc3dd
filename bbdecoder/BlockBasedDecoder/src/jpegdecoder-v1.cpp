/*
 * Opens a complete JPEG through the base class, then chooses the colour space its pixels come out
 * in; a failed open returns before any colour setting.
 */
#include "jpegdecoder-v1.h"

#include "bbdec-log.h"

namespace bbdec {

JpegDecoder_v1::JpegDecoder_v1()
{
    BBDEC_LOG_STATUS("Jdecoder create!");
}

JpegDecoder_v1::~JpegDecoder_v1()
{
    BBDEC_LOG_STATUS("Jdecoder destroy!");
}

bool JpegDecoder_v1::begin_decode(const uint8_t *data, size_t size, int *width, int *height)
{
    if (!open_image(data, size, width, height)) {
        return false;
    }
    estimate_quality_once();
    cal_yuv_type();
    cinfo_.out_color_space = JCS_EXT_BGRA;
    return true;
}

bool JpegDecoder_v1::begin_decode_act_type_v1(const uint8_t *data, size_t size, int *width, int *height,
                                              J_COLOR_SPACE jpeg_space, J_COLOR_SPACE out_space)
{
    if (!open_image(data, size, width, height)) {
        return false;
    }
    // Reading the header makes libjpeg choose defaults for both spaces, so overrides must come
    // after it and before decompression starts.
    cinfo_.jpeg_color_space = jpeg_space;
    cinfo_.out_color_space = out_space;
    return true;
}

} // namespace bbdec
