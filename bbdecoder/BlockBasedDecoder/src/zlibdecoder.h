/* zlib entropy layer (version-1 streams below negotiated version 2001000). */
#pragma once

#include <zlib.h>

#include "entropydecoder.h"

namespace bbdec {

class ZlibDecoder : public EntropyDecoder {
public:
    ZlibDecoder();
    ~ZlibDecoder() override;
    size_t decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity) override;

private:
    z_stream stream_{};
    bool stream_ready_ = false;
};

} // namespace bbdec
