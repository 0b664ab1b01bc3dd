/* DTLN frame exchange; see dtln-frame-buffer.h. */
#include "dtln-frame-buffer.h"

#include <glib.h>

namespace tavro::apm {

namespace {
constexpr int kModelBlock = DtlnModel::kBlockSamples;
constexpr int kTimingRuns = 1000;
} // namespace

// Wraps at most one slot per call, so n must not exceed 160. From slot 4, position 128, a step of
// 64 leads to slot 0, position 32.
void RingCursor::Advance(int n)
{
    position += n;
    if (position >= kLowBandSamples) {
        slot = (slot + 1) % DtlnFrameBuffer::kSlots;
        position -= kLowBandSamples;
    }
}

int RingCursor::Distance(const RingCursor &a, const RingCursor &b)
{
    // Adding kSlots before the modulo keeps the slot difference non-negative across the wrap: from
    // slot 4, position 128 to slot 1, position 0 is 2 * 160 - 128 = 192 samples.
    return ((b.slot - a.slot + DtlnFrameBuffer::kSlots) % DtlnFrameBuffer::kSlots) * kLowBandSamples + b.position -
           a.position;
}

DtlnFrameBuffer::DtlnFrameBuffer(std::unique_ptr<DtlnModel> model, Clock clock)
    : model_(std::move(model)), clock_(clock ? std::move(clock) : Clock([] { return g_get_monotonic_time(); }))
{
    Init();
}

DtlnFrameBuffer::~DtlnFrameBuffer()
{
    Release();
}

// Common path of Init and Reset: rewinds the cursors and counters, then starts the model. Reset
// keeps the existing slots, while Init tops the ring up to five. On failure the block pointers
// stay null, which is what model_ready tests.
void DtlnFrameBuffer::Start(bool reset)
{
    slot_count_ = kSlots;
    if (!reset) {
        while (static_cast<int>(capture_que_.size()) < kSlots)
            capture_que_.push_back(std::make_unique<SlotBuffer>(1));
        capture_que_.resize(kSlots);
    }
    process_count_ = 0;
    process_time_ = 0;
    far_count_ = 0;
    read_slot_ = write_slot_ = 0;
    block_start_ = capture_end_ = RingCursor{};
    mic_ = ref_ = out_ = nullptr;
    if (reset)
        model_->Release();
    if (model_->Init() != kModelBlock) {
        g_warning(reset ? "[TAVRO APM][DLTN] reset model failed !! \n" : "[TAVRO APM][DLTN][audio] init model failed !! \n");
        model_->Release();
        return;
    }
    mic_ = model_->GetInputMicBuffer();
    ref_ = model_->GetInputRefBuffer();
    out_ = model_->GetOutputBuffer();
    if (!mic_ || !ref_ || !out_) {
        g_warning("[TAVRO APM][DLTN] model gave no blocks");
        mic_ = ref_ = out_ = nullptr;
        model_->Release();
    }
}

void DtlnFrameBuffer::Init()
{
    Start(false);
    g_info("[TAVRO APM][dtln] model: %s", model_->Name());
}

void DtlnFrameBuffer::Reset()
{
    Start(true);
}

void DtlnFrameBuffer::Release()
{
    // The pointers refer to blocks owned by the model, so they are dropped before it is released;
    // model_ready is false from here on.
    mic_ = ref_ = out_ = nullptr;
    shared_filter_ = nullptr;
    model_->Release();
}

bool DtlnFrameBuffer::RecreateSlots(int channels)
{
    if (static_cast<int>(capture_que_.size()) != slot_count_) {
        g_warning("[TAVRO APM]buffer_dltn.capture_que.size [%d] error!", static_cast<int>(capture_que_.size()));
        return false;
    }
    // The shared filter lives inside slot 0, so replacing the slots destroys it and the pointer
    // must be set again. The new filter starts with silent history; the ring cursors are not
    // moved.
    for (auto &slot : capture_que_)
        slot = std::make_unique<SlotBuffer>(channels);
    SetSharedFilter();
    return true;
}

void DtlnFrameBuffer::SetSharedFilter()
{
    shared_filter_ = &capture_que_[0]->own_filter();
}

void DtlnFrameBuffer::SkipBlock()
{
    // Both cursors move together, so the distance between them, and with it the fill of the
    // model's block, does not change.
    capture_end_.Advance(kAecBlock);
    block_start_.Advance(kAecBlock);
}

void DtlnFrameBuffer::PeekCaptureBlock(float *out)
{
    // Works on a copy of the cursor, so peeking consumes nothing. It must run before ProcessBlock,
    // which advances capture_end_ first.
    RingCursor at = capture_end_;
    for (int k = 0; k < kAecBlock; k++) {
        out[k] = slot(at.slot).LowSample(at.position);
        at.Advance(1);
    }
}

void DtlnFrameBuffer::AppendFar(const float *render_block)
{
    for (int i = 0; i < kAecBlock; i++) {
        if (far_count_ <= kModelBlock - 1)
            ref_[far_count_++] = FloatS16ToS16(render_block[i]);
        else
            g_warning("[TAVRO APM][audio] get far_samples full!!\n");
    }
}

void DtlnFrameBuffer::ProcessBlock(const float *render_block)
{
    capture_end_.Advance(kAecBlock);
    /* Without a model (its Init failed) the blocks pass untouched: the ring
     * still moves so that frames are handed out, but no block of the model
     * is read or written. */
    if (!model_ready()) {
        // Keeping block_start_ level with capture_end_ lets PopOutput release frames although no
        // model passes over them.
        block_start_ = capture_end_;
        return;
    }
    AppendFar(render_block);
    // Steps of 64 reach 512 exactly, so the model runs on every eighth block. A 160-sample frame
    // is no multiple of 64, hence blocks start and end in the middle of slots.
    if (RingCursor::Distance(block_start_, capture_end_) < kModelBlock)
        return;
    RingCursor at = block_start_;
    for (int k = 0; k < kModelBlock; k++) {
        mic_[k] = FloatS16ToS16(slot(at.slot).LowSample(at.position));
        at.Advance(1);
    }
    // A mismatch is only logged; the model still runs on what the far-end block holds.
    if (far_count_ != kModelBlock)
        g_warning("[TAVRO APM][dtln][audio] far_ptr error!!\n");
    int64_t before = clock_();
    int rc = model_->Process(ref_, mic_, out_);
    int64_t after = clock_();
    if (rc != 0)
        g_warning("[TAVRO APM][dtln][audio]dtln process error! \n");
    process_time_ += after - before;
    if (++process_count_ >= kTimingRuns) {
        // 1000 runs of 32 ms are 32 s of audio, or 3200 frames of 10 ms; the clock counts
        // microseconds, hence the division for ms.
        g_warning("[TAVRO APM][dtln][audio] dltn inner process %lld ms in 3200 frames (32s)",
                  static_cast<long long>(process_time_ / 1000));
        process_time_ = 0;
        process_count_ = 0;
    }
    // Walks the same 512 positions again to put the output where the microphone samples were read.
    at = block_start_;
    for (int k = 0; k < kModelBlock; k++) {
        SlotBuffer &s = slot(at.slot);
        s.LowSample(at.position) = out_[k];
        s.ClearUpper(at.position);
        at.Advance(1);
    }
    block_start_ = capture_end_;
    far_count_ = 0;
}

bool DtlnFrameBuffer::PopOutput(int channels, int16_t *destination)
{
    // The slot holding block_start_ still has samples the model has not passed, so reading stops
    // before it. After the first block from a fresh start, block_start_ is at slot 3, position 32,
    // and slots 0 to 2 can leave, one per call.
    if (read_slot_ == block_start_.slot)
        return false;
    SlotBuffer &s = slot(read_slot_);
    // Slots are merged in ring order through one filter because its interpolation history runs on
    // from frame to frame.
    if (shared_filter_)
        s.MergeBands(*shared_filter_);
    s.Store(destination, channels);
    read_slot_ = (read_slot_ + 1) % kSlots;
    return true;
}

} // namespace tavro::apm
