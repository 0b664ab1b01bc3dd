/* Echo reduction of the processing module in its three echo-cancelling
 * modes, measured with speech made by espeak-ng: far-end speech is fed as
 * the far end and reaches the microphone through a room, 40 ms later and
 * 8 dB quieter on its direct path, followed by a 150 ms reverberant tail
 * (room-echo.h).
 * For each mode the table gives the echo reduction after convergence
 * (ERLE), the level change of near-end speech alone, and how well the
 * near-end speech survives double talk (correlation of the output with the
 * clean near end). The DTLN path (mode 1) must reduce the echo by 20 dB,
 * keep the near end within 1 dB and keep it recognisable (> 0.8) in double
 * talk; the module's own canceller (modes 0 and 2) 10 dB and 3 dB. */
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "../../bbdecoder/log-capture.h"
#include "room-echo.h"
#include "tavro-apm-ctx.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

/* Mono speech at 48000 Hz spoken by espeak-ng (its 22050 Hz output,
 * linearly resampled). Empty when espeak-ng cannot be run. */
std::vector<float> speak(const char *voice, const char *text)
{
    const char *argv[] = {"espeak-ng", "-v", voice, "-s", "150", "--stdout", text, nullptr};
    gchar *out = nullptr;
    gsize out_len = 0;
    gint status = 0;
    GError *error = nullptr;
    /* g_spawn_sync does not give the output's length for binary data:
     * read it through a pipe of our own instead. */
    GPid pid;
    gint fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid, nullptr, &fd, nullptr, &error)) {
        ADD_FAILURE() << "espeak-ng: " << (error ? error->message : "?");
        g_clear_error(&error);
        return {};
    }
    std::vector<uint8_t> wav;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        wav.insert(wav.end(), buf, buf + n);
    }
    close(fd);
    g_spawn_close_pid(pid);
    (void)out;
    (void)out_len;
    (void)status;
    /* RIFF header, then chunks; samples are 16-bit mono at the fmt rate. */
    if (wav.size() < 12 || memcmp(wav.data(), "RIFF", 4) != 0) {
        ADD_FAILURE() << "espeak-ng gave no WAV";
        return {};
    }
    uint32_t rate = 22050;
    size_t at = 12;
    std::vector<int16_t> pcm;
    while (at + 8 <= wav.size()) {
        uint32_t size;
        memcpy(&size, wav.data() + at + 4, 4);
        const uint8_t *body = wav.data() + at + 8;
        size_t avail = wav.size() - at - 8;
        if (memcmp(wav.data() + at, "fmt ", 4) == 0 && avail >= 8)
            memcpy(&rate, body + 4, 4);
        if (memcmp(wav.data() + at, "data", 4) == 0) {
            /* espeak-ng writing to a pipe leaves the size unset: take all. */
            size_t n = (size == 0 || size == 0xFFFFFFFFu || size > avail) ? avail : size;
            pcm.resize(n / 2);
            memcpy(pcm.data(), body, pcm.size() * 2);
            break;
        }
        at += 8 + size + (size & 1);
    }
    std::vector<float> out48;
    if (pcm.empty() || rate == 0)
        return out48;
    double step = static_cast<double>(rate) / kRate;
    for (double t = 0; t + 1 < pcm.size(); t += step) {
        size_t i = static_cast<size_t>(t);
        double f = t - i;
        out48.push_back(static_cast<float>(pcm[i] * (1 - f) + pcm[i + 1] * f));
    }
    return out48;
}

/* Repeats the signal to the given length. */
std::vector<float> loop_to(const std::vector<float> &s, size_t n)
{
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = s[i % s.size()];
    return out;
}

void to_stereo(const float *mono, int16_t *frame)
{
    for (int i = 0; i < kFrame; i++) {
        float v = std::max(-32768.f, std::min(32767.f, mono[i]));
        frame[2 * i] = frame[2 * i + 1] = static_cast<int16_t>(std::lrint(v));
    }
}

double energy(const float *x, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; i++)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

/* Normalised correlation of a with b delayed by lag samples, over
 * [from, to) of a, every step-th sample. */
double correlation_at(const std::vector<float> &a, const std::vector<float> &b, size_t lag, size_t from, size_t to,
                      size_t step = 1)
{
    const float *x = a.data(), *y = b.data() + lag;
    to = std::min(to, b.size() - lag);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < to; i += step) {
        ab += static_cast<double>(x[i]) * y[i];
        aa += static_cast<double>(x[i]) * x[i];
        bb += static_cast<double>(y[i]) * y[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

/* The best correlation of the output with the clean signal over the
 * processing delays of up to 100 ms: a coarse search (every fourth lag,
 * every eighth sample), then the neighbours of the best coarse lag. */
double best_correlation(const std::vector<float> &clean, const std::vector<float> &out, size_t from, size_t to)
{
    constexpr size_t kMaxLag = kRate / 10, kCoarse = 4;
    size_t best_lag = 0;
    double best = -1;
    for (size_t lag = 0; lag <= kMaxLag; lag += kCoarse) {
        double c = correlation_at(clean, out, lag, from, to, 2 * kCoarse);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    best = -1;
    for (size_t lag = best_lag > kCoarse ? best_lag - kCoarse : 0; lag <= best_lag + kCoarse; lag++)
        best = std::max(best, correlation_at(clean, out, lag, from, to));
    return best;
}

constexpr char kFarText[] =
    "The remote desktop plays this sentence through the speakers while the user is silent. "
    "Its echo comes back into the microphone a little later and a little quieter.";
constexpr char kNearText[] = "This is the person at the desk speaking into the microphone, alone, with nothing playing.";

/* The echo-cancelling modes with the module's create arguments. */
struct Mode {
    const char *name;
    int a[7];
    double min_erle_db, max_near_change_db, min_double_talk;
};
const Mode kModes[] = {
    {"mode 0 echo canceller + noise suppression", {1, 0, 0, 1, 1, 3, 0}, 10.0, 3.0, 0.0},
    {"mode 1 DTLN path (speexdsp)", {1, 0, 1, 0, 0, 3, 0}, 20.0, 1.0, 0.8},
    {"mode 2 echo canceller only", {1, 0, 0, 1, 0, 3, 0}, 10.0, 3.0, 0.0},
};

/* Runs the microphone (and the far end, when given) through a module of
 * the mode, frame by frame as the record path does; the first channel of
 * the output. */
std::vector<float> run(const Mode &mode, const std::vector<float> *far, const std::vector<float> &mic)
{
    const int *a = mode.a;
    TavroApmCtx *ctx = tavro_apm_ctx_new(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    EXPECT_NE(ctx, nullptr);
    std::vector<float> out(mic.size());
    if (!ctx)
        return out;
    int16_t f[kFrame * 2], m[kFrame * 2];
    for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
        if (far) {
            to_stereo(&(*far)[at], f);
            EXPECT_EQ(tavro_apm_ctx_process_reverse(ctx, kRate, 2, f), 0);
        }
        EXPECT_EQ(tavro_apm_ctx_set_delay(ctx, 0), 0);
        to_stereo(&mic[at], m);
        EXPECT_EQ(tavro_apm_ctx_process_near(ctx, kRate, 2, m), 0);
        for (int i = 0; i < kFrame; i++)
            out[at + i] = m[2 * i];
    }
    tavro_apm_ctx_free(ctx);
    return out;
}

TEST(ApmEchoReduction, EchoIsRemovedAndNearEndSpeechKept)
{
    std::vector<float> far_speech = speak("en", kFarText);
    std::vector<float> near_speech = speak("en+f3", kNearText);
    ASSERT_GT(far_speech.size(), static_cast<size_t>(kRate * 3));
    ASSERT_GT(near_speech.size(), static_cast<size_t>(kRate * 2));

    /* Far end all along; the near end speaks from the sixth second on.
     * ERLE over seconds 3 to 6 (echo alone, after convergence), double
     * talk over seconds 6 to 9. Near end alone: 4 s of its speech. */
    constexpr size_t kSecond = kRate;
    const size_t settled = 3 * kSecond, talk = 6 * kSecond, n = 9 * kSecond;
    const RoomEcho room = RoomEcho::make(kRate, 40, 0.4f); /* direct path -8 dB */
    std::vector<float> far = loop_to(far_speech, n);
    std::vector<float> said = loop_to(near_speech, n - talk);
    std::mt19937 rng(7);
    std::normal_distribution<float> floor_noise(0.f, 3.f); /* microphone floor, about -80 dBFS */
    std::vector<float> near(n, 0.f), mic(n), near_mic(4 * kSecond);
    std::copy(said.begin(), said.end(), near.begin() + static_cast<long>(talk));
    for (size_t i = 0; i < n; i++)
        mic[i] = near[i] + floor_noise(rng);
    room.add_echo(far.data(), n, mic.data());
    for (size_t i = 0; i < near_mic.size(); i++)
        near_mic[i] = near_speech[i % near_speech.size()] + floor_noise(rng);

    std::printf("[ TABLE    ] %-42s %9s %11s %12s\n", "mode", "ERLE dB", "near dB", "double talk");
    for (const auto &mode : kModes) {
        std::vector<float> out = run(mode, &far, mic);
        double erle =
            10 * std::log10(energy(&mic[settled], talk - settled) / std::max(energy(&out[settled], talk - settled), 1.0));
        /* In double talk the output must still be the near-end speech. */
        double kept = best_correlation(near, out, talk, n - kRate / 10);

        out = run(mode, nullptr, near_mic);
        const size_t from = kSecond, to = near_mic.size();
        double change = 10 * std::log10(energy(&out[from], to - from) / energy(&near_mic[from], to - from));

        std::printf("[ TABLE    ] %-42s %9.1f %+11.2f %12.3f\n", mode.name, erle, change, kept);
        EXPECT_GE(erle, mode.min_erle_db) << mode.name;
        EXPECT_LT(std::fabs(change), mode.max_near_change_db) << mode.name;
        EXPECT_GT(kept, mode.min_double_talk) << mode.name;
    }
}

/* A far end that reaches the processing long before its echo (a deep
 * playback buffer: 700 ms, past the echo remover's 512 ms filter): the
 * delay estimate holds the far end back until its echo falls inside the
 * filter, and the echo goes. */
TEST(ApmEchoReduction, FarEndLongBeforeItsEchoIsAligned)
{
    std::vector<float> far_speech = speak("en", kFarText);
    ASSERT_GT(far_speech.size(), static_cast<size_t>(kRate * 3));
    const size_t n = 12 * static_cast<size_t>(kRate), from = 8 * static_cast<size_t>(kRate);
    constexpr size_t kDelay = kRate * 700 / 1000;
    std::vector<float> far = loop_to(far_speech, n);
    std::mt19937 rng(3);
    std::normal_distribution<float> floor_noise(0.f, 3.f);
    std::vector<float> mic(n);
    for (size_t i = 0; i < n; i++)
        mic[i] = (i >= kDelay ? 0.4f * far[i - kDelay] : 0.f) + floor_noise(rng);
    LogCapture log;
    std::vector<float> out = run(kModes[1], &far, mic);
    double erle = 10 * std::log10(energy(&mic[from], n - from) / std::max(energy(&out[from], n - from), 1.0));
    std::printf("[ TABLE    ] %-42s %9.1f (echo 700 ms after the far end)\n", kModes[1].name, erle);
    EXPECT_TRUE(log.contains("delay estimate now"));
    EXPECT_GE(erle, 20.0);
}

} // namespace
