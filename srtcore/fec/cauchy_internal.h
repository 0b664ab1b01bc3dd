// Codec internals shared by its source files, and entry points with a chosen
// coding path for tests and benchmarks.
#pragma once

#include <vector>

#include "cauchy_codec.h"
#include "cauchy_engine.h"

namespace cauchy {

class RecoveryMatrix;

int encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size, Path path);
int decode(int k, int m, CauchyBlock *blocks, int size, Path path);

// Auto becomes Affine where the processor has the affine instructions and
// Sliced where it does not; so does Affine.
Path resolve(Path path);

// Coefficients of recovery blocks 1..m-1 for k data blocks, row-major with
// stride k; the last shape asked for is kept per thread.
const uint8_t *recovery_coefficients(int k, int m);

// Plan of recovery blocks 1..m-1 of one shape (not for Affine or Reference),
// kept per thread and path for the last shape asked for.
const Plan &recovery_plan(int k, int m, size_t size, Path path);

// The records of a decode call: data and recovery records in array order,
// and the rows below k that no record has, ascending (as many as recovery
// records in a valid call).
struct DecodeSplit {
    std::vector<CauchyBlock *> known;
    std::vector<CauchyBlock *> recovery;
    std::vector<int> missing;
};

// Rebuilds the missing rows of a validated call with at least one recovery
// record (k >= 2, m >= 2, k + m <= 256, size a multiple of 8).
bool fast_decode(int k, int m, const DecodeSplit &split, size_t size, Path path);

// The straightforward forms: recovery blocks 1..m-1 (zeroed first), and the
// rebuild of a validated call with recovery records.
void reference_encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, size_t size,
                      const RecoveryMatrix &matrix);
void reference_decode(int k, CauchyBlock *blocks, size_t size, const RecoveryMatrix &matrix);

} // namespace cauchy
