// Bit-sliced linear combinations of blocks, the work horse of encode and
// decode. A combination is first planned as a list of slice gathers, then run;
// plans for fixed shapes can be kept and run again on other blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cauchy_kernels.h"

namespace cauchy {

// How combinations are computed. All give the same bytes.
enum class Path {
    Auto,      // Affine where the processor has it, else Sliced
    Sliced,    // slice XORs, with sums of slices where they pay for themselves
    Plain,     // every one bit of a coefficient's bit matrix is one slice XOR
    Windowed,  // sums of slices 0-3 and of slices 4-7 of each source are built first
    Affine,    // bit planes: GF(2) affine instructions (GFNI with AVX-512 or AVX2), or AVX2 byte shuffles
    Reference  // the straightforward multiply-add and bit elimination
};

// Whether the processor runs Path::Affine: GF(2) affine instructions (GFNI)
// with AVX-512 (BW, VBMI) or with AVX2, or without GFNI the same bit planes
// multiplied by nibble tables with the AVX2 byte shuffle.
//
// The affine path works on strips of 64 (AVX-512) or 32 (AVX2) positions.
// For each position of a slice, the 8 slices of a block give 8 bytes, and a
// coefficient mixes them bit plane by bit plane with its 8 x 8 bit matrix. A
// byte transpose gathers the 8 bytes of each position into one 64-bit word,
// and a bit transpose of that word turns each bit plane into one byte, on
// which the affine instruction applies the coefficient's matrix in one step.
// Both transposes are their own inverse, so outputs go back the same way.
bool affine_supported();

// Name of the unit the affine path uses ("avx512", "avx2", "avx2-shuffle" or
// "" for none), and a way to choose a unit the processor has (for tests; not
// safe while other threads code).
const char *affine_unit();
bool use_affine_unit(const char *unit);

// out[o] = sum over c of coef[o * inputs + c] x in[c], with the affine
// instructions; affine_supported() must be true. An output may be one of the
// inputs (every strip of the inputs is read before that strip of any output
// is written), but must not overlap another block partly. When `sum` is
// given it receives the XOR of all inputs (where the unit can, from the same
// pass over them); it must not overlap any input or output.
void combine_affine(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                    size_t size, uint8_t *sum = nullptr);

// out (rows x n) = a (rows x inner) times b (inner x n), row-major, over
// GF(2^8) in the field's own representation (vectorised where the affine
// path is AVX-512).
void matrix_product(const uint8_t *a, int rows, int inner, const uint8_t *b, int n, uint8_t *out);

// out[o] = sum over c of coef[o * inputs + c] x in[c] (x: the bit-sliced
// product of a coefficient and a block), as gathers of slices. Base index c <
// inputs names input c; base index `inputs` names the plan's sum area.
struct Plan {
    struct Job {
        uint32_t first;   // into terms
        uint32_t count;
        uint32_t offset;  // into the sum area (builds) or the output block (jobs)
    };
    int inputs = 0;
    int outputs = 0;
    size_t slice = 0;
    size_t sum_bytes = 0;
    std::vector<Term> terms;
    std::vector<Job> builds;  // slice sums, run first
    std::vector<Job> jobs;    // 8 per output, output after output
};

// Plans the combination; size is a multiple of 8. Auto plans as Sliced,
// Reference and Affine as Plain.
void plan_combine(Plan &plan, int inputs, int outputs, const uint8_t *coef, size_t size, Path path);

// Runs a plan. When first is given, first[o] is XORed into output o. Outputs
// must not overlap inputs or first blocks.
void run_plan(const Plan &plan, const uint8_t *const *in, uint8_t *const *out, const uint8_t *const *first = nullptr);

// Runs only the jobs of output o of a plan without slice sums, into dst.
void run_plan_output(const Plan &plan, const uint8_t *const *in, int o, uint8_t *dst, const uint8_t *first);

// Plans and runs in one go.
void combine(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
             size_t size, Path path);

// target ^= e x source, one slice XOR for each one bit of the bit matrix of e.
void multiply_add(uint8_t *target, const uint8_t *source, uint8_t e, size_t size);

} // namespace cauchy
