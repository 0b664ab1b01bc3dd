// Encode and decode throughput (data bytes k x size per second, one core) of
// the Cauchy codec on the group shapes the SRT transport uses, beside Intel
// ISA-L's Reed-Solomon erasure code on the same shapes in the same run. A
// table of the ratios is printed at the end.
//
// Columns:
//   ours        the codec as the transport calls it (best path of this CPU)
//   ours-avx2   its affine path in the AVX2 form (CPUs with GFNI, no AVX-512)
//   ours-shuf   its bit-plane path with AVX2 byte shuffles (CPUs without GFNI)
//   sliced      its slice-XOR path (CPUs without GFNI)
//   isal        ISA-L with its fastest kernels for this CPU
//   isal-avx2   ISA-L's AVX2 kernels
//   isal-setup  ISA-L decode including the per-loss-pattern work (matrix
//               inversion and table set-up), which our decode always does
// ISA-L encode and its plain decode run with tables prepared once per shape
// and loss pattern, its most favourable use.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench-ratio.h"
#include "cauchy_internal.h"
#include "cauchy_kernels.h"

namespace {

struct Shape {
    int k, m, size;
};

const Shape kShapes[] = {{20, 8, 1296}, {50, 10, 1336}, {32, 4, 1336}, {80, 16, 1336}};

struct Buffers {
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> recovery;
    std::vector<const uint8_t *> in;

    explicit Buffers(const Shape &s) : data(s.k, std::vector<uint8_t>(s.size)), recovery(size_t(s.m) * s.size)
    {
        std::mt19937 rng(7);
        for (auto &d : data) {
            for (auto &b : d)
                b = static_cast<uint8_t>(rng());
            in.push_back(d.data());
        }
    }
};

// Lost data rows spread over the group; recovery blocks 0..e-1 replace them.
std::vector<int> lost_rows(const Shape &s, int e)
{
    std::vector<int> rows;
    for (int i = 0; i < e; i++)
        rows.push_back(i * s.k / e);
    return rows;
}

bool is_lost(const std::vector<int> &lost, int row)
{
    return std::find(lost.begin(), lost.end(), row) != lost.end();
}

// Runs the affine path on the named unit while it lives, when the processor
// has it.
class AffineUnit {
public:
    explicit AffineUnit(const char *unit) : saved_(cauchy::affine_unit())
    {
        ok_ = !*unit || cauchy::use_affine_unit(unit);
    }
    ~AffineUnit()
    {
        if (!saved_.empty())
            cauchy::use_affine_unit(saved_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

void ours_encode(benchmark::State &state, Shape s, cauchy::Path path, const char *unit)
{
    AffineUnit chosen(unit);
    if (!chosen.ok()) {
        state.SkipWithError("unit not available");
        return;
    }
    Buffers b(s);
    for (auto _ : state) {
        if (cauchy::encode(s.k, s.m, b.in.data(), b.recovery.data(), s.size, path) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(b.recovery.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

void ours_decode(benchmark::State &state, Shape s, int e, cauchy::Path path, const char *unit)
{
    AffineUnit chosen(unit);
    if (!chosen.ok()) {
        state.SkipWithError("unit not available");
        return;
    }
    Buffers b(s);
    cauchy_codec_encode(s.k, s.m, b.in.data(), b.recovery.data(), s.size);
    const std::vector<int> lost = lost_rows(s, e);
    std::vector<CauchyBlock> records;
    std::vector<uint8_t> rows;
    int next = 0;
    for (int r = 0; r < s.k; r++) {
        if (is_lost(lost, r)) {
            records.push_back({b.recovery.data() + size_t(next) * s.size, uint8_t(s.k + next)});
            next++;
        } else {
            records.push_back({b.data[r].data(), uint8_t(r)});
        }
        rows.push_back(records.back().row);
    }
    for (auto _ : state) {
        // Decoding garbage costs the same as decoding the real blocks, so
        // only the rows are put back between rounds.
        for (size_t i = 0; i < records.size(); i++)
            records[i].row = rows[i];
        if (cauchy::decode(s.k, s.m, records.data(), s.size, path) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

using IsalEncode = void (*)(int, int, int, unsigned char *, unsigned char **, unsigned char **);

// ISA-L generator: (k + m) x k, the identity on top of a Cauchy part.
std::vector<uint8_t> isal_generator(const Shape &s)
{
    std::vector<uint8_t> a(size_t(s.k + s.m) * s.k);
    gf_gen_cauchy1_matrix(a.data(), s.k + s.m, s.k);
    return a;
}

void isal_encode(benchmark::State &state, Shape s, IsalEncode encode)
{
    Buffers b(s);
    std::vector<uint8_t> a = isal_generator(s);
    std::vector<uint8_t> tables(size_t(32) * s.k * s.m);
    ec_init_tables(s.k, s.m, a.data() + size_t(s.k) * s.k, tables.data());
    std::vector<uint8_t *> in, out;
    for (auto &d : b.data)
        in.push_back(d.data());
    for (int j = 0; j < s.m; j++)
        out.push_back(b.recovery.data() + size_t(j) * s.size);
    for (auto _ : state) {
        encode(s.size, s.k, s.m, tables.data(), in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

// Decode matrix for the lost rows: rows of the inverse of the survivors'
// generator rows. False when singular.
bool isal_decode_tables(const Shape &s, const std::vector<uint8_t> &a, const std::vector<int> &lost,
                        const std::vector<int> &survivors, std::vector<uint8_t> &tables)
{
    std::vector<uint8_t> sub(size_t(s.k) * s.k), inv(size_t(s.k) * s.k), dec(size_t(lost.size()) * s.k);
    for (int i = 0; i < s.k; i++)
        std::memcpy(&sub[size_t(i) * s.k], &a[size_t(survivors[i]) * s.k], s.k);
    if (gf_invert_matrix(sub.data(), inv.data(), s.k) != 0)
        return false;
    for (size_t i = 0; i < lost.size(); i++)
        std::memcpy(&dec[i * s.k], &inv[size_t(lost[i]) * s.k], s.k);
    tables.resize(size_t(32) * s.k * lost.size());
    ec_init_tables(s.k, int(lost.size()), dec.data(), tables.data());
    return true;
}

void isal_decode(benchmark::State &state, Shape s, int e, IsalEncode encode, bool setup_each_time)
{
    Buffers b(s);
    const std::vector<uint8_t> a = isal_generator(s);
    const std::vector<int> lost = lost_rows(s, e);
    std::vector<int> survivors;
    for (int r = 0; r < s.k; r++)
        if (!is_lost(lost, r))
            survivors.push_back(r);
    for (int j = 0; j < e; j++)
        survivors.push_back(s.k + j);
    std::vector<uint8_t *> in;
    for (int r : survivors)
        in.push_back(r < s.k ? b.data[r].data() : b.recovery.data() + size_t(r - s.k) * s.size);
    std::vector<uint8_t> rebuilt(size_t(e) * s.size);
    std::vector<uint8_t *> out;
    for (int i = 0; i < e; i++)
        out.push_back(rebuilt.data() + size_t(i) * s.size);

    std::vector<uint8_t> tables;
    if (!isal_decode_tables(s, a, lost, survivors, tables)) {
        state.SkipWithError("singular");
        return;
    }
    for (auto _ : state) {
        if (setup_each_time)
            isal_decode_tables(s, a, lost, survivors, tables);
        encode(s.size, s.k, e, tables.data(), in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

std::string shape_name(const Shape &s)
{
    return std::to_string(s.k) + "x" + std::to_string(s.m) + "x" + std::to_string(s.size);
}

const char *const kColumns[] = {"ours", "ours-avx2", "ours-shuf", "sliced", "isal", "isal-avx2", "isal-setup"};

} // namespace

int main(int argc, char **argv)
{
    using cauchy::Path;
    cauchy_codec_init(2);
    std::vector<std::string> cases;
    auto add = [](const std::string &column, const std::string &c, auto &&fn, auto... args) {
        benchmark::RegisterBenchmark((column + "/" + c).c_str(), fn, args...);
    };
    for (const Shape &s : kShapes) {
        const std::string enc = "encode/" + shape_name(s);
        cases.push_back(enc);
        add("ours", enc, ours_encode, s, Path::Auto, "");
        add("ours-avx2", enc, ours_encode, s, Path::Affine, "avx2");
        add("ours-shuf", enc, ours_encode, s, Path::Affine, "avx2-shuffle");
        add("sliced", enc, ours_encode, s, Path::Sliced, "");
        add("isal", enc, isal_encode, s, IsalEncode(ec_encode_data));
        add("isal-avx2", enc, isal_encode, s, IsalEncode(ec_encode_data_avx2));
        for (int e : {1, s.m / 2, s.m}) {
            const std::string dec = "decode/" + shape_name(s) + "/e" + std::to_string(e);
            cases.push_back(dec);
            add("ours", dec, ours_decode, s, e, Path::Auto, "");
            add("ours-avx2", dec, ours_decode, s, e, Path::Affine, "avx2");
            add("ours-shuf", dec, ours_decode, s, e, Path::Affine, "avx2-shuffle");
            add("sliced", dec, ours_decode, s, e, Path::Sliced, "");
            add("isal", dec, isal_decode, s, e, IsalEncode(ec_encode_data), false);
            add("isal-avx2", dec, isal_decode, s, e, IsalEncode(ec_encode_data_avx2), false);
            add("isal-setup", dec, isal_decode, s, e, IsalEncode(ec_encode_data), true);
        }
    }
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nCauchy codec against ISA-L, data MB per second on one core (ours: %s, sliced: %s kernels)\n",
                cauchy::affine_supported() ? cauchy::affine_unit() : "slice XOR", cauchy::xor_gather_unit());
    std::printf("%-24s", "case");
    for (const char *c : kColumns)
        std::printf(" %10s", c);
    std::printf(" %9s %9s %9s %9s\n", "ours/isal", "avx2/avx2", "shuf/avx2", "ours/setup");
    for (const std::string &c : cases) {
        std::printf("%-24s", c.c_str());
        for (const char *col : kColumns) {
            const double v = reporter.get(std::string(col) + "/" + c);
            if (v > 0)
                std::printf(" %10.0f", v / 1e6);
            else
                std::printf(" %10s", "-");
        }
        const double ours = reporter.get("ours/" + c), isal = reporter.get("isal/" + c);
        const double avx2 = reporter.get("ours-avx2/" + c), isal_avx2 = reporter.get("isal-avx2/" + c);
        const double setup = reporter.get("isal-setup/" + c);
        std::printf(" %9.2f", isal > 0 ? ours / isal : 0.0);
        // Without AVX-512 ISA-L runs its AVX2 kernels: like with like.
        std::printf(" %9.2f", isal_avx2 > 0 ? avx2 / isal_avx2 : 0.0);
        // Without GFNI: the shuffle form against ISA-L's AVX2 kernels.
        const double shuf = reporter.get("ours-shuf/" + c);
        std::printf(" %9.2f", isal_avx2 > 0 ? shuf / isal_avx2 : 0.0);
        if (setup > 0)
            std::printf(" %9.2f", ours / setup);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
