/*
 * Checks the ring that matches acknowledgement numbers to sequence numbers and round-trip times,
 * and the window that estimates receive speed and bandwidth from packet gaps. The calculations are
 * tested on plain arrays through static functions, then through a whole window fed with probe
 * pairs. Where exact gaps matter, a FakeClock drives SteadyClock::now(), so time moves only when
 * the test advances it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_clock.h"
#include "window.h"

using namespace srt::sync;

namespace {

TEST(SrtAckRing, MatchAndEvict)
{
    FakeClock clock;
    CAckRing ring;
    int32_t seq = 0;
    EXPECT_EQ(ring.acknowledge(1, seq, SteadyClock::now()), -1);
    ring.store(1, 100);
    clock.advanceUs(10);
    ring.store(2, 200);
    clock.advanceUs(10);
    ring.store(3, 300);
    clock.advanceUs(500);
    // Entry 2 was stored 10 us before entry 3, and 500 us follow: 510. The match also discards the
    // older entry 1.
    EXPECT_EQ(ring.acknowledge(2, seq, SteadyClock::now()), 510);
    EXPECT_EQ(seq, 200);
    EXPECT_EQ(ring.acknowledge(1, seq, SteadyClock::now()), -1); // older than the tail now
    EXPECT_EQ(ring.acknowledge(3, seq, SteadyClock::now()), 500);
    EXPECT_EQ(ring.acknowledge(3, seq, SteadyClock::now()), -1); // newest matched: ring emptied

    CAckRing full;
    for (int i = 0; i < 1024; ++i)
        full.store(i, i);
    // After 1024 stores the oldest entry has been overwritten, so at most 1023 can be matched.
    EXPECT_EQ(full.acknowledge(0, seq, SteadyClock::now()), -1);
    EXPECT_GE(full.acknowledge(1, seq, SteadyClock::now()), 0);
    EXPECT_EQ(seq, 1);
    EXPECT_GE(full.acknowledge(1023, seq, SteadyClock::now()), 0); // wrapped layout
}

TEST(SrtArrivalWindow, FreshValues)
{
    CPktArrivalWindow w;
    int bytes = 0;
    EXPECT_EQ(w.getPktRcvSpeed(bytes), 1);
    EXPECT_EQ(bytes, 1500);
    EXPECT_EQ(w.getBandwidth(), 1000);
}

TEST(SrtArrivalWindow, SpeedFromIntervals)
{
    int iv[16], sz[16], probes[64];
    CPktArrivalWindow::init(iv, sz, 16, probes, 64);
    int bytes = 0;
    for (int i = 0; i < 8; ++i)
        iv[i] = 0;
    // Eight of the 16 intervals are zero and do not count; the eight left are too few for an
    // estimate. One more usable interval, set below, is enough.
    EXPECT_EQ(CPktArrivalWindow::pktRcvSpeed(iv, sz, 16, bytes), 0);
    EXPECT_EQ(bytes, 0);
    iv[0] = 1000000;
    EXPECT_EQ(CPktArrivalWindow::pktRcvSpeed(iv, sz, 16, bytes), 1);
    for (int i = 0; i < 16; ++i)
        iv[i] = i < 8 ? 1500 : 1501;
    // The mean is 1500.5 us, and 1000000 / 1500.5 = 666.4 is rounded up.
    EXPECT_EQ(CPktArrivalWindow::pktRcvSpeed(iv, sz, 16, bytes), 667);
}

TEST(SrtArrivalWindow, BandwidthFilter)
{
    int probes[64], scratch[64];
    for (int& p : probes)
        p = 1000;
    probes[5] = 9000;  // above 8 x median: ignored
    probes[6] = 100;   // below median / 8: ignored
    probes[7] = 2000;
    // (1000 (median, counted twice) + 61 x 1000 + 2000) / 63
    const double mean = (1000.0 + 61 * 1000 + 2000) / 63;
    // The mean is 64000 / 63 = 1015.87 us, which gives 984.4 and, rounded up, 985 packets per
    // second.
    EXPECT_EQ(CPktArrivalWindow::bandwidth(probes, scratch, 64), int(std::ceil(1000000.0 / mean)));

    for (int& p : probes)
        p = 0;
    // A zero median has no usable rate, hence -1 rather than a division by zero.
    EXPECT_EQ(CPktArrivalWindow::bandwidth(probes, scratch, 64), -1);
}

TEST(SrtArrivalWindow, ProbePairsAndZeroMedian)
{
    FakeClock clock;
    CPktArrivalWindow w;
    const int first = w.getBandwidth();
    // A pair 2000 us apart, full payload, repeated until it owns the median.
    for (int i = 0; i < 64; ++i) {
        w.probeFirst(32, false);
        clock.advanceUs(2000);
        w.probeSecond(33, 1456, false);
    }
    EXPECT_EQ(first, 1000);
    // 1000000 / 2000 us = 500 packets per second.
    EXPECT_EQ(w.getBandwidth(), 500);

    // An abandoned pair: a retransmitted 32 matching the pending first probe.
    w.probeFirst(48, false);
    w.probeFirst(48, true);
    clock.advanceUs(1);
    w.probeSecond(49, 1456, false);
    EXPECT_EQ(w.getBandwidth(), 500);

    // Zero gaps give a zero median: the last estimate is kept.
    for (int i = 0; i < 64; ++i) {
        // The clock stands still between the two probes, so the gap is exactly 0.
        w.probeFirst(64, false);
        w.probeSecond(65, 1456, false);
    }
    EXPECT_EQ(w.getBandwidth(), 500);

    // Arrivals.
    clock.advanceUs(250);
    w.recordArrival(1000);
    int bytes = 0;
    EXPECT_GT(w.getPktRcvSpeed(bytes), 0);
}

} // namespace
