/*
 * Compresses pixel blocks with libjpeg into JPEGs with a fixed header layout, and decodes such
 * JPEGs back to pixels. The encoder brings its input into a colour space libjpeg can compress
 * from, writes to memory, and passes the finished bytes through check_layout before returning
 * them. Both directions turn libjpeg errors into exceptions through throw_error and destroy the
 * libjpeg object before the exception leaves.
 */
#include "jpeg-encoder.h"

#include <stdlib.h>

#include <stdexcept>

namespace tavro::testenc {

namespace {
// libjpeg requires error_exit not to return, and its default handler ends the process; throwing
// lets the catch blocks below clean up and carries the message to the caller.
[[noreturn]] void throw_error(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    throw std::runtime_error(text);
}

void check_layout(const std::vector<uint8_t> &jpeg, int layout)
{
    /* markers at the offsets the decoder's stored headers use */
    static const size_t kColor[] = {20, 89, 158, 177, 210, 393, 426, 609};
    static const size_t kGrey[] = {20, 89, 102, 135, 318};
    const size_t *offsets = layout == 0 ? kGrey : kColor;
    const size_t count = layout == 0 ? 5 : 8;
    for (size_t i = 0; i < count; i++) {
        // Tests just the 0xFF that opens each marker, not the marker's type; the size test keeps
        // both marker bytes inside the buffer.
        if (jpeg.size() <= offsets[i] + 1 || jpeg[offsets[i]] != 0xFF) {
            throw std::runtime_error("jpeg_encode: unexpected header layout");
        }
    }
}
} // namespace

int jpeg_space_bpp(J_COLOR_SPACE space)
{
    switch (space) {
    case JCS_GRAYSCALE: return 1;
    case JCS_RGB565: return 2;
    case JCS_EXT_BGRA:
    case JCS_EXT_RGBA:
    case JCS_EXT_BGRX:
    case JCS_EXT_RGBX: return 4;
    default: return 3;
    }
}

std::vector<uint8_t> jpeg_encode(const uint8_t *pixels, int w, int h, size_t stride, J_COLOR_SPACE space,
                                 int layout)
{
    static const uint8_t kSampling[] = {0x11, 0x11, 0x12, 0x21, 0x22, 0x41, 0x42};
    std::vector<uint8_t> rgb;
    if (space == JCS_RGB565) {
        rgb.resize(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const uint16_t v = static_cast<uint16_t>(pixels[y * stride + 2 * x] | pixels[y * stride + 2 * x + 1] << 8);
                uint8_t *o = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
                // The low bits are filled with zeros, so 0xFFFF widens to 248, 252, 248 and not to
                // 255.
                o[0] = static_cast<uint8_t>((v >> 11) << 3);
                o[1] = static_cast<uint8_t>(((v >> 5) & 0x3F) << 2);
                o[2] = static_cast<uint8_t>((v & 0x1F) << 3);
            }
        }
        pixels = rgb.data();
        stride = static_cast<size_t>(w) * 3;
        space = JCS_RGB;
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = throw_error;
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    std::vector<uint8_t> result;
    try {
        jpeg_mem_dest(&cinfo, &out, &out_size);
        cinfo.image_width = static_cast<JDIMENSION>(w);
        cinfo.image_height = static_cast<JDIMENSION>(h);
        cinfo.in_color_space = space;
        cinfo.input_components = jpeg_space_bpp(space);
        // The defaults depend on in_color_space, so the input fields must be set first.
        jpeg_set_defaults(&cinfo);
        if (layout == 0) {
            jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
        } else {
            // jpeg_set_colorspace resets the sampling factors, so component 0 is set after it; the
            // chroma components stay at 1x1. Layout 3 is 0x21: 2 horizontal, 1 vertical, which
            // halves the chroma width but not its height.
            jpeg_set_colorspace(&cinfo, JCS_YCbCr);
            cinfo.comp_info[0].h_samp_factor = kSampling[layout] >> 4;
            cinfo.comp_info[0].v_samp_factor = kSampling[layout] & 0x0F;
        }
        jpeg_set_quality(&cinfo, 75, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = const_cast<uint8_t *>(pixels + cinfo.next_scanline * stride);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        // out and out_size are final after this call. The buffer comes from malloc and is freed
        // here by hand, since jpeg_destroy_compress leaves it alone.
        jpeg_finish_compress(&cinfo);
        result.assign(out, out + out_size);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        free(out);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
    free(out);
    check_layout(result, layout);
    return result;
}

std::vector<uint8_t> jpeg_decode(const std::vector<uint8_t> &jpeg, J_COLOR_SPACE out_space, J_COLOR_SPACE jpeg_space)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = throw_error;
    jpeg_create_decompress(&cinfo);
    std::vector<uint8_t> out;
    try {
        jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
        if (jpeg_space != JCS_UNKNOWN) {
            // jpeg_read_header stores its own guess, so the override has to come after it and
            // before jpeg_start_decompress.
            cinfo.jpeg_color_space = jpeg_space;
        }
        cinfo.out_color_space = out_space;
        jpeg_start_decompress(&cinfo);
        // output_width and output_height are set by jpeg_start_decompress.
        const size_t row = static_cast<size_t>(cinfo.output_width) * jpeg_space_bpp(out_space);
        out.resize(row * cinfo.output_height);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW r = out.data() + cinfo.output_scanline * row;
            jpeg_read_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_decompress(&cinfo);
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    return out;
}

} // namespace tavro::testenc
