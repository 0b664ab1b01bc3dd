// The gather kernel, written once for any vector width. Included by one
// source file per instruction set, each compiled for that set.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cauchy_kernels.h"

namespace cauchy::gather_impl {

// Where the sources of one gather are: an optional first range, then either
// plain pointers or terms relative to base pointers.
struct Pointers {
    const uint8_t *const *src;
    const uint8_t *operator[](size_t j) const { return src[j]; }
};
struct Terms {
    const uint8_t *const *bases;
    const Term *terms;
    const uint8_t *operator[](size_t j) const { return bases[terms[j].base] + terms[j].offset; }
};

// Each accumulator is loaded from every source, then stored once. The last
// vector of a range whose length is not a multiple of the width overlaps the
// one before it; this is harmless because dst never overlaps a source.
template <class V, int N, bool Tail, class S>
inline void strip(uint8_t *dst, const uint8_t *first, S src, size_t count, size_t base, size_t tail)
{
    typename V::T acc[N];
    auto offset = [&](int i) { return (Tail && i == N - 1) ? tail : base + static_cast<size_t>(i) * V::kWidth; };
    size_t j = 0;
    if (!first)
        first = src[j++];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        acc[i] = V::load(first + offset(i));
    for (; j < count; j++) {
        const uint8_t *p = src[j];
#pragma GCC unroll 16
        for (int i = 0; i < N; i++)
            acc[i] = V::xor_(acc[i], V::load(p + offset(i)));
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        V::store(dst + offset(i), acc[i]);
}

template <class V, bool Tail, class S>
inline void strip_n(int n, uint8_t *dst, const uint8_t *first, S src, size_t count, size_t base, size_t tail)
{
    switch (n) {
    case 1: strip<V, 1, Tail>(dst, first, src, count, base, tail); break;
    case 2: strip<V, 2, Tail>(dst, first, src, count, base, tail); break;
    case 3: strip<V, 3, Tail>(dst, first, src, count, base, tail); break;
    case 4: strip<V, 4, Tail>(dst, first, src, count, base, tail); break;
    case 5: strip<V, 5, Tail>(dst, first, src, count, base, tail); break;
    case 6: strip<V, 6, Tail>(dst, first, src, count, base, tail); break;
    case 7: strip<V, 7, Tail>(dst, first, src, count, base, tail); break;
    default: strip<V, 8, Tail>(dst, first, src, count, base, tail); break;
    }
}

// len >= V::kWidth, and first or at least one source.
template <class V, class S>
void gather(uint8_t *dst, const uint8_t *first, S src, size_t count, size_t len)
{
    constexpr int kMax = 8;
    const size_t full = len / V::kWidth;
    const bool has_tail = len % V::kWidth != 0;
    const size_t tail = len - V::kWidth;
    size_t v = 0;
    while (full - v > kMax) {
        strip_n<V, false>(kMax, dst, first, src, count, v * V::kWidth, 0);
        v += kMax;
    }
    const int rest = static_cast<int>(full - v);
    if (!has_tail) {
        strip_n<V, false>(rest, dst, first, src, count, v * V::kWidth, 0);
    } else if (rest < kMax) {
        strip_n<V, true>(rest + 1, dst, first, src, count, v * V::kWidth, tail);
    } else {
        strip_n<V, false>(rest, dst, first, src, count, v * V::kWidth, 0);
        strip_n<V, true>(1, dst, first, src, count, 0, tail);
    }
}

// Ranges shorter than the vector width: 8-byte words, then bytes.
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

template <class S>
void gather_short(uint8_t *dst, const uint8_t *first, S src, size_t count, size_t len)
{
    if (len >= Word::kWidth) {
        gather<Word>(dst, first, src, count, len);
        return;
    }
    for (size_t i = 0; i < len; i++) {
        uint8_t acc = first ? first[i] : 0;
        for (size_t j = 0; j < count; j++)
            acc ^= src[j][i];
        dst[i] = acc;
    }
}

// Entry points of one instruction set, for ranges of any length.
template <class V, class Narrow>
struct Unit {
    template <class S>
    static void run(uint8_t *dst, const uint8_t *first, S src, size_t count, size_t len)
    {
        if (len < V::kWidth)
            Narrow::run(dst, first, src, count, len);
        else
            gather<V>(dst, first, src, count, len);
    }
};

// 16-byte vectors: SSE2 is part of every x86-64 processor (in an AVX2 file
// the same code gets the VEX encoding).
struct Sse2 {
    using T = __m128i;
    static constexpr size_t kWidth = 16;
    static T load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint8_t *p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
};

struct ShortUnit {
    template <class S>
    static void run(uint8_t *dst, const uint8_t *first, S src, size_t count, size_t len)
    {
        gather_short(dst, first, src, count, len);
    }
};

// The two gathers of one instruction set, as exported to the dispatcher.
struct GatherFns {
    void (*gather)(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len);
    void (*gather_terms)(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                         size_t count, size_t len);
};

template <class U>
struct Entry {
    static void gather(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
    {
        U::run(dst, nullptr, Pointers{src}, count, len);
    }
    static void gather_terms(uint8_t *dst, const uint8_t *first, const uint8_t *const *bases, const Term *terms,
                             size_t count, size_t len)
    {
        U::run(dst, first, Terms{bases, terms}, count, len);
    }
    static constexpr GatherFns fns{gather, gather_terms};
};

extern const GatherFns kSse2Gather;
extern const GatherFns kAvx2Gather;

} // namespace cauchy::gather_impl
