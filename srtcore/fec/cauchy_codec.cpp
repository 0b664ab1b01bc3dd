/*
 * Checks the arguments of encode and decode, settles the cases that need only copies or XOR, and
 * hands the rest to the path chosen by resolve. Recovery block 0 is the plain XOR of the data, so
 * coefficients and plans cover blocks 1 to m - 1, with row j - 1 belonging to block j. Both are
 * cached per thread for the last shape. encode and decode call matrices_build before they ask for
 * coefficients, and that order must stay.
 */
#include "cauchy_codec.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cauchy_internal.h"
#include "cauchy_kernels.h"
#include "cauchy_matrix.h"

namespace cauchy {

namespace {

constexpr int kMaxRows = 256;

// Rows come from the peer: refuse records without data, rows outside the
// group and rows given twice, before anything is read or written.
bool rows_valid(int k, int m, const CauchyBlock *blocks)
{
    bool seen[kMaxRows] = {};
    for (int i = 0; i < k; i++) {
        const int row = blocks[i].row;
        // row comes from a byte, so it cannot index past seen even when k + m is above 256.
        if (!blocks[i].data || row >= k + m || seen[row])
            return false;
        seen[row] = true;
    }
    return true;
}

// Needs records that passed rows_valid: k distinct rows, so each recovery record stands for one
// absent data row and recovery and missing end up equally long. They are paired by position. With
// k = 4 and rows 0, 5, 2, 4, recovery is 5, 4 and missing is 1, 3, so the record of row 5 is
// rebuilt as row 1.
void split_records(int k, CauchyBlock *blocks, DecodeSplit &split)
{
    split.known.clear();
    split.recovery.clear();
    split.missing.clear();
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
}

struct ShapeCoefficients {
    int k = 0, m = 0;
    std::vector<uint8_t> coef;
};

// size is part of the key because the terms and jobs of a plan hold byte offsets that depend on
// the slice length.
struct ShapePlan {
    int k = 0, m = 0;
    size_t size = 0;
    Plan plan;
};

} // namespace

Path resolve(Path path)
{
    if (path == Path::Auto)
        return affine_supported() ? Path::Affine : Path::Sliced;
    if (path == Path::Affine && !affine_supported())
        return Path::Sliced;
    return path;
}

// A sender codes group after group of one shape, so the coefficients and
// plans of the last shape are kept.
const uint8_t *recovery_coefficients(int k, int m)
{
    // The returned pointer holds until this thread asks for another shape, which refills the same
    // vector.
    thread_local ShapeCoefficients t_last;
    if (t_last.k != k || t_last.m != m) {
        const RecoveryMatrix matrix(k, m);
        t_last.coef.resize(static_cast<size_t>(m - 1) * k);
        for (int j = 1; j < m; j++)
            for (int c = 0; c < k; c++)
                t_last.coef[static_cast<size_t>(j - 1) * k + c] = matrix.coefficient(j, c);
        t_last.k = k;
        t_last.m = m;
    }
    return t_last.coef.data();
}

const Plan &recovery_plan(int k, int m, size_t size, Path path)
{
    thread_local ShapePlan t_last[3];
    // One slot for each way of planning: fast_decode asks for a Plain plan whatever slice path it
    // runs on, and must not evict the plan of an encoder on the same thread.
    ShapePlan &last = t_last[path == Path::Plain ? 0 : path == Path::Windowed ? 1 : 2];
    if (last.k != k || last.m != m || last.size != size) {
        plan_combine(last.plan, k, m - 1, recovery_coefficients(k, m), size, path);
        last.k = k;
        last.m = m;
        last.size = size;
    }
    return last.plan;
}

int encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size, Path path)
{
    if (k < 1 || m < 1 || size < 1 || !data || !recovery)
        return -1;
    for (int c = 0; c < k; c++)
        if (!data[c])
            return -1;
    const size_t n = static_cast<size_t>(size);
    // With a single data block every recovery block is a copy of it, so any size will do.
    if (k == 1) {
        for (int j = 0; j < m; j++)
            std::memcpy(recovery + j * n, data[0], n);
        return 0;
    }
    path = resolve(path);
    // The affine path computes recovery block 0 in its own pass over the
    // data; otherwise it comes first, and is all there is for m = 1 or a
    // refused shape.
    const bool codable = m > 1 && k + m <= kMaxRows && size % 8 == 0;
    if (!codable || path != Path::Affine)
        xor_gather(recovery, data, k, n);
    if (m == 1)
        return 0;
    if (!codable) {
        std::printf("=========================k: %d m:%d size:%d\n", k, m, size);
        return -1;
    }
    matrices_build();
    if (path == Path::Reference) {
        reference_encode(k, m, data, recovery, n, RecoveryMatrix(k, m));
        return 0;
    }
    // Large enough because codable has already limited k + m to kMaxRows.
    uint8_t *out[kMaxRows];
    for (int j = 1; j < m; j++)
        out[j - 1] = recovery + j * n;
    if (path == Path::Affine)
        combine_affine(k, data, m - 1, out, recovery_coefficients(k, m), n, recovery);
    else
        run_plan(recovery_plan(k, m, n, path), data, out);
    return 0;
}

int decode(int k, int m, CauchyBlock *blocks, int size, Path path)
{
    if (k < 1 || m < 1 || size < 1 || !blocks || !rows_valid(k, m, blocks))
        return -1;
    const size_t n = static_cast<size_t>(size);
    if (k == 1) {
        // The one record already holds the data, whichever row it came from; only its row number
        // changes.
        blocks[0].row = 0;
        return 0;
    }
    thread_local DecodeSplit t_split;
    DecodeSplit &split = t_split;
    split_records(k, blocks, split);
    if (split.recovery.empty())
        return 0;
    // Distinct rows allow just one recovery record here. It holds the XOR of all data blocks, so
    // adding the known ones leaves the missing one: for k = 3 and rows 0, 3, 2, block 3 ^ D0 ^ D2
    // = D1.
    if (m == 1) {
        CauchyBlock *target = split.recovery[0];
        for (CauchyBlock *d : split.known)
            cauchy_xor_into(target->data, d->data, n);
        target->row = static_cast<uint8_t>(split.missing[0]);
        return 0;
    }
    // Tested only now, since the cases above do without coefficients and slices. No record has
    // been changed yet.
    if (k + m > kMaxRows || size % 8)
        return -1;
    matrices_build();
    path = resolve(path);
    if (path == Path::Reference) {
        reference_decode(k, blocks, n, RecoveryMatrix(k, m));
        return 0;
    }
    // fast_decode gives false for a singular matrix, which it finds before it writes to any
    // record.
    return fast_decode(k, m, split, n, path) ? 0 : -1;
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
