/*
 * Runs PidfdGuard on real child processes: open() takes a pid and fills in a handle, and kill()
 * later acts on the entry that carries it. The tests close the handles they get and reap their
 * children.
 */
#include "process-guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child never returns into the test code. The caller has to kill and reap it.
pid_t spawn_sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30); /* never outlive the test */
        for (;;)
            pause();
    }
    return pid;
}

TEST(PidfdGuard, KillsTheRegisteredProcess)
{
    PidfdGuard guard;
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    watch_entry entry = {child, 0, 0, -1};
    ASSERT_TRUE(guard.open(child, &entry.pidfd));
    ASSERT_GE(entry.pidfd, 0);
    guard.kill(entry);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    close(entry.pidfd);
}

TEST(PidfdGuard, ProcessThatExitedIsNeverSignalledAgain)
{
    PidfdGuard guard;
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Until waitpid reaps it, the child keeps its pid even after exiting, so open() must come
    // before the reaping to get the right process.
    watch_entry entry = {child, 0, 0, -1};
    ASSERT_TRUE(guard.open(child, &entry.pidfd));
    waitpid(child, nullptr, 0);
    /* The pid is free now and may belong to another process; the kill goes
     * to the handle of the exited one and reaches nobody. */
    guard.kill(entry);
    if (entry.pidfd >= 0)
        close(entry.pidfd);

    int handle = 0;
    EXPECT_TRUE(guard.open(child, &handle)); /* registered, never signalled */
    EXPECT_EQ(handle, -1);
}

TEST(PidfdGuard, RefusesProcessOfAnotherUser)
{
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    PidfdGuard other(getuid() + 1);
    int handle = 0;
    EXPECT_FALSE(other.open(child, &handle));
    EXPECT_EQ(handle, -1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(PidfdGuard, PidsBelowOneGetNoHandle)
{
    PidfdGuard guard;
    // To kill(2), 0 means the caller's own process group and negative numbers mean groups or every
    // process, so such pids must never get a handle. The 0 set before each call shows that open()
    // writes the -1.
    for (gint32 pid : {0, -1, -42}) {
        int handle = 0;
        EXPECT_TRUE(guard.open(pid, &handle)) << pid;
        EXPECT_EQ(handle, -1) << pid;
    }
}

} // namespace
