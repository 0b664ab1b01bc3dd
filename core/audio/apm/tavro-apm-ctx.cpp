/* Audio-processing module: Debian's webrtc-audio-processing module plus the
 * DTLN path (frame ring, far-end hand-over per 64-sample block, model);
 * see tavro-apm-ctx.h. */
#include "tavro-apm-ctx.h"

#include <glib.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "band-split.h"
#include "dtln-frame-buffer.h"
#include "dtln-model.h"
#include "echo-delay-estimator.h"

namespace tavro::apm {
namespace echo_hand_over {

constexpr int kDtlnRate = 48000;
constexpr int kMaxDelayMs = 500;
constexpr int kMsPerBlock = 4;          /* 64 samples at 16000 Hz */
constexpr size_t kMaxRenderBlocks = 750; /* 3 s of far end waiting */
/* The echo remover's filter covers 128 blocks (512 ms) past the far-end
 * block it is given. The alignment is moved when the estimated echo lag
 * leaves [kLagLow, kLagHigh] blocks, so that the lag becomes kLagTarget:
 * a little room for the echo path before the echo, most of the filter for
 * the echo path after it. */
constexpr int kLagLow = 2, kLagHigh = 96, kLagTarget = 12;
/* The most the estimate holds the far end back: 1.5 s, which with the
 * largest stream delay (500 ms) stays within what the far-end queue
 * keeps. */
constexpr int kMaxEstimatedBlocks = 375;

using Block = std::array<float, DtlnFrameBuffer::kAecBlock>;

bool valid_format(int rate, int channels)
{
    return (rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000) && channels >= 1 &&
           channels <= kMaxChannels;
}

/* Far-end hand-over of the DTLN path, made anew at every initialisation:
 * the far end's lowest band cut into 64-sample blocks, and the capture's
 * blocks, each either skipped (no far end yet) or given to the frame
 * buffer with the far-end block that the delay aligns to it. The delay is
 * the stream delay plus what the delay estimate adds: far-end blocks are
 * held back while the echo shows too long after them, and skipped when it
 * shows too soon. */
struct EchoHandOver {
    /* Render side, under the render lock. */
    bool render_buffered = false;
    std::vector<float> render_partial;
    std::deque<Block> render_blocks;
    BandSplitter render_filter;
    /* Capture side, under the capture lock. */
    bool started = false;
    int capture_pending = 0;
    int applied_delay_blocks = -1;
    int estimated_blocks = 0; /* added to the stream delay; under both locks */
    EchoDelayEstimator estimator;
};

} // namespace echo_hand_over
using namespace echo_hand_over;

class ApmModule {
public:
    ApmModule(const ApmSettings &settings, std::unique_ptr<DtlnModel> model)
        : settings_(settings), buffer_dltn_(std::move(model))
    {
    }

    bool Create()
    {
        webrtc::Config config;
        /* The module's own delay estimation and long filter stand for the
         * newer canceller's delay alignment; the plain digital gain control
         * is the one asked for. */
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(settings_.transient_suppression));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        if (!apm_)
            return false;
        Initialize();
        bool module_aec = settings_.echo_canceller && !settings_.dtln_mode;
        bool ok = apm_->high_pass_filter()->Enable(settings_.high_pass_filter) == 0;
        if (module_aec && settings_.mobile_mode) {
            ok &= apm_->echo_control_mobile()->Enable(true) == 0;
        } else if (module_aec) {
            ok &= apm_->echo_cancellation()->Enable(true) == 0;
            ok &= apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) == 0;
        }
        ok &= apm_->noise_suppression()->set_level(
                  static_cast<webrtc::NoiseSuppression::Level>(CLAMP(settings_.noise_suppression_level, 0, 3))) == 0;
        ok &= apm_->noise_suppression()->Enable(settings_.noise_suppression) == 0;
        ok &= apm_->voice_detection()->Enable(settings_.voice_detection) == 0;
        ok &= apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) == 0;
        ok &= apm_->gain_control()->Enable(settings_.gain_controller1) == 0;
        if (!ok)
            g_warning("[TAVRO APM] the processing module refused a setting");
        return true;
    }

    const ApmSettings &settings() const { return settings_; }

    ApmModuleState State()
    {
        std::lock_guard<std::mutex> lock(capture_mu_);
        ApmModuleState s;
        s.echo_cancellation = apm_->echo_cancellation()->is_enabled();
        s.echo_control_mobile = apm_->echo_control_mobile()->is_enabled();
        s.high_pass_filter = apm_->high_pass_filter()->is_enabled();
        s.noise_suppression = apm_->noise_suppression()->is_enabled();
        s.noise_suppression_level = apm_->noise_suppression()->level();
        s.voice_detection = apm_->voice_detection()->is_enabled();
        s.gain_control = apm_->gain_control()->is_enabled();
        s.stream_delay_ms = apm_->stream_delay_ms();
        return s;
    }

    int Initialize()
    {
        std::lock_guard<std::mutex> capture(capture_mu_);
        std::lock_guard<std::mutex> render(render_mu_);
        return InitializeLocked();
    }

    int ProcessReverse(int rate, int channels, int16_t *frame)
    {
        if (!valid_format(rate, channels))
            return webrtc::AudioProcessing::kBadNumberChannelsError;
        std::lock_guard<std::mutex> lock(render_mu_);
        render_seen_ = true;
        if (settings_.dtln_mode) {
            if (settings_.echo_canceller && rate == kDtlnRate)
                HandOverRender(channels, frame);
            return 0;
        }
        /* The module takes 48000 Hz far-end audio through its float call
         * only. */
        int frames = rate / 100;
        std::array<std::array<float, kFullBandSamples>, kMaxChannels> planes;
        std::array<float *, kMaxChannels> ptrs{planes[0].data(), planes[1].data()};
        for (int ch = 0; ch < channels; ch++)
            for (int i = 0; i < frames; i++)
                planes[ch][i] = frame[i * channels + ch] / 32768.f;
        webrtc::StreamConfig config(rate, channels);
        int rc = apm_->ProcessReverseStream(ptrs.data(), config, config, ptrs.data());
        if (rc == 0)
            for (int ch = 0; ch < channels; ch++)
                for (int i = 0; i < frames; i++)
                    frame[i * channels + ch] = FloatS16ToS16(planes[ch][i] * 32768.f);
        return rc;
    }

    int ProcessStreamDtln(int rate, int channels, int16_t *frame)
    {
        if (!valid_format(rate, channels))
            return webrtc::AudioProcessing::kBadNumberChannelsError;
        std::lock_guard<std::mutex> lock(capture_mu_);
        if (rate != capture_rate_ || channels != capture_channels_) {
            capture_rate_ = rate;
            capture_channels_ = channels;
            std::lock_guard<std::mutex> render(render_mu_);
            InitializeLocked();
        }
        if (!settings_.dtln_mode || rate != kDtlnRate)
            return ProcessPlainLocked(rate, channels, frame);

        SlotBuffer &slot = buffer_dltn_.slot(buffer_dltn_.write_slot());
        slot.Load(frame, channels);
        buffer_dltn_.AdvanceWrite();
        if (buffer_dltn_.shared_filter())
            slot.SplitBands(*buffer_dltn_.shared_filter());
        if (settings_.echo_canceller) {
            slot.ReduceToMono();
            CaptureBlocks();
        }
        buffer_dltn_.PopOutput(channels, frame);
        return 0;
    }

    int ProcessPlain(int rate, int channels, int16_t *frame)
    {
        if (!valid_format(rate, channels))
            return webrtc::AudioProcessing::kBadNumberChannelsError;
        std::lock_guard<std::mutex> lock(capture_mu_);
        return ProcessPlainLocked(rate, channels, frame);
    }

    int SetDelay(int delay_ms)
    {
        std::lock_guard<std::mutex> lock(capture_mu_);
        stream_delay_ms_ = CLAMP(delay_ms, 0, kMaxDelayMs);
        return apm_->set_stream_delay_ms(delay_ms);
    }

    bool DenormalDisabled()
    {
#if defined(__x86_64__) || defined(__i386__)
        /* Flush-to-zero and denormals-are-zero for the call, as the
         * processing does it; the previous mode comes back afterwards. */
        unsigned int saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040);
        bool on = (_mm_getcsr() & 0x8040) == 0x8040;
        _mm_setcsr(saved);
        return on;
#else
        return false;
#endif
    }

private:
    static void Load(webrtc::AudioFrame &af, int rate, int channels, const int16_t *frame)
    {
        af.sample_rate_hz_ = rate;
        af.num_channels_ = channels;
        af.samples_per_channel_ = static_cast<size_t>(rate / 100);
        std::memcpy(af.data_, frame, sizeof(int16_t) * af.samples_per_channel_ * channels);
    }

    int ProcessPlainLocked(int rate, int channels, int16_t *frame)
    {
        if (settings_.echo_canceller && !started_plain_ && render_seen_.load()) {
            started_plain_ = true;
            g_info("[TAVRO APM][audio] render data arrived, start processing aec3");
        }
        webrtc::AudioFrame af;
        Load(af, rate, channels, frame);
        int rc = apm_->ProcessStream(&af);
        if (rc == 0)
            std::memcpy(frame, af.data_, sizeof(int16_t) * af.samples_per_channel_ * channels);
        return rc;
    }

    int InitializeLocked()
    {
        int rc = apm_->Initialize();
        buffer_dltn_.Reset();
        buffer_dltn_.RecreateSlots(capture_channels_);
        hand_over_ = EchoHandOver{};
        started_plain_ = false;
        render_seen_ = false;
        return rc;
    }

    /* Render lock held. */
    void HandOverRender(int channels, const int16_t *frame)
    {
        std::array<float, kFullBandSamples> full;
        for (int i = 0; i < kFullBandSamples; i++)
            full[i] = frame[i * channels];
        std::array<float, kLowBandSamples> low;
        hand_over_.render_filter.Analyse(0, full.data(), low.data());
        auto &partial = hand_over_.render_partial;
        partial.insert(partial.end(), low.begin(), low.end());
        size_t used = 0;
        for (; partial.size() - used >= Block().size(); used += Block().size()) {
            Block b;
            std::copy_n(partial.begin() + static_cast<long>(used), b.size(), b.begin());
            hand_over_.render_blocks.push_back(b);
            if (hand_over_.render_blocks.size() > kMaxRenderBlocks)
                hand_over_.render_blocks.pop_front();
        }
        partial.erase(partial.begin(), partial.begin() + static_cast<long>(used));
        hand_over_.render_buffered = true;
    }

    /* Capture lock held: the frame's lowest band makes two or three
     * 64-sample blocks. */
    void CaptureBlocks()
    {
        hand_over_.capture_pending += kLowBandSamples;
        for (; hand_over_.capture_pending >= DtlnFrameBuffer::kAecBlock;
             hand_over_.capture_pending -= DtlnFrameBuffer::kAecBlock) {
            Block far{};
            bool buffered;
            {
                std::lock_guard<std::mutex> render(render_mu_);
                buffered = hand_over_.render_buffered;
                if (buffered) {
                    int delay_blocks = stream_delay_ms_ / kMsPerBlock + hand_over_.estimated_blocks;
                    if (delay_blocks != hand_over_.applied_delay_blocks) {
                        hand_over_.applied_delay_blocks = delay_blocks;
                        g_info("[TAVRO APM] Align From New Delay [%d] ms", delay_blocks * kMsPerBlock);
                    }
                    if (hand_over_.render_blocks.size() > static_cast<size_t>(delay_blocks)) {
                        far = hand_over_.render_blocks.front();
                        hand_over_.render_blocks.pop_front();
                    }
                }
            }
            if (!buffered) {
                buffer_dltn_.SkipBlock();
                continue;
            }
            if (!hand_over_.started) {
                hand_over_.started = true;
                g_info("[TAVRO APM][audio] render data arrived, start processing aec-dtln");
            }
            Block mic;
            buffer_dltn_.PeekCaptureBlock(mic.data());
            if (std::optional<int> lag = hand_over_.estimator.Add(far.data(), mic.data()))
                Realign(*lag);
            buffer_dltn_.ProcessBlock(far.data());
        }
    }

    /* Capture lock held: moves the alignment when the echo shows lag
     * blocks after the far end given with it and that is out of range. */
    void Realign(int lag)
    {
        if (lag >= kLagLow && lag <= kLagHigh)
            return;
        std::lock_guard<std::mutex> render(render_mu_);
        int move = lag - kLagTarget;
        if (move > 0) {
            hand_over_.estimated_blocks = std::min(kMaxEstimatedBlocks, hand_over_.estimated_blocks + move);
        } else {
            /* Skip far-end blocks; those not arrived yet are skipped by
             * lowering the delay they would wait for. */
            size_t drop = std::min(hand_over_.render_blocks.size(), static_cast<size_t>(-move));
            hand_over_.render_blocks.erase(hand_over_.render_blocks.begin(),
                                           hand_over_.render_blocks.begin() + static_cast<long>(drop));
            hand_over_.estimated_blocks = std::max(0, hand_over_.estimated_blocks + move);
        }
        g_info("[TAVRO APM][dtln] echo %d ms after the far end: delay estimate now %d ms", lag * kMsPerBlock,
               hand_over_.estimated_blocks * kMsPerBlock);
        hand_over_.estimator.Reset();
    }

    ApmSettings settings_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    std::mutex capture_mu_; /* capture calls, the ring, the capture side of hand_over_ */
    std::mutex render_mu_;  /* far-end calls, the render side of hand_over_; taken after capture_mu_ */
    DtlnFrameBuffer buffer_dltn_;
    EchoHandOver hand_over_;
    int capture_rate_ = 16000; /* the module's initial format */
    int capture_channels_ = 1;
    int stream_delay_ms_ = 0;
    bool started_plain_ = false;
    std::atomic<bool> render_seen_{false};
};

} // namespace tavro::apm

using tavro::apm::ApmModule;
using tavro::apm::ApmSettings;

struct TavroApmCtx {
    std::shared_ptr<ApmModule> module;
};

namespace tavro::apm {

TavroApmCtx *tavro_apm_ctx_new_with_model(int ec, int mobile, int dtln, int hpf, int ns, int level, int agc,
                                          std::unique_ptr<DtlnModel> model)
{
    ApmSettings s;
    s.echo_canceller = ec != 0;
    s.dtln_mode = dtln != 0;
    s.mobile_mode = !s.dtln_mode && mobile != 0;
    s.high_pass_filter = hpf != 0;
    s.noise_suppression = !s.dtln_mode && ns != 0;
    s.noise_suppression_level = level;
    s.transient_suppression = !s.dtln_mode;
    s.voice_detection = !s.dtln_mode;
    s.gain_controller1 = !s.dtln_mode && agc != 0;
    s.gain_controller2 = !s.dtln_mode && agc != 0;
    if (!model)
        return nullptr;
    auto module = std::make_shared<ApmModule>(s, std::move(model));
    if (!module->Create())
        return nullptr;
    return new TavroApmCtx{std::move(module)};
}

ApmSettings tavro_apm_ctx_settings(TavroApmCtx *ctx)
{
    return ctx ? ctx->module->settings() : ApmSettings{};
}

ApmModuleState tavro_apm_ctx_module_state(TavroApmCtx *ctx)
{
    return ctx ? ctx->module->State() : ApmModuleState{};
}

} // namespace tavro::apm

extern "C" {

TavroApmCtx *tavro_apm_ctx_new(int ec, int mobile, int dtln, int hpf, int ns, int level, int agc)
{
    return tavro::apm::tavro_apm_ctx_new_with_model(ec, mobile, dtln, hpf, ns, level, agc,
                                                    tavro::apm::tavro_dtln_model_new());
}

void tavro_apm_ctx_free(TavroApmCtx *ctx)
{
    delete ctx;
}

int tavro_apm_ctx_process_reverse(TavroApmCtx *ctx, int rate, int channels, int16_t *frame)
{
    if (!ctx)
        return -1;
    if (!frame)
        return 0;
    return ctx->module->ProcessReverse(rate, channels, frame) == 0 ? 0 : -1;
}

int tavro_apm_ctx_process_near(TavroApmCtx *ctx, int rate, int channels, int16_t *frame)
{
    if (!ctx)
        return -1;
    if (!frame)
        return 0;
    return ctx->module->ProcessStreamDtln(rate, channels, frame) == 0 ? 0 : -1;
}

int tavro_apm_ctx_process(TavroApmCtx *ctx, int rate, int channels, int16_t *far_frame, int16_t *near_frame,
                          int delay_ms)
{
    if (!ctx)
        return -1;
    if (!near_frame)
        return -1;
    if (far_frame) {
        if (ctx->module->ProcessReverse(rate, channels, far_frame) != 0)
            return -1;
        ctx->module->SetDelay(delay_ms);
    }
    return ctx->module->ProcessPlain(rate, channels, near_frame);
}

int tavro_apm_ctx_set_delay(TavroApmCtx *ctx, int delay_ms)
{
    if (!ctx)
        return -1;
    return ctx->module->SetDelay(delay_ms);
}

int tavro_apm_ctx_reinitialize(TavroApmCtx *ctx)
{
    if (!ctx)
        return -1;
    return ctx->module->Initialize();
}

int tavro_apm_ctx_cpu_feature(int feature)
{
    __builtin_cpu_init();
    switch (feature) {
    case 0:
        return __builtin_cpu_supports("sse2") ? 1 : 0;
    case 1:
        return __builtin_cpu_supports("sse3") ? 1 : 0;
    case 2:
        return __builtin_cpu_supports("avx2") ? 1 : 0;
    default:
        return 0;
    }
}

int tavro_apm_ctx_denormal_disabled(TavroApmCtx *ctx)
{
    if (!ctx)
        return 0;
    return ctx->module->DenormalDisabled() ? 1 : 0;
}

} // extern "C"
