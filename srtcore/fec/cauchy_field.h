// GF(2^8) with the reducing polynomial x^8 + x^7 + x^2 + x + 1 (0x187),
// generator 2, as used by the Cauchy erasure codec.
#pragma once

#include <cstdint>

// Process-wide tables, built once by cauchy_field_tables_build() and only read
// afterwards. product[a][b] = a * b, quotient[a][b] = b / a; row 0 and
// column 0 of both are 0.
extern const uint8_t (*cauchy_product_table)[256];
extern const uint8_t (*cauchy_quotient_table)[256];

// Builds the tables on first call (thread-safe); later calls return at once.
void cauchy_field_tables_build();

namespace cauchy {

inline uint8_t gf_mul(uint8_t a, uint8_t b) { return cauchy_product_table[a][b]; }
// b / a (a must not be 0).
inline uint8_t gf_div(uint8_t b, uint8_t a) { return cauchy_quotient_table[a][b]; }

// The 8 x 8 bit matrix of coefficient e: row t is the byte e * 2^t, and bit s
// of row t says whether slice s of a source block goes into slice t of the
// target. Returns the 8 rows (from a table built with the field tables).
const uint8_t *gf_bit_matrix(uint8_t e);

// The bit matrix of e as the 64-bit matrix operand of the GF(2) affine
// instruction, for data whose slices are the bits of a byte with slice s at
// bit 7 - s: byte u is row u of the bit matrix, bit-reversed.
uint64_t gf_affine_matrix(uint8_t e);
// The 256 matrices of gf_affine_matrix, indexed by e.
const uint64_t *gf_affine_matrices();

// Multiplication by f of a byte in the field's own representation, as the
// 64-bit matrix operand of the GF(2) affine instruction; 256 entries.
const uint64_t *gf_multiply_matrices();

// Number of one bits in the bit matrix of e.
int gf_bit_matrix_weight(uint8_t e);

} // namespace cauchy
