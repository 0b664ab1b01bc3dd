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

// One source range of a gather: bases[base] + offset.
struct Term {
    uint32_t base;
    uint32_t offset;
};

// dst = first ^ (XOR of the ranges named by terms[0..count)) over len bytes;
// first may be null (then all zero when count is 0 too). dst must not
// overlap any source. Uses the widest vector unit the processor offers.
void xor_gather_terms(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                      size_t count, size_t len);

// dst = src[0] ^ ... ^ src[count - 1] over len bytes (count >= 1); dst must
// not overlap any source.
void xor_gather(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len);

// Name of the vector unit the gathers use ("avx2" or "sse2").
const char *xor_gather_unit();

// Makes the gathers use the named unit, when the processor has it (for
// tests; not safe while other threads code).
bool use_xor_gather_unit(const char *unit);

} // namespace cauchy
