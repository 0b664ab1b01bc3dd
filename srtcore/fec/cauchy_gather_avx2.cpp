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

const GatherFns kAvx2Gather = Entry<Unit<Avx2, Unit<Sse2, ShortUnit>>>::fns;

} // namespace cauchy::gather_impl
