/*
 * XORs and swaps byte ranges in two ways. The pairwise kernels cut a range into falling step
 * widths and use 16-byte SSE2 vectors, then single bytes for the end, so they never touch memory
 * past n. The gathers, which sum many sources into one target, go through a function table held in
 * g_gather; it is chosen at start-up by processor and can be replaced by use_xor_gather_unit().
 */
#include "cauchy_kernels.h"

#include "cauchy_gather_impl.h"

#include <emmintrin.h>

#include <cstring>
#include <utility>

namespace {

struct GatherChoice {
    cauchy::gather_impl::GatherFns fns;
    const char *unit;
};

// Runs during static initialization, so the processor data is set up explicitly before it is
// queried. The tables copied here are constant-initialized from constexpr values, so the order in
// which source files initialize does not matter.
GatherChoice choose_gather()
{
    using namespace cauchy::gather_impl;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return {kAvx2Gather, "avx2"};
    return {kSse2Gather, "sse2"};
}

GatherChoice g_gather = choose_gather();

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Applies op to the bytes in steps of 64, then 16, then 8, 4, 2 and 1: the
// operation gets (offset, width) and handles the width itself.
template <class Op>
inline void in_steps(size_t n, Op op)
{
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
        op(i, 64);
    for (; i + 16 <= n; i += 16)
        op(i, 16);
    // Fewer than 16 bytes remain here, so each width is needed at most once. For n = 93 the steps
    // are 64, 16, 8, 4 and 1, at offsets 0, 64, 80, 88 and 92.
    for (size_t w : {8u, 4u, 2u, 1u})
        if (i + w <= n) {
            op(i, w);
            i += w;
        }
}

// Byte-wise form of an operation on up to 8 bytes.
template <class F>
inline void small(size_t w, F f)
{
    for (size_t j = 0; j < w; j++)
        f(j);
}

} // namespace

void cauchy_xor_into(uint8_t *dst, const uint8_t *src, size_t n)
{
    in_steps(n, [&](size_t i, size_t w) {
        if (w >= 16) {
            for (size_t j = 0; j < w; j += 16)
                store16(dst + i + j, _mm_xor_si128(load16(dst + i + j), load16(src + i + j)));
        } else {
            small(w, [&](size_t j) { dst[i + j] ^= src[i + j]; });
        }
    });
}

// dst may be exactly a or b, since each step loads its bytes before it stores them; a partial
// overlap could read bytes already overwritten.
void cauchy_xor_set(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n)
{
    in_steps(n, [&](size_t i, size_t w) {
        if (w >= 16) {
            for (size_t j = 0; j < w; j += 16)
                store16(dst + i + j, _mm_xor_si128(load16(a + i + j), load16(b + i + j)));
        } else {
            small(w, [&](size_t j) { dst[i + j] = a[i + j] ^ b[i + j]; });
        }
    });
}

void cauchy_xor_add2(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n)
{
    in_steps(n, [&](size_t i, size_t w) {
        if (w >= 16) {
            for (size_t j = 0; j < w; j += 16)
                store16(dst + i + j,
                        _mm_xor_si128(load16(dst + i + j), _mm_xor_si128(load16(a + i + j), load16(b + i + j))));
        } else {
            small(w, [&](size_t j) { dst[i + j] ^= a[i + j] ^ b[i + j]; });
        }
    });
}

void cauchy_swap_blocks(uint8_t *p, uint8_t *q, size_t n)
{
    in_steps(n, [&](size_t i, size_t w) {
        if (w >= 16) {
            for (size_t j = 0; j < w; j += 16) {
                // The old bytes of p must be held here, because the next store overwrites them
                // before q receives them.
                const __m128i a = load16(p + i + j);
                store16(p + i + j, load16(q + i + j));
                store16(q + i + j, a);
            }
        } else {
            small(w, [&](size_t j) { std::swap(p[i + j], q[i + j]); });
        }
    });
}

namespace cauchy {

void xor_gather(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    g_gather.fns.gather(dst, src, count, len);
}

void xor_gather_terms(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                      size_t count, size_t len)
{
    // Without first the kernel starts from the first source, and here there is none to read; an
    // empty sum is zero. With first given and count 0 the call below simply copies first.
    if (!first && count == 0) {
        std::memset(dst, 0, len);
        return;
    }
    g_gather.fns.gather_terms(dst, first, bases, terms, count, len);
}

const char *xor_gather_unit()
{
    return g_gather.unit;
}

// An unknown name, or avx2 on a processor without it, returns false and leaves the current choice
// in place. The table is replaced without a lock, so no gather may run meanwhile.
bool use_xor_gather_unit(const char *unit)
{
    using namespace gather_impl;
    if (std::strcmp(unit, "sse2") == 0) {
        g_gather = {kSse2Gather, "sse2"};
        return true;
    }
    if (std::strcmp(unit, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
        g_gather = {kAvx2Gather, "avx2"};
        return true;
    }
    return false;
}

} // namespace cauchy
