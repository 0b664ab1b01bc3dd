// Baseline gather kernel (SSE2 is part of every x86-64 processor) and the
// scalar fallback for short ranges.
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

struct Word {
    using T = uint64_t;
    static constexpr size_t kWidth = 8;
    static T load(const uint8_t *p)
    {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }
    static T xor_(T a, T b) { return a ^ b; }
};

void gather_short(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    if (len >= Word::kWidth) {
        gather<Word>(dst, src, count, len);
        return;
    }
    for (size_t i = 0; i < len; i++) {
        uint8_t acc = src[0][i];
        for (size_t j = 1; j < count; j++)
            acc ^= src[j][i];
        dst[i] = acc;
    }
}

void gather_sse2(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    if (len < Sse2::kWidth) {
        gather_short(dst, src, count, len);
        return;
    }
    gather<Sse2>(dst, src, count, len);
}

} // namespace cauchy::gather_impl
