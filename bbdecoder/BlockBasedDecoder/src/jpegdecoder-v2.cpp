#include "jpegdecoder-v2.h"

#include <string.h>

#include <cstddef>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "bbdec-log.h"
#include "bbdec-types.h"

namespace bbdec {

namespace {

/* The library's YCbCr to RGB tables (16 fraction bits, rounding folded in
 * where it folds it in), so that converted pixels are its own. */
struct YccTables {
    int cr_r[256], cb_b[256];
    int32_t cr_g[256], cb_g[256];
    YccTables()
    {
        constexpr int kBits = 16;
        constexpr int32_t kHalf = 1 << (kBits - 1);
        auto fix = [](double x) { return static_cast<int32_t>(x * (1 << kBits) + 0.5); };
        for (int i = 0; i < 256; i++) {
            const int32_t x = i - 128;
            cr_r[i] = static_cast<int>((fix(1.40200) * x + kHalf) >> kBits);
            cb_b[i] = static_cast<int>((fix(1.77200) * x + kHalf) >> kBits);
            cr_g[i] = -fix(0.71414) * x;
            cb_g[i] = -fix(0.34414) * x + kHalf;
        }
    }
};

const YccTables &ycc_tables()
{
    static const YccTables tables;
    return tables;
}

/* Zero bytes after an end-of-image marker, never read (the library stops
 * at the marker): with this many left in its input the library keeps to
 * its quicker Huffman decoding up to the image's last MCU, where it leaves
 * it once fewer bytes remain than an MCU of six blocks could take. (A run
 * of blocks gains nothing from them: the library never takes the quicker
 * path in an image with a restart interval.) */
constexpr size_t kJpegTail = 64 * 8 * 6;
/* data copied to have the tail: up to this size */
constexpr size_t kJpegTailCopyMax = 64 * 1024;

/* The data, its trailing zero bytes aside, ends with the end-of-image
 * marker: the library stops there, never running out of input. */
bool ends_image(const uint8_t *data, size_t size)
{
    while (size > 0 && data[size - 1] == 0) {
        size--;
    }
    return size >= 2 && data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

inline uint8_t clamp_sample(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

#if defined(__SSE2__)
/* One output row of the library's fancy 2 x horizontal upsampling of a
 * 16-sample row: with v the row's values (h2v1: the samples; h2v2: 3 x the
 * nearer row + the other, per column), output 2x is (3 v[x] + v[x-1] +
 * even_bias) >> shift and 2x + 1 is (3 v[x] + v[x+1] + odd_bias) >> shift,
 * v repeated past both ends, which is the library's special first and last
 * column. */
inline void h2_row_sse2(__m128i a, __m128i b, int even_bias, int odd_bias, int shift, uint8_t *out)
{
    const __m128i first = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1);
    const __m128i last = _mm_set_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    const __m128i prev_a = _mm_or_si128(_mm_slli_si128(a, 2), _mm_and_si128(a, first));
    const __m128i prev_b = _mm_or_si128(_mm_slli_si128(b, 2), _mm_srli_si128(a, 14));
    const __m128i next_a = _mm_or_si128(_mm_srli_si128(a, 2), _mm_slli_si128(b, 14));
    const __m128i next_b = _mm_or_si128(_mm_srli_si128(b, 2), _mm_and_si128(b, last));
    const __m128i eb = _mm_set1_epi16(static_cast<int16_t>(even_bias));
    const __m128i ob = _mm_set1_epi16(static_cast<int16_t>(odd_bias));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m128i a3 = _mm_add_epi16(_mm_add_epi16(a, a), a);
    const __m128i b3 = _mm_add_epi16(_mm_add_epi16(b, b), b);
    const __m128i ea = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(a3, prev_a), eb), sh);
    const __m128i oa = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(a3, next_a), ob), sh);
    const __m128i eb2 = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(b3, prev_b), eb), sh);
    const __m128i ob2 = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(b3, next_b), ob), sh);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_packus_epi16(_mm_unpacklo_epi16(ea, oa), _mm_unpackhi_epi16(ea, oa)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16),
                     _mm_packus_epi16(_mm_unpacklo_epi16(eb2, ob2), _mm_unpackhi_epi16(eb2, ob2)));
}

inline __m128i widen_lo(const uint8_t *p)
{
    return _mm_unpacklo_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
}

inline __m128i widen_hi(const uint8_t *p)
{
    return _mm_unpackhi_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
}
#endif

/* Chroma of a 32 x 32 block brought to 32 x 32 as the library's upsamplers
 * do for an image of that size: fancy (triangle) filters for 2 x 1, 1 x 2
 * and 2 x 2, plain repetition for 4 x 1 and 4 x 2; the rows above the first
 * and below the last repeat them. Rows of 32 samples in and out. */
void upsample(const uint8_t *in, int h, int v, uint8_t *out)
{
    constexpr int kRow = 32;
    const int cw = kRow / h, ch = kRow / v;
    if (h == 1 && v == 1) {
        memcpy(out, in, kRow * kRow);
#if defined(__SSE2__)
    } else if (h == 2 && v == 1) {
        for (int y = 0; y < ch; y++) {
            h2_row_sse2(widen_lo(in + y * kRow), widen_hi(in + y * kRow), 1, 2, 2, out + y * kRow);
        }
    } else if (h == 2 && v == 2) {
        for (int y = 0; y < ch; y++) {
            const uint8_t *i0 = in + y * kRow;
            const uint8_t *above = in + (y > 0 ? y - 1 : 0) * kRow;
            const uint8_t *below = in + (y < ch - 1 ? y + 1 : y) * kRow;
            const __m128i lo = widen_lo(i0), hi = widen_hi(i0);
            const __m128i lo3 = _mm_add_epi16(_mm_add_epi16(lo, lo), lo), hi3 = _mm_add_epi16(_mm_add_epi16(hi, hi), hi);
            h2_row_sse2(_mm_add_epi16(lo3, widen_lo(above)), _mm_add_epi16(hi3, widen_hi(above)), 8, 7, 4,
                        out + 2 * y * kRow);
            h2_row_sse2(_mm_add_epi16(lo3, widen_lo(below)), _mm_add_epi16(hi3, widen_hi(below)), 8, 7, 4,
                        out + (2 * y + 1) * kRow);
        }
#endif
    } else if (h == 2 && v == 1) { /* the same without SSE2 */
        for (int y = 0; y < ch; y++) {
            const uint8_t *i = in + y * kRow;
            uint8_t *o = out + y * kRow;
            o[0] = i[0];
            o[1] = static_cast<uint8_t>((i[0] * 3 + i[1] + 2) >> 2);
            for (int x = 1; x < cw - 1; x++) {
                const int c = i[x] * 3;
                o[2 * x] = static_cast<uint8_t>((c + i[x - 1] + 1) >> 2);
                o[2 * x + 1] = static_cast<uint8_t>((c + i[x + 1] + 2) >> 2);
            }
            o[2 * cw - 2] = static_cast<uint8_t>((i[cw - 1] * 3 + i[cw - 2] + 1) >> 2);
            o[2 * cw - 1] = i[cw - 1];
        }
    } else if (h == 1 && v == 2) {
        for (int y = 0; y < ch; y++) {
            const uint8_t *i0 = in + y * kRow;
            const uint8_t *above = in + (y > 0 ? y - 1 : 0) * kRow;
            const uint8_t *below = in + (y < ch - 1 ? y + 1 : y) * kRow;
            uint8_t *o0 = out + 2 * y * kRow, *o1 = o0 + kRow;
            for (int x = 0; x < cw; x++) {
                o0[x] = static_cast<uint8_t>((i0[x] * 3 + above[x] + 1) >> 2);
                o1[x] = static_cast<uint8_t>((i0[x] * 3 + below[x] + 2) >> 2);
            }
        }
    } else if (h == 2 && v == 2) {
        for (int y = 0; y < ch; y++) {
            const uint8_t *i0 = in + y * kRow;
            for (int half = 0; half < 2; half++) {
                const int near = half == 0 ? (y > 0 ? y - 1 : 0) : (y < ch - 1 ? y + 1 : y);
                const uint8_t *i1 = in + near * kRow;
                uint8_t *o = out + (2 * y + half) * kRow;
                int last = i0[0] * 3 + i1[0];
                int cur = last;
                o[0] = static_cast<uint8_t>((cur * 4 + 8) >> 4);
                for (int x = 0; x < cw - 1; x++) {
                    const int next = i0[x + 1] * 3 + i1[x + 1];
                    if (x > 0) {
                        o[2 * x] = static_cast<uint8_t>((cur * 3 + last + 8) >> 4);
                    }
                    o[2 * x + 1] = static_cast<uint8_t>((cur * 3 + next + 7) >> 4);
                    last = cur;
                    cur = next;
                }
                o[2 * cw - 2] = static_cast<uint8_t>((cur * 3 + last + 8) >> 4);
                o[2 * cw - 1] = static_cast<uint8_t>((cur * 4 + 7) >> 4);
            }
        }
    } else { /* h == 4: repeat 4 across, v rows down */
        for (int y = 0; y < kRow; y++) {
            const uint8_t *i = in + (y / v) * kRow;
            uint8_t *o = out + y * kRow;
            for (int x = 0; x < kRow; x++) {
                o[x] = i[x / 4];
            }
        }
    }
}

/* YCbCr of a 32 x 32 block to packed pixels: bytes r, g, b at their offsets
 * in pixels of px bytes, alpha 0xFF at offset a when a >= 0. */
template <int R, int G, int B, int A, int PX>
void ycc_to_rgb(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint8_t *dest, size_t stride)
{
    const YccTables &t = ycc_tables();
    for (int i = 0; i < 32 * 32; i++) {
        const int l = y[i];
        uint8_t *o = dest + static_cast<size_t>(i / 32) * stride + static_cast<size_t>(i % 32) * PX;
        o[R] = clamp_sample(l + t.cr_r[cr[i]]);
        o[G] = clamp_sample(l + static_cast<int>((t.cb_g[cb[i]] + t.cr_g[cr[i]]) >> 16));
        o[B] = clamp_sample(l + t.cb_b[cb[i]]);
        if constexpr (A >= 0) {
            o[A] = 0xFF;
        }
    }
}

#if defined(__SSE2__)
/* The same conversion eight pixels at a time for 4-byte pixels, in 32-bit
 * lanes where the tables' products need them. With x = Cb or Cr - 128 the
 * tables' fixed-point factors split into a whole multiple of 65536 and a
 * part that fits 16 bits:
 *   R = Y + xr + ((26345 xr + 32768) >> 16)              (91881 = 65536 + 26345)
 *   G = Y - xr + ((-22554 xb + 18734 xr + 32768) >> 16)  (-46802 = -65536 + 18734)
 *   B = Y + 2 xb + ((-14942 xb + 32768) >> 16)           (116130 = 131072 - 14942)
 * which are the tables' values exactly; saturation to 0..255 is their
 * range limit. */
template <bool kBgra>
void ycc_row_4byte_sse2(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint8_t *dest, size_t n)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i center = _mm_set1_epi16(128);
    const __m128i half = _mm_set1_epi32(32768);
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i k_r = _mm_set1_epi32(26345);
    const __m128i k_g = _mm_set1_epi32(static_cast<int>((18734u << 16) | static_cast<uint16_t>(-22554)));
    const __m128i k_b = _mm_set1_epi32(static_cast<uint16_t>(-14942));
    auto term = [&](__m128i pairs, __m128i k) { return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, k), half), 16); };
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const __m128i l = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + i)), zero);
        const __m128i xb =
            _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + i)), zero), center);
        const __m128i xr =
            _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr + i)), zero), center);
        const __m128i r_t = _mm_packs_epi32(term(_mm_unpacklo_epi16(xr, zero), k_r), term(_mm_unpackhi_epi16(xr, zero), k_r));
        const __m128i g_t = _mm_packs_epi32(term(_mm_unpacklo_epi16(xb, xr), k_g), term(_mm_unpackhi_epi16(xb, xr), k_g));
        const __m128i b_t = _mm_packs_epi32(term(_mm_unpacklo_epi16(xb, zero), k_b), term(_mm_unpackhi_epi16(xb, zero), k_b));
        const __m128i r = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(l, xr), r_t), zero);
        const __m128i g = _mm_packus_epi16(_mm_add_epi16(_mm_sub_epi16(l, xr), g_t), zero);
        const __m128i b = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(l, _mm_add_epi16(xb, xb)), b_t), zero);
        const __m128i first = kBgra ? _mm_unpacklo_epi8(b, g) : _mm_unpacklo_epi8(r, g);
        const __m128i second = kBgra ? _mm_unpacklo_epi8(r, alpha) : _mm_unpacklo_epi8(b, alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i * 4), _mm_unpacklo_epi16(first, second));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i * 4 + 16), _mm_unpackhi_epi16(first, second));
    }
}


#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define BBDEC_AVX2 1
/* The same sixteen pixels at a time, where the processor has AVX2 (the
 * 256-bit forms of the same steps; the two 128-bit halves of the results
 * hold pixels 0-3 and 8-11, 4-7 and 12-15). */
__attribute__((target("avx2"))) inline __m256i ycc_term_avx2(__m256i pairs, __m256i k)
{
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, k), _mm256_set1_epi32(32768)), 16);
}

template <bool kBgra>
__attribute__((target("avx2"))) size_t ycc_row_4byte_avx2(const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                                                           uint8_t *dest, size_t n)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i center = _mm256_set1_epi16(128);
    const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i k_r = _mm256_set1_epi32(26345);
    const __m256i k_g = _mm256_set1_epi32(static_cast<int>((18734u << 16) | static_cast<uint16_t>(-22554)));
    const __m256i k_b = _mm256_set1_epi32(static_cast<uint16_t>(-14942));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i l = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i)));
        const __m256i xb =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cb + i))), center);
        const __m256i xr =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cr + i))), center);
        const __m256i r_t =
            _mm256_packs_epi32(ycc_term_avx2(_mm256_unpacklo_epi16(xr, zero), k_r), ycc_term_avx2(_mm256_unpackhi_epi16(xr, zero), k_r));
        const __m256i g_t =
            _mm256_packs_epi32(ycc_term_avx2(_mm256_unpacklo_epi16(xb, xr), k_g), ycc_term_avx2(_mm256_unpackhi_epi16(xb, xr), k_g));
        const __m256i b_t =
            _mm256_packs_epi32(ycc_term_avx2(_mm256_unpacklo_epi16(xb, zero), k_b), ycc_term_avx2(_mm256_unpackhi_epi16(xb, zero), k_b));
        const __m256i r = _mm256_packus_epi16(_mm256_add_epi16(_mm256_add_epi16(l, xr), r_t), zero);
        const __m256i g = _mm256_packus_epi16(_mm256_add_epi16(_mm256_sub_epi16(l, xr), g_t), zero);
        const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(_mm256_add_epi16(l, _mm256_add_epi16(xb, xb)), b_t), zero);
        const __m256i first = kBgra ? _mm256_unpacklo_epi8(b, g) : _mm256_unpacklo_epi8(r, g);
        const __m256i second = kBgra ? _mm256_unpacklo_epi8(r, alpha) : _mm256_unpacklo_epi8(b, alpha);
        const __m256i lo = _mm256_unpacklo_epi16(first, second); /* pixels 0-3 | 8-11 */
        const __m256i hi = _mm256_unpackhi_epi16(first, second); /* pixels 4-7 | 12-15 */
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + i * 4), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + i * 4 + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}

bool have_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

/* A row of n pixels of an image: sixteen or eight at a time, the rest one
 * by one with the tables. */
template <bool kBgra>
void ycc_row_4byte(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint8_t *dest, size_t n)
{
    size_t done = 0;
#if defined(BBDEC_AVX2)
    if (have_avx2()) {
        done = ycc_row_4byte_avx2<kBgra>(y, cb, cr, dest, n);
    }
#endif
    ycc_row_4byte_sse2<kBgra>(y + done, cb + done, cr + done, dest + done * 4, n - done);
    const YccTables &t = ycc_tables();
    for (size_t i = done + ((n - done) & ~static_cast<size_t>(7)); i < n; i++) {
        uint8_t *o = dest + i * 4;
        const int l = y[i];
        o[kBgra ? 2 : 0] = clamp_sample(l + t.cr_r[cr[i]]);
        o[1] = clamp_sample(l + static_cast<int>((t.cb_g[cb[i]] + t.cr_g[cr[i]]) >> 16));
        o[kBgra ? 0 : 2] = clamp_sample(l + t.cb_b[cb[i]]);
        o[3] = 0xFF;
    }
}

template <bool kBgra>
void ycc_to_4byte(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint8_t *dest, size_t stride)
{
#if defined(BBDEC_AVX2)
    if (have_avx2()) {
        for (int r = 0; r < 32; r++) {
            ycc_row_4byte_avx2<kBgra>(y + r * 32, cb + r * 32, cr + r * 32, dest + r * stride, 32);
        }
        return;
    }
#endif
    for (int r = 0; r < 32; r++) {
        ycc_row_4byte_sse2<kBgra>(y + r * 32, cb + r * 32, cr + r * 32, dest + r * stride, 32);
    }
}

/* The vertical sums of a chroma row from x on (3 near + far, or near),
 * then the first and last repeated past the ends. */
inline void finish_sums(int v, const uint8_t *near, const uint8_t *far, size_t x, size_t dw, int16_t *t)
{
    for (; x < dw; x++) {
        t[x] = static_cast<int16_t>(v == 2 ? near[x] * 3 + far[x] : near[x]);
    }
    t[-1] = t[0];
    t[dw] = t[dw - 1];
}

#if defined(BBDEC_AVX2)
/* The vertical sums of fancy_row for h = 2 (3 near + far, or near), the
 * first and last repeated past the ends. */
__attribute__((target("avx2"))) void fancy_sums_h2_avx2(int v, const uint8_t *near, const uint8_t *far, size_t dw,
                                                         int16_t *t)
{
    size_t x = 0;
    for (; x + 16 <= dw; x += 16) {
        const __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(near + x)));
        __m256i sum = n;
        if (v == 2) {
            const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(far + x)));
            sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(n, n), n), f);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + x), sum);
    }
    finish_sums(v, near, far, x, dw, t);
}

/* even and odd chroma, less 128, of sixteen sums at t */
__attribute__((target("avx2"))) inline void fancy_h2_avx2(const int16_t *t, __m256i even_bias, __m256i odd_bias,
                                                           __m128i shift, __m256i *even, __m256i *odd)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t));
    const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t - 1));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + 1));
    const __m256i a3 = _mm256_add_epi16(_mm256_add_epi16(a, a), a);
    *even = _mm256_sra_epi16(_mm256_add_epi16(_mm256_add_epi16(a3, prev), even_bias), shift);
    *odd = _mm256_sra_epi16(_mm256_add_epi16(_mm256_add_epi16(a3, next), odd_bias), shift);
}

/* R, G and B of sixteen pixels in 16-bit lanes, not yet saturated */
__attribute__((target("avx2"))) inline void ycc_16bit_avx2(__m256i l, __m256i xb, __m256i xr, __m256i *r, __m256i *g,
                                                            __m256i *b)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i k_g = _mm256_set1_epi32(static_cast<int>((18734u << 16) | static_cast<uint16_t>(-22554)));
    const __m256i xr2 = _mm256_add_epi16(xr, xr), xb2 = _mm256_add_epi16(xb, xb);
    const __m256i r_t = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(xr2, _mm256_set1_epi16(26345)), one), 1);
    const __m256i b_t = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(xb2, _mm256_set1_epi16(-14942)), one), 1);
    const __m256i g_lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), k_g), half);
    const __m256i g_hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), k_g), half);
    const __m256i g_t = _mm256_packs_epi32(_mm256_srai_epi32(g_lo, 16), _mm256_srai_epi32(g_hi, 16));
    *r = _mm256_add_epi16(_mm256_add_epi16(l, xr), r_t);
    *g = _mm256_add_epi16(_mm256_sub_epi16(l, xr), g_t);
    *b = _mm256_add_epi16(_mm256_add_epi16(l, xb2), b_t);
}

/* One output row of an image with 2 x 1 or 2 x 2 chroma: fancy_row's
 * upsampling of both chroma rows and ycc_row_4byte's conversion in one
 * pass, 32 pixels at a time. Sixteen sums give the chroma of the even and
 * of the odd pixels, which stay apart in 16-bit lanes (the luma split to
 * match) until the bytes are packed, and the 128 that centres the chroma
 * comes off inside the upsampling's rounding:
 *   (3 t[x] + t[x-1] + 8) >> 4 - 128 = (3 t[x] + t[x-1] + 8 - 2048) >> 4
 * R and B take their fractions from 16-bit high products, as the library's
 * own converters do, with the tables' rounding exactly:
 *   (26345 x + 32768) >> 16 = (((2x * 26345) >> 16) + 1) >> 1
 * and -14942 the same way; G keeps the 32-bit sums of ycc_row_4byte.
 * Sums of both chroma rows come from fancy_sums_h2_avx2 (room for dw + 18
 * each: read past their ends); the luma row is read up to 31 bytes past
 * its width, a last group short of 32 pixels goes through a buffer, so
 * that no byte past the row's width pixels is written. */
template <bool kBgra>
__attribute__((target("avx2"))) void fancy_ycc_row_h2_avx2(int v, const uint8_t *y, const int16_t *t_cb,
                                                            const int16_t *t_cr, uint8_t *dest, size_t width)
{
    const __m256i even_bias = _mm256_set1_epi16(static_cast<int16_t>(v == 2 ? 8 - 2048 : 1 - 512));
    const __m256i odd_bias = _mm256_set1_epi16(static_cast<int16_t>(v == 2 ? 7 - 2048 : 2 - 512));
    const __m128i shift = _mm_cvtsi32_si128(v == 2 ? 4 : 2);
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
    /* per 128-bit half: the even pixels' bytes, then the odd ones', into
     * pixel order */
    const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                           11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (size_t p = 0; p < width; p += 32) {
        const size_t x = p / 2;
        __m256i xb_e, xb_o, xr_e, xr_o;
        fancy_h2_avx2(t_cb + x, even_bias, odd_bias, shift, &xb_e, &xb_o);
        fancy_h2_avx2(t_cr + x, even_bias, odd_bias, shift, &xr_e, &xr_o);
        /* luma halves: pixels p to p + 15, p + 16 to p + 31, as the sums */
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + p));
        __m256i r_e, g_e, b_e, r_o, g_o, b_o;
        ycc_16bit_avx2(_mm256_and_si256(l, low_bytes), xb_e, xr_e, &r_e, &g_e, &b_e);
        ycc_16bit_avx2(_mm256_srli_epi16(l, 8), xb_o, xr_o, &r_o, &g_o, &b_o);
        const __m256i r = _mm256_shuffle_epi8(_mm256_packus_epi16(r_e, r_o), order);
        const __m256i g = _mm256_shuffle_epi8(_mm256_packus_epi16(g_e, g_o), order);
        const __m256i b = _mm256_shuffle_epi8(_mm256_packus_epi16(b_e, b_o), order);
        const __m256i first_lo = kBgra ? _mm256_unpacklo_epi8(b, g) : _mm256_unpacklo_epi8(r, g);
        const __m256i first_hi = kBgra ? _mm256_unpackhi_epi8(b, g) : _mm256_unpackhi_epi8(r, g);
        const __m256i second_lo = kBgra ? _mm256_unpacklo_epi8(r, alpha) : _mm256_unpacklo_epi8(b, alpha);
        const __m256i second_hi = kBgra ? _mm256_unpackhi_epi8(r, alpha) : _mm256_unpackhi_epi8(b, alpha);
        const __m256i q0 = _mm256_unpacklo_epi16(first_lo, second_lo); /* pixels 0-3 | 16-19 */
        const __m256i q1 = _mm256_unpackhi_epi16(first_lo, second_lo); /* 4-7 | 20-23 */
        const __m256i q2 = _mm256_unpacklo_epi16(first_hi, second_hi); /* 8-11 | 24-27 */
        const __m256i q3 = _mm256_unpackhi_epi16(first_hi, second_hi); /* 12-15 | 28-31 */
        alignas(32) uint8_t last[32 * 4];
        uint8_t *out = p + 32 <= width ? dest + p * 4 : last;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(q0, q1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_permute2x128_si256(q2, q3, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 64), _mm256_permute2x128_si256(q0, q1, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 96), _mm256_permute2x128_si256(q2, q3, 0x31));
        if (out == last) {
            memcpy(dest + p * 4, last, (width - p) * 4);
        }
    }
}
#endif

/* One output row of an image's chroma as the library's fancy upsamplers
 * give it: near is the chroma row the output row lies in, far (v = 2) the
 * one above it (upper) or below it; dw samples each, dw * h out. With t the
 * vertical sums (3 near + far, or near), repeated past both ends (sums
 * room for dw + 18, out for dw * h + 32: both written past their ends):
 *   2 x 2: 2x = (3 t[x] + t[x-1] + 8) >> 4, 2x + 1 = (3 t[x] + t[x+1] + 7) >> 4
 *   2 x 1: the same with the biases 1 and 2 and a shift of 2
 *   1 x 2: x = (t[x] + 1 or 2) >> 2 (upper or lower row) */
void fancy_row(int h, int v, bool upper, const uint8_t *near, const uint8_t *far, size_t dw, int16_t *sums,
               uint8_t *out)
{
    int16_t *t = sums + 1;
    size_t x = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; x + 8 <= dw; x += 8) {
        const __m128i n = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(near + x)), zero);
        __m128i sum = n;
        if (v == 2) {
            const __m128i f = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(far + x)), zero);
            sum = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(n, n), n), f);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t + x), sum);
    }
    finish_sums(v, near, far, x, dw, t);
    if (h == 1) {
        const __m128i bias = _mm_set1_epi16(upper ? 1 : 2);
        for (x = 0; x < dw; x += 16) {
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + x)), bias), 2);
            const __m128i hi =
                _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + x + 8)), bias), 2);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(lo, hi));
        }
        return;
    }
    const __m128i eb = _mm_set1_epi16(v == 2 ? 8 : 1);
    const __m128i ob = _mm_set1_epi16(v == 2 ? 7 : 2);
    const __m128i sh = _mm_cvtsi32_si128(v == 2 ? 4 : 2);
    for (x = 0; x < dw; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + x));
        const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + x - 1));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + x + 1));
        const __m128i a3 = _mm_add_epi16(_mm_add_epi16(a, a), a);
        const __m128i even = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(a3, prev), eb), sh);
        const __m128i odd = _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(a3, next), ob), sh);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x),
                         _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
    }
}
#endif

} // namespace

JpegDecoder_v2::JpegDecoder_v2(int d_format, int e_format, int number)
    : d_format_(d_format), e_format_(e_format), number_(number)
{
    const bool grey = d_format_ == BBDEC_IMG_MONO8;
    header_ = jpeg_builtin_header(grey ? 0 : kJpegYuvTypeDefault);
    height_offset_ = grey ? kJpegGreyHeightOffset : kJpegColorHeightOffset;
    BBDEC_LOG_STATUS("Jdec create!");
}

JpegDecoder_v2::~JpegDecoder_v2()
{
    BBDEC_LOG_STATUS("Jdec destroy!");
}

void JpegDecoder_v2::get_jpeg_header(int layout)
{
    if (d_format_ != BBDEC_IMG_RGB32) {
        return;
    }
    if (layout < kJpegYuvTypeMin || layout > kJpegYuvTypeMax) {
        BBDEC_LOG_STATUS("unknown jpeg_yuv_type[%d]!", layout);
        return;
    }
    jpeg_yuv_type_ = layout;
    const std::vector<uint8_t> &builtin = jpeg_builtin_header(layout);
    if (builtin.size() != header_.size() || !same_but_size(builtin.data())) {
        header_changed();
    }
    header_ = builtin;
}

void JpegDecoder_v2::copy_header(const uint8_t *header)
{
    if (header == nullptr) {
        return;
    }
    if (!same_but_size(header)) {
        header_changed();
    }
    memcpy(header_.data(), header, header_.size());
}

bool JpegDecoder_v2::same_but_size(const uint8_t *header) const
{
    /* the frame size is patched for every block: only the rest tells a new
     * header */
    const size_t size = header_.size();
    const size_t at = height_offset_ + 4 <= size ? height_offset_ : size;
    const size_t after = at + 4 <= size ? at + 4 : size;
    return memcmp(header_.data(), header, at) == 0 && memcmp(header_.data() + after, header + after, size - after) == 0;
}

void JpegDecoder_v2::header_changed()
{
    split_ = false;
    tables_loaded_ = false;
}

void JpegDecoder_v2::split_header()
{
    split_ = true;
    tables_.clear();
    frame_.clear();
    stack_h_ = stack_v_ = 0;
    int h_samp = 0, v_samp = 0;
    bool restarts = false;
    const uint8_t *h = header_.data();
    const size_t size = header_.size();
    if (size < 4 || h[0] != 0xFF || h[1] != 0xD8) {
        return;
    }
    tables_.assign(h, h + 2);
    frame_.assign(h, h + 2);
    bool frame_seen = false;
    size_t pos = 2;
    while (pos + 4 <= size && h[pos] == 0xFF) {
        const uint8_t marker = h[pos + 1];
        const size_t end = pos + 2 + (static_cast<size_t>(h[pos + 2]) << 8 | h[pos + 3]);
        if (end < pos + 4 || end > size) {
            break;
        }
        if (marker == 0xDB || marker == 0xC4) { /* quantisation and Huffman tables */
            tables_.insert(tables_.end(), h + pos, h + end);
        } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDD) {
            restarts = restarts || marker == 0xDD;
            frame_.insert(frame_.end(), h + pos, h + end); /* application, comment, restart interval */
        } else if ((marker == 0xC0 || marker == 0xC1) && !frame_seen && pos + 5 == height_offset_ && end >= pos + 9) {
            frame_seen = true; /* the patched size is this frame header's */
            frame_height_offset_ = frame_.size() + 5;
            /* 8-bit samples, three components, the chroma ones 1 x 1 */
            if (end == pos + 19 && h[pos + 4] == 8 && h[pos + 9] == 3 && h[pos + 14] == 0x11 && h[pos + 17] == 0x11) {
                h_samp = h[pos + 11] >> 4;
                v_samp = h[pos + 11] & 0x0F;
            }
            frame_.insert(frame_.end(), h + pos, h + end);
        } else if (marker == 0xDA && frame_seen && end == size) {
            frame_sos_offset_ = frame_.size();
            frame_.insert(frame_.end(), h + pos, h + end); /* the scan header ends the header */
            /* one interleaved scan of the three components */
            const bool layout = (h_samp == 1 || h_samp == 2 || h_samp == 4) && (v_samp == 1 || v_samp == 2);
            if (layout && !restarts && end - pos == 14 && h[pos + 4] == 3) {
                stack_h_ = h_samp;
                stack_v_ = v_samp;
            }
            tables_.push_back(0xFF);
            tables_.push_back(0xD9);
            return;
        } else {
            break;
        }
        pos = end;
    }
    tables_.clear();
    frame_.clear();
}

void JpegDecoder_v2::load_tables()
{
    if (!split_) {
        split_header();
    }
    if (!frame_.empty() && !tables_loaded_) {
        restart(tables_.data(), tables_.size());
        tables_loaded_ = read_tables();
        if (!tables_loaded_) {
            frame_.clear(); /* read whole until the header changes */
        }
    }
}

bool JpegDecoder_v2::read_block_header(int width, int height)
{
    const uint8_t size[4] = {static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width)};
    memcpy(header_.data() + height_offset_, size, sizeof size);
    load_tables();
    if (!tables_loaded_) {
        restart(header_.data(), header_.size());
        return read_header();
    }
    memcpy(frame_.data() + frame_height_offset_, size, sizeof size);
    restart(frame_.data(), frame_.size());
    return read_header();
}

bool JpegDecoder_v2::begin_decode_with_header(const uint8_t *data, size_t size, int width, int height)
{
    if (data == nullptr || size == 0) {
        BBDEC_LOG_ERROR("data is null\n");
        return false;
    }
    if (header_.size() < height_offset_ + 4) {
        restart(header_.data(), header_.size());
        return false;
    }
    if (!read_block_header(width, height)) {
        return false;
    }
    ends_image_ = ends_image(data, size);
    if (size <= kJpegTailCopyMax && ends_image_) {
        tailed_.assign(data, data + size);
        tailed_.resize(size + kJpegTail, 0);
        set_source(tailed_.data(), tailed_.size());
    } else {
        set_source(data, size);
    }
    out_width_ = width;
    out_height_ = height;
    estimate_quality_once();
    switch (d_format_) {
    case BBDEC_IMG_RGB32:
        cinfo_.out_color_space = e_format_ == BBDEC_IMG_RGB24 ? JCS_EXT_RGBA : JCS_EXT_BGRA;
        break;
    case BBDEC_IMG_RGB24:
        cinfo_.out_color_space = e_format_ == BBDEC_IMG_RGB32 ? JCS_EXT_BGR : JCS_RGB;
        break;
    case BBDEC_IMG_RGB16:
        cinfo_.out_color_space = JCS_RGB565;
        break;
    case BBDEC_IMG_MONO8:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        return true;
    case BBDEC_IMG_YUV24:
        cinfo_.out_color_space = JCS_YCbCr;
        break;
    default:
        BBDEC_LOG_STATUS("undefined image format");
        break;
    }
    cal_yuv_type();
    return true;
}

bool JpegDecoder_v2::begin_decode_fuzzy_res(const uint8_t *data, size_t size, int *width, int *height)
{
    tables_loaded_ = false; /* a complete image brings tables of its own */
    if (!open_image(data, size, width, height)) {
        return false;
    }
    ends_image_ = ends_image(data, size);
    struct Spaces {
        J_COLOR_SPACE jpeg;
        J_COLOR_SPACE out;
    };
    static const Spaces kSpaces[] = {
        {JCS_YCbCr, JCS_EXT_BGRA},        /* RGB32 */
        {JCS_YCbCr, JCS_EXT_BGR},         /* RGB24 */
        {JCS_UNKNOWN, JCS_UNKNOWN},       /* RGB16: not defined */
        {JCS_GRAYSCALE, JCS_GRAYSCALE},   /* MONO8 */
        {JCS_YCbCr, JCS_YCbCr},           /* YUV24 */
    };
    if (d_format_ < 0 || d_format_ >= BBDEC_IMG_FORMAT_COUNT || kSpaces[d_format_].jpeg == JCS_UNKNOWN) {
        BBDEC_LOG_STATUS("undefined image format");
        BBDEC_LOG_STATUS("undefined image format");
        return true;
    }
    cinfo_.jpeg_color_space = kSpaces[d_format_].jpeg;
    cinfo_.out_color_space = kSpaces[d_format_].out;
    return true;
}

} // namespace bbdec

namespace bbdec {

bool JpegDecoder_v2::runs_stack() const
{
    return tables_loaded_ && stack_h_ != 0 && (d_format_ == BBDEC_IMG_RGB32 || d_format_ == BBDEC_IMG_RGB24);
}

void JpegDecoder_v2::convert_block(uint8_t *dest, size_t stride) const
{
    uint8_t cb[32 * 32], cr[32 * 32];
    upsample(stack_cb_, stack_h_, stack_v_, cb);
    upsample(stack_cr_, stack_h_, stack_v_, cr);
    if (d_format_ == BBDEC_IMG_RGB32) {
#if defined(__SSE2__)
        if (e_format_ == BBDEC_IMG_RGB24) {
            ycc_to_4byte<false>(stack_y_, cb, cr, dest, stride); /* RGBA */
        } else {
            ycc_to_4byte<true>(stack_y_, cb, cr, dest, stride); /* BGRA */
        }
#else
        if (e_format_ == BBDEC_IMG_RGB24) {
            ycc_to_rgb<0, 1, 2, 3, 4>(stack_y_, cb, cr, dest, stride); /* RGBA */
        } else {
            ycc_to_rgb<2, 1, 0, 3, 4>(stack_y_, cb, cr, dest, stride); /* BGRA */
        }
#endif
    } else if (e_format_ == BBDEC_IMG_RGB32) {
        ycc_to_rgb<2, 1, 0, -1, 3>(stack_y_, cb, cr, dest, stride); /* BGR */
    } else {
        ycc_to_rgb<0, 1, 2, -1, 3>(stack_y_, cb, cr, dest, stride); /* RGB */
    }
}

size_t JpegDecoder_v2::decode_stacked(const JpegBlockScan *blocks, size_t first, size_t end, JpegBlockDone done,
                                      void *user)
{
    /* the image: the frame 32 wide and 32 rows a block, a restart interval
     * of one block's MCUs, the scan header, each block's data without its
     * end-of-image marker and a restart marker between two blocks */
    const size_t n = end - first;
    const unsigned rows = static_cast<unsigned>(32 * n);
    const unsigned interval = static_cast<unsigned>((4 / stack_h_) * (4 / stack_v_));
    stack_.assign(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(frame_sos_offset_));
    const uint8_t size[4] = {static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(rows), 0, 32};
    memcpy(stack_.data() + frame_height_offset_, size, sizeof size);
    const uint8_t dri[6] = {0xFF, 0xDD, 0, 4, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)};
    stack_.insert(stack_.end(), dri, dri + sizeof dri);
    stack_.insert(stack_.end(), frame_.begin() + static_cast<std::ptrdiff_t>(frame_sos_offset_), frame_.end());
    for (size_t i = 0; i < n; i++) {
        const JpegBlockScan &b = blocks[first + i];
        stack_.insert(stack_.end(), b.data, b.data + b.size - 2);
        stack_.push_back(0xFF);
        stack_.push_back(i + 1 < n ? static_cast<uint8_t>(0xD0 + (i & 7)) : 0xD9);
    }

    volatile size_t next = 0; /* blocks handed to done */
    restart(stack_.data(), stack_.size());
    if (setjmp(err_.jump)) {
        jpeg_abort_decompress(&cinfo_);
        return next;
    }
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK || cinfo_.jpeg_color_space != JCS_YCbCr) {
        jpeg_abort_decompress(&cinfo_);
        stack_h_ = stack_v_ = 0; /* block by block until the header changes */
        return 0;
    }
    estimate_quality_once();
    cal_yuv_type();
    cinfo_.raw_data_out = TRUE;
    cinfo_.out_color_space = JCS_YCbCr;
    if (!jpeg_start_decompress(&cinfo_)) {
        jpeg_abort_decompress(&cinfo_);
        return 0;
    }
    const int luma_rows = 8 * stack_v_; /* rows of one call */
    JSAMPROW y_rows[16], cb_rows[8], cr_rows[8];
    JSAMPARRAY planes[3] = {y_rows, cb_rows, cr_rows};
    for (size_t b = 0; b < n; b++) {
        const long warnings = cinfo_.err->num_warnings;
        for (int r = 0; r < 32 / luma_rows; r++) {
            for (int k = 0; k < luma_rows; k++) {
                y_rows[k] = stack_y_ + (r * luma_rows + k) * 32;
            }
            for (int k = 0; k < 8; k++) {
                cb_rows[k] = stack_cb_ + (r * 8 + k) * 32;
                cr_rows[k] = stack_cr_ + (r * 8 + k) * 32;
            }
            if (jpeg_read_raw_data(&cinfo_, planes, static_cast<JDIMENSION>(luma_rows)) !=
                static_cast<JDIMENSION>(luma_rows)) {
                jpeg_abort_decompress(&cinfo_);
                return b;
            }
        }
        if (cinfo_.err->num_warnings != warnings) {
            jpeg_abort_decompress(&cinfo_); /* this block on its own, and the rest */
            return b;
        }
        const JpegBlockScan &blk = blocks[first + b];
        if (blk.place != nullptr) {
            convert_block(blk.place, blk.place_stride);
        } else {
            convert_block(blk.dest, static_cast<size_t>(32) * format_bpp(d_format_));
        }
        blocks_in_runs_++;
        done(user, first + b, true);
        next = b + 1;
    }
    jpeg_abort_decompress(&cinfo_);
    return n;
}

void JpegDecoder_v2::decode_blocks(const JpegBlockScan *blocks, size_t n, JpegBlockDone done, void *user)
{
    /* A block whose data does not end with the end-of-image marker is
     * decoded on its own: alone, the library stops at the end of its data
     * (its last rows may stay unwritten), where in a run it would find the
     * next block's restart marker. */
    auto ends_with_marker = [](const JpegBlockScan &b) {
        return b.data != nullptr && b.size >= 2 && b.data[b.size - 2] == 0xFF && b.data[b.size - 1] == 0xD9;
    };
    if (n > 1 && header_.size() >= height_offset_ + 4) {
        load_tables();
    }
    constexpr size_t kMaxRun = 256; /* blocks of one image, well below its 65535 rows */
    const size_t stride = static_cast<size_t>(32) * format_bpp(d_format_);
    size_t i = 0;
    while (i < n) {
        size_t end = i;
        while (end < n && end - i < kMaxRun && ends_with_marker(blocks[end])) {
            end++;
        }
        if (end - i > 1 && runs_stack()) {
            out_width_ = out_height_ = 32;
            i += decode_stacked(blocks, i, end, done, user);
        }
        if (i < n) { /* the block that ended the run or failed in it */
            const JpegBlockScan &b = blocks[i];
            const bool ok = begin_decode_with_header(b.data, b.size, 32, 32) && decode(b.dest, stride, 32);
            for (int y = 0; ok && b.place != nullptr && y < 32; y++) {
                memcpy(b.place + y * b.place_stride, b.dest + y * stride, stride);
            }
            done(user, i, ok);
            i++;
        }
    }
}

bool JpegDecoder_v2::components_fit() const
{
#if defined(__SSE2__)
    const jpeg_component_info *c = cinfo_.comp_info;
    if (d_format_ != BBDEC_IMG_RGB32 || (cinfo_.out_color_space != JCS_EXT_BGRA && cinfo_.out_color_space != JCS_EXT_RGBA) ||
        cinfo_.jpeg_color_space != JCS_YCbCr || cinfo_.num_components != 3 || c == nullptr || cinfo_.progressive_mode ||
        !cinfo_.do_fancy_upsampling || cinfo_.CCIR601_sampling || cinfo_.quantize_colors ||
        cinfo_.output_width != cinfo_.image_width || cinfo_.output_height != cinfo_.image_height) {
        return false;
    }
    const int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
    if (h < 1 || h > 2 || v < 1 || v > 2 || c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 ||
        c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1 || c[1].downsampled_width < 3 ||
        c[1].downsampled_width != c[2].downsampled_width || c[0].DCT_scaled_size != DCTSIZE ||
        c[1].DCT_scaled_size != DCTSIZE || c[2].DCT_scaled_size != DCTSIZE) {
        return false;
    }
    return ends_image_;
#else
    return false;
#endif
}

bool JpegDecoder_v2::read_image(uint8_t *destination, size_t row_stride)
{
    if (components_fit()) {
        return read_components(destination, row_stride);
    }
    return JpegDecoder::read_image(destination, row_stride);
}

bool JpegDecoder_v2::read_components(uint8_t *destination, size_t row_stride)
{
#if defined(__SSE2__)
    const bool bgra = cinfo_.out_color_space == JCS_EXT_BGRA;
    cinfo_.raw_data_out = TRUE;
    if (!jpeg_start_decompress(&cinfo_)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    const jpeg_component_info *c = cinfo_.comp_info;
    const int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
    const int luma_rows = DCTSIZE * v; /* of one row of iMCUs */
    const size_t yw = static_cast<size_t>(c[0].width_in_blocks) * DCTSIZE;
    const size_t cw = static_cast<size_t>(c[1].width_in_blocks) * DCTSIZE;
    const size_t dw = c[1].downsampled_width;
    const JDIMENSION dh = c[1].downsampled_height;
    const size_t slot = luma_rows * yw + 2 * DCTSIZE * cw;
    /* the row of iMCUs output, the one before and the one after it, and
     * room for reading a row of luma 32 pixels at a time */
    raw_.resize(3 * slot + 32);
    colsum_.assign(2 * (dw + 18), 0);
#if defined(BBDEC_AVX2)
    const bool fused = h == 2 && have_avx2(); /* upsampled and converted in one pass */
#else
    const bool fused = false;
#endif
    if (!fused) {
        up_cb_.assign(dw * 2 + 32, 0);
        up_cr_.assign(dw * 2 + 32, 0);
    }
    auto luma = [&](JDIMENSION k, int r) { return raw_.data() + (k % 3) * slot + r * yw; };
    auto chroma = [&](int ci, JDIMENSION k, int r) {
        return raw_.data() + (k % 3) * slot + luma_rows * yw + (ci * DCTSIZE + r) * cw;
    };
    auto read = [&](JDIMENSION k) {
        JSAMPROW y_rows[16], cb_rows[DCTSIZE], cr_rows[DCTSIZE];
        for (int r = 0; r < luma_rows; r++) {
            y_rows[r] = luma(k, r);
        }
        for (int r = 0; r < DCTSIZE; r++) {
            cb_rows[r] = chroma(0, k, r);
            cr_rows[r] = chroma(1, k, r);
        }
        JSAMPARRAY planes[3] = {y_rows, cb_rows, cr_rows};
        return jpeg_read_raw_data(&cinfo_, planes, static_cast<JDIMENSION>(luma_rows)) ==
               static_cast<JDIMENSION>(luma_rows);
    };
    const JDIMENSION total = cinfo_.total_iMCU_rows;
    const uint32_t width = cinfo_.output_width, height = cinfo_.output_height;
    JDIMENSION have = read(0) ? 1 : 0;
    bool stopped = have == 0;
    for (JDIMENSION k = 0; k < have && !stopped; k++) {
        /* a chroma row's lower neighbour may lie in the next row of iMCUs */
        if (v == 2 && k + 1 == have && have < total && read(have)) {
            have++;
        }
        for (int r = 0; r < DCTSIZE && !stopped; r++) {
            const JDIMENSION row = k * DCTSIZE + static_cast<JDIMENSION>(r);
            if (row >= dh) {
                break;
            }
            const uint8_t *near[2], *above[2], *below[2];
            for (int ci = 0; ci < 2; ci++) {
                near[ci] = chroma(ci, k, r);
                above[ci] = r > 0 ? chroma(ci, k, r - 1) : k > 0 ? chroma(ci, k - 1, DCTSIZE - 1) : near[ci];
                below[ci] = row + 1 >= dh ? near[ci] : r + 1 < DCTSIZE ? chroma(ci, k, r + 1) : chroma(ci, k + 1, 0);
            }
            if (v == 2 && row + 1 < dh && r + 1 == DCTSIZE && k + 1 >= have) {
                stopped = true; /* the library, too, waits for the next row */
                break;
            }
            for (int j = 0; j < v; j++) {
                const uint32_t out_row = k * static_cast<uint32_t>(luma_rows) + static_cast<uint32_t>(r * v + j);
                if (out_row >= height) {
                    break;
                }
                uint8_t *dest = destination + out_row * row_stride;
#if defined(BBDEC_AVX2)
                if (fused) {
                    int16_t *sums_cb = colsum_.data() + 1, *sums_cr = colsum_.data() + dw + 18 + 1;
                    fancy_sums_h2_avx2(v, near[0], j == 0 ? above[0] : below[0], dw, sums_cb);
                    fancy_sums_h2_avx2(v, near[1], j == 0 ? above[1] : below[1], dw, sums_cr);
                    if (bgra) {
                        fancy_ycc_row_h2_avx2<true>(v, luma(k, r * v + j), sums_cb, sums_cr, dest, width);
                    } else {
                        fancy_ycc_row_h2_avx2<false>(v, luma(k, r * v + j), sums_cb, sums_cr, dest, width);
                    }
                    continue;
                }
#endif
                const uint8_t *cb = near[0], *cr = near[1];
                if (h == 2 || v == 2) {
                    fancy_row(h, v, j == 0, near[0], j == 0 ? above[0] : below[0], dw, colsum_.data(), up_cb_.data());
                    fancy_row(h, v, j == 0, near[1], j == 0 ? above[1] : below[1], dw, colsum_.data(), up_cr_.data());
                    cb = up_cb_.data();
                    cr = up_cr_.data();
                }
                if (bgra) {
                    ycc_row_4byte<true>(luma(k, r * v + j), cb, cr, dest, width);
                } else {
                    ycc_row_4byte<false>(luma(k, r * v + j), cb, cr, dest, width);
                }
            }
        }
        if (k + 1 == have && have < total && v == 1 && read(have)) {
            have++;
        }
    }
    if (have < total || !jpeg_finish_decompress(&cinfo_)) {
        jpeg_abort_decompress(&cinfo_);
    }
    return true;
#else
    return JpegDecoder::read_image(destination, row_stride);
#endif
}

} // namespace bbdec
