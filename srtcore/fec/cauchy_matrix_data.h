// Constant lists from which the recovery matrices are derived.
#pragma once

#include <cstdint>

namespace cauchy_data {

// G: row values of the matrices for m >= 7 (a permutation of 02..ff).
extern const uint8_t kRowGenerators[254];
// The single matrix row for m = 2 (254 coefficients).
extern const uint8_t kRowM2[254];

// Row values X, row factors s and column values Y of the fixed matrices for
// m = 3..6; entry (r, c) = s[r] * Y[c] / (X[r] + Y[c]).
struct FixedMatrixLists {
    int m;
    const uint8_t *x;  // m - 1 values
    const uint8_t *s;  // m - 1 values
    const uint8_t *y;  // 256 - m values
};
extern const FixedMatrixLists kFixedLists[4];

} // namespace cauchy_data
