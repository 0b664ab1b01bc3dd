/* Capture control on a fake clock and a recording encoder. */
#include <gtest/gtest.h>

#include <vector>

#include "tavro-capture-control.h"

namespace {

struct FakeEncoder {
    std::vector<int> bitrates;
    int max_fps = 0;
    bool hook = false;
};

int64_t g_now = 0;

const TavroCaptureEncoderOps kOps = {
    [](void *e, int b) { static_cast<FakeEncoder *>(e)->bitrates.push_back(b); },
    [](void *e, int f) { static_cast<FakeEncoder *>(e)->max_fps = f; },
    [](void *e) { static_cast<FakeEncoder *>(e)->hook = true; },
    []() -> int64_t { return g_now; },
};

struct Control {
    FakeEncoder enc;
    TavroCaptureControl *c;
    Control(int codec, int w, int h, int level = 2)
    {
        g_now = 10'000'000;
        c = tavro_capture_control_new_with_ops(&kOps, &enc, codec, w, h, level);
    }
    ~Control() { tavro_capture_control_free(c); }
    int step(int64_t dt_us, int size, size_t pending)
    {
        g_now += dt_us;
        return tavro_capture_control_update(c, size, pending, 0);
    }
};

TEST(CaptureControl, CreationBounds)
{
    Control h(2, 1280, 720);
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(h.enc.bitrates, std::vector<int>{442368});
    EXPECT_EQ(h.enc.max_fps, 30);
    EXPECT_TRUE(h.enc.hook);
    EXPECT_EQ(tavro_capture_control_get_upper_bound(h.c), 230400);
    EXPECT_EQ(tavro_capture_control_get_bitrate(h.c), 230400);

    Control small(2, 320, 240);
    EXPECT_EQ(tavro_capture_control_get_upper_bound(small.c), 50000);
    for (int i = 0; i < 5; i++)
        small.step(1'100'000, 1000, i % 2 ? 20000 : 0);
    for (size_t i = 1; i < small.enc.bitrates.size(); i++)
        EXPECT_EQ(small.enc.bitrates[i], 50000) << i;

    FakeEncoder e;
    struct {
        int codec, w, h;
    } refused[] = {{2, 10, 720}, {2, 4096, 720}, {3, 640, 4096}, {1, 640, 480}, {4, 640, 480}};
    for (auto &r : refused)
        EXPECT_EQ(tavro_capture_control_new_with_ops(&kOps, &e, r.codec, r.w, r.h, 2), nullptr) << r.w;
    EXPECT_EQ(tavro_capture_control_new_with_ops(&kOps, nullptr, 2, 640, 480, 2), nullptr);
    EXPECT_EQ(tavro_capture_control_update(nullptr, 1, 1, 0), 0);
}

TEST(CaptureControl, BitrateMax)
{
    Control h(2, 1280, 720);
    tavro_capture_control_set_bitrate_max(h.c, 0);
    EXPECT_EQ(h.enc.bitrates.size(), 1u);
    tavro_capture_control_set_bitrate_max(h.c, 100000);
    EXPECT_EQ(tavro_capture_control_get_upper_bound(h.c), 100000);
    EXPECT_EQ(tavro_capture_control_get_bitrate(h.c), 100000);
    EXPECT_EQ(h.enc.bitrates.back(), 100000);
    tavro_capture_control_set_bitrate_max(h.c, 300000); /* never raises */
    EXPECT_EQ(tavro_capture_control_get_upper_bound(h.c), 100000);

    Control m(3, 640, 480);
    EXPECT_EQ(tavro_capture_control_get_upper_bound(m.c), 0);
    tavro_capture_control_set_bitrate_max(m.c, 500000);
    EXPECT_EQ(tavro_capture_control_get_upper_bound(m.c), 500000);
    EXPECT_TRUE(m.enc.bitrates.empty()); /* MJPEG has no encoder bitrate */
}

TEST(CaptureControl, MjpegDrops)
{
    Control m(3, 640, 480);
    EXPECT_EQ(m.step(10, 100, 64000), 0);
    EXPECT_EQ(m.step(10, 100, 64001), 1);
    /* No speed limit: a fast window passes. */
    EXPECT_EQ(m.step(150'000, 1'000'000, 0), 0);

    Control lim(3, 640, 480);
    tavro_capture_control_set_bitrate_max(lim.c, 500000);
    EXPECT_EQ(lim.step(200'000, 1000, 0), 0); /* opens a window */
    EXPECT_EQ(lim.step(50'000, 40'000, 0), 0); /* inside the window */
    /* Closes the window: 100,000 bytes in 150 ms = 666,666 B/s. */
    EXPECT_EQ(lim.step(100'000, 60'000, 0), 1);
    EXPECT_EQ(lim.step(200'000, 50'000, 0), 0); /* 250,000 B/s */
}

TEST(CaptureControl, H264Strategies)
{
    Control h(2, 1280, 720);
    /* First window, no backlog, after more than a second: strategy 6
     * (+8 %) capped at the upper bound. */
    h.step(1'100'000, 5000, 0);
    EXPECT_EQ(h.enc.bitrates.back(), 230400);
    size_t applied = h.enc.bitrates.size();
    /* Next window within the second and still no backlog: nothing. */
    h.step(150'000, 5000, 0);
    EXPECT_EQ(h.enc.bitrates.size(), applied);
    /* A backlog after a backlog of 0: strategy 0 at once (x0.6). */
    h.step(150'000, 5000, 20000);
    EXPECT_EQ(h.enc.bitrates.back(), 230400 / 10 * 6);
}

TEST(CaptureControl, H264TrendTable)
{
    Control h(2, 1280, 720);
    struct {
        int64_t p;
        int bitrate; /* applied after the step */
        const char *why;
    } rows[] = {
        {20000, 138240, "sudden backlog: x0.6"},
        {20000, 96768, "flat, rises 1, p > 10000: x0.7"},
        {20000, 67732, "flat again: x0.7"},
        {5000, 54184, "falling, 1..9999: x0.8"},
        {10000, 54184, "p = 10000: unchanged"},
        {30000, 50000, "rises 2, p > 10000: x0.6, held at the lower bound"},
    };
    for (auto &r : rows) {
        h.step(1'100'000, 5000, (size_t)r.p);
        EXPECT_EQ(h.enc.bitrates.back(), r.bitrate) << r.why;
    }
}

} // namespace
