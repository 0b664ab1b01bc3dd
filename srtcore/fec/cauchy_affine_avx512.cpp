// Combinations with the GF(2) affine instruction, AVX-512 form (this file is
// compiled for AVX-512 BW, VBMI and GFNI and only called after a run-time
// check). How the transposes work: see cauchy_engine.h.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "cauchy_engine.h"
#include "cauchy_field.h"
#include "cauchy_kernels.h"

namespace cauchy {

namespace {

constexpr size_t kWidth = 64;

// Row r, byte 8w + c  <->  row c, byte 8w + r, for every group w of 8 bytes:
// three butterfly stages, each exchanging bit j of the row and of the byte.
struct TransposeIndex {
    __m512i low[3], high[3];
};

// Byte indexes of the two-source permutes, built on first use (which comes
// after the run-time check, like everything in this file).
struct TransposeBytes {
    alignas(64) uint8_t low[3][64];
    alignas(64) uint8_t high[3][64];
};

const TransposeBytes &transpose_bytes()
{
    static const TransposeBytes bytes = [] {
        TransposeBytes b;
        for (int j = 0; j < 3; j++) {
            const int d = 1 << j;
            for (int c = 0; c < 64; c++) {
                const bool set = (c & 7) & d;
                b.low[j][c] = static_cast<uint8_t>(set ? 64 + c - d : c);
                b.high[j][c] = static_cast<uint8_t>(set ? 64 + c : c + d);
            }
        }
        return b;
    }();
    return bytes;
}

inline TransposeIndex make_transpose_index()
{
    const TransposeBytes &b = transpose_bytes();
    TransposeIndex t;
    for (int j = 0; j < 3; j++) {
        t.low[j] = _mm512_load_si512(b.low[j]);
        t.high[j] = _mm512_load_si512(b.high[j]);
    }
    return t;
}

template <int J>
inline void transpose_stage(__m512i r[8], const TransposeIndex &t)
{
    constexpr int d = 1 << J;
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        if (i & d)
            continue;
        const __m512i a = r[i], b = r[i | d];
        r[i] = _mm512_permutex2var_epi8(a, t.low[J], b);
        r[i | d] = _mm512_permutex2var_epi8(a, t.high[J], b);
    }
}

inline void byte_transpose(__m512i r[8], const TransposeIndex &t)
{
    transpose_stage<0>(r, t);
    transpose_stage<1>(r, t);
    transpose_stage<2>(r, t);
}

// Bit transpose of every 64-bit word: byte j, bit i <-> byte 7 - i, bit 7 - j.
inline void bit_transpose(__m512i r[8])
{
    const __m512i x = _mm512_set1_epi64(0x0102040810204080ll);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        r[i] = _mm512_gf2p8affine_epi64_epi8(x, r[i], 0);
}

inline void load_block(__m512i r[8], const uint8_t *block, size_t slice, size_t x, __mmask64 mask,
                       const TransposeIndex &t)
{
    #pragma GCC unroll 8
    for (int s = 0; s < 8; s++)
        r[s] = _mm512_maskz_loadu_epi8(mask, block + s * slice + x);
    byte_transpose(r, t);
    bit_transpose(r);
}

inline void store_block(__m512i r[8], uint8_t *block, size_t slice, size_t x, __mmask64 mask,
                        const TransposeIndex &t)
{
    bit_transpose(r);
    byte_transpose(r, t);
    #pragma GCC unroll 8
    for (int t = 0; t < 8; t++)
        _mm512_mask_storeu_epi8(block + t * slice + x, mask, r[t]);
}

// Transformed inputs of one strip of 64 positions, 8 vectors per input.
struct alignas(64) Lane {
    uint8_t bytes[kWidth];
};
thread_local std::vector<Lane> t_inputs;

inline __m512i get(const Lane &lane) { return _mm512_load_si512(lane.bytes); }
inline void put(Lane &lane, __m512i v) { _mm512_store_si512(lane.bytes, v); }

template <int G>
inline void clear(__m512i acc[G][8])
{
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            acc[g][i] = _mm512_setzero_si512();
}

// The matrices of input c for G consecutive outputs (coefficient rows of
// `inputs` bytes).
template <int G>
inline void broadcast(const uint64_t *affine, const uint8_t *coef, int inputs, int c, __m512i m[G])
{
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
        m[g] = _mm512_set1_epi64(static_cast<long long>(affine[coef[g * inputs + c]]));
}

// G outputs of one strip at a time, so that each transformed input is loaded
// once for all of them (3 x 8 accumulators fit the 32 vector registers).
template <int G>
inline void outputs_of_strip(const Lane *work, int inputs, const uint8_t *coef, const uint64_t *affine,
                             uint8_t *const *out, size_t slice, size_t x, __mmask64 mask,
                             const TransposeIndex &t)
{
    __m512i acc[G][8];
    clear<G>(acc);
    auto matrices = [&](int c, __m512i m[G]) { broadcast<G>(affine, coef, inputs, c, m); };
    // Two inputs at a time: one three-way XOR adds both products.
    int c = 0;
    for (; c + 2 <= inputs; c += 2) {
        __m512i m0[G], m1[G];
        matrices(c, m0);
        matrices(c + 1, m1);
        const Lane *w0 = work + c * 8, *w1 = w0 + 8;
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            const __m512i v0 = get(w0[i]), v1 = get(w1[i]);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                acc[g][i] = _mm512_ternarylogic_epi64(acc[g][i], _mm512_gf2p8affine_epi64_epi8(v0, m0[g], 0),
                                                      _mm512_gf2p8affine_epi64_epi8(v1, m1[g], 0), 0x96);
        }
    }
    if (c < inputs) {
        __m512i m[G];
        matrices(c, m);
        const Lane *w = work + c * 8;
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            const __m512i v = get(w[i]);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                acc[g][i] = _mm512_xor_si512(acc[g][i], _mm512_gf2p8affine_epi64_epi8(v, m[g], 0));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
        store_block(acc[g], out[g], slice, x, mask, t);
}

// One or two outputs: the transformed inputs are used once per strip, so
// they go straight from the transpose into the accumulators.
template <int G>
inline void few_outputs_of_strip(const uint8_t *const *in, int inputs, const uint8_t *coef, const uint64_t *affine,
                                 uint8_t *const *out, size_t slice, size_t x, __mmask64 mask,
                                 const TransposeIndex &t)
{
    __m512i acc[G][8];
    clear<G>(acc);
    for (int c = 0; c < inputs; c++) {
        __m512i r[8], m[G];
        load_block(r, in[c], slice, x, mask, t);
        broadcast<G>(affine, coef, inputs, c, m);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                acc[g][i] = _mm512_xor_si512(acc[g][i], _mm512_gf2p8affine_epi64_epi8(r[i], m[g], 0));
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
        store_block(acc[g], out[g], slice, x, mask, t);
}

} // namespace

void combine_affine_avx512(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                           size_t size, uint8_t *sum)
{
    if (sum && outputs <= 2) {
        // No registers to spare for it below: a pass of its own.
        xor_gather(sum, in, static_cast<size_t>(inputs), size);
        sum = nullptr;
    }
    const size_t slice = size / 8;
    const uint64_t *affine = gf_affine_matrices();
    const TransposeIndex t = make_transpose_index();
    t_inputs.resize(static_cast<size_t>(inputs) * 8);
    Lane *work = t_inputs.data();
    for (size_t x = 0; x < slice; x += kWidth) {
        const size_t n = std::min(kWidth, slice - x);
        const __mmask64 mask = n == kWidth ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
        if (outputs <= 2) {
            if (outputs == 2)
                few_outputs_of_strip<2>(in, inputs, coef, affine, out, slice, x, mask, t);
            else if (outputs == 1)
                few_outputs_of_strip<1>(in, inputs, coef, affine, out, slice, x, mask, t);
            continue;
        }
        if (sum) {
            // The plain XOR of the inputs, from the loads the transposes
            // start with: no second pass over the inputs.
            __m512i acc[8];
            clear<1>(&acc);
            for (int c = 0; c < inputs; c++) {
                __m512i r[8];
                #pragma GCC unroll 8
                for (int s = 0; s < 8; s++) {
                    r[s] = _mm512_maskz_loadu_epi8(mask, in[c] + s * slice + x);
                    acc[s] = _mm512_xor_si512(acc[s], r[s]);
                }
                byte_transpose(r, t);
                bit_transpose(r);
                #pragma GCC unroll 8
                for (int i = 0; i < 8; i++)
                    put(work[c * 8 + i], r[i]);
            }
            #pragma GCC unroll 8
            for (int s = 0; s < 8; s++)
                _mm512_mask_storeu_epi8(sum + s * slice + x, mask, acc[s]);
        } else {
            for (int c = 0; c < inputs; c++) {
                __m512i r[8];
                load_block(r, in[c], slice, x, mask, t);
                #pragma GCC unroll 8
                for (int i = 0; i < 8; i++)
                    put(work[c * 8 + i], r[i]);
            }
        }
        // Groups of 3, ending on 2 + 2 rather than 3 + 1.
        int o = 0;
        for (; outputs - o >= 5 || outputs - o == 3; o += 3)
            outputs_of_strip<3>(work, inputs, coef + static_cast<size_t>(o) * inputs, affine, out + o, slice, x, mask, t);
        for (; outputs - o >= 2; o += 2)
            outputs_of_strip<2>(work, inputs, coef + static_cast<size_t>(o) * inputs, affine, out + o, slice, x, mask, t);
        if (outputs - o == 1)
            outputs_of_strip<1>(work, inputs, coef + static_cast<size_t>(o) * inputs, affine, out + o, slice, x, mask, t);
    }
    if (t_inputs.capacity() > (1u << 16))
        std::vector<Lane>().swap(t_inputs);
}

void matrix_product_avx512(const uint8_t *a, int rows, int inner, const uint8_t *b, int n, uint8_t *out)
{
    const uint64_t *multiply = gf_multiply_matrices();
    for (int x = 0; x < n; x += static_cast<int>(kWidth)) {
        const int left = std::min(static_cast<int>(kWidth), n - x);
        const __mmask64 mask = left == static_cast<int>(kWidth) ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        for (int i = 0; i < rows; i++) {
            __m512i acc = _mm512_setzero_si512();
            for (int q = 0; q < inner; q++) {
                const uint8_t f = a[i * inner + q];
                if (!f)
                    continue;
                const __m512i v = _mm512_maskz_loadu_epi8(mask, b + static_cast<size_t>(q) * n + x);
                const __m512i m = _mm512_set1_epi64(static_cast<long long>(multiply[f]));
                acc = _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(v, m, 0));
            }
            _mm512_mask_storeu_epi8(out + static_cast<size_t>(i) * n + x, mask, acc);
        }
    }
}

} // namespace cauchy
