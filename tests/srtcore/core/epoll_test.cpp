/*
 * Drives one CEPoll instance through its whole cycle: create a container, subscribe sockets, push
 * state changes in with update_events, then read readiness back with wait, uwait or swait. Socket
 * ids are plain numbers with no socket behind them; only the system descriptor test opens
 * something real, a pipe. Most waits use a zero timeout, so they report the present state at once
 * or end in a timeout. Errors are compared as numbers, major times 1000 plus minor, so 5013 is
 * major 5, minor 13.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "epoll.h"
#include "udt_error.h"

using namespace srt::sync;

namespace {

// Gives the code of a thrown CUDTException, or 0 when nothing was thrown. An exception whose own
// code is 0 looks the same as success here, so such a case needs its own try block, as in
// SystemDescriptors.
template <class F>
int errorOf(F&& f)
{
    try {
        f();
    } catch (const CUDTException& e) {
        return e.errorCode();
    }
    return 0;
}

int mask(uint32_t m) { return int(m); }

class SrtEpoll : public ::testing::Test {
protected:
    CEPoll ep;
    // A mask of 0 still goes in as a valid pointer and means unsubscribe, while a null pointer
    // asks for the default events.
    int sub(int eid, SRTSOCKET u, uint32_t m)
    {
        const int v = mask(m);
        return ep.update_usock(eid, u, &v);
    }
    // The id set is passed by reference because update_events erases released ids from it. The
    // result counts the containers where a watched event changed, so 0 also covers a change nobody
    // watches.
    int set(SRTSOCKET u, std::set<int>& eids, uint32_t ev) { return ep.update_events(u, eids, int(ev), true); }
    int clear(SRTSOCKET u, std::set<int>& eids, uint32_t ev) { return ep.update_events(u, eids, int(ev), false); }
    // One zero-timeout wait; -1 when it timed out.
    int poll(int eid, std::set<SRTSOCKET>* rd, std::set<SRTSOCKET>* wr)
    {
        try {
            return ep.wait(eid, rd, wr, 0, nullptr, nullptr);
        } catch (const CUDTException& e) {
            // Other errors come back negated, so 5014 becomes -5014 and cannot pass for a count or
            // for the timeout's -1.
            return e.errorCode() == 6003 ? -1 : -e.errorCode();
        }
    }
    // Knows only ids made by the fixture's create(); for another id, operator[] would insert and
    // return a null pointer.
    CEPollEntry* entry(int eid)
    {
        // Entries are reached through create's out pointer only; keep ours.
        return entries[eid];
    }
    int create()
    {
        CEPollEntry* e = nullptr;
        const int id = ep.create(&e);
        entries[id] = e;
        return id;
    }
    std::map<int, CEPollEntry*> entries;
};

TEST_F(SrtEpoll, IdsAndFlags)
{
    EXPECT_EQ(create(), 1);
    EXPECT_EQ(create(), 2);
    // The counter holds the last id given out. After 2147483646 the next id is 0, so the largest
    // int is not issued.
    ep.setIdCounterForTests(2147483646);
    EXPECT_EQ(create(), 0);
}

TEST_F(SrtEpoll, IdWrapMeetsLiveIdOnce)
{
    const int a = create();
    // Winding the counter back makes the next candidate equal to the live id a, and create throws.
    // The counter has moved on by then, so the following call gets a + 1.
    ep.setIdCounterForTests(a - 1);
    EXPECT_EQ(errorOf([&] { ep.create(); }), 1000);
    EXPECT_EQ(create(), a + 1);
}

TEST_F(SrtEpoll, SetFlagsAndRelease)
{
    // setflags returns the flags as they were before the call: -1 only reads, a positive value is
    // added and 0 clears. Adding 1 and then 2 therefore makes the call with 0 return 3.
    const int eid = create();
    EXPECT_EQ(ep.setflags(eid, -1), 0);
    EXPECT_EQ(ep.setflags(eid, 1), 0);
    EXPECT_EQ(ep.setflags(eid, 2), 1);
    EXPECT_EQ(ep.setflags(eid, 0), 3);
    EXPECT_EQ(ep.setflags(eid, -1), 0);
    ASSERT_EQ(sub(eid, 5, SRT_EPOLL_IN), 0);
    EXPECT_EQ(ep.clear_usocks(eid), 0);
    EXPECT_TRUE(ep.empty(*entry(eid)));
    EXPECT_EQ(ep.release(eid), 0);
    // The id is checked before anything else: the same uwait on a live but empty container gives
    // 5014, not 5013.
    EXPECT_EQ(errorOf([&] { ep.setflags(eid, 1); }), 5013);
    EXPECT_EQ(errorOf([&] { sub(eid, 5, SRT_EPOLL_IN); }), 5013);
    EXPECT_EQ(errorOf([&] { ep.wait(eid, nullptr, nullptr, 0, nullptr, nullptr); }), 5013);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 0, 0); }), 5013);
    EXPECT_EQ(errorOf([&] { ep.release(eid); }), 5013);
}

TEST_F(SrtEpoll, SubscriptionRules)
{
    const int eid = create();
    CEPollEntry& d = *entry(eid);
    ASSERT_EQ(ep.update_usock(eid, 7, nullptr), 0);
    EXPECT_EQ(d.subscriptions().at(7).watched, uint32_t(SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR));
    EXPECT_EQ(d.subscriptions().at(7).edge, 0u);

    // Edge triggering without an event to apply it to is refused, and no half-made subscription
    // stays behind.
    EXPECT_EQ(errorOf([&] { sub(eid, 8, SRT_EPOLL_ET); }), 5003);
    EXPECT_EQ(d.subscriptions().count(8), 0u);
    EXPECT_EQ(sub(eid, 9, 0), 0); // not subscribed: nothing happens
    EXPECT_EQ(sub(eid, 7, 0), 0);
    EXPECT_EQ(d.subscriptions().count(7), 0u);

    // A new subscription replaces the old one, edge bits included, so repeating it without the ET
    // flag turns the socket back to level triggering.
    sub(eid, 10, SRT_EPOLL_IN | SRT_EPOLL_ET);
    EXPECT_EQ(d.subscriptions().at(10).edge, uint32_t(SRT_EPOLL_IN));
    sub(eid, 10, SRT_EPOLL_IN);
    EXPECT_EQ(d.subscriptions().at(10).edge, 0u);
    // The update event is edge triggered even when ET is not asked for, which the display marks
    // with a caret.
    sub(eid, 11, SRT_EPOLL_UPDATE);
    EXPECT_EQ(d.subscriptions().at(11).edge, uint32_t(SRT_EPOLL_UPDATE));
    EXPECT_EQ(d.displayWatch(), "@10:[R] @11:[^U] ");

    // Re-subscription trims the notice.
    std::set<int> eids{eid};
    sub(eid, 12, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    set(12, eids, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    sub(eid, 12, SRT_EPOLL_OUT);
    ASSERT_EQ(d.readyList().size(), 1u);
    EXPECT_EQ(d.readyList().front().events, uint32_t(SRT_EPOLL_OUT));
    // ERR shares no bit with the pending OUT notice, so the notice goes away, but the socket's
    // recorded state survives.
    sub(eid, 12, SRT_EPOLL_ERR);
    EXPECT_TRUE(d.readyList().empty());
    // ... and a state already holding IN raises a notice at once.
    sub(eid, 12, SRT_EPOLL_IN);
    ASSERT_EQ(d.readyList().size(), 1u);
    EXPECT_EQ(d.readyList().front().events, uint32_t(SRT_EPOLL_IN));
}

TEST_F(SrtEpoll, LevelAndEdge)
{
    const int eid = create();
    std::set<int> eids{eid};
    sub(eid, 1, SRT_EPOLL_IN);
    sub(eid, 2, SRT_EPOLL_IN | SRT_EPOLL_ET);
    set(1, eids, SRT_EPOLL_IN);
    set(2, eids, SRT_EPOLL_IN);
    std::set<SRTSOCKET> rd;
    EXPECT_EQ(poll(eid, &rd, nullptr), 2);
    EXPECT_EQ(rd, (std::set<SRTSOCKET>{1, 2}));
    EXPECT_EQ(poll(eid, &rd, nullptr), 1); // level stays, edge consumed
    EXPECT_EQ(rd, (std::set<SRTSOCKET>{1}));
    // The state bit for socket 2 is still set although its edge notice was consumed, so setting it
    // again is no transition. Only a clear followed by a set arms the edge again.
    EXPECT_EQ(set(2, eids, SRT_EPOLL_IN), 0); // no change: nothing new
    EXPECT_EQ(poll(eid, &rd, nullptr), 1);
    EXPECT_EQ(clear(2, eids, SRT_EPOLL_IN), 1);
    EXPECT_EQ(set(2, eids, SRT_EPOLL_IN), 1);
    EXPECT_EQ(poll(eid, &rd, nullptr), 2);
    EXPECT_EQ(clear(1, eids, SRT_EPOLL_IN), 1);
    EXPECT_EQ(poll(eid, &rd, nullptr), -1);
    // The set held 1 and 2 from the earlier poll, so an empty set proves that wait clears its
    // outputs even when it times out.
    EXPECT_TRUE(rd.empty());
}

TEST_F(SrtEpoll, UpdateEventsRules)
{
    const int eid = create();
    const int gone = create();
    std::set<int> eids{eid, gone};
    sub(eid, 3, SRT_EPOLL_IN);
    // An event bit that is not accepted is answered with -1 and not with an exception.
    EXPECT_EQ(ep.update_events(3, eids, 0x2, true), -1);
    ep.release(gone);
    // Setting OUT is not watched: state only; the released id leaves the set.
    EXPECT_EQ(set(3, eids, SRT_EPOLL_OUT), 0);
    EXPECT_EQ(eids, (std::set<int>{eid}));
    EXPECT_TRUE(entry(eid)->readyList().empty());
    EXPECT_EQ(clear(3, eids, SRT_EPOLL_IN), 0); // no change
    // OUT was recorded while nobody watched it, so widening the subscription raises the notice
    // without a new event.
    sub(eid, 3, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    ASSERT_EQ(entry(eid)->readyList().size(), 1u);
    EXPECT_EQ(entry(eid)->readyList().front().events, uint32_t(SRT_EPOLL_OUT));
}

TEST_F(SrtEpoll, WakeHookFollowsWatchedReadiness)
{
    const int eid = create();
    std::set<int> eids{eid};
    int wakes = 0;
    // The hook gets back the pointer registered with it, here the counter, which has to outlive
    // the registration.
    ASSERT_EQ(ep.setWakeHook(eid, [](void* n) { ++*static_cast<int*>(n); }, &wakes), 0);
    EXPECT_EQ(ep.setWakeHook(eid + 100, nullptr, nullptr), -1);
    sub(eid, 5, SRT_EPOLL_IN);
    EXPECT_EQ(wakes, 0) << "nothing was ready yet";
    set(5, eids, SRT_EPOLL_OUT);
    EXPECT_EQ(wakes, 0) << "OUT is not watched";
    set(5, eids, SRT_EPOLL_IN);
    EXPECT_EQ(wakes, 1);
    set(5, eids, SRT_EPOLL_IN);
    EXPECT_EQ(wakes, 1) << "no change, no wake";
    sub(eid, 5, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    EXPECT_EQ(wakes, 2) << "a subscription that finds readiness wakes too";
    clear(5, eids, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    EXPECT_EQ(wakes, 2);
    ASSERT_EQ(ep.setWakeHook(eid, nullptr, nullptr), 0);
    set(5, eids, SRT_EPOLL_IN);
    EXPECT_EQ(wakes, 2) << "removed hook";
    std::set<SRTSOCKET> rd;
    EXPECT_EQ(poll(eid, &rd, nullptr), 1) << "the hook changes no readiness";
}

TEST_F(SrtEpoll, BrokenConnectionReachesBothSets)
{
    const int eid = create();
    std::set<int> eids{eid};
    sub(eid, 4, SRT_EPOLL_IN);
    // Only IN is watched, yet with ERR set the socket lands in both sets and counts once for each.
    // uwait shows the full state, 1 + 4 + 8 = 13.
    EXPECT_EQ(set(4, eids, SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR), 1);
    std::set<SRTSOCKET> rd, wr;
    EXPECT_EQ(poll(eid, &rd, &wr), 2);
    EXPECT_EQ(rd.count(4), 1u);
    EXPECT_EQ(wr.count(4), 1u);
    SRT_EPOLL_EVENT evs[4];
    EXPECT_EQ(ep.uwait(eid, evs, 4, 0), 1);
    EXPECT_EQ(evs[0].fd, 4);
    EXPECT_EQ(evs[0].events, 13);
}

TEST_F(SrtEpoll, WaitErrorsAndTimeouts)
{
    const int eid = create();
    // An endless wait with no output set at all is refused as a bad parameter.
    EXPECT_EQ(errorOf([&] { ep.wait(eid, nullptr, nullptr, -1, nullptr, nullptr); }), 5003);
    std::set<SRTSOCKET> rd, wr;
    EXPECT_EQ(errorOf([&] { ep.wait(eid, &rd, &wr, 0, nullptr, nullptr); }), 5014);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 0, 0); }), 5014);

    // With this flag an empty container may be waited on, so the wait runs its full 30 ms. The
    // upper bound is loose to allow for a busy machine.
    ep.setflags(eid, SRT_EPOLL_ENABLE_EMPTY);
    const TimePoint start = SteadyClock::now();
    EXPECT_EQ(errorOf([&] { ep.wait(eid, &rd, &wr, 30, nullptr, nullptr); }), 6003);
    const int64_t ms = countMilliseconds(SteadyClock::now() - start);
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 500);
    // uwait reports a timeout as 0 where wait throws 6003.
    EXPECT_EQ(ep.uwait(eid, nullptr, 0, 0), 0);

    sub(eid, 1, SRT_EPOLL_IN);
    EXPECT_EQ(errorOf([&] { ep.wait(eid, &rd, &wr, 0, nullptr, nullptr); }), 6003);
    // With the output check on, a missing write set or event array is an error, even though the
    // same calls passed before.
    ep.setflags(eid, SRT_EPOLL_ENABLE_OUTPUTCHECK);
    EXPECT_EQ(errorOf([&] { ep.wait(eid, &rd, nullptr, 0, nullptr, nullptr); }), 5003);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 0, 0); }), 5003);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, -1, 0); }), 5003);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 2, 0); }), 5003);
}

TEST_F(SrtEpoll, WaitIsWokenByReadiness)
{
    const int eid = create();
    std::set<int> eids{eid};
    sub(eid, 1, SRT_EPOLL_IN);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set(1, eids, SRT_EPOLL_IN);
        // The state is set before the event is triggered, so a waiter that wakes up finds the
        // readiness already there.
        triggerGlobalEvent();
    });
    std::set<SRTSOCKET> rd;
    EXPECT_EQ(ep.wait(eid, &rd, nullptr, 2000, nullptr, nullptr), 1);
    setter.join();
}

TEST_F(SrtEpoll, CountsAndCapacity)
{
    const int eid = create();
    std::set<int> eids{eid};
    sub(eid, 1, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    set(1, eids, SRT_EPOLL_IN | SRT_EPOLL_OUT);
    std::set<SRTSOCKET> rd, wr;
    EXPECT_EQ(poll(eid, &rd, &wr), 2);

    sub(eid, 2, SRT_EPOLL_IN | SRT_EPOLL_ET);
    sub(eid, 3, SRT_EPOLL_IN | SRT_EPOLL_ET);
    set(2, eids, SRT_EPOLL_IN);
    set(3, eids, SRT_EPOLL_IN);
    SRT_EPOLL_EVENT evs[2];
    // The result counts all ready sockets, 3, although the array takes only 2. Edge notices are
    // consumed only for the sockets delivered.
    EXPECT_EQ(ep.uwait(eid, evs, 2, 0), 3);
    EXPECT_EQ(evs[0].fd, 1);
    EXPECT_EQ(evs[1].fd, 2);
    // 2 was consumed (edge), 3 stayed untouched.
    EXPECT_EQ(ep.uwait(eid, evs, 2, 0), 2);
    EXPECT_EQ(evs[0].fd, 1);
    EXPECT_EQ(evs[1].fd, 3);
    // A null array of size 0 only counts; socket 1 is left, as 3 was consumed by the call before.
    EXPECT_EQ(ep.uwait(eid, nullptr, 0, 0), 1);
}

TEST_F(SrtEpoll, Swait)
{
    CEPollEntry* d = nullptr;
    const int eid = ep.create(&d);
    std::map<SRTSOCKET, int> st;
    // With the last argument false, an empty container gives -1 and a timeout 0; with true the
    // same cases throw 5014 and 6003.
    EXPECT_EQ(ep.swait(*d, st, -1, false), -1);
    EXPECT_EQ(errorOf([&] { ep.swait(*d, st, -1, true); }), 5014);
    sub(eid, 6, SRT_EPOLL_IN);
    EXPECT_EQ(ep.swait(*d, st, 0, false), 0);
    EXPECT_EQ(errorOf([&] { ep.swait(*d, st, 20, true); }), 6003);
    std::set<int> eids{eid};
    set(6, eids, SRT_EPOLL_IN);
    EXPECT_EQ(ep.swait(*d, st, 0, true), 1);
    EXPECT_EQ(st[6], int(SRT_EPOLL_IN));
    EXPECT_EQ(displayEpollResults(st), "@6:[R] ");

    // Bits that match no pending notice leave the subscription alone. A match removes the whole
    // subscription, not just the notice.
    ep.clear_ready_usocks(*d, 0x20);
    EXPECT_EQ(d->subscriptions().count(6), 1u);
    ep.clear_ready_usocks(*d, SRT_EPOLL_IN);
    EXPECT_EQ(d->subscriptions().count(6), 0u);
    EXPECT_TRUE(d->readyList().empty());
}

TEST_F(SrtEpoll, SystemDescriptors)
{
    const int eid = create();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end of an empty pipe is writable at once, so the wait below needs no second
    // thread.
    ASSERT_EQ(ep.add_ssock(eid, fds[1], nullptr), 0);
    try {
        ep.add_ssock(eid, fds[1], nullptr);
        FAIL();
    } catch (const CUDTException& e) {
        EXPECT_EQ(e.errorCode(), 0);
        EXPECT_EQ(e.sysErrorCode(), EEXIST);
    }
    EXPECT_EQ(entry(eid)->systemFds().size(), 1u);
    EXPECT_THROW(ep.remove_ssock(eid, fds[0]), CUDTException);

    std::set<int> lrd, lwr;
    // A system descriptor is enough to make the container non-empty for wait, while uwait counts
    // SRT subscriptions only.
    EXPECT_EQ(ep.wait(eid, nullptr, nullptr, 0, &lrd, &lwr), 1);
    EXPECT_EQ(lwr.count(fds[1]), 1u);
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 0, 0); }), 5014); // no SRT subscription
    sub(eid, 1, SRT_EPOLL_IN);
    // Now there is a subscription, but uwait cannot report system descriptors and refuses a
    // container that holds one.
    EXPECT_EQ(errorOf([&] { ep.uwait(eid, nullptr, 0, 0); }), 5003);

    EXPECT_EQ(ep.remove_ssock(eid, fds[1]), 0);
    EXPECT_TRUE(entry(eid)->systemFds().empty());
    close(fds[0]);
    close(fds[1]);
}

} // namespace
