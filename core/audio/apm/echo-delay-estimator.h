/* Delay estimate of the DTLN path: how many 64-sample blocks (4 ms each at
 * 16000 Hz) after the far-end block handed to the echo remover its echo
 * shows in the microphone block handed with it.
 *
 * Both streams are reduced to the amplitude of each block; every
 * kEvery blocks the last kWindow microphone amplitudes are correlated with
 * the far-end amplitudes kLag blocks earlier, for each lag from 0 to
 * kMaxLag. A lag counts once the best normalised correlation reaches
 * kConfidence and the estimate before it gave the same lag (within one
 * block): double talk, silence and noise give no estimate.
 *
 * Threads: none of its own; its owner serialises every call. */
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tavro::apm {

class EchoDelayEstimator {
public:
    static constexpr int kBlock = 64;
    static constexpr int kWindow = 250;  /* 1 s of microphone */
    static constexpr int kMaxLag = 250;  /* echo up to 1 s after the far end */
    static constexpr int kEvery = 25;    /* an estimate every 100 ms */
    static constexpr float kConfidence = 0.6f;

    /* Adds one block pair (kBlock samples each); a lag in blocks when this
     * block completes a confident estimate. */
    std::optional<int> Add(const float *far, const float *mic);
    /* Forgets both histories (after the alignment changed). */
    void Reset();

private:
    std::optional<int> Estimate() const;

    std::array<float, kWindow + kMaxLag> far_{}; /* ring of far-end amplitudes */
    std::array<float, kWindow> mic_{};           /* ring of microphone amplitudes */
    int64_t count_ = 0;                          /* blocks added since the reset */
    int last_lag_ = -1;
};

} // namespace tavro::apm
