// Recovery matrices of the Cauchy erasure code. Row r (0..m-2) holds the
// coefficients of recovery block r + 1; column c belongs to data block c.
#pragma once

#include <cstdint>

// Size of the scratch area callers hand to cauchy_codec_matrix.
constexpr int kCauchyMatrixScratch = 1024;

// Returns row 0 of the matrix for k data and m recovery blocks (m >= 2,
// k + m <= 256); row r starts *stride * r bytes further. For m <= 6 the
// result is a fixed table; otherwise it is built into scratch when k * (m - 1)
// fits, else into a heap area that the caller releases with free() (*heap is
// then true).
const uint8_t *cauchy_codec_matrix(int k, int m, int *stride, uint8_t *scratch, bool *heap);

namespace cauchy {

// Builds the field tables and the fixed matrices (thread-safe, once).
void matrices_build();

// Ordered column values Y_1, Y_2, ... (255 - m bytes) of the matrices for
// m >= 7; matrices_build() must have run.
const uint8_t *column_values(int m);

// Owns a matrix handed out by cauchy_codec_matrix and its scratch.
class RecoveryMatrix {
public:
    RecoveryMatrix(int k, int m) { rows_ = cauchy_codec_matrix(k, m, &stride_, scratch_, &heap_); }
    ~RecoveryMatrix();
    RecoveryMatrix(const RecoveryMatrix &) = delete;
    RecoveryMatrix &operator=(const RecoveryMatrix &) = delete;

    // Coefficient of recovery block j (0..m-1) for data block c.
    uint8_t coefficient(int j, int c) const { return j == 0 ? 1 : rows_[(j - 1) * stride_ + c]; }

private:
    uint8_t scratch_[kCauchyMatrixScratch];
    const uint8_t *rows_ = nullptr;
    int stride_ = 0;
    bool heap_ = false;
};

} // namespace cauchy
