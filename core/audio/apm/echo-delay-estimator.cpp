/* Delay estimate of the DTLN path; see echo-delay-estimator.h. */
#include "echo-delay-estimator.h"

#include <cmath>

namespace tavro::apm {

namespace {
constexpr int kFar = EchoDelayEstimator::kWindow + EchoDelayEstimator::kMaxLag;

float amplitude(const float *x)
{
    double e = 0;
    for (int i = 0; i < EchoDelayEstimator::kBlock; i++)
        e += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(std::sqrt(e / EchoDelayEstimator::kBlock));
}
} // namespace

void EchoDelayEstimator::Reset()
{
    far_.fill(0.f);
    mic_.fill(0.f);
    count_ = 0;
    last_lag_ = -1;
}

std::optional<int> EchoDelayEstimator::Add(const float *far, const float *mic)
{
    far_[count_ % kFar] = amplitude(far);
    mic_[count_ % kWindow] = amplitude(mic);
    count_++;
    if (count_ < kFar || count_ % kEvery != 0)
        return std::nullopt;
    std::optional<int> lag = Estimate();
    int previous = last_lag_;
    last_lag_ = lag ? *lag : -1;
    if (lag && previous >= 0 && std::abs(*lag - previous) <= 1)
        return lag;
    return std::nullopt;
}

std::optional<int> EchoDelayEstimator::Estimate() const
{
    /* Oldest first: mic[i] is block T - kWindow + 1 + i, far[j] is block
     * T - kFar + 1 + j, so the far end lag blocks before mic[i] is
     * far[i + kMaxLag - lag]. */
    std::array<double, kWindow> mic;
    std::array<double, kFar> far;
    double mic_mean = 0;
    for (int i = 0; i < kWindow; i++) {
        mic[i] = mic_[(count_ + i) % kWindow];
        mic_mean += mic[i];
    }
    mic_mean /= kWindow;
    double mic_var = 0;
    for (double &m : mic) {
        m -= mic_mean;
        mic_var += m * m;
    }
    for (int j = 0; j < kFar; j++)
        far[j] = far_[(count_ + j) % kFar];
    if (mic_var <= 0)
        return std::nullopt;

    /* Sliding sums of the far segment of each lag. */
    double sum = 0, sum2 = 0;
    for (int i = 0; i < kWindow; i++) {
        sum += far[i + kMaxLag];
        sum2 += far[i + kMaxLag] * far[i + kMaxLag];
    }
    double best = 0;
    int best_lag = -1;
    for (int lag = 0; lag <= kMaxLag; lag++) {
        const double *f = far.data() + kMaxLag - lag;
        if (lag > 0) {
            /* The segment moved one block back: f[0] came in, f[kWindow] went. */
            sum += f[0] - f[kWindow];
            sum2 += f[0] * f[0] - f[kWindow] * f[kWindow];
        }
        double var = sum2 - sum * sum / kWindow;
        if (var <= 1e-9 * (sum2 + 1))
            continue;
        double cross = 0;
        for (int i = 0; i < kWindow; i++)
            cross += mic[i] * f[i]; /* the mic is centred: the far end's mean drops out */
        double c = cross / std::sqrt(mic_var * var);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    if (best_lag < 0 || best < kConfidence)
        return std::nullopt;
    return best_lag;
}

} // namespace tavro::apm
