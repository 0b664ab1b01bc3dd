/*
 * Wraps libjpeg behind an object whose fatal errors come back as false, and builds the stored
 * headers that blocks are decoded with. A decoding goes through restart(), which aborts the
 * previous image and sets the source, then read_header(), then decode(), which checks the size and
 * hands over to the virtual read_image(). The flag header_read_ ties the last two steps together:
 * one header read allows one decode. Input comes from one memory buffer that is not refilled, so
 * short data suspends the library instead of failing it.
 */
#include "jpegdecoder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "bbdec-log.h"

namespace bbdec {

namespace {

// pub must stay the first member, since error_exit_jump casts the library's error pointer back to
// this struct. That function also serves JpegDecoder::ErrorManager, so both structs need the same
// layout.
struct JumpErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// The library expects this handler not to return. It jumps to the setjmp armed last, so each
// function that calls the library under this guard arms the buffer in its own frame first;
// destructors of frames in between do not run.
[[noreturn]] void error_exit_jump(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    BBDEC_LOG_WARNING("jpeg error: %s", text);
    longjmp(reinterpret_cast<JumpErrorManager *>(cinfo->err)->jump, 1);
}

/* Length of the header (through the start-of-scan segment) at the start of a
 * JPEG stream, 0 if there is none. */
size_t header_length(const uint8_t *data, size_t size)
{
    size_t pos = 2;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        return 0;
    }
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const uint8_t marker = data[pos + 1];
        // The big-endian length counts its own two bytes but not the marker's, so a segment of
        // length 67 moves pos by 69. A start-of-scan segment running past size gives 0.
        const size_t len = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        pos += 2 + len;
        if (marker == 0xDA) {
            return pos <= size ? pos : 0;
        }
    }
    return 0;
}

/* The library's own tables at quality 75, written for a 32 x 26 frame. */
std::vector<uint8_t> make_header(int layout)
{
    // High half is the horizontal factor, low half the vertical: layout 6 is 0x42, thus 4 x 2.
    // Entry 0 only fills the place of the grey layout.
    static const uint8_t kSampling[] = {0x11, 0x11, 0x12, 0x21, 0x22, 0x41, 0x42};
    jpeg_compress_struct cinfo;
    JumpErrorManager err;
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    std::vector<uint8_t> header;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit_jump;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(out);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = 32;
    cinfo.image_height = 26;
    cinfo.input_components = layout == 0 ? 1 : 3;
    cinfo.in_color_space = layout == 0 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    if (layout != 0) {
        cinfo.comp_info[0].h_samp_factor = kSampling[layout] >> 4;
        cinfo.comp_info[0].v_samp_factor = kSampling[layout] & 0x0F;
    }
    jpeg_start_compress(&cinfo, TRUE);
    uint8_t row[32 * 3] = {};
    JSAMPROW rows[1] = {row};
    // The library refuses to finish before all rows are written. Their content is irrelevant, as
    // only the bytes before the scan data are kept.
    while (cinfo.next_scanline < cinfo.image_height) {
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const size_t len = header_length(out, out_size);
    // The fixed height offsets in the header file rely on these exact sizes, so a header of
    // another length is dropped and the result stays empty.
    const size_t want = layout == 0 ? kJpegGreyHeaderSize : kJpegColorHeaderSize;
    if (len == want) {
        header.assign(out, out + len);
    } else {
        BBDEC_LOG_ERROR("built-in jpeg header of layout %d has %d bytes", layout, static_cast<int>(len));
    }
    free(out);
    return header;
}

void src_noop(j_decompress_ptr) {}

// FALSE makes the library suspend: the call in progress returns early, and its caller sees a short
// result instead of a jump.
boolean src_fill(j_decompress_ptr)
{
    return FALSE; /* no more data */
}

void src_skip(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *src = cinfo->src;
    // A skip is taken only when it leaves at least one byte, which keeps the unsigned
    // bytes_in_buffer from wrapping; otherwise the position stays.
    if (count > 0 && static_cast<size_t>(count) < src->bytes_in_buffer) {
        src->next_input_byte += count;
        src->bytes_in_buffer -= static_cast<size_t>(count);
    }
}

/* Table K.1 of the JPEG standard, natural order. */
constexpr uint16_t kStdLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};

} // namespace

// The headers are built once, on the first call from whichever thread, and the reference stays
// valid until the program's static data is destroyed. Index 0 is the grey header; a layout outside
// 0 to 6 gets layout 3.
const std::vector<uint8_t> &jpeg_builtin_header(int layout)
{
    static std::vector<uint8_t> headers[kJpegYuvTypeMax + 1];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int l = 0; l <= kJpegYuvTypeMax; l++) {
            headers[l] = make_header(l);
        }
    });
    return headers[layout >= 0 && layout <= kJpegYuvTypeMax ? layout : kJpegYuvTypeDefault];
}

// Turns each entry back into the library's scaling percentage and that into a quality, then
// averages. At index 0, q = 8 gives ceil(750 / 16) = 47 and adds 100 - 24 = 76; q = 32 gives 197
// and adds 5196 / 197 = 26. Skipped entries add nothing, yet the divisor stays 64.
int jpeg_quality_estimate(const uint16_t *table)
{
    int sum = 0;
    for (int i = 0; i < 64; i++) {
        const unsigned q = table[i];
        if (q == 0 || q > 32766) {
            continue;
        }
        const int s = static_cast<int>(ceilf((100.0f * q - 50.0f) / kStdLuminance[i]));
        if (s == 1) {
            sum += 1;
        } else if (s == 100) {
            sum += 100;
        } else if (s < 100) {
            sum += 100 - (s + 1) / 2;
        } else {
            sum += (5000 + s - 1) / s;
        }
    }
    return sum / 64;
}

JpegDecoder::JpegDecoder()
{
    memset(&cinfo_, 0, sizeof cinfo_);
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = error_exit_jump;
    // Creation clears the struct apart from the error manager and client data, so err is set
    // before it and src after it. Both point into this object, which therefore must not be copied
    // or moved.
    jpeg_create_decompress(&cinfo_);
    src_.init_source = src_noop;
    src_.fill_input_buffer = src_fill;
    src_.skip_input_data = src_skip;
    src_.resync_to_restart = jpeg_resync_to_restart;
    src_.term_source = src_noop;
    src_.next_input_byte = nullptr;
    src_.bytes_in_buffer = 0;
    cinfo_.src = &src_;
}

JpegDecoder::~JpegDecoder()
{
    jpeg_destroy_decompress(&cinfo_);
}

bool JpegDecoder::begin_decode(const uint8_t *, size_t, int *, int *)
{
    return false;
}

void JpegDecoder::set_source(const uint8_t *data, size_t size)
{
    src_.next_input_byte = data;
    src_.bytes_in_buffer = size;
}

void JpegDecoder::restart(const uint8_t *data, size_t size)
{
    // Without the abort, a header read after an unfinished image would fail on the library's state
    // check. Tables already loaded survive it, which lets later images omit them.
    jpeg_abort_decompress(&cinfo_);
    set_source(data, size);
    out_width_ = 0;
    out_height_ = 0;
    header_read_ = false;
}

bool JpegDecoder::read_header()
{
    // A jump buffer is valid only while the function that armed it is running, so the guard is
    // armed again in each entry point.
    if (setjmp(err_.jump)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    header_read_ = jpeg_read_header(&cinfo_, TRUE) == JPEG_HEADER_OK;
    return header_read_;
}

bool JpegDecoder::read_tables()
{
    header_read_ = false;
    if (setjmp(err_.jump)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    // FALSE permits a stream without an image. One that does contain an image gives another result
    // code and counts as failure here.
    return jpeg_read_header(&cinfo_, FALSE) == JPEG_HEADER_TABLES_ONLY;
}

// width and height must not be null; they are written only on success.
bool JpegDecoder::open_image(const uint8_t *data, size_t size, int *width, int *height)
{
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    restart(data, size);
    if (!read_header()) {
        return false;
    }
    out_width_ = static_cast<int>(cinfo_.image_width);
    out_height_ = static_cast<int>(cinfo_.image_height);
    *width = out_width_;
    *height = out_height_;
    return true;
}

void JpegDecoder::estimate_quality_once()
{
    // The first estimate is kept for the object's life, so later images with other tables do not
    // change it. -1 means not yet estimated.
    if (quality_ != -1 || cinfo_.quant_tbl_ptrs[0] == nullptr) {
        return;
    }
    uint16_t table[64];
    for (int i = 0; i < 64; i++) {
        table[i] = cinfo_.quant_tbl_ptrs[0]->quantval[i];
    }
    quality_ = jpeg_quality_estimate(table);
}

void JpegDecoder::cal_yuv_type()
{
    // Only a value of 0 asks for detection; the initial layout 3 counts as known. The two factors
    // become decimal digits, so 2 x 1 gives 21 and layout 3.
    if (jpeg_yuv_type_ != 0 || cinfo_.comp_info == nullptr) {
        return;
    }
    const int v = cinfo_.comp_info[0].h_samp_factor * 10 + cinfo_.comp_info[0].v_samp_factor;
    switch (v) {
    case 11: jpeg_yuv_type_ = 1; break;
    case 12: jpeg_yuv_type_ = 2; break;
    case 21: jpeg_yuv_type_ = 3; break;
    case 22: jpeg_yuv_type_ = 4; break;
    case 41: jpeg_yuv_type_ = 5; break;
    case 42: jpeg_yuv_type_ = 6; break;
    default:
        jpeg_yuv_type_ = kJpegYuvTypeOther;
        BBDEC_LOG_WARNING("unknow jpeg yuv type value[%d]!", v);
        break;
    }
}

bool JpegDecoder::decode(uint8_t *destination, size_t row_stride, uint32_t max_rows)
{
    if (destination == nullptr || !header_read_) {
        return false;
    }
    // Cleared before anything can fail, so a second decode() without a new header is refused.
    header_read_ = false;
    if (setjmp(err_.jump)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    // Computes the output size without starting the decoding, so a misfit is found before a row is
    // written.
    jpeg_calc_output_dimensions(&cinfo_);
    // RGB565 packs a pixel into 2 bytes, which the component count does not tell. For 4-byte
    // pixels, a 32-pixel row needs 128 bytes of row_stride.
    const size_t pixel_bytes = cinfo_.out_color_space == JCS_RGB565 ? 2 : cinfo_.out_color_components;
    const size_t row_bytes = static_cast<size_t>(cinfo_.output_width) * pixel_bytes;
    if (row_bytes > row_stride || cinfo_.output_height > max_rows) {
        BBDEC_LOG_WARNING("jpeg image %ux%u does not fit its destination", cinfo_.output_width,
                          cinfo_.output_height);
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    // Runs under the guard above: an error inside read_image() lands there, skipping destructors
    // of its locals.
    return read_image(destination, row_stride);
}

bool JpegDecoder::read_image(uint8_t *destination, size_t row_stride)
{
    if (!jpeg_start_decompress(&cinfo_)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    /* the rows left in one call, as many as the library can give at once
     * (one row per call makes it convert row by row) */
    while (cinfo_.output_scanline < cinfo_.output_height) {
        JSAMPROW rows[32];
        const JDIMENSION left = std::min<JDIMENSION>(cinfo_.output_height - cinfo_.output_scanline, 32);
        // The library may deliver fewer rows than asked for, so the pointers are rebuilt from
        // output_scanline on each pass.
        for (JDIMENSION r = 0; r < left; r++) {
            rows[r] = destination + (cinfo_.output_scanline + r) * row_stride;
        }
        if (jpeg_read_scanlines(&cinfo_, rows, left) == 0) {
            break; /* input ran out */
        }
    }
    // Missing rows or a finish that suspends leave the library in mid-image; the abort makes it
    // ready for the next header. The result is still true, as short input is not an error.
    if (cinfo_.output_scanline < cinfo_.output_height || !jpeg_finish_decompress(&cinfo_)) {
        jpeg_abort_decompress(&cinfo_);
    }
    return true;
}

} // namespace bbdec
