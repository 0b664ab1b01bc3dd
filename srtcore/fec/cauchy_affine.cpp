// Choice of the affine unit, and the parts of the affine path that do not
// depend on it.
#include <cstring>

#include "cauchy_engine.h"
#include "cauchy_field.h"

namespace cauchy {

// These kernels use instructions that not every processor has, so they may be called only through
// a choice made by the run-time checks below.
void combine_affine_avx512(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out,
                           const uint8_t *coef, size_t size, uint8_t *sum);
void combine_affine_avx2(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out,
                         const uint8_t *coef, size_t size, uint8_t *sum);
void combine_shuffle_avx2(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out,
                          const uint8_t *coef, size_t size, uint8_t *sum);
void matrix_product_avx512(const uint8_t *a, int rows, int inner, const uint8_t *b, int n, uint8_t *out);

namespace {

bool has_avx512_affine()
{
    // The checks run during static initialisation of g_affine, possibly before the compiler's own
    // processor detection, so that is started explicitly.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
}

bool has_avx2_affine()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

enum class AffineUnit { None, Avx2Shuffle, Avx2, Avx512 };

// Tries the most demanding unit first. A processor with AVX2 and GFNI but lacking one of the
// AVX-512 features gets Avx2; one with AVX2 alone gets the shuffle form.
AffineUnit best_affine_unit()
{
    return has_avx512_affine() ? AffineUnit::Avx512
           : has_avx2_affine() ? AffineUnit::Avx2
           : has_avx2()        ? AffineUnit::Avx2Shuffle
                               : AffineUnit::None;
}

AffineUnit g_affine = best_affine_unit();

} // namespace

bool affine_supported()
{
    return g_affine != AffineUnit::None;
}

const char *affine_unit()
{
    switch (g_affine) {
    case AffineUnit::Avx512: return "avx512";
    case AffineUnit::Avx2: return "avx2";
    case AffineUnit::Avx2Shuffle: return "avx2-shuffle";
    case AffineUnit::None: break;
    }
    return "";
}

// Switches only if the processor supports the named unit; an unknown or unsupported name returns
// false and leaves the current choice in place. The name must not be null, because strcmp reads
// it.
bool use_affine_unit(const char *unit)
{
    if (std::strcmp(unit, "avx512") == 0 && has_avx512_affine())
        g_affine = AffineUnit::Avx512;
    else if (std::strcmp(unit, "avx2") == 0 && has_avx2_affine())
        g_affine = AffineUnit::Avx2;
    else if (std::strcmp(unit, "avx2-shuffle") == 0 && has_avx2())
        g_affine = AffineUnit::Avx2Shuffle;
    else
        return false;
    return true;
}

// The last branch also catches AffineUnit::None, so callers must check affine_supported() first;
// the shuffle kernel needs AVX2.
void combine_affine(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                    size_t size, uint8_t *sum)
{
    if (g_affine == AffineUnit::Avx512)
        combine_affine_avx512(inputs, in, outputs, out, coef, size, sum);
    else if (g_affine == AffineUnit::Avx2)
        combine_affine_avx2(inputs, in, outputs, out, coef, size, sum);
    else
        combine_shuffle_avx2(inputs, in, outputs, out, coef, size, sum);
}

// Multiplies a (rows by inner) by b (inner by n), both stored row by row, with XOR as the
// addition. Unlike combine_affine, it has a plain path that works without any vector unit.
void matrix_product(const uint8_t *a, int rows, int inner, const uint8_t *b, int n, uint8_t *out)
{
    if (g_affine == AffineUnit::Avx512) {
        matrix_product_avx512(a, rows, inner, b, n, out);
        return;
    }
    // The products are XORed into out, so it must start at zero, and it must not overlap a or b.
    std::memset(out, 0, static_cast<size_t>(rows) * n);
    for (int i = 0; i < rows; i++)
        for (int q = 0; q < inner; q++) {
            const uint8_t f = a[i * inner + q];
            // A zero factor contributes nothing, so its whole row of b is skipped.
            if (!f)
                continue;
            // Picks the table row for this factor once; the inner loop then needs one lookup and
            // one XOR per byte.
            const uint8_t *mul = cauchy_product_table[f];
            const uint8_t *src = b + static_cast<size_t>(q) * n;
            uint8_t *dst = out + static_cast<size_t>(i) * n;
            for (int c = 0; c < n; c++)
                dst[c] ^= mul[src[c]];
        }
}

} // namespace cauchy
