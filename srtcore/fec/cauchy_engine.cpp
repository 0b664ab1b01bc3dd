/*
 * Turns a matrix of GF(2^8) coefficients into lists of slice XORs and runs them. A block is 8
 * slices of size / 8 bytes, and a coefficient acts as an 8 x 8 bit matrix telling which source
 * slices go into each target slice. plan_combine stores builds, which make sums shared by several
 * targets, and jobs, 8 per output, which XOR a run of terms. run_plan does the builds before the
 * jobs, with the sums in a per-thread area that terms address as one more source after the inputs.
 */
#include "cauchy_engine.h"

#include "cauchy_field.h"

namespace cauchy {

namespace {

// A slice sum costs about this many slice reads to build (two reads and a
// write); each use saves one read for every slice beyond the first.
constexpr int kBuildCost = 4;

constexpr uint8_t kNibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Half 0 selects slices 0 to 3, half 1 slices 4 to 7.
inline int nibble(uint8_t row, int half) { return half ? row >> 4 : row & 15; }

// Sum area and base pointers of the running thread, kept between calls.
struct RunSpace {
    std::vector<uint8_t> sums;
    std::vector<const uint8_t *> bases;
};
thread_local RunSpace t_run;

} // namespace

// Bit s of rows[t] adds source slice s to target slice t. The blocks must not overlap, as source
// slices are read again after target slices have changed.
void multiply_add(uint8_t *target, const uint8_t *source, uint8_t e, size_t size)
{
    const size_t slice = size / 8;
    const uint8_t *rows = gf_bit_matrix(e);
    for (int t = 0; t < 8; t++)
        for (int s = 0; s < 8; s++)
            if (rows[t] >> s & 1)
                cauchy_xor_into(target + t * slice, source + s * slice, slice);
}

void plan_combine(Plan &plan, int inputs, int outputs, const uint8_t *coef, size_t size, Path path)
{
    const size_t slice = size / 8;
    plan.inputs = inputs;
    plan.outputs = outputs;
    plan.slice = slice;
    plan.terms.clear();
    plan.builds.clear();
    plan.jobs.clear();

    // entry[(c * 2 + half) * 16 + v]: index of the built sum for nibble v, or -1.
    std::vector<int32_t> entry(static_cast<size_t>(inputs) * 32, -1);
    size_t built = 0;
    // A Plain plan gets no sums, so its terms name input slices only; run_plan_output relies on
    // that.
    if (path == Path::Auto || path == Path::Sliced || path == Path::Windowed) {
        std::vector<uint16_t> uses(static_cast<size_t>(inputs) * 32, 0);
        for (int o = 0; o < outputs; o++)
            for (int c = 0; c < inputs; c++) {
                const uint8_t e = coef[static_cast<size_t>(o) * inputs + c];
                if (!e)
                    continue;
                const uint8_t *rows = gf_bit_matrix(e);
                for (int t = 0; t < 8; t++) {
                    uses[c * 32 + (rows[t] & 15)]++;
                    uses[c * 32 + 16 + (rows[t] >> 4)]++;
                }
            }
        for (size_t key = 0; key < uses.size(); key += 16) {
            bool want[16] = {};
            // Downwards, because v & (v - 1) is smaller than v: a sum wanted only as a step for a
            // larger one is marked before its own turn. 15 asks for 14, and 14 for 12, which is
            // built from two single slices.
            for (int v = 15; v >= 3; v--) {
                const int bits = kNibbleBits[v];
                if (bits < 2)
                    continue;
                const int n = uses[key + v];
                // Nibble 7 has 3 bits, so 2 uses save 2 x 2 = 4 reads and pay for the sum; nibble
                // 3 saves one read per use and needs 4 uses. Windowed builds every sum that is
                // used at all.
                if (n && (path == Path::Windowed || n * (bits - 1) >= kBuildCost))
                    want[v] = true;
                // A sum is built from the sum without its lowest slice.
                if (want[v] && bits >= 3)
                    want[v & (v - 1)] = true;
            }
            for (int v = 3; v < 16; v++)
                if (want[v])
                    entry[key + v] = static_cast<int32_t>(built++);
        }
    }
    plan.sum_bytes = built * slice;
    // Source number of the sum area; prepare_bases must append that pointer right after the
    // inputs.
    const uint32_t sum_base = static_cast<uint32_t>(inputs);

    auto single = [&](int c, int h, int s) {
        return Term{static_cast<uint32_t>(c), static_cast<uint32_t>((h * 4 + s) * slice)};
    };
    // Adds the terms of nibble v of half h of source c.
    auto emit = [&](int c, int h, int v) {
        const int32_t idx = entry[c * 32 + h * 16 + v];
        if (idx >= 0) {
            plan.terms.push_back({sum_base, static_cast<uint32_t>(idx * slice)});
            return;
        }
        // No sum was built: one term per set bit, lowest first, so 13 gives slices 0, 2 and 3 of
        // the half.
        for (; v; v &= v - 1)
            plan.terms.push_back(single(c, h, __builtin_ctz(v)));
    };

    // Rising v puts each sum after the smaller one it starts from. Every build has two terms: 11
    // is sum 10 plus slice 0, and 6 is slice 2 plus slice 1.
    for (int c = 0; c < inputs; c++)
        for (int h = 0; h < 2; h++)
            for (int v = 3; v < 16; v++) {
                const int32_t idx = entry[c * 32 + h * 16 + v];
                if (idx < 0)
                    continue;
                const uint32_t first = static_cast<uint32_t>(plan.terms.size());
                emit(c, h, v & (v - 1));
                plan.terms.push_back(single(c, h, __builtin_ctz(v)));
                plan.builds.push_back({first, static_cast<uint32_t>(plan.terms.size() - first),
                                       static_cast<uint32_t>(idx * slice)});
            }

    for (int o = 0; o < outputs; o++) {
        const uint8_t *row_coef = coef + static_cast<size_t>(o) * inputs;
        for (int t = 0; t < 8; t++) {
            const uint32_t first = static_cast<uint32_t>(plan.terms.size());
            for (int c = 0; c < inputs; c++) {
                if (!row_coef[c])
                    continue;
                const uint8_t row = gf_bit_matrix(row_coef[c])[t];
                for (int h = 0; h < 2; h++)
                    if (const int v = nibble(row, h))
                        emit(c, h, v);
            }
            // Pushed even when a zero coefficient row leaves no terms, because the runners find a
            // job at index o * 8 + t.
            plan.jobs.push_back({first, static_cast<uint32_t>(plan.terms.size() - first),
                                 static_cast<uint32_t>(t * slice)});
        }
    }
}

namespace {

const uint8_t *const *prepare_bases(const Plan &plan, const uint8_t *const *in)
{
    RunSpace &r = t_run;
    if (r.sums.size() < plan.sum_bytes)
        r.sums.resize(plan.sum_bytes);
    r.bases.assign(in, in + plan.inputs);
    // Taken after the resize, which may have moved the buffer.
    r.bases.push_back(r.sums.data());
    return r.bases.data();
}

// Swapping with an empty vector gives the memory back, which clear would not do. The old pointer
// left in bases is replaced by the next prepare_bases.
void release_space()
{
    constexpr size_t kKeep = 8u << 20;
    if (t_run.sums.capacity() > kKeep)
        std::vector<uint8_t>().swap(t_run.sums);
}

} // namespace

// Outputs must be apart from the inputs: later jobs still read input slices after earlier jobs
// have written theirs.
void run_plan(const Plan &plan, const uint8_t *const *in, uint8_t *const *out, const uint8_t *const *first)
{
    const uint8_t *const *bases = prepare_bases(plan, in);
    uint8_t *sums = t_run.sums.data();
    for (const Plan::Job &b : plan.builds)
        xor_gather_terms(sums + b.offset, nullptr, bases, &plan.terms[b.first], b.count, plan.slice);
    for (int o = 0; o < plan.outputs; o++)
        for (int t = 0; t < 8; t++) {
            const Plan::Job &j = plan.jobs[o * 8 + t];
            const uint8_t *f = first ? first[o] + j.offset : nullptr;
            // Pointer arithmetic rather than indexing, since an empty job may start at the very
            // end of terms.
            xor_gather_terms(out[o] + j.offset, f, bases, plan.terms.data() + j.first, j.count, plan.slice);
        }
    release_space();
}

// Runs the 8 jobs of output o alone. in serves directly as the bases, without a sum area, so the
// plan must have no builds, as with Path::Plain.
void run_plan_output(const Plan &plan, const uint8_t *const *in, int o, uint8_t *dst, const uint8_t *first)
{
    for (int t = 0; t < 8; t++) {
        const Plan::Job &j = plan.jobs[o * 8 + t];
        xor_gather_terms(dst + j.offset, first ? first + j.offset : nullptr, in, plan.terms.data() + j.first,
                         j.count, plan.slice);
    }
}

void combine(int inputs, const uint8_t *const *in, int outputs, uint8_t *const *out, const uint8_t *coef,
             size_t size, Path path)
{
    if (path == Path::Affine) {
        combine_affine(inputs, in, outputs, out, coef, size);
        return;
    }
    // Planned anew on each call, as coef may differ every time; keeping the plan only saves its
    // allocations.
    thread_local Plan t_plan;
    plan_combine(t_plan, inputs, outputs, coef, size, path);
    run_plan(t_plan, in, out);
}

} // namespace cauchy
