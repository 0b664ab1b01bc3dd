// Codec entry points with a chosen coding path, for tests and benchmarks.
#pragma once

#include "cauchy_codec.h"
#include "cauchy_engine.h"

namespace cauchy {

int encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size, Path path);
int decode(int k, int m, CauchyBlock *blocks, int size, Path path);

// The straightforward forms: recovery blocks 1..m-1 (zeroed first), and the
// rebuild of a validated decode with e recovery records (steps after the
// known data is known).
class RecoveryMatrix;
void reference_encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, size_t size,
                      const RecoveryMatrix &matrix);
void reference_decode(int k, CauchyBlock *blocks, size_t size, const RecoveryMatrix &matrix);

} // namespace cauchy
