/*
 * Checks how 32-bit packet timestamps in microseconds become local times, through timestamp wrap,
 * delivery delay and clock drift. An object is enabled with a base time first; later timestamps
 * open and close the wrap window, and drift samples adjust the drift and the base. The drift tests
 * set a fake clock relative to the time the object itself computes, so each raw sample is known
 * exactly.
 */
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "tsbpd_time.h"

using namespace srt::sync;

namespace {

TEST(SrtTsbpd, BaseTimeAndPlayTime)
{
    CTsbpdTimeBase tb;
    const TimePoint base(5000000);
    tb.enable(base, true, fromMilliseconds(120));
    // With the wrap check on, timestamps up to 60000000 count as already wrapped and gain 2^32 us;
    // 60000001 does not.
    EXPECT_EQ(tb.baseTimeFor(60000000), base + fromMicroseconds(4294967296LL));
    EXPECT_EQ(tb.baseTimeFor(60000001), base);

    CTsbpdTimeBase off;
    off.enableWithDrift(base, false, 120000, fromMicroseconds(-300));
    EXPECT_EQ(off.baseTimeFor(1000), base);
    EXPECT_EQ(off.packetPlayTime(1000), base + fromMicroseconds(1000 + 120000 - 300));
}

TEST(SrtTsbpd, WrapWindow)
{
    CTsbpdTimeBase tb;
    const TimePoint base(1000);
    tb.enable(base, false, Duration(0));
    // 0xFE363C7F is 30000000 below 0xFFFFFFFF and still outside the wrap window; the next value
    // opens it.
    tb.updateTsbPdTimeBase(0xFE363C7F);
    EXPECT_FALSE(tb.wrapCheck());
    tb.updateTsbPdTimeBase(0xFE363C80);
    EXPECT_TRUE(tb.wrapCheck());
    EXPECT_EQ(tb.baseTimeFor(1000), base + fromMicroseconds(CTsbpdTimeBase::CARRY_US));
    tb.updateTsbPdTimeBase(1000);
    EXPECT_TRUE(tb.wrapCheck());
    // Reaching 30000000 closes the window and moves the carry into the base itself, so it is
    // counted once.
    tb.updateTsbPdTimeBase(30000000);
    EXPECT_FALSE(tb.wrapCheck());
    EXPECT_EQ(tb.timeBase(), base + fromMicroseconds(CTsbpdTimeBase::CARRY_US));
}

// Feeds n samples whose raw drift is driftUs (no RTT change).
bool feed(CTsbpdTimeBase& tb, FakeClock& clock, int n, int64_t driftUs)
{
    bool updated = false;
    for (int i = 0; i < n; ++i) {
        const uint32_t ts = 1000;
        // The base time is read anew for each sample because a completed window may have moved it.
        clock.setUs(tb.packetBaseTime(ts).sinceEpoch() + driftUs);
        updated = tb.addDriftSample(ts, 500);
    }
    // Only the last sample's result is returned, so true means that the nth sample completed a
    // window.
    return updated;
}

TEST(SrtTsbpd, DriftTracer)
{
    FakeClock clock;
    CTsbpdTimeBase tb;
    EXPECT_FALSE(tb.addDriftSample(0, 100)); // off
    const TimePoint base(2000000);
    tb.enable(base, false, Duration(0));
    EXPECT_FALSE(feed(tb, clock, 999, 7000));
    EXPECT_EQ(tb.drift(), 0);
    EXPECT_TRUE(feed(tb, clock, 1, 7000));
    // The 1000th sample completes the average of 7000 us: 5000 moves into the base and 2000 stays
    // as drift, so the sum is unchanged.
    EXPECT_EQ(tb.drift(), 2000);
    EXPECT_EQ(tb.overdrift(), 5000);
    EXPECT_EQ(tb.timeBase(), base + fromMicroseconds(5000));

    CTsbpdTimeBase neg;
    neg.enable(base, false, Duration(0));
    EXPECT_TRUE(feed(neg, clock, 1000, -5000));
    // An average of exactly -5000 stays whole as drift, and the base does not move.
    EXPECT_EQ(neg.drift(), -5000);
    EXPECT_EQ(neg.timeBase(), base);
}

TEST(SrtTsbpd, RttCorrection)
{
    FakeClock clock;
    CTsbpdTimeBase tb;
    tb.enable(TimePoint(1000000), false, Duration(0));
    clock.setUs(tb.packetBaseTime(0).sinceEpoch());
    tb.addDriftSample(0, 100); // first RTT, no correction: sample 0
    for (int i = 0; i < 999; ++i) {
        clock.setUs(tb.packetBaseTime(0).sinceEpoch() + 1);
        tb.addDriftSample(0, 103); // correction of 1: sample 0
    }
    // The first sample and these 999 fill a window of 1000, so this zero is a computed average and
    // not just the starting value.
    EXPECT_EQ(tb.drift(), 0);
}

} // namespace
