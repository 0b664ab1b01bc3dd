/* Media channel parameters: defaults, cache hints, memory rules, the
 * multimedia clock and the display settings. */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tavro-media-channel-params.h"
#include "tavro-settings.h"

namespace {

// Each test gets its own params object, but the two bbenc settings are set without reference to
// any object, so a value written by one test would still be there for the next. They are therefore
// cleared on both sides of every test.
class MediaParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before construction, so the new object cannot pick up a leftover value.
        tavro_setting_set("bbenc-lru-length-mode", NULL, TRUE);
        tavro_setting_set("bbenc-frame-turbo", NULL, TRUE);
        params_ = tavro_media_channel_params_new();
    }
    void TearDown() override
    {
        g_object_unref(params_);
        tavro_setting_set("bbenc-lru-length-mode", NULL, TRUE);
        tavro_setting_set("bbenc-frame-turbo", NULL, TRUE);
    }
    // g_object_get writes through an untyped vararg pointer, so the local must have the property's
    // own type: this helper is for guint properties, i() for gint ones.
    guint u(const char *name)
    {
        guint v = 0;
        g_object_get(params_, name, &v, NULL);
        return v;
    }
    int i(const char *name)
    {
        int v = 0;
        g_object_get(params_, name, &v, NULL);
        return v;
    }
    // Holds the one reference that TearDown drops.
    TavroMediaChannelParams *params_ = nullptr;
};

TEST_F(MediaParamsTest, ValuesAfterConstruction)
{
    struct {
        const char *name;
        guint value;
    } uints[] = {{"subjpeg-quality", 85}, {"display-mode", 2},     {"image-fps", 20},       {"image-type", 4},
                 {"video-fps", 25},       {"video-quality", 3},    {"audio-data-type", 3},  {"video-data-type", 0},
                 {"audio-buffer-time", 500}, {"image-fps-suggest", 0}, {"display-mode-setting", 0}, {"gpu-type", 0}};
    for (const auto &c : uints)
        EXPECT_EQ(u(c.name), c.value) << c.name;
    /* Defaults not applied at construction start at zero. */
    for (const char *name : {"cache-size", "glz-window-size", "qolz-cache-frames", "app-state", "total-mem"})
        EXPECT_EQ(i(name), 0) << name;
    double speed = 0;
    gboolean qolz = FALSE, gst = FALSE, ns = FALSE;
    g_object_get(params_, "audio-speed", &speed, "qolz-enable", &qolz, "audio-use-gst", &gst, "server-ns-status",
                 &ns, NULL);
    EXPECT_DOUBLE_EQ(speed, 1.5);
    EXPECT_TRUE(qolz && gst && ns);
    EXPECT_TRUE(tavro_media_channel_params_qolz_enabled(params_));
    // The watermark overrides the flag: qolz-enable has just read TRUE, yet the helper now answers
    // FALSE.
    g_object_set(params_, "inner-watermark-enable", TRUE, NULL);
    EXPECT_FALSE(tavro_media_channel_params_qolz_enabled(params_));
    // Without an object the answer is 5, which differs from the 0 that a new object reports.
    EXPECT_EQ(tavro_media_channel_params_video_data_type(NULL), 5u);
}

TEST_F(MediaParamsTest, CacheHintsFollowTheDeviceMemory)
{
    // With 1500000 a mode of 8 is halved to 4, while 2000000 keeps 8. With 3000000 a mode of 32
    // drops to 16. A total of 0 leaves the mode alone, and an unset mode stays unset even on a
    // small device.
    struct Case {
        int total_mem;
        const char *mode_before;
        const char *mode_after;
    } cases[] = {{1500000, "8", "4"}, {2000000, "8", "8"}, {3000000, "32", "16"}, {0, "32", "32"},
                 {1500000, nullptr, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total_mem);
        // The row before the last leaves "32" behind, so a null mode has to clear the setting
        // rather than skip the write.
        if (c.mode_before)
            tavro_setting_set("bbenc-lru-length-mode", c.mode_before, TRUE);
        else
            tavro_setting_set("bbenc-lru-length-mode", NULL, TRUE);
        // All rows share params_, so cache-size goes back to 0 to make each round compute it
        // again.
        g_object_set(params_, "total-mem", c.total_mem, "cache-size", 0, NULL);
        tavro_media_channel_params_set_caches_hints(params_, 1, 1);
        const char *after = tavro_setting_get("bbenc-lru-length-mode");
        if (c.mode_after)
            EXPECT_STREQ(after, c.mode_after);
        else
            EXPECT_EQ(after, nullptr);
        // 80 MiB here and 40 MiB for the window, the same in every row: total-mem affects only the
        // mode.
        EXPECT_EQ(i("cache-size"), 83886080);
        EXPECT_EQ(i("glz-window-size"), 41943040);
        EXPECT_EQ(i("qolz-cache-frames"), 5); /* below the declared range */
    }
}

TEST_F(MediaParamsTest, LowEndDeviceBoundaries)
{
    // 3417968 is the last low-end value. Zero does not count as low-end, though 1 does. Only the
    // first element spells out std::pair, which fixes the element type for the braced ones.
    for (auto [mem, low] : {std::pair{3417968, true}, {3417969, false}, {0, false}, {1, true}}) {
        g_object_set(params_, "total-mem", mem, NULL);
        EXPECT_EQ(tavro_is_low_end_device(params_), low) << mem;
    }
}

TEST_F(MediaParamsTest, MultimediaTimeResetsOnJumps)
{
    int resets = 0;
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    g_signal_connect(params_, "mm-time-reset", G_CALLBACK(+[](TavroMediaChannelParams *, gpointer d) {
                         ++*static_cast<int *>(d);
                     }),
                     &resets);
    tavro_media_channel_params_set_mm_time(params_, 10000);
    // Whether the very first set emits the signal is left open; counting starts after it.
    resets = 0;
    // A step of 400 ahead is tolerated, the next one of 600 is a jump, and going back by 2000 is
    // one too.
    tavro_media_channel_params_set_mm_time(params_, 10400);
    EXPECT_EQ(resets, 0);
    tavro_media_channel_params_set_mm_time(params_, 11000);
    EXPECT_EQ(resets, 1);
    tavro_media_channel_params_set_mm_time(params_, 9000);
    EXPECT_EQ(resets, 2);
    guint32 now = tavro_media_channel_params_get_mm_time(params_);
    // A range, because the clock may run on between the set and the read.
    EXPECT_GE(now, 9000u);
    EXPECT_LT(now, 9400u);
}

TEST_F(MediaParamsTest, DisplaySettingRows)
{
    // The first two rows differ only in gpu, which moves video-fps from 30 to 50 and video-quality
    // from 2 to 1. In the last two, a requested picture rate of 50 yields 35 without turbo and 50
    // with it; leaving out videoFrameRatio gives 25.
    struct Case {
        const char *settings;
        guint gpu;
        const char *turbo;
        guint mode, image_fps, video_fps, video_quality, subjpeg;
    } cases[] = {
        {R"({"displayModeSetting":2})", 0, nullptr, 2, 20, 30, 2, 80},
        {R"({"displayModeSetting":2})", 1, nullptr, 2, 20, 50, 1, 80},
        {R"({"displayModeSetting":0,"flowChartConfig":3})", 1, "1", 3, 60, 50, 3, 90},
        {R"({"displayModeSetting":1})", 2, nullptr, 2, 15, 25, 3, 100},
        {R"({"displayModeSetting":3,"picUpperFrameRatio":50,"videoFrameRatio":40})", 0, nullptr, 2, 35, 40, 3, 85},
        {R"({"displayModeSetting":3,"picUpperFrameRatio":50})", 0, "1", 2, 50, 25, 3, 85},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        // A new object per row keeps one row's results out of the next. Turbo is written after
        // construction, so the expected rates depend on it being read later than that.
        TavroMediaChannelParams *p = tavro_media_channel_params_new();
        if (c.turbo)
            tavro_setting_set("bbenc-frame-turbo", c.turbo, TRUE);
        else
            tavro_setting_set("bbenc-frame-turbo", NULL, TRUE);
        cJSON *settings = cJSON_Parse(c.settings);
        tavro_media_channel_params_display_setting(p, c.gpu, NULL, settings, 1);
        // The tree is freed before the properties are read, so the object must not rely on it
        // after the call.
        cJSON_Delete(settings);
        guint mode, image_fps, video_fps, video_quality, subjpeg, image_type;
        g_object_get(p, "display-mode", &mode, "image-fps", &image_fps, "video-fps", &video_fps, "video-quality",
                     &video_quality, "subjpeg-quality", &subjpeg, "image-type", &image_type, NULL);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(image_fps, c.image_fps);
        EXPECT_EQ(video_fps, c.video_fps);
        EXPECT_EQ(video_quality, c.video_quality);
        EXPECT_EQ(subjpeg, c.subjpeg);
        g_object_unref(p);
    }
}

TEST_F(MediaParamsTest, CustomConfigurationOverridesAndRangeChecks)
{
    // The table has no destroy functions because its keys and values are string literals;
    // g_autoptr releases only the table itself.
    g_autoptr(GHashTable) table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, (gpointer) "image-fps", (gpointer) "0");   /* out of range: refused */
    g_hash_table_insert(table, (gpointer) "video-fps", (gpointer) "45");
    cJSON *settings = cJSON_Parse(R"({"displayModeSetting":2})");
    tavro_media_channel_params_display_setting(params_, 0, table, settings, 0);
    cJSON_Delete(settings);
    EXPECT_EQ(u("image-fps"), 20u);
    // Mode 2 with gpu 0 alone would give 30; the table's 45 wins.
    EXPECT_EQ(u("video-fps"), 45u);

    tavro_media_channel_params_set_display_mode_locked(params_, TRUE);
    // While locked, the write is dropped and the mode stays at 2.
    g_object_set(params_, "display-mode", 3u, NULL);
    EXPECT_EQ(u("display-mode"), 2u);
}

// The front end applies display settings while the display worker reads the
// frame rate for each picture it queues.
TEST_F(MediaParamsTest, SettingsAppliedWhileAWorkerReadsThem)
{
    std::thread reader([this] {
        for (int n = 0; n < 2000; n++) {
            // Both rates written below, 20 and 30, lie within 1 to 60, so a value outside means a
            // bad read. A failed ASSERT leaves only this lambda.
            const guint fps = u("image-fps");
            ASSERT_TRUE(fps >= 1u && fps <= 60u) << fps;
        }
    });
    cJSON *settings = cJSON_Parse(R"({"displayModeSetting":2})");
    for (int n = 0; n < 2000; n++)
        g_object_set(params_, "image-fps", n % 2 ? 20u : 30u, NULL);
    tavro_media_channel_params_display_setting(params_, 0, nullptr, settings, 0);
    cJSON_Delete(settings);
    // Joined before the body ends, since TearDown drops the object the reader uses.
    reader.join();
}

} // namespace
