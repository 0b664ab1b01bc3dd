/* zstd entropy layer with the shared dictionary (version 2, and version 1 at
 * negotiated version 2001000). */
#pragma once

#include <zstd.h>

#include "entropydecoder.h"

namespace bbdec {

class ZstdDecoder : public EntropyDecoder {
public:
    ZstdDecoder();
    ~ZstdDecoder() override;
    size_t decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity) override;

private:
    int level_ = 5;
    ZSTD_DCtx *dctx_ = nullptr;
    ZSTD_inBuffer in_{};
    ZSTD_outBuffer out_{};
    size_t limit_ = 65536000;
};

} // namespace bbdec
