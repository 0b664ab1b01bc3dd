// Bit-sliced linear combinations of blocks, the work horse of encode and
// decode. A combination is first planned as a list of slice gathers, then run;
// plans for fixed shapes can be kept and run again on other blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cauchy_kernels.h"

namespace cauchy {

// How combinations are turned into slice XORs. All give the same bytes.
enum class Path {
    Auto,      // Affine where the processor has it, else Sliced
    Sliced,    // slice XORs, with sums of slices where they pay for themselves
    Plain,     // every one bit of a coefficient's bit matrix is one slice XOR
    Windowed,  // sums of slices 0-3 and of slices 4-7 of each source are built first
    Affine,    // GF(2) affine instructions (AVX-512 with GFNI), where the processor has them
    Reference  // the straightforward multiply-add and bit elimination
};

// Whether the processor runs Path::Affine.
bool affine_supported();

// out[o] = sum over c of coef[o * inputs + c] x in[c], with the affine
// instructions; affine_supported() must be true. An output may be one of the
// inputs (every strip of the inputs is read before that strip of any output
// is written), but must not overlap another block partly.
void combine_affine(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
                    size_t size);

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

// out (rows x n) = a (rows x inner) times b (inner x n), row-major, over
// GF(2^8) in the field's own representation, with the affine instructions;
// affine_supported() must be true.
void matrix_product_affine(const uint8_t *a, int rows, int inner, const uint8_t *b, int n, uint8_t *out);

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
