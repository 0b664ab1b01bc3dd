/* The display channel against the loopback host playing a desktop: start-up
 * messages, primary surface, block-coded draw copies decoded on the
 * surface's decode thread, and the pull of the merged rectangle. */
#include <cstring>
#include <functional>

#include "channel-fixture.h"
#include "decode-bbenc.h"
#include "display-probe.h"
#include "tavro-display-channel.h"
#include "tavro-feature-data.h"
#include "tavro-media-channel-params.h"
#include "tavro-stat.h"
#include "tavro-test-host-desktop.h"
#include "tavro-test-host-input.h"
#include "tavro-test-host-video.h"

namespace tavro::test {
namespace {

using testhost::Box;
using testhost::Desktop;

// Plays the host's side against one display channel and compares what comes out: signals counted
// in atomics, messages the host received, log lines and pulled pixels. A typical test opens the
// channel, has the host create a surface and send a frame, waits for the invalidate count and then
// pulls. The counts run on for the whole test, so waits name totals, not steps. Where the expected
// result is that nothing happens, a round trip to the client comes first, as there is no signal to
// wait for.
struct Signals {
    std::atomic<int> primary_create{0};
    std::atomic<int> primary_destroy{0};
    std::atomic<int> invalidate{0};
    std::atomic<int> width{0}, height{0};
};

void on_primary_create(TavroChannel *, gint, gint width, gint height, gint, gint, gpointer, gpointer data)
{
    auto *s = static_cast<Signals *>(data);
    // The size is stored before the count goes up, so a test that has seen the new count reads the
    // size belonging to that surface.
    s->width = width;
    s->height = height;
    s->primary_create++;
}

void on_primary_destroy(TavroChannel *, gpointer data)
{
    static_cast<Signals *>(data)->primary_destroy++;
}

void on_invalidate(TavroChannel *, gint, gint, gint, gint, gpointer data)
{
    // The rectangle in the signal is ignored; tests take it from the pull, which merges everything
    // that waits.
    static_cast<Signals *>(data)->invalidate++;
}

// Holds one display channel with its signal counters and the two recording blocks, statistics and
// feature data, that the session's parameters are given. Tests work through open_display() first,
// then pull() and pixels_match(), which share buffer_.
class DisplayChannelTest : public ChannelTest {
protected:
    void SetUp() override
    {
        // The reply has to be in place before a channel links. A test that needs another
        // capability list replaces it after SetUp() but before open_display().
        host_.set_reply([](const testhost::LinkRequest &req) {
            return req.channel_type == 2 ? testhost::display_link_reply({18}) : testhost::LinkReply{};
        });
        ChannelTest::SetUp();
        // The parameters belong to session_, so this part has to follow the base set-up.
        auto *params = tavro_session_get_media_channel_params(session_);
        stat_ = tavro_stat_new();
        feature_ = tavro_feature_data_new();
        tavro_media_channel_params_set_stat(params, stat_);
        tavro_media_channel_params_set_feature_data(params, feature_);
    }

    void TearDown() override
    {
        // The base teardown runs while the test still holds its references to both blocks; they
        // are given up only afterwards.
        ChannelTest::TearDown();
        tavro_stat_unref(stat_);
        tavro_feature_data_unref(feature_);
    }

    /* Opens display channel 0 and waits for its link; returns the host side. */
    std::shared_ptr<testhost::Channel> open_display()
    {
        // The handlers are connected before the channel is, so that no early signal is missed. The
        // extra reference is the test's own and keeps display_ usable for pulls from the test
        // thread.
        on_loop([&] {
            display_ = tavro_channel_new(session_, 2, 0);
            g_object_ref(display_);
            g_signal_connect(display_, "display-primary-create", G_CALLBACK(on_primary_create), &signals_);
            g_signal_connect(display_, "display-primary-destroy", G_CALLBACK(on_primary_destroy), &signals_);
            g_signal_connect(display_, "display-invalidate", G_CALLBACK(on_invalidate), &signals_);
            tavro_channel_connect(display_);
        });
        channels_.push_back(display_);
        return linked(display_, 2, 0);
    }

    /* Pulls the waiting rectangle into buffer_. */
    int pull(size_t capacity, gint32 rect[4])
    {
        // Clearing the buffer first keeps pixels of an earlier pull from passing a later
        // comparison. The result is 0 for a copied rectangle and -1 when nothing waits or the
        // buffer is too small; the reported type is not used.
        buffer_.assign(capacity, 0);
        int type = -1;
        return tavro_display_channel_handle_image_data(TAVRO_DISPLAY_CHANNEL(display_), buffer_.data(), capacity,
                                                       rect, 0, &type);
    }

    // The argument is the total since the test began, not the number of new notices.
    bool wait_invalidates(int n) { return wait_until([&] { return signals_.invalidate >= n; }, 5000ms); }

    size_t decoded_waiting() { return display_decoded_waiting(TAVRO_DISPLAY_CHANNEL(display_)); }

    /* True when buffer_ holds the rectangle of the frame as packed rows. */
    bool pixels_match(const testenc::Surface &frame, const gint32 rect[4])
    {
        size_t row = static_cast<size_t>(rect[2] - rect[0]) * 4;
        for (int32_t y = rect[1]; y < rect[3]; y++)
            if (memcmp(buffer_.data() + static_cast<size_t>(y - rect[1]) * row,
                       frame.at(static_cast<uint32_t>(rect[0]), static_cast<uint32_t>(y)), row) != 0)
                return false;
        return true;
    }

    TavroChannel *display_ = nullptr;
    Signals signals_;
    std::vector<uint8_t> buffer_;
    TavroStat *stat_ = nullptr;
    TavroFeatureData *feature_ = nullptr;
};

TEST_F(DisplayChannelTest, StartUpAnnouncesBlockCodecAndSendsInitAndParams)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    const auto &caps = hc->link().channel_caps;
    ASSERT_FALSE(caps.empty());
    // The shift binds before the mask, so this is bit 27 of the first capability word. The check
    // for an empty list above must stay, as caps[0] is read without a further test.
    EXPECT_TRUE(caps[0] >> 27 & 1) << "block codec capability";
    EXPECT_TRUE(caps[0] >> 14 & 1) << "stream mode capability";

    testhost::Message init, params;
    ASSERT_TRUE(hc->wait_for_type(testhost::kMsgcDisplayInit, 5000ms, &init));
    // The last value read starts at offset 10 and takes 4 bytes, which ends exactly at 14: the
    // body is packed, without padding. The expected window is 41943040 / 4 = 10485760.
    ASSERT_EQ(init.body.size(), 14u);
    EXPECT_EQ(init.body[0], 1);
    EXPECT_EQ(init.body[9], 1);
    EXPECT_EQ(testhost::get_u32(init.body, 10), 41943040u / 4) << "window size without GLZ development";
    ASSERT_TRUE(hc->wait_for_type(testhost::kMsgcBbencParams, 5000ms, &params));
    // Only the words at offsets 4, 8 and 12 are compared; the first word and the last eight bytes
    // are left open.
    ASSERT_EQ(params.body.size(), 24u);
    EXPECT_EQ(testhost::get_u32(params.body, 4), 75u);
    EXPECT_EQ(testhost::get_u32(params.body, 8), 100u);
    EXPECT_EQ(testhost::get_u32(params.body, 12), 0x5091u);
}

TEST_F(DisplayChannelTest, HeadPictureIsPulledWholeThenMergedRectanglesWithWidthRounding)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(256, 128);
    ASSERT_TRUE(desktop.create_surface(*hc));
    // The surface message is handled on another thread, so the size may be read only after the
    // signal has been counted.
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 1; }, 5000ms));
    EXPECT_EQ(signals_.width, 256);
    EXPECT_EQ(signals_.height, 128);
    guint width = 0;
    g_object_get(display_, "width", &width, NULL);
    EXPECT_EQ(width, 256u);

    /* head picture drawn over a small box: the first pull gives the whole
     * picture all the same */
    Box small{10, 10, 20, 20};
    ASSERT_TRUE(desktop.send_frame(*hc, 0, &small));
    ASSERT_TRUE(wait_invalidates(1));
    gint32 rect[4];
    // 131072 bytes, enough for the full picture and so for every smaller rectangle pulled below.
    const size_t whole = 256 * 128 * 4;
    ASSERT_EQ(pull(whole, rect), 0);
    EXPECT_EQ(std::vector<gint32>(rect, rect + 4), (std::vector<gint32>{0, 0, 256, 128}));
    EXPECT_TRUE(pixels_match(desktop.frame(0), rect));
    EXPECT_EQ(pull(whole, rect), -1) << "nothing waits after the pull";

    /* updates whose image carries no new picture: only the merged
     * rectangle of the current picture is copied */
    struct Case {
        // Boxes are left, top, right, bottom. The pull takes their union and rounds its width up
        // to a multiple of 4. The first case joins to {10, 10, 101, 60}, 91 wide, and becomes 92,
        // so right moves to 102. In the second, 9 becomes 12, but 246 + 12 = 258 passes the edge
        // at 256, so left moves back to 255 - 12 = 243 instead. 256 is a multiple already and
        // stays.
        std::vector<Box> boxes;
        std::vector<gint32> expect;
    } cases[] = {
        {{{10, 10, 20, 20}, {100, 50, 101, 60}}, {10, 10, 102, 60}},
        {{{246, 0, 255, 10}}, {243, 0, 255, 10}},
        {{{0, 0, 256, 128}}, {0, 0, 256, 128}},
    };
    // Taken once and then raised by the boxes of each case. Repeated notices can push the real
    // count higher, so it serves only as a lower limit.
    int invalidates = signals_.invalidate;
    for (const Case &c : cases) {
        for (const Box &b : c.boxes)
            ASSERT_TRUE(hc->send(testhost::kMsgDrawCopy,
                                 testhost::draw_copy_body(0, b, 105 /* not block coded */, 4, 4, {1, 2, 3, 4})));
        invalidates += static_cast<int>(c.boxes.size());
        /* each record is decoded before its notice; the pull drains all.
         * The draw timer repeats the notice while pictures wait, and a
         * repeat decided before the last pull may arrive after it: the
         * notices alone do not say the new records are there. */
        ASSERT_TRUE(wait_until([&] { return signals_.invalidate >= invalidates; }, 5000ms));
        // The previous pull emptied the queue, so this counts records of the current case alone.
        // Pulling after only the first box of the first case would give {10, 10, 22, 20}, 10
        // rounded up to 12, and leave the second box for the next case.
        ASSERT_TRUE(wait_until([&] { return decoded_waiting() >= c.boxes.size(); }, 5000ms));
        ASSERT_EQ(pull(whole, rect), 0);
        EXPECT_EQ(std::vector<gint32>(rect, rect + 4), c.expect);
        // Still frame 0, since the small images above bring no new picture.
        EXPECT_TRUE(pixels_match(desktop.frame(0), rect));
    }
    // One head picture and 2 + 1 + 1 boxes make the 5.
    EXPECT_GE(stat_->count[0], 1 + 4);
    // One pull of the head picture and one for each of the three cases; the pull that returned -1
    // is not counted.
    EXPECT_EQ(stat_->count[2], 4) << "renders counted for each successful pull";
    // The four images of type 105 are not block coded, so only the head picture reaches this
    // counter.
    EXPECT_EQ(bbenc_decode_stats(feature_->decode)->counted_pictures, 1u);
}

TEST_F(DisplayChannelTest, TooSmallBufferFailsAndConsumesTheRectangles)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc));
    Box small{0, 0, 8, 8};
    ASSERT_TRUE(desktop.send_frame(*hc, 1, &small));
    ASSERT_TRUE(wait_invalidates(1));
    gint32 rect[4];
    // The buffer has 256 bytes, enough for the 8 x 8 box that was drawn, but a head picture is
    // handed out whole and needs 64 * 40 * 4 = 10240.
    EXPECT_EQ(pull(8 * 8 * 4, rect), -1) << "the whole picture does not fit";
    // This buffer would be large enough, so the failure can only mean that the first attempt left
    // nothing in the queue.
    EXPECT_EQ(pull(64 * 40 * 4, rect), -1) << "the rectangles were consumed";
}

TEST_F(DisplayChannelTest, StatisticsAndUsageStayValidForChannelsAfterTheirOwnerDropsThem)
{
    /* The connection's teardown lets go of the blocks while the receive
     * worker and the decode thread may still record into them. */
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc));
    // Dropped before the frame is sent, so that decoding and the pull both record after the test's
    // reference is gone. The null pointers keep TearDown() from giving up the same references
    // twice.
    tavro_stat_unref(stat_);
    stat_ = nullptr;
    tavro_feature_data_unref(feature_);
    feature_ = nullptr;
    Box small{0, 0, 8, 8};
    ASSERT_TRUE(desktop.send_frame(*hc, 0, &small));
    ASSERT_TRUE(wait_invalidates(1));
    gint32 rect[4];
    EXPECT_EQ(pull(64 * 40 * 4, rect), 0);
    // With its own pointers gone, the test gets the blocks back through the session's parameters
    // and checks that the late records arrived there.
    auto *params = tavro_session_get_media_channel_params(session_);
    auto *kept = static_cast<TavroStat *>(tavro_media_channel_params_get_stat(params));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->count[1], 1) << "decoded picture recorded into the block the channel still holds";
    EXPECT_EQ(kept->count[2], 1);
    auto *usage = static_cast<TavroFeatureData *>(tavro_media_channel_params_get_feature_data(params));
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(bbenc_decode_stats(usage->decode)->counted_pictures, 1u);
}

TEST_F(DisplayChannelTest, ImageFrameRateFollowsTheConfiguredRateWhenTheQueueIsEmpty)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc));
    // One frame on an otherwise idle channel is enough to bring the rate request. The test sets no
    // image-fps, so the value sent is the default.
    ASSERT_TRUE(desktop.send_frame(*hc, 0));
    testhost::Message fps;
    ASSERT_TRUE(hc->wait_for_type(testhost::kMsgcPreferredImageFps, 5000ms, &fps));
    EXPECT_EQ(testhost::get_u32(fps.body, 0), 20u) << "the default image-fps";
    EXPECT_EQ(feature_->image_fps_adjust, 1);
}

TEST_F(DisplayChannelTest, OversizedSurfacesAreRefusedWithoutHarm)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    // Each size fails for its own reason. 0x40000000 pixels of 4 bytes make a row of 2^32 bytes,
    // which is 0 in 32 bits; 65536 * 65536 pixels wrap to 0 likewise; a width of 0 is empty; 20000
    // * 20000 * 4 = 1600000000 bytes does fit in 32 bits and is refused as too large.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0x40000000, 4}, {65536, 65536}, {0, 10}, {20000, 20000}};
    for (auto [w, h] : sizes)
        ASSERT_TRUE(hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(0, w, h)));
    /* a sane surface afterwards still works */
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc));
    // Messages are handled in order, so a count of 1 together with width 64 shows that the signal
    // came from the last surface and not from one of the four before it.
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 1; }, 5000ms));
    EXPECT_EQ(signals_.width, 64);
}

TEST_F(DisplayChannelTest, SurfacesBeyondTheSlotCountAreRefusedUntilOneGoes)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    // The last argument 0 makes these surfaces secondary, so only slots matter here and no primary
    // canvas is involved.
    auto create = [&](uint32_t id) {
        return hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(id, 32, 32, 0));
    };
    // Counts refusals in the log from the start of the test, so the results below are running
    // totals. The round trip makes sure that the creates sent so far have been handled before the
    // log is read.
    auto refusals = [&] {
        EXPECT_TRUE(testhost::round_trip(*hc, 5000ms));
        const std::string log = LogCapture::dump(), refused = "the channel already holds";
        size_t n = 0;
        for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
            n++;
        return n;
    };
    // Fills every slot with ids from 100 up and then sends four more, which find no room.
    for (uint32_t id = 100; id < 100 + TAVRO_DISPLAY_MAX_SURFACES + 4; id++)
        ASSERT_TRUE(create(id));
    EXPECT_EQ(refusals(), 4u) << "one surface a slot, the rest refused";
    ASSERT_TRUE(create(100));
    EXPECT_EQ(refusals(), 4u) << "a held id is replaced, not refused";
    // Destroying 101 leaves one free slot. Id 200 takes it and the total stays at 4; id 201 finds
    // the channel full again and raises it to 5.
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceDestroy, testhost::BodyWriter().u32(101).take()));
    ASSERT_TRUE(create(200));
    EXPECT_EQ(refusals(), 4u) << "a destroyed surface frees its slot";
    ASSERT_TRUE(create(201));
    EXPECT_EQ(refusals(), 5u);
}

TEST_F(DisplayChannelTest, ALowEndDeviceRefusesCanvasesAboveFullHd)
{
    /* at most 3417968 kB of memory: a low-end device */
    g_object_set(tavro_session_get_media_channel_params(session_), "total-mem", 2000000, NULL);
    auto hc = open_display();
    ASSERT_TRUE(hc);
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(0, 1920, 1081)));
    // A refused surface sends no signal, so the round trip is what shows that the message was
    // handled before the count is compared with 0.
    ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
    EXPECT_EQ(signals_.primary_create, 0) << "1920 x 1081 is 8302080 bytes";
    EXPECT_TRUE(LogCapture::contains("low end device, reject create canvas!"));
    // One line less takes off 1920 * 4 = 7680 bytes, so the two sizes enclose the limit to within
    // one row.
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(0, 1920, 1080)));
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 1; }, 5000ms)) << "1920 x 1080 is 8294400 bytes";
    EXPECT_EQ(signals_.width, 1920);
}

TEST_F(DisplayChannelTest, MonitorsConfigClampsItsMaximumAndCount)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    struct Seen {
        std::atomic<int> notified{0}, count{-1}, max{-1};
    } seen;
    /* read on the worker, where the channel changes them */
    g_signal_connect(display_, "notify::monitors", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer data) {
                         // The leading plus turns the lambda into a plain function pointer, which
                         // the callback cast needs; this is why the state comes in through data
                         // and not by capture.
                         auto *s = static_cast<Seen *>(data);
                         GArray *monitors = NULL;
                         guint max = 0;
                         g_object_get(object, "monitors", &monitors, "monitors-max", &max, NULL);
                         s->count = monitors ? static_cast<int>(monitors->len) : 0;
                         s->max = static_cast<int>(max);
                         // g_object_get() hands out a reference of its own to the array, which has
                         // to be given back here.
                         if (monitors)
                             g_array_unref(monitors);
                         // Raised last, so that a test which sees the new number also finds the
                         // matching count and maximum.
                         s->notified++;
                     }),
                     &seen);
    constexpr uint16_t kMsgMonitorsConfig = 317;
    auto config = [](uint16_t count, uint16_t max, uint16_t heads) {
        // The number of heads written is a separate argument from the announced count, so the body
        // can be shaped independently of its header. Each head is seven 32-bit values, 28 bytes.
        testhost::BodyWriter w;
        w.u16(count).u16(max);
        for (uint32_t i = 0; i < heads; i++)
            w.u32(i).u32(0).u32(640).u32(480).u32(640 * i).u32(0).u32(0);
        return w.take();
    };
    /* the channel announces its (empty) monitors once it is up */
    ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
    // The channel's own announcement at start-up has been counted by now, so later checks are
    // relative to this number.
    const int up = seen.notified;
    ASSERT_TRUE(hc->send(kMsgMonitorsConfig, config(0, 4, 0)));
    ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
    EXPECT_EQ(seen.notified, up) << "an empty configuration changes nothing";
    ASSERT_TRUE(hc->send(kMsgMonitorsConfig, config(3, 0, 3)));
    ASSERT_TRUE(wait_until([&] { return seen.notified == up + 1; }, 5000ms));
    EXPECT_EQ(seen.max, 1) << "maximum 0 is clamped to 1";
    EXPECT_EQ(seen.count, 1) << "so only the first head is kept";
    // Three heads against a maximum of 2 leave two.
    ASSERT_TRUE(hc->send(kMsgMonitorsConfig, config(3, 2, 3)));
    ASSERT_TRUE(wait_until([&] { return seen.notified == up + 2; }, 5000ms));
    EXPECT_EQ(seen.count, 2);
}

TEST_F(DisplayChannelTest, PreferredImageRateIsCappedClampedAndSentOnChange)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    auto *params = tavro_session_get_media_channel_params(session_);
    struct Row {
        guint image_fps; /* the configured rate, a cap on every request */
        gint request;
        int sent;        /* -1: nothing */
    };
    // The order of the rows matters, since each is judged against the rate sent last. The first
    // asks for 1000 / 50 - 11 = 9 and sends it; the second asks for 9 again and stays silent. A
    // configured rate of 5 then cuts 9 to 5. 1000 / 101 is 9 in whole numbers, less 12 gives -3,
    // raised to 1. Last, 70 is cut to 60.
    const Row rows[] = {
        {30, 1000 / (49 + 1) - 11, 9}, /* a decode queue of 11 at 49 ms */
        {30, 9, -1},                   /* unchanged: nothing sent */
        {5, 9, 5},
        {30, 1000 / (100 + 1) - 12, 1}, /* -3: at least 1 */
        {60, 70, 60},
    };
    struct Call {
        TavroChannel *channel;
        gint request;
        std::atomic<bool> done{false};
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.request);
        g_object_set(params, "image-fps", r.image_fps, NULL);
        // Marks where this row begins, so rates sent by earlier rows or at start-up are not
        // counted again.
        size_t before = hc->received_count();
        // The call lives on this stack frame and the worker writes to it, so the loop waits for
        // done before it goes on.
        Call call{display_, r.request};
        /* on the worker, where the channel asks for rates itself */
        tavro_channel_exec(display_, +[](gpointer data) -> gboolean {
            auto *c = static_cast<Call *>(data);
            tavro_display_channel_change_preferred_image_fps(c->channel, c->request);
            c->done = true;
            return G_SOURCE_REMOVE;
        }, &call);
        ASSERT_TRUE(wait_until([&] { return call.done.load(); }, 5000ms));
        // done says only that the function returned; the round trip gives a rate it sent time to
        // reach the host.
        ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
        std::vector<uint32_t> sent;
        auto received = hc->received();
        for (size_t i = before; i < received.size(); i++)
            if (received[i].type == testhost::kMsgcPreferredImageFps)
                sent.push_back(testhost::get_u32(received[i].body, 0));
        if (r.sent < 0)
            EXPECT_TRUE(sent.empty());
        else
            EXPECT_EQ(sent, std::vector<uint32_t>{static_cast<uint32_t>(r.sent)});
    }
}

TEST(DisplayStreamRate, TargetFollowsThePlayersQueue)
{
    struct Row {
        int queued, decoded, device, target;
    };
    // Above 25 waiting the target is 1, up to 3 it is the device rate, and between them it is the
    // smaller of the two rates less the queue, at least 1. The rows at 3, 25 and 26 hold these
    // edges. In the last row -1 counts as 4294967295, so 25 is the smaller and 25 - 10 = 15.
    const Row rows[] = {
        {26, 30, 25, 1},   /* more than 25 waiting: 1 */
        {30, 60, 50, 1},   /* even where min(60, 50) - 30 would be 20 */
        {25, 30, 25, 1},   /* min(30, 25) - 25 = 0: at least 1 */
        {2, 10, 25, 25},   /* up to 3 waiting: the device rate */
        {3, 0, 18, 18},
        {10, 30, 25, 15},  /* min(30, 25) - 10 */
        {10, 12, 25, 2},   /* min(12, 25) - 10 */
        {10, -1, 25, 15},  /* a negative rate compared as unsigned is the larger */
    };
    for (const Row &r : rows)
        EXPECT_EQ(display_stream_fps_target(r.queued, r.decoded, r.device), r.target)
            << r.queued << " waiting, " << r.decoded << " decoded, device " << r.device;
}

TEST_F(DisplayChannelTest, ASecondarySurfaceReusingThePrimarysIdReplacesItCleanly)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc, 0));
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 1; }, 5000ms));
    /* not primary, same id: the primary canvas goes and is forgotten */
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(0, 32, 32, 0)));
    // A 64 x 40 picture for the id that now belongs to a 32 x 32 surface: it must not reach the
    // canvas that has gone.
    ASSERT_TRUE(desktop.send_frame(*hc, 1));
    ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
    EXPECT_EQ(signals_.primary_destroy, 1);
    /* a new primary works again */
    ASSERT_TRUE(desktop.create_surface(*hc, 0));
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 2; }, 5000ms));
}

TEST_F(DisplayChannelTest, StreamsWithEmptyInvertedOrOverflowingDestinationsAreRefused)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    /* top, left, bottom, right */
    const int32_t dests[][4] = {{0, -1174176324, 10, 1907228723}, {0, 10, 10, 10}, {20, 0, 10, 10},
                                {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}};
    for (const auto &d : dests) {
        testhost::BodyWriter w;
        w.u32(0).u32(7).u8(0).u8(1).u64(0).u32(64).u32(40).u32(64).u32(40);
        for (int32_t v : d)
            w.u32(static_cast<uint32_t>(v));
        w.u8(0); /* no clip */
        ASSERT_TRUE(hc->send(TAVRO_MSG_DISPLAY_STREAM_CREATE, w.data()));
    }
    ASSERT_TRUE(testhost::round_trip(*hc, 5000ms));
    const std::string log = LogCapture::dump();
    size_t refused = 0;
    // All four messages use stream id 7, so the number of matches is the number of refusals.
    for (size_t at = log.find("refused stream 7"); at != std::string::npos; at = log.find("refused stream 7", at + 1))
        refused++;
    EXPECT_EQ(refused, 4u) << log;
}

/* Frames and destroys name a stream: only streams created and not yet
 * destroyed are known; the rest is refused and, with the stream-report
 * capability, reported to the host as missing. */
TEST_F(DisplayChannelTest, FramesAndDestroysOfUnknownStreamsAreRefused)
{
    // Replaces the reply from SetUp() before the channel links, as the capabilities are exchanged
    // at that point.
    host_.set_reply([](const testhost::LinkRequest &req) {
        return req.channel_type == 2 ? testhost::display_link_reply({4}) : testhost::LinkReply{};
    });
    /* the pass-through decoder: no media framework needed */
    g_object_set(tavro_session_get_media_channel_params(session_), "video-data-type", 4u, NULL);
    auto hc = open_display();
    ASSERT_TRUE(hc);
    auto frame = [&](uint32_t id) {
        return hc->send(testhost::kMsgStreamData, testhost::stream_data_body(id, 1000, {0, 0, 0, 1}));
    };
    // Running total of reports for one id. The length is tested before the id is read, as the body
    // must hold at least its 4 bytes.
    auto reports = [&](uint32_t id) {
        size_t n = 0;
        for (const auto &m : hc->received())
            if (m.type == TAVRO_MSGC_DISPLAY_STREAM_REPORT && m.body.size() >= 4 && testhost::get_u32(m.body, 0) == id)
                n++;
        return n;
    };
    const testhost::Bytes create = testhost::stream_create_body(3, testhost::kCodecH264, 64, 40);
    auto destroy = [&](uint32_t id) {
        return hc->send(testhost::kMsgStreamDestroy, testhost::stream_destroy_body(id));
    };
    struct Step {
        const char *what;
        std::function<bool()> send;
        uint32_t id;
        size_t reports_after;
    };
    // The expected totals build on each other, so the steps cannot be reordered. For id 3 they go
    // 1, 1, 2, 3: a frame of a live stream adds none, a frame after either kind of destroy adds
    // one. For id 9 the frame adds one, while the unknown destroy is only logged and leaves the
    // total at 1.
    const Step steps[] = {
        {"a frame before any stream", [&] { return frame(3); }, 3, 1},
        {"a frame of a created stream", [&] { return hc->send(testhost::kMsgStreamCreate, create) && frame(3); }, 3, 1},
        {"a frame of another id", [&] { return frame(9); }, 9, 1},
        {"a destroy of another id", [&] { return destroy(9); }, 9, 1},
        {"a frame after the destroy", [&] { return destroy(3) && frame(3); }, 3, 2},
        {"a frame after destroy-all", [&] {
             return hc->send(testhost::kMsgStreamCreate, create) &&
                    hc->send(testhost::kMsgStreamDestroyAll, {}) && frame(3); }, 3, 3},
    };
    for (const Step &step : steps) {
        ASSERT_TRUE(step.send()) << step.what;
        // Each step has to be fully handled before its reports are counted, or a late one would be
        // charged to the next step.
        ASSERT_TRUE(testhost::round_trip(*hc, 5000ms)) << step.what;
        EXPECT_EQ(reports(step.id), step.reports_after) << step.what;
    }
    const std::string log = LogCapture::dump();
    EXPECT_NE(log.find("frame of unknown stream 9 refused"), std::string::npos) << log;
    EXPECT_NE(log.find("destroy of unknown stream 9 ignored"), std::string::npos) << log;
}

TEST_F(DisplayChannelTest, DestroyingOneSurfaceKeepsAnotherSurfacesDecodedImages)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 40);
    ASSERT_TRUE(desktop.create_surface(*hc, 0));
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceCreate, testhost::surface_create_body(1, 32, 32, 0)));
    ASSERT_TRUE(desktop.send_frame(*hc, 2));
    // The picture must already wait in the queue when surface 1 is destroyed, otherwise the test
    // would not show that it survives.
    ASSERT_TRUE(wait_invalidates(1));
    ASSERT_TRUE(hc->send(testhost::kMsgSurfaceDestroy, testhost::BodyWriter().u32(1).take()));
    /* a second primary of another size replaces the first: its records go */
    ASSERT_TRUE(wait_until([&] { return LogCapture::contains("decode thread exit."); }, 5000ms));
    gint32 rect[4];
    ASSERT_EQ(pull(64 * 40 * 4, rect), 0);
    EXPECT_TRUE(pixels_match(desktop.frame(2), rect));

    // This frame is deliberately left waiting, so that there is a record to release when the
    // primary is replaced.
    ASSERT_TRUE(desktop.send_frame(*hc, 3));
    ASSERT_TRUE(wait_invalidates(2));
    Desktop bigger(96, 40);
    ASSERT_TRUE(bigger.create_surface(*hc, 0));
    ASSERT_TRUE(wait_until([&] { return signals_.primary_create == 2; }, 5000ms));
    EXPECT_EQ(signals_.primary_destroy, 1);
    // 96 * 40 * 4 = 15360 bytes would hold the old 64 x 40 picture as well, so -1 cannot come from
    // a lack of room.
    EXPECT_EQ(pull(96 * 40 * 4, rect), -1) << "records of the destroyed primary were released";
}

} // namespace
} // namespace tavro::test
