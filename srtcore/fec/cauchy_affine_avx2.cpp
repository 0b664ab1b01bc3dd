// Combinations with the GF(2) affine instruction, AVX2 form for processors
// with GFNI but without AVX-512 (this file is compiled for AVX2 and GFNI and
// only called after a run-time check). Same steps as the AVX-512 form on 32
// positions at a time; short strips go through a zeroed bounce buffer.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cauchy_engine.h"
#include "cauchy_field.h"
#include "cauchy_kernels.h"

namespace cauchy {

namespace {

constexpr size_t kWidth = 32;

// Row r, byte 8w + c  <->  row c, byte 8w + r: stage D exchanges the bit D of
// the row and of the byte, by shifting within 64-bit words and blending.
template <int D>
inline void transpose_stage(__m256i r[8], __m256i mask)
{
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        if (i & D)
            continue;
        const __m256i a = r[i], b = r[i | D];
        r[i] = _mm256_blendv_epi8(a, _mm256_slli_epi64(b, 8 * D), mask);
        r[i | D] = _mm256_blendv_epi8(_mm256_srli_epi64(a, 8 * D), b, mask);
    }
}

inline void byte_transpose(__m256i r[8])
{
    transpose_stage<1>(r, _mm256_set1_epi64x(static_cast<long long>(0xff00ff00ff00ff00ull)));
    transpose_stage<2>(r, _mm256_set1_epi64x(static_cast<long long>(0xffff0000ffff0000ull)));
    transpose_stage<4>(r, _mm256_set1_epi64x(static_cast<long long>(0xffffffff00000000ull)));
}

inline void bit_transpose(__m256i r[8])
{
    const __m256i x = _mm256_set1_epi64x(0x0102040810204080ll);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        r[i] = _mm256_gf2p8affine_epi64_epi8(x, r[i], 0);
}

inline void load_block(__m256i r[8], const uint8_t *block, size_t slice, size_t x, size_t n)
{
#pragma GCC unroll 8
    for (int s = 0; s < 8; s++) {
        const uint8_t *p = block + s * slice + x;
        if (n == kWidth) {
            r[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        } else {
            alignas(32) uint8_t bounce[kWidth] = {};
            std::memcpy(bounce, p, n);
            r[s] = _mm256_load_si256(reinterpret_cast<const __m256i *>(bounce));
        }
    }
    byte_transpose(r);
    bit_transpose(r);
}

inline void store_block(__m256i r[8], uint8_t *block, size_t slice, size_t x, size_t n)
{
    bit_transpose(r);
    byte_transpose(r);
#pragma GCC unroll 8
    for (int t = 0; t < 8; t++) {
        uint8_t *p = block + t * slice + x;
        if (n == kWidth) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), r[t]);
        } else {
            alignas(32) uint8_t bounce[kWidth];
            _mm256_store_si256(reinterpret_cast<__m256i *>(bounce), r[t]);
            std::memcpy(p, bounce, n);
        }
    }
}

struct alignas(32) Lane {
    uint8_t bytes[kWidth];
};
thread_local std::vector<Lane> t_inputs;

inline __m256i get(const Lane &lane) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(lane.bytes)); }
inline void put(Lane &lane, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(lane.bytes), v); }

} // namespace

void combine_affine_avx2(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                         size_t size, uint8_t *sum)
{
    if (sum)
        xor_gather(sum, in, static_cast<size_t>(inputs), size);
    const size_t slice = size / 8;
    const uint64_t *affine = gf_affine_matrices();
    t_inputs.resize(static_cast<size_t>(inputs) * 8);
    Lane *work = t_inputs.data();
    for (size_t x = 0; x < slice; x += kWidth) {
        const size_t n = std::min(kWidth, slice - x);
        for (int c = 0; c < inputs; c++) {
            __m256i r[8];
            load_block(r, in[c], slice, x, n);
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++)
                put(work[c * 8 + i], r[i]);
        }
        for (int o = 0; o < outputs; o++) {
            __m256i acc[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++)
                acc[i] = _mm256_setzero_si256();
            const uint8_t *row = coef + static_cast<size_t>(o) * inputs;
            for (int c = 0; c < inputs; c++) {
                if (!row[c])
                    continue;
                const __m256i m = _mm256_set1_epi64x(static_cast<long long>(affine[row[c]]));
                const Lane *w = work + c * 8;
#pragma GCC unroll 8
                for (int i = 0; i < 8; i++)
                    acc[i] = _mm256_xor_si256(acc[i], _mm256_gf2p8affine_epi64_epi8(get(w[i]), m, 0));
            }
            store_block(acc, out[o], slice, x, n);
        }
    }
    if (t_inputs.capacity() > (1u << 16))
        std::vector<Lane>().swap(t_inputs);
}

} // namespace cauchy
