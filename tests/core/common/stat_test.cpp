/* Display statistics and the usage block. */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "tavro-feature-data.h"
#include "tavro-stat.h"

namespace {

// Time in microseconds, moved only by hand: adding 500000 is half a second, so ten messages
// recorded after it read as 20 per second.
gint64 g_now = 0;
gint64 fake_now()
{
    return g_now;
}

// Each test gets new statistics and feature data. The statistics read fake_now instead of a real
// clock, so rates and windows come out as exact numbers.
class StatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is a global and keeps what the previous test added, so it starts again from
        // the same value here.
        g_now = 1000000000;
        stat_ = tavro_stat_new();
        // Set before the first record, so that no timestamp from the default clock mixes with
        // g_now.
        stat_->now = fake_now;
        feature_ = tavro_feature_data_new();
    }
    void TearDown() override
    {
        tavro_stat_unref(stat_);
        tavro_feature_data_unref(feature_);
    }
    TavroStat *stat_ = nullptr;
    TavroFeatureData *feature_ = nullptr;
};

TEST_F(StatTest, RatesPerSecondSinceTheLastReport)
{
    for (int i = 0; i < 30; i++)
        tavro_stat_record_image_receive(stat_, feature_, 100, 5);
    tavro_stat_record_image_render(stat_);
    // The result is an array that the caller owns and releases with g_free.
    gint32 *r = tavro_stat_handle_stuck_info(stat_, feature_->fps);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 30) << "first report divides by one second";
    EXPECT_EQ(r[12], 1);
    g_free(r);
    g_now += 500000;
    for (int i = 0; i < 10; i++)
        tavro_stat_record_stream_receive(stat_, 10, 1);
    tavro_stat_record_stream_adjust(stat_, 24);
    r = tavro_stat_handle_stuck_info(stat_, feature_->fps);
    // Ten messages in half a second: 10 / 0.5 = 20.
    EXPECT_EQ(r[3], 20);
    // The first report used up the 30 images, and none has arrived since.
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[6], 24);
    g_free(r);
    // The two reports fed 30 and then 0 into the first range: element 0 holds the largest rate,
    // element 1 the smallest.
    EXPECT_EQ(feature_->fps->range[0][0], 30);
    EXPECT_EQ(feature_->fps->range[0][1], 0);
    EXPECT_EQ(tavro_stat_handle_stuck_info(stat_, nullptr), nullptr);
}

TEST_F(StatTest, SlowMessagesStartAbove1000Ms)
{
    // The limit is exclusive: 1000 ms leaves slow_ms at 0, 1001 ms is recorded together with its
    // byte count. A null feature block is accepted.
    tavro_stat_record_image_receive(stat_, nullptr, 1000, 1000);
    EXPECT_EQ(stat_->slow_ms, 0);
    tavro_stat_record_image_receive(stat_, nullptr, 1024, 1001);
    EXPECT_EQ(stat_->slow_ms, 1001);
    EXPECT_EQ(stat_->slow_bytes, 1024);
}

TEST_F(StatTest, StuckInputIsReportedAfterTheWindow)
{
    TavroStatStuckParams p = {500, 10, 3, 0, 0, 0, 0, 0};
    tavro_stat_set_stuck_params(stat_, &p);
    // Inputs of 600 ms arrive at 0, 1 and 2 seconds, and the loop leaves the clock at 3 seconds.
    // They are counted at once but not yet reported.
    for (int i = 0; i < 3; i++) {
        tavro_stat_record_image_receive(stat_, feature_, 10, 600);
        g_now += 1000000;
    }
    EXPECT_EQ(stat_->stuck_report[0], 0);
    EXPECT_EQ(feature_->stuck_input, 3);
    // The clock now stands at 11 seconds. No timer runs here: it is the next record, itself a
    // quick one of 5 ms, that brings the report out.
    g_now += 8000000;
    tavro_stat_record_image_receive(stat_, feature_, 10, 5);
    EXPECT_EQ(stat_->stuck_report[0], 1000);
    EXPECT_EQ(stat_->stuck_report[1], 3);
    EXPECT_EQ(stat_->stuck_report[2], 600);
}

TEST_F(StatTest, LatencyTimesOnlyWithDetectionOn)
{
    tavro_stat_record_click(stat_, 1, 2);
    EXPECT_EQ(stat_->click_time, 0);
    tavro_stat_latency_detection(stat_, 1);
    // Click, receive, decode and render make up one full measurement; the render at its end sets
    // the click time back to 0.
    tavro_stat_record_click(stat_, 1, 2);
    tavro_stat_record_image_receive(stat_, nullptr, 1, 1);
    tavro_stat_record_image_decode(stat_);
    EXPECT_NE(stat_->click_time, 0);
    tavro_stat_record_image_render(stat_);
    EXPECT_EQ(stat_->click_time, 0) << "times restart after a full measurement";
}

/* Decoder statistics as the layer that links the decoder would make them. */
struct FakeDecodeStats {
    guint64 slow, counted, total_ms;
};

// Valid only for blocks made by kFakeDecodeHooks, which allocates them as FakeDecodeStats.
FakeDecodeStats *fake(TavroDecodeStats *stats)
{
    return reinterpret_cast<FakeDecodeStats *>(stats);
}

// The entries are positional: create, free, read out. Captureless lambdas convert to plain
// function pointers, and a zeroed block starts with all counts at 0.
const TavroDecodeStatsHooks kFakeDecodeHooks = {
    [] { return reinterpret_cast<TavroDecodeStats *>(g_new0(FakeDecodeStats, 1)); },
    [](TavroDecodeStats *stats) { g_free(stats); },
    [](const TavroDecodeStats *stats, guint64 *slow, guint64 *counted, guint64 *total_ms) {
        auto *f = reinterpret_cast<const FakeDecodeStats *>(stats);
        *slow = f->slow;
        *counted = f->counted;
        *total_ms = f->total_ms;
    },
};

TEST(FeatureData, DeltasAndFreshExtremes)
{
    // The hooks apply to the whole process, so the test installs them before it asks for
    // statistics and removes them at its end.
    tavro_feature_data_set_decode_hooks(&kFakeDecodeHooks);
    TavroFeatureData *f = tavro_feature_data_new();
    TavroDecodeStats *stats = tavro_feature_data_get_decode_stats(f);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(tavro_feature_data_get_decode_stats(f), stats) << "made once";
    fake(stats)->counted = 120;
    fake(stats)->total_ms = 2400;
    f->image_fps_adjust = 3;
    TavroFeatureDeltas *d = tavro_feature_data_take_deltas(f);
    // Mean time per picture: 2400 / 120 = 20.
    EXPECT_EQ(d->dec_pic_time, 20u);
    EXPECT_EQ(d->dec_total_frame, 120u);
    EXPECT_EQ(d->dec_fps_adjust, 3);
    // No rate was recorded, so the minimum still has its starting value, the largest signed 16-bit
    // number.
    EXPECT_EQ(d->fps[0][1], 32767);
    EXPECT_EQ(f->fps->reset_request, 1);
    g_free(d);
    d = tavro_feature_data_take_deltas(f);
    // Nothing was added since the last call: with 0 new frames the mean is 0, not a division by
    // zero.
    EXPECT_EQ(d->dec_pic_time, 0u);
    EXPECT_EQ(d->dec_fps_adjust, 0);
    g_free(d);
    d = tavro_feature_data_take_deltas(nullptr);
    EXPECT_EQ(d->dec_total_frame, 0u);
    g_free(d);
    tavro_feature_data_unref(f);
    tavro_feature_data_set_decode_hooks(nullptr);
}

TEST(FeatureData, ConcurrentFirstUsersShareOneStatisticsBlock)
{
    /* Several display channels' workers may ask at once; the losers' blocks
     * are freed (the leak checker sees any that is not). */
    tavro_feature_data_set_decode_hooks(&kFakeDecodeHooks);
    for (int round = 0; round < 20; round++) {
        TavroFeatureData *f = tavro_feature_data_new();
        std::vector<TavroDecodeStats *> got(4, nullptr);
        // Holds all four threads until the last has arrived, so their first calls overlap as
        // closely as possible.
        std::latch start(static_cast<std::ptrdiff_t>(got.size()));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); i++)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes its own element, and the joins come before the reads, so the
                // vector needs no lock.
                got[i] = tavro_feature_data_get_decode_stats(f);
            });
        for (auto &t : threads)
            t.join();
        for (TavroDecodeStats *stats : got)
            EXPECT_EQ(stats, f->decode);
        tavro_feature_data_unref(f);
    }
    tavro_feature_data_set_decode_hooks(nullptr);
}

TEST(FeatureData, WithoutDecoderStatisticsTheOtherDeltasStillCount)
{
    tavro_feature_data_set_decode_hooks(nullptr);
    TavroFeatureData *f = tavro_feature_data_new();
    EXPECT_EQ(tavro_feature_data_get_decode_stats(f), nullptr);
    f->image_fps_adjust = 3;
    tavro_fps_feature_data_update_range(f->fps, 0, 25);
    TavroFeatureDeltas *d = tavro_feature_data_take_deltas(f);
    EXPECT_EQ(d->dec_total_frame, 0u);
    EXPECT_EQ(d->dec_fps_adjust, 3);
    EXPECT_EQ(d->fps[0][0], 25);
    EXPECT_EQ(f->fps->reset_request, 1);
    g_free(d);
    tavro_feature_data_unref(f);
}

TEST(FeatureData, ModeSwitchesWithinFourSeconds)
{
    TavroFeatureData *f = tavro_feature_data_new();
    // The gap from 0 to 1000 ms is below four seconds and counts as abnormal. The gap of 5000 ms
    // is not, and the switch at 6000 starts a new window holding only itself.
    for (gint64 t : {0, 1000, 6000})
        tavro_mode_switch_feature_data_record(f->mode_switch, t);
    EXPECT_EQ(f->mode_switch->all, 3);
    EXPECT_EQ(f->mode_switch->abnormal, 1);
    EXPECT_EQ(f->mode_switch->window_count, 1);
    tavro_feature_data_unref(f);
}

} // namespace
