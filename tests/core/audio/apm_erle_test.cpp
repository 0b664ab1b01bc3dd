/* Echo reduction of the processing module, measured: far-end speech (made
 * by espeak-ng) is fed as the far end and, delayed and attenuated, mixed
 * into the microphone; after convergence the processed microphone must be
 * at least 10 dB below the echo that went in (ERLE). Near-end speech alone
 * must keep its level within 3 dB. The figures are printed. */
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

double energy(const int16_t *frame)
{
    double e = 0;
    for (int i = 0; i < kFrame; i++)
        e += static_cast<double>(frame[2 * i]) * frame[2 * i];
    return e;
}

constexpr char kFarText[] =
    "The remote desktop plays this sentence through the speakers while the user is silent. "
    "Its echo comes back into the microphone a little later and a little quieter.";
constexpr char kNearText[] = "This is the person at the desk speaking into the microphone, alone, with nothing playing.";

struct Args {
    const char *name;
    int a[7];
};
const Args kModes[] = {
    {"echo canceller only (mode 2)", {1, 0, 0, 1, 0, 3, 0}},
    {"echo canceller and noise suppression (mode 0)", {1, 0, 0, 1, 1, 3, 0}},
};

TEST(ApmEchoReduction, FarEndEchoIsReducedAndNearEndKeepsItsLevel)
{
    std::vector<float> far_speech = speak("en", kFarText);
    std::vector<float> near_speech = speak("en+f3", kNearText);
    ASSERT_GT(far_speech.size(), static_cast<size_t>(kRate * 3));
    ASSERT_GT(near_speech.size(), static_cast<size_t>(kRate * 2));

    constexpr int kSeconds = 8, kConverge = 3;
    constexpr size_t kDelay = kRate * 40 / 1000; /* 40 ms acoustic path */
    constexpr float kGain = 0.4f;                /* -8 dB */
    size_t n = static_cast<size_t>(kRate) * kSeconds;
    std::vector<float> far = loop_to(far_speech, n);
    std::mt19937 rng(7);
    std::normal_distribution<float> floor_noise(0.f, 3.f); /* microphone floor, about -80 dBFS */
    std::vector<float> mic(n);
    for (size_t i = 0; i < n; i++)
        mic[i] = (i >= kDelay ? kGain * far[i - kDelay] : 0.f) + floor_noise(rng);

    for (const auto &mode : kModes) {
        const int *a = mode.a;
        TavroApmCtx *ctx = tavro_apm_ctx_new(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        ASSERT_NE(ctx, nullptr);
        double in_e = 0, out_e = 0;
        int16_t f[kFrame * 2], m[kFrame * 2];
        for (size_t at = 0; at + kFrame <= n; at += kFrame) {
            to_stereo(&far[at], f);
            to_stereo(&mic[at], m);
            ASSERT_EQ(tavro_apm_ctx_process_reverse(ctx, kRate, 2, f), 0);
            ASSERT_EQ(tavro_apm_ctx_set_delay(ctx, 0), 0);
            double e_in = energy(m);
            ASSERT_EQ(tavro_apm_ctx_process_near(ctx, kRate, 2, m), 0);
            if (at >= static_cast<size_t>(kRate) * kConverge) {
                in_e += e_in;
                out_e += energy(m);
            }
        }
        double erle = 10 * std::log10(in_e / std::max(out_e, 1.0));
        std::printf("[ ERLE     ] %s: %.1f dB after %d s\n", mode.name, erle, kConverge);
        RecordProperty(std::string("erle_db_") + (a[4] ? "mode0" : "mode2"), std::to_string(erle));
        EXPECT_GE(erle, 10.0) << mode.name;
        tavro_apm_ctx_free(ctx);

        /* Near-end speech alone, nothing played. */
        ctx = tavro_apm_ctx_new(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        std::vector<float> near = loop_to(near_speech, static_cast<size_t>(kRate) * 4);
        double near_in = 0, near_out = 0;
        for (size_t at = 0; at + kFrame <= near.size(); at += kFrame) {
            to_stereo(&near[at], m);
            ASSERT_EQ(tavro_apm_ctx_set_delay(ctx, 0), 0);
            double e_in = energy(m);
            ASSERT_EQ(tavro_apm_ctx_process_near(ctx, kRate, 2, m), 0);
            if (at >= static_cast<size_t>(kRate)) {
                near_in += e_in;
                near_out += energy(m);
            }
        }
        double change = 10 * std::log10(near_out / near_in);
        std::printf("[ NEAR END ] %s: level %+.1f dB\n", mode.name, change);
        EXPECT_LE(std::fabs(change), 3.0) << mode.name;
        tavro_apm_ctx_free(ctx);
    }
}

} // namespace
