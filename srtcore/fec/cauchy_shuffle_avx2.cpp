// Combinations for processors with AVX2 but without GFNI (this file is
// compiled for AVX2 and only called after a run-time check): the same bit
// planes as the affine path, multiplied by nibble tables with the byte
// shuffle, the way GF(2^8) codes are commonly vectorised.
//
// Per strip of 32 positions, the 8 slices of a block are 8 registers; bit j
// of slice s at a position is entry (s, j) of an 8 x 8 bit matrix per byte
// lane. Swapping the low two bits of row and column index (two of the three
// delta-swap stages of a bit transpose) leaves, in each byte of register q
// (q < 4), the slices 0-3 of bit plane q in its low nibble and those of plane
// q + 4 in its high nibble; register 4 + q holds slices 4-7 likewise. A
// coefficient maps the 8 slices of a plane linearly onto the 8 slices of the
// output's plane, which is two 16-entry lookups (one per nibble). The output
// planes, one byte each, go back to slices with the full transpose.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "cauchy_engine.h"
#include "cauchy_field.h"
#include "cauchy_kernels.h"

namespace cauchy {

namespace {

constexpr size_t kWidth = 32;

// tables[e][0][v]: the plane of coefficient e applied to slices 0-3 = v (and
// 4-7 zero); tables[e][1][v]: to slices 4-7 = v (and 0-3 zero).
struct alignas(16) NibbleTables {
    uint8_t t[256][2][16];
};

const NibbleTables &nibble_tables()
{
    static NibbleTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        cauchy_field_tables_build();
        for (int e = 0; e < 256; e++) {
            const uint8_t *rows = gf_bit_matrix(static_cast<uint8_t>(e));
            for (int half = 0; half < 2; half++)
                for (int v = 0; v < 16; v++) {
                    const unsigned in = static_cast<unsigned>(v) << (4 * half);
                    uint8_t out = 0;
                    for (int t = 0; t < 8; t++)
                        out |= static_cast<uint8_t>((__builtin_popcount(rows[t] & in) & 1) << t);
                    tables.t[e][half][v] = out;
                }
        }
    });
    return tables;
}

// Swaps, in every byte lane, bit d of the row index (register) with bit d
// of the column index (bit within the byte).
template <int D>
inline void swap_stage(__m256i r[8])
{
    const __m256i mask = _mm256_set1_epi8(static_cast<char>(D == 1 ? 0x55 : D == 2 ? 0x33 : 0x0f));
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        if (i & D)
            continue;
        const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(r[i], D), r[i | D]), mask);
        r[i | D] = _mm256_xor_si256(r[i | D], t);
        r[i] = _mm256_xor_si256(r[i], _mm256_slli_epi16(t, D));
    }
}

// A strip is 32 positions from x, or for the last n < 32 positions of a
// slice of at least 32 the 32 ending there (the positions are independent;
// only the last n are stored); shorter slices go through a zeroed bounce
// buffer.
struct Strip {
    size_t x;     // first position read
    size_t n;     // positions stored: the last n of the 32
    bool bounce;  // slice shorter than 32: positions 0..n-1 only
};

inline Strip strip_at(size_t x, size_t slice)
{
    const size_t n = std::min(kWidth, slice - x);
    if (n == kWidth)
        return {x, n, false};
    if (slice >= kWidth)
        return {slice - kWidth, n, false};
    return {x, n, true};
}

inline void load_strip(__m256i r[8], const uint8_t *block, size_t slice, const Strip &st)
{
#pragma GCC unroll 8
    for (int s = 0; s < 8; s++) {
        const uint8_t *p = block + s * slice + st.x;
        if (!st.bounce) {
            r[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        } else {
            alignas(32) uint8_t bounce[kWidth] = {};
            std::memcpy(bounce, p, st.n);
            r[s] = _mm256_load_si256(reinterpret_cast<const __m256i *>(bounce));
        }
    }
}

inline void store_strip(const __m256i r[8], uint8_t *block, size_t slice, const Strip &st)
{
    // Bytes kWidth - n .. kWidth - 1 of the strip are new.
    const __m256i keep = _mm256_cmpgt_epi8(
        _mm256_set1_epi8(static_cast<char>(kWidth - st.n)),
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                         26, 27, 28, 29, 30, 31));
#pragma GCC unroll 8
    for (int t = 0; t < 8; t++) {
        uint8_t *p = block + t * slice + st.x;
        if (st.bounce) {
            alignas(32) uint8_t bounce[kWidth];
            _mm256_store_si256(reinterpret_cast<__m256i *>(bounce), r[t]);
            std::memcpy(p, bounce, st.n);
        } else if (st.n == kWidth) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), r[t]);
        } else {
            // The positions before the new ones keep what they hold now
            // (an output already written, or an input the output replaces).
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_blendv_epi8(r[t], old, keep));
        }
    }
}

struct alignas(32) Lane {
    uint8_t bytes[kWidth];
};
// Per input and strip: for plane j, its slices 0-3 (lane 2j) and 4-7
// (lane 2j + 1), one nibble per byte.
thread_local std::vector<Lane> t_planes;

inline __m256i get(const Lane &lane) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(lane.bytes)); }
inline void put(Lane &lane, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(lane.bytes), v); }

inline __m256i table(const NibbleTables &tables, uint8_t e, int half)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.t[e][half])));
}

// Outputs o .. o + N - 1 of a strip from the planes of every input. Four
// planes at a time, each loaded once for the N outputs, keep the sums, the
// tables and the products in registers.
template <int N>
inline void combine_outputs(const Lane *planes, int inputs, const uint8_t *coef, int o, uint8_t *const *out,
                            size_t slice, const Strip &st, const NibbleTables &tables)
{
    __m256i result[N][8];
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        __m256i acc[N][4];
#pragma GCC unroll 4
        for (int n = 0; n < N; n++)
            for (int j = 0; j < 4; j++)
                acc[n][j] = _mm256_setzero_si256();
        for (int c = 0; c < inputs; c++) {
            __m256i lo[N], hi[N];
#pragma GCC unroll 2
            for (int n = 0; n < N; n++) {
                const uint8_t e = coef[static_cast<size_t>(o + n) * inputs + c];
                lo[n] = table(tables, e, 0);
                hi[n] = table(tables, e, 1);
            }
            const Lane *p = planes + c * 16 + 2 * h;
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                __m256i a = get(p[2 * j]), b = get(p[2 * j + 1]);
                // Loaded once for all N outputs, not folded into each shuffle.
                __asm__("" : "+x"(a), "+x"(b));
#pragma GCC unroll 2
                for (int n = 0; n < N; n++)
                    acc[n][j] = _mm256_xor_si256(
                        acc[n][j], _mm256_xor_si256(_mm256_shuffle_epi8(lo[n], a), _mm256_shuffle_epi8(hi[n], b)));
            }
        }
        for (int n = 0; n < N; n++)
            for (int j = 0; j < 4; j++)
                result[n][h + j] = acc[n][j];
    }
    for (int n = 0; n < N; n++) {
        // Register j holds plane j, bit t of it slice t: transpose back.
        swap_stage<1>(result[n]);
        swap_stage<2>(result[n]);
        swap_stage<4>(result[n]);
        store_strip(result[n], out[o + n], slice, st);
    }
}

} // namespace

void combine_shuffle_avx2(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out,
                          const uint8_t *coef, size_t size, uint8_t *sum)
{
    if (sum)
        xor_gather(sum, in, static_cast<size_t>(inputs), size);
    const NibbleTables &tables = nibble_tables();
    const size_t slice = size / 8;
    const __m256i low = _mm256_set1_epi8(0x0f);
    t_planes.resize(static_cast<size_t>(inputs) * 16);
    Lane *planes = t_planes.data();
    for (size_t x = 0; x < slice; x += kWidth) {
        const Strip st = strip_at(x, slice);
        for (int c = 0; c < inputs; c++) {
            __m256i r[8];
            load_strip(r, in[c], slice, st);
            swap_stage<1>(r);
            swap_stage<2>(r);
            Lane *p = planes + c * 16;
#pragma GCC unroll 4
            for (int q = 0; q < 4; q++) {
                put(p[2 * q], _mm256_and_si256(r[q], low));
                put(p[2 * q + 1], _mm256_and_si256(r[4 + q], low));
                put(p[2 * (q + 4)], _mm256_and_si256(_mm256_srli_epi16(r[q], 4), low));
                put(p[2 * (q + 4) + 1], _mm256_and_si256(_mm256_srli_epi16(r[4 + q], 4), low));
            }
        }
        for (int o = 0; o < outputs; o += 2) {
            if (o + 1 < outputs)
                combine_outputs<2>(planes, inputs, coef, o, out, slice, st, tables);
            else
                combine_outputs<1>(planes, inputs, coef, o, out, slice, st, tables);
        }
    }
    if (t_planes.capacity() > (1u << 16))
        std::vector<Lane>().swap(t_planes);
}

} // namespace cauchy
