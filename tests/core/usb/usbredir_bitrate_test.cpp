/* The usbredir channel's camera bitrate strategy on a fake clock: frames
 * go out at 30 a second while the transport's backlog follows a script,
 * and the targets the strategy sets are recorded. */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tavro-usbredir-bitrate.h"

namespace {

constexpr int64_t kFrameUs = 33333;
constexpr int64_t kStartUs = 10000000; /* the monotonic clock is well past 0 */

/* Sends frames for the given time with backlog(t) (t in microseconds from
 * the start); returns the targets set, in order. */
std::vector<int> run(UsbredirBitrateController &c, int64_t from_us, int64_t to_us,
                     const std::function<int64_t(int64_t)> &backlog)
{
    std::vector<int> set;
    for (int64_t t = from_us; t < to_us; t += kFrameUs) {
        if (int next = c.frame_sent(backlog(t), kStartUs + t, c.target())) {
            set.push_back(next);
        }
    }
    return set;
}

TEST(UsbredirBitrate, StepsOfTheStrategy)
{
    struct Case {
        const char *name;
        int64_t quiet_backlog; /* the backlog around the one jump */
        int64_t jump;          /* one frame's backlog at 0.5 s */
        std::vector<int> targets;
    };
    const Case cases[] = {
        /* 60 % of 4000000 is 2400000, raised to the lower bound at once;
         * then 8 % a second up to the upper bound, where it stays. */
        {"jump after none, then none", 0, 8000, {3000000, 3240000, 3499200, 3779136, 4000000}},
        {"4000 bytes count as none", 4000, 8000, {3000000, 3240000, 3499200, 3779136, 4000000}},
        {"a jump to 5000 is none", 0, 5000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UsbredirBitrateController s;
        const std::vector<int> set = run(s, 0, 8000000, [&](int64_t t) {
            return t >= 500000 && t < 500000 + kFrameUs ? c.jump : c.quiet_backlog;
        });
        EXPECT_EQ(set, c.targets);
        EXPECT_EQ(s.target(), 4000000);
    }
}

/* The cut comes at the first sample that sees the backlog, without waiting
 * for the once-a-second step. */
TEST(UsbredirBitrate, SuddenBacklogCutsAtOnce)
{
    UsbredirBitrateController s;
    EXPECT_TRUE(run(s, 0, 300000, [](int64_t) { return 0; }).empty()); /* at the upper bound already */
    EXPECT_EQ(s.frame_sent(8000, kStartUs + 400000, s.target()), 3000000);
    EXPECT_EQ(s.last_backlog(), 8000);
}

/* A backlog that keeps growing cuts every second and stops at the lower
 * bound; once it drains, the target climbs back. */
TEST(UsbredirBitrate, GrowingBacklogHoldsTheLowerBoundUntilItDrains)
{
    UsbredirBitrateController s;
    std::vector<int> set = run(s, 0, 3000000, [](int64_t t) { return 6000 + t / 1000 * 20; });
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.front(), 3000000);
    EXPECT_EQ(s.target(), 3000000);
    set = run(s, 3000000, 9000000, [](int64_t) { return 0; });
    EXPECT_EQ(s.target(), 4000000);
}

} // namespace
