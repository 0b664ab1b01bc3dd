/* Timers and watches on a private GLib context, and the worker that runs
 * them on its own thread. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "tavro-context-ops.h"
#include "test-time.h"

namespace {

// Per-timer state that count receives as its data pointer. The timer field is filled after
// construction, because timer_new needs the record's address first, so the record has to stay in
// place until its timer is freed.
struct Counter {
    TavroContextTimer *timer = nullptr;
    int fired = 0;
    int rearm = 0; /* re-arm from the callback this many times */
};

void count(gpointer data)
{
    auto *c = static_cast<Counter *>(data);
    c->fired++;
    // Tested before the decrement, so rearm = 4 lets firings one to four arm the timer again and
    // the fifth does not: five firings in all.
    if (c->rearm-- > 0)
        tavro_context_timer_update(c->timer, 1);
}

/* Iterates the private context until pred holds or 2 s passed. */
template <typename Pred> bool run_until(GMainContext *context, Pred pred)
{
    // The monotonic clock counts microseconds, so the millisecond bound is scaled before it is
    // added.
    gint64 end = g_get_monotonic_time() + tavro::test::failure_bound_ms(2000) * G_TIME_SPAN_MILLISECOND;
    // Iterates without blocking, so an idle context cannot hold the loop past the deadline; the
    // short sleep keeps it from spinning.
    while (!pred() && g_get_monotonic_time() < end)
        g_main_context_iteration(context, FALSE), g_usleep(1000);
    // Asked once more, so a condition met by the last iteration still counts as success.
    return pred();
}

class ContextOpsTest : public ::testing::Test {
protected:
    // The worker is created but not started in this fixture, so its context has no thread of its
    // own and the tests drive it through run_until.
    void SetUp() override { worker = tavro_context_worker_new(); }
    void TearDown() override { tavro_context_worker_stop(worker); }
    TavroContextWorker *worker;
};

TEST_F(ContextOpsTest, TimersAreOneShotAndReArmable)
{
    TavroContextOps *ops = &worker->ops;
    Counter twice, periodic, cancelled;
    twice.timer = ops->timer_new(ops, count, &twice);
    periodic.timer = ops->timer_new(ops, count, &periodic);
    cancelled.timer = ops->timer_new(ops, count, &cancelled);
    periodic.rearm = 4;

    ops->timer_update(twice.timer, 1000);
    ops->timer_update(twice.timer, 5); /* replaces the first arming */
    ops->timer_update(periodic.timer, 1);
    ops->timer_update(cancelled.timer, 1);
    ops->timer_cancel(cancelled.timer);
    EXPECT_TRUE(run_until(ops->context, [&] { return twice.fired == 1 && periodic.fired == 5; }));
    // Waits 20 ms and then drains the context, so a surplus firing of a one-shot timer or of the
    // cancelled one would show in the counts below.
    g_usleep(20000);
    while (g_main_context_iteration(ops->context, FALSE)) {
    }
    EXPECT_EQ(twice.fired, 1);
    EXPECT_EQ(periodic.fired, 5);
    EXPECT_EQ(cancelled.fired, 0);
    /* A cancelled record can be armed again. */
    ops->timer_update(cancelled.timer, 0);
    EXPECT_TRUE(run_until(ops->context, [&] { return cancelled.fired == 1; }));
    for (auto *c : {&twice, &periodic, &cancelled})
        ops->timer_free(c->timer);
}

TEST_F(ContextOpsTest, WatchesReportReadabilityUntilSwitchedOff)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    TavroContextOps *ops = &worker->ops;
    int seen = 0;
    int events = 0;
    auto callback = +[](int, int ev, gpointer data) {
        auto *p = static_cast<std::pair<int *, int *> *>(data);
        (*p->first)++;
        *p->second = ev;
    };
    std::pair<int *, int *> state{&seen, &events};
    TavroContextWatch *watch = ops->watch_new(ops, fds[0], TAVRO_CONTEXT_EVENT_READ, callback, &state);
    EXPECT_TRUE(run_until(ops->context, [&] { return seen > 0; }));
    EXPECT_EQ(events, TAVRO_CONTEXT_EVENT_READ);
    // An empty mask silences the watch without freeing it. The byte is never read from the pipe,
    // so the descriptor stays readable and only the mask explains the silence.
    ops->watch_update(watch, 0);
    int before = seen;
    for (int i = 0; i < 20; i++)
        g_main_context_iteration(ops->context, FALSE);
    EXPECT_EQ(seen, before);
    ops->watch_update(watch, TAVRO_CONTEXT_EVENT_READ);
    EXPECT_TRUE(run_until(ops->context, [&] { return seen > before; }));
    // Freed before the descriptors are closed, so the context does not poll a closed descriptor.
    ops->watch_free(watch);
    close(fds[0]);
    close(fds[1]);
}

TEST(ContextWorker, StopRunsTheQuitCallbackOnTheWorkerThreadAndJoins)
{
    TavroContextWorker *worker = tavro_context_worker_new();
    // Static, because the quit callback is a plain function pointer and its lambda can capture
    // nothing; atomic, because another thread stores it.
    static std::atomic<GThread *> quit_thread{nullptr};
    worker->on_quit = [](gpointer) { quit_thread = g_thread_self(); };
    tavro_context_worker_start(worker, "test_worker");
    // Read before the stop, so the comparison afterwards does not touch the worker.
    GThread *thread = worker->thread;
    tavro_context_worker_stop(worker);
    EXPECT_EQ(quit_thread.load(), thread);
}

} // namespace
