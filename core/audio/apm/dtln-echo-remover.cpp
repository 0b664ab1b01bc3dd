/* The echo remover of the DTLN path, built on libspeexdsp: its
 * multidelay block-frequency-domain echo canceller takes the far end out of
 * the microphone block, and its preprocessor, fed with the canceller's
 * residual-echo estimate, suppresses what the adaptive filter leaves.
 *
 * The canceller works on whole blocks (512 samples, 32 ms at 16000 Hz) and
 * its filter spans 512 ms of echo path past the alignment that the frame
 * exchange gives the far end, enough for the sound card's and the
 * playback's buffering. The preprocessor's noise suppression is held at a
 * few dB: it is on only because its residual-echo suppression works
 * through the same gains. */
#include <array>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "dtln-model.h"

namespace tavro::apm {
namespace {

constexpr int kRate = 16000;
constexpr int kTail = 8192; /* 512 ms of echo path */
constexpr int kNoiseSuppressDb = -3;
constexpr int kEchoSuppressDb = -40;       /* far end alone */
constexpr int kEchoSuppressActiveDb = -15; /* during double talk */

class SpeexEchoRemover final : public DtlnModel {
public:
    ~SpeexEchoRemover() override { Release(); }

    int Init() override
    {
        Release();
        echo_ = speex_echo_state_init_mc(kBlockSamples, kTail, 1, 1);
        preprocess_ = speex_preprocess_state_init(kBlockSamples, kRate);
        if (!echo_ || !preprocess_) {
            Release();
            return 0;
        }
        spx_int32_t rate = kRate;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        spx_int32_t on = 1, off = 0;
        spx_int32_t noise = kNoiseSuppressDb, echo = kEchoSuppressDb, active = kEchoSuppressActiveDb;
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
        return kBlockSamples;
    }

    void Release() override
    {
        if (preprocess_) {
            speex_preprocess_state_destroy(preprocess_); /* it only borrows the canceller */
            preprocess_ = nullptr;
        }
        if (echo_) {
            speex_echo_state_destroy(echo_);
            echo_ = nullptr;
        }
    }

    int16_t *GetInputMicBuffer() override { return echo_ ? mic_.data() : nullptr; }
    int16_t *GetInputRefBuffer() override { return echo_ ? ref_.data() : nullptr; }
    int16_t *GetOutputBuffer() override { return echo_ ? out_.data() : nullptr; }

    int Process(int16_t *reference, int16_t *mic, int16_t *output) override
    {
        if (!echo_ || !reference || !mic || !output)
            return -1;
        speex_echo_cancellation(echo_, mic, reference, output);
        speex_preprocess_run(preprocess_, output);
        return 0;
    }

    const char *Name() const override
    {
        return "speexdsp echo canceller (512-sample blocks, 512 ms filter) with residual-echo suppression";
    }

private:
    SpeexEchoState *echo_ = nullptr;
    SpeexPreprocessState *preprocess_ = nullptr;
    std::array<int16_t, kBlockSamples> mic_{}, ref_{}, out_{};
};

} // namespace

std::unique_ptr<DtlnModel> tavro_dtln_model_new()
{
    return std::make_unique<SpeexEchoRemover>();
}

} // namespace tavro::apm
