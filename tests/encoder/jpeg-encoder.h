/* JPEG blocks for the test encoder, made by libjpeg-turbo's compressor with
 * the settings of the block stream (quality 75, standard tables, JFIF), and
 * decoded back for the reference pictures. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include <vector>

namespace tavro::testenc {

/* Header length (start of image through start of scan) of the stream's JPEGs. */
constexpr size_t kJpegColorHeader = 623;
constexpr size_t kJpegGreyHeader = 328;

/* Compresses w x h pixels (row stride in bytes) given in colour space space
 * (RGB565 input is widened to RGB first); layout 0 is grey, 1..6 the chroma
 * layouts. Checks that the header has the stream's layout. */
std::vector<uint8_t> jpeg_encode(const uint8_t *pixels, int w, int h, size_t stride, J_COLOR_SPACE space,
                                 int layout);

/* Decodes a complete JPEG into rows of w pixels in out_space (jpeg_space:
 * the stream's colour space, JCS_UNKNOWN for the library's choice). */
std::vector<uint8_t> jpeg_decode(const std::vector<uint8_t> &jpeg, J_COLOR_SPACE out_space,
                                 J_COLOR_SPACE jpeg_space = JCS_UNKNOWN);

/* bytes per pixel of a libjpeg colour space */
int jpeg_space_bpp(J_COLOR_SPACE space);

} // namespace tavro::testenc
