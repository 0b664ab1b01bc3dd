/* Session timers: the thread-ping check reports a worker that stops
 * answering and a loop that stalls. Time is scaled to 3 %: checks every
 * 300 ms, a stalled loop above 600 ms, a stuck worker above 1800 ms. */
#include <thread>

#include "session-fixture.h"
#include "tavro-channel.h"
#include "tavro-clock.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

class SessionTimersTest : public SessionTest {
protected:
    SessionTimersTest() { start_in_setup_ = false; }
    void SetUp() override
    {
        SessionTest::SetUp();
        tavro_session_set_time_scale_for_testing(0.03);
        start([](TavroSession *s) { tavro_session_init_timers(s); });
    }
    void TearDown() override
    {
        SessionTest::TearDown();
        tavro_session_set_time_scale_for_testing(1.0);
    }

    TavroChannel *connect_main()
    {
        tavro_session_connect(session_);
        TavroChannel *main = nullptr;
        wait_until(
            [&] {
                main = tavro_session_get_main_channel(session_);
                return main && tavro_channel_is_ready(main);
            },
            5000ms);
        return main;
    }
};

gboolean block_worker(gpointer data)
{
    auto *release = static_cast<std::atomic<bool> *>(data);
    while (!release->load())
        std::this_thread::sleep_for(5ms);
    return FALSE;
}

TEST_F(SessionTimersTest, StuckWorkerIsReportedUntilItAnswersAgain)
{
    TavroChannel *main = connect_main();
    ASSERT_NE(main, nullptr);
    std::atomic<int> stuck{0};
    gulong handler = g_signal_connect(main, "thread-stuck", G_CALLBACK(+[](TavroChannel *, gpointer data) {
                                          static_cast<std::atomic<int> *>(data)->fetch_add(1);
                                      }),
                                      &stuck);
    /* A healthy worker answers every check. */
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(stuck.load(), 0);

    std::atomic<bool> release{false};
    tavro_channel_exec(main, block_worker, &release);
    EXPECT_TRUE(wait_until([&] { return stuck.load() >= 2; }, 8000ms)) << "reported at every check";
    EXPECT_TRUE(LogCapture::contains("check thread ping fail. diff"));
    release.store(true);
    /* Once the worker has answered (a loaded machine may take a while):
     * a second with no report, where a stuck one has three. */
    EXPECT_TRUE(wait_until(
        [&] {
            const int before = stuck.load();
            std::this_thread::sleep_for(1000ms);
            return stuck.load() == before;
        },
        8000ms))
        << "no report once the worker answers again";
    g_signal_handler_disconnect(main, handler);
}

TEST_F(SessionTimersTest, StalledLoopIsReportedAtTheNextCheck)
{
    /* A stall reported by the check after it, once a check before it has
     * recorded its time: stalled again until then (a loaded machine may
     * start the checks late). */
    EXPECT_TRUE(wait_until(
        [&] {
            on_loop([] { std::this_thread::sleep_for(1200ms); });
            std::this_thread::sleep_for(100ms);
            return LogCapture::contains("main thread slow!");
        },
        5000ms));
}

TEST_F(SessionTimersTest, LoopThresholdIsTwentySeconds)
{
    tavro_session_set_time_scale_for_testing(1.0);
    /* Checks run back to back in one loop job, with the clock moved by hand
     * between them, so that no real time passes in between. */
    bool slow_at_limit = true, slow_past_limit = false;
    on_loop([&] {
        tavro_thread_ping_checker(session_);
        LogCapture::clear();
        tavro_monotonic_time_advance_for_testing(19900 * 1000);
        tavro_thread_ping_checker(session_);
        slow_at_limit = LogCapture::contains("main thread slow!");
        tavro_monotonic_time_advance_for_testing(20002 * 1000);
        tavro_thread_ping_checker(session_);
        slow_past_limit = LogCapture::contains("main thread slow!");
    });
    EXPECT_FALSE(slow_at_limit);
    EXPECT_TRUE(slow_past_limit);
}

} // namespace
} // namespace tavro::test
