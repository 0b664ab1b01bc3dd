/* Heartbeat checker on a silent host, with the channel clock moved forward
 * instead of waiting. */
#include "channel-fixture.h"
#include "tavro-clock.h"
#include "tavro-heartbeat-checker.h"
#include "tavro-protocol.h"

using namespace tavro::test;
using namespace tavro::testhost;

namespace {

class HeartbeatTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        g_signal_connect(session_, "heartbeat-timeout", G_CALLBACK(+[](TavroSession *, gpointer data) {
                             ++*static_cast<std::atomic<int> *>(data);
                         }),
                         &timeouts_);
    }

    /* One checker run at "start + seconds" (the checker's own timer fires
     * every 3 s on the loop). */
    void run_at(int seconds)
    {
        gint64 target = start_ + static_cast<gint64>(seconds) * G_USEC_PER_SEC;
        gint64 now = tavro_monotonic_time();
        if (target > now)
            tavro_monotonic_time_advance_for_testing(target - now);
        on_loop([&] { tavro_heartbeat_checker(session_); });
    }

    static int heartbeats(const std::shared_ptr<Channel> &c)
    {
        int n = 0;
        for (const auto &m : c->received())
            n += m.type == TAVRO_MSGC_HEARTBEAT;
        return n;
    }

    std::atomic<int> timeouts_{0};
    gint64 start_ = 0;
};

TEST_F(HeartbeatTest, SilentHostTimesOutOnSchedule)
{
    TavroChannel *display = open(TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    TavroChannel *data = nullptr;
    on_loop([&] {
        data = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_DATA, 0);
        g_object_ref(data);
        tavro_channel_connect(data);
    });
    channels_.push_back(data);
    auto hd = linked(display, TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    auto hp = linked(data, TAVRO_CHANNEL_TYPE_DATA, 0);
    ASSERT_TRUE(hd && hp);
    start_ = tavro_monotonic_time();

    int runs = 0;
    for (int t = 3; t <= 18; t += 3, runs++)
        run_at(t);
    EXPECT_EQ(timeouts_.load(), 0) << "silence below 20 s";
    ASSERT_TRUE(hd->wait_received(static_cast<size_t>(runs), 5000ms));
    EXPECT_EQ(heartbeats(hd), runs) << "the display channel gets one every run";
    EXPECT_EQ(heartbeats(hp), 0) << "a data channel heard from recently gets none";

    run_at(21);
    EXPECT_EQ(timeouts_.load(), 1) << "every channel silent for 20 s";

    /* 40 s of silence earns the data channel its heartbeat. */
    run_at(41);
    EXPECT_TRUE(hp->wait_for_type(TAVRO_MSGC_HEARTBEAT, 5000ms));
}

TEST_F(HeartbeatTest, OneChannelSilentFor120SecondsEndsTheRun)
{
    TavroChannel *a = open(TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    TavroChannel *b = open(TAVRO_CHANNEL_TYPE_DISPLAY, 1);
    auto ha = linked(a, TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    auto hb = linked(b, TAVRO_CHANNEL_TYPE_DISPLAY, 1);
    ASSERT_TRUE(ha && hb);
    start_ = tavro_monotonic_time();
    run_at(120);
    EXPECT_EQ(timeouts_.load(), 1);
    EXPECT_TRUE(LogCapture::contains("channel heartbeat timeout."));
    /* The run stopped at the first channel: the second got no heartbeat. */
    ASSERT_TRUE(ha->wait_for_type(TAVRO_MSGC_HEARTBEAT, 5000ms));
    EXPECT_EQ(heartbeats(hb), 0);
}

TEST_F(HeartbeatTest, ResponseEmitsHeartbeatDelay)
{
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    auto hc = linked(ch, TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    ASSERT_TRUE(hc);
    std::atomic<int> delay{-1};
    g_signal_connect(ch, "heartbeat-delay", G_CALLBACK(+[](TavroChannel *, int ms, gpointer d) {
                         static_cast<std::atomic<int> *>(d)->store(ms);
                     }),
                     &delay);
    on_loop([&] { tavro_channel_send_heartbeat(ch); });
    ASSERT_TRUE(hc->wait_for_type(TAVRO_MSGC_HEARTBEAT, 5000ms));
    tavro_monotonic_time_advance_for_testing(30 * 1000);
    ASSERT_TRUE(hc->send(TAVRO_MSG_HEARTBEAT_RESPONSE, {}));
    EXPECT_TRUE(wait_until([&] { return delay.load() >= 0; }, 5000ms));
    EXPECT_GE(delay.load(), 30);
    EXPECT_LT(delay.load(), 1000);
}

} // namespace
