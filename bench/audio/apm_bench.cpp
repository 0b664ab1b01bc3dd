/* Processor time per second of 48 kHz stereo audio through the record
 * path's audio processing, one row per processing mode (far end fed,
 * delay set and near end processed, frame by frame, as "audio3a_thread"
 * and the playback side do it), beside libopus encoding the same second:
 * the other per-second cost of the record path, measured in the same run.
 * Mode 1 is expected to stay under 15 ms per second of audio. */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <opus.h>

#include "bench-ratio.h"
#include "tavro-apm-ctx.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

double thread_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* One second of speech-like stereo: a few harmonics under a syllable-rate
 * envelope plus noise; the far end is another such signal and the
 * microphone carries its echo. */
std::vector<int16_t> speechlike(unsigned seed, double f0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 300);
    std::vector<int16_t> s(kRate * 2);
    for (int i = 0; i < kRate; i++) {
        double t = static_cast<double>(i) / kRate;
        double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        double v = 0;
        for (int h = 1; h <= 6; h++)
            v += std::sin(2 * M_PI * f0 * h * t) / h;
        double x = 5000 * env * v + noise(rng);
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, x)));
    }
    return s;
}

/* The microphone: near-end speech with the far end's echo 20 ms later. */
std::vector<int16_t> microphone(const std::vector<int16_t> &far)
{
    std::vector<int16_t> mic = speechlike(2, 210);
    for (size_t i = 0; i < mic.size(); i++)
        mic[i] = static_cast<int16_t>(mic[i] / 2 + (i >= 1920 ? far[i - 1920] / 3 : 0));
    return mic;
}

struct Mode {
    const char *name;
    int args[7];
};
const Mode kModes[] = {
    {"0: echo canceller + noise suppression", {1, 0, 0, 1, 1, 3, 0}},
    {"1: DTLN path (speexdsp echo remover)", {1, 0, 1, 0, 0, 3, 0}},
    {"2: echo canceller", {1, 0, 0, 1, 0, 3, 0}},
    {"7: no echo canceller", {0, 0, 0, 1, 0, 3, 0}},
};

void BM_ApmSecond(benchmark::State &state)
{
    const Mode &mode = kModes[state.range(0)];
    const int *a = mode.args;
    TavroApmCtx *ctx = tavro_apm_ctx_new(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    if (!ctx) {
        state.SkipWithError("no module");
        return;
    }
    const std::vector<int16_t> far = speechlike(1, 140);
    const std::vector<int16_t> mic = microphone(far);
    std::vector<int16_t> f(kFrame * 2), m(kFrame * 2);
    double cpu = 0;
    for (auto _ : state) {
        double c0 = thread_cpu_seconds();
        for (size_t off = 0; off + kFrame * 2 <= far.size(); off += kFrame * 2) {
            std::copy_n(far.begin() + static_cast<long>(off), kFrame * 2, f.begin());
            std::copy_n(mic.begin() + static_cast<long>(off), kFrame * 2, m.begin());
            tavro_apm_ctx_process_reverse(ctx, kRate, 2, f.data());
            tavro_apm_ctx_set_delay(ctx, 0);
            benchmark::DoNotOptimize(tavro_apm_ctx_process_near(ctx, kRate, 2, m.data()));
        }
        cpu += thread_cpu_seconds() - c0;
    }
    state.SetLabel(mode.name);
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
    tavro_apm_ctx_free(ctx);
}
BENCHMARK(BM_ApmSecond)->ArgName("mode")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpusEncodeSecond(benchmark::State &state)
{
    int error = 0;
    ::OpusEncoder *enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
    const std::vector<int16_t> second = microphone(speechlike(1, 140)); /* what the processing gets */
    unsigned char out[1276];
    double cpu = 0;
    for (auto _ : state) {
        double c0 = thread_cpu_seconds();
        for (size_t off = 0; off + kFrame * 2 <= second.size(); off += kFrame * 2)
            benchmark::DoNotOptimize(opus_encode(enc, second.data() + off, kFrame, out, sizeof out));
        cpu += thread_cpu_seconds() - c0;
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
    opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncodeSecond)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"cpu_ms_per_s"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double opus = reporter.first("BM_OpusEncodeSecond");
    std::printf("\n%-40s %16s %16s\n", "CPU ms per second of 48 kHz stereo", "audio processing", "Opus encode");
    for (int i = 0; i < 4; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "BM_ApmSecond/mode:%d", i);
        std::printf("%-40s %16.2f %16.2f\n", kModes[i].name, reporter.first(name), opus);
    }
    double dtln = reporter.first("BM_ApmSecond/mode:1");
    std::printf("mode 1 %s 15 ms per second (%.2f ms)\n", dtln < 15 ? "stays under" : "EXCEEDS", dtln);
    benchmark::Shutdown();
    return 0;
}
