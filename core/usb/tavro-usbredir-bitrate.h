/* The bitrate strategy of a usbredir channel's camera transcoder: after
 * every converted frame the host has sent, the transport backlog is
 * sampled (a backlog of kNoBacklog bytes or less counts as none) and, at
 * most once a second or at once when a backlog arises, a new target
 * between kLower and kUpper bits a second is chosen from the backlog trend
 * (tavro-bitrate-trend.h): cut to 60 %, 70 % or 80 % while the backlog
 * grows or stays, raised by 8 % a second while there is none. The channel
 * sets a changed target on the transcoder.
 *
 * Threads: any; one lock guards the state (the host calls it from the USB
 * event thread, tests from theirs). */
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>

#include "tavro-bitrate-trend.h"

class UsbredirBitrateController {
public:
    static constexpr int kStart = 4000000;
    static constexpr int kUpper = 4000000;
    static constexpr int kLower = 3000000;
    static constexpr int64_t kNoBacklog = 5000;

    /* A frame went out: backlog bytes in the transport, monotonic
     * microseconds and the transcoder's bitrate now. The new target when
     * it changed (the caller applies it), else 0. */
    int frame_sent(int64_t backlog, int64_t now_us, int encoder_bitrate);
    int target() const;
    int64_t last_backlog() const;

private:
    mutable std::mutex lock_;
    TavroBacklogTrend trend_;         /* lock_ */
    std::deque<int> encoder_bitrate_{0}; /* lock_: newest first, at most ten */
    int64_t last_backlog_ = 0;        /* lock_: as the transport gave it */
    int target_ = kStart;             /* lock_ */
};
