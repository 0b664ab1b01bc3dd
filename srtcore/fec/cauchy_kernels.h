// Block kernels of the Cauchy codec: XORs over byte ranges of any length.
#pragma once

#include <cstddef>
#include <cstdint>

// dst ^= src
void cauchy_xor_into(uint8_t *dst, const uint8_t *src, size_t n);
// dst = a ^ b
void cauchy_xor_set(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n);
// dst ^= a ^ b
void cauchy_xor_add2(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n);
// exchange n bytes at p and q
void cauchy_swap_blocks(uint8_t *p, uint8_t *q, size_t n);

namespace cauchy {

// dst = src[0] ^ src[1] ^ ... ^ src[count - 1] over len bytes (all zero when
// count is 0). dst must not overlap any source. Uses the widest vector unit
// the processor offers.
void xor_gather(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len);

// Name of the vector unit xor_gather uses ("avx512", "avx2" or "sse2").
const char *xor_gather_unit();

} // namespace cauchy
