/*
 * Keeps the usage figures of a connection in a reference-counted block and turns its running
 * totals into per-report differences. Recording code raises counters, frame-rate extremes and the
 * mode-switch record, while tavro_feature_data_take_deltas subtracts what was reported last time
 * and moves that mark forward. Extremes are copied as they are, and then a flag asks the recording
 * side to start them afresh. Decoder statistics are reached through installed hooks, which the
 * block remembers so that it can read and destroy them later.
 */
#include "tavro-feature-data.h"

#include <atomic>

namespace {

std::atomic<const TavroDecodeStatsHooks *> g_decode_hooks{nullptr};

// Starting value of a minimum, with 0 for its maximum. A pair that still reads (0, 32767) has had
// no sample; a first value of 30 makes it (30, 30), and 24 after that makes it (30, 24).
constexpr guint16 kFreshMinimum = 32767;
constexpr gint64 kSwitchWindowMs = 4000;

void fps_reset(TavroFpsFeatureData *fps)
{
    // Cleared before the pairs, so that a request arriving during the reset stays pending instead
    // of being wiped out.
    fps->reset_request = 0;
    for (auto &pair : fps->range) {
        pair[0] = 0;
        pair[1] = kFreshMinimum;
    }
}

} // namespace

TavroFeatureData *tavro_feature_data_new(void)
{
    auto *block = g_new0(TavroFeatureData, 1);
    block->fps = g_new0(TavroFpsFeatureData, 1);
    fps_reset(block->fps);
    block->delay = g_new0(TavroDelayFeatureData, 1);
    block->mode_switch = g_new0(TavroModeSwitchFeatureData, 1);
    g_mutex_init(&block->mode_switch->lock);
    block->mode_switch->times = g_queue_new();
    block->net = g_new0(TavroNetFeatureData, 1);
    block->ref_count = 1;
    return block;
}

void tavro_feature_data_set_decode_hooks(const TavroDecodeStatsHooks *hooks)
{
    g_decode_hooks.store(hooks);
}

TavroDecodeStats *tavro_feature_data_get_decode_stats(TavroFeatureData *block)
{
    g_return_val_if_fail(block != NULL, NULL);
    TavroDecodeStats *stats = g_atomic_pointer_get(&block->decode);
    const TavroDecodeStatsHooks *hooks = g_decode_hooks.load();
    if (stats || hooks == nullptr)
        return stats;
    /* The hooks are set before the block is published, so that whoever
     * sees the block can read and free it. */
    TavroDecodeStats *made = hooks->create();
    g_atomic_pointer_set(&block->decode_hooks, hooks);
    // Of several threads arriving here together, one installs its statistics. The others destroy
    // their own and return the installed ones.
    if (g_atomic_pointer_compare_and_exchange(&block->decode, nullptr, made))
        return made;
    hooks->destroy(made);
    return g_atomic_pointer_get(&block->decode);
}

TavroFeatureData *tavro_feature_data_ref(TavroFeatureData *block)
{
    g_return_val_if_fail(block != NULL, NULL);
    g_atomic_int_inc(&block->ref_count);
    return block;
}

void tavro_feature_data_unref(TavroFeatureData *block)
{
    if (block == NULL || !g_atomic_int_dec_and_test(&block->ref_count))
        return;
    // Uses the hooks stored in the block, which belong to these statistics, and not the global
    // ones.
    if (TavroDecodeStats *decode = g_atomic_pointer_get(&block->decode))
        g_atomic_pointer_get(&block->decode_hooks)->destroy(decode);
    g_free(block->fps);
    g_free(block->delay);
    if (block->mode_switch) {
        // Frees just the list: its elements are times held in pointer form, not allocated memory.
        g_queue_free(block->mode_switch->times);
        g_mutex_clear(&block->mode_switch->lock);
        g_free(block->mode_switch);
    }
    g_free(block->net);
    g_free(block);
}

// Meant to be called by the recording side before it adds samples, since the reporter only sets
// the flag and leaves the pairs alone.
void tavro_fps_feature_data_reset_if_requested(TavroFpsFeatureData *fps)
{
    if (fps && fps->reset_request)
        fps_reset(fps);
}

void tavro_fps_feature_data_update_range(TavroFpsFeatureData *fps, int index, guint16 value)
{
    if (fps == NULL || index < 0 || index >= 6)
        return;
    if (value > fps->range[index][0])
        fps->range[index][0] = value;
    if (value < fps->range[index][1])
        fps->range[index][1] = value;
}

void tavro_mode_switch_feature_data_record(TavroModeSwitchFeatureData *data, gint64 now_ms)
{
    if (data == NULL)
        return;
    g_mutex_lock(&data->lock);
    data->all++;
    g_queue_push_tail(data->times, reinterpret_cast<gpointer>(static_cast<intptr_t>(now_ms)));
    data->window_count++;
    // Tests for emptiness rather than a NULL head, because a time of 0 is stored as a NULL
    // pointer. window_count follows the queue's length.
    while (!g_queue_is_empty(data->times)) {
        gint64 oldest = static_cast<gint64>(reinterpret_cast<intptr_t>(g_queue_peek_head(data->times)));
        if (now_ms - oldest <= kSwitchWindowMs)
            break;
        g_queue_pop_head(data->times);
        data->window_count--;
    }
    // A switch is abnormal when another one lies at most 4000 ms before it. With switches at 0,
    // 3000, 7000 and 12000 ms, the second and third count: 7000 still sees 3000, but 12000 no
    // longer sees 7000.
    if (data->window_count > 1)
        data->abnormal++;
    g_mutex_unlock(&data->lock);
}

template <typename T> static T take(T now, T *reported)
{
    // For the unsigned counters the subtraction survives a wrap: a 16-bit total going from 65534
    // to 3 gives 5.
    T delta = now - *reported;
    *reported = now;
    return delta;
}

template <typename T> static T take(const std::atomic<T> &now, T *reported)
{
    // Loads the atomic once, so the difference and the new mark come from the same value.
    // Increments made meanwhile fall into the next report.
    return take(now.load(), reported);
}

TavroFeatureDeltas *tavro_feature_data_take_deltas(TavroFeatureData *block)
{
    auto *d = g_new0(TavroFeatureDeltas, 1);
    // The result is zeroed, never NULL, and the caller owns it. No mark has moved yet, so nothing
    // is lost for a later call.
    if (block == NULL || block->fps == NULL || block->delay == NULL)
        return d;
    /* No statistics yet (no block decoder made so far): nothing decoded. */
    guint64 slow = 0, counted = 0, total_ms = 0;
    TavroDecodeStats *decode = g_atomic_pointer_get(&block->decode);
    if (decode)
        g_atomic_pointer_get(&block->decode_hooks)->read(decode, &slow, &counted, &total_ms);
    d->dec_abnorm_time = take<guint64>(slow, &block->decode_slow_reported);
    d->dec_total_frame = take<guint64>(counted, &block->decode_count_reported);
    d->dec_total_time = take<guint64>(total_ms, &block->decode_ms_reported);
    // Average rounded to the nearest millisecond: 50 ms over 4 pictures gives (50 + 2) / 4 = 13.
    // Without pictures it is 0, which also avoids dividing by zero.
    d->dec_pic_time = d->dec_total_frame ? (d->dec_total_time + d->dec_total_frame / 2) / d->dec_total_frame : 0;
    d->dec_fps_adjust = take(block->image_fps_adjust, &block->image_fps_adjust_reported);
    d->dec_stuck_input = take(block->stuck_input, &block->stuck_input_reported);
    d->rec_abnorm_time = take(block->record_abnormal, &block->record_abnormal_reported);
    d->str_fps_adjust = take(block->stream_fps_adjust, &block->stream_fps_adjust_reported);
    for (int i = 0; i < 6; i++) {
        d->fps[i][0] = block->fps->range[i][0];
        d->fps[i][1] = block->fps->range[i][1];
    }
    for (int i = 0; i < 5; i++)
        d->delay[i] = block->delay->delay_max[i];
    if (block->mode_switch) {
        TavroModeSwitchFeatureData *ms = block->mode_switch;
        g_mutex_lock(&ms->lock);
        d->mode_abnorm_switch_times = static_cast<gint16>(take(ms->abnormal, &ms->abnormal_reported));
        d->mode_switch_times = static_cast<gint16>(take(ms->all, &ms->all_reported));
        g_mutex_unlock(&ms->lock);
    }
    d->switch_resolution_times = take(block->resolution_switch, &block->resolution_switch_reported);
    if (block->net) {
        d->net_delay_times = take(block->net->delay_alerts, &block->net->delay_alerts_reported);
        d->net_lossrate_times = take(block->net->loss_alerts, &block->net->loss_alerts_reported);
    }
    // Requested only after the copies above; set earlier, the recording side could clear the
    // extremes before they were read.
    block->fps->reset_request = 1;
    block->delay->reset_request = 1;
    return d;
}
