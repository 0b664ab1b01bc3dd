/* The audio-processing module behind the record path, as plain functions:
 * one handle per module instance, 16-bit interleaved 10 ms frames processed
 * in place. Built on Debian's webrtc-audio-processing module (echo
 * canceller, noise suppression, high-pass filter, voice detection, gain
 * control), with the DTLN path of our own beside it: in DTLN mode the
 * capture frames go through the DTLN frame exchange and its echo remover
 * (libspeexdsp's echo canceller, the far end lined up by the stream delay
 * and a delay estimate) instead of the module's echo canceller.
 *
 * Threads: a handle may be used from two threads at once, one making the
 * far-end calls (process_reverse) and one the capture calls (process_near,
 * process, set_delay); each side is serialised by its own lock, and
 * reinitialize takes both. Create and free on any thread, but not while
 * another thread still uses the handle. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroApmCtx TavroApmCtx;

/* Seven switches: echo cancellation, mobile mode, DTLN, high-pass filter,
 * noise suppression, noise-suppression level (0 low .. 3 very high), gain
 * control. NULL when no module could be made. */
TavroApmCtx *tavro_apm_ctx_new(int echo_cancellation, int mobile_mode, int dtln, int high_pass, int noise_suppression,
                               int ns_level, int gain_control);
void tavro_apm_ctx_free(TavroApmCtx *ctx);
/* 0 or -1; a NULL frame does nothing and gives 0. */
int tavro_apm_ctx_process_reverse(TavroApmCtx *ctx, int rate, int channels, int16_t *frame);
int tavro_apm_ctx_process_near(TavroApmCtx *ctx, int rate, int channels, int16_t *frame);
/* Far end (optional), delay, then the plain capture call; the capture
 * result comes back unchanged. */
int tavro_apm_ctx_process(TavroApmCtx *ctx, int rate, int channels, int16_t *far_frame, int16_t *near_frame,
                          int delay_ms);
/* 0, or -13 when the delay was outside 0..500 ms (clamped and applied). */
int tavro_apm_ctx_set_delay(TavroApmCtx *ctx, int delay_ms);
int tavro_apm_ctx_reinitialize(TavroApmCtx *ctx);
/* 0 SSE2, 1 SSE3, 2 AVX2: 1 when the processor (and for AVX2 the system)
 * has it. */
int tavro_apm_ctx_cpu_feature(int feature);
int tavro_apm_ctx_denormal_disabled(TavroApmCtx *ctx);

#ifdef __cplusplus
}

namespace tavro::apm {

class DtlnModel;

/* The settings a module was made with, in the processing module's terms. */
struct ApmSettings {
    bool echo_canceller = false;
    bool mobile_mode = false;
    bool dtln_mode = false;
    bool high_pass_filter = false;
    bool noise_suppression = false;
    int noise_suppression_level = 0;
    bool transient_suppression = false;
    bool voice_detection = false;
    bool gain_controller1 = false;
    bool gain_controller2 = false; /* no such stage in Debian's module */
};

/* What the module underneath reports as switched on. */
struct ApmModuleState {
    bool echo_cancellation = false;
    bool echo_control_mobile = false;
    bool high_pass_filter = false;
    bool noise_suppression = false;
    int noise_suppression_level = 0;
    bool voice_detection = false;
    bool gain_control = false;
    int stream_delay_ms = 0;
};

/* As tavro_apm_ctx_new with a given DTLN model (tests). */
TavroApmCtx *tavro_apm_ctx_new_with_model(int echo_cancellation, int mobile_mode, int dtln, int high_pass,
                                          int noise_suppression, int ns_level, int gain_control,
                                          std::unique_ptr<DtlnModel> model);
ApmSettings tavro_apm_ctx_settings(TavroApmCtx *ctx);
ApmModuleState tavro_apm_ctx_module_state(TavroApmCtx *ctx);

} // namespace tavro::apm
#endif
