/*
 * Tests the watch table's timing with a clock that moves only when a test moves it, so nothing
 * sleeps. insert() and heartbeat() stamp an entry with the current time, and sweep() drops the
 * entries whose age exceeds their timeout and passes their kills to the guard.
 */
#include "fake_guard.h"
#include "watch-table.h"

#include <gtest/gtest.h>

namespace {

// Members are built in this order, so guard and clock exist before the table that uses them, and
// go after it.
struct WatchTableTest : testing::Test {
    FakeGuard guard;
    FakeClock clock;
    WatchTable table{guard, clock.fn()};
};

TEST_F(WatchTableTest, KillsOnlyStrictlyAfterTheTimeout)
{
    ASSERT_TRUE(table.insert(42, 1000));
    // The age is now exactly 1000, equal to the timeout, and the entry stays; one more makes it
    // 1001 and it goes.
    clock.now += 1000;
    table.sweep();
    EXPECT_TRUE(guard.killed.empty());
    EXPECT_EQ(table.size(), 1u);

    clock.now += 1;
    table.sweep();
    EXPECT_EQ(guard.killed, std::vector<gint32>{42});
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.heartbeat(42));
}

TEST_F(WatchTableTest, FullTableRefusesNewPidsButStillReplaces)
{
    for (guint pid = 1; pid <= WatchTable::max_entries; pid++)
        ASSERT_TRUE(table.insert(static_cast<gint32>(pid), 1000));
    EXPECT_FALSE(table.insert(static_cast<gint32>(WatchTable::max_entries) + 1, 1000));
    EXPECT_TRUE(table.insert(1, 5000));
    EXPECT_EQ(table.lookup(1)->timeout, 5000);
    EXPECT_EQ(table.size(), WatchTable::max_entries);
}

TEST_F(WatchTableTest, HeartbeatMovesLastSeen)
{
    table.insert(7, 500);
    // The ten steps add up to 4000, far beyond the timeout of 500, but no gap between heartbeats
    // exceeds 400.
    for (int i = 0; i < 10; i++) {
        clock.now += 400;
        ASSERT_TRUE(table.heartbeat(7));
        table.sweep();
    }
    EXPECT_TRUE(guard.killed.empty());
    EXPECT_EQ(table.lookup(7)->tv_mil, clock.now);
}

TEST_F(WatchTableTest, SecondRegistrationReplacesTheFirst)
{
    table.insert(9, 100);
    clock.now += 50;
    table.insert(9, 5000);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.lookup(9)->timeout, 5000);
    EXPECT_EQ(table.lookup(9)->tv_mil, clock.now);
    // Had the first timeout of 100 survived, an age of 1000 would kill; against 5000 it does not.
    clock.now += 1000;
    table.sweep();
    EXPECT_TRUE(guard.killed.empty());
}

TEST_F(WatchTableTest, PidsBelowOneExpireWithoutASignal)
{
    table.insert(0, 10);
    table.insert(-5, 10);
    table.insert(3, 10000);
    // FakeGuard would record any kill, so the table itself must hold it back for 0 and -5.
    clock.now += 11;
    table.sweep();
    EXPECT_TRUE(guard.killed.empty());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NE(table.lookup(3), nullptr);
}

TEST_F(WatchTableTest, RefusedProcessIsNotRegistered)
{
    guard.refused.insert(11);
    EXPECT_FALSE(table.insert(11, 10));
    EXPECT_EQ(table.size(), 0u);
}

} // namespace
