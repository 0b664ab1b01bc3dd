/* The backlog trend behind the camera bitrate strategies (the camera port's
 * capture control and the usbredir channel's transcoder): a sample of the
 * transport backlog at most every 100 ms, kept with its trend (ten times
 * its rise since the sample before) in histories of ten, newest first, and
 * a choice of the next bitrate from them at most once a second, or at once
 * when a backlog arises after none.
 *
 * Threads: no lock; its owner serialises the calls. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>

class TavroBacklogTrend {
public:
    static constexpr int64_t kSampleUs = 100000;
    static constexpr int64_t kAdjustUs = 1000000;
    static constexpr size_t kHistory = 10;

    /* Samples backlog when more than kSampleUs passed since the last
     * sample (true); *sudden tells a rise after a backlog of 0. */
    bool sample(int64_t backlog, int64_t now_us, bool *sudden);
    /* True when an adjustment is due (more than kAdjustUs since the last,
     * or sudden); it then counts as made now. */
    bool adjust_due(int64_t now_us, bool sudden);

    struct Choice {
        int strategy; /* 0..6, -1 when the bitrate stays */
        int rises;    /* rises among the five newest trends (0 for strategy 0) */
        int bitrate;  /* before any clamping */
    };
    /* The next bitrate from the current one and the backlog:
     *   0 sudden: c/10*6;  1 rises > 2: c/10*6;
     *   2 rises = 2, backlog > 10000: c/10*6;  3 rises = 2, backlog < 10000: c/10*7;
     *   4 rises < 2, backlog > 10000: c/10*7;  5 rises < 2, 0 < backlog < 10000: c/10*8;
     *   6 rises < 2, no backlog: c/100*108;  -1 a backlog of exactly 10000: c. */
    Choice choose(int current, int64_t backlog, bool sudden) const;

private:
    int count_rises() const;
    std::deque<int64_t> backlog_{0};
    std::deque<int64_t> trend_{0};
    int64_t sample_us_ = 0;
    int64_t adjust_us_ = 0;
};
