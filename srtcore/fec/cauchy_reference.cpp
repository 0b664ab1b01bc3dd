// The straightforward coder: one multiply-add per coefficient and a Gaussian
// elimination over GF(2) that carries every row operation to the slices.
// The fast paths are checked against it.
#include <cstring>
#include <vector>

#include "cauchy_field.h"
#include "cauchy_internal.h"
#include "cauchy_kernels.h"
#include "cauchy_matrix.h"

namespace cauchy {

void reference_encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, size_t size,
                      const RecoveryMatrix &matrix)
{
    std::memset(recovery + size, 0, (m - 1) * size);
    for (int j = 1; j < m; j++)
        for (int c = 0; c < k; c++)
            multiply_add(recovery + j * size, data[c], matrix.coefficient(j, c), size);
}

void reference_decode(int k, CauchyBlock *blocks, size_t size, const RecoveryMatrix &matrix)
{
    const size_t slice = size / 8;
    std::vector<CauchyBlock *> known, rec;
    std::vector<bool> present(k, false);
    for (int i = 0; i < k; i++) {
        if (blocks[i].row < k) {
            known.push_back(&blocks[i]);
            present[blocks[i].row] = true;
        } else {
            rec.push_back(&blocks[i]);
        }
    }
    std::vector<int> missing;
    for (int r = 0; r < k; r++)
        if (!present[r])
            missing.push_back(r);
    const size_t e = rec.size();

    // Take the known data out of the recovery blocks.
    for (CauchyBlock *r : rec)
        for (CauchyBlock *d : known)
            multiply_add(r->data, d->data, matrix.coefficient(r->row - k, d->row), size);

    // Equation 8q + t is slice t of recovery record q; variable 8i + s is
    // slice s of missing row i.
    const size_t n = 8 * e;
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> bits(n * words, 0);
    auto bit = [&](size_t r, size_t p) { return bits[r * words + p / 64] >> (p % 64) & 1; };
    for (size_t q = 0; q < e; q++)
        for (size_t i = 0; i < e; i++) {
            const uint8_t *rows = gf_bit_matrix(matrix.coefficient(rec[q]->row - k, missing[i]));
            for (int t = 0; t < 8; t++)
                for (int s = 0; s < 8; s++)
                    if (rows[t] >> s & 1) {
                        const size_t p = 8 * i + s;
                        bits[(8 * q + t) * words + p / 64] |= uint64_t{1} << (p % 64);
                    }
        }
    auto slice_of = [&](size_t r) { return rec[r / 8]->data + (r % 8) * slice; };

    for (size_t p = 0; p < n; p++) {
        size_t r = p;
        while (r < n && !bit(r, p))
            r++;
        if (r == n)
            continue;
        if (r != p) {
            for (size_t w = 0; w < words; w++)
                std::swap(bits[r * words + w], bits[p * words + w]);
            cauchy_swap_blocks(slice_of(r), slice_of(p), slice);
        }
        for (r = p + 1; r < n; r++)
            if (bit(r, p)) {
                for (size_t w = 0; w < words; w++)
                    bits[r * words + w] ^= bits[p * words + w];
                cauchy_xor_into(slice_of(r), slice_of(p), slice);
            }
    }
    for (size_t p = n - 1; p >= 1; p--)
        for (size_t r = 0; r < p; r++)
            if (bit(r, p))
                cauchy_xor_into(slice_of(r), slice_of(p), slice);

    for (size_t q = 0; q < e; q++)
        rec[q]->row = static_cast<uint8_t>(missing[q]);
}

} // namespace cauchy
