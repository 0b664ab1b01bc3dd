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
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    restart(data, size);
    if (!read_header()) {
        return false;
    }
    estimate_quality_once();
    cal_yuv_type();
    cinfo_.out_color_space = JCS_EXT_BGRA;
    out_width_ = static_cast<int>(cinfo_.image_width);
    out_height_ = static_cast<int>(cinfo_.image_height);
    *width = out_width_;
    *height = out_height_;
    return true;
}

bool JpegDecoder_v1::begin_decode_act_type_v1(const uint8_t *data, size_t size, int *width, int *height,
                                              J_COLOR_SPACE jpeg_space, J_COLOR_SPACE out_space)
{
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    restart(data, size);
    if (!read_header()) {
        return false;
    }
    cinfo_.jpeg_color_space = jpeg_space;
    cinfo_.out_color_space = out_space;
    out_width_ = static_cast<int>(cinfo_.image_width);
    out_height_ = static_cast<int>(cinfo_.image_height);
    *width = out_width_;
    *height = out_height_;
    return true;
}

} // namespace bbdec
