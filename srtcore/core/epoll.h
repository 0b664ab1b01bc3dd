// Event poll: epoll ids with SRT socket subscriptions, ready lists and
// system descriptors, and the waits on them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "sync.h"

typedef int32_t SRTSOCKET;

enum SRT_EPOLL_OPT : uint32_t {
    SRT_EPOLL_IN = 0x1,
    SRT_EPOLL_OUT = 0x4,
    SRT_EPOLL_ERR = 0x8,
    SRT_EPOLL_UPDATE = 0x10,
    SRT_EPOLL_ET = 1u << 31,
};

const uint32_t SRT_EPOLL_EVENTTYPES = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR | SRT_EPOLL_UPDATE;

enum SRT_EPOLL_FLAGS { SRT_EPOLL_ENABLE_EMPTY = 1, SRT_EPOLL_ENABLE_OUTPUTCHECK = 2 };

struct SRT_EPOLL_EVENT {
    SRTSOCKET fd;
    int events;
};

class CEPollEntry {
public:
    // Called when a socket of the entry becomes ready for an event it
    // watches (see CEPoll::setWakeHook).
    using WakeFn = void (*)(void* opaque);
    struct Subscription;
    struct ReadyNotice {
        SRTSOCKET fd;
        uint32_t events;
        Subscription* parent;
    };
    using NoticeList = std::list<ReadyNotice>;
    struct Subscription {
        uint32_t watched = 0;
        uint32_t edge = 0;
        uint32_t state = 0;
        bool hasNotice = false;
        NoticeList::iterator notice;
    };

    explicit CEPollEntry(int id, int sysfd) : m_iID(id), m_iLocalID(sysfd) {}

    int id() const { return m_iID; }
    int flags() const { return m_iFlags; }
    const std::map<SRTSOCKET, Subscription>& subscriptions() const { return m_mapSubs; }
    const NoticeList& readyList() const { return m_ready; }
    const std::set<int>& systemFds() const { return m_sLocals; }
    std::string displayWatch() const;

private:
    friend class CEPoll;
    void addNotice(SRTSOCKET fd, Subscription& sub, uint32_t events);
    void removeNotice(Subscription& sub);
    // Edge rule after a wait handled the notice; true when it was removed.
    bool applyEdge(NoticeList::iterator it);
    void removeSubscription(SRTSOCKET fd);

    int m_iID;
    std::map<SRTSOCKET, Subscription> m_mapSubs;
    NoticeList m_ready;
    int32_t m_iFlags = 0;
    WakeFn m_fnWake = nullptr;
    void* m_pWakeOpaque = nullptr;
    int m_iLocalID;
    std::set<int> m_sLocals;
};

class CEPoll {
public:
    CEPoll();
    ~CEPoll();

    int create(CEPollEntry** pout = nullptr);
    int clear_usocks(int eid);
    int update_usock(int eid, SRTSOCKET u, const int* events);
    int add_ssock(int eid, int fd, const int* events);
    int update_ssock(int eid, int fd, const int* events);
    int remove_ssock(int eid, int fd);
    int setflags(int eid, int32_t flags);
    // Installs (or, with a null function, removes) the function that is
    // called whenever a socket subscribed to the id becomes ready for an
    // event it watches. It lets an event loop that polls the id without
    // blocking sleep until there is something to find. The function runs on
    // whatever thread raised the readiness (SRT worker threads, or the
    // caller of a subscription), with the registry lock held: it must be
    // short, must not block and must not call into the event poll. -1 for
    // an unknown id.
    int setWakeHook(int eid, CEPollEntry::WakeFn fn, void* opaque);
    int release(int eid);
    bool empty(const CEPollEntry& d);

    int update_events(SRTSOCKET u, std::set<int>& eids, int events, bool enable);
    int wait(int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
             std::set<int>* lrfds, std::set<int>* lwfds);
    int uwait(int eid, SRT_EPOLL_EVENT* fdsSet, int fdsSize, int64_t msTimeOut);
    int swait(CEPollEntry& d, std::map<SRTSOCKET, int>& st, int64_t msTimeOut, bool report_by_exception);
    void clear_ready_usocks(CEPollEntry& d, int direction);

    // The registry lock, which also guards every connection's set of epoll ids.
    srt::sync::Mutex& lock() { return m_EPollLock; }

#ifdef TAVRO_TEST_HOOKS
    // Test seam: the counter of the last id handed out.
    void setIdCounterForTests(int32_t value) { m_iIDSeed = value; }
#endif

private:
    CEPollEntry& lookup(int eid);
    int ctlSystem(int eid, int fd, const int* events, int op);

    int32_t m_iIDSeed = 0;
    std::map<int, CEPollEntry> m_mPolls;
    srt::sync::Mutex m_EPollLock;
};

std::string printEpollFlags(uint32_t mask);
std::string displayEpollResults(const std::map<SRTSOCKET, int>& st);
