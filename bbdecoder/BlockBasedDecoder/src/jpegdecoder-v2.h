/* JPEG decoder of the version-2 block decoder: scan data of one block
 * combined with a stored header whose frame size is patched, and complete
 * images for fuzzy blocks. */
#pragma once

#include <vector>

#include "jpegdecoder.h"

namespace bbdec {

class JpegDecoder_v2 : public JpegDecoder {
public:
    JpegDecoder_v2(int d_format, int e_format, int number = -1);
    ~JpegDecoder_v2() override;

    int number() const { return number_; }
    size_t header_size() const { return header_.size(); }

    /* colour header of a chroma layout (RGB32 decoders only) */
    void get_jpeg_header(int layout);
    /* copies header_size() bytes of a stream's header record */
    void copy_header(const uint8_t *header);
    /* header patched to width x height, then the block's scan data */
    bool begin_decode_with_header(const uint8_t *data, size_t size, int width, int height);
    /* complete image of a fuzzy block's residual */
    bool begin_decode_fuzzy_res(const uint8_t *data, size_t size, int *width, int *height);

private:
    int d_format_;
    int e_format_;
    int number_;
    std::vector<uint8_t> header_;
    size_t height_offset_;
};

} // namespace bbdec
