/* Worker queue order, tasks, ping time and channel-bound timers. */
#include <pthread.h>

#include "channel-fixture.h"

using namespace tavro::test;

namespace {

class WorkerTest : public ChannelTest {
protected:
    /* A channel whose worker runs; it is never connected. */
    TavroChannel *unconnected(int type, int id)
    {
        TavroChannel *ch = nullptr;
        on_loop([&] {
            ch = TAVRO_CHANNEL(g_object_new(test_channel_get_type(), "tavro-session", session_, "channel-type", type,
                                            "channel-id", id, NULL));
        });
        channels_.push_back(ch); /* the creating reference */
        return ch;
    }
};

struct Order {
    std::mutex mu;
    std::vector<int> seen;
    std::string thread;
};

struct Step {
    Order *order;
    int value;
};

gboolean record_step(gpointer data)
{
    auto *step = static_cast<Step *>(data);
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(step->order->mu);
    step->order->seen.push_back(step->value);
    step->order->thread = name;
    return FALSE;
}

gboolean block_until(gpointer data)
{
    auto *gate = static_cast<std::atomic<bool> *>(data);
    while (!gate->load())
        g_usleep(1000);
    return FALSE;
}

TEST_F(WorkerTest, ExecFirstOvertakesQueuedWorkAndOverloadIsReported)
{
    TavroChannel *ch = unconnected(TAVRO_CHANNEL_TYPE_PORT, 0);
    std::atomic<bool> gate{false};
    Order order;
    std::vector<Step> steps(102);
    /* Hold the worker so that everything below queues up behind it. */
    tavro_channel_exec(ch, block_until, &gate);
    for (int i = 0; i < 100; i++) {
        steps[i] = {&order, i};
        tavro_channel_exec(ch, record_step, &steps[i]);
    }
    steps[100] = {&order, -1};
    tavro_channel_exec_first(ch, record_step, &steps[100]);
    gate = true;
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(order.mu);
            return order.seen.size() == 101;
        },
        5000ms));
    EXPECT_EQ(order.seen.front(), -1);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(order.seen[i + 1], i);
    EXPECT_EQ(order.thread, "worker_port_0");
    EXPECT_TRUE(LogCapture::contains("too many messages("));
}

TEST_F(WorkerTest, TasksCompleteAndPingUpdatesTheTime)
{
    TavroChannel *ch = unconnected(TAVRO_CHANNEL_TYPE_PORT, 1);
    std::atomic<int> ran{0}, completed{0};
    struct Data {
        std::atomic<int> *ran, *completed;
    } data{&ran, &completed};
    auto *task = g_new0(TavroChannelTask, 1);
    task->func = [](gpointer d) { static_cast<Data *>(d)->ran->fetch_add(1); };
    task->complete = [](gpointer d) { static_cast<Data *>(d)->completed->fetch_add(1); };
    task->data = &data;
    tavro_channel_exec_task(ch, task);
    EXPECT_TRUE(wait_until([&] { return completed.load() == 1; }, 5000ms));
    EXPECT_EQ(ran.load(), 1);

    gint64 before = tavro_channel_get_thread_ping_time(ch);
    tavro_channel_update_thread_ping_time(ch);
    EXPECT_TRUE(wait_until([&] { return tavro_channel_get_thread_ping_time(ch) > before; }, 5000ms));
    EXPECT_EQ(tavro_channel_get_thread_ping_time(reinterpret_cast<TavroChannel *>(session_)), -1);
}

TEST_F(WorkerTest, ChannelTimerRunsOnTheWorker)
{
    TavroChannel *ch = unconnected(TAVRO_CHANNEL_TYPE_MAIN, 0);
    Order order;
    Step step{&order, 7};
    TavroTimer *timer = tavro_timer_new(tavro_session_get_mainloop(session_), ch, 0, 0, record_step, &step, nullptr);
    tavro_timer_start(timer);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(order.mu);
            return !order.seen.empty();
        },
        5000ms));
    EXPECT_EQ(order.thread, "worker_main_0");
    tavro_timer_stop(timer);
}

} // namespace
