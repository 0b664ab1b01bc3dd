// srt_epoll_wait on the socket manager's event poll: the started check, the
// copy-out rules of its four outputs and its time-out.
#include <gtest/gtest.h>

#include <set>

#include "api.h"
#include "srt.h"

namespace {

class SrtEpollWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start from a manager that is not started, whatever ran before.
        while (CUDTUnited::instance().isStarted())
            srt_cleanup();
    }
    void TearDown() override
    {
        if (eid >= 0)
            srt_epoll_release(eid);
        while (CUDTUnited::instance().isStarted())
            srt_cleanup();
    }

    // Subscribes ids to the epoll id for IN and OUT and raises the given
    // readiness, as a connection's state change would.
    void ready(std::initializer_list<SRTSOCKET> ids, int events)
    {
        CEPoll& ep = CUDTUnited::instance().epoll();
        const int watch = SRT_EPOLL_IN | SRT_EPOLL_OUT;
        for (SRTSOCKET u : ids) {
            ep.update_usock(eid, u, &watch);
            std::set<int> eids{eid};
            ep.update_events(u, eids, events, true);
        }
    }

    int eid = -1;
};

TEST_F(SrtEpollWait, RefusedUntilStartedAndAfterCleanup)
{
    eid = srt_epoll_create();
    ASSERT_GE(eid, 0);
    ready({7}, SRT_EPOLL_IN);
    SRTSOCKET rd[4] = {-5, -5, -5, -5};
    int rn = 4;
    EXPECT_EQ(srt_epoll_wait(eid, rd, &rn, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
    EXPECT_EQ(rn, 4);
    EXPECT_EQ(rd[0], -5);

    ASSERT_EQ(srt_startup(), 0);
    EXPECT_EQ(srt_epoll_wait(eid, rd, &rn, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(rn, 1);
    EXPECT_EQ(rd[0], 7);

    srt_cleanup();
    rn = 4;
    EXPECT_EQ(srt_epoll_wait(eid, rd, &rn, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5003);
}

TEST_F(SrtEpollWait, CopiesReadyIdsInOrderWithinEachCount)
{
    ASSERT_EQ(srt_startup(), 0);
    eid = srt_epoll_create();
    ASSERT_GE(eid, 0);
    ready({40, 9, 23}, SRT_EPOLL_IN);
    ready({23}, SRT_EPOLL_OUT);

    // Room for 1024 read ids, a null write array: 3 read ids in ascending
    // order, the write count untouched; 4 entries (23 counts twice).
    std::vector<SRTSOCKET> rd(1024, -1);
    int rn = 1024, wn = 77;
    EXPECT_EQ(srt_epoll_wait(eid, rd.data(), &rn, nullptr, &wn, 0, nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(rn, 3);
    EXPECT_EQ((std::vector<SRTSOCKET>(rd.begin(), rd.begin() + 4)), (std::vector<SRTSOCKET>{9, 23, 40, -1}));
    EXPECT_EQ(wn, 77);

    // Both sets wanted, the read count smaller than what is ready.
    SRTSOCKET r2[2] = {-1, -1}, w2[4] = {-1, -1, -1, -1};
    int rn2 = 2, wn2 = 4;
    EXPECT_EQ(srt_epoll_wait(eid, r2, &rn2, w2, &wn2, 0, nullptr, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(rn2, 2);
    EXPECT_EQ(r2[0], 9);
    EXPECT_EQ(r2[1], 23);
    EXPECT_EQ(wn2, 1);
    EXPECT_EQ(w2[0], 23);
}

TEST_F(SrtEpollWait, NothingReadyTimesOut)
{
    ASSERT_EQ(srt_startup(), 0);
    eid = srt_epoll_create();
    ASSERT_GE(eid, 0);
    ready({5}, 0);
    SRTSOCKET rd[1] = {-1};
    int rn = 1;
    EXPECT_EQ(srt_epoll_wait(eid, rd, &rn, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 6003);
    EXPECT_EQ(rn, 1);
    // A short time-out waits, then fails the same way.
    EXPECT_EQ(srt_epoll_wait(eid, rd, &rn, nullptr, nullptr, 30, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 6003);
}

} // namespace
