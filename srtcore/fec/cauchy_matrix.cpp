/*
 * Supplies the coefficients of the recovery blocks. A one-time build fills shared tables: complete
 * matrices for m = 3 to 6, and for larger m only an ordered list of column values.
 * cauchy_codec_matrix() then returns a constant row for m = 2, a shared table up to m = 6, and
 * beyond that computes the rows for the requested k from the row generators and the column list.
 * The shared tables are not changed after the build, so pointers into them stay valid.
 */
#include "cauchy_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cauchy_field.h"
#include "cauchy_matrix_data.h"
#include "tavro-mem.h"

namespace {

using cauchy::gf_div;
using cauchy::gf_mul;
using cauchy_data::kRowGenerators;

constexpr int kFirstBuiltM = 7;
constexpr int kLastM = 254;

struct Matrices {
    // Fixed tables for m = 3..6, (m - 1) rows of 256 - m bytes each.
    std::vector<uint8_t> fixed[7];
    // Y_1.. for every m >= 7, 255 - m bytes per m, m ascending.
    std::vector<uint8_t> column_values;
    size_t column_offset[kLastM + 1] = {};
};

// Never destroyed: a transport thread may still code a group while the
// process runs its exit handlers.
Matrices &matrices()
{
    static Matrices *const m = new Matrices;
    return *m;
}
std::once_flag g_matrices_once;

void build_fixed()
{
    for (const auto &lists : cauchy_data::kFixedLists) {
        const int m = lists.m;
        const int width = 256 - m;
        auto &table = matrices().fixed[m];
        table.resize(static_cast<size_t>(m - 1) * width);
        for (int r = 0; r < m - 1; r++)
            for (int c = 0; c < width; c++) {
                // Addition in this field is XOR, so the divisor X + Y is x ^ y; gf_div takes the
                // dividend first.
                const uint8_t y = lists.y[c];
                table[r * width + c] = gf_mul(lists.s[r], gf_div(y, lists.x[r] ^ y));
            }
    }
}

// Column values for m >= 7: the elements G[m-1..253], by ascending weight of
// their coefficients over rows 0..m-2, then by value.
void build_column_values()
{
    int element_weight[256];
    for (int e = 0; e < 256; e++)
        element_weight[e] = cauchy::gf_bit_matrix_weight(static_cast<uint8_t>(e));

    // prefix[y][n]: weight of y over the rows 0..n-1.
    std::vector<uint16_t> prefix(256 * 255);
    for (int y = 2; y < 256; y++) {
        uint16_t sum = 0;
        prefix[y * 255] = 0;
        for (int r = 0; r < 254; r++) {
            const uint8_t x = kRowGenerators[r];
            // The generators are distinct, so x equals y only at y's own position, where the
            // divisor would be zero. The sort below reads y's sum only over rows before that
            // position, so the skipped term never affects the order.
            if (x != y)
                sum = static_cast<uint16_t>(sum + element_weight[gf_div(static_cast<uint8_t>(y), x ^ y)]);
            prefix[y * 255 + r + 1] = sum;
        }
    }

    // Lists are packed back to back: m = 7 starts at 0 with 248 values, m = 8 at 248 with 247, m =
    // 9 at 495.
    size_t total = 0;
    for (int m = kFirstBuiltM; m <= kLastM; m++) {
        matrices().column_offset[m] = total;
        total += 255 - m;
    }
    matrices().column_values.resize(total);
    std::vector<uint8_t> candidates;
    for (int m = kFirstBuiltM; m <= kLastM; m++) {
        // Rows 0 to m - 2 use the generators before this point, so no column value equals a row
        // value and x ^ y is never zero in the matrix.
        candidates.assign(kRowGenerators + m - 1, kRowGenerators + 254);
        const int rows = m - 1;
        // Ties are broken by value because std::sort is not stable; encoder and decoder must
        // arrive at the same column order. Light columns come first, so a small k gets the
        // cheapest ones.
        std::sort(candidates.begin(), candidates.end(), [&](uint8_t a, uint8_t b) {
            const uint16_t wa = prefix[a * 255 + rows], wb = prefix[b * 255 + rows];
            return wa != wb ? wa < wb : a < b;
        });
        std::copy(candidates.begin(), candidates.end(),
                  matrices().column_values.begin() + matrices().column_offset[m]);
    }
}

void build_all()
{
    // The field tables come first: both later steps multiply or divide through pointers that are
    // null until then.
    cauchy_field_tables_build();
    build_fixed();
    build_column_values();
}

} // namespace

namespace cauchy {

void matrices_build()
{
    std::call_once(g_matrices_once, build_all);
}

const uint8_t *column_values(int m)
{
    return matrices().column_values.data() + matrices().column_offset[m];
}

RecoveryMatrix::~RecoveryMatrix()
{
    if (heap_)
        free(const_cast<uint8_t *>(rows_));
}

} // namespace cauchy

const uint8_t *cauchy_codec_matrix(int k, int m, int *stride, uint8_t *scratch, bool *heap)
{
    cauchy::matrices_build();
    *heap = false;
    if (m == 2) {
        *stride = 254;
        return cauchy_data::kRowM2;
    }
    if (m <= 6) {
        *stride = 256 - m;
        return matrices().fixed[m].data();
    }

    const size_t size = static_cast<size_t>(k) * (m - 1);
    uint8_t *out = scratch;
    // Exactly 1024 bytes still fit the scratch area: k = 128 with m = 9 stays there, while k = 128
    // with m = 10 needs 1152 and goes to the heap.
    if (size > static_cast<size_t>(kCauchyMatrixScratch)) {
        out = static_cast<uint8_t *>(tavro_malloc(size));
        *heap = true;
    }
    const uint8_t *y = cauchy::column_values(m);
    for (int r = 0; r < m - 1; r++) {
        const uint8_t x = kRowGenerators[r];
        uint8_t *row = out + static_cast<size_t>(r) * k;
        // Column 0 has the fixed column value 1, which is not among the generators, so the divisor
        // is nonzero. The other columns take k - 1 listed values, which suffice because k + m <=
        // 256. As an example, x = 02 and y = 03 give 03 / 01 = 03.
        row[0] = gf_div(1, x ^ 1);
        for (int c = 1; c < k; c++)
            row[c] = gf_div(y[c - 1], x ^ y[c - 1]);
    }
    *stride = k;
    return out;
}
