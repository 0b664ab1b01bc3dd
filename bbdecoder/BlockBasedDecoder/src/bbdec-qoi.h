/* QOI images of the block stream: the published format with 3 or 4 channels
 * and the decoder's own 2-byte (RGB565) and 1-byte (MONO8) variants, all with
 * the same 14-byte header and 8 bytes of padding at the end. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bbdec {

struct QoiDesc {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t colorspace = 0;
};

/* Variant kinds: 1 MONO8, 2 RGB565, 3 and 4 the published format. */
enum QoiKind { QOI_KIND_MONO8 = 1, QOI_KIND_RGB565 = 2, QOI_KIND_RGB = 3, QOI_KIND_RGBA = 4 };

constexpr size_t kQoiHeaderSize = 14;
constexpr size_t kQoiPadding = 8;

/* The kind for a decoder's bytes per pixel (4, 3, 2, 1). */
int qoi_kind_for_bpp(int bpp);

/* Reads the header and stores the output size in *out_size; with a null
 * destination it stops there and returns null (a size query). Otherwise it
 * decodes into destination, which must hold *out_size bytes, and returns it.
 * A rejected header or a kind that does not fit returns null and leaves the
 * destination untouched. */
uint8_t *bbdec_qoi_decode(const uint8_t *data, size_t size, QoiDesc *desc, int kind, uint8_t *destination,
                          size_t *out_size);

uint8_t *qoi_decode(const uint8_t *data, size_t size, QoiDesc *desc, int channels, uint8_t *destination,
                    size_t *out_size);
uint8_t *qoi_decode_rgb565(const uint8_t *data, size_t size, QoiDesc *desc, uint8_t *destination,
                           size_t *out_size);
uint8_t *qoi_decode_mono8(const uint8_t *data, size_t size, QoiDesc *desc, uint8_t *destination,
                          size_t *out_size);

} // namespace bbdec
