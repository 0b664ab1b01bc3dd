// Send and receive queues of a multiplexer: the send schedule and its worker,
// the receive worker with its connection list and socket hash, the connector
// queue of connecting sockets and the packet store of blocking connects.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#ifdef SRT_FUZZ_HOOK
#include <condition_variable>
#include <mutex>
#endif
#include <list>
#include <set>
#include <map>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "core.h"
#include "sync.h"
#include "unit_queue.h"

struct CSNode {
    CUDT* m_pUDT = nullptr;
    srt::sync::TimePoint m_tsTimeStamp;
    std::atomic<int> m_iHeapLoc{-1};
    // Under the schedule's lock: set once the socket is about to be freed;
    // nothing puts it on the schedule again.
    bool m_bRetired = false;
};

// The send schedule of a multiplexer: its sockets ordered by the time of
// their next packet. Any thread may update or remove a socket; only the send
// worker pops, and the socket it popped stays in its hands until it calls
// release(). A socket leaves every worker's reach through retireIfIdle()
// before it is freed.
class CSndSchedList {
public:
    explicit CSndSchedList(srt::sync::Timer* timer);
    ~CSndSchedList();

    // Puts u on the schedule at ts, or moves it earlier when reschedule;
    // does nothing for a retired socket.
    void update(CUDT* u, bool reschedule, srt::sync::TimePoint ts);
    // Send worker only: takes the socket whose time has come off the
    // schedule (nullptr when none is due); it is in use until release().
    CUDT* pop();
    // Send worker only: done with the socket of the last pop(), which goes
    // back on the schedule at `next` unless that is zero.
    void release(srt::sync::TimePoint next);
    void remove(CUDT* u);
    // True when u is neither on the schedule nor in the worker's hands: it
    // is then retired and no worker can reach it again, so that it may be
    // freed. False leaves it as it was; the caller tries again later.
    bool retireIfIdle(CUDT* u);
    srt::sync::TimePoint nextTime();
    void waitNonEmpty();
    void signalInterrupt();
    int size();

private:
    void updateNoLock(CUDT* u, bool reschedule, srt::sync::TimePoint ts);
    void insertNoLock(srt::sync::TimePoint ts, CUDT* u);
    void removeNoLock(CUDT* u);
    void siftUp(int q);
    void siftDown(int q);
    void place(int i, CSNode* n)
    {
        m_heap[size_t(i)] = n;
        n->m_iHeapLoc = i;
    }
    void swapPlaces(int a, int b)
    {
        CSNode* n = m_heap[size_t(a)];
        place(a, m_heap[size_t(b)]);
        place(b, n);
    }

    std::vector<CSNode*> m_heap;
    CUDT* m_pInUse = nullptr; // popped and not yet released; under m_ListLock
    srt::sync::Mutex m_ListLock;
    srt::sync::Condition m_ListCond;
    srt::sync::Timer* m_pTimer;
};

class CSndQueue {
public:
    CSndQueue();
    ~CSndQueue();
    CSndQueue(const CSndQueue&) = delete;
    CSndQueue& operator=(const CSndQueue&) = delete;

    void init(CChannel* c, srt::sync::Timer* t);
    int sendto(const SocketAddress& addr, CSrtPacket& packet) const;
    int sendtoRaw(const SocketAddress& addr, CSrtPacket& packet) const;
    CSndSchedList& schedule() { return *m_pSndUList; }
    CChannel* channel() const { return m_pChannel; }
    void setClosing() { m_bClosing = true; }
    int getIpTTL() const { return m_pChannel->getIpTTL(); }
    int getIpToS() const { return m_pChannel->getIpToS(); }
    // Test seam: when set, every send worker calls it with the id of each
    // socket it has just let go of after packing a packet of it, before it
    // goes on (the socket may be freed from then on). nullptr: none.
#ifdef TAVRO_TEST_HOOKS
    using LetGoHook = void (*)(SRTSOCKET id);
    static void setLetGoHookForTests(LetGoHook hook) { s_letGoHook = hook; }
#endif

private:
    static void* worker(void* param);
#ifdef TAVRO_TEST_HOOKS
    static std::atomic<LetGoHook> s_letGoHook;
#endif

    std::unique_ptr<CSndSchedList> m_pSndUList;
    CChannel* m_pChannel = nullptr;
    srt::sync::Timer* m_pTimer = nullptr;
    std::atomic<bool> m_bClosing{false};
    srt::sync::Thread m_WorkerThread;
};

struct CRcvUListNode {
    CUDT* m_pUDT = nullptr;
    srt::sync::TimePoint m_tsTimeStamp;
    CRcvUListNode* m_pPrev = nullptr;
    CRcvUListNode* m_pNext = nullptr;
    std::atomic<bool> m_bOnList{false};
};

class CRcvUList {
public:
    void insert(const CUDT* u);
    void remove(const CUDT* u);
    void update(const CUDT* u);
    CRcvUListNode* first() const { return m_pUList; }

private:
    CRcvUListNode* m_pUList = nullptr;
    CRcvUListNode* m_pLast = nullptr;
};

struct CConnectorStatus {
    CUDT* u;
    SRTSOCKET id;
    int errorcode;
    SocketAddress peeraddr;
    int token;
};

class CConnectorQueue {
public:
    struct Entry {
        SRTSOCKET id;
        CUDT* u;
        SocketAddress peer;
        srt::sync::TimePoint ttl;
        srt::sync::TimePoint mssSwitch;
    };

    void insert(SRTSOCKET id, CUDT* u, const SocketAddress& addr, srt::sync::TimePoint ttl,
                srt::sync::TimePoint mssSwitch);
    void remove(SRTSOCKET id);
    // Removes the entry of `id` unless the receive worker is handling that
    // socket right now; false then, and the caller (the collector, before it
    // deletes a closed socket) tries again later. Once this returned true the
    // worker can no longer reach the socket through this queue.
    bool removeIfIdle(SRTSOCKET id);
    // The connector for `addr` (and `w_id` unless 0), pinned: the collector
    // does not delete it until unpin(w_id).
    CUDT* retrieve(const SocketAddress& addr, SRTSOCKET& w_id);
    void unpin(SRTSOCKET id);

    // The pins of one connector pass, let go when the pass ends, also by an
    // exception: a socket is never left pinned (and so never freed). Only
    // the receive worker.
    class PassPins {
    public:
        explicit PassPins(CConnectorQueue& q) : m_Queue(q) {}
        ~PassPins();
        PassPins(const PassPins&) = delete;
        PassPins& operator=(const PassPins&) = delete;
        // Pins id, with m_ListLock held; when it throws, nothing is pinned.
        void pinLocked(SRTSOCKET id);

    private:
        CConnectorQueue& m_Queue;
        std::vector<SRTSOCKET> m_Ids;
    };

    // Collects the connectors to close (expired) and to process (answered
    // or due), each pinned in pins from the moment it is collected.
    bool qualifyToHandle(ChannelRecvStatus rst, EConnProcessing cst, SRTSOCKET iDstSockID,
                         std::vector<CConnectorStatus>& toRemove, std::vector<CConnectorStatus>& toProcess,
                         PassPins& pins);
    void updateConnStatus(ChannelRecvStatus rst, EConnProcessing cst, CPoolUnit* unit);
    size_t count();

private:
    void unpinLocked(SRTSOCKET id);

    // Both under m_ListLock. A socket id is in m_Pinned (once per use) while
    // the receive worker works on its CUDT outside the lock.
    std::list<Entry> m_lEntries;
    std::multiset<SRTSOCKET> m_Pinned;
    srt::sync::Mutex m_ListLock;
};

class CRcvQueue {
public:
    CRcvQueue();
    ~CRcvQueue();
    CRcvQueue(const CRcvQueue&) = delete;
    CRcvQueue& operator=(const CRcvQueue&) = delete;

    void init(int qsize, size_t payload, int version, int hsize, CChannel* cc, srt::sync::Timer* t);
    int setListener(CUDT* u);
    void removeListener(const CUDT* u);
    void registerConnector(SRTSOCKET id, CUDT* u, const SocketAddress& addr, srt::sync::TimePoint ttl,
                           srt::sync::TimePoint mssSwitch);
    void removeConnector(SRTSOCKET id);
    // Waits up to maxWait (at most 1 s) when nothing is stored for id.
    int takeStoredPacket(SRTSOCKET id, CSrtPacket& w_packet,
                         srt::sync::Duration maxWait = srt::sync::fromSeconds(1));
    void storePacket(SRTSOCKET id, CSrtPacket* copy);
    void setNewEntry(CUDT* u);
    int getChannelSocket() const { return m_pChannel->socket(); }
    void stopWorker();
    void setClosing() { m_bClosing = true; }
    CUnitQueue& unitQueue() { return m_UnitQueue; }
    size_t payloadSize() const { return m_szPayloadSize; }
    CConnectorQueue& connectors() { return m_Connectors; }
#ifdef SRT_FUZZ_HOOK
    // Fuzz build only (SRT_FUZZ_HOOK is never defined for the product).
    // fuzzHold(true) parks the receive worker between two of its turns and
    // keeps it there until fuzzHold(false). Meanwhile the holding thread is
    // the worker: fuzzDeliver handles one datagram in wire order, as from
    // `from`, in the calling thread, as the worker handles one off its
    // socket (connection timers and connectors move on after it). One
    // holding thread at a time.
    void fuzzHold(bool hold);
    void fuzzDeliver(const SocketAddress& from, const char* data, size_t len);
    // Takes every connection that is no longer connected off the worker's
    // list at once (the worker does so when their timers next come up), so
    // that the collector may delete them; under fuzzHold.
    void fuzzUnlistClosed();
#endif

private:
    // Datagrams taken from the socket per system call.
    static constexpr int RECV_BATCH = 32;

    static void* worker(void* param);
    // Receives up to RECV_BATCH datagrams into free units, which stay marked
    // taken until the worker handles them. w_addrs[0] carries the family
    // in. Returns the number received (each with its status), 0 when none
    // came, -1 on a socket error.
    int worker_RetrieveUnits(CPoolUnit** w_units, SocketAddress* w_addrs, ChannelRecvStatus* w_status);
    EConnProcessing worker_ProcessConnectionRequest(CPoolUnit* unit, const SocketAddress& addr);
    EConnProcessing worker_ProcessAddressedPacket(SRTSOCKET id, CPoolUnit* unit, const SocketAddress& addr);
    EConnProcessing worker_TryAsyncRend_OrStore(SRTSOCKET id, CPoolUnit* unit, const SocketAddress& addr);
    // One datagram (a free unit), or none (rst not RECV_OK) when the wait
    // ran out: the connection states and timers move on after each.
    void worker_Handle(ChannelRecvStatus rst, CPoolUnit* unit, const SocketAddress& addr);
    bool hasNewEntry() const { return m_bHasNewEntry.load(); }
    CUDT* takeNewEntry();
    void admitNewEntries();
    void sweepTimers(bool all);

    CUnitQueue m_UnitQueue;
    CRcvUList m_RcvUList;
    std::unordered_map<SRTSOCKET, CUDT*> m_Hash;
    CChannel* m_pChannel = nullptr;
    srt::sync::Timer* m_pTimer = nullptr;
    size_t m_szPayloadSize = 0;
    std::atomic<bool> m_bClosing{false};
    srt::sync::Thread m_WorkerThread;
    EConnProcessing m_WorkerCst = CONN_AGAIN; // outcome of the last datagram handled
    srt::sync::Mutex m_LSLock;
    CUDT* m_pListener = nullptr;
    CConnectorQueue m_Connectors;
    std::vector<CUDT*> m_vNewEntry;
    std::atomic<bool> m_bHasNewEntry{false};
    srt::sync::Mutex m_IDLock;
    std::map<SRTSOCKET, std::deque<CSrtPacket*>> m_mBuffer;
    srt::sync::Mutex m_BufferLock;
    srt::sync::Condition m_BufferCond;
#ifdef SRT_FUZZ_HOOK
    // Held by the worker for each of its turns, and by a fuzzHold()er
    // throughout; a parked worker waits on m_FuzzCond.
    std::mutex m_FuzzLock;
    std::condition_variable m_FuzzCond;
    std::atomic<bool> m_bFuzzHeld{false};
    std::unique_lock<std::mutex> m_FuzzHold;
#endif
};

// Frees a stored packet copy (header object and payload).
void freeStoredPacket(CSrtPacket* p);
