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
#include <type_traits>
#include <vector>

#include "cauchy_engine.h"
#include "cauchy_field.h"
#include "cauchy_kernels.h"

namespace cauchy {

namespace {

constexpr size_t kWidth = 32;

// tables[e][0][v]: the plane of coefficient e applied to slices 0-3 = v (and
// 4-7 zero); tables[e][1][v]: to slices 4-7 = v (and 0-3 zero).
struct alignas(32) NibbleTables {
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

// The few operations the stages need, on 32 or 16 byte vectors.
inline __m256i v_and(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m128i v_and(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
inline __m256i v_xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m128i v_xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
template <class V>
inline V v_bytes(uint8_t b)
{
    if constexpr (sizeof(V) == 32)
        return _mm256_set1_epi8(static_cast<char>(b));
    else
        return _mm_set1_epi8(static_cast<char>(b));
}
template <int D>
inline __m256i v_right(__m256i v) { return _mm256_srli_epi16(v, D); }
template <int D>
inline __m128i v_right(__m128i v) { return _mm_srli_epi16(v, D); }
// Within bytes whose top D bits are clear: a shift by one is an addition,
// which more execution ports take than shifts.
template <int D>
inline __m256i v_left(__m256i v) { return D == 1 ? _mm256_add_epi8(v, v) : _mm256_slli_epi16(v, D); }
template <int D>
inline __m128i v_left(__m128i v) { return D == 1 ? _mm_add_epi8(v, v) : _mm_slli_epi16(v, D); }

// Swaps, in every byte lane, bit d of the row index (register) with bit d
// of the column index (bit within the byte), over R registers.
template <int D, int R = 8, class V>
inline void swap_stage(V r[R])
{
    const V mask = v_bytes<V>(D == 1 ? 0x55 : D == 2 ? 0x33 : 0x0f);
#pragma GCC unroll 8
    for (int i = 0; i < R; i++) {
        if (i & D)
            continue;
        const V t = v_and(v_xor(v_right<D>(r[i]), r[i | D]), mask);
        r[i | D] = v_xor(r[i | D], t);
        r[i] = v_xor(r[i], v_left<D>(t));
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

template <int R, bool Bounce>
inline void load_slices(__m256i r[R], const uint8_t *block, size_t slice, const Strip &st)
{
#pragma GCC unroll 8
    for (int s = 0; s < R; s++) {
        const uint8_t *p = block + s * slice + st.x;
        if constexpr (!Bounce) {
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
// Per input and strip: for plane j, its slices 0-3 (lane j) and 4-7
// (lane 8 + j), one nibble per byte. Each half is written by one pass in
// whole cache lines.
thread_local std::vector<Lane> t_planes;

inline __m256i get(const Lane &lane) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(lane.bytes)); }
inline void put(Lane &lane, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(lane.bytes), v); }

inline __m256i table(const NibbleTables &tables, uint8_t e, int half)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.t[e][half])));
}

// Sums of products for N outputs over every input, P of the L planes (or
// registers of planes) at a time: add(c, h, acc) adds the products of input c
// on planes h .. h + P - 1, and done(h, acc) takes the sums of those planes.
// Each plane is loaded once for the N outputs; the sums, the tables and the
// products stay in registers.
template <int N, int P, int L = 8, class Add, class Done>
[[gnu::always_inline]] inline void sum_planes(int inputs, Add add, Done done)
{
#pragma GCC unroll 4
    for (int h = 0; h < L; h += P) {
        __m256i acc[N][P];
#pragma GCC unroll 4
        for (int n = 0; n < N; n++)
#pragma GCC unroll 4
            for (int j = 0; j < P; j++)
                acc[n][j] = _mm256_setzero_si256();
        for (int c = 0; c < inputs; c++)
            add(c, h, acc);
        done(h, acc);
    }
}

// Planes a group of N outputs sums at a time: as many as the 16 registers
// hold with the tables and the products.
template <int N>
constexpr int kGroupPlanes = N < 3 ? 4 : 2;

// Calls run(n, o) for groups of n = 2 outputs from o, the last three as
// one group when their number is odd (n is a std::integral_constant).
template <class Run>
[[gnu::always_inline]] inline void for_output_groups(int outputs, Run run)
{
    int o = 0;
    for (; outputs - o > 3 || outputs - o == 2; o += 2)
        run(std::integral_constant<int, 2>(), o);
    if (outputs - o == 3)
        run(std::integral_constant<int, 3>(), o);
    else if (outputs - o == 1)
        run(std::integral_constant<int, 1>(), o);
}

// Register j holds plane j, bit t of it slice t: transpose back.
template <class V>
inline void planes_to_slices(V r[8])
{
    swap_stage<1>(r);
    swap_stage<2>(r);
    swap_stage<4>(r);
}

// Outputs o .. o + N - 1 of a strip from the planes of every input.
template <int N>
[[gnu::always_inline]] inline void combine_outputs(const Lane *planes, int inputs, const uint8_t *coef, int o,
                                                   uint8_t *const *out, size_t slice, const Strip &st,
                                                   const NibbleTables &tables)
{
    constexpr int P = kGroupPlanes<N>;
    __m256i result[N][8];
    auto add = [&](int c, int h, __m256i (&acc)[N][P]) {
        __m256i lo[N], hi[N];
#pragma GCC unroll 4
        for (int n = 0; n < N; n++) {
            const uint8_t e = coef[static_cast<size_t>(o + n) * inputs + c];
            lo[n] = table(tables, e, 0);
            hi[n] = table(tables, e, 1);
        }
        const Lane *p = planes + c * 16 + h;
#pragma GCC unroll 4
        for (int j = 0; j < P; j++) {
            __m256i a = get(p[j]), b = get(p[8 + j]);
            // Loaded once for all N outputs, not folded into each shuffle.
            __asm__("" : "+x"(a), "+x"(b));
#pragma GCC unroll 4
            for (int n = 0; n < N; n++)
                acc[n][j] = _mm256_xor_si256(
                    acc[n][j], _mm256_xor_si256(_mm256_shuffle_epi8(lo[n], a), _mm256_shuffle_epi8(hi[n], b)));
        }
    };
    auto done = [&](int h, __m256i (&acc)[N][P]) {
        for (int n = 0; n < N; n++)
            for (int j = 0; j < P; j++)
                result[n][h + j] = acc[n][j];
    };
    sum_planes<N, P>(inputs, add, done);
    for (int n = 0; n < N; n++) {
        planes_to_slices(result[n]);
        store_strip(result[n], out[o + n], slice, st);
    }
}

// The last positions of a slice, when 16 or fewer are left, as a half
// strip: the 16 ending there, in 4 registers of two lanes, slices 0-3 in the
// low lane and slices 4-7 in the high one (the stages pair registers only,
// so they work on it unchanged). After them register q holds plane q in its
// low nibbles and plane q + 4 in its high ones, of slices 0-3 in one lane
// and 4-7 in the other: one shuffle with the table of slices 0-3 in its low
// lane and that of slices 4-7 in its high lane multiplies both, and the two
// lanes of a sum added give the output plane.
constexpr size_t kHalf = 16;

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline void load_half(__m256i r[4], const uint8_t *block, size_t slice, size_t x)
{
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++)
        r[q] = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(block + q * slice + x)),
                                       load16(block + (q + 4) * slice + x), 1);
}

// Writes positions x + skip .. x + 15 of the 8 slices; the ones before keep
// what they hold.
inline void store_half(const __m128i r[8], uint8_t *block, size_t slice, size_t x, size_t skip)
{
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(skip)),
                                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
#pragma GCC unroll 8
    for (int t = 0; t < 8; t++) {
        uint8_t *p = block + t * slice + x;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_blendv_epi8(r[t], load16(p), keep));
    }
}

// Sums over every input of the products of the L plane registers of a part
// strip (L per input, both lanes multiplied at once) for outputs o .. o +
// N - 1, P registers at a time; the two lanes of each sum added give
// result[n][j].
template <int N, int P, int L>
[[gnu::always_inline]] inline void sum_part_products(const Lane *planes, int inputs, const uint8_t *coef, int o,
                                                     const NibbleTables &tables, __m128i (&result)[N][L])
{
    auto add = [&](int c, int h, __m256i (&acc)[N][P]) {
        __m256i both[N];
#pragma GCC unroll 4
        for (int n = 0; n < N; n++)
            both[n] = _mm256_load_si256(
                reinterpret_cast<const __m256i *>(tables.t[coef[static_cast<size_t>(o + n) * inputs + c]]));
        const Lane *p = planes + c * L + h;
#pragma GCC unroll 4
        for (int j = 0; j < P; j++) {
            __m256i a = get(p[j]);
            __asm__("" : "+x"(a));
#pragma GCC unroll 4
            for (int n = 0; n < N; n++)
                acc[n][j] = _mm256_xor_si256(acc[n][j], _mm256_shuffle_epi8(both[n], a));
        }
    };
    auto done = [&](int h, __m256i (&acc)[N][P]) {
        for (int n = 0; n < N; n++)
            for (int j = 0; j < P; j++)
                result[n][h + j] =
                    _mm_xor_si128(_mm256_castsi256_si128(acc[n][j]), _mm256_extracti128_si256(acc[n][j], 1));
    };
    sum_planes<N, P, L>(inputs, add, done);
}

// Outputs o .. o + N - 1 of a half strip from the 8 planes of every input.
template <int N>
[[gnu::always_inline]] inline void combine_half_outputs(const Lane *planes, int inputs, const uint8_t *coef, int o,
                                                        uint8_t *const *out, size_t slice, size_t x, size_t skip,
                                                        const NibbleTables &tables)
{
    __m128i result[N][8];
    sum_part_products<N, kGroupPlanes<N>, 8>(planes, inputs, coef, o, tables, result);
    for (int n = 0; n < N; n++) {
        planes_to_slices(result[n]);
        store_half(result[n], out[o + n], slice, x, skip);
    }
}

// Four registers of four slices each (one 128-bit lane per group of four
// slices): the first two transpose stages leave the slices of each plane
// side by side, and their low and high nibbles go to p[q] and p[q + 4].
[[gnu::always_inline]] inline void put_nibble_planes(__m256i r[4], Lane *p)
{
    const __m256i low = _mm256_set1_epi8(0x0f);
    swap_stage<1, 4>(r);
    swap_stage<2, 4>(r);
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) {
        put(p[q], _mm256_and_si256(r[q], low));
        put(p[q + 4], _mm256_and_si256(_mm256_srli_epi16(r[q], 4), low));
    }
}

// Positions x + skip .. x + 15 of every output (slice >= 16, x + 16 = slice).
void combine_half(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                  size_t slice, size_t x, size_t skip, const NibbleTables &tables, Lane *planes, uint8_t *sum)
{
    __m256i total[4] = {};
    for (int c = 0; c < inputs; c++) {
        __m256i r[4];
        load_half(r, in[c], slice, x);
        if (sum) {
#pragma GCC unroll 4
            for (int q = 0; q < 4; q++)
                total[q] = _mm256_xor_si256(total[q], r[q]);
        }
        put_nibble_planes(r, planes + c * 8);
    }
    if (sum) {
        __m128i slices[8];
        for (int q = 0; q < 4; q++) {
            slices[q] = _mm256_castsi256_si128(total[q]);
            slices[q + 4] = _mm256_extracti128_si256(total[q], 1);
        }
        store_half(slices, sum, slice, x, skip);
    }
    for_output_groups(outputs, [&](auto n, int o) {
        combine_half_outputs<decltype(n)::value>(planes, inputs, coef, o, out, slice, x, skip, tables);
    });
}

// The last positions of a slice, when 8 or fewer are left, as a quarter
// strip: the 8 ending there (slice >= 16), in 2 registers of four 64-bit
// words, slices 0, 2, 4, 6 in one and 1, 3, 5, 7 in the other. The first
// stage pairs the registers; the second pairs the words of each 128-bit
// lane. After them the low lanes hold slices 0-3 and the high lanes slices
// 4-7 of planes 0 and 2 (nibbles: 4 and 6) in the first register and of
// planes 1 and 3 (5 and 7) in the second, so a shuffle with the two tables
// of a coefficient in its two lanes multiplies them as in the half strip.
constexpr size_t kQuarter = 8;

inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// Reads from 8 positions before x (x >= 8): the 16 bytes ending at the
// quarter strip, whose upper words are taken.
inline void load_quarter(__m256i r[2], const uint8_t *block, size_t slice, size_t x)
{
    const auto pair = [&](int s) {
        const uint8_t *p = block + s * slice + x - kQuarter;
        return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p)), load16(p + 4 * slice), 1);
    };
#pragma GCC unroll 2
    for (int i = 0; i < 2; i++)
        r[i] = _mm256_unpackhi_epi64(pair(i), pair(i + 2));
}

// Stage D (2 or 4) of the bit transpose where the two rows it pairs are
// words of one register: the two of each 128-bit lane (2) or the low and
// the high lane (4).
template <int D>
inline __m256i swap_words(__m256i v)
{
    const auto across = [](__m256i w) {
        return D == 2 ? _mm256_shuffle_epi32(w, 0x4e) : _mm256_permute4x64_epi64(w, 0x4e);
    };
    const long long m = D == 2 ? 0x3333333333333333ll : 0x0f0f0f0f0f0f0f0fll;
    const __m256i mask = D == 2 ? _mm256_setr_epi64x(m, 0, m, 0) : _mm256_setr_epi64x(m, m, 0, 0);
    const __m256i t = v_and(v_xor(v_right<D>(v), across(v)), mask);
    return v_xor(v_xor(v, v_left<D>(t)), across(t));
}

// The first two stages of a quarter strip's transpose.
inline void quarter_stages(__m256i r[2])
{
    swap_stage<1, 2>(r);
    r[0] = swap_words<2>(r[0]);
    r[1] = swap_words<2>(r[1]);
}

// Writes positions x + skip .. x + 7 of the 8 slices from their words as
// load_quarter lays them out; the ones before keep what they hold.
inline void store_quarter(const __m256i r[2], uint8_t *block, size_t slice, size_t x, size_t skip)
{
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(skip)),
                                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
#pragma GCC unroll 2
    for (int i = 0; i < 2; i++) {
        const __m128i lanes[2] = {_mm256_castsi256_si128(r[i]), _mm256_extracti128_si256(r[i], 1)};
#pragma GCC unroll 4
        for (int w = 0; w < 4; w++) {
            uint8_t *p = block + (2 * w + i) * slice + x;
            const __m128i v = w % 2 ? _mm_unpackhi_epi64(lanes[w / 2], lanes[w / 2]) : lanes[w / 2];
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_blendv_epi8(v, load8(p), keep));
        }
    }
}

// Outputs o .. o + N - 1 of a quarter strip from the 4 plane registers of
// every input: register 2i + k holds the low (k = 0) or high (k = 1)
// nibbles of register i after the stages.
template <int N>
[[gnu::always_inline]] inline void combine_quarter_outputs(const Lane *planes, int inputs, const uint8_t *coef, int o,
                                                           uint8_t *const *out, size_t slice, size_t x, size_t skip,
                                                           const NibbleTables &tables)
{
    // One register per plane pair: twice the planes of a strip per group.
    __m128i result[N][4];
    sum_part_products<N, N < 3 ? 4 : 2, 4>(planes, inputs, coef, o, tables, result);
    for (int n = 0; n < N; n++) {
        // Words of planes 0, 2 | 4, 6 and 1, 3 | 5, 7, transposed back.
        __m256i r[2] = {_mm256_inserti128_si256(_mm256_castsi128_si256(result[n][0]), result[n][1], 1),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(result[n][2]), result[n][3], 1)};
        quarter_stages(r);
        r[0] = swap_words<4>(r[0]);
        r[1] = swap_words<4>(r[1]);
        store_quarter(r, out[o + n], slice, x, skip);
    }
}

// Positions x + skip .. x + 7 of every output (slice >= 16, x + 8 = slice).
void combine_quarter(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                     size_t slice, size_t x, size_t skip, const NibbleTables &tables, Lane *planes, uint8_t *sum)
{
    const __m256i low = _mm256_set1_epi8(0x0f);
    __m256i total[2] = {};
    for (int c = 0; c < inputs; c++) {
        __m256i r[2];
        load_quarter(r, in[c], slice, x);
        if (sum) {
            total[0] = _mm256_xor_si256(total[0], r[0]);
            total[1] = _mm256_xor_si256(total[1], r[1]);
        }
        quarter_stages(r);
        Lane *p = planes + c * 4;
#pragma GCC unroll 2
        for (int i = 0; i < 2; i++) {
            put(p[2 * i], _mm256_and_si256(r[i], low));
            put(p[2 * i + 1], _mm256_and_si256(_mm256_srli_epi16(r[i], 4), low));
        }
    }
    if (sum)
        store_quarter(total, sum, slice, x, skip);
    for_output_groups(outputs, [&](auto n, int o) {
        combine_quarter_outputs<decltype(n)::value>(planes, inputs, coef, o, out, slice, x, skip, tables);
    });
}

// Slices 4G .. 4G + 3 of every input of a strip to their halves of the
// planes (lane 8G + j of plane j); with WithSum, the XOR of those slices
// over the inputs into total.
template <bool WithSum, int G, bool Bounce>
void split_inputs(int inputs, const uint8_t *const *in, size_t slice, const Strip &st, Lane *planes,
                  __m256i total[4])
{
    __m256i acc[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++)
        acc[q] = _mm256_setzero_si256();
    for (int c = 0; c < inputs; c++) {
        __m256i r[4];
        load_slices<4, Bounce>(r, in[c] + 4 * G * slice, slice, st);
        if constexpr (WithSum) {
#pragma GCC unroll 4
            for (int q = 0; q < 4; q++)
                acc[q] = _mm256_xor_si256(acc[q], r[q]);
        }
        put_nibble_planes(r, planes + c * 16 + 8 * G);
    }
    if constexpr (WithSum) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; q++)
            total[q] = acc[q];
    }
}

// The planes of every input of a strip, and with `sum` the strip of the
// inputs' XOR.
template <bool Bounce>
void split_strip(int inputs, const uint8_t *const *in, size_t slice, const Strip &st, Lane *planes, uint8_t *sum)
{
    if (sum) {
        __m256i total[8];
        split_inputs<true, 0, Bounce>(inputs, in, slice, st, planes, total);
        split_inputs<true, 1, Bounce>(inputs, in, slice, st, planes, total + 4);
        store_strip(total, sum, slice, st);
    } else {
        split_inputs<false, 0, Bounce>(inputs, in, slice, st, planes, nullptr);
        split_inputs<false, 1, Bounce>(inputs, in, slice, st, planes, nullptr);
    }
}

} // namespace

void combine_shuffle_avx2(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out,
                          const uint8_t *coef, size_t size, uint8_t *sum)
{
    const NibbleTables &tables = nibble_tables();
    const size_t slice = size / 8;
    t_planes.resize(static_cast<size_t>(inputs) * 16);
    Lane *planes = t_planes.data();
    for (size_t x = 0; x < slice; x += kWidth) {
        if (slice - x <= kQuarter && slice >= kHalf) {
            combine_quarter(inputs, in, outputs, out, coef, slice, slice - kQuarter, kQuarter - (slice - x), tables,
                            planes, sum);
            break;
        }
        if (slice - x <= kHalf && slice >= kHalf) {
            combine_half(inputs, in, outputs, out, coef, slice, slice - kHalf, kHalf - (slice - x), tables, planes, sum);
            break;
        }
        const Strip st = strip_at(x, slice);
        if (st.bounce)
            split_strip<true>(inputs, in, slice, st, planes, sum);
        else
            split_strip<false>(inputs, in, slice, st, planes, sum);
        for_output_groups(outputs, [&](auto n, int o) {
            combine_outputs<decltype(n)::value>(planes, inputs, coef, o, out, slice, st, tables);
        });
    }
    if (t_planes.capacity() > (1u << 16))
        std::vector<Lane>().swap(t_planes);
}

} // namespace cauchy
