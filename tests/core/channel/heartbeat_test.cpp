/* Heartbeat checker on a silent host, with the channel clock moved forward
 * instead of waiting; a host that floods pings and reads nothing. */
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "channel-fixture.h"
#include "tavro-channel-priv.h"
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

    /* Gives the client's socket of the channel small buffers (the kernel's
     * would otherwise take megabytes each way before the client holds any). */
    static bool shrink_send_buffer(int local_port)
    {
        DIR *dir = opendir("/proc/self/fd");
        bool done = false;
        for (struct dirent *e; dir && (e = readdir(dir));) {
            int fd = atoi(e->d_name);
            struct sockaddr_in addr = {};
            socklen_t len = sizeof addr;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
                ntohs(addr.sin_port) == local_port) {
                int size = 16 * 1024;
                done = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
                       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
            }
        }
        if (dir)
            closedir(dir);
        return done;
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

/* A host that floods pings and reads nothing: past the connection's bound
 * the client stops reading it (its pings wait in the network, none is
 * lost), the waiting pong is replaced by the latest, the judge does not
 * count the pause as the host's silence, and once the host reads again it
 * gets the answer to its last ping. */
TEST_F(HeartbeatTest, AHostThatDoesNotReadIsNotReadAndNotJudgedSilent)
{
    TavroChannel *ch = open(TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    auto hc = linked(ch, TAVRO_CHANNEL_TYPE_DISPLAY, 0);
    ASSERT_TRUE(hc && hc->mini_header());
    int port = 0;
    on_loop([&] { port = tavro_base_connection_get_local_port(tavro_channel_get_priv(ch)->conn); });
    ASSERT_TRUE(shrink_send_buffer(port));
    hc->hold_reading(true);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> last_id{0};
    std::thread flood([&] {
        for (uint32_t id = 1; !stop.load() && id < 4000000;) {
            Bytes batch;
            for (int i = 0; i < 10000; i++, id++)
                batch.insert(batch.end(), {4, 0, 12, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                           static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24), 0, 0,
                                           0, 0, 0, 0, 0, 0});
            if (!hc->send_raw(batch))
                return;
            last_id = id - 1;
            LogCapture::clear(); /* two debug lines a ping */
        }
    });
    bool paused = false;
    size_t cost = 0;
    ASSERT_TRUE(wait_until([&] {
        on_loop([&] {
            paused = tavro_channel_get_priv(ch)->write_paused;
            cost = tavro_base_connection_get_pending_cost(tavro_channel_get_priv(ch)->conn);
        });
        return paused;
    }, 60000ms)) << "pending " << cost;
    EXPECT_LE(cost, size_t(TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES) + 1024);
    /* 25 s of nothing read from the host: not its silence. */
    start_ = tavro_monotonic_time();
    run_at(25);
    EXPECT_EQ(timeouts_.load(), 0);

    stop = true;
    hc->hold_reading(false);
    flood.join();
    LogCapture::clear();
    uint32_t last = last_id.load();
    ASSERT_GT(last, 0u);
    std::printf("paused with %zu bytes pending after %u pings\n", cost, last);
    EXPECT_TRUE(wait_until([&] {
        auto got = hc->received();
        return !got.empty() && got.back().type == TAVRO_MSGC_PONG && get_u32(got.back().body, 0) == last;
    }, 60000ms)) << "the answer to the last ping, " << last;
    size_t pongs = 0;
    for (const auto &m : hc->received())
        pongs += m.type == TAVRO_MSGC_PONG;
    EXPECT_LT(pongs, last) << "waiting pongs were replaced";
    EXPECT_TRUE(tavro_channel_is_ready(ch));
}

} // namespace
