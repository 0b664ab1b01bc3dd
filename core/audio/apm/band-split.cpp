/* Windowed-sinc decimation by 3 and its matching interpolation; see
 * band-split.h. */
#include "band-split.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavro::apm {

namespace {
constexpr int kFactor = 3;
constexpr int kHistory = BandSplitter::kTaps - 1;
} // namespace

int16_t FloatS16ToS16(float v)
{
    // Clamping first keeps the cast in range: 32767 plus 0.5 still truncates to 32767. Adding half
    // with the sign of v turns 2.5 into 3 and -2.5 into -3.
    v = std::clamp(v, -32768.f, 32767.f);
    return static_cast<int16_t>(v + std::copysign(0.5f, v));
}

BandSplitter::BandSplitter()
{
    /* Low-pass at 7.6 kHz of 48 kHz, Blackman window, unit gain at DC. */
    const double fc = 7600.0 / 48000.0;
    double sum = 0;
    for (int n = 0; n < kTaps; n++) {
        double m = n - (kTaps - 1) / 2.0;
        // The middle tap (n = 31) has m = 0, where the quotient would be 0/0, so its limit 2 * fc
        // is used.
        double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        double w = 0.42 - 0.5 * std::cos(2 * M_PI * n / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * n / (kTaps - 1));
        taps_[n] = static_cast<float>(sinc * w);
        sum += taps_[n];
    }
    // Windowing changes the sum of the taps; dividing by it restores unit gain for a constant
    // signal.
    for (auto &t : taps_)
        t = static_cast<float>(t / sum);
}

void BandSplitter::Analyse(int channel, const float *full, float *low)
{
    auto &h = state_[channel].analysis;
    // The buffer holds the last 62 samples of the previous frame, then this frame, so x[-k] can
    // reach back past the frame start without a special case.
    std::memcpy(h.data() + kHistory, full, sizeof(float) * kFullBandSamples);
    const float *taps = taps_.data();
    for (int n = 0; n < kLowBandSamples; n++) {
        /* Output n is aligned with input sample kFactor * n (newest tap). */
        const float *x = h.data() + kHistory + kFactor * n;
        float acc = 0;
        for (int k = 0; k < kTaps; k++)
            acc += taps[k] * x[-k];
        low[n] = acc;
    }
    // Keeps the newest 62 samples as history for the next call. Calling Analyse twice for one
    // frame would therefore corrupt the stream.
    std::memmove(h.data(), h.data() + kFullBandSamples, sizeof(float) * kHistory);
}

void BandSplitter::Interpolate(std::array<float, kHistory + kFullBandSamples> &h, const float *low, float *out)
{
    float *up = h.data() + kHistory;
    // Puts two zeros after each low-band sample. The factor 3 makes up for the level lost to those
    // zeros, since each output sums only a third of the taps.
    for (int m = 0; m < kFullBandSamples; m++)
        up[m] = m % kFactor == 0 ? kFactor * low[m / kFactor] : 0.f;
    const float *taps = taps_.data();
    for (int m = 0; m < kFullBandSamples; m++) {
        const float *x = up + m;
        float acc = 0;
        /* Only every third upsampled sample is non-zero. */
        for (int k = (m % kFactor); k < kTaps; k += kFactor)
            acc += taps[k] * x[-k];
        out[m] = acc;
    }
    std::memmove(h.data(), h.data() + kFullBandSamples, sizeof(float) * kHistory);
}

void BandSplitter::Split(int channel, const float *full, float *low, float *residual)
{
    State &s = state_[channel];
    /* The input delayed by the analysis and interpolation filters. */
    std::array<float, kFullBandSamples> delayed;
    {
        /* Samples kDelaySamples back: history first, then this frame. */
        std::array<float, kHistory + kFullBandSamples> line;
        // Must come before Analyse, which overwrites this history with the end of the current
        // frame. The delay is 31 samples for each of the two filters, 62 together, so delayed
        // lines up with recon.
        std::memcpy(line.data(), s.analysis.data(), sizeof(float) * kHistory);
        std::memcpy(line.data() + kHistory, full, sizeof(float) * kFullBandSamples);
        std::memcpy(delayed.data(), line.data() + kHistory - kDelaySamples, sizeof(float) * kFullBandSamples);
    }
    Analyse(channel, full, low);
    std::array<float, kFullBandSamples> recon;
    Interpolate(s.split_up, low, recon.data());
    // The residual is whatever the interpolated low band misses, including filter error. Merge
    // runs the same interpolation with its own history, so adding the residual to an unchanged low
    // band restores the delayed input.
    for (int m = 0; m < kFullBandSamples; m++)
        residual[m] = delayed[m] - recon[m];
}

void BandSplitter::Merge(int channel, const float *low, const float *residual, float *full)
{
    Interpolate(state_[channel].merge_up, low, full);
    for (int m = 0; m < kFullBandSamples; m++)
        full[m] += residual[m];
}

SlotBuffer::SlotBuffer(int channels) : channels_(std::clamp(channels, 1, kMaxChannels)) {}

void SlotBuffer::Load(const int16_t *interleaved, int channels)
{
    channels_ = std::clamp(channels, 1, kMaxChannels);
    split_ = false;
    // Storage is limited to two channels, but the stride stays the caller's count: with 6 input
    // channels the first two of each group are taken.
    for (int ch = 0; ch < channels_; ch++)
        for (int i = 0; i < kFullBandSamples; i++)
            full_[ch][i] = interleaved[i * channels + ch];
}

void SlotBuffer::SplitBands(BandSplitter &filter)
{
    for (int ch = 0; ch < channels_; ch++)
        filter.Split(ch, full_[ch].data(), low_[ch].data(), residual_[ch].data());
    split_ = true;
}

void SlotBuffer::MergeBands(BandSplitter &filter)
{
    // Only a split slot is merged; running the filter again would push the same low band into its
    // history twice.
    if (!split_)
        return;
    for (int ch = 0; ch < channels_; ch++)
        filter.Merge(ch, low_[ch].data(), residual_[ch].data(), full_[ch].data());
    split_ = false;
}

void SlotBuffer::ClearUpper(int k)
{
    if (!split_)
        return;
    // One low-band sample covers three residual samples: k = 10 clears 30 to 32. Only the first
    // channel is touched, as with LowSample.
    for (int i = 0; i < kFactor; i++)
        residual_[0][kFactor * k + i] = 0.f;
}

void SlotBuffer::Store(int16_t *interleaved, int channels) const
{
    // When more outputs are asked for than the slot has channels, the last channel is repeated.
    for (int i = 0; i < kFullBandSamples; i++)
        for (int ch = 0; ch < channels; ch++)
            interleaved[i * channels + ch] = FloatS16ToS16(full_[channels_ == 1 ? 0 : std::min(ch, channels_ - 1)][i]);
}

} // namespace tavro::apm
