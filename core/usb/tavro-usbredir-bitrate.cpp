/*
 * Chooses the camera's bitrate target: each sent frame feeds the shared backlog trend, and when a
 * change is due the trend's choice is clamped, stored and returned.
 */
#include "tavro-usbredir-bitrate.h"

#include <glib.h>

#include <algorithm>

int UsbredirBitrateController::frame_sent(int64_t backlog, int64_t now_us, int encoder_bitrate)
{
    std::lock_guard<std::mutex> hold(lock_);
    last_backlog_ = backlog;
    // Small backlogs become 0 for the trend (5000 gives 0, 5001 stays 5001), while last_backlog_
    // keeps the raw number.
    const int64_t p = backlog <= kNoBacklog ? 0 : backlog;
    bool sudden = false;
    if (trend_.sample(p, now_us, &sudden)) {
        encoder_bitrate_.push_front(encoder_bitrate);
        if (encoder_bitrate_.size() > TavroBacklogTrend::kHistory) {
            encoder_bitrate_.pop_back();
        }
    }
    if (!trend_.adjust_due(now_us, sudden)) {
        return 0;
    }
    const int previous = target_;
    const TavroBacklogTrend::Choice choice = trend_.choose(previous, p, sudden);
    // A choice of 2400000 becomes 3000000; with the target already there, the result is 0.
    const int next = std::clamp(choice.bitrate, kLower, kUpper);
    if (next == previous) {
        return 0;
    }
    g_info("[usb-redir] using strategray[%d] set_target_bitrate[%d]-previous_value[%d] bitrate_range[%d-%d] "
           "pending_trend[%d] pending[%d]",
           choice.strategy, next, previous, kLower, kUpper, choice.rises, (int)p);
    target_ = next;
    return next;
}

int UsbredirBitrateController::target() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return target_;
}

int64_t UsbredirBitrateController::last_backlog() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return last_backlog_;
}
