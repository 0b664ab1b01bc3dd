// The socket manager's by-id hook setters, accept over several listeners and
// the two polling selects over sets of socket ids.
#include <algorithm>

#include "api.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

int CUDTUnited::installAcceptHook(SRTSOCKET lsn, srt_listen_callback_fn* hook, void* opaque)
{
    // The setter lives on the socket's core object, so the public id has to be turned into a
    // socket first, as in the two setters below.
    locateSocket(lsn)->core().setAcceptHook(hook, opaque);
    return 0;
}

int CUDTUnited::installConnectHook(SRTSOCKET u, srt_connect_callback_fn* hook, void* opaque)
{
    locateSocket(u)->core().setNotifyCallback(hook, opaque);
    return 0;
}

// Takes the same callback type as installConnectHook() but hands it to another setter of the core,
// so one cannot stand in for the other.
int CUDTUnited::installUvConnectCallback(SRTSOCKET u, srt_connect_callback_fn* hook, void* userObject)
{
    locateSocket(u)->core().setConnectCallback(hook, userObject);
    return 0;
}

SRTSOCKET CUDTUnited::accept_bond(const SRTSOCKET* listeners, int count, int64_t msTimeOut)
{
    CEPollEntry* entry = nullptr;
    // The entry filled in here is what swait() waits on below, while subscriptions go by the id.
    const int eid = m_EPoll.create(&entry);
    // The temporary epoll id goes however the call ends, and with it every
    // listener's subscription to it.
    struct Release {
        // The guard is built before the first subscription, so a timeout or a throwing accept()
        // also passes through it. Listeners are looked up again by id because one may have gone
        // during the wait. They are detached before the id itself is released.
        CUDTUnited& m;
        const SRTSOCKET* listeners;
        int count;
        int eid;
        ~Release()
        {
            for (int i = 0; i < count; ++i)
                if (CSrtSocket* s = m.locateSocket(listeners[i], false))
                    s->core().removeEPoll(eid);
            m.epoll().release(eid);
        }
    } release{*this, listeners, count, eid};
    const int in = SRT_EPOLL_IN;
    for (int i = 0; i < count; ++i) {
        try {
            if (CSrtSocket* s = locateSocket(listeners[i], false)) {
                // If this throws, addEPoll() is skipped and the loop goes on with the next
                // listener.
                m_EPoll.update_usock(eid, listeners[i], &in);
                s->core().addEPoll(eid);
                // A connection queued before this call raised readiness in
                // no epoll id of ours: it counts as ready all the same.
                if (s->m_Status == SRTS_LISTENING && s->readReady()) {
                    std::set<int> one{eid};
                    m_EPoll.update_events(listeners[i], one, SRT_EPOLL_IN, true);
                }
            }
        } catch (const CUDTException&) {
            // As with the plain subscription: a listener that cannot be
            // watched is simply not among the candidates.
        }
    }
    std::map<SRTSOCKET, int> ready;
    m_EPoll.swait(*entry, ready, msTimeOut, true);
    if (ready.empty())
        throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
    sockaddr_storage addr{};
    int len = sizeof addr;
    // The map is ordered by id, so with listeners 7 and 3 both ready the accept goes to 3. The
    // peer address lands in a local buffer and is not passed on.
    return accept(ready.begin()->first, reinterpret_cast<sockaddr*>(&addr), &len);
}

namespace {
// Readiness as the selects see it: a socket that is not connected (or is
// broken) counts as ready, so that the caller learns about it.
bool selectReadReady(CSrtSocket* s)
{
    if (s->m_Status == SRTS_CLOSED)
        return true;
    // Must come before the connected() test: a listener is not a connected socket and would
    // otherwise count as readable with nothing queued.
    if (s->m_Status == SRTS_LISTENING)
        return s->readReady();
    CUDT& u = s->core();
    if (u.connected() && !u.broken())
        return u.readReady();
    return true;
}

bool selectWriteReady(CSrtSocket* s)
{
    CUDT& u = s->core();
    if (u.connected() && !u.broken())
        return u.writeReady();
    return true;
}
} // namespace

int CUDTUnited::select(std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, std::set<SRTSOCKET>* exceptfds,
                       const timeval* timeout)
{
    const TimePoint start = SteadyClock::now();
    // Microseconds: a timeout of 2 s and 500000 us becomes 2500000.
    const int64_t limitUs = timeout ? int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec : -1;
    std::set<SRTSOCKET>* sets[3] = {readfds, writefds, exceptfds};
    std::set<SRTSOCKET> result[3];
    std::vector<std::pair<SRTSOCKET, CSrtSocket*>> watched[3];
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k])
            continue;
        for (SRTSOCKET id : *sets[k]) {
            // A broken id goes straight to the result of the set that named it and is not polled.
            // It counts once per set, so the same id in readfds and writefds adds 2.
            if (getStatus(id) == SRTS_BROKEN) {
                result[k].insert(id);
                ++count;
                continue;
            }
            watched[k].emplace_back(id, locateSocket(id));
        }
    }
    // The first pass runs before any time check, so a zero timeout still polls once. Broken ids
    // found above do not skip that pass, and other ready sockets are reported along with them.
    for (;;) {
        for (auto& [id, s] : watched[0])
            if (!result[0].count(id) && selectReadReady(s)) {
                result[0].insert(id);
                ++count;
            }
        for (auto& [id, s] : watched[1])
            if (!result[1].count(id) && selectWriteReady(s)) {
                result[1].insert(id);
                ++count;
            }
        // Time is tested only between waits, so the call can overrun its limit by the length of
        // one waitForGlobalEvent().
        if (count > 0 || countMicroseconds(SteadyClock::now() - start) >= limitUs)
            break;
        waitForGlobalEvent();
    }
    // The caller's sets are both input and output. They are replaced only here, and after a
    // timeout they come back empty.
    for (int k = 0; k < 3; ++k)
        if (sets[k])
            *sets[k] = result[k];
    return count;
}

int CUDTUnited::selectEx(const std::vector<SRTSOCKET>& fds, std::vector<SRTSOCKET>* readfds,
                         std::vector<SRTSOCKET>* writefds, std::vector<SRTSOCKET>* exceptfds, int64_t msTimeOut)
{
    const TimePoint start = SteadyClock::now();
    const int64_t limitUs = msTimeOut >= 0 ? msTimeOut * 1000 : -1;
    for (auto* out : {readfds, writefds, exceptfds})
        if (out)
            out->clear();
    int count = 0;
    for (;;) {
        for (SRTSOCKET id : fds) {
            // Looked up afresh on each pass, so a socket that disappears during the wait is
            // reported through exceptfds on the next one.
            CSrtSocket* s = locateSocket(id, false);
            if (!s || s->core().broken() || s->m_Status == SRTS_CLOSED) {
                // Without exceptfds such an id adds nothing to the count and so does not end the
                // wait.
                if (exceptfds) {
                    exceptfds->push_back(id);
                    ++count;
                }
                continue;
            }
            if (readfds && s->readReady()) {
                readfds->push_back(id);
                ++count;
            }
            if (writefds && s->writeReady()) {
                writefds->push_back(id);
                ++count;
            }
        }
        // Another pass happens only while all outputs are empty, so later passes cannot append an
        // id a second time. An id both readable and writable counts twice.
        if (count > 0 || countMicroseconds(SteadyClock::now() - start) >= limitUs)
            break;
        waitForGlobalEvent();
    }
    return count;
}
