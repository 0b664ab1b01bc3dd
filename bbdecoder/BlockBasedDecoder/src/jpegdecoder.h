/* JPEG blocks over libjpeg(-turbo).
 *
 * The library's fatal errors never leave the decoder: its error exit jumps
 * back into the decoding call, which fails; the next decoding starts with an
 * abort, so the object stays usable. Every decoding checks the image size
 * against its destination before any scanline is written. */
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include <vector>

namespace bbdec {

/* Chroma layouts, by the sampling of the luminance component. */
constexpr int kJpegYuvTypeMin = 1;
constexpr int kJpegYuvTypeMax = 6;
constexpr int kJpegYuvTypeDefault = 3;
constexpr int kJpegYuvTypeOther = 7;

constexpr size_t kJpegColorHeaderSize = 623;
constexpr size_t kJpegColorHeightOffset = 163;
constexpr size_t kJpegGreyHeaderSize = 328;
constexpr size_t kJpegGreyHeightOffset = 94;

/* The built-in headers (start of image through start of scan, no scan data):
 * layouts 1 to 6 in colour, or the grey header for layout 0. Empty if the
 * library cannot produce them. */
const std::vector<uint8_t> &jpeg_builtin_header(int layout);

/* Quality estimate of a luminance quantisation table in natural order. */
int jpeg_quality_estimate(const uint16_t *table);

class JpegDecoder {
public:
    JpegDecoder();
    virtual ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    /* Reads a complete image's header (version 1 reads here; the base does
     * nothing). */
    virtual bool begin_decode(const uint8_t *data, size_t size, int *width, int *height);
    /* Decodes the image whose header was read: at most max_rows rows of at
     * most row_stride bytes; false (nothing written) when the image does not
     * fit, or on a library error (rows already written stay). Running out of
     * input is not an error: the missing rows are not produced. */
    virtual bool decode(uint8_t *destination, size_t row_stride, uint32_t max_rows);

    int quality() const { return quality_; }
    int yuv_type() const { return jpeg_yuv_type_; }
    int out_width() const { return out_width_; }
    int out_height() const { return out_height_; }

protected:
    /* abort the previous decoding and point the source at the bytes */
    void restart(const uint8_t *data, size_t size);
    void set_source(const uint8_t *data, size_t size);
    /* Decodes the image whose header was read into rows of row_stride
     * bytes, which it fits; false when the decoding does not start. The
     * library's fatal errors jump out of it into decode(). The base reads
     * the library's scanlines. */
    virtual bool read_image(uint8_t *destination, size_t row_stride);
    /* jpeg_read_header behind the error guard */
    bool read_header();
    /* the same for a tables-only stream: its tables stay loaded for the
     * images that follow without them */
    bool read_tables();
    /* a complete image: refuses (logs) null or empty data, restarts and
     * reads the header; the image's size goes to width and height */
    bool open_image(const uint8_t *data, size_t size, int *width, int *height);
    void estimate_quality_once();
    void cal_yuv_type();

    struct ErrorManager {
        jpeg_error_mgr pub;
        jmp_buf jump;
    };

    jpeg_decompress_struct cinfo_;
    ErrorManager err_;
    jpeg_source_mgr src_;
    int out_width_ = 0;
    int out_height_ = 0;
    bool header_read_ = false; /* a header awaits decode */
    int quality_ = -1;
    int jpeg_yuv_type_ = kJpegYuvTypeDefault;
};

} // namespace bbdec
