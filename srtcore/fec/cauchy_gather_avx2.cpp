// Gather kernels for processors with AVX2 (this file is compiled with -mavx2
// and only called after a run-time check).
#include <immintrin.h>

#include "cauchy_gather_impl.h"

namespace cauchy::gather_impl {

struct Avx2 {
    using T = __m256i;
    static constexpr size_t kWidth = 32;
    static T load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(uint8_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
};

struct Sse2Vex {
    using T = __m128i;
    static constexpr size_t kWidth = 16;
    static T load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint8_t *p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
};

using Avx2Unit = Unit<Avx2, Unit<Sse2Vex, ShortUnit>>;

void gather_avx2(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    Avx2Unit::run(dst, nullptr, Pointers{src}, count, len);
}

void gather_terms_avx2(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                       size_t count, size_t len)
{
    Avx2Unit::run(dst, first, Terms{bases, terms}, count, len);
}

} // namespace cauchy::gather_impl
