/* Band split of 10 ms frames at 48000 Hz for the DTLN path: the lowest band
 * (0 to 8 kHz, 160 samples at 16000 Hz) and the rest of the frame above it.
 *
 * The analysis low-passes and decimates by 3; what the lowest band does not
 * carry stays in a full-rate residual of 480 samples (the "upper bands").
 * Merging interpolates the lowest band back and adds the residual, so a
 * frame split and merged unchanged comes back whole, delayed by
 * kDelaySamples. Silencing the upper bands means clearing the residual.
 *
 * The filters keep state from frame to frame: one splitter must see the
 * frames of a stream in time order, on split and on merge alike.
 * Threads: none of its own; the owner serialises every call. */
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tavro::apm {

constexpr int kFullBandSamples = 480; /* 10 ms at 48000 Hz */
constexpr int kLowBandSamples = 160;  /* 10 ms at 16000 Hz */
constexpr int kMaxChannels = 2;

class BandSplitter {
public:
    static constexpr int kTaps = 63;
    static constexpr int kDelaySamples = kTaps - 1;

    BandSplitter();
    /* Splits one channel's frame (S16-scaled floats). */
    void Split(int channel, const float *full, float *low, float *residual);
    /* Merges one channel's bands into a full-band frame. */
    void Merge(int channel, const float *low, const float *residual, float *full);
    /* Low band only (the far end needs no residual). */
    void Analyse(int channel, const float *full, float *low);

private:
    struct State {
        std::array<float, kTaps - 1 + kFullBandSamples> analysis{}; /* input history */
        std::array<float, kTaps - 1 + kFullBandSamples> split_up{}; /* split-side interpolation */
        std::array<float, kTaps - 1 + kFullBandSamples> merge_up{}; /* merge-side interpolation */
    };
    void Interpolate(std::array<float, kTaps - 1 + kFullBandSamples> &history, const float *low, float *out);
    std::array<float, kTaps> taps_{};
    std::array<State, kMaxChannels> state_{};
};

/* One ring slot: a 10 ms frame, full band and split, one or two channels. */
class SlotBuffer {
public:
    explicit SlotBuffer(int channels);
    int channels() const { return channels_; }
    bool split() const { return split_; }
    BandSplitter &own_filter() { return filter_; }
    /* Loads interleaved S16 samples into the full band (drops the split). */
    void Load(const int16_t *interleaved, int channels);
    void SplitBands(BandSplitter &filter);
    void MergeBands(BandSplitter &filter);
    /* Keeps the first channel only. */
    void ReduceToMono() { channels_ = 1; }
    /* Sample k of the lowest band of the first channel (of the full band
     * while not split). */
    float &LowSample(int k) { return split_ ? low_[0][k] : full_[0][k]; }
    /* Silences the upper bands at low-band position k. */
    void ClearUpper(int k);
    /* Writes the full band interleaved as S16 to `channels` outputs; a mono
     * slot goes to every output channel. */
    void Store(int16_t *interleaved, int channels) const;

private:
    int channels_;
    bool split_ = false;
    std::array<std::array<float, kFullBandSamples>, kMaxChannels> full_{};
    std::array<std::array<float, kLowBandSamples>, kMaxChannels> low_{};
    std::array<std::array<float, kFullBandSamples>, kMaxChannels> residual_{};
    BandSplitter filter_;
};

/* Float to S16: clamp, round half away from zero. */
int16_t FloatS16ToS16(float v);

} // namespace tavro::apm
