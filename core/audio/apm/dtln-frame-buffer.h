/* DTLN frame exchange: a ring of the last five capture frames between the
 * processing module and the DTLN model. Consecutive 512-sample blocks of
 * the frames' lowest band go to the model with the 512 matching far-end
 * samples; the model's output replaces the lowest band (the upper bands
 * become silence) and frames are handed out in order once the model has
 * passed over them. Before far-end audio arrives, blocks are skipped and
 * each frame leaves one frame after it came in.
 *
 * Threads: no lock of its own. Every call comes from the owner's capture
 * call under its capture lock, or under both of its locks while it
 * re-initialises. */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "band-split.h"
#include "dtln-model.h"

namespace tavro::apm {

/* A sample position in the ring. */
struct RingCursor {
    int32_t slot = 0;     /* 0..4 */
    int32_t position = 0; /* 0..159 */
    void Advance(int n);
    /* Samples from a to b, going forward. */
    static int Distance(const RingCursor &a, const RingCursor &b);
};

class DtlnFrameBuffer {
public:
    static constexpr int kSlots = 5;
    static constexpr int kAecBlock = 64;
    using Clock = std::function<int64_t()>; /* microseconds */

    explicit DtlnFrameBuffer(std::unique_ptr<DtlnModel> model, Clock clock = {});
    ~DtlnFrameBuffer();
    DtlnFrameBuffer(const DtlnFrameBuffer &) = delete;
    DtlnFrameBuffer &operator=(const DtlnFrameBuffer &) = delete;

    void Init();
    void Reset();
    void Release();
    /* Replaces the five slots with fresh buffers of the capture format;
     * false (with the warning) when the ring does not have five slots. */
    bool RecreateSlots(int channels);
    void SetSharedFilter();
    void AdvanceWrite() { write_slot_ = (write_slot_ + 1) % kSlots; }
    int LastWrittenSlot() const { return (write_slot_ + kSlots - 1) % kSlots; }
    int write_slot() const { return write_slot_; }
    SlotBuffer &slot(int index) { return *capture_que_[index]; }
    BandSplitter *shared_filter() { return shared_filter_; }

    /* One AEC block of 64 lowest-band samples while no far end arrived. */
    void SkipBlock();
    /* The lowest-band samples of the next AEC block (64, first channel),
     * which SkipBlock or ProcessBlock will take. */
    void PeekCaptureBlock(float *out);
    /* One AEC block with the delay-aligned far-end block (64 samples of the
     * lowest band, first channel). */
    void ProcessBlock(const float *render_block);
    /* Hands out the next finished frame into `destination` (interleaved,
     * `channels` channels); false, leaving it alone, when none is. */
    bool PopOutput(int channels, int16_t *destination);

    /* Introspection for tests and logs. */
    const RingCursor &block_start() const { return block_start_; }
    const RingCursor &capture_end() const { return capture_end_; }
    int far_count() const { return far_count_; }
    int read_slot() const { return read_slot_; }
    bool model_ready() const { return mic_ != nullptr; }

private:
    void Start(bool reset);
    void AppendFar(const float *render_block);

    int32_t slot_count_ = kSlots;
    int32_t far_count_ = 0;
    int32_t read_slot_ = 0;
    RingCursor block_start_;
    RingCursor capture_end_;
    int32_t write_slot_ = 0;
    int16_t *mic_ = nullptr;
    int16_t *ref_ = nullptr;
    int16_t *out_ = nullptr;
    BandSplitter *shared_filter_ = nullptr;
    std::unique_ptr<DtlnModel> model_;
    std::vector<std::unique_ptr<SlotBuffer>> capture_que_;
    int32_t process_count_ = 0;
    int64_t process_time_ = 0;
    Clock clock_;
};

} // namespace tavro::apm
