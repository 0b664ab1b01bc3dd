/*
 * Tests the timing and threading primitives: durations and formatted times, condition waits,
 * locks, an interruptible timer, thread start with a name, random integers and the global event.
 * The timer and global-event tests share an atomic flag with a second thread and repeat the
 * wake-up until the flag is set, since one signal could come before the other thread waits. Both
 * loops are bounded, and join() follows before the locals captured by reference go away.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <set>
#include <thread>

#include "sync.h"
#include "tsbpd_time.h"
#include "udt_error.h"

using namespace srt::sync;

namespace {

TEST(SrtSync, ConversionsAndFormatTime)
{
    EXPECT_EQ(countMilliseconds(fromMicroseconds(1999)), 1);
    EXPECT_EQ(countSeconds(fromMilliseconds(2500)), 2);
    EXPECT_EQ(countMicroseconds(fromSeconds(3)), 3000000);
    EXPECT_EQ(formatTime(TimePoint()), "00:00:00.000000 [STDY]");
    // 3661 s is 1 h, 1 min and 1 s. The fields are not zero-padded, so 5 us prints as ".5"; the
    // zero time above has a padded form of its own.
    EXPECT_EQ(formatTime(TimePoint(3661LL * 1000000 + 5)), "1:1:1.5 [STDY]");
    // The extra 86400 s leave no trace: whole days are dropped from the text.
    EXPECT_EQ(formatTime(TimePoint((86400LL + 3661) * 1000000 + 7)), "1:1:1.7 [STDY]");
    const std::string sys = formatTimeSys(SteadyClock::now());
    EXPECT_NE(sys.find(" [SYST]"), std::string::npos);
}

TEST(SrtSync, ConditionWaitsInThePastReturnAtOnce)
{
    Mutex m;
    Condition c;
    c.init();
    {
        UniqueLock lk(m);
        const TimePoint before = SteadyClock::now();
        EXPECT_FALSE(c.waitUntil(lk, before - fromMilliseconds(5)));
        EXPECT_FALSE(c.waitFor(lk, Duration(0)));
        // 50 ms leaves room for scheduling delays while still catching a wait that really blocks.
        EXPECT_LT(countMilliseconds(SteadyClock::now() - before), 50);
    }
    c.destroy();
}

TEST(SrtSync, UniqueLockDoubleUnlockThrows)
{
    Mutex m;
    UniqueLock lk(m);
    lk.unlock();
    try {
        lk.unlock();
        FAIL() << "second unlock must throw";
    } catch (const CUDTException& e) {
        EXPECT_EQ(e.errorCode(), 3001);
    }
    // The failed unlock leaves the object usable. Once it holds the mutex again, another lock()
    // throws instead of blocking on itself.
    lk.lock();
    EXPECT_THROW(lk.lock(), CUDTException);
}

TEST(SrtSync, TimerInterruptEndsLongSleep)
{
    Timer timer;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        timer.sleepUntil(SteadyClock::now() + fromSeconds(3600));
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i) {
        timer.interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    EXPECT_TRUE(done);
}

void* nameProbe(void* arg)
{
    char* out = static_cast<char*>(arg);
    // The kernel writes up to 16 bytes, terminator included, so the caller's buffer must be at
    // least that long. The name read is that of the thread running this function.
    prctl(PR_GET_NAME, out, 0, 0, 0);
    return nullptr;
}

TEST(SrtSync, StartThreadNamesNewThreadOnly)
{
    char mine[32] = {0};
    prctl(PR_GET_NAME, mine, 0, 0, 0);
    char seen[32] = {0};
    Thread th;
    // Linux keeps 15 characters of a thread name, so this one of 19 is cut after the O.
    ASSERT_TRUE(StartThread(th, nameProbe, seen, "ABCDEFGHIJKLMNOPQRS"));
    ASSERT_TRUE(th.joinable());
    th.join();
    EXPECT_FALSE(th.joinable());
    EXPECT_STREQ(seen, "ABCDEFGHIJKLMNO");
    char after[32] = {0};
    prctl(PR_GET_NAME, after, 0, 0, 0);
    EXPECT_STREQ(after, mine);
}

TEST(SrtSync, RandomIntBounds)
{
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(randomInt(5, 5), 5);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int v = randomInt(0, 1);
        EXPECT_TRUE(v == 0 || v == 1);
        seen.insert(v);
    }
    // With even draws, the chance that 200 of them miss one of the two values is about 2^-199.
    EXPECT_EQ(seen.size(), 2u);
    for (int i = 0; i < 200; ++i) {
        const int v = randomInt(120, 256);
        EXPECT_GE(v, 120);
        EXPECT_LE(v, 256);
    }
}

TEST(SrtSync, GlobalEventWakesWaiter)
{
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        for (int i = 0; i < 100 && !woke; ++i)
            woke = waitForGlobalEvent();
    });
    for (int i = 0; i < 100 && !woke; ++i) {
        triggerGlobalEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_TRUE(woke);
}

} // namespace
