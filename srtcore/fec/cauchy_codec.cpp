#include "cauchy_codec.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cauchy_field.h"
#include "cauchy_internal.h"
#include "cauchy_kernels.h"
#include "cauchy_matrix.h"

namespace cauchy {

namespace {

constexpr int kMaxRows = 256;

// The data and recovery records of a decode call, in array order, and the
// rows below k that no record has, ascending.
struct DecodeSplit {
    std::vector<CauchyBlock *> known;
    std::vector<CauchyBlock *> recovery;
    std::vector<int> missing;
};

// Rows come from the peer: refuse records without data, rows outside the
// group and rows given twice, before anything is read or written.
bool rows_valid(int k, int m, const CauchyBlock *blocks)
{
    bool seen[kMaxRows] = {};
    for (int i = 0; i < k; i++) {
        const int row = blocks[i].row;
        if (!blocks[i].data || row >= k + m || seen[row])
            return false;
        seen[row] = true;
    }
    return true;
}

DecodeSplit split_records(int k, CauchyBlock *blocks)
{
    DecodeSplit split;
    bool present[kMaxRows] = {};
    for (int i = 0; i < k; i++) {
        if (blocks[i].row < k) {
            split.known.push_back(&blocks[i]);
            present[blocks[i].row] = true;
        } else {
            split.recovery.push_back(&blocks[i]);
        }
    }
    for (int r = 0; r < k; r++)
        if (!present[r])
            split.missing.push_back(r);
    return split;
}

// Inverts the e x e matrix a (row-major) over GF(2^8) in place; false when it
// is singular.
bool invert(std::vector<uint8_t> &a, int e)
{
    std::vector<uint8_t> inv(static_cast<size_t>(e) * e, 0);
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
        const uint8_t p = a[col * e + col];
        for (int j = 0; j < e; j++) {
            a[col * e + j] = gf_div(a[col * e + j], p);
            inv[col * e + j] = gf_div(inv[col * e + j], p);
        }
        for (int r = 0; r < e; r++) {
            const uint8_t f = a[r * e + col];
            if (r == col || !f)
                continue;
            for (int j = 0; j < e; j++) {
                a[r * e + j] ^= gf_mul(f, a[col * e + j]);
                inv[r * e + j] ^= gf_mul(f, inv[col * e + j]);
            }
        }
    }
    a.swap(inv);
    return true;
}

// Plans for the recovery rows 1..m-1 of one group shape, kept per thread:
// the coefficients depend on k and m only, so a sender that codes group
// after group of one shape plans once.
struct ShapePlan {
    int k = 0, m = 0;
    size_t size = 0;
    Path path = Path::Reference;
    Plan plan;
};

const Plan &recovery_plan(int k, int m, size_t size, Path path, const RecoveryMatrix &matrix)
{
    thread_local ShapePlan t_cache[3];
    ShapePlan &cached = t_cache[path == Path::Plain ? 0 : path == Path::Windowed ? 1 : 2];  // else Auto
    if (cached.k != k || cached.m != m || cached.size != size || cached.path != path) {
        std::vector<uint8_t> coef(static_cast<size_t>(m - 1) * k);
        for (int j = 1; j < m; j++)
            for (int c = 0; c < k; c++)
                coef[static_cast<size_t>(j - 1) * k + c] = matrix.coefficient(j, c);
        plan_combine(cached.plan, k, m - 1, coef.data(), size, path);
        cached.k = k;
        cached.m = m;
        cached.size = size;
        cached.path = path;
    }
    return cached.plan;
}

// Per-thread scratch that keeps its memory between calls.
uint8_t *scratch(std::vector<uint8_t> &buffer, size_t bytes, bool zero)
{
    if (buffer.size() < bytes)
        buffer.resize(bytes);
    if (zero)
        std::memset(buffer.data(), 0, bytes);
    return buffer.data();
}

// Two stages. First each recovery block q loses the known data: S_q =
// recovery q + sum over known c of coefficient(j_q, c) x data c (the rows of
// the encoder, with a zero block for each missing row). Then missing row i =
// sum over q of inv(i, q) x S_q, where inv is the inverse of the coefficients
// of the missing rows. The system has one solution, so this gives the bytes
// of the slice-wise elimination.
bool fast_decode(int k, int m, const DecodeSplit &split, size_t size, const RecoveryMatrix &matrix, Path path)
{
    const int e = static_cast<int>(split.recovery.size());
    std::vector<uint8_t> a(static_cast<size_t>(e) * e);
    for (int q = 0; q < e; q++)
        for (int i = 0; i < e; i++)
            a[q * e + i] = matrix.coefficient(split.recovery[q]->row - k, split.missing[i]);
    if (!invert(a, e))
        return false;

    thread_local std::vector<uint8_t> t_sums, t_zero;
    uint8_t *sums = scratch(t_sums, static_cast<size_t>(e) * size, false);

    if (path == Path::Affine && !(e == 1 && split.recovery[0]->row == k)) {
        // One step: the coefficients of the missing rows over all k blocks
        // at hand, into scratch, then over the recovery blocks.
        std::vector<const uint8_t *> in;
        for (CauchyBlock *r : split.recovery)
            in.push_back(r->data);
        for (CauchyBlock *d : split.known)
            in.push_back(d->data);
        std::vector<uint8_t> coef(static_cast<size_t>(e) * k);
        for (int i = 0; i < e; i++) {
            uint8_t *row = &coef[static_cast<size_t>(i) * k];
            std::memcpy(row, &a[i * e], e);
            for (size_t c = 0; c < split.known.size(); c++) {
                uint8_t sum = 0;
                for (int q = 0; q < e; q++)
                    sum ^= gf_mul(a[i * e + q], matrix.coefficient(split.recovery[q]->row - k, split.known[c]->row));
                row[e + c] = sum;
            }
        }
        std::vector<uint8_t *> out(e);
        for (int i = 0; i < e; i++)
            out[i] = sums + i * size;
        combine_affine(k, in.data(), e, out.data(), coef.data(), size);
        for (int i = 0; i < e; i++) {
            std::memcpy(split.recovery[i]->data, out[i], size);
            split.recovery[i]->row = static_cast<uint8_t>(split.missing[i]);
        }
        return true;
    }
    if (path == Path::Affine)
        path = Path::Plain;
    std::vector<const uint8_t *> by_row(k, nullptr);
    for (CauchyBlock *d : split.known)
        by_row[d->row] = d->data;

    std::vector<const uint8_t *> known;
    const Plan *rows = nullptr;
    for (int q = 0; q < e; q++) {
        const int j = split.recovery[q]->row - k;
        uint8_t *s = sums + q * size;
        if (j == 0) {
            if (known.empty()) {
                known.push_back(split.recovery[q]->data);
                for (CauchyBlock *d : split.known)
                    known.push_back(d->data);
            }
            known[0] = split.recovery[q]->data;
            xor_gather(s, known.data(), known.size(), size);
            continue;
        }
        if (!rows) {
            rows = &recovery_plan(k, m, size, Path::Plain, matrix);
            const uint8_t *zero = scratch(t_zero, size, true);
            for (auto &p : by_row)
                if (!p)
                    p = zero;
        }
        run_plan_output(*rows, by_row.data(), j - 1, s, split.recovery[q]->data);
    }

    std::vector<const uint8_t *> in(e);
    std::vector<uint8_t *> out(e);
    for (int q = 0; q < e; q++) {
        in[q] = sums + q * size;
        out[q] = split.recovery[q]->data;
    }
    combine(e, in.data(), e, out.data(), a.data(), size, path);
    for (int i = 0; i < e; i++)
        split.recovery[i]->row = static_cast<uint8_t>(split.missing[i]);
    if (t_sums.capacity() > (8u << 20))
        std::vector<uint8_t>().swap(t_sums);
    return true;
}

// Auto takes the affine instructions where the processor has them; Affine
// falls back to the slice XORs where it does not.
Path resolve(Path path)
{
    if (path == Path::Auto && affine_supported())
        return Path::Affine;
    if (path == Path::Affine && !affine_supported())
        return Path::Auto;
    return path;
}

} // namespace

int encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size, Path path)
{
    if (k < 1 || m < 1 || size < 1 || !data || !recovery)
        return -1;
    for (int c = 0; c < k; c++)
        if (!data[c])
            return -1;
    const size_t n = static_cast<size_t>(size);
    if (k == 1) {
        for (int j = 0; j < m; j++)
            std::memcpy(recovery + j * n, data[0], n);
        return 0;
    }
    xor_gather(recovery, data, k, n);
    if (m == 1)
        return 0;
    if (k + m > kMaxRows || size % 8) {
        std::printf("=========================k: %d m:%d size:%d\n", k, m, size);
        return -1;
    }
    matrices_build();
    path = resolve(path);
    const RecoveryMatrix matrix(k, m);
    if (path == Path::Reference) {
        reference_encode(k, m, data, recovery, n, matrix);
        return 0;
    }
    std::vector<uint8_t *> out(m - 1);
    for (int j = 1; j < m; j++)
        out[j - 1] = recovery + j * n;
    if (path == Path::Affine) {
        std::vector<uint8_t> coef(static_cast<size_t>(m - 1) * k);
        for (int j = 1; j < m; j++)
            for (int c = 0; c < k; c++)
                coef[static_cast<size_t>(j - 1) * k + c] = matrix.coefficient(j, c);
        combine_affine(k, data, m - 1, out.data(), coef.data(), n);
        return 0;
    }
    run_plan(recovery_plan(k, m, n, path, matrix), data, out.data());
    return 0;
}

int decode(int k, int m, CauchyBlock *blocks, int size, Path path)
{
    if (k < 1 || m < 1 || size < 1 || !blocks || !rows_valid(k, m, blocks))
        return -1;
    const size_t n = static_cast<size_t>(size);
    if (k == 1) {
        blocks[0].row = 0;
        return 0;
    }
    DecodeSplit split = split_records(k, blocks);
    if (split.recovery.empty())
        return 0;
    if (m == 1) {
        CauchyBlock *target = split.recovery[0];
        for (CauchyBlock *d : split.known)
            cauchy_xor_into(target->data, d->data, n);
        target->row = static_cast<uint8_t>(split.missing[0]);
        return 0;
    }
    if (k + m > kMaxRows || size % 8)
        return -1;
    matrices_build();
    path = resolve(path);
    const RecoveryMatrix matrix(k, m);
    if (path == Path::Reference) {
        reference_decode(k, blocks, n, matrix);
        return 0;
    }
    return fast_decode(k, m, split, n, matrix, path) ? 0 : -1;
}

} // namespace cauchy

int cauchy_codec_init(int version)
{
    if (version != 2)
        return -1;
    cauchy::matrices_build();
    return 0;
}

int cauchy_codec_encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size)
{
    return cauchy::encode(k, m, data, recovery, size, cauchy::Path::Auto);
}

int cauchy_codec_decode(int k, int m, CauchyBlock *blocks, int size)
{
    return cauchy::decode(k, m, blocks, size, cauchy::Path::Auto);
}
