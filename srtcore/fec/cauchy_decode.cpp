// Fast rebuild of missing data blocks. With the coefficients c(j, r) of
// recovery block j for data row r, recovery record q (block j_q) holds
//   R_q = sum over missing i of c(j_q, miss_i) x D_i + sum over known r of c(j_q, r) x D_r.
// With inv, the inverse of the e x e matrix c(j_q, miss_i), each missing row is
//   D_i = sum over q of inv(i, q) x (R_q + sum over known r of c(j_q, r) x D_r).
// The system has exactly one solution, so this gives the bytes of the
// slice-wise elimination.
#include <cstring>
#include <vector>

#include "cauchy_field.h"
#include "cauchy_internal.h"

namespace cauchy {

namespace {

// Work areas of the decoding thread, kept between calls.
struct DecodeSpace {
    std::vector<uint8_t> matrix, inverse, known, product, coef, out;
    std::vector<const uint8_t *> in, by_row;
    std::vector<uint8_t *> targets;
    std::vector<uint8_t> zero;
};
thread_local DecodeSpace t_space;

// Never null, also for 0 bytes (all data rows lost leaves no known block).
uint8_t *scratch(std::vector<uint8_t> &buffer, size_t bytes)
{
    if (buffer.size() < bytes || buffer.empty())
        buffer.resize(bytes ? bytes : 1);
    return buffer.data();
}

// Inverts the e x e matrix a (row-major) over GF(2^8) into inv; a is
// destroyed. False when a is singular.
bool invert(uint8_t *a, uint8_t *inv, int e)
{
    std::memset(inv, 0, static_cast<size_t>(e) * e);
    for (int i = 0; i < e; i++)
        inv[i * e + i] = 1;
    for (int col = 0; col < e; col++) {
        int pivot = col;
        while (pivot < e && !a[pivot * e + col])
            pivot++;
        if (pivot == e)
            return false;
        if (pivot != col)
            for (int j = 0; j < e; j++) {
                std::swap(a[pivot * e + j], a[col * e + j]);
                std::swap(inv[pivot * e + j], inv[col * e + j]);
            }
        const uint8_t *scale = cauchy_quotient_table[a[col * e + col]];
        for (int j = 0; j < e; j++) {
            a[col * e + j] = scale[a[col * e + j]];
            inv[col * e + j] = scale[inv[col * e + j]];
        }
        for (int r = 0; r < e; r++) {
            const uint8_t f = a[r * e + col];
            if (r == col || !f)
                continue;
            const uint8_t *mul = cauchy_product_table[f];
            for (int j = 0; j < e; j++) {
                a[r * e + j] ^= mul[a[col * e + j]];
                inv[r * e + j] ^= mul[inv[col * e + j]];
            }
        }
    }
    return true;
}

void finish(const DecodeSplit &split, const uint8_t *out, size_t size)
{
    for (size_t i = 0; i < split.recovery.size(); i++) {
        std::memcpy(split.recovery[i]->data, out + i * size, size);
        split.recovery[i]->row = static_cast<uint8_t>(split.missing[i]);
    }
}

} // namespace

bool fast_decode(int k, int m, const DecodeSplit &split, size_t size, Path path)
{
    DecodeSpace &w = t_space;
    const int e = static_cast<int>(split.recovery.size());
    const int known = k - e;
    uint8_t *out = scratch(w.out, static_cast<size_t>(e) * size);

    // Recovery block 0 alone: the missing row is the XOR of all the others.
    if (e == 1 && split.recovery[0]->row == k) {
        w.in.assign(1, split.recovery[0]->data);
        for (CauchyBlock *d : split.known)
            w.in.push_back(d->data);
        xor_gather(out, w.in.data(), w.in.size(), size);
        finish(split, out, size);
        return true;
    }

    const uint8_t *rows = recovery_coefficients(k, m);
    auto coefficient = [&](int j, int r) -> uint8_t { return j == 0 ? 1 : rows[(j - 1) * k + r]; };
    uint8_t *a = scratch(w.matrix, static_cast<size_t>(e) * e);
    uint8_t *inv = scratch(w.inverse, static_cast<size_t>(e) * e);
    for (int q = 0; q < e; q++)
        for (int i = 0; i < e; i++)
            a[q * e + i] = coefficient(split.recovery[q]->row - k, split.missing[i]);
    if (!invert(a, inv, e))
        return false;

    if (path == Path::Affine) {
        // One step over the k blocks at hand: recovery records first, then
        // the known data, with the coefficients inv x [identity | c(j_q, r)].
        w.in.clear();
        for (CauchyBlock *r : split.recovery)
            w.in.push_back(r->data);
        for (CauchyBlock *d : split.known)
            w.in.push_back(d->data);
        // known[q][c] = c(j_q, row of known record c); then the rows of
        // inv x known follow the e columns of inv.
        uint8_t *known_coef = scratch(w.known, static_cast<size_t>(e) * known);
        for (int q = 0; q < e; q++) {
            const int j = split.recovery[q]->row - k;
            for (int c = 0; c < known; c++)
                known_coef[q * known + c] = coefficient(j, split.known[c]->row);
        }
        uint8_t *product = scratch(w.product, static_cast<size_t>(e) * known);
        matrix_product(inv, e, e, known_coef, known, product);
        uint8_t *coef = scratch(w.coef, static_cast<size_t>(e) * k);
        for (int i = 0; i < e; i++) {
            std::memcpy(coef + static_cast<size_t>(i) * k, inv + i * e, e);
            std::memcpy(coef + static_cast<size_t>(i) * k + e, product + i * known, known);
        }
        // The affine coder reads each strip of every input before it writes
        // that strip of any output, so the recovery blocks can take their
        // rebuilt rows in place.
        w.targets.clear();
        for (CauchyBlock *r : split.recovery)
            w.targets.push_back(r->data);
        combine_affine(k, w.in.data(), e, w.targets.data(), coef, size);
        for (int i = 0; i < e; i++)
            split.recovery[i]->row = static_cast<uint8_t>(split.missing[i]);
        return true;
    }

    // Two steps with slice XORs: S_q = R_q + the known data by the rows of
    // the encoder (a zero block standing in for each missing row), then
    // D_i = sum over q of inv(i, q) x S_q straight into the recovery blocks.
    w.by_row.assign(k, nullptr);
    for (CauchyBlock *d : split.known)
        w.by_row[d->row] = d->data;
    const Plan *plan = nullptr;
    for (int q = 0; q < e; q++) {
        const int j = split.recovery[q]->row - k;
        uint8_t *s = out + q * size;
        if (j == 0) {
            w.in.assign(1, split.recovery[q]->data);
            for (CauchyBlock *d : split.known)
                w.in.push_back(d->data);
            xor_gather(s, w.in.data(), w.in.size(), size);
            continue;
        }
        if (!plan) {
            plan = &recovery_plan(k, m, size, Path::Plain);
            const uint8_t *zero = scratch(w.zero, size);
            std::memset(w.zero.data(), 0, size);
            for (auto &p : w.by_row)
                if (!p)
                    p = zero;
        }
        run_plan_output(*plan, w.by_row.data(), j - 1, s, split.recovery[q]->data);
    }
    w.in.clear();
    w.targets.clear();
    for (int q = 0; q < e; q++) {
        w.in.push_back(out + q * size);
        w.targets.push_back(split.recovery[q]->data);
    }
    combine(e, w.in.data(), e, w.targets.data(), inv, size, path);
    for (int i = 0; i < e; i++)
        split.recovery[i]->row = static_cast<uint8_t>(split.missing[i]);
    return true;
}

} // namespace cauchy
