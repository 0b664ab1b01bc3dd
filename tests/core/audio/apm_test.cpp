/* Audio processing: the glue's modes, layout repair, frame refusal, DTLN
 * fall-back and frame pool; the module's settings and delay clamp; and the
 * DTLN ring's hand-out timing with and without far end, driven through the
 * plain-function interface with models that show what reached them. */
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../bbdecoder/log-capture.h"
#include "dtln-frame-buffer.h"
#include "dtln-model.h"
#include "echo-delay-estimator.h"
#include "tavro-apm-ctx.h"
#include "tavro-apm.h"
#include "tavro-settings.h"

namespace {

using tavro::apm::DtlnModel;

constexpr int kToneRate = 48000;
constexpr int kFrames = 480;
// 480 frames * 2 channels * 2 bytes per sample give 1920 bytes, which is 10 ms of sound at 48000
// Hz.
constexpr size_t kFrameBytes = kFrames * 2 * 2;

using Frame = std::vector<int16_t>; /* interleaved stereo, 480 frames */

Frame stereo(int16_t left, int16_t right)
{
    Frame f(kFrames * 2);
    for (int i = 0; i < kFrames; i++) {
        f[2 * i] = left;
        f[2 * i + 1] = right;
    }
    return f;
}

Frame sine_frame(int index, double hz, double amp, bool left, bool right)
{
    Frame f(kFrames * 2);
    for (int i = 0; i < kFrames; i++) {
        // The phase counts from sample index * 480, so frames with consecutive indexes join into
        // one unbroken tone.
        auto v = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * (index * kFrames + i) / kToneRate));
        f[2 * i] = left ? v : 0;
        f[2 * i + 1] = right ? v : 0;
    }
    return f;
}

/* The processing mode in the settings table for one scope. */
class ModeSetting {
public:
    // A null value leaves the mode unset. The object must be created before tavro_apm_new so that
    // the mode is in the table by then; the destructor removes it so that later tests do not
    // inherit it.
    explicit ModeSetting(const char *value) { tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, value, TRUE); }
    ~ModeSetting() { tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, nullptr, TRUE); }
};

/* ---- glue --------------------------------------------------------------- */

TEST(ApmGlue, ModeFromTheSettingsTable)
{
    // Unset, empty and "3" yield no object. "7" yields one, but without an echo canceller it has
    // no use for the far end and answers -1.
    struct Case {
        const char *value;
        bool object;
        int reverse; /* far-end feed result */
    } cases[] = {
        {nullptr, false, 0}, {"", false, 0}, {"3", false, 0}, {"0", true, 0},
        {"1", true, 0},      {"2", true, 0}, {"7", true, -1},
    };
    Frame far = sine_frame(0, 500, 4000, true, true);
    for (const auto &c : cases) {
        ModeSetting mode(c.value);
        LogCapture log;
        TavroApm *apm = tavro_apm_new();
        const char *name = c.value ? c.value : "unset";
        ASSERT_EQ(apm != nullptr, c.object) << name;
        if (!apm)
            continue;
        // atoi is reached with a real string, because the case with a null value expects no object
        // and has already left through the continue above.
        EXPECT_EQ(tavro_apm_get_type(apm), atoi(c.value)) << name;
        // Lines logged during creation are dropped, so the check for silence covers the far-end
        // call alone.
        log.clear();
        EXPECT_EQ(tavro_apm_process_reverse(apm, reinterpret_cast<const guint8 *>(far.data()), kFrameBytes),
                  c.reverse)
            << name;
        if (c.reverse < 0) {
            EXPECT_TRUE(log.lines().empty()) << name << ": the refusal is silent";
        }
        tavro_apm_free(apm);
    }
}

// The first frame that is not silent fixes the layout: 1 copies the left channel over the right, 2
// keeps both. Later frames do not change that decision, however their channels look, until the
// channel state is reset; silence leaves it at 0.
TEST(ApmGlue, OneSidedMicrophoneIsRepairedUntilReset)
{
    ModeSetting mode("7"); /* no echo canceller: only the high-pass filter touches the frame */
    TavroApm *apm = tavro_apm_new();
    ASSERT_NE(apm, nullptr);
    struct Step {
        const char *name;
        Frame frame;
        bool reset_before;
        int layout;
        bool channels_equal; /* after processing */
    } steps[] = {
        {"silence decides nothing", stereo(0, 0), false, 0, true},
        {"left only", sine_frame(1, 440, 5000, true, false), false, 1, true},
        {"both, layout kept", sine_frame(2, 440, 5000, true, false), false, 1, true},
        {"right now loud, still left copied", sine_frame(3, 300, 9000, false, true), false, 1, true},
        {"after reset: both channels", sine_frame(4, 300, 9000, true, false), true, 2, false},
        {"right only now, both kept", sine_frame(5, 440, 5000, false, true), false, 2, false},
    };
    // The tone is now on both sides, yet the layout chosen by the previous step has to stay at 1.
    steps[2].frame = sine_frame(2, 440, 5000, true, true);
    /* Different signals on the two sides. */
    for (int i = 0; i < kFrames; i++) {
        // Left becomes a ninth of right, a peak near 1000 against 9000. Equal channels at the
        // output therefore show that the quieter left one was still copied.
        steps[3].frame[2 * i] = static_cast<int16_t>(steps[3].frame[2 * i + 1] / 9);
        // Right becomes minus a third of left, so the two sides can match only if one was copied
        // over the other.
        steps[4].frame[2 * i + 1] = static_cast<int16_t>(-steps[4].frame[2 * i] / 3);
    }
    for (auto &s : steps) {
        if (s.reset_before)
            tavro_apm_reset_channel_state(apm);
        /* The module delays by a few milliseconds: judge the third frame of
         * each kind. */
        Frame f;
        for (int i = 0; i < 3; i++) {
            // Processing works in place, so each pass starts from a new copy of the step's frame.
            f = s.frame;
            ASSERT_EQ(tavro_apm_process_near(apm, reinterpret_cast<guint8 *>(f.data()), kFrameBytes), 0) << s.name;
        }
        EXPECT_EQ(tavro_apm_get_channel_layout(apm), s.layout) << s.name;
        bool equal = true;
        for (int i = 0; i < kFrames; i++)
            equal &= f[2 * i] == f[2 * i + 1];
        EXPECT_EQ(equal, s.channels_equal) << s.name;
    }
    tavro_apm_free(apm);
}

/* Collects what "audio3a_thread" hands on, with the mode seen at that time. */
struct Consumer {
    // Guards types, which the processing thread appends to while the test thread waits on its
    // size.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> types;
    TavroApm *apm = nullptr;

    static void take(gpointer data, TavroApmAudioContext *context)
    {
        auto *self = static_cast<Consumer *>(data);
        // The mode is read here, on the processing thread, so it is the one in force when this
        // frame was handed on. The callback owns the context and has to give it back to the pool.
        int type = tavro_apm_get_type(self->apm);
        tavro_apm_audio_context_destroy(context);
        std::lock_guard<std::mutex> lock(self->mu);
        self->types.push_back(type);
        self->cv.notify_all();
    }
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        // The condition is checked under the lock, so a frame that arrived before the wait began
        // still counts. The time limit turns a missing frame into a failed test, not a hang.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return types.size() >= n; });
    }
};

// Follows one object through its thread's life: a frame queued before the record start, a frame of
// the wrong size, a normal DTLN frame, and then a pile-up that forces the switch to mode 2. The
// consumer must see exactly two frames, first with mode 1 and then with mode 2.
TEST(ApmGlue, ThreadDropsBeforeStartRefusesShortFramesAndLeavesDtlnWhenFramesPileUp)
{
    ModeSetting mode("1");
    TavroApm *apm = tavro_apm_new();
    ASSERT_NE(apm, nullptr);
    Consumer consumer;
    consumer.apm = apm;
    tavro_apm_thread_start(apm, &consumer, Consumer::take);
    TavroApmPool *pool = tavro_apm_pool_new(kFrameBytes);
    Frame f = sine_frame(0, 300, 3000, true, true);
    auto make = [&](size_t bytes) {
        return tavro_apm_audio_context_create(pool, reinterpret_cast<const guint8 *>(f.data()), bytes);
    };

    /* Before the record start, frames are released unprocessed (the exit
     * drains the queue before the thread ends). */
    ASSERT_EQ(tavro_apm_process_near_in_thread(apm, make(kFrameBytes)), 0);
    // Ending the thread settles the early frame before the start flag is set. Without this it
    // could still be queued at that point and then reach the consumer as an extra entry.
    tavro_apm_thread_exit(apm);
    tavro_apm_thread_start(apm, &consumer, Consumer::take);
    /* A 960-byte frame is refused and released at once. */
    EXPECT_EQ(tavro_apm_process_near_in_thread(apm, make(960)), -1);

    tavro_apm_thread_set_start(apm);
    ASSERT_EQ(tavro_apm_process_near_in_thread(apm, make(kFrameBytes)), 0);
    ASSERT_TRUE(consumer.wait(1));
    // types can be read without the lock here because nothing more has been queued since the wait
    // returned.
    EXPECT_EQ(consumer.types[0], 1) << "one block in flight: DTLN kept";

    /* 50 frames held elsewhere: the 51st in flight needs a second block. */
    std::vector<TavroApmAudioContext *> held;
    // These contexts are never queued; they only occupy the pool. Fifty of them fill one block
    // exactly.
    for (int i = 0; i < 50; i++)
        held.push_back(make(kFrameBytes));
    // If even one earlier frame were still out, 51 contexts would be in use and the count would be
    // 2.
    ASSERT_EQ(tavro_apm_pool_block_count(pool), 1) << "all earlier frames are back";
    LogCapture log;
    // This is the 51st context, so creating it adds a second block, and the thread takes that
    // growth as the sign that DTLN cannot keep up.
    ASSERT_EQ(tavro_apm_process_near_in_thread(apm, make(kFrameBytes)), 0);
    ASSERT_TRUE(consumer.wait(2));
    EXPECT_EQ(consumer.types[1], 2) << "rebuilt as the plain echo canceller before processing";
    EXPECT_TRUE(log.contains("reset dtln to aec3 success, apm_type[2]"));
    EXPECT_EQ(tavro_apm_get_type(apm), 2);
    /* The far end goes to the new module. */
    EXPECT_EQ(tavro_apm_process_reverse(apm, reinterpret_cast<const guint8 *>(f.data()), kFrameBytes), 0);

    for (auto *c : held)
        tavro_apm_audio_context_destroy(c);
    // The thread is stopped before the final count is read and before the consumer and the pool it
    // uses go away.
    tavro_apm_thread_exit(apm);
    EXPECT_EQ(consumer.types.size(), 2u) << "the frame sent before the start never reached the consumer";
    tavro_apm_pool_destroy(pool);
    tavro_apm_free(apm);
}

// With 50 contexts to a block, 120 need three: 0 to 49, 50 to 99 and 100 to 119. A block is freed
// once its last context is back, except for the newest, which stays for reuse.
TEST(ApmPool, OlderBlocksAreFreedTheNewestStays)
{
    TavroApmPool *pool = tavro_apm_pool_new(kFrameBytes);
    guint8 pcm[kFrameBytes] = {1, 2, 3};
    std::vector<TavroApmAudioContext *> in_flight;
    for (int i = 0; i < 120; i++)
        in_flight.push_back(tavro_apm_audio_context_create(pool, pcm, kFrameBytes));
    EXPECT_EQ(tavro_apm_pool_block_count(pool), 3);
    EXPECT_EQ(in_flight[119]->data[2], 3);
    // One byte more than the size the pool was made for is refused with null.
    EXPECT_EQ(tavro_apm_audio_context_create(pool, pcm, kFrameBytes + 1), nullptr);

    // The ranges leave out their end. The first step returns 49 contexts and frees nothing; the
    // fiftieth brings the count to 2. Emptying the newest block keeps it at 2, and emptying the
    // middle one leaves 1.
    struct Step {
        const char *name;
        int from, to; /* contexts given back */
        int blocks;
    } steps[] = {
        {"most of the oldest block back", 0, 49, 3},
        {"its last element back frees it", 49, 50, 2},
        {"the newest block wholly free stays", 100, 120, 2},
        {"the middle block emptied is freed", 50, 100, 1},
    };
    for (const auto &s : steps) {
        for (int i = s.from; i < s.to; i++)
            tavro_apm_audio_context_destroy(in_flight[i]);
        EXPECT_EQ(tavro_apm_pool_block_count(pool), s.blocks) << s.name;
    }
    /* Elements are reused from the remaining block. */
    auto *again = tavro_apm_audio_context_create(pool, pcm, 4);
    EXPECT_EQ(tavro_apm_pool_block_count(pool), 1);
    tavro_apm_audio_context_destroy(again);
    tavro_apm_pool_destroy(pool);
}

/* ---- module ------------------------------------------------------------- */

TEST(ApmModule, SettingsDelayClampAndNullHandles)
{
    struct Case {
        const char *name;
        // The arguments are in the order tavro_apm_ctx_new takes them. The fifth one separates the
        // first row from the third and switches noise suppression, yet in the DTLN row it is 1 and
        // suppression still stays off, because DTLN mode takes precedence.
        int args[7];
        bool aec, ns, vad, dtln, hpf;
    } cases[] = {
        {"echo canceller and noise suppression", {1, 0, 0, 1, 1, 3, 0}, true, true, true, false, true},
        {"DTLN", {1, 0, 1, 0, 1, 3, 1}, false, false, false, true, false},
        {"echo canceller only", {1, 0, 0, 1, 0, 3, 0}, true, false, true, false, true},
        {"no echo canceller", {0, 0, 0, 1, 0, 3, 0}, false, false, true, false, true},
    };
    for (const auto &c : cases) {
        const int *a = c.args;
        TavroApmCtx *ctx = tavro_apm_ctx_new(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        ASSERT_NE(ctx, nullptr) << c.name;
        auto settings = tavro::apm::tavro_apm_ctx_settings(ctx);
        auto state = tavro::apm::tavro_apm_ctx_module_state(ctx);
        EXPECT_EQ(settings.dtln_mode, c.dtln) << c.name;
        EXPECT_EQ(settings.transient_suppression, !c.dtln) << c.name;
        EXPECT_FALSE(settings.gain_controller1 || settings.gain_controller2) << c.name;
        EXPECT_EQ(state.echo_cancellation, c.aec) << c.name;
        EXPECT_EQ(state.noise_suppression, c.ns) << c.name;
        // The level is set even in the rows where noise suppression itself is off.
        EXPECT_EQ(state.noise_suppression_level, 3) << c.name;
        EXPECT_EQ(state.voice_detection, c.vad) << c.name;
        EXPECT_EQ(state.high_pass_filter, c.hpf) << c.name;
        EXPECT_FALSE(state.gain_control) << c.name;
        tavro_apm_ctx_free(ctx);
    }

    TavroApmCtx *ctx = tavro_apm_ctx_new(1, 0, 0, 1, 0, 3, 0);
    // Delays from 0 to 500 inclusive are accepted. Outside that range the nearest limit is still
    // applied although the call answers -13: 600 becomes 500 and -5 becomes 0.
    struct Delay {
        int asked, result, applied;
    } delays[] = {{600, -13, 500}, {-5, -13, 0}, {120, 0, 120}, {500, 0, 500}};
    for (const auto &d : delays) {
        EXPECT_EQ(tavro_apm_ctx_set_delay(ctx, d.asked), d.result) << d.asked;
        EXPECT_EQ(tavro::apm::tavro_apm_ctx_module_state(ctx).stream_delay_ms, d.applied) << d.asked;
    }
    // On a valid handle a null frame is accepted as nothing to do, whereas a null handle gives -1
    // further down.
    EXPECT_EQ(tavro_apm_ctx_process_near(ctx, kToneRate, 2, nullptr), 0);
    EXPECT_EQ(tavro_apm_ctx_process_reverse(ctx, kToneRate, 2, nullptr), 0);
    EXPECT_EQ(tavro_apm_ctx_denormal_disabled(ctx), 1);
    Frame f = stereo(100, 100);
    EXPECT_EQ(tavro_apm_ctx_process_near(ctx, 44100, 2, f.data()), -1) << "a rate the module does not take";
    tavro_apm_ctx_free(ctx);

    EXPECT_EQ(tavro_apm_ctx_process_near(nullptr, kToneRate, 2, f.data()), -1);
    EXPECT_EQ(tavro_apm_ctx_process_reverse(nullptr, kToneRate, 2, f.data()), -1);
    EXPECT_EQ(tavro_apm_ctx_process(nullptr, kToneRate, 2, nullptr, f.data(), 0), -1);
    EXPECT_EQ(tavro_apm_ctx_set_delay(nullptr, 0), -1);
    EXPECT_EQ(tavro_apm_ctx_reinitialize(nullptr), -1);
    EXPECT_EQ(tavro_apm_ctx_denormal_disabled(nullptr), 0);
    tavro_apm_ctx_free(nullptr);
    EXPECT_EQ(tavro_apm_ctx_cpu_feature(3), 0);
    EXPECT_EQ(tavro_apm_ctx_cpu_feature(0), 1) << "every x86-64 processor has SSE2";
}

/* ---- DTLN frame exchange ------------------------------------------------ */

/* A model that counts its runs and answers as told; its output is the
 * microphone block, or silence. */
struct ModelLog {
    // The counts live outside the model because the module takes ownership of it; the test can
    // then read them without reaching into the module.
    std::atomic<int> inits{0}, runs{0};
};

class ProbeModel final : public DtlnModel {
public:
    ProbeModel(ModelLog *log, int init_answer, int process_answer, bool silent)
        : log_(log), init_answer_(init_answer), process_answer_(process_answer), silent_(silent)
    {
    }
    int Init() override
    {
        log_->inits++;
        // Init counts as successful only when it answers the block size, 512. Any other answer
        // leaves the model not ready, and its buffer getters then return null.
        ready_ = init_answer_ == kBlockSamples;
        return init_answer_;
    }
    void Release() override { ready_ = false; }
    int16_t *GetInputMicBuffer() override { return ready_ ? mic_.data() : nullptr; }
    int16_t *GetInputRefBuffer() override { return ready_ ? ref_.data() : nullptr; }
    int16_t *GetOutputBuffer() override { return ready_ ? out_.data() : nullptr; }
    int Process(int16_t *, int16_t *mic, int16_t *output) override
    {
        EXPECT_TRUE(ready_) << "the model runs only after a successful Init";
        log_->runs++;
        // The far-end block is ignored, so the output shows directly which microphone samples
        // reached the model.
        for (int i = 0; i < kBlockSamples; i++)
            output[i] = silent_ ? 0 : mic[i];
        return process_answer_;
    }
    const char *Name() const override { return "probe"; }

private:
    ModelLog *log_;
    int init_answer_, process_answer_;
    bool silent_;
    bool ready_ = false;
    std::array<int16_t, kBlockSamples> mic_{}, ref_{}, out_{};
};

struct DtlnRun {
    // The log must outlive the model that writes to it. The destructor body frees the module
    // first, and the members go afterwards.
    ModelLog model;
    TavroApmCtx *ctx = nullptr;
    explicit DtlnRun(int init_answer = 512, int process_answer = 0, bool silent = false)
    {
        ctx = tavro::apm::tavro_apm_ctx_new_with_model(1, 0, 1, 0, 0, 3, 0,
                                                       std::make_unique<ProbeModel>(&model, init_answer,
                                                                                    process_answer, silent));
    }
    ~DtlnRun() { tavro_apm_ctx_free(ctx); }
};

/* Brings the module to the 48000 Hz stereo format and re-initialises it,
 * as the record start does: the ring and the far-end hand-over start
 * empty. */
void prime(DtlnRun &run, bool far = true)
{
    Frame f = stereo(1, 1);
    // Without this frame the module has seen no far end at all, which the case without far end
    // depends on.
    if (far)
        tavro_apm_ctx_process_reverse(run.ctx, kToneRate, 2, f.data());
    tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
    ASSERT_EQ(tavro_apm_ctx_reinitialize(run.ctx), 0);
    // Runs caused by the warm-up are not counted, so the tests can expect exact numbers from their
    // first call on.
    run.model.runs = 0;
}

/* Frame n carries left = 100 * n and right = -100 * n: a frame handed out
 * has its left channel in both channels; an untouched one keeps -100 * n. */
Frame numbered(int n)
{
    // For n = 3 this gives 300 on the left and -300 on the right.
    return stereo(static_cast<int16_t>(100 * n), static_cast<int16_t>(-100 * n));
}

/* Which frame a call left in its buffer: 0 untouched, else the number of
 * the frame handed out (read mid-frame, past the filters' delay). */
int handed_out(const Frame &f, int call)
{
    int16_t l = f[2 * 300], r = f[2 * 300 + 1];
    // An exact match with this call's own values means that nothing was written to the buffer.
    if (l == 100 * call && r == -100 * call)
        return 0;
    EXPECT_NEAR(l, r, 1) << "call " << call << ": a handed-out frame has its left channel in both";
    // Rounding absorbs the small error of the filters: a level of 298 still reads as frame 3.
    return static_cast<int>(std::lround(l / 100.0));
}

// A model run takes 512 samples, which is 32 ms or 3.2 frames. With a far end, runs therefore come
// at calls 4, 7 and 10, and frames leave three calls late: call 4 returns frame 1. With no far end
// the model is not run and frames leave one call late.
TEST(DtlnRing, HandOutTimingWithAndWithoutFarEnd)
{
    struct Case {
        const char *name;
        bool far;
        std::vector<int> expected; /* frame handed out at calls 1.. (0 none) */
        std::vector<int> runs;     /* model runs after each call */
    } cases[] = {
        {"no far end", false, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"far end from the start", true, {0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        DtlnRun run;
        ASSERT_NE(run.ctx, nullptr);
        prime(run, c.far);
        log.clear();
        for (size_t i = 0; i < c.expected.size(); i++) {
            int call = static_cast<int>(i) + 1;
            // The far end goes in ahead of the microphone frame of the same call, the order the
            // whole suite keeps.
            if (c.far) {
                Frame far = sine_frame(call, 700, 6000, true, true);
                ASSERT_EQ(tavro_apm_ctx_process_reverse(run.ctx, kToneRate, 2, far.data()), 0);
            }
            ASSERT_EQ(tavro_apm_ctx_set_delay(run.ctx, 0), 0);
            Frame f = numbered(call);
            ASSERT_EQ(tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data()), 0);
            EXPECT_EQ(handed_out(f, call), c.expected[i]) << c.name << ", call " << call;
            EXPECT_EQ(run.model.runs.load(), c.runs[i]) << c.name << ", call " << call;
        }
        EXPECT_EQ(log.contains("render data arrived, start processing aec-dtln"), c.far) << c.name;
    }
}

// Runs the same far end and microphone signal against four models: silent, pass-through, one whose
// Process fails and one whose Init fails. What leaves the ring shows whether the model's output or
// the plain frame was used.
TEST(DtlnRing, ModelOutputReplacesTheBandsAndFailuresPassFramesOn)
{
    auto feed = [](DtlnRun &run, int calls, std::vector<Frame> *out) {
        prime(run);
        for (int call = 1; call <= calls; call++) {
            Frame far = sine_frame(call, 700, 6000, true, true);
            tavro_apm_ctx_process_reverse(run.ctx, kToneRate, 2, far.data());
            tavro_apm_ctx_set_delay(run.ctx, 0);
            Frame f = sine_frame(call, 14000, 8000, true, true); /* above the lowest band... */
            for (int i = 0; i < kFrames * 2; i++)
                f[i] = static_cast<int16_t>(f[i] + 2000); /* ...on a level the lowest band carries */
            tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
            out->push_back(f);
        }
    };
    {
        /* A silent model: frames it has passed over come out silent. */
        DtlnRun run(512, 0, true);
        std::vector<Frame> out;
        feed(run, 6, &out);
        // Calls 1 to 3 return their own input, since frame 1 first leaves at call 4; the check
        // starts there.
        for (int call = 4; call <= 6; call++)
            for (int i = 0; i < kFrames * 2; i++)
                ASSERT_EQ(out[call - 1][i], 0) << "call " << call << " sample " << i;
    }
    {
        /* A pass-through model: the 2000 level stays, the 14 kHz tone above
         * the lowest band is gone. */
        DtlnRun run;
        std::vector<Frame> out;
        feed(run, 6, &out);
        // Index 4 is call 5, which hands out frame 2.
        const Frame &f = out[4];
        double mean = 0, swing = 0;
        for (int i = 100; i < kFrames; i++)
            mean += f[2 * i];
        // The loop skips the first 100 samples of the frame, which leaves 380 to average.
        mean /= kFrames - 100;
        for (int i = 100; i < kFrames; i++)
            swing = std::max(swing, std::abs(f[2 * i] - mean));
        EXPECT_NEAR(mean, 2000, 20);
        // The tone went in with an amplitude of 8000, so a remaining swing below 200 means it is
        // gone.
        EXPECT_LT(swing, 200) << "upper bands silenced";
    }
    {
        /* Process answers 5: each run logs a warning, frames still leave. */
        LogCapture log;
        DtlnRun run(512, 5, false);
        std::vector<Frame> out;
        feed(run, 5, &out);
        // Five calls bring 5 frames, enough for one run of 3.2 frames but not for a second, which
        // needs 6.4.
        EXPECT_EQ(run.model.runs.load(), 1);
        EXPECT_TRUE(log.contains("dtln process error!"));
        // Samples are interleaved, so index 600 is the left sample at position 300, the same spot
        // handed_out reads.
        EXPECT_NEAR(out[3][600], 2000, 700) << "frame 1 handed out at call 4";
    }
    {
        /* Init answers 0: no model run ever, frames pass one frame late. */
        LogCapture log;
        DtlnRun run(0, 0, false);
        ASSERT_NE(run.ctx, nullptr);
        EXPECT_TRUE(log.contains("init model failed"));
        prime(run);
        for (int call = 1; call <= 6; call++) {
            Frame far = sine_frame(call, 700, 6000, true, true);
            tavro_apm_ctx_process_reverse(run.ctx, kToneRate, 2, far.data());
            Frame f = numbered(call);
            tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
            // Frames pass as if there were no far end, even though one is fed: call 1 leaves its
            // buffer untouched and call 2 returns frame 1.
            EXPECT_EQ(handed_out(f, call), call - 1) << "call " << call;
        }
        EXPECT_EQ(run.model.runs.load(), 0);
    }
}

// Frame 6 is still waiting in the ring when the module is re-initialised. It must not come out at
// call 7; call 8 then returns frame 7, which shows that the usual delay of one call has started
// afresh.
TEST(DtlnRing, ReinitialiseEmptiesTheRingAndRestartsTheModel)
{
    DtlnRun run;
    prime(run);
    for (int call = 1; call <= 6; call++) {
        Frame f = numbered(call);
        tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
    }
    // The count is remembered instead of assumed, as creation and prime have already caused some
    // calls of Init.
    int inits = run.model.inits.load();
    ASSERT_EQ(tavro_apm_ctx_reinitialize(run.ctx), 0);
    EXPECT_EQ(run.model.inits.load(), inits + 1);
    Frame f = numbered(7);
    tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
    EXPECT_EQ(handed_out(f, 7), 0) << "nothing finished after the reset";
    f = numbered(8);
    tavro_apm_ctx_process_near(run.ctx, kToneRate, 2, f.data());
    EXPECT_EQ(handed_out(f, 8), 7);
}

} // namespace

namespace {

TEST(DtlnRing, EveryThousandthModelRunLogsItsTime)
{
    ModelLog model;
    int64_t now = 0;
    // The ring takes its clock as a function, which makes the measured time exact: 1000 runs of 5
    // us add up to the 5 ms in the message. The same runs cover 1000 * 3.2 = 3200 frames, or 32 s.
    tavro::apm::DtlnFrameBuffer ring(std::make_unique<ProbeModel>(&model, 512, 0, false), [&now] {
        now += 5; /* read before and after each run: 5 us a run */
        return now;
    });
    ASSERT_TRUE(ring.RecreateSlots(1));
    std::array<float, 64> far{};
    LogCapture log;
    auto runs_of_blocks = [&](int runs) {
        // Eight blocks of 64 samples make up the 512 that one run needs.
        for (int i = 0; i < runs * 8; i++)
            ring.ProcessBlock(far.data());
    };
    // Stopping one run short shows that the message waits for the thousandth run and does not come
    // early.
    runs_of_blocks(999);
    EXPECT_FALSE(log.contains("dltn inner process"));
    runs_of_blocks(1);
    EXPECT_TRUE(log.contains("dltn inner process 5 ms in 3200 frames (32s)"));
    EXPECT_FALSE(log.contains("far_ptr error")) << "each run had its 512 far-end samples";
    log.clear();
    runs_of_blocks(1000);
    // A sum carried over from the first thousand runs would read 10 ms here.
    EXPECT_TRUE(log.contains("dltn inner process 5 ms in 3200 frames (32s)")) << "the 1001st run started a new sum";
    EXPECT_EQ(model.runs.load(), 2000);
}

/* The delay estimate on blocks of noise with a speech-like (random)
 * envelope: the microphone is the far end some blocks later, or something
 * else. The first confident answer is the lag; unrelated signals give
 * none. */
TEST(DtlnDelayEstimate, FindsTheEchoLagAndNothingInUnrelatedSound)
{
    using tavro::apm::EchoDelayEstimator;
    struct Case {
        const char *name;
        int lag; /* -1: the microphone is unrelated */
    } cases[] = {{"no lag", 0}, {"37 blocks", 37}, {"the longest lag", EchoDelayEstimator::kMaxLag},
                 {"unrelated", -1}};
    constexpr int kBlocks = 1500, kB = EchoDelayEstimator::kBlock;
    for (const auto &c : cases) {
        // The fixed seed is set again for every case, so each one works on the same noise and the
        // result can be repeated.
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.f, 1.f);
        std::uniform_real_distribution<float> level(0.f, 3000.f);
        std::vector<float> far(static_cast<size_t>(kBlocks) * kB), other(far.size());
        for (int b = 0; b < kBlocks; b++) {
            // Far end and unrelated sound draw their levels separately, so their envelopes have
            // nothing in common for the estimator to lock on to.
            float lf = level(rng), lo = level(rng);
            for (int i = 0; i < kB; i++) {
                far[b * kB + i] = lf * noise(rng);
                other[b * kB + i] = lo * noise(rng);
            }
        }
        EchoDelayEstimator estimator;
        std::optional<int> found;
        std::vector<float> mic(kB);
        // The loop ends at the first answer, so a wrong early guess fails the case even if a later
        // one would have been right.
        for (int b = 0; b < kBlocks && !found; b++) {
            for (int i = 0; i < kB; i++) {
                // With a lag of 37, block 40 of the microphone repeats block 3 of the far end.
                // Before block 37 the index is negative and the microphone gets noise alone. For
                // the unrelated case the index runs past the end in the last block, which is why
                // the lag is tested before it is used.
                int at = (b - c.lag) * kB + i;
                mic[i] = c.lag < 0 ? other[b * kB + i] : at >= 0 ? 0.4f * far[at] + noise(rng) : noise(rng);
            }
            found = estimator.Add(&far[b * kB], mic.data());
        }
        // A lag that was never found becomes -1 through value_or and so cannot equal the expected
        // 0 or more.
        if (c.lag < 0)
            EXPECT_FALSE(found.has_value()) << c.name;
        else
            EXPECT_EQ(found.value_or(-1), c.lag) << c.name;
    }
}

} // namespace
