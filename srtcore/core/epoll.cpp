/*
 * Keeps a registry of poll ids, each with its socket subscriptions, a list of ready notices and a
 * system epoll descriptor. Readiness enters through update_events, which records it per
 * subscription and queues a notice if the event is watched; wait, uwait and swait walk those
 * notices and drop the edge-triggered ones once reported. One registry lock guards all of this.
 * The waits release it before they sleep and scan afresh after waking, since the id or its
 * subscriptions may have changed meanwhile. An id comes from create and is usable until release,
 * which also ends the life of pointers to its entry.
 */
#include "epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "logging.h"
#include "udt_error.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {

const struct {
    uint32_t flag;
    char letter;
} kFlagLetters[] = {{SRT_EPOLL_IN, 'R'}, {SRT_EPOLL_OUT, 'W'}, {SRT_EPOLL_ERR, 'E'}, {SRT_EPOLL_UPDATE, 'U'}};

// A negative timeout never expires, and zero expires at the first check. The clock is compared in
// microseconds, so 250 ms becomes 250000.
bool timedOut(const TimePoint& start, int64_t msTimeOut)
{
    return msTimeOut >= 0 && countMicroseconds(SteadyClock::now() - start) >= msTimeOut * 1000;
}

} // namespace

// Letters come out in table order and bits without a letter are skipped: a mask of 0x9 gives
// "[R][E]".
std::string printEpollFlags(uint32_t mask)
{
    std::string out;
    for (const auto& f : kFlagLetters)
        if (mask & f.flag) {
            out += '[';
            out += f.letter;
            out += ']';
        }
    return out;
}

std::string displayEpollResults(const std::map<SRTSOCKET, int>& st)
{
    std::ostringstream out;
    for (const auto& [fd, ev] : st)
        out << "@" << fd << ":" << printEpollFlags(uint32_t(ev)) << " ";
    return out.str();
}

// Marks edge-triggered events with a caret: watched 0x5 with edge 0x4 prints "[R][^W]".
std::string CEPollEntry::displayWatch() const
{
    std::ostringstream out;
    for (const auto& [fd, sub] : m_mapSubs) {
        out << "@" << fd << ":";
        for (const auto& f : kFlagLetters)
            if (sub.watched & f.flag)
                out << "[" << ((sub.edge & f.flag) ? "^" : "") << f.letter << "]";
        out << " ";
    }
    return out.str();
}

// Keeps at most one notice per subscription: further events are merged into the queued one, which
// keeps its place in the list. Callers hold the registry lock.
void CEPollEntry::addNotice(SRTSOCKET fd, Subscription& sub, uint32_t events)
{
    if (!sub.hasNotice) {
        // The notice and the subscription point at each other. This works because list and map
        // nodes do not move when others are added or erased, so each link holds until its own node
        // goes.
        sub.notice = m_ready.insert(m_ready.end(), ReadyNotice{fd, events, &sub});
        sub.hasNotice = true;
    } else {
        sub.notice->events |= events;
    }
    // Runs for merged events too, even if the notice was already queued, so a hook must tolerate
    // repeated calls.
    if (m_fnWake)
        m_fnWake(m_pWakeOpaque);
}

void CEPollEntry::removeNotice(Subscription& sub)
{
    if (sub.hasNotice) {
        m_ready.erase(sub.notice);
        // The iterator is dead after the erase, and this flag is what keeps it from being used
        // again.
        sub.hasNotice = false;
    }
}

// Clears the edge-triggered bits that were just reported and keeps level-triggered ones for the
// next wait. With events 0x5, watched 0x5 and edge 0x1, the notice stays with 0x4; with edge 0x5
// it is removed.
bool CEPollEntry::applyEdge(NoticeList::iterator it)
{
    Subscription& sub = *it->parent;
    it->events &= ~(sub.watched & sub.edge);
    if (it->events == 0) {
        // Erases the node that the argument points to, so a caller walking the list must fetch the
        // next position beforehand.
        removeNotice(sub);
        return true;
    }
    return false;
}

void CEPollEntry::removeSubscription(SRTSOCKET fd)
{
    auto it = m_mapSubs.find(fd);
    if (it == m_mapSubs.end())
        return;
    // The notice has to go first, because its parent pointer leads into the map node erased next.
    removeNotice(it->second);
    m_mapSubs.erase(it);
}

CEPoll::CEPoll() = default;

// Entries do not close their system descriptor themselves, so it is closed here for ids that were
// not released.
CEPoll::~CEPoll()
{
    for (auto& [id, entry] : m_mPolls)
        ::close(entry.m_iLocalID);
}

// The caller must hold the registry lock, and the reference is good only until the id is released.
// An unknown id throws.
CEPollEntry& CEPoll::lookup(int eid)
{
    auto it = m_mPolls.find(eid);
    if (it == m_mPolls.end())
        throw CUDTException(MJ_NOTSUP, MN_EIDINVAL, -1);
    return it->second;
}

int CEPoll::create(CEPollEntry** pout)
{
    ScopedLock lock(m_EPollLock);
    // The first id is 1. The counter wraps before the largest int32 value: after 0x7FFFFFFE the
    // next id is 0.
    int32_t id = m_iIDSeed + 1;
    if (id == 0x7FFFFFFF)
        id = 0;
    m_iIDSeed = id;
    // After a wrap the id may still be in use, and then the call fails instead of searching on.
    // The counter has already advanced, so the next call tries the following id.
    if (m_mPolls.count(id))
        throw CUDTException(MJ_SETUP, MN_NONE, -1);
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw CUDTException(MJ_SETUP, MN_NONE, errno);
    auto [it, inserted] = m_mPolls.emplace(id, CEPollEntry(id, fd));
    (void)inserted;
    // Points into the map node, which stays put while other ids come and go, until this id is
    // released.
    if (pout)
        *pout = &it->second;
    return id;
}

int CEPoll::clear_usocks(int eid)
{
    ScopedLock lock(m_EPollLock);
    CEPollEntry& d = lookup(eid);
    // Both containers must be emptied together, as each holds links into the other. System
    // descriptors stay registered.
    d.m_ready.clear();
    d.m_mapSubs.clear();
    return 0;
}

int CEPoll::update_usock(int eid, SRTSOCKET u, const int* events)
{
    ScopedLock lock(m_EPollLock);
    CEPollEntry& d = lookup(eid);

    // Null means level-triggered read, write and error. Without the ET flag events are
    // level-triggered, except UPDATE, which is edge-triggered in either mode: 0x11 gives watched
    // 0x11 and edge 0x10. With the ET flag, each requested event is edge-triggered.
    uint32_t watched, edge;
    if (!events) {
        watched = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        edge = 0;
    } else if (!(uint32_t(*events) & SRT_EPOLL_ET)) {
        watched = uint32_t(*events);
        edge = watched & SRT_EPOLL_UPDATE;
    } else {
        watched = uint32_t(*events) & ~uint32_t(SRT_EPOLL_ET);
        // ET with no event is an error, whereas a plain zero mask is a request to unsubscribe.
        if (watched == 0) {
            LOGC(ealog.Error, "srt_epoll_update_usock: Specified only SRT_EPOLL_ET flag, but no event flag. Error.");
            throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);
        }
        edge = watched;
    }

    // Unsubscribing a socket that was not subscribed does nothing and still returns 0.
    if (watched == 0) {
        d.removeSubscription(u);
        LOGC(ealog.Debug, "srt_epoll_update_usock: REMOVED E" << eid << " socket @" << u);
        return 0;
    }

    // An existing record is kept, so its known state and queued notice survive the update.
    auto [it, inserted] = d.m_mapSubs.try_emplace(u);
    CEPollEntry::Subscription& sub = it->second;
    if (inserted) {
        sub.watched = watched;
        sub.edge = edge;
        LOGC(ealog.Debug, "srt_epoll_update_usock: ADDED E" << eid << " for @" << u << " " << printEpollFlags(watched));
    } else {
        const uint32_t removed = sub.watched & ~watched;
        const uint32_t added = watched & ~sub.watched;
        // Events no longer watched must leave the queued notice, or the next wait would still
        // report them. Going from 0x5 to 0x1 with 0x4 queued empties the notice, so it is removed.
        if (removed && sub.hasNotice) {
            sub.notice->events &= watched;
            if (sub.notice->events == 0)
                d.removeNotice(sub);
        }
        sub.watched = watched;
        sub.edge = edge;
        LOGC(ealog.Debug, "srt_epoll_update_usock: UPDATED E" << eid << " for @" << u << " +" << printEpollFlags(added));
    }
    // Reports at once what is already known to be ready, because update_events stays silent while
    // the state does not change. With state 0x4, widening the watch from 0x1 to 0x5 queues 0x4. A
    // new subscription has state 0 and queues nothing.
    const uint32_t ready = sub.watched & sub.state;
    if (ready)
        d.addNotice(u, sub, ready);
    return 0;
}

// Shared by add and update: it translates the SRT event bits to the system's, with null meaning
// all three.
int CEPoll::ctlSystem(int eid, int fd, const int* events, int op)
{
    ScopedLock lock(m_EPollLock);
    CEPollEntry& d = lookup(eid);
    epoll_event ev{};
    ev.data.fd = fd;
    if (!events) {
        ev.events = EPOLLIN | EPOLLOUT | EPOLLERR;
    } else {
        if (*events & SRT_EPOLL_IN)
            ev.events |= EPOLLIN;
        if (*events & SRT_EPOLL_OUT)
            ev.events |= EPOLLOUT;
        if (*events & SRT_EPOLL_ERR)
            ev.events |= EPOLLERR;
    }
    if (epoll_ctl(d.m_iLocalID, op, fd, &ev) < 0)
        throw CUDTException(MJ_SUCCESS, MN_NONE, -1);
    // Recorded only after the system call succeeded. The set's size later decides how many events
    // wait asks for.
    if (op == EPOLL_CTL_ADD)
        d.m_sLocals.insert(fd);
    return 0;
}

int CEPoll::add_ssock(int eid, int fd, const int* events)
{
    return ctlSystem(eid, fd, events, EPOLL_CTL_ADD);
}

int CEPoll::update_ssock(int eid, int fd, const int* events)
{
    return ctlSystem(eid, fd, events, EPOLL_CTL_MOD);
}

int CEPoll::remove_ssock(int eid, int fd)
{
    ScopedLock lock(m_EPollLock);
    CEPollEntry& d = lookup(eid);
    // Deletion does not use the event, but some old kernels insist on a non-null pointer.
    epoll_event ev{};
    if (epoll_ctl(d.m_iLocalID, EPOLL_CTL_DEL, fd, &ev) < 0)
        throw CUDTException(MJ_SUCCESS, MN_NONE, -1);
    d.m_sLocals.erase(fd);
    return 0;
}

// Passing -1 only queries, 0 clears all flags and other values are added. Setting 1 and then 2
// leaves 3, and the second call returns 1. One flag cannot be cleared alone.
int CEPoll::setflags(int eid, int32_t flags)
{
    ScopedLock lock(m_EPollLock);
    CEPollEntry& d = lookup(eid);
    const int32_t old = d.m_iFlags;
    if (flags == -1)
        return old;
    if (flags == 0)
        d.m_iFlags = 0;
    else
        d.m_iFlags |= flags;
    return old;
}

// Unlike its neighbours it reports an unknown id with -1 instead of an exception. Hooks run under
// the same lock, so once this returns the former hook is neither running nor called again.
int CEPoll::setWakeHook(int eid, CEPollEntry::WakeFn fn, void* opaque)
{
    ScopedLock lock(m_EPollLock);
    auto it = m_mPolls.find(eid);
    if (it == m_mPolls.end())
        return -1;
    it->second.m_fnWake = fn;
    it->second.m_pWakeOpaque = fn ? opaque : nullptr;
    return 0;
}

int CEPoll::release(int eid)
{
    ScopedLock lock(m_EPollLock);
    // The reference dies with the erase below, so the descriptor is closed through it first.
    CEPollEntry& d = lookup(eid);
    ::close(d.m_iLocalID);
    m_mPolls.erase(eid);
    return 0;
}

bool CEPoll::empty(const CEPollEntry& d)
{
    ScopedLock lock(m_EPollLock);
    return d.m_mapSubs.empty();
}

// Applies one readiness change of a socket to each id in the set and returns how many of them had
// a watched event change, whether it was switched on or off.
int CEPoll::update_events(SRTSOCKET u, std::set<int>& eids, int events, bool enable)
{
    const uint32_t ev = uint32_t(events);
    if (ev & ~SRT_EPOLL_EVENTTYPES) {
        LOGC(eilog.Fatal, "epoll/update: IPE: 'events' parameter shall not contain special flags!");
        return -1;
    }
    ScopedLock lock(m_EPollLock);
    int count = 0;
    // Ids that have been released are collected and erased after the loop, since erasing from the
    // set inside it would break the iteration.
    std::vector<int> lost;
    for (int eid : eids) {
        auto pit = m_mPolls.find(eid);
        if (pit == m_mPolls.end()) {
            LOGC(eilog.Note, "epoll/update: E" << eid << " was deleted in the meantime");
            lost.push_back(eid);
            continue;
        }
        CEPollEntry& d = pit->second;
        auto sit = d.m_mapSubs.find(u);
        if (sit == d.m_mapSubs.end()) {
            LOGC(eilog.Debug, "epoll/update: IPE: update struck E" << eid << " which is NOT SUBSCRIBED to @" << u);
            continue;
        }
        CEPollEntry::Subscription& sub = sit->second;
        const uint32_t newState = enable ? (sub.state | ev) : (sub.state & ~ev);
        // Repeating a known state queues nothing, so an edge-triggered event fires again only
        // after it was switched off and on or the subscription was updated.
        if (newState == sub.state) {
            LOGC(eilog.Debug, "epoll/update: @" << u << " " << (enable ? "+" : "-") << printEpollFlags(ev) << ": E"
                                  << eid << " TRACKING: " << d.displayWatch() << " NOT updated: no changes");
            continue;
        }
        const uint32_t changed = sub.state ^ newState;
        // Stored before the check for watched events, so that update_usock can find readiness that
        // came up while nobody watched for it.
        sub.state = newState;
        if (!(changed & sub.watched)) {
            LOGC(eilog.Debug, "epoll/update: @" << u << " " << (enable ? "+" : "-") << printEpollFlags(ev) << ": E"
                                  << eid << " TRACKING: " << d.displayWatch() << " NOT updated: not subscribed");
            continue;
        }
        if (enable) {
            d.addNotice(u, sub, ev);
        } else if (sub.hasNotice) {
            // Readiness that ends before a wait has seen it is withdrawn from the notice and not
            // reported.
            sub.notice->events &= ~ev;
            if (sub.notice->events == 0)
                d.removeNotice(sub);
        }
        ++count;
        LOGC(eilog.Debug, "epoll/update: @" << u << " " << (enable ? "+" : "-") << printEpollFlags(ev) << ": E" << eid
                              << " TRACKING: " << d.displayWatch());
    }
    for (int eid : lost)
        eids.erase(eid);
    return count;
}

int CEPoll::wait(int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
                 std::set<int>* lrfds, std::set<int>* lwfds)
{
    // With no set to fill and no timeout, the call could never return normally.
    if (!readfds && !writefds && !lrfds && !lwfds && msTimeOut < 0)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    for (auto* s : {readfds, writefds})
        if (s)
            s->clear();
    for (auto* s : {lrfds, lwfds})
        if (s)
            s->clear();

    const TimePoint start = SteadyClock::now();
    for (;;) {
        int total = 0;
        {
            ScopedLock lock(m_EPollLock);
            auto pit = m_mPolls.find(eid);
            if (pit == m_mPolls.end()) {
                LOGC(ealog.Error, "EID:" << eid << " INVALID.");
                throw CUDTException(MJ_NOTSUP, MN_EIDINVAL, -1);
            }
            CEPollEntry& d = pit->second;
            if (!(d.m_iFlags & SRT_EPOLL_ENABLE_EMPTY) && d.m_mapSubs.empty() && d.m_sLocals.empty())
                throw CUDTException(MJ_NOTSUP, MN_EEMPTY, 0);
            // With output checking on, each kind of descriptor present must have both its read and
            // its write set.
            if ((d.m_iFlags & SRT_EPOLL_ENABLE_OUTPUTCHECK) &&
                ((!d.m_sLocals.empty() && (!lrfds || !lwfds)) || (!d.m_mapSubs.empty() && (!readfds || !writefds))))
                throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);

            std::ostringstream report;
            int walked = 0;
            for (auto it = d.m_ready.begin(); it != d.m_ready.end();) {
                const SRTSOCKET fd = it->fd;
                const uint32_t events = it->events;
                ++walked;
                // An error is put in both sets, so one socket with events 0x8 adds 2 to the total
                // when both sets are given.
                if (readfds && (events & (SRT_EPOLL_IN | SRT_EPOLL_ERR)) && readfds->insert(fd).second)
                    ++total;
                if (writefds && (events & (SRT_EPOLL_OUT | SRT_EPOLL_ERR)) && writefds->insert(fd).second)
                    ++total;
                // Taken before applyEdge, which may erase the current node.
                auto next = std::next(it);
                const bool removed = d.applyEdge(it);
                report << " " << fd << ":" << ((events & SRT_EPOLL_IN) ? "R" : "")
                       << ((events & SRT_EPOLL_OUT) ? "W" : "") << ((events & SRT_EPOLL_ERR) ? "E" : "")
                       << (removed ? "!" : "");
                it = next;
            }
            LOGC(ealog.Debug, "CEPoll::wait: REPORTED " << total << "/" << walked << report.str());

            // The system poll uses a zero timeout because the registry lock is held here and
            // sleeping would block the other users. A failed call gives -1, which skips the loop.
            if ((lrfds || lwfds) && !d.m_sLocals.empty()) {
                std::vector<epoll_event> evs(d.m_sLocals.size());
                const int n = epoll_wait(d.m_iLocalID, evs.data(), int(evs.size()), 0);
                int picked = 0;
                for (int i = 0; i < n; ++i) {
                    if ((evs[i].events & EPOLLIN) && lrfds) {
                        lrfds->insert(evs[i].data.fd);
                        ++picked;
                    }
                    if ((evs[i].events & EPOLLOUT) && lwfds) {
                        lwfds->insert(evs[i].data.fd);
                        ++picked;
                    }
                }
                total += picked;
                LOGC(ealog.Debug, "CEPoll::wait: LINUX: picking up " << picked << " ready fds.");
            }
        }
        LOGC(ealog.Debug, "CEPoll::wait: Total of " << total << " READY SOCKETS");
        if (total > 0)
            return total;
        // Checked only after a full scan, so a timeout of 0 still looks once. Expiry is reported
        // by exception, not by a return of 0.
        if (timedOut(start, msTimeOut)) {
            LOGC(ealog.Debug, "EID:" << eid << ": TIMEOUT.");
            throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
        }
        // Reached with the lock released, so other threads can raise events. Whatever the result,
        // the loop looks the id up again and rescans.
        const bool woke = waitForGlobalEvent();
        LOGC(ealog.Debug, "CEPoll::wait: EVENT WAITING: " << (woke ? "TRIGGERED" : "CHECKPOINT"));
    }
}

int CEPoll::uwait(int eid, SRT_EPOLL_EVENT* fdsSet, int fdsSize, int64_t msTimeOut)
{
    // A size of zero is accepted with a null array; the call then only tells whether something is
    // ready.
    if (fdsSize < 0 || (fdsSize > 0 && !fdsSet))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);
    const TimePoint start = SteadyClock::now();
    for (;;) {
        {
            ScopedLock lock(m_EPollLock);
            CEPollEntry& d = lookup(eid);
            if (!(d.m_iFlags & SRT_EPOLL_ENABLE_EMPTY) && d.m_mapSubs.empty())
                throw CUDTException(MJ_NOTSUP, MN_EEMPTY, -1);
            if ((d.m_iFlags & SRT_EPOLL_ENABLE_OUTPUTCHECK) && (fdsSize == 0 || !fdsSet))
                throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);
            // The result array carries SRT sockets only, so an id that also has system descriptors
            // is refused.
            if (!d.m_sLocals.empty())
                throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);
            int n = 0;
            for (auto it = d.m_ready.begin(); it != d.m_ready.end();) {
                ++n;
                // More notices than room: the result is fdsSize + 1 and the rest stay queued
                // untouched. With room for 2 and 3 ready, it fills 2 and returns 3.
                if (n > fdsSize)
                    return n;
                fdsSet[n - 1] = SRT_EPOLL_EVENT{it->fd, int(it->events)};
                auto next = std::next(it);
                d.applyEdge(it);
                it = next;
            }
            if (n > 0)
                return n;
        }
        // Here a timeout is an ordinary result of 0, unlike in wait.
        if (timedOut(start, msTimeOut))
            return 0;
        waitForGlobalEvent();
    }
}

// Works on the entry itself instead of an id, so the id must not be released while this call runs,
// including while it sleeps.
int CEPoll::swait(CEPollEntry& d, std::map<SRTSOCKET, int>& st, int64_t msTimeOut, bool report_by_exception)
{
    {
        ScopedLock lock(m_EPollLock);
        // Without subscriptions an endless wait has nothing to wait for, so it is refused before
        // the results are cleared.
        if (!(d.m_iFlags & SRT_EPOLL_ENABLE_EMPTY) && d.m_mapSubs.empty() && msTimeOut < 0) {
            if (report_by_exception)
                throw CUDTException(MJ_NOTSUP, MN_EEMPTY, 0);
            return -1;
        }
    }
    st.clear();
    const TimePoint start = SteadyClock::now();
    for (;;) {
        {
            ScopedLock lock(m_EPollLock);
            if (!(d.m_iFlags & SRT_EPOLL_ENABLE_EMPTY) && d.m_mapSubs.empty())
                throw CUDTException(MJ_NOTSUP, MN_EEMPTY, -1);
            if (!d.m_sLocals.empty())
                throw CUDTException(MJ_NOTSUP, MN_INVAL, -1);
            // A timeout of 0 returns from here even with nothing ready, giving 0 and not the
            // timeout exception.
            if (!d.m_ready.empty() || msTimeOut == 0) {
                int count = 0;
                std::ostringstream text;
                for (auto it = d.m_ready.begin(); it != d.m_ready.end();) {
                    ++count;
                    st[it->fd] = int(it->events);
                    text << "@" << it->fd << ":";
                    // Read before applyEdge, because the notice may be gone afterwards.
                    const uint32_t watchedEdge = it->parent->watched & it->parent->edge;
                    for (const auto& f : kFlagLetters)
                        if (it->events & f.flag)
                            text << "[" << ((watchedEdge & f.flag) ? "^" : "") << f.letter << "]";
                    auto next = std::next(it);
                    text << (d.applyEdge(it) ? "<^> " : " ");
                    it = next;
                }
                LOGC(ealog.Debug, "E" << d.m_iID << " rdy=" << count << ": " << text.str()
                                      << " TRACKED: " << d.displayWatch());
                return count;
            }
        }
        if (timedOut(start, msTimeOut)) {
            LOGC(ealog.Debug, "EID:" << d.m_iID << ": TIMEOUT.");
            if (report_by_exception)
                throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
            return 0;
        }
        waitForGlobalEvent();
    }
}

// Drops the given directions from subscriptions that have a ready event in them; sockets without a
// notice are left alone. For direction 0x4, watched 0x5 becomes 0x1, while watched 0x4 becomes
// empty and the subscription is removed.
void CEPoll::clear_ready_usocks(CEPollEntry& d, int direction)
{
    if (uint32_t(direction) & ~SRT_EPOLL_EVENTTYPES) {
        LOGC(eilog.Error, "CEPoll::clear_ready_usocks: IPE, event flags exceed event types: " << direction);
        return;
    }
    ScopedLock lock(m_EPollLock);
    const uint32_t dir = uint32_t(direction);
    // Removal waits until after the loop, because it erases notices from the very list being
    // walked.
    std::vector<SRTSOCKET> cleared;
    for (auto& n : d.m_ready) {
        CEPollEntry::Subscription& sub = *n.parent;
        if ((n.events & dir) && (sub.watched & dir)) {
            sub.watched &= ~dir;
            sub.edge &= ~dir;
            sub.state &= ~dir;
            if (sub.watched == 0) {
                LOGC(eilog.Debug, "CEPoll::clear_ready_usocks: @" << n.fd << " got all subscription cleared");
                cleared.push_back(n.fd);
                continue;
            }
        }
        LOGC(eilog.Debug, "CEPoll::clear_ready_usocks: @" << n.fd << " is still subscribed");
    }
    for (SRTSOCKET fd : cleared)
        d.removeSubscription(fd);
}
