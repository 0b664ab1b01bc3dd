/* Worker queue order, tasks, ping time, channel-bound timers and the join
 * of a stopped worker. */
#include <dirent.h>
#include <pthread.h>

#include <fstream>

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

/* The names of this process's threads. */
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

size_t threads_named(const std::string &name)
{
    size_t n = 0;
    for (const auto &t : thread_names())
        n += t == name;
    return n;
}

/* Set by the thread-exit destructor of the thread that ran mark_thread_exit. */
void set_exit_flag(gpointer flag)
{
    static_cast<std::atomic<bool> *>(flag)->store(true);
}
GPrivate exit_mark = G_PRIVATE_INIT(set_exit_flag);

gboolean mark_thread_exit(gpointer flag)
{
    g_private_set(&exit_mark, flag);
    return FALSE;
}

struct Finalized {
    std::atomic<bool> *worker_ended;
    std::atomic<bool> gone{false};
    std::atomic<bool> worker_ended_before{false};
};

void on_channel_gone(gpointer data, GObject *)
{
    auto *f = static_cast<Finalized *>(data);
    f->worker_ended_before = f->worker_ended->load();
    f->gone = true;
}

/* Closing a channel queues the close message and the worker is joined before
 * the worker's reference of the channel goes: by the time the channel is
 * disposed the worker thread has run its exit destructors and is gone. */
TEST_F(WorkerTest, ClosedChannelsWorkerIsJoinedBeforeTheChannelGoes)
{
    size_t threads_before = thread_names().size();
    TavroChannel *ch = unconnected(TAVRO_CHANNEL_TYPE_PORT, 5);
    EXPECT_EQ(thread_names().size(), threads_before + 1);
    /* The new thread names itself once it runs. */
    EXPECT_TRUE(wait_until([&] { return threads_named("worker_port_5") == 1; }, 5000ms));

    std::atomic<bool> worker_ended{false};
    tavro_channel_exec(ch, mark_thread_exit, &worker_ended);
    Finalized finalized{&worker_ended};
    g_object_weak_ref(G_OBJECT(ch), on_channel_gone, &finalized);
    channels_.pop_back();
    on_loop([&] { tavro_channel_close(ch); });
    g_object_unref(ch); /* the creating reference; the worker's is the last */

    ASSERT_TRUE(wait_until([&] { return finalized.gone.load(); }, 5000ms));
    EXPECT_TRUE(finalized.worker_ended_before.load());
    /* The kernel lets go of a joined thread's entry right after the join. */
    EXPECT_TRUE(wait_until([&] { return threads_named("worker_port_5") == 0; }, 1000ms));
    EXPECT_EQ(thread_names().size(), threads_before);
    EXPECT_TRUE(LogCapture::contains("get channel close signal"));
}

} // namespace
