/* JPEG decoder of the version-1 block decoder: complete small images. */
#pragma once

#include "jpegdecoder.h"

namespace bbdec {

class JpegDecoder_v1 : public JpegDecoder {
public:
    JpegDecoder_v1();
    ~JpegDecoder_v1() override;

    /* header of a complete image, output BGRA */
    bool begin_decode(const uint8_t *data, size_t size, int *width, int *height) override;
    /* the same with the stream's and the output colour space given */
    bool begin_decode_act_type_v1(const uint8_t *data, size_t size, int *width, int *height,
                                  J_COLOR_SPACE jpeg_space, J_COLOR_SPACE out_space);
};

} // namespace bbdec
