#include "jpegdecoder-v2.h"

#include <string.h>

#include "bbdec-log.h"
#include "bbdec-types.h"

namespace bbdec {

JpegDecoder_v2::JpegDecoder_v2(int d_format, int e_format, int number)
    : d_format_(d_format), e_format_(e_format), number_(number)
{
    const bool grey = d_format_ == BBDEC_IMG_MONO8;
    header_ = jpeg_builtin_header(grey ? 0 : kJpegYuvTypeDefault);
    height_offset_ = grey ? kJpegGreyHeightOffset : kJpegColorHeightOffset;
    BBDEC_LOG_STATUS("Jdec create!");
}

JpegDecoder_v2::~JpegDecoder_v2()
{
    BBDEC_LOG_STATUS("Jdec destroy!");
}

void JpegDecoder_v2::get_jpeg_header(int layout)
{
    if (d_format_ != BBDEC_IMG_RGB32) {
        return;
    }
    if (layout < kJpegYuvTypeMin || layout > kJpegYuvTypeMax) {
        BBDEC_LOG_STATUS("unknown jpeg_yuv_type[%d]!", layout);
        return;
    }
    jpeg_yuv_type_ = layout;
    header_ = jpeg_builtin_header(layout);
}

void JpegDecoder_v2::copy_header(const uint8_t *header)
{
    if (header != nullptr) {
        memcpy(header_.data(), header, header_.size());
    }
}

bool JpegDecoder_v2::begin_decode_with_header(const uint8_t *data, size_t size, int width, int height)
{
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    restart(header_.data(), header_.size());
    if (header_.size() < height_offset_ + 4) {
        return false;
    }
    header_[height_offset_] = static_cast<uint8_t>(height >> 8);
    header_[height_offset_ + 1] = static_cast<uint8_t>(height);
    header_[height_offset_ + 2] = static_cast<uint8_t>(width >> 8);
    header_[height_offset_ + 3] = static_cast<uint8_t>(width);
    if (!read_header()) {
        return false;
    }
    set_source(data, size);
    out_width_ = width;
    out_height_ = height;
    estimate_quality_once();
    switch (d_format_) {
    case BBDEC_IMG_RGB32:
        cinfo_.out_color_space = e_format_ == BBDEC_IMG_RGB24 ? JCS_EXT_RGBA : JCS_EXT_BGRA;
        break;
    case BBDEC_IMG_RGB24:
        cinfo_.out_color_space = e_format_ == BBDEC_IMG_RGB32 ? JCS_EXT_BGR : JCS_RGB;
        break;
    case BBDEC_IMG_RGB16:
        cinfo_.out_color_space = JCS_RGB565;
        break;
    case BBDEC_IMG_MONO8:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        return true;
    case BBDEC_IMG_YUV24:
        cinfo_.out_color_space = JCS_YCbCr;
        break;
    default:
        BBDEC_LOG_STATUS("undefined image format");
        break;
    }
    cal_yuv_type();
    return true;
}

bool JpegDecoder_v2::begin_decode_fuzzy_res(const uint8_t *data, size_t size, int *width, int *height)
{
    if (!open_image(data, size, width, height)) {
        return false;
    }
    struct Spaces {
        J_COLOR_SPACE jpeg;
        J_COLOR_SPACE out;
    };
    static const Spaces kSpaces[] = {
        {JCS_YCbCr, JCS_EXT_BGRA},        /* RGB32 */
        {JCS_YCbCr, JCS_EXT_BGR},         /* RGB24 */
        {JCS_UNKNOWN, JCS_UNKNOWN},       /* RGB16: not defined */
        {JCS_GRAYSCALE, JCS_GRAYSCALE},   /* MONO8 */
        {JCS_YCbCr, JCS_YCbCr},           /* YUV24 */
    };
    if (d_format_ < 0 || d_format_ >= BBDEC_IMG_FORMAT_COUNT || kSpaces[d_format_].jpeg == JCS_UNKNOWN) {
        BBDEC_LOG_STATUS("undefined image format");
        BBDEC_LOG_STATUS("undefined image format");
        return true;
    }
    cinfo_.jpeg_color_space = kSpaces[d_format_].jpeg;
    cinfo_.out_color_space = kSpaces[d_format_].out;
    return true;
}

} // namespace bbdec
