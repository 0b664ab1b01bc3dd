/* The display object of a context against the loopback host playing a
 * desktop: the events the front end sees and the frame pull. */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "capture_sink.h"
#include "core/channel/display-probe.h"
#include "tavro-channel.h"
#include "tavro-display-channel.h"
#include "tavro-display.h"
#include "tavro-session.h"
#include "tavro-test-host-desktop.h"

using namespace std::chrono_literals;
using tavro::testhost::Box;
using tavro::testhost::Desktop;


namespace {

// Handler for the session's "disconnected" signal. The flag is atomic because the test thread
// polls it while the session runs on its own thread.
void set_flag(TavroSession *, gpointer data)
{
    static_cast<std::atomic<bool> *>(data)->store(true);
}

// Connects a context, its session and its display to a host in the same process. The test thread
// plays the front end: it sends desktop messages through the host, waits for events and pulls
// pixels, while the session works on its own thread. Waits are therefore polls with a time limit.
class DisplayObjectTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        // Set before the session exists, so no link request can meet the default. Channel type 2,
        // the one open_display asks for, gets the display reply and other types a plain one.
        host_.set_reply([](const tavro::testhost::LinkRequest &req) {
            return req.channel_type == 2 ? tavro::testhost::display_link_reply() : tavro::testhost::LinkReply{};
        });
        context_ = tavro_new();
        session_ = tavro_session_new();
        std::string port = std::to_string(host_.port());
        g_object_set(session_, "host", "127.0.0.1", "port", port.c_str(), NULL);
        g_signal_connect(session_, "disconnected", G_CALLBACK(set_flag), &disconnected_);
        // The display is attached to the context before the session thread starts, so that thread
        // does not see a half-built context.
        context_->display = tavro_display_new(session_);
        tavro_display_set_context(context_->display, context_);
        tavro_session_thread_start(session_);
        std::atomic<bool> running{false};
        // A job that has run proves the main loop is turning, so open_display can post its work
        // there.
        tavro_mainloop_post_job(
            tavro_session_get_mainloop(session_),
            [](gpointer data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &running, nullptr);
        ASSERT_TRUE(wait_until([&] { return running.load(); }));
    }

    void TearDown() override
    {
        // Keeps session_ valid through the close and the removal of the context; it is dropped by
        // one of the two unrefs below.
        g_object_ref(session_);
        tavro_session_close(session_);
        // Null when a test never opened the display or the set-up ended early.
        if (channel_)
            g_object_unref(channel_);
        channel_ = nullptr;
        // The session has to end before the context is removed and the host stopped, since its
        // thread may use both until then.
        EXPECT_TRUE(wait_until([&] { return disconnected_.load(); })) << "session did not end";
        tavro_context_registry_remove(context_);
        g_object_unref(session_);
        g_object_unref(session_);
        host_.stop();
        CaptureSinkTest::TearDown();
    }

    // Opens display channel 0 and returns the host's end of it, or null if linking or readiness
    // times out, so callers assert on the result before they send.
    std::shared_ptr<tavro::testhost::Channel> open_display()
    {
        // The channel is made on the session's main loop. The call is synchronous, so channel_ is
        // set once it returns and the waits below can read it.
        tavro_mainloop_call_sync(
            tavro_session_get_mainloop(session_),
            [](gpointer data) {
                auto *self = static_cast<DisplayObjectTest *>(data);
                self->channel_ = tavro_channel_new(self->session_, 2, 0);
                // The fixture's own reference, dropped in TearDown; it keeps channel_ usable in
                // tests that detach the channel from the display.
                g_object_ref(self->channel_);
                tavro_display_channel_new(self->context_, self->channel_);
                tavro_channel_connect(self->channel_);
            },
            this, nullptr);
        // Both ends are waited for: the host may have finished the link before the client marks
        // its channel ready.
        auto hc = host_.wait_linked(2, 0, 5000ms);
        if (!hc || !wait_until([&] { return tavro_channel_is_ready(channel_) != FALSE; }))
            return nullptr;
        return hc;
    }

    // Counts the texts that contain the fragment; a text that holds it twice counts once.
    int count(const std::string &fragment)
    {
        int n = 0;
        for (const std::string &t : texts())
            n += t.find(fragment) != std::string::npos;
        return n;
    }

    // What one pull returned: the result code, the rectangle, the full picture size and the type.
    struct Pull {
        int result, x, y, w, h, width, height, type;
    };
    /* Decoded pictures waiting for a pull. The decode thread hands them
     * over some time after their notice may already have been repeated by
     * the draw timer, so a test that wants a known set waits on this. */
    size_t decoded_waiting()
    {
        return display_decoded_waiting(TAVRO_DISPLAY_CHANNEL(channel_));
    }

    Pull pull(int display_id, size_t capacity)
    {
        // Cleared for every pull, so pixels of an earlier one cannot pass for new ones.
        buffer_.assign(capacity, 0);
        Pull p{};
        p.result = tavro_display_image_get(context_, display_id, &p.x, &p.y, &p.w, &p.h, &p.width, &p.height,
                                           buffer_.data(), capacity, &p.type);
        return p;
    }

    // Compares the pulled rectangle with the same area of the full frame. The buffer holds just
    // the rectangle, with rows of p.w pixels and no padding: for a rectangle at 10,10 that is 12
    // wide, pixel 1,1 lies at byte (12 + 1) * 4 = 52 and is compared with frame pixel 11,11.
    bool pixels_match(const tavro::testenc::Surface &frame, const Pull &p, bool swapped = false)
    {
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++) {
                const uint8_t *got = buffer_.data() + (static_cast<size_t>(y) * p.w + x) * 4;
                const uint8_t *want = frame.at(static_cast<uint32_t>(p.x + x), static_cast<uint32_t>(p.y + y));
                uint8_t expect[4] = {want[0], want[1], want[2], want[3]};
                // With the colours swapped the fourth byte is also expected to be 255, whatever
                // the frame holds there.
                if (swapped) {
                    std::swap(expect[0], expect[2]);
                    expect[3] = 255;
                }
                if (memcmp(got, expect, 4) != 0)
                    return false;
            }
        return true;
    }

    tavro::testhost::Host host_;
    TavroContext *context_ = nullptr;
    TavroSession *session_ = nullptr;
    TavroChannel *channel_ = nullptr;
    std::atomic<bool> disconnected_{false};
    std::vector<uint8_t> buffer_;
};

TEST_F(DisplayObjectTest, FrontEndSeesDisplayChangeImageChangesAndPullsPixels)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(128, 64);
    ASSERT_TRUE(desktop.create_surface(*hc));
    const std::string change = R"("name":"display-change","arg":{"width":128,"height":64,"display_id":0})";
    ASSERT_TRUE(wait_until([&] { return count(change) == 1; }));
    EXPECT_TRUE(wait_until([&] { return count(R"("name":"display-state","arg":{"state":1,"display_id":0})") == 1; }));

    ASSERT_TRUE(desktop.send_frame(*hc, 0));
    const std::string image_change =
        R"("name":"image-change","arg":{"display_id":0,"width":128,"height":64,"invalidate_x":0,"invalidate_y":0,"invalidate_w":0,"invalidate_h":0,"type":0,"isYUV":0})";
    // At least one and not exactly one, because the draw timer can repeat the notice before the
    // pull.
    ASSERT_TRUE(wait_until([&] { return count(image_change) >= 1; }));
    /* the first image is announced right after its image-change */
    EXPECT_TRUE(wait_until([&] { return count(R"("name":"connect-state","arg":{"state":3})") == 1; }));

    // Exactly one full picture at four bytes a pixel, the smallest buffer that can hold it.
    Pull p = pull(0, 128 * 64 * 4);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(std::vector<int>({p.x, p.y, p.w, p.h, p.width, p.height, p.type}),
              std::vector<int>({0, 0, 128, 64, 128, 64, 0}));
    EXPECT_TRUE(pixels_match(desktop.frame(0), p));
    EXPECT_EQ(pull(0, 128 * 64 * 4).result, 2) << "a second pull finds nothing";

    /* each update: one image-change; a too small buffer fails and consumes */
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_TRUE(desktop.send_frame(*hc, n));
        // The first frame already gave one notice, so update n waits for a total of n + 1.
        ASSERT_TRUE(wait_until([&] { return count(image_change) >= static_cast<int>(n) + 1; }));
    }
    // All three pictures have to be waiting before the short pull; one decoded later would be
    // found by the pull after it.
    ASSERT_TRUE(wait_until([&] { return decoded_waiting() == 3; }));
    EXPECT_EQ(pull(0, 16).result, 2);
    // The buffer is large enough now, so the empty result shows that the failed pull used up all
    // three pictures.
    EXPECT_EQ(pull(0, 128 * 64 * 4).result, 2);
    EXPECT_EQ(count(R"("name":"connect-state","arg":{"state":3})"), 1) << "first image announced once";

    /* a changed rectangle without a new picture: exactly that rectangle,
     * width rounded up to 4; the no-WebGL flag swaps red and blue */
    /* (the draw timer repeats the notice while pictures wait unpulled) */
    int before = count(image_change);
    // This full frame is pulled before the small draw, so the next pull covers the small rectangle
    // alone and frame 4 is the picture it is compared with.
    ASSERT_TRUE(desktop.send_frame(*hc, 4));
    ASSERT_TRUE(wait_until([&] { return count(image_change) > before && decoded_waiting() == 1; }));
    ASSERT_EQ(pull(0, 128 * 64 * 4).result, 0);
    before = count(image_change);
    // The box spans 10 to 20 both ways. Its width of 10 becomes 12, the next multiple of 4, while
    // the height stays 10, as the expected rectangle below shows.
    ASSERT_TRUE(hc->send(tavro::testhost::kMsgDrawCopy,
                         tavro::testhost::draw_copy_body(0, Box{10, 10, 20, 20}, 105, 4, 4, {1, 2, 3, 4})));
    ASSERT_TRUE(wait_until([&] { return count(image_change) > before && decoded_waiting() == 1; }));
    // Set after the picture was decoded, so the swap has to take effect at the pull.
    context_->no_webgl = 1;
    p = pull(0, 128 * 64 * 4);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(std::vector<int>({p.x, p.y, p.w, p.h}), std::vector<int>({10, 10, 12, 10}));
    EXPECT_TRUE(pixels_match(desktop.frame(4), p, true));
}

TEST_F(DisplayObjectTest, PullsOfUnknownDisplaysOrContextsAreRefused)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    // Below the range, a valid number without a channel, and two numbers past the end; they all
    // give the same result as a pull with nothing waiting.
    for (int id : {-1, 1, 16, 1000})
        EXPECT_EQ(pull(id, 64).result, 2) << "display " << id;
    int x, y, w, h, width, height, type;
    uint8_t out[4];
    EXPECT_EQ(tavro_display_image_get(nullptr, 0, &x, &y, &w, &h, &width, &height, out, sizeof out, &type), 2);
    TavroDisplayChannel *got = tavro_context_get_display_channel(context_, 0);
    EXPECT_EQ(got, TAVRO_DISPLAY_CHANNEL(channel_));
    /* The getter hands out a reference the caller drops. */
    if (got)
        g_object_unref(got);
    EXPECT_EQ(tavro_context_get_display_channel(context_, 16), nullptr);
}

TEST_F(DisplayObjectTest, ReplacedChannelIsDetachedAndItsSizeForgotten)
{
    auto hc = open_display();
    ASSERT_TRUE(hc);
    Desktop desktop(64, 32);
    ASSERT_TRUE(desktop.create_surface(*hc));
    ASSERT_TRUE(wait_until([&] { return count(R"("name":"display-change")") == 1; }));
    // The first removal empties slot 0, so the getter finds no channel. The second meets an empty
    // slot and only logs.
    tavro_display_remove_channel(context_->display, channel_);
    EXPECT_EQ(tavro_context_get_display_channel(context_, 0), nullptr);
    tavro_display_remove_channel(context_->display, channel_);
    EXPECT_TRUE(logged("[DISPLAY]display:0 disconnect but invalid"));
    EXPECT_EQ(pull(0, 64 * 32 * 4).result, 2);
}

} // namespace
