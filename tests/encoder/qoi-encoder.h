/* QOI images as the block decoder reads them: the published format for 4
 * and 3 bytes per pixel, and the decoder's own 2-byte (RGB565 words) and
 * 1-byte (6-bit grey) variants. Pixels are the decoder's memory bytes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tavro::testenc {

/* Encodes width x height pixels of bpp bytes (rows packed). For bpp 1 only
 * the top 6 bits of each byte are kept (the variant decodes v * 4). */
std::vector<uint8_t> qoi_encode(const uint8_t *pixels, uint32_t width, uint32_t height, int bpp);

} // namespace tavro::testenc
