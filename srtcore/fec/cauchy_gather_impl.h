// The gather kernel, written once for any vector width. Included by one
// source file per instruction set, each compiled for that set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cauchy::gather_impl {

// Each accumulator is loaded from every source, then stored once. The last
// vector of a range whose length is not a multiple of the width overlaps the
// one before it; this is harmless because dst never overlaps a source.
template <class V, int N, bool Tail>
inline void strip(uint8_t *dst, const uint8_t *const *src, size_t count, size_t base, size_t tail)
{
    typename V::T acc[N];
    auto offset = [&](int i) { return (Tail && i == N - 1) ? tail : base + static_cast<size_t>(i) * V::kWidth; };
    const uint8_t *first = src[0];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        acc[i] = V::load(first + offset(i));
    for (size_t j = 1; j < count; j++) {
        const uint8_t *p = src[j];
#pragma GCC unroll 16
        for (int i = 0; i < N; i++)
            acc[i] = V::xor_(acc[i], V::load(p + offset(i)));
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        V::store(dst + offset(i), acc[i]);
}

template <class V, bool Tail>
inline void strip_n(int n, uint8_t *dst, const uint8_t *const *src, size_t count, size_t base, size_t tail)
{
    switch (n) {
    case 1: strip<V, 1, Tail>(dst, src, count, base, tail); break;
    case 2: strip<V, 2, Tail>(dst, src, count, base, tail); break;
    case 3: strip<V, 3, Tail>(dst, src, count, base, tail); break;
    case 4: strip<V, 4, Tail>(dst, src, count, base, tail); break;
    case 5: strip<V, 5, Tail>(dst, src, count, base, tail); break;
    case 6: strip<V, 6, Tail>(dst, src, count, base, tail); break;
    case 7: strip<V, 7, Tail>(dst, src, count, base, tail); break;
    default: strip<V, 8, Tail>(dst, src, count, base, tail); break;
    }
}

// len >= V::kWidth and count >= 1.
template <class V>
void gather(uint8_t *dst, const uint8_t *const *src, size_t count, size_t len)
{
    constexpr int kMax = 8;
    const size_t full = len / V::kWidth;
    const bool has_tail = len % V::kWidth != 0;
    const size_t tail = len - V::kWidth;
    size_t v = 0;
    while (full - v > kMax) {
        strip_n<V, false>(kMax, dst, src, count, v * V::kWidth, 0);
        v += kMax;
    }
    const int rest = static_cast<int>(full - v);
    if (!has_tail) {
        strip_n<V, false>(rest, dst, src, count, v * V::kWidth, 0);
    } else if (rest < kMax) {
        strip_n<V, true>(rest + 1, dst, src, count, v * V::kWidth, tail);
    } else {
        strip_n<V, false>(rest, dst, src, count, v * V::kWidth, 0);
        strip_n<V, true>(1, dst, src, count, 0, tail);
    }
}

} // namespace cauchy::gather_impl
