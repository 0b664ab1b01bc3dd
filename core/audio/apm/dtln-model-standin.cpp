/* Stand-in DTLN model, linked when no trained model is available
 * (TAVRO_DTLN_MODEL=standin): it is ready at once and hands the microphone
 * block back unchanged, so the DTLN path keeps its framing and timing but
 * removes no echo. */
#include <array>

#include "dtln-model.h"

namespace tavro::apm {
namespace {

class StandinModel final : public DtlnModel {
public:
    int Init() override
    {
        ready_ = true;
        return kBlockSamples;
    }
    void Release() override { ready_ = false; }
    int16_t *GetInputMicBuffer() override { return ready_ ? mic_.data() : nullptr; }
    int16_t *GetInputRefBuffer() override { return ready_ ? ref_.data() : nullptr; }
    int16_t *GetOutputBuffer() override { return ready_ ? out_.data() : nullptr; }
    int Process(int16_t *, int16_t *mic, int16_t *output) override
    {
        for (int i = 0; i < kBlockSamples; i++)
            output[i] = mic[i];
        return 0;
    }
    const char *Name() const override { return "stand-in (passes the microphone through, removes no echo)"; }

private:
    bool ready_ = false;
    std::array<int16_t, kBlockSamples> mic_{}, ref_{}, out_{};
};

} // namespace

std::unique_ptr<DtlnModel> tavro_dtln_model_new()
{
    return std::make_unique<StandinModel>();
}

} // namespace tavro::apm
