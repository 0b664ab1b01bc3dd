/*
 * Builds the multiplication and division tables of the field once per process, and the bit
 * matrices derived from them. Powers of 2 and their logarithms give products and quotients; the
 * products then give the bit matrices and both sets of 64-bit affine matrices, so the order of the
 * steps matters. The accessors read the shared tables without a check, so
 * cauchy_field_tables_build() has to return before they are used.
 */
#include "cauchy_field.h"

#include <mutex>

namespace {

constexpr unsigned kPolynomial = 0x187;

struct FieldTables {
    uint8_t product[256][256];
    uint8_t quotient[256][256];
    uint8_t bit_matrix[256][8];
    uint64_t affine[256];
    uint64_t multiply[256];
};

uint8_t bit_reverse(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = static_cast<uint8_t>(r | ((v >> i & 1) << (7 - i)));
    return r;
}

FieldTables g_tables;
std::once_flag g_tables_once;

void build_tables()
{
    uint8_t exp_table[255];
    uint8_t log_table[256] = {};
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
        exp_table[i] = static_cast<uint8_t>(x);
        log_table[x] = static_cast<uint8_t>(i);
        x <<= 1;
        // The constant includes x^8, so the XOR also clears bit 8 and x stays a byte: 0x80 doubles
        // to 0x100, which becomes 0x87.
        if (x & 0x100)
            x ^= kPolynomial;
    }
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            // Zero has no logarithm (log_table[0] is merely 0), so it is handled apart; dividing
            // by zero yields 0 too.
            if (a == 0 || b == 0) {
                g_tables.product[a][b] = 0;
                g_tables.quotient[a][b] = 0;
                continue;
            }
            // Two logarithms add up to at most 508, hence the modulo; the 255 added in the
            // quotient keeps the difference from going negative.
            g_tables.product[a][b] = exp_table[(log_table[a] + log_table[b]) % 255];
            g_tables.quotient[a][b] = exp_table[(log_table[b] + 255 - log_table[a]) % 255];
        }
    }
    for (int e = 0; e < 256; e++) {
        uint8_t row = static_cast<uint8_t>(e);
        for (int t = 0; t < 8; t++) {
            g_tables.bit_matrix[e][t] = row;
            row = g_tables.product[row][2];
        }
        uint64_t affine = 0;
        for (int u = 0; u < 8; u++)
            affine |= uint64_t{bit_reverse(g_tables.bit_matrix[e][u])} << (8 * u);
        g_tables.affine[e] = affine;
        // Result bit i = parity(byte 7 - i & x): byte u holds, at bit b, bit
        // 7 - u of e * 2^b.
        uint64_t multiply = 0;
        for (int u = 0; u < 8; u++)
            for (int b = 0; b < 8; b++)
                if (g_tables.product[e][1 << b] >> (7 - u) & 1)
                    multiply |= uint64_t{1} << (8 * u + b);
        g_tables.multiply[e] = multiply;
    }
    cauchy_product_table = g_tables.product;
    cauchy_quotient_table = g_tables.quotient;
}

} // namespace

const uint8_t (*cauchy_product_table)[256] = nullptr;
const uint8_t (*cauchy_quotient_table)[256] = nullptr;

void cauchy_field_tables_build()
{
    std::call_once(g_tables_once, build_tables);
}

namespace cauchy {

const uint8_t *gf_bit_matrix(uint8_t e)
{
    return g_tables.bit_matrix[e];
}

uint64_t gf_affine_matrix(uint8_t e)
{
    return g_tables.affine[e];
}

const uint64_t *gf_affine_matrices()
{
    return g_tables.affine;
}

const uint64_t *gf_multiply_matrices()
{
    return g_tables.multiply;
}

// For e = 2 the rows are 02, 04, up to 80, then 87, so the weight is 7 + 4 = 11.
int gf_bit_matrix_weight(uint8_t e)
{
    const uint8_t *rows = gf_bit_matrix(e);
    int weight = 0;
    for (int t = 0; t < 8; t++)
        weight += __builtin_popcount(rows[t]);
    return weight;
}

} // namespace cauchy
