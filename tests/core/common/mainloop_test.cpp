#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <uv.h>

#include "tavro-mainloop.h"
#include "test-time.h"

namespace {

using namespace std::chrono_literals;

/* Waits (bounded) until pred() holds. */
template <typename Pred> bool eventually(Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(10s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/* A running mainloop on its own thread, closed and joined at the end. */
class RunningLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ml = tavro_mainloop_new(nullptr);
        ASSERT_NE(ml, nullptr);
        thread = std::thread([this] { tavro_mainloop_run(ml); });
        /* Until the loop thread is recorded a synchronous call runs inline. */
        ASSERT_TRUE(eventually([this] {
            tavro_mainloop_call_sync(
                ml,
                [](gpointer d) {
                    auto *self = static_cast<RunningLoop *>(d);
                    self->started = tavro_mainloop_is_loop_thread(self->ml);
                },
                this, nullptr);
            return started;
        }));
    }

    void TearDown() override
    {
        if (thread.joinable()) {
            tavro_mainloop_close(ml);
            thread.join();
        }
    }

    TavroMainloop *ml = nullptr;
    std::thread thread;
    bool started = false;
};

struct JobLog {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    TavroMainloop *ml = nullptr;
};

struct JobArg {
    JobLog *log;
    int value;
    bool post_more;
};

void record_job(gpointer data)
{
    auto *arg = static_cast<JobArg *>(data);
    if (arg->log->running.fetch_add(1) != 0) {
        arg->log->overlapped = true;
    }
    if (!tavro_mainloop_is_loop_thread(arg->log->ml)) {
        arg->log->overlapped = true;
    }
    {
        std::lock_guard<std::mutex> guard(arg->log->lock);
        arg->log->order.push_back(arg->value);
    }
    if (arg->post_more) {
        tavro_mainloop_post_job(arg->log->ml, record_job, new JobArg{arg->log, 100, false},
                                [](gpointer d) { delete static_cast<JobArg *>(d); });
    }
    arg->log->running.fetch_sub(1);
}

TEST_F(RunningLoop, JobsRunInPostOrderOneAtATime)
{
    JobLog log;
    log.ml = ml;
    /* Hold the loop inside a job so that all posts are queued before the drain. */
    std::mutex gate;
    gate.lock();
    tavro_mainloop_post_job(
        ml, [](gpointer d) { static_cast<std::mutex *>(d)->lock(); }, &gate,
        [](gpointer d) { static_cast<std::mutex *>(d)->unlock(); });
    std::vector<JobArg *> args;
    for (int i = 0; i < 5; i++) {
        tavro_mainloop_post_job(ml, record_job, new JobArg{&log, i, i == 1},
                                [](gpointer d) { delete static_cast<JobArg *>(d); });
    }
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; t++) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                tavro_mainloop_post_job(ml, record_job, new JobArg{&log, 10 + t, false},
                                        [](gpointer d) { delete static_cast<JobArg *>(d); });
            }
        });
    }
    for (auto &p : posters) {
        p.join();
    }
    gate.unlock();
    /* A synchronous call from another thread runs after everything queued. */
    tavro_mainloop_call_sync(ml, [](gpointer) {}, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(log.lock);
        return log.order.size() == 36;
    }));
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(std::vector<int>(log.order.begin(), log.order.begin() + 5),
              (std::vector<int>{0, 1, 2, 3, 4}));
    /* The job posted by job 1 comes after everything that was already queued. */
    EXPECT_EQ(log.order.back(), 100);
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(std::count(log.order.begin(), log.order.end(), 10 + t), 10);
    }
    EXPECT_FALSE(log.overlapped);
}

TEST_F(RunningLoop, CallSyncRunsOnLoopThreadAndInlineFromIt)
{
    struct State {
        TavroMainloop *ml;
        bool on_loop = false;
        bool nested_on_loop = false;
        int steps = 0;
    } state{ml};
    tavro_mainloop_call_sync(
        ml,
        [](gpointer d) {
            auto *s = static_cast<State *>(d);
            s->on_loop = tavro_mainloop_is_loop_thread(s->ml);
            /* From the loop thread itself the call runs inline (no self-wait). */
            tavro_mainloop_call_sync(
                s->ml,
                [](gpointer d2) {
                    auto *s2 = static_cast<State *>(d2);
                    s2->nested_on_loop = tavro_mainloop_is_loop_thread(s2->ml);
                    s2->steps++;
                },
                s, [](gpointer d2) { static_cast<State *>(d2)->steps *= 10; });
        },
        &state, [](gpointer d) { static_cast<State *>(d)->steps++; });
    EXPECT_TRUE(state.on_loop);
    EXPECT_TRUE(state.nested_on_loop);
    EXPECT_EQ(state.steps, 11); /* nested func, nested done, then outer done */
    EXPECT_FALSE(tavro_mainloop_is_loop_thread(ml));
}

TEST(Mainloop, CallSyncBeforeRunIsInlineOnCaller)
{
    TavroMainloop *ml = tavro_mainloop_new(nullptr);
    ASSERT_NE(ml, nullptr);
    struct State {
        std::thread::id func_thread, done_thread;
        int order = 0;
    } state;
    tavro_mainloop_call_sync(
        ml,
        [](gpointer d) {
            auto *s = static_cast<State *>(d);
            s->func_thread = std::this_thread::get_id();
            s->order = s->order * 10 + 1;
        },
        &state,
        [](gpointer d) {
            auto *s = static_cast<State *>(d);
            s->done_thread = std::this_thread::get_id();
            s->order = s->order * 10 + 2;
        });
    EXPECT_EQ(state.order, 12);
    EXPECT_EQ(state.func_thread, std::this_thread::get_id());
    EXPECT_EQ(state.done_thread, std::this_thread::get_id());
    EXPECT_FALSE(tavro_mainloop_is_loop_thread(ml));

    tavro_mainloop_close(ml);
    tavro_mainloop_run(ml); /* runs the close and frees the mainloop */
}

struct TimerCounter {
    std::atomic<int> fired{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> off_loop{false};
    TavroMainloop *ml = nullptr;
};

gboolean count_fire(gpointer data)
{
    auto *c = static_cast<TimerCounter *>(data);
    if (!tavro_mainloop_is_loop_thread(c->ml)) {
        c->off_loop = true;
    }
    c->fired++;
    return TRUE;
}

void count_destroy(gpointer data)
{
    static_cast<TimerCounter *>(data)->destroyed++;
}

TEST_F(RunningLoop, TimerIdsCountUpAcrossThreads)
{
    TimerCounter counter;
    counter.ml = ml;
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                ids[t].push_back(
                    tavro_timeout_add(ml, 3600 * 1000, 0, count_fire, &counter, count_destroy));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<int> all;
    for (const auto &v : ids) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);

    for (int id : all) {
        tavro_timeout_remove(ml, id);
    }
    ASSERT_TRUE(eventually([&] { return counter.destroyed == kThreads * kEach; }));
    /* Removing again, or an id never handed out, does nothing. */
    tavro_timeout_remove(ml, 1);
    tavro_timeout_remove(ml, 9999);
    /* Ids are never reused. */
    int next = tavro_timeout_add(ml, 3600 * 1000, 0, count_fire, &counter, count_destroy);
    EXPECT_EQ(next, kThreads * kEach + 1);
    tavro_timeout_remove(ml, next);
    EXPECT_TRUE(eventually([&] { return counter.destroyed == kThreads * kEach + 1; }));
    EXPECT_EQ(counter.fired, 0);
}

TEST_F(RunningLoop, TimersFireOnLoopThreadAndDestroyRunsOnce)
{
    TimerCounter once, repeating;
    once.ml = repeating.ml = ml;
    int once_id = tavro_timeout_add(ml, 0, 0, count_fire, &once, count_destroy);
    int repeat_id = tavro_timeout_add(ml, 0, 1, count_fire, &repeating, count_destroy);
    ASSERT_TRUE(eventually([&] { return once.fired == 1 && repeating.fired >= 3; }));
    tavro_timeout_remove(ml, repeat_id);
    tavro_timeout_remove(ml, repeat_id);
    /* The destroy function runs once the handle has closed. */
    ASSERT_TRUE(eventually([&] { return repeating.destroyed == 1; }));
    int fired_at_remove = repeating.fired;
    /* A one-shot timer stays registered until removed; firing does not destroy it. */
    EXPECT_EQ(once.destroyed, 0);
    tavro_timeout_remove(ml, once_id);
    ASSERT_TRUE(eventually([&] { return once.destroyed == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(once.fired, 1);
    EXPECT_EQ(once.destroyed, 1);
    EXPECT_EQ(repeating.destroyed, 1);
    EXPECT_EQ(repeating.fired, fired_at_remove);
    EXPECT_FALSE(once.off_loop);
    EXPECT_FALSE(repeating.off_loop);
}

TEST_F(RunningLoop, TimerCallbackMayRemoveItselfAndAddAnother)
{
    struct State {
        TavroMainloop *ml = nullptr;
        int self_id = 0;
        std::atomic<int> added_id{0};
        TimerCounter follower;
        std::atomic<int> self_destroyed{0};
    } state;
    state.ml = state.follower.ml = ml;
    std::mutex id_lock;
    id_lock.lock(); /* the callback waits until the id is known */
    static std::mutex *gate;
    gate = &id_lock;
    state.self_id = tavro_timeout_add(
        ml, 0, 1,
        [](gpointer d) -> gboolean {
            auto *s = static_cast<State *>(d);
            gate->lock();
            gate->unlock();
            if (s->added_id == 0) {
                tavro_timeout_remove(s->ml, s->self_id);
                s->added_id = tavro_timeout_add(s->ml, 0, 0, count_fire, &s->follower, count_destroy);
            }
            return TRUE;
        },
        &state, [](gpointer d) { static_cast<State *>(d)->self_destroyed++; });
    id_lock.unlock();
    ASSERT_TRUE(eventually([&] { return state.follower.fired == 1 && state.self_destroyed == 1; }));
    EXPECT_EQ(state.added_id, state.self_id + 1);
    tavro_timeout_remove(ml, state.added_id);
    EXPECT_TRUE(eventually([&] { return state.follower.destroyed == 1; }));
}

/* Stands in for a channel's worker queue. */
struct FakeExecutor {
    std::mutex lock;
    std::vector<std::pair<TavroChannel *, gpointer>> handed;
    GSourceFunc callback = nullptr;
};
FakeExecutor *g_executor = nullptr;

void fake_exec_first(TavroChannel *channel, GSourceFunc callback, gpointer data)
{
    std::lock_guard<std::mutex> guard(g_executor->lock);
    g_executor->handed.emplace_back(channel, data);
    g_executor->callback = callback;
}

TEST_F(RunningLoop, ChannelTimerIsHandedToTheChannelExecutor)
{
    FakeExecutor executor;
    g_executor = &executor;
    tavro_mainloop_set_channel_exec(fake_exec_first);
    TimerCounter counter;
    counter.ml = ml;
    auto *channel = reinterpret_cast<TavroChannel *>(0x1234);
    TavroTimer *timer = tavro_timer_new(ml, channel, 0, 0, count_fire, &counter, count_destroy);
    tavro_timer_start(timer);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(executor.lock);
        return !executor.handed.empty();
    }));
    tavro_timer_stop(timer);
    EXPECT_TRUE(eventually([&] { return counter.destroyed == 1; }));
    tavro_mainloop_set_channel_exec(nullptr);
    EXPECT_EQ(counter.fired, 0); /* not run on the loop thread */
    std::lock_guard<std::mutex> guard(executor.lock);
    ASSERT_EQ(executor.handed.size(), 1u);
    EXPECT_EQ(executor.handed[0].first, channel);
    EXPECT_EQ(executor.handed[0].second, &counter);
    EXPECT_EQ(executor.callback, count_fire);
    g_executor = nullptr;
}

TEST_F(RunningLoop, CloseStopsRemainingTimersAndTwiceIsHarmless)
{
    TimerCounter counter;
    counter.ml = ml;
    for (int i = 0; i < 3; i++) {
        tavro_timeout_add(ml, 3600 * 1000, 0, count_fire, &counter, count_destroy);
    }
    /* The loop frees itself once closed: both closes go in while a job
     * holds the loop, so the second one meets a live loop. */
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    } gate;
    tavro_mainloop_post_job(
        ml,
        [](gpointer data) {
            auto *g = static_cast<Gate *>(data);
            std::unique_lock<std::mutex> lock(g->mu);
            g->cv.wait(lock, [g] { return g->open; });
        },
        &gate, nullptr);
    tavro_mainloop_close(ml);
    tavro_mainloop_close(ml);
    {
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    thread.join();
    EXPECT_EQ(counter.destroyed, 3);
}

/* What is still held after the loop has ended: a timer record started on
 * the running loop and never stopped (its handle closed by the loop's last
 * pass), and the struct itself. Nothing posted or called after the end runs,
 * every destroy step does (on the caller), and stopping the record then
 * frees it without touching the handle (ASan sees a touch as a use after
 * free of the closed loop). */
TEST(Mainloop, AnEndedLoopRefusesJobsAndFreesALeftTimerWithoutItsHandle)
{
    TavroMainloop *ml = tavro_mainloop_new(nullptr);
    ASSERT_NE(ml, nullptr);
    tavro_mainloop_hold(ml);
    std::thread thread([ml] { tavro_mainloop_run(ml); });
    struct Left {
        std::atomic<int> destroyed{0};
        std::thread::id destroy_thread;
    } left;
    TavroTimer *timer = tavro_timer_new(
        ml, nullptr, 60000, 60000, [](gpointer) -> gboolean { return TRUE; }, &left,
        [](gpointer d) {
            auto *l = static_cast<Left *>(d);
            l->destroy_thread = std::this_thread::get_id();
            l->destroyed++;
        });
    tavro_timer_start(timer); /* on the loop once it runs, or inline before */
    tavro_mainloop_close(ml);
    thread.join();
    EXPECT_EQ(left.destroyed.load(), 0) << "the loop's end frees nothing of its owners";

    struct Calls {
        int ran = 0;
        int released = 0;
    } calls;
    auto run = [](gpointer d) { static_cast<Calls *>(d)->ran++; };
    auto release = [](gpointer d) { static_cast<Calls *>(d)->released++; };
    tavro_mainloop_post_job(ml, run, &calls, release);
    tavro_mainloop_call_sync(ml, run, &calls, release);
    tavro_mainloop_call_on_loop(ml, run, &calls, release); /* does not wait for ever */
    EXPECT_EQ(calls.ran, 0);
    EXPECT_EQ(calls.released, 3);
    EXPECT_EQ(tavro_timeout_add(ml, 0, 0, [](gpointer) -> gboolean { return FALSE; }, nullptr, nullptr), -1);

    tavro_timer_stop(timer);
    EXPECT_EQ(left.destroyed.load(), 1);
    EXPECT_EQ(left.destroy_thread, std::this_thread::get_id());
    tavro_mainloop_release(ml);
}

/* A stop from another thread while the loop ends: either the loop takes it
 * (the record closes there) or the end refuses it (the record is freed on
 * the caller); once either way, and the caller is never left waiting. */
TEST(Mainloop, ATimerStoppedWhileTheLoopEndsIsFreedOnce)
{
    for (int round = 0; round < 50; round++) {
        TavroMainloop *ml = tavro_mainloop_new(nullptr);
        ASSERT_NE(ml, nullptr);
        std::atomic<int> destroyed{0};
        TavroTimer *timer = tavro_timer_new(
            ml, nullptr, 60000, 0, [](gpointer) -> gboolean { return TRUE; }, &destroyed,
            [](gpointer d) { static_cast<std::atomic<int> *>(d)->fetch_add(1); });
        tavro_timer_start(timer); /* before the run: inline */
        std::thread loop([ml] { tavro_mainloop_run(ml); });
        tavro_mainloop_call_on_loop(ml, [](gpointer) {}, nullptr, nullptr); /* it runs */
        tavro_mainloop_close(ml);
        std::thread stopper([timer] { tavro_timer_stop(timer); });
        stopper.join();
        loop.join();
        EXPECT_EQ(destroyed.load(), 1) << "round " << round;
    }
}

TEST(Mainloop, NullArgumentsAreRefused)
{
    EXPECT_EQ(tavro_timeout_add(nullptr, 0, 0, count_fire, nullptr, nullptr), -1);
    tavro_timeout_remove(nullptr, 1);
    tavro_mainloop_close(nullptr);
    tavro_mainloop_post_job(nullptr, [](gpointer) {}, nullptr, nullptr);
    tavro_mainloop_call_sync(nullptr, [](gpointer) {}, nullptr, nullptr);
    EXPECT_FALSE(tavro_mainloop_is_loop_thread(nullptr));
    TavroMainloop *ml = tavro_mainloop_new(nullptr);
    EXPECT_EQ(tavro_timeout_add(ml, 0, 0, nullptr, nullptr, nullptr), -1);
    tavro_timer_start(nullptr);
    tavro_timer_stop(nullptr);
    tavro_mainloop_close(ml);
    tavro_mainloop_run(ml);
}

/* libuv closes its descriptors behind ThreadSanitizer's back. A loop made on
 * one thread right after another thread closed its own gets the same
 * numbers, with no order between the two that TSan could see (a relaxed
 * flag): in the TSan tree that must not be reported as a race. */
TEST(UvLoopDescriptors, ClosedOnOneThreadAndTakenOnAnotherAreNoRace)
{
    struct Loop {
        uv_loop_t loop;
        uv_tcp_t tcp;
        uv_async_t async;

        void open()
        {
            ASSERT_EQ(uv_loop_init(&loop), 0);
            ASSERT_EQ(uv_tcp_init(&loop, &tcp), 0);
            sockaddr_in any{};
            uv_ip4_addr("127.0.0.1", 0, &any);
            ASSERT_EQ(uv_tcp_bind(&tcp, reinterpret_cast<const sockaddr *>(&any), 0), 0);
            ASSERT_EQ(uv_async_init(&loop, &async, nullptr), 0);
        }
        int close()
        {
            int fd = uv_backend_fd(&loop);
            uv_close(reinterpret_cast<uv_handle_t *>(&tcp), nullptr);
            uv_close(reinterpret_cast<uv_handle_t *>(&async), nullptr);
            uv_run(&loop, UV_RUN_DEFAULT);
            EXPECT_EQ(uv_loop_close(&loop), 0);
            return fd;
        }
    };
    std::atomic<int> closed{-1};
    std::thread first([&] {
        Loop a;
        a.open();
        closed.store(a.close(), std::memory_order_relaxed);
    });
    while (closed.load(std::memory_order_relaxed) < 0)
        std::this_thread::yield();
    Loop b;
    b.open();
    EXPECT_EQ(uv_backend_fd(&b.loop), closed.load(std::memory_order_relaxed)) << "the number was not taken again";
    b.close();
    first.join();
}

/* A wake-up sent from another thread while the loop's thread runs the
 * handle's callback, which then closes the handle, and the loop: the second
 * send's write is never read, and only libuv's own atomics order it before
 * the close (a relaxed flag here). The close of the wake-up descriptor
 * must come after that write. */
TEST(UvLoopDescriptors, AsyncSentDuringItsCallbackThenClosedIsNoRace)
{
    struct State {
        uv_async_t async;
        std::atomic<int> phase{0};
    } s;
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    ASSERT_EQ(uv_async_init(&loop, &s.async, [](uv_async_t *async) {
                  auto *st = static_cast<State *>(async->data);
                  st->phase.store(1, std::memory_order_relaxed);
                  while (st->phase.load(std::memory_order_relaxed) != 2)
                      std::this_thread::yield();
                  uv_close(reinterpret_cast<uv_handle_t *>(async), nullptr);
              }),
              0);
    s.async.data = &s;
    std::thread sender([&s] {
        EXPECT_EQ(uv_async_send(&s.async), 0);
        while (s.phase.load(std::memory_order_relaxed) != 1)
            std::this_thread::yield();
        EXPECT_EQ(uv_async_send(&s.async), 0);
        s.phase.store(2, std::memory_order_relaxed);
    });
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    sender.join();
}

} // namespace
