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
    const std::vector<uint8_t> &builtin = jpeg_builtin_header(layout);
    if (builtin.size() != header_.size() || !same_but_size(builtin.data())) {
        header_changed();
    }
    header_ = builtin;
}

void JpegDecoder_v2::copy_header(const uint8_t *header)
{
    if (header == nullptr) {
        return;
    }
    if (!same_but_size(header)) {
        header_changed();
    }
    memcpy(header_.data(), header, header_.size());
}

bool JpegDecoder_v2::same_but_size(const uint8_t *header) const
{
    /* the frame size is patched for every block: only the rest tells a new
     * header */
    const size_t size = header_.size();
    const size_t at = height_offset_ + 4 <= size ? height_offset_ : size;
    const size_t after = at + 4 <= size ? at + 4 : size;
    return memcmp(header_.data(), header, at) == 0 && memcmp(header_.data() + after, header + after, size - after) == 0;
}

void JpegDecoder_v2::header_changed()
{
    split_ = false;
    tables_loaded_ = false;
}

void JpegDecoder_v2::split_header()
{
    split_ = true;
    tables_.clear();
    frame_.clear();
    const uint8_t *h = header_.data();
    const size_t size = header_.size();
    if (size < 4 || h[0] != 0xFF || h[1] != 0xD8) {
        return;
    }
    tables_.assign(h, h + 2);
    frame_.assign(h, h + 2);
    bool frame_seen = false;
    size_t pos = 2;
    while (pos + 4 <= size && h[pos] == 0xFF) {
        const uint8_t marker = h[pos + 1];
        const size_t end = pos + 2 + (static_cast<size_t>(h[pos + 2]) << 8 | h[pos + 3]);
        if (end < pos + 4 || end > size) {
            break;
        }
        if (marker == 0xDB || marker == 0xC4) { /* quantisation and Huffman tables */
            tables_.insert(tables_.end(), h + pos, h + end);
        } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDD) {
            frame_.insert(frame_.end(), h + pos, h + end); /* application, comment, restart interval */
        } else if ((marker == 0xC0 || marker == 0xC1) && !frame_seen && pos + 5 == height_offset_ && end >= pos + 9) {
            frame_seen = true; /* the patched size is this frame header's */
            frame_height_offset_ = frame_.size() + 5;
            frame_.insert(frame_.end(), h + pos, h + end);
        } else if (marker == 0xDA && frame_seen && end == size) {
            frame_.insert(frame_.end(), h + pos, h + end); /* the scan header ends the header */
            tables_.push_back(0xFF);
            tables_.push_back(0xD9);
            return;
        } else {
            break;
        }
        pos = end;
    }
    tables_.clear();
    frame_.clear();
}

bool JpegDecoder_v2::read_block_header(int width, int height)
{
    const uint8_t size[4] = {static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width)};
    memcpy(header_.data() + height_offset_, size, sizeof size);
    if (!split_) {
        split_header();
    }
    if (!frame_.empty() && !tables_loaded_) {
        restart(tables_.data(), tables_.size());
        tables_loaded_ = read_tables();
        if (!tables_loaded_) {
            frame_.clear(); /* read whole until the header changes */
        }
    }
    if (!tables_loaded_) {
        restart(header_.data(), header_.size());
        return read_header();
    }
    memcpy(frame_.data() + frame_height_offset_, size, sizeof size);
    restart(frame_.data(), frame_.size());
    return read_header();
}

bool JpegDecoder_v2::begin_decode_with_header(const uint8_t *data, size_t size, int width, int height)
{
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    if (header_.size() < height_offset_ + 4) {
        restart(header_.data(), header_.size());
        return false;
    }
    if (!read_block_header(width, height)) {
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
    tables_loaded_ = false; /* a complete image brings tables of its own */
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
