/* Entropy layer of the block stream: every picture arrives compressed whole. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bbdec {

class EntropyDecoder {
public:
    virtual ~EntropyDecoder() = default;
    /* Decompresses src into dst, which has room for *capacity bytes; returns the
     * number of bytes produced (0 on failure). */
    virtual size_t decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity) = 0;
};

} // namespace bbdec
