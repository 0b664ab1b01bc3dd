// Gather kernel for processors with AVX2 (this file is compiled with -mavx2
// and only called after a run-time check).
#include <immintrin.h>

#include "cauchy_gather_impl.h"

namespace cauchy::gather_impl {

void gather_sse2(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len);

struct Avx2 {
    using T = __m256i;
    static constexpr size_t kWidth = 32;
    static T load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(uint8_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
};

void gather_avx2(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    if (len < Avx2::kWidth) {
        gather_sse2(dst, src, count, len);
        return;
    }
    gather<Avx2>(dst, src, count, len);
}

} // namespace cauchy::gather_impl
