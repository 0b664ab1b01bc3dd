// Encode and decode throughput (data bytes k x size per second, one core) of
// the Cauchy codec on the group shapes the SRT transport uses, and of ISA-L's
// Reed-Solomon erasure code on the same shapes in the same run. A table of
// the ratios is printed at the end.
//
// ISA-L runs with its coding tables prepared once per shape and erasure
// pattern (its fastest use); our decode includes all of its per-call work
// (matrix inversion and the choice of slice sums).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cauchy_codec.h"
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

// Erased data rows spread over the group; recovery blocks 0..e-1 replace them.
std::vector<int> erased_rows(const Shape &s, int e)
{
    std::vector<int> rows;
    for (int i = 0; i < e; i++)
        rows.push_back(i * s.k / e);
    return rows;
}

void ours_encode(benchmark::State &state, Shape s)
{
    Buffers b(s);
    for (auto _ : state) {
        if (cauchy_codec_encode(s.k, s.m, b.in.data(), b.recovery.data(), s.size) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(b.recovery.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

void ours_decode(benchmark::State &state, Shape s, int e)
{
    Buffers b(s);
    cauchy_codec_encode(s.k, s.m, b.in.data(), b.recovery.data(), s.size);
    const std::vector<int> lost = erased_rows(s, e);
    std::vector<CauchyBlock> records;
    std::vector<uint8_t> rows;
    int next_recovery = 0;
    for (int r = 0; r < s.k; r++) {
        bool is_lost = std::find(lost.begin(), lost.end(), r) != lost.end();
        if (is_lost) {
            records.push_back({b.recovery.data() + size_t(next_recovery) * s.size, uint8_t(s.k + next_recovery)});
            next_recovery++;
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
        if (cauchy_codec_decode(s.k, s.m, records.data(), s.size) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

// ISA-L: generator (k + m) x k with the identity on top and a Cauchy part.
std::vector<uint8_t> isal_generator(const Shape &s)
{
    std::vector<uint8_t> a(size_t(s.k + s.m) * s.k);
    gf_gen_cauchy1_matrix(a.data(), s.k + s.m, s.k);
    return a;
}

void isal_encode(benchmark::State &state, Shape s)
{
    Buffers b(s);
    const std::vector<uint8_t> a = isal_generator(s);
    std::vector<uint8_t> tables(size_t(32) * s.k * s.m);
    ec_init_tables(s.k, s.m, const_cast<uint8_t *>(a.data()) + size_t(s.k) * s.k, tables.data());
    std::vector<uint8_t *> in, out;
    for (auto &d : b.data)
        in.push_back(d.data());
    for (int j = 0; j < s.m; j++)
        out.push_back(b.recovery.data() + size_t(j) * s.size);
    for (auto _ : state) {
        ec_encode_data(s.size, s.k, s.m, tables.data(), in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

void isal_decode(benchmark::State &state, Shape s, int e)
{
    Buffers b(s);
    const std::vector<uint8_t> a = isal_generator(s);
    std::vector<uint8_t *> out_enc;
    for (int j = 0; j < s.m; j++)
        out_enc.push_back(b.recovery.data() + size_t(j) * s.size);
    const std::vector<int> lost = erased_rows(s, e);

    // Survivors: the data rows not lost, then recovery rows 0..e-1.
    std::vector<int> survivors;
    for (int r = 0; r < s.k; r++)
        if (std::find(lost.begin(), lost.end(), r) == lost.end())
            survivors.push_back(r);
    for (int j = 0; j < e; j++)
        survivors.push_back(s.k + j);
    std::vector<uint8_t> sub(size_t(s.k) * s.k), inv(size_t(s.k) * s.k), dec(size_t(e) * s.k);
    for (int i = 0; i < s.k; i++)
        std::memcpy(&sub[size_t(i) * s.k], &a[size_t(survivors[i]) * s.k], s.k);
    if (gf_invert_matrix(sub.data(), inv.data(), s.k) != 0) {
        state.SkipWithError("singular");
        return;
    }
    for (int i = 0; i < e; i++)
        std::memcpy(&dec[size_t(i) * s.k], &inv[size_t(lost[i]) * s.k], s.k);
    std::vector<uint8_t> tables(size_t(32) * s.k * e);
    ec_init_tables(s.k, e, dec.data(), tables.data());

    std::vector<uint8_t *> in;
    for (int r : survivors)
        in.push_back(r < s.k ? b.data[r].data() : b.recovery.data() + size_t(r - s.k) * s.size);
    std::vector<uint8_t> rebuilt(size_t(e) * s.size);
    std::vector<uint8_t *> out;
    for (int i = 0; i < e; i++)
        out.push_back(rebuilt.data() + size_t(i) * s.size);
    for (auto _ : state) {
        ec_encode_data(s.size, s.k, e, tables.data(), in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.k * s.size);
}

std::string shape_name(const Shape &s)
{
    return std::to_string(s.k) + "x" + std::to_string(s.m) + "x" + std::to_string(s.size);
}

// Console output as usual, plus the throughput of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                throughput[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> throughput;
};

} // namespace

int main(int argc, char **argv)
{
    cauchy_codec_init(2);
    std::vector<std::pair<std::string, std::string>> pairs;  // case -> (ours, isal)
    std::vector<std::string> cases;
    for (const Shape &s : kShapes) {
        const std::string name = shape_name(s);
        cases.push_back("encode/" + name);
        benchmark::RegisterBenchmark(("ours/encode/" + name).c_str(), ours_encode, s);
        benchmark::RegisterBenchmark(("isal/encode/" + name).c_str(), isal_encode, s);
        for (int e : {1, s.m / 2, s.m}) {
            const std::string c = "decode/" + name + "/e" + std::to_string(e);
            cases.push_back(c);
            benchmark::RegisterBenchmark(("ours/" + c).c_str(), ours_decode, s, e);
            benchmark::RegisterBenchmark(("isal/" + c).c_str(), isal_decode, s, e);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nCauchy codec (%s kernels) against ISA-L, data bytes per second on one core\n",
                cauchy::xor_gather_unit());
    std::printf("%-28s %12s %12s %8s\n", "case", "ours MB/s", "isa-l MB/s", "ratio");
    for (const std::string &c : cases) {
        auto ours = reporter.throughput.find("ours/" + c);
        auto isal = reporter.throughput.find("isal/" + c);
        if (ours == reporter.throughput.end() || isal == reporter.throughput.end())
            continue;
        std::printf("%-28s %12.0f %12.0f %8.2f\n", c.c_str(), ours->second / 1e6, isal->second / 1e6,
                    ours->second / isal->second);
    }
    benchmark::Shutdown();
    return 0;
}
