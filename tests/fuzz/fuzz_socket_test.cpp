/* The harness waits against libFuzzer's time-out signal: a SIGALRM handler
 * installed as libFuzzer does (no SA_RESTART) interrupts the waiting thread
 * while it is blocked in poll(); the wait must go on until the peer's bytes
 * or hang-up, not take the interrupted call for a time-out. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "fuzz-socket.h"
#include "test-time.h"

namespace {

std::atomic<int> g_alarms{0};

class FuzzSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        struct sigaction sa = {};
        sa.sa_handler = [](int) { g_alarms++; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; /* as libFuzzer's -timeout handler: no SA_RESTART */
        ASSERT_EQ(::sigaction(SIGALRM, &sa, &old_), 0);
    }
    void TearDown() override
    {
        ::sigaction(SIGALRM, &old_, nullptr);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    /* Runs step on a thread, interrupts it with SIGALRM once it is blocked
     * in poll(), then lets the peer act; returns what step returned. */
    template <typename Step, typename Peer>
    bool interrupted(Step step, Peer peer)
    {
        std::atomic<pid_t> tid{0};
        bool result = false;
        std::thread waiter([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            result = step();
        });
        const int64_t bound = tavro::fuzz::deadline_after(tavro::test::failure_bound_ms(5000));
        while (!in_poll(tid) && tavro::fuzz::monotonic_ms() < bound)
            std::this_thread::yield();
        EXPECT_TRUE(in_poll(tid)) << "the waiter never blocked in poll()";
        const int before = g_alarms;
        ::pthread_kill(waiter.native_handle(), SIGALRM);
        while (g_alarms == before && tavro::fuzz::monotonic_ms() < bound)
            std::this_thread::yield();
        EXPECT_GT(g_alarms, before) << "the signal was never handled";
        peer();
        waiter.join();
        return result;
    }

    /* The kernel's view of the thread: the number of the system call it is
     * blocked in. */
    static bool in_poll(pid_t tid)
    {
        if (tid == 0)
            return false;
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long nr = -1;
        return (f >> nr) && (nr == SYS_poll || nr == SYS_ppoll);
    }

    int fds_[2] = {-1, -1};
    struct sigaction old_ = {};
};

TEST_F(FuzzSocket, WaitOutlastsTheTimeoutSignal)
{
    const int wait_ms = tavro::test::failure_bound_ms(20000);
    EXPECT_TRUE(interrupted([&] { return tavro::fuzz::wait_readable(fds_[0], tavro::fuzz::deadline_after(wait_ms)); },
                            [&] { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }));
}

TEST_F(FuzzSocket, DrainOutlastsTheTimeoutSignal)
{
    const int wait_ms = tavro::test::failure_bound_ms(20000);
    EXPECT_TRUE(interrupted(
        [&] { return tavro::fuzz::drain_until_hangup(fds_[0], tavro::fuzz::deadline_after(wait_ms)); },
        [&] { ::shutdown(fds_[1], SHUT_WR); }));
}

TEST_F(FuzzSocket, WaitEndsAtItsDeadline)
{
    EXPECT_FALSE(tavro::fuzz::wait_readable(fds_[0], tavro::fuzz::deadline_after(20)));
    EXPECT_FALSE(tavro::fuzz::drain_until_hangup(fds_[0], tavro::fuzz::deadline_after(20)));
}

} // namespace
