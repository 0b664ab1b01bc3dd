#include "cauchy_engine.h"

#include <cstring>
#include <vector>

#include "cauchy_field.h"
#include "cauchy_kernels.h"

namespace cauchy {

namespace {

// A sum of slices built once costs about three slice passes (two reads, one
// write); every use saves (bits - 1) slice reads.
constexpr int kBuildCost = 3;

// Per-thread work areas, kept between calls so the hot path does not allocate.
struct Workspace {
    std::vector<uint8_t> sums;                 // built slice sums
    std::vector<int32_t> entry;                // (source, half, nibble) -> index into sums, or -1
    std::vector<uint16_t> uses;                // (source, half, nibble) -> number of uses
    std::vector<const uint8_t *> terms;        // slices of one target slice

    void trim()
    {
        constexpr size_t kKeep = 8u << 20;
        if (sums.capacity() > kKeep)
            std::vector<uint8_t>().swap(sums);
    }
};

thread_local Workspace t_work;

inline int nibble(uint8_t row, int half) { return half ? row >> 4 : row & 15; }

} // namespace

void multiply_add(uint8_t *target, const uint8_t *source, uint8_t e, size_t size)
{
    const size_t slice = size / 8;
    const uint8_t *rows = gf_bit_matrix(e);
    for (int t = 0; t < 8; t++)
        for (int s = 0; s < 8; s++)
            if (rows[t] >> s & 1)
                cauchy_xor_into(target + t * slice, source + s * slice, slice);
}

void combine(int count, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
             size_t size, Path path)
{
    const size_t slice = size / 8;
    Workspace &w = t_work;
    const size_t keys = static_cast<size_t>(count) * 32;
    w.entry.assign(keys, -1);

    // Count how often each multi-bit nibble of each source is needed, then
    // decide which slice sums to build.
    if (path == Path::Auto || path == Path::Windowed) {
        w.uses.assign(keys, 0);
        for (int o = 0; o < outputs; o++)
            for (int c = 0; c < count; c++) {
                const uint8_t e = coef[static_cast<size_t>(o) * count + c];
                if (!e)
                    continue;
                const uint8_t *rows = gf_bit_matrix(e);
                for (int t = 0; t < 8; t++)
                    for (int h = 0; h < 2; h++) {
                        const int v = nibble(rows[t], h);
                        if (__builtin_popcount(v) >= 2)
                            w.uses[c * 32 + h * 16 + v]++;
                    }
            }
        size_t built = 0;
        for (size_t key = 0; key < keys; key += 16) {
            bool want[16] = {};
            for (int v = 15; v >= 3; v--) {
                const int bits = __builtin_popcount(v);
                if (bits < 2)
                    continue;
                const int uses = w.uses[key + v];
                if (uses && (path == Path::Windowed || uses * (bits - 1) >= kBuildCost))
                    want[v] = true;
                // A sum is built from the sum without its lowest slice.
                if (want[v] && bits >= 3)
                    want[v & (v - 1)] = true;
            }
            for (int v = 3; v < 16; v++)
                if (want[v])
                    w.entry[key + v] = static_cast<int32_t>(built++);
        }
        if (w.sums.size() < built * slice)
            w.sums.resize(built * slice);
    }

    // Pointer to the sum of the slices named by nibble v of half h of source
    // c, when it is a single slice or a built sum; nullptr otherwise.
    auto part = [&](int c, int h, int v) -> const uint8_t * {
        if (__builtin_popcount(v) == 1)
            return in[c] + (h * 4 + __builtin_ctz(v)) * slice;
        const int32_t idx = w.entry[c * 32 + h * 16 + v];
        return idx < 0 ? nullptr : w.sums.data() + idx * slice;
    };

    if (path == Path::Auto || path == Path::Windowed) {
        for (int c = 0; c < count; c++)
            for (int h = 0; h < 2; h++)
                for (int v = 3; v < 16; v++) {
                    const int32_t idx = w.entry[c * 32 + h * 16 + v];
                    if (idx < 0)
                        continue;
                    const uint8_t *pair[2] = {part(c, h, v & (v - 1)), part(c, h, v & -v)};
                    xor_gather(w.sums.data() + idx * slice, pair, 2, slice);
                }
    }

    for (int o = 0; o < outputs; o++) {
        for (int t = 0; t < 8; t++) {
            w.terms.clear();
            for (int c = 0; c < count; c++) {
                const uint8_t e = coef[static_cast<size_t>(o) * count + c];
                if (!e)
                    continue;
                const uint8_t row = gf_bit_matrix(e)[t];
                for (int h = 0; h < 2; h++) {
                    const int v = nibble(row, h);
                    if (!v)
                        continue;
                    if (const uint8_t *p = part(c, h, v)) {
                        w.terms.push_back(p);
                        continue;
                    }
                    for (int s = 0; s < 4; s++)
                        if (v >> s & 1)
                            w.terms.push_back(in[c] + (h * 4 + s) * slice);
                }
            }
            xor_gather(out[o] + t * slice, w.terms.data(), w.terms.size(), slice);
        }
    }
    w.trim();
}

} // namespace cauchy
