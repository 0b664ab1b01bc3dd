// Bit-sliced linear combinations of blocks: the work horse of encode and
// decode.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cauchy {

// How combinations are turned into slice XORs. All give the same bytes.
enum class Path {
    Auto,      // windowed where the shared slice sums pay for themselves
    Plain,     // every one bit of a coefficient's bit matrix is one slice XOR
    Windowed,  // sums of slices 0-3 and 4-7 of each source are built first
    Reference  // the straightforward multiply-add and bit elimination
};

// out[o] = sum over c of coef[o * count + c] x in[c], for o < outputs, where
// x is the bit-sliced product of a coefficient and a block of size bytes
// (size a multiple of 8). Outputs must not overlap the inputs. Path::Reference
// is treated as Path::Plain here.
void combine(int count, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
             size_t size, Path path);

// target ^= e x source, one slice XOR for each one bit of the bit matrix of e.
void multiply_add(uint8_t *target, const uint8_t *source, uint8_t e, size_t size);

} // namespace cauchy
