// Baseline gather kernels (SSE2 is part of every x86-64 processor).
#include <emmintrin.h>

#include "cauchy_gather_impl.h"

namespace cauchy::gather_impl {

struct Sse2 {
    using T = __m128i;
    static constexpr size_t kWidth = 16;
    static T load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint8_t *p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
};

using Sse2Unit = Unit<Sse2, ShortUnit>;

void gather_sse2(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    Sse2Unit::run(dst, nullptr, Pointers{src}, count, len);
}

void gather_terms_sse2(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                       size_t count, size_t len)
{
    Sse2Unit::run(dst, first, Terms{bases, terms}, count, len);
}

} // namespace cauchy::gather_impl
