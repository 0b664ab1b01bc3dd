/* The DTLN neural echo canceller as the frame buffer uses it: three blocks
 * of 512 samples at 16000 Hz owned by the model (microphone, far end,
 * output) and one call that turns the first two into the third.
 *
 * tavro_dtln_model_new makes the echo remover of this build (libspeexdsp's
 * echo canceller with its residual-echo suppression, dtln-echo-remover.cpp).
 * Tests may hand their own model to a frame buffer.
 *
 * Threads: a model belongs to one frame buffer and is only called under
 * that buffer's owner's capture lock. */
#pragma once

#include <cstdint>
#include <memory>

namespace tavro::apm {

class DtlnModel {
public:
    static constexpr int kBlockSamples = 512;

    virtual ~DtlnModel() = default;
    /* kBlockSamples when the model is ready; anything else is a failure. */
    virtual int Init() = 0;
    /* Frees what Init took; harmless on a model that holds nothing. */
    virtual void Release() = 0;
    /* The model's own blocks, valid from a successful Init to Release. */
    virtual int16_t *GetInputMicBuffer() = 0;
    virtual int16_t *GetInputRefBuffer() = 0;
    virtual int16_t *GetOutputBuffer() = 0;
    /* 0 on success: reads 512 far-end and 512 microphone samples and writes
     * 512 echo-cancelled ones. */
    virtual int Process(int16_t *reference, int16_t *mic, int16_t *output) = 0;
    /* What the log says about the linked model. */
    virtual const char *Name() const = 0;
};

/* The echo remover of this build. */
std::unique_ptr<DtlnModel> tavro_dtln_model_new();

} // namespace tavro::apm
