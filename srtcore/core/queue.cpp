/*
 * Moves packets between connections and a channel with one sending and one receiving thread. The
 * sender keeps connections in a min-heap by next send time; its worker pops those that are due,
 * packs a packet from each, releases them with their next time and sends the batch. The receiver
 * reads batches into pool units and passes each packet by its socket id to the listener, a running
 * connection or a connector still in its handshake, then runs overdue timers. A connection in use
 * is marked by m_pInUse while sending, by pins while connecting and by m_bOnList while listed for
 * receiving.
 */
#include "queue.h"

#include <cstring>

#include "api.h"
#include "api_guard.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Process-wide and used just to number the worker threads' names; the increment comes first, so
// the first worker is w1.
std::atomic<int> g_sndQueueCounter{0};
std::atomic<int> g_rcvQueueCounter{0};
} // namespace

// Takes ownership of p, which may be null. The payload must come from new[], and its pointer is
// cleared so that the packet's destructor no longer finds it.
void freeStoredPacket(CSrtPacket* p)
{
    if (!p)
        return;
    delete[] p->m_pcData;
    p->m_pcData = nullptr;
    delete p;
}

// ---------------------------------------------------------------- schedule

CSndSchedList::CSndSchedList(Timer* timer) : m_pTimer(timer)
{
    m_heap.reserve(512);
    m_ListCond.init();
}

CSndSchedList::~CSndSchedList()
{
    m_ListCond.destroy();
}

// Moves the entry at q towards the root while its parent is later. The parent of q is (q - 1) / 2,
// so an entry at 5 is compared with 2 and then with 0. Equal times stop the climb.
void CSndSchedList::siftUp(int q)
{
    while (q > 0) {
        const int p = (q - 1) >> 1;
        if (m_heap[size_t(p)]->m_tsTimeStamp <= m_heap[size_t(q)]->m_tsTimeStamp)
            break;
        swapPlaces(p, q);
        q = p;
    }
}

// Moves the entry at q down, each time swapping it with its earlier child, until no child is
// earlier. The children of q are 2q + 1 and 2q + 2.
void CSndSchedList::siftDown(int q)
{
    const int last = int(m_heap.size()) - 1;
    int p = 2 * q + 1;
    while (p <= last) {
        // The right child may not exist: with 6 entries, position 2 has a child at 5 and none at
        // 6, so p + 1 is read only below last.
        if (p < last && m_heap[size_t(p + 1)]->m_tsTimeStamp < m_heap[size_t(p)]->m_tsTimeStamp)
            ++p;
        if (m_heap[size_t(p)]->m_tsTimeStamp >= m_heap[size_t(q)]->m_tsTimeStamp)
            break;
        swapPlaces(p, q);
        q = p;
        p = 2 * q + 1;
    }
}

// The caller holds m_ListLock and u must not be in the heap, or its node would be there twice.
void CSndSchedList::insertNoLock(TimePoint ts, CUDT* u)
{
    CSNode* n = u->sndNode();
    n->m_tsTimeStamp = ts;
    m_heap.push_back(n);
    n->m_iHeapLoc = int(m_heap.size()) - 1;
    siftUp(n->m_iHeapLoc);
    // A new earliest entry makes the worker's current wait too long. It may be asleep on the timer
    // until the former first time, or waiting on the condition because the heap was empty, so both
    // are woken.
    if (n->m_iHeapLoc == 0) {
        m_pTimer->interrupt();
        m_ListCond.notifyAll();
    }
}

// The caller holds m_ListLock. A node that is not in the heap (location -1) is left as it is.
void CSndSchedList::removeNoLock(CUDT* u)
{
    CSNode* n = u->sndNode();
    const int q = n->m_iHeapLoc;
    if (q >= 0) {
        CSNode* lastNode = m_heap.back();
        m_heap.pop_back();
        // The last entry fills the hole, and it may have to move either way. With times 1, 10, 2,
        // 11, 12, 3, 4, removing the 11 puts the 4 below the 10, so it must go up although it came
        // from the bottom. Its location is read again for siftUp because siftDown may have moved
        // it.
        if (lastNode != n) {
            place(q, lastNode);
            siftDown(q);
            siftUp(lastNode->m_iHeapLoc);
        }
        n->m_iHeapLoc = -1;
    }
    // The worker may be asleep until the time of the entry just removed; it wakes and looks at the
    // one that is left.
    if (m_heap.size() == 1)
        m_pTimer->interrupt();
}

void CSndSchedList::update(CUDT* u, bool reschedule, TimePoint ts)
{
    ScopedLock lk(m_ListLock);
    updateNoLock(u, reschedule, ts);
}

// The caller holds m_ListLock. An unlisted connection is inserted whatever reschedule says; a
// listed one can only be moved to an earlier time. Listed at 100, a reschedule to 80 moves it,
// while one to 120 changes nothing.
void CSndSchedList::updateNoLock(CUDT* u, bool reschedule, TimePoint ts)
{
    CSNode* n = u->sndNode();
    // A retired node never enters the heap again, which is what retireIfIdle() promises its
    // caller.
    if (!n || n->m_bRetired)
        return;
    if (n->m_iHeapLoc < 0) {
        insertNoLock(ts, u);
        return;
    }
    if (!reschedule || ts >= n->m_tsTimeStamp)
        return;
    // The first entry stays first when its time gets earlier, so the heap needs no repair; just
    // the timer has to be cut short.
    if (n->m_iHeapLoc == 0) {
        n->m_tsTimeStamp = ts;
        m_pTimer->interrupt();
        return;
    }
    removeNoLock(u);
    insertNoLock(ts, u);
}

// Takes the earliest connection out of the heap if its time has come, else returns null. There is
// one m_pInUse slot, so each connection returned must be given back with release() before the next
// pop().
CUDT* CSndSchedList::pop()
{
    ScopedLock lk(m_ListLock);
    if (m_heap.empty())
        return nullptr;
    if (SteadyClock::now() < m_heap[0]->m_tsTimeStamp)
        return nullptr;
    CUDT* u = m_heap[0]->m_pUDT;
    removeNoLock(u);
    // Set under the same lock as the removal: to others that take the lock, u is either listed or
    // in use, with no gap in which retireIfIdle() could take it for idle.
    m_pInUse = u;
    return u;
}

// Gives back the connection from pop(). A zero time does not schedule it again. If update() listed
// it while it was in use, the earlier time wins: listed at 50 and released with 70, it stays at
// 50.
void CSndSchedList::release(TimePoint next)
{
    ScopedLock lk(m_ListLock);
    CUDT* u = m_pInUse;
    m_pInUse = nullptr;
    if (u && !next.isZero())
        updateNoLock(u, true, next);
}

// Takes u out of the heap without looking at m_pInUse: the sender may still be working on u, and
// its release() may list it again. retireIfIdle() is the call that rules both out.
void CSndSchedList::remove(CUDT* u)
{
    ScopedLock lk(m_ListLock);
    if (u->sndNode())
        removeNoLock(u);
}

// Returns true once u is neither listed nor in the sender's hands, and bars it from being listed
// again. On false nothing has changed and the caller has to try again later. Without a node there
// is nothing to retire.
bool CSndSchedList::retireIfIdle(CUDT* u)
{
    ScopedLock lk(m_ListLock);
    CSNode* n = u->sndNode();
    if (!n)
        return true;
    if (n->m_iHeapLoc >= 0 || m_pInUse == u)
        return false;
    n->m_bRetired = true;
    return true;
}

// A zero time means that the heap is empty; the worker relies on this to choose between waiting
// for an entry and sleeping until one is due.
TimePoint CSndSchedList::nextTime()
{
    ScopedLock lk(m_ListLock);
    return m_heap.empty() ? TimePoint() : m_heap[0]->m_tsTimeStamp;
}

// Waits once, for 100 ms at most, and may return with the heap still empty, so the caller has to
// look again. The limit also bounds how long a missed wake-up can delay the worker's exit.
void CSndSchedList::waitNonEmpty()
{
    UniqueLock lk(m_ListLock);
    if (m_heap.empty())
        m_ListCond.waitFor(lk, fromMilliseconds(100));
}

void CSndSchedList::signalInterrupt()
{
    ScopedLock lk(m_ListLock);
    m_ListCond.notifyAll();
}

int CSndSchedList::size()
{
    ScopedLock lk(m_ListLock);
    return int(m_heap.size());
}

// -------------------------------------------------------------- send queue

#ifdef TAVRO_TEST_HOOKS
std::atomic<CSndQueue::LetGoHook> CSndQueue::s_letGoHook{nullptr};
#endif

CSndQueue::CSndQueue() = default;

// The flag is set before the wake-ups, so that a woken worker sees it. The worker may be in either
// of two waits, the timer's sleep or the list's condition, and both are ended before the join. The
// pointers are null if init() never ran.
CSndQueue::~CSndQueue()
{
    m_bClosing = true;
    if (m_pTimer)
        m_pTimer->interrupt();
    if (m_pSndUList)
        m_pSndUList->signalInterrupt();
    if (m_WorkerThread.joinable()) {
        LOGC(rslog.Debug, "SndQueue: EXIT");
        m_WorkerThread.join();
    }
}

// The schedule must exist before the thread starts, since worker() uses it at once. The timer has
// to outlive this queue, because the destructor still interrupts it.
void CSndQueue::init(CChannel* c, Timer* t)
{
    m_pChannel = c;
    m_pTimer = t;
    m_pSndUList = std::make_unique<CSndSchedList>(t);
    const int n = ++g_sndQueueCounter;
    if (!StartThread(m_WorkerThread, &CSndQueue::worker, this, "SRT:SndQ:w" + std::to_string(n)))
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, errno);
}

// Returns the payload length whatever the channel reports; sendtoRaw() passes the channel's own
// result on.
int CSndQueue::sendto(const SocketAddress& addr, CSrtPacket& packet) const
{
    m_pChannel->sendto(addr, packet, 2);
    return int(packet.dataLength());
}

int CSndQueue::sendtoRaw(const SocketAddress& addr, CSrtPacket& packet) const
{
    return m_pChannel->sendto(addr, packet, 1);
}

// Each turn of the loop waits until the earliest connection is due, then collects packets from due
// connections until the batch is full or pop() finds nothing more. It runs until m_bClosing is
// set.
void* CSndQueue::worker(void* param)
{
    auto* self = static_cast<CSndQueue*>(param);
    SocketAddress local;
    self->m_pChannel->getSockAddr(local);
    LOGC(qrlog.Debug, "snd work start " << local.toString());
    CSndSchedList& sched = *self->m_pSndUList;
    CSendBatch batch;
    while (!self->m_bClosing) {
        const TimePoint next = sched.nextTime();
        if (next.isZero()) {
            if (self->m_bClosing)
                break;
            sched.waitNonEmpty();
            continue;
        }
        // The sleep can end early when the schedule changes. pop() then checks the time again, and
        // if nothing is due the outer loop starts over with the new first entry.
        if (SteadyClock::now() < next)
            self->m_pTimer->sleepUntil(next);
        // Every packet whose time has come leaves in one batch; the batch
        // ends at the first socket whose next packet is not yet due.
        while (!batch.full()) {
            CUDT* u = sched.pop();
            if (!u)
                break;
            // u is ours (the collector leaves it alone) until release().
            CSrtPacket pkt;
            SocketAddress addr;
            // Stays zero unless a packet was packed, so that release() leaves a connection with
            // nothing to send, or one that is no longer connected, out of the schedule. It hides
            // the outer next on purpose of this turn alone.
            TimePoint next;
            int len = 0;
            if (!self->m_bClosing && u->connected() && !u->broken()) {
                // A connection that throws here sends nothing this turn and
                // leaves the schedule; it is released all the same.
                srt::guardedStep("SRT:SndQ", [&] {
                    const auto [packed, nextSend] = u->packData(pkt);
                    len = packed;
                    if (len > 0) {
                        addr = u->peerAddr();
                        next = nextSend;
                    }
                });
            }
            // The payload lies in u's send buffer: it is copied (or sent)
            // while u is still ours. Once released, the collector may free u.
            if (len > 0) {
                if (batch.fits(pkt)) {
                    batch.add(addr, pkt);
                } else {
                    // Packets gathered so far go out first, so that the one too large for the
                    // batch does not overtake them.
                    self->m_pChannel->sendBatch(batch);
                    self->m_pChannel->sendto(addr, pkt, 2);
                }
            }
#ifdef TAVRO_TEST_HOOKS
            const LetGoHook hook = len > 0 ? s_letGoHook.load() : nullptr;
            // The id is read while u is still held, because u may be gone after release().
            const SRTSOCKET id = hook ? u->socketID() : SRTSOCKET(0);
#endif
            sched.release(next);
#ifdef TAVRO_TEST_HOOKS
            if (hook)
                hook(id);
#endif
            // Leaves just the inner loop: packets already in the batch are still sent below before
            // the thread ends.
            if (self->m_bClosing)
                break;
        }
        if (!batch.empty())
            self->m_pChannel->sendBatch(batch);
    }
    LOGC(qrlog.Debug, "snd work exit " << local.toString());
    return nullptr;
}

// ----------------------------------------------------- receive list, store

void CRcvUList::insert(const CUDT* u)
{
    // New nodes go to the back with the current time, so the list runs from the longest unserved
    // connection to the latest. sweepTimers() depends on this order to stop early. The list has no
    // lock of its own.
    CRcvUListNode* n = u->rcvNode();
    n->m_tsTimeStamp = SteadyClock::now();
    n->m_pNext = nullptr;
    n->m_pPrev = m_pLast;
    if (m_pLast)
        m_pLast->m_pNext = n;
    else
        m_pUList = n;
    m_pLast = n;
}

// Unlinks u's node. The comparisons with the head and the tail leave the list untouched when the
// node is not in it, and clearing both links makes a second removal harmless.
void CRcvUList::remove(const CUDT* u)
{
    CRcvUListNode* n = u->rcvNode();
    if (n->m_pPrev)
        n->m_pPrev->m_pNext = n->m_pNext;
    else if (m_pUList == n)
        m_pUList = n->m_pNext;
    if (n->m_pNext)
        n->m_pNext->m_pPrev = n->m_pPrev;
    else if (m_pLast == n)
        m_pLast = n->m_pPrev;
    n->m_pPrev = n->m_pNext = nullptr;
}

// Marks u as just served and moves it to the back, which keeps the times in order. A node that is
// already last needs just the new time.
void CRcvUList::update(const CUDT* u)
{
    CRcvUListNode* n = u->rcvNode();
    n->m_tsTimeStamp = SteadyClock::now();
    if (n == m_pLast)
        return;
    remove(u);
    insert(u);
}

// ---------------------------------------------------------- connector queue

void CConnectorQueue::insert(SRTSOCKET id, CUDT* u, const SocketAddress& addr, TimePoint ttl, TimePoint mssSwitch)
{
    ScopedLock lk(m_ListLock);
    // ttl and mssSwitch are points in time, not durations: qualifyToHandle() compares them with
    // the clock. Ids are not checked for duplicates, and remove() erases the first match alone.
    m_lEntries.push_back(Entry{id, u, addr, ttl, mssSwitch});
    LOGC(cnlog.Debug, "RID: adding socket @" << id << " for address: " << addr.toString()
                                             << " expires: " << formatTime(ttl)
                                             << " (total connectors: " << m_lEntries.size() << ")");
}

// Ignores pins: the worker may still be using the connector after this returns. Whoever wants to
// free it asks removeIfIdle() instead.
void CConnectorQueue::remove(SRTSOCKET id)
{
    ScopedLock lk(m_ListLock);
    for (auto it = m_lEntries.begin(); it != m_lEntries.end(); ++it) {
        if (it->id == id) {
            m_lEntries.erase(it);
            return;
        }
    }
}

// Returns false, with the entry kept, while the worker has the connector pinned. After true no
// entry is left through which retrieve() or qualifyToHandle() could reach it; an id that was never
// listed also gives true.
bool CConnectorQueue::removeIfIdle(SRTSOCKET id)
{
    ScopedLock lk(m_ListLock);
    if (m_Pinned.count(id))
        return false;
    for (auto it = m_lEntries.begin(); it != m_lEntries.end(); ++it) {
        if (it->id == id) {
            m_lEntries.erase(it);
            break;
        }
    }
    return true;
}

void CConnectorQueue::unpin(SRTSOCKET id)
{
    ScopedLock lk(m_ListLock);
    unpinLocked(id);
}

// The caller holds m_ListLock. Erasing through the iterator gives back a single pin, even where
// the container holds equal ids.
void CConnectorQueue::unpinLocked(SRTSOCKET id)
{
    auto it = m_Pinned.find(id);
    if (it != m_Pinned.end())
        m_Pinned.erase(it);
}

size_t CConnectorQueue::count()
{
    ScopedLock lk(m_ListLock);
    return m_lEntries.size();
}

// Finds the first entry for this peer address, with w_id 0 matching any id. If entries 7 and 9
// share the address, in that order, a w_id of 0 yields 7. On success w_id is set to the entry's id
// and the connector is pinned, so the caller owes an unpin(); on failure w_id is unchanged and
// nothing is pinned.
CUDT* CConnectorQueue::retrieve(const SocketAddress& addr, SRTSOCKET& w_id)
{
    ScopedLock lk(m_ListLock);
    for (auto& e : m_lEntries) {
        if (sameAddress(e.peer, addr) && (w_id == 0 || w_id == e.id)) {
            LOGC(cnlog.Debug, "RID: found id @" << e.id << " while looking for "
                                                << (w_id ? "THIS ID FROM " : "A NEW CONNECTION FROM ")
                                                << addr.toString());
            w_id = e.id;
            m_Pinned.insert(e.id);
            return e.u;
        }
    }
    LOGC(cnlog.Debug, "RID: NO CONNECTOR FOR ADR:" << addr.toString() << " while looking for "
                                                   << (w_id ? " AGENT @" + std::to_string(w_id)
                                                            : std::string("A NEW CONNECTION REQUEST"))
                                                   << " (" << m_lEntries.size() << " connectors total)");
    return nullptr;
}

// Gives back the pins of one pass. It takes m_ListLock itself, so it must not run while the same
// thread holds that lock.
CConnectorQueue::PassPins::~PassPins()
{
    if (m_Ids.empty())
        return;
    ScopedLock lk(m_Queue.m_ListLock);
    for (SRTSOCKET id : m_Ids)
        m_Queue.unpinLocked(id);
}

void CConnectorQueue::PassPins::pinLocked(SRTSOCKET id)
{
    // The order keeps pins and notes together. If making room throws, nothing is pinned yet; if
    // the insert throws, no id has been noted. A pin without a note would never be given back, and
    // removeIfIdle() would refuse that socket forever.
    m_Ids.reserve(m_Ids.size() + 1);
    m_Queue.m_Pinned.insert(id);
    m_Ids.push_back(id); // the room is there: does not throw
}

// Sorts the connectors under the lock: expired ones leave the list for toRemove, those with an
// answer or a due retry are copied to toProcess and stay listed. Each one collected is pinned, so
// the caller can work on it after the lock is released. Returns whether there is anything to do.
bool CConnectorQueue::qualifyToHandle(ChannelRecvStatus rst, EConnProcessing, SRTSOCKET iDstSockID,
                                      std::vector<CConnectorStatus>& toRemove,
                                      std::vector<CConnectorStatus>& toProcess, PassPins& pins)
{
    ScopedLock lk(m_ListLock);
    if (m_lEntries.empty())
        return false;
    for (auto it = m_lEntries.begin(); it != m_lEntries.end();) {
        const TimePoint now = SteadyClock::now();
        CUDT* u = it->u;
        // A zero ttl is always in the past; updateConnStatus() sets it to force an entry out.
        if (now >= it->ttl) {
            LOGC(smlog.Debug, "RID: socket @" << it->id << " removed - EXPIRED ("
                                              << (it->ttl.isZero() ? "enforced on FAILURE" : "passed TTL")
                                              << "). WILL REMOVE from queue.");
            // A reject reason that is already set is kept and reported with 1002. Otherwise a real
            // timeout gives reason 16 with code 1001, and a forced expiry gives reason 2 with code
            // 1002.
            int code;
            if (u->rejectReason() != 0) {
                code = 1002;
            } else if (!it->ttl.isZero()) {
                u->setRejectReason(16);
                code = 1001;
            } else {
                u->setRejectReason(2);
                code = 1002;
            }
            toRemove.push_back(CConnectorStatus{u, it->id, code, it->peer, -1});
            pins.pinLocked(it->id);
            // Until the entry goes, a throw leaves it to the next pass.
            SRT_STEP_FAULT(Qualify, it->id);
            it = m_lEntries.erase(it);
            continue;
        }
        CSocketConfig& cfg = u->config();
        // Tries the other segment size once per connector, while its request is still in the
        // induction phase. The default changes to the fallback, and any other size to the default.
        // The configuration and the request must change together, or the request would announce a
        // size that is not in use.
        if (now >= it->mssSwitch && !u->m_bMssSwitched && u->m_ConnReq.m_iReqType == URQ_INDUCTION &&
            !cfg.bBlockingRecv) {
            u->m_bMssSwitched = true;
            const int mss = cfg.iSegmentSize == CUDT::HS_DEFAULT_MSS ? CUDT::HS_FALLBACK_MSS : CUDT::HS_DEFAULT_MSS;
            cfg.iSegmentSize = mss;
            u->m_ConnReq.m_iMSS = mss;
            LOGC(smlog.Debug, "RID:@" << it->id << " change mtu to " << mss);
        }
        // A connector gets a turn when the packet just read is addressed to it, or when its last
        // request is older than the retry interval. Blocking connectors get none here, as their
        // packets are stored for takeStoredPacket(); their expiry above still applies.
        const bool answered = rst != RECV_AGAIN && it->id == iDstSockID;
        const bool due = TimePoint(u->m_tsLastReqTime.load()) + CUDT::HS_RETRY_INTERVAL < now;
        if ((answered || due) && !cfg.bBlockingRecv) {
            toProcess.push_back(CConnectorStatus{u, it->id, 0, it->peer, -1});
            pins.pinLocked(it->id);
            SRT_STEP_FAULT(Qualify, it->id);
        }
        ++it;
    }
    return !toRemove.empty() || !toProcess.empty();
}

// Runs one pass over the connectors: collect them, advance those in toProcess, then report the
// failed and expired ones. Requests and callbacks run without m_ListLock, so they can call back
// into this queue; the pins keep the connectors in place meanwhile.
void CConnectorQueue::updateConnStatus(ChannelRecvStatus rst, EConnProcessing cst, CPoolUnit* unit)
{
    const SRTSOCKET dst = unit ? unit->m_Packet.m_iID : 0;
    std::vector<CConnectorStatus> toRemove, toProcess;
    // Each collected socket is pinned once (the two lists are disjoint
    // until a failed request moves over below) until this returns.
    PassPins pins(*this);
    if (!qualifyToHandle(rst, cst, dst, toRemove, toProcess, pins))
        return;
    LOGC(cnlog.Debug, "updateConnStatus: collected " << toProcess.size() << " for processing, "
                                                     << toRemove.size() << " to close");
    for (auto& r : toProcess) {
        // Only the connector the packet is addressed to sees the real status and the packet. The
        // others are here because a retry is due and get the values for "nothing received".
        const bool mine = r.id == dst;
        const ChannelRecvStatus rs = mine ? rst : RECV_AGAIN;
        const EConnProcessing cs = mine ? cst : CONN_AGAIN;
        LOGC(cnlog.Debug, "updateConnStatus: processing async conn for @" << r.id << " FROM "
                                                                          << r.peeraddr.toString());
        const CSrtPacket* pkt = (mine && unit) ? &unit->m_Packet : nullptr;
        // A connector whose step throws is retried on its next turn; one
        // that keeps throwing fails like a refused connect.
        bool ok = true;
        if (srt::guardedStep("SRT:RcvQ", [&] {
                SRT_STEP_FAULT(Connector, r.id);
                ok = r.u->processAsyncConnectRequest(rs, cs, pkt, r.peeraddr);
            })) {
            r.u->m_PacketStepFailures.succeeded();
        } else {
            ok = !r.u->m_PacketStepFailures.failed();
        }
        if (!ok) {
            r.errorcode = 1002;
            // No second pin is needed, since the one from toProcess lasts until the pass ends.
            toRemove.push_back(r);
            srt::guardedStep("SRT:RcvQ", [&] { r.u->sendCtrl(UMSG_SHUTDOWN); });
        }
    }
    // Each failed connector is answered, whatever another one throws; and
    // each part of its answer is given whatever an earlier part throws: its
    // binding's callback, its epoll's ERR and its notify hook.
    for (auto& r : toRemove) {
        CUDT* u = r.u;
        u->m_bConnecting = false;
        srt::guardedStep("SRT:RcvQ", [&] {
            LOGC(cnlog.Debug, "updateConnStatus: COMPLETING dep objects update on failed @" << r.id);
            LOGC(cnlog.Error, "Connection fail, notice uv callback.@" << r.id);
            if (u->m_cbConnectHook)
                u->m_cbConnectHook(u->m_cbConnectOpaque, r.id, 2000, nullptr, 0);
        });
        srt::guardedStep("SRT:RcvQ", [&] {
            SRT_STEP_FAULT(Completion, r.id);
            CUDTUnited::instance().recordDetectFailure();
        });
        // An expired entry has already left the list; this is for those whose request failed
        // above. It comes before the epoll event and the callback, so that an application reacting
        // to them no longer finds the connector listed.
        srt::guardedStep("SRT:RcvQ", [&] { remove(r.id); });
        srt::guardedStep("SRT:RcvQ", [&] {
            CUDTUnited::instance().epoll().update_events(r.id, u->epollIds(),
                                                         SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, true);
        });
        srt::guardedStep("SRT:RcvQ", [&] { u->invokeConnectCallback(r.errorcode); });
    }
    // Catches entries still listed because their removal threw: a zero ttl makes them expire on
    // the next pass. The lock is declared after pins and so is released before the destructor of
    // pins takes it.
    ScopedLock lk(m_ListLock);
    for (auto& e : m_lEntries) {
        for (auto& r : toRemove) {
            if (r.id == e.id) {
                LOGC(cnlog.Error, "updateConnStatus: processAsyncConnectRequest FAILED on @"
                                      << e.id << ". Setting TTL as EXPIRED.");
                e.ttl = TimePoint();
            }
        }
    }
}

// ------------------------------------------------------------ receive queue

CRcvQueue::CRcvQueue()
{
    m_BufferCond.init();
}

// The worker is joined first, because it is the one that stores packets; what is left in m_mBuffer
// is then freed here.
CRcvQueue::~CRcvQueue()
{
    m_bClosing = true;
    if (m_WorkerThread.joinable()) {
        LOGC(rslog.Debug, "RcvQueue: EXIT");
        m_WorkerThread.join();
    }
    ScopedLock lk(m_BufferLock);
    for (auto& [id, q] : m_mBuffer)
        for (CSrtPacket* p : q)
            freeStoredPacket(p);
    m_mBuffer.clear();
    m_BufferCond.destroy();
}

// The units and the channel must be ready before the thread starts. payload is both the size of
// the units and the room offered to every receive. The fourth argument is ignored.
void CRcvQueue::init(int qsize, size_t payload, int version, int, CChannel* cc, Timer* t)
{
    m_szPayloadSize = payload;
    m_UnitQueue.init(qsize, int(payload), version);
    m_pChannel = cc;
    m_pTimer = t;
    const int n = ++g_rcvQueueCounter;
    if (!StartThread(m_WorkerThread, &CRcvQueue::worker, this, "SRT:RcvQ:w" + std::to_string(n)))
        throw CUDTException(MJ_SYSTEMRES, MN_THREAD, errno);
}

// There is room for one listener: while one is set, any further call returns -1, even with the
// same u.
int CRcvQueue::setListener(CUDT* u)
{
    ScopedLock lk(m_LSLock);
    if (m_pListener)
        return -1;
    m_pListener = u;
    return 0;
}

// Does nothing unless u is the current listener. The worker holds m_LSLock for as long as a
// listener handles a request, so after this returns it is no longer inside u on that path.
void CRcvQueue::removeListener(const CUDT* u)
{
    ScopedLock lk(m_LSLock);
    if (m_pListener == u)
        m_pListener = nullptr;
}

void CRcvQueue::registerConnector(SRTSOCKET id, CUDT* u, const SocketAddress& addr, TimePoint ttl,
                                  TimePoint mssSwitch)
{
    LOGC(smlog.Debug, "registerConnector: adding @" << id << " addr=" << addr.toString()
                                                    << " TTL=" << formatTime(ttl));
    m_Connectors.insert(id, u, addr, ttl, mssSwitch);
}

// The entry goes first, so that later packets find no connector and are not stored under this id;
// then the stored ones are freed. The two locks are taken one after the other, never nested.
void CRcvQueue::removeConnector(SRTSOCKET id)
{
    LOGC(cnlog.Debug, "removeConnector: removing @" << id);
    m_Connectors.remove(id);
    ScopedLock lk(m_BufferLock);
    auto it = m_mBuffer.find(id);
    if (it == m_mBuffer.end())
        return;
    LOGC(cnlog.Debug, "removeConnector: ... and its packet queue with " << it->second.size()
                                                                        << " packets collected");
    for (CSrtPacket* p : it->second)
        freeStoredPacket(p);
    m_mBuffer.erase(it);
}

// Takes ownership of copy: it is either queued or freed. A queue in m_mBuffer is never empty,
// which takeStoredPacket() relies on when it reads the front.
void CRcvQueue::storePacket(SRTSOCKET id, CSrtPacket* copy)
{
    ScopedLock lk(m_BufferLock);
    auto it = m_mBuffer.find(id);
    if (it == m_mBuffer.end()) {
        m_mBuffer[id].push_back(copy);
        // Signalled just for a new queue, because takeStoredPacket() waits only when the id has
        // none.
        m_BufferCond.notifyOne();
        return;
    }
    // When the store is full the new packet is dropped and the older ones keep their place.
    if (it->second.size() >= size_t(CUDT::MAX_CONNECT_STORE)) {
        freeStoredPacket(copy);
        return;
    }
    it->second.push_back(copy);
}

// On entry the length of w_packet is the room in its buffer, on success it is the length received.
// Failure returns -1 and leaves the length at size_t(-1), so the caller must set the room again
// before another try.
int CRcvQueue::takeStoredPacket(SRTSOCKET id, CSrtPacket& w_packet, Duration maxWait)
{
    UniqueLock lk(m_BufferLock);
    auto it = m_mBuffer.find(id);
    if (it == m_mBuffer.end()) {
        // Waits once and for a second at most, even if maxWait is 3 s; a caller that wants to wait
        // longer calls again.
        m_BufferCond.waitFor(lk, std::min(maxWait, fromSeconds(1)));
        it = m_mBuffer.find(id);
        if (it == m_mBuffer.end()) {
            w_packet.setDataLength(size_t(-1));
            return -1;
        }
    }
    CSrtPacket* p = it->second.front();
    // A packet that does not fit stays queued: with room for 1000 bytes and 1200 stored, the call
    // fails and the packet is still there for a larger buffer.
    if (w_packet.dataLength() < p->dataLength()) {
        w_packet.setDataLength(size_t(-1));
        return -1;
    }
    memcpy(w_packet.m_nHeader, p->m_nHeader, sizeof p->m_nHeader);
    memcpy(w_packet.m_pcData, p->m_pcData, p->dataLength());
    w_packet.setDataLength(p->dataLength());
    freeStoredPacket(p);
    it->second.pop_front();
    // An emptied queue is erased, so that the next storePacket() creates it anew and signals the
    // waiting thread.
    if (it->second.empty())
        m_mBuffer.erase(it);
    return int(w_packet.dataLength());
}

// Hands a connected socket to the worker, which alone moves it into m_RcvUList and m_Hash; those
// two have no lock.
void CRcvQueue::setNewEntry(CUDT* u)
{
    LOGC(cnlog.Debug, u->logPrefix() << "setting socket PENDING FOR CONNECTION");
    ScopedLock lk(m_IDLock);
    m_vNewEntry.push_back(u);
    m_bHasNewEntry = true;
}

CUDT* CRcvQueue::takeNewEntry()
{
    ScopedLock lk(m_IDLock);
    if (m_vNewEntry.empty())
        return nullptr;
    CUDT* u = m_vNewEntry.front();
    m_vNewEntry.erase(m_vNewEntry.begin());
    // The flag follows the vector under the same lock, so it stays true while further entries
    // wait.
    m_bHasNewEntry = !m_vNewEntry.empty();
    return u;
}

void CRcvQueue::stopWorker()
{
    m_bClosing = true;
    // A thread cannot join itself. The flag is already set, so the worker leaves its loop after
    // the current turn.
    if (m_WorkerThread.joinable() && pthread_equal(m_WorkerThread.id(), pthread_self())) {
        LOGC(rslog.Error, "IPE: RcvQ:WORKER TRIES TO CLOSE ITSELF!");
        return;
    }
    LOGC(rslog.Debug, "RcvQueue: EXIT (forced)");
    if (m_WorkerThread.joinable())
        m_WorkerThread.join();
}

// Reads up to RECV_BATCH packets into pool units and returns how many slots were filled, 0 if
// there is nothing to handle and a negative value on a channel error. The first got units come
// back marked taken, and worker() frees each at its turn.
int CRcvQueue::worker_RetrieveUnits(CPoolUnit** w_units, SocketAddress* w_addrs, ChannelRecvStatus* w_status)
{
    if (m_RcvUList.first())
        m_pTimer->tick();
    admitNewEntries();
    // The units wait for their turn marked taken, so that handling an
    // earlier packet of the batch (rebuilt packets) cannot be given them.
    int room = 0;
    for (; room < RECV_BATCH; ++room) {
        CPoolUnit* u = m_UnitQueue.takeFreeUnit();
        if (!u)
            break;
        m_UnitQueue.markTaken(u);
        // The length first states the room for the payload. The unit may still carry the shorter
        // length of an earlier packet.
        u->m_Packet.setDataLength(m_szPayloadSize);
        w_units[room] = u;
        // The first address carries the family set by worker(), and the other slots start from it.
        w_addrs[room] = w_addrs[0];
    }
    // With no unit free a packet is still read and thrown away, so that the socket keeps draining.
    // The turn then counts as one without a packet, and the timers still run.
    if (room == 0) {
        std::vector<char> scratch(m_szPayloadSize);
        CSrtPacket temp;
        temp.setPayload(scratch.data(), scratch.size());
        const ChannelRecvStatus st = m_pChannel->recvfrom(w_addrs[0], temp);
        // The payload belongs to scratch, so it is detached before temp is destroyed.
        temp.setPayload(nullptr, 0);
        if (st == RECV_OK)
            LOGC(qrlog.Error, "LOCAL STORAGE DEPLETED. Dropping 1 packet: ");
        return st == RECV_ERROR ? -1 : 0;
    }
    CSrtPacket* packets[RECV_BATCH];
    for (int i = 0; i < room; ++i)
        packets[i] = &w_units[i]->m_Packet;
    const int got = m_pChannel->recvBatch(w_addrs, packets, w_status, room);
    // Units that got no packet go back. With room 8 and got 3 these are units 3 to 7; after an
    // error got is negative and all of them are returned.
    for (int i = std::max(got, 0); i < room; ++i)
        m_UnitQueue.markFree(w_units[i]);
    if (qrlog.Debug.CheckEnabled()) {
        for (int i = 0; i < got; ++i)
            if (w_status[i] == RECV_OK)
                LOGC(qrlog.Debug, "INCOMING PACKET: FROM=" << w_addrs[i].toString() << " BOUND="
                                                           << m_pChannel->bindAddress().toString() << " "
                                                           << w_units[i]->m_Packet.describe());
    }
    return got;
}

// Handles a packet with socket id 0. The listener lock is held throughout the request, so that
// removeListener() cannot return while the listener is at work.
EConnProcessing CRcvQueue::worker_ProcessConnectionRequest(CPoolUnit* unit, const SocketAddress& addr)
{
    LOGC(cnlog.Debug, "Got sockID=0 from " << addr.toString() << " - trying to resolve it as a connection request...");
    int r;
    {
        UniqueLock lk(m_LSLock);
        if (!m_pListener) {
            // Without a listener the packet may answer a connector, which id 0 finds by its
            // address alone. That handling does not need the listener, so its lock is given up
            // first.
            lk.unlock();
            return worker_TryAsyncRend_OrStore(0, unit, addr);
        }
        LOGC(cnlog.Note, "PASSING request from: " << addr.toString() << " to agent:" << m_pListener->socketID());
        SRT_STEP_FAULT(Handshake, m_pListener->socketID());
        r = m_pListener->processConnectRequest(addr, unit->m_Packet);
    }
    LOGC(cnlog.Note, "Listener managed the connection request from: " << addr.toString()
                                                                       << " result:" << reqTypeStr(r));
    return r == 0 ? CONN_CONCLUDING : CONN_REJECTED;
}

// Runs on the worker's thread. A connection enters the list, for its timers, and the map, for its
// packets, together; sweepTimers() takes it out of both again.
void CRcvQueue::admitNewEntries()
{
    while (hasNewEntry()) {
        CUDT* u = takeNewEntry();
        if (u) {
            m_RcvUList.insert(u);
            m_Hash[u->socketID()] = u;
        }
    }
}

EConnProcessing CRcvQueue::worker_ProcessAddressedPacket(SRTSOCKET id, CPoolUnit* unit, const SocketAddress& addr)
{
    auto it = m_Hash.find(id);
    if (it == m_Hash.end() && hasNewEntry()) {
        // A connection completed while this packet was on its way in: its
        // first packets must not miss it.
        admitNewEntries();
        it = m_Hash.find(id);
    }
    // An id without a running connection may belong to one that is still connecting.
    if (it == m_Hash.end())
        return worker_TryAsyncRend_OrStore(id, unit, addr);
    CUDT* u = it->second;
    // The id alone is not enough: a packet from another address than the peer's is dropped.
    // CONN_AGAIN also ends the turn in worker_Handle(), without a timer sweep.
    if (!sameAddress(addr, u->peerAddr()))
        return CONN_AGAIN;
    if (!u->connected() || u->broken() || u->closing())
        return CONN_REJECTED;
    const CSrtPacket& pkt = unit->m_Packet;
    // Whatever its packet throws ends this turn of the connection; after
    // too many (in a row, or in a short time) it is broken.
    const bool ok = srt::guardedStep("SRT:RcvQ", [&] {
        if (!pkt.isControl())
            u->processData(unit);
        else if (pkt.ctrlType() == UMSG_UDPDATA)
            u->processDataUdp(unit);
        else
            u->processCtrl(pkt);
        if (u->config().iUdpPassthrough != 1) {
            SRT_STEP_FAULT(Timers, u->socketID());
            u->checkTimers();
        }
    });
    if (ok)
        u->m_PacketStepFailures.succeeded();
    else if (u->m_PacketStepFailures.failed())
        srt::guardedStep("SRT:RcvQ", [u] { u->breakAfterStepFailures("SRT:RcvQ"); });
    // Being served moves the connection to the back, so sweepTimers() passes it over for the next
    // 10 ms.
    if (u->rcvNode()->m_bOnList)
        m_RcvUList.update(u);
    return ok ? CONN_RUNNING : CONN_REJECTED;
}

EConnProcessing CRcvQueue::worker_TryAsyncRend_OrStore(SRTSOCKET id, CPoolUnit* unit, const SocketAddress& addr)
{
    // retrieve() replaces an id of 0 with the id it found, and the unpin and the store below need
    // that one. It also pins, so the guard must follow directly.
    CUDT* u = m_Connectors.retrieve(addr, id);
    if (!u)
        return CONN_AGAIN;
    // Unpinned on the way out, also by an exception.
    struct Unpin {
        CConnectorQueue& queue;
        SRTSOCKET id;
        ~Unpin() { queue.unpin(id); }
    } unpin{m_Connectors, id};
    if (u->config().bBlockingRecv) {
        // The unit returns to the pool after this turn, so the thread waiting in
        // takeStoredPacket() gets a copy of its own.
        storePacket(id, unit->m_Packet.clone());
        return CONN_RUNNING;
    }
    SRT_STEP_FAULT(Handshake, id);
    return u->processAsyncConnectResponse(unit->m_Packet);
}

// Serves connections that have been untouched for more than 10 ms, oldest first. At 50 ms the
// limit is 40: entries from 20 and 38 are served and go to the back with a new time, and one from
// 45 ends the sweep. As the limit is fixed, none is served twice. With all set, each connection is
// unlisted instead, whatever its state.
void CRcvQueue::sweepTimers(bool all)
{
    const TimePoint limit = SteadyClock::now() - fromMicroseconds(10000);
    CRcvUListNode* n = m_RcvUList.first();
    while (n && (all || n->m_tsTimeStamp < limit)) {
        CUDT* u = n->m_pUDT;
        if (all || !u->connected() || u->broken() || u->closing()) {
            LOGC(qrlog.Debug, u->logPrefix() << " SOCKET broken, REMOVING FROM RCV QUEUE/MAP.");
            m_Hash.erase(u->socketID());
            m_RcvUList.remove(u);
            // Comes last, because the collector waits for this flag: afterwards neither u nor n
            // may be touched.
            n->m_bOnList = false;
        } else {
            // A connection whose timers throw goes to the back like the
            // others, so that the connections behind it keep their timers;
            // after too many failures (in a row, or in a short
            // time) it is broken.
            if (u->config().iUdpPassthrough != 1) {
                if (srt::guardedStep("SRT:RcvQ", [u] {
                        SRT_STEP_FAULT(Timers, u->socketID());
                        u->checkTimers();
                    }))
                    u->m_TimerStepFailures.succeeded();
                else if (u->m_TimerStepFailures.failed())
                    srt::guardedStep("SRT:RcvQ", [u] { u->breakAfterStepFailures("SRT:RcvQ"); });
            }
            m_RcvUList.update(u);
        }
        n = m_RcvUList.first();
        if (n && !all && n->m_tsTimeStamp >= limit)
            break;
    }
}

// Handles one turn, with or without a packet. A negative id or CONN_AGAIN ends it at once;
// otherwise the timers are swept and the connectors get their pass, with unit null when nothing
// was received.
void CRcvQueue::worker_Handle(ChannelRecvStatus rst, CPoolUnit* unit, const SocketAddress& sa)
{
    bool handled = false;
    const SRTSOCKET id = unit ? unit->m_Packet.m_iID : 0;
    if (rst == RECV_OK) {
        if (id < 0) {
            LOGC(qrlog.Debug, "RECEIVED negative socket id '" << id << "', rejecting (POSSIBLE ATTACK)");
            return;
        }
        // Nothing a peer sends may end the worker: a packet (a handshake
        // above all) whose handling throws is dropped, reported as any
        // failed step (fuzz builds abort), and the timers and connectors
        // below still get their turn. A peer whose handshake was dropped
        // repeats it.
        if (!srt::guardedStep("SRT:RcvQ", [&] {
                m_WorkerCst = id == 0 ? worker_ProcessConnectionRequest(unit, sa)
                                      : worker_ProcessAddressedPacket(id, unit, sa);
            }))
            m_WorkerCst = CONN_REJECTED;
        if (m_WorkerCst == CONN_AGAIN)
            return;
        handled = true;
    }
    sweepTimers(false);
    if (handled)
        LOGC(qrlog.Debug, "worker: RECEIVED PACKET --> updateConnStatus. cst=" << connectStatusName(m_WorkerCst)
                                                                              << " id=" << id);
    m_Connectors.updateConnStatus(rst, m_WorkerCst, unit);
}

void* CRcvQueue::worker(void* param)
{
    auto* self = static_cast<CRcvQueue*>(param);
    SocketAddress addrs[RECV_BATCH];
    const int ver = self->m_UnitQueue.getIPversion();
    // Sets the address family that worker_RetrieveUnits() copies to the other slots; anything but
    // IPv4 or IPv6 becomes 0.
    addrs[0].sa.sa_family = sa_family_t(ver == AF_INET || ver == AF_INET6 ? ver : 0);
    SocketAddress local;
    self->m_pChannel->getSockAddr(local);
    LOGC(qrlog.Debug, "rcv work start " << local.toString());
    bool error = false;
    CPoolUnit* units[RECV_BATCH];
    ChannelRecvStatus status[RECV_BATCH];
    while (!self->m_bClosing) {
#ifdef SRT_FUZZ_HOOK
        // Held for the whole turn, so fuzzHold(true) gets the lock between turns only. The wait
        // gives the lock up and looks at m_bClosing at least every 10 ms.
        std::unique_lock<std::mutex> turn(self->m_FuzzLock);
        while (self->m_bFuzzHeld.load() && !self->m_bClosing)
            self->m_FuzzCond.wait_for(turn, std::chrono::milliseconds(10));
        if (self->m_bClosing)
            break;
#endif
        const int got = self->worker_RetrieveUnits(units, addrs, status);
        if (got < 0) {
            error = true;
            break;
        }
        // Whatever a connection throws while its packet or its timers are
        // handled ends that turn only.
        if (got == 0) {
            srt::guardedStep("SRT:RcvQ", [&] { self->worker_Handle(RECV_AGAIN, nullptr, addrs[0]); });
            continue;
        }
        for (int i = 0; i < got; ++i) {
            // Its turn: free again unless handling it stores it.
            self->m_UnitQueue.markFree(units[i]);
            srt::guardedStep("SRT:RcvQ", [&] {
                self->worker_Handle(status[i], status[i] == RECV_OK ? units[i] : nullptr, addrs[i]);
            });
        }
    }
    if (error) {
        if (self->m_bClosing)
            LOGC(qrlog.Debug, "CChannel reported error, but Queue is closing - INTERRUPTING worker.");
        else
            LOGC(qrlog.Fatal, "CChannel reported ERROR DURING TRANSMISSION - IPE. INTERRUPTING worker anyway.");
    }
    // Leave no connection marked as listed: the collector waits for this.
    while (self->hasNewEntry()) {
        CUDT* u = self->takeNewEntry();
        if (u)
            u->rcvNode()->m_bOnList = false;
    }
    self->sweepTimers(true);
    LOGC(qrlog.Debug, "rcv work exit " << local.toString());
    return nullptr;
}

#ifdef SRT_FUZZ_HOOK
// While held, the calling thread does the worker's job through fuzzDeliver() and
// fuzzUnlistClosed(). The same thread must hold and release, as it owns the mutex. Asking for the
// state already in force does nothing.
void CRcvQueue::fuzzHold(bool hold)
{
    if (hold == m_FuzzHold.owns_lock())
        return;
    if (hold) {
        // Set first: the worker, between two turns, then lets go for good.
        m_bFuzzHeld = true;
        m_FuzzHold = std::unique_lock<std::mutex>(m_FuzzLock);
        return;
    }
    m_bFuzzHeld = false;
    m_FuzzHold.unlock();
    m_FuzzCond.notify_all();
}

// Drops connections that have ended, without running any timers. The worker must be held, since
// the list and the map have no lock.
void CRcvQueue::fuzzUnlistClosed()
{
    for (CRcvUListNode* n = m_RcvUList.first(); n;) {
        // Read before the removal, which clears the node's links.
        CRcvUListNode* next = n->m_pNext;
        CUDT* u = n->m_pUDT;
        if (!u->connected() || u->broken() || u->closing()) {
            m_Hash.erase(u->socketID());
            m_RcvUList.remove(u);
            n->m_bOnList = false;
        }
        n = next;
    }
}

// The datagram as CChannel::recvfrom would give it: one too short for a
// header or too long for a unit is dropped, and the turn goes on as after a
// wait that ran out.
void CRcvQueue::fuzzDeliver(const SocketAddress& from, const char* data, size_t len)
{
    if (m_RcvUList.first())
        m_pTimer->tick();
    admitNewEntries();
    // The unit is not marked taken, since it is handled at once; the early returns below therefore
    // have nothing to give back.
    CPoolUnit* u = m_UnitQueue.takeFreeUnit();
    if (!u) {
        LOGC(qrlog.Error, "LOCAL STORAGE DEPLETED. Dropping 1 packet: ");
        worker_Handle(RECV_AGAIN, nullptr, from);
        return;
    }
    const size_t hdr = CSrtPacket::HDR_SIZE;
    CSrtPacket& pkt = u->m_Packet;
    // The first test guards the subtraction, which would wrap to a huge value for a datagram
    // shorter than the header.
    if (len < hdr || len - hdr > m_szPayloadSize) {
        worker_Handle(RECV_AGAIN, nullptr, from);
        return;
    }
    pkt.setDataLength(m_szPayloadSize);
    iovec* v = pkt.ioVectors();
    memcpy(v[0].iov_base, data, hdr);
    memcpy(v[1].iov_base, data + hdr, len - hdr);
    pkt.setDataLength(len - hdr);
    // The header was copied as it came from the network; worker_Handle() reads the socket id in
    // host order.
    pkt.toHostOrder();
    worker_Handle(RECV_OK, u, from);
}
#endif
