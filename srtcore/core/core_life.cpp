// Connection object lifecycle: construction, open, listen, close, options,
// statistics and the SYN cookie.
#include <netdb.h>

#include <cstring>

#include "api.h"
#include "core.h"
#include "logging.h"
#include "md5.h"
#include "queue.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Mixed into every cookie: peers only echo the cookie, so a secret nobody
// outside the process knows keeps spoofed conclusions from matching it.
const std::string& cookieSecret()
{
    // The static is built once, on first use, and C++ makes that safe when several threads arrive
    // together. Every cookie in the process shares this one secret, so a cookie baked earlier can
    // be computed again and compared.
    static const std::string secret = [] {
        std::string s;
        // The shift binds tighter than the xor, so the second draw is moved up 15 bits before it
        // is folded into the first.
        for (int i = 0; i < 4; ++i)
            s += std::to_string(uint32_t(randomInt(0, 0x7FFFFFFF)) ^ uint32_t(randomInt(0, 0xFFFF)) << 15) + ".";
        return s;
    }();
    return secret;
}
// Added to the minute count in bakeOnce() and raised by bake() on a collision. It is atomic
// because connections on different threads share it, and raising it changes the cookies of all of
// them from then on.
std::atomic<int> g_cookieDistractor{0};
} // namespace

// Starts a socket with no ancestor. The drop flag set here is provisional, since clearData()
// replaces it from the configuration when the socket is opened. With a null peer cache,
// closeInternal() stores no measurements.
CUDT::CUDT(CSrtSocket* parent) : m_parent(parent)
{
    construct();
    m_bTLPktDrop = true;
    m_pPeerCache = nullptr;
    m_iFlowWindowSize = 0;
}

// Derives a connection from an existing one. The configuration must be copied before
// applyPrivateDefaults() adjusts the copy, and the reorder tolerance is then taken from that
// adjusted configuration, not from the ancestor's current tolerance. The new object is not open
// yet: open() still has to run.
CUDT::CUDT(CSrtSocket* parent, const CUDT& ancestor) : m_parent(parent)
{
    construct();
    m_config = ancestor.m_config;
    applyPrivateDefaults(m_config);
    m_SrtHsSide = ancestor.m_SrtHsSide;
    m_bTLPktDrop = ancestor.m_bTLPktDrop;
    m_iReorderTolerance = m_config.iReorderLimit;
    m_pPeerCache = ancestor.m_pPeerCache;
    m_cbConnectHook = ancestor.m_cbConnectHook;
    m_cbConnectOpaque = ancestor.m_cbConnectOpaque;
}

// Shared by both constructors. The two list nodes are owned here and point back at this object,
// which is how a queue holding a node finds its connection.
void CUDT::construct()
{
    m_pSNode = std::make_unique<CSNode>();
    m_pSNode->m_pUDT = this;
    m_pRNode = std::make_unique<CRcvUListNode>();
    m_pRNode->m_pUDT = this;
    m_iSrtHsRetriesLeft = 11;
    initSynch();
}

// Only the condition variables are torn down here. Waking callers, joining the delivery thread and
// leaving queues and epolls is the work of closeInternal() or releaseAfterFailedClose(), which has
// to come first.
CUDT::~CUDT()
{
    destroySynch();
}

void CUDT::initSynch()
{
    m_SendBlockCond.init();
    m_RecvDataCond.init();
    m_RcvTsbPdCond.init();
}

// Waiters are notified before anything is destroyed, because a condition variable must not go away
// while a thread still waits on it.
void CUDT::destroySynch()
{
    m_SendBlockCond.notifyAll();
    m_RecvDataCond.notifyAll();
    m_RcvTsbPdCond.notifyAll();
    m_SendBlockCond.destroy();
    m_RecvDataCond.destroy();
    m_RcvTsbPdCond.destroy();
}

std::string CUDT::logPrefix() const
{
    return connPrefix(m_SocketID);
}

// An index out of range reads as 0, a value setCongParam() refuses to store.
int CUDT::congParam(int index) const
{
    if (index < 0 || index >= CSocketConfig::CONG_PARAM_COUNT)
        return 0;
    return m_config.aiCongParam[index];
}

int CUDT::setCongParam(int index, const int32_t* value)
{
    // The cast turns a negative index into a huge unsigned one (-1 becomes 4294967295), so a
    // single comparison rejects both ends.
    if (unsigned(index) > 16u || !value || *value == 0)
        return -1;
    // Index 16 is a switch, not an array slot, and only the low byte counts. As a plain 0 is
    // refused above, switching it off takes a nonzero value with an empty low byte: 0x100 & 0xFF
    // is 0, which stores false.
    if (index == 16)
        m_config.bSendCongParam = (*value & 0xFF) != 0;
    else
        m_config.aiCongParam[index] = *value;
    return 0;
}

// Puts the per-connection state back to its starting values. open() calls it with the connection
// lock held, before it sets the timers.
void CUDT::clearData()
{
    // Must come before the byte delivery rate below, which is derived from it. A segment size of
    // 1500 gives 1456; sampleStats() adds the same 44 back when it computes bandwidth.
    m_iMaxSRTPayloadSize = m_config.iSegmentSize - 44;
    LOGC(cnlog.Debug, "clearData: PAYLOAD SIZE: " << m_iMaxSRTPayloadSize);
    m_iEXPCount = 1;
    // The value 1 doubles as the mark for "no estimate yet": sampleStats() then asks the receive
    // time window instead.
    m_iBandwidth = 1;
    m_iDeliveryRate = 16;
    m_iByteDeliveryRate = 16 * m_iMaxSRTPayloadSize;
    m_iAckSeqNo = 0;
    m_tsLastAckTime = SteadyClock::now();
    m_iAckHoleBaseline = 0;
    {
        ScopedLock lk(m_StatsLock);
        m_stats = srt::CConnStats();
        // One reading serves as start of the connection, of the totals and of the first interval.
        // bakeOnce() also counts its minutes from m_tsStartTime, so opening the socket restarts
        // that count.
        m_tsStartTime = SteadyClock::now();
        m_stats.tsStart = m_tsStartTime;
        m_stats.lastSample = m_tsStartTime;
    }
    m_bPeerTsbPd = false;
    m_iPeerTsbPdDelay_ms = 0;
    m_bTsbPd = false;
    // The delay and the drop flag begin with the local configuration, while what concerns the peer
    // stays off or zero. getOpt() reports these live fields only once connected.
    m_iTsbPdDelay_ms = m_config.iOwnLatencyMs;
    m_bTLPktDrop = m_config.bLateDrop;
    m_bPeerTLPktDrop = false;
    m_bPeerNakReport = false;
    m_bPeerRexmitFlag = false;
    m_tsRcvPeerStartTime = TimePoint();
}

// Prepares the socket for listening or connecting. m_bOpened is set last, under the lock, so
// listen() cannot get past its check while the state is half reset.
void CUDT::open()
{
    ScopedLock cg(m_ConnectionLock);
    clearData();
    m_pSNode->m_tsTimeStamp = SteadyClock::now();
    // -1 is no heap position, so the node starts outside the send schedule; the receive node below
    // likewise starts unlinked.
    m_pSNode->m_iHeapLoc = -1;
    m_pRNode->m_tsTimeStamp = SteadyClock::now();
    m_pRNode->m_pPrev = m_pRNode->m_pNext = nullptr;
    m_pRNode->m_bOnList = false;
    // Times are in microseconds: a smoothed RTT of 100 ms with a variance of half that, until a
    // real measurement arrives.
    m_iSRTT = 100000;
    m_iRTTVar = 50000;
    m_bIsFirstRTTReceived = false;
    m_tdMinNakInterval = fromMilliseconds(300);
    m_tdMinExpInterval = fromMilliseconds(300);
    m_tdACKInterval = fromMicroseconds(COMM_SYN_INTERVAL_US);
    m_tdNAKInterval = m_tdMinNakInterval;
    const TimePoint now = SteadyClock::now();
    // All these stamps take the same reading, so no timeout starts out with an offset against
    // another.
    m_tsLastRspTime = m_tsLastRecvDataTime = m_tsLastRspAckTime = m_tsLastSndTime = m_tsLastSendDataTime = now;
    // Kept as a plain count since the epoch; noAckWithin15s() turns it back into a time point.
    // Setting it here means a connection that has had no ACK yet is measured from its opening.
    m_tsLastAckRecvUs = now.sinceEpoch();
    // Both deadlines depend on the intervals assigned above. The first NAK check therefore falls
    // due 300 ms after opening.
    m_tsNextACKTime = now + m_tdACKInterval;
    m_tsNextNAKTime = now + m_tdNAKInterval;
    m_iReXmitCount = 1;
    m_iPktCount = 0;
    m_iLightACKCount = 1;
    m_tsNextSendTime = TimePoint();
    m_tdSendTimeDiff = Duration();
    m_bOpened = true;
}

// Needs an opened socket that is neither connecting nor connected. Listening twice is harmless, as
// the second call returns early.
void CUDT::listen()
{
    ScopedLock cg(m_ConnectionLock);
    if (!m_bOpened)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    if (m_bConnecting || m_bConnected)
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    if (m_bListening)
        return;
    // A negative result means the queue did not accept this listener. The flag is set only after
    // success, so a failed call leaves nothing for leaveRcvQueue() to remove.
    if (m_pRcvQueue->setListener(this) < 0)
        throw CUDTException(MJ_NOTSUP, MN_BUSY, 0);
    m_bListening = true;
}

void CUDT::markOnRcvList()
{
    m_pRNode->m_bOnList = true;
}

// Gets other threads out of this object: it wakes blocked callers, waits for them to leave and
// joins the delivery thread. Set m_bClosing first, so that woken threads can see why they were
// woken. The caller must not hold the send, receive or start-up locks, since they are taken here.
void CUDT::releaseSynch()
{
    {
        // Notifying under the lock closes the gap between a waiter's check and its wait, where a
        // wake-up would otherwise be lost.
        ScopedLock lk(m_SendBlockLock);
        m_SendBlockCond.notifyAll();
    }
    {
        // The empty block is a barrier: the lock is granted only when a thread holding m_SendLock
        // has let it go.
        ScopedLock lk(m_SendLock);
    }
    {
        ScopedLock lk(m_RecvLock);
        m_RecvDataCond.notifyAll();
        m_RcvTsbPdCond.notifyAll();
    }
    // The TSBPD thread itself (breaking its connection) neither joins
    // itself nor takes the start-up lock: a close may hold that lock while
    // it joins this very thread.
    if (!runsTsbpdOf(this)) {
        ScopedLock lk(m_RcvTsbPdStartupLock);
        // A thread joining itself would deadlock, hence the comparison of ids as well as the test
        // for a joinable thread.
        if (m_RcvTsbPdThread.joinable() && !pthread_equal(m_RcvTsbPdThread.id(), pthread_self()))
            m_RcvTsbPdThread.join();
    }
    {
        // Another barrier, this time for a holder of the receive lock that was woken above and is
        // still on its way out.
        ScopedLock lk(m_RecvLock);
    }
}

// Reports the error while the subscriptions still exist, so that waiting pollers get to see it,
// and only then ends them. The epoll lock is held just for copying and clearing the set, not
// across the calls into the epoll object.
void CUDT::leaveEpolls()
{
    CEPoll& ep = CUDTUnited::instance().epoll();
    std::set<int> ids;
    {
        ScopedLock lk(ep.lock());
        ids = m_sPollID;
    }
    LOGC(smlog.Debug, "close: SETTING ERR readiness on E of @" << m_SocketID);
    ep.update_events(m_SocketID, m_sPollID, SRT_EPOLL_ERR, true);
    for (int eid : ids) {
        // A failure on one epoll is swallowed so that the remaining ones are still handled. The
        // empty event mask means nothing on this socket is watched any longer.
        try {
            const int none = 0;
            ep.update_usock(eid, m_SocketID, &none);
        } catch (...) {
        }
    }
    ScopedLock lk(ep.lock());
    m_sPollID.clear();
}

// Takes the socket off the receive queue, as listener or as pending connector. It takes no lock
// itself: closeInternal() calls it with the connection lock held, and releaseAfterFailedClose()
// relies on being the last user.
void CUDT::leaveRcvQueue()
{
    if (m_bListening) {
        m_bListening = false;
        m_pRcvQueue->removeListener(this);
    } else if (m_bConnecting && m_pRcvQueue) {
        m_pRcvQueue->removeConnector(m_SocketID);
    }
}

// Ends listening without closing. The socket stays open, so listen() may be called on it again.
void CUDT::leaveListening()
{
    ScopedLock cg(m_ConnectionLock);
    if (m_bListening) {
        m_bListening = false;
        m_pRcvQueue->removeListener(this);
    }
}

// Fallback for a close that did not complete. It does nothing if closeInternal() got as far as
// clearing m_bOpened. The steps are guarded one by one so that trouble in one does not keep the
// next from running, and no shutdown message is sent to the peer.
void CUDT::releaseAfterFailedClose() noexcept
{
    if (!m_bOpened)
        return;
    LOGC(smlog.Error, logPrefix() << " close failed: releasing what it left before the socket is freed");
    // No other thread reaches the socket any more (the collector took it
    // out of every table and queue list): the connection lock is not taken.
    m_bClosing = true;
    srt::guardedStep("SRT:GC", [this] { leaveEpolls(); });
    srt::guardedStep("SRT:GC", [this] { releaseSynch(); });
    srt::guardedStep("SRT:GC", [this] { leaveRcvQueue(); });
    m_bConnected = false;
    m_bOpened = false;
}

// Returns true once the socket is closed. False has two meanings: the socket was not open, or a
// non-blocking linger still has data to send and the socket remains open. m_bOpened tells them
// apart.
bool CUDT::closeInternal()
{
    if (!m_bOpened)
        return false;
    SRT_STEP_FAULT(Close, m_SocketID);
    LOGC(smlog.Debug, logPrefix() << " - closing socket:");
    // A linger the collector has ended is over: the close goes on.
    if (m_config.lingerOpt.l_onoff != 0 && !m_bLingerOver) {
        const TimePoint entertime = SteadyClock::now();
        LOGC(smlog.Debug, logPrefix() << " ... (linger)");
        // Waiting makes sense only while the connection can still drain its send buffer. A break,
        // a disconnect or an empty buffer ends the loop, and a linger time of 0 seconds leaves it
        // on the first pass.
        while (!m_bBroken && m_bConnected && m_pSndBuffer && m_pSndBuffer->getPacketCount() > 0) {
            if (countSeconds(SteadyClock::now() - entertime) >= m_config.lingerOpt.l_linger)
                break;
            if (!m_tsLingerExpiration.isZero() && m_tsLingerExpiration >= entertime)
                break;
            // In blocking mode the buffer is polled every millisecond. In non-blocking mode the
            // call returns at once, before any teardown has begun.
            if (m_config.bBlockingSend) {
                usleep(1000);
                continue;
            }
            if (m_tsLingerExpiration.isZero())
                m_tsLingerExpiration = entertime + fromSeconds(m_config.lingerOpt.l_linger);
            LOGC(smlog.Debug, "CUDT::close: linger-nonblocking, setting expire time T="
                                  << formatTime(m_tsLingerExpiration));
            return false;
        }
    }
    if (m_bConnected && m_pSndQueue)
        m_pSndQueue->schedule().remove(this);

    // Done before the connection lock is taken, so the epoll lock is not nested inside it here.
    // The second look at m_bOpened covers another thread finishing the close in the meantime.
    leaveEpolls();
    if (!m_bOpened)
        return true;

    // Raised before waiting for the lock, so setOpt() and the statistics calls already refuse new
    // work, and threads woken by releaseSynch() find it set.
    m_bClosing = true;
    ScopedLock cg(m_ConnectionLock);
    // Has to precede the send and receive locks further down, because it acquires both itself and
    // would deadlock if they were already held.
    releaseSynch();
    leaveRcvQueue();
    if (m_bConnected) {
        if (!m_bShutdown) {
            LOGC(smlog.Debug, logPrefix() << "CLOSING - sending SHUTDOWN to the peer @" << m_PeerID);
            sendCtrl(UMSG_SHUTDOWN);
        }
        // Keeps the measured RTT and bandwidth under the peer's address. Only a connection that
        // was established gets here, so starting values of failed attempts are not stored.
        if (m_pPeerCache) {
            CPeerCacheEntry entry;
            entry.fromAddress(m_PeerAddr);
            entry.m_iSRTT = m_iSRTT;
            entry.m_iBandwidth = m_iBandwidth;
            m_pPeerCache->update(entry);
        }
        m_bConnected = false;
    }
    LOGC(smlog.Debug, "CLOSING, joining send/receive threads");
    // Same order as in setOpt(): connection, send, receive. Changing it in one place only could
    // deadlock the two. Both locks stay held until return, which keeps send and receive calls out
    // during the final reset.
    ScopedLock sl(m_SendLock);
    ScopedLock rl(m_RecvLock);
    {
        // The crypto object is dropped under the receive buffer lock, so a thread working under
        // that lock cannot lose it halfway.
        ScopedLock bl(m_RcvBufferLock);
        if (m_pCryptoControl) {
            m_pCryptoControl->close();
            m_pCryptoControl.reset();
        }
    }
    m_uPeerSrtVersion = 0;
    m_tsRcvPeerStartTime = TimePoint();
    m_bOpened = false;
    return true;
}

void CUDT::invokeConnectCallback(int code)
{
    if (m_cbNotifyHook)
        m_cbNotifyHook(m_cbNotifyOpaque, m_SocketID, code, &m_PeerAddr.sa, -1);
}

// The comparison is strict: exactly 15 seconds of silence does not count yet.
bool CUDT::noAckWithin15s(const TimePoint& now) const
{
    return (now - TimePoint(m_tsLastAckRecvUs.load())) > fromMicroseconds(15000000);
}

// Computes a cookie from the secret, the peer's address and port, and a minute count, so nothing
// has to be stored per peer. The same inputs give the same cookie, which is what makes later
// checking possible.
int32_t CUDT::bakeOnce(const SocketAddress& addr, int correction) const
{
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    // The numeric flags avoid a name lookup and keep the text the same on every call for one
    // address.
    getnameinfo(&addr.sa, addr.size(), host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    // Whole minutes since this object's start. At 150 seconds the division gives 2; with a
    // correction of -1 it is 1, which reproduces a cookie baked between 60 and 119 seconds,
    // provided the distractor has not moved.
    const int64_t minutes = countMicroseconds(SteadyClock::now() - m_tsStartTime) / 60000000 +
                            g_cookieDistractor.load() + correction;
    const std::string text = cookieSecret() + host + ":" + serv + ":" + std::to_string(minutes);
    unsigned char digest[16];
    md5Text(text.c_str(), digest);
    int32_t cookie;
    memcpy(&cookie, digest, 4);
    return cookie;
}

// Tries to return a cookie that differs from current_cookie, raising the shared distractor after
// each collision. The limit keeps the loop finite: starting at 3 it is 13, so at most ten cookies
// are baked. Increments by other threads count too. After the last try the equal cookie is
// returned, so a caller cannot rely on getting a different one.
int32_t CUDT::bake(const SocketAddress& addr, int32_t current_cookie, int correction)
{
    const int rollover = g_cookieDistractor.load() + 10;
    for (;;) {
        const int32_t cookie = bakeOnce(addr, correction);
        if (cookie != current_cookie)
            return cookie;
        if (++g_cookieDistractor >= rollover)
            return cookie;
    }
}

void CUDT::setOpt(int optName, const void* optval, int optlen)
{
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    if (optName < 0 || optName > 64)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    // A bit mask, as the tests below show: 1 forbids a change once the socket is open, 2 once it
    // is connecting, connected or listening, and 4 marks options that also act on a live
    // connection.
    const int r = optionRestriction(optName);
    // Holding all three locks keeps close, send and receive calls from seeing a setting change
    // midway. The state tests must follow, since the state could otherwise change after them.
    ScopedLock cg(m_ConnectionLock);
    ScopedLock sg(m_SendLock);
    ScopedLock rg(m_RecvLock);
    if ((r & 1) && m_bOpened)
        throw CUDTException(MJ_NOTSUP, MN_ISBOUND, 0);
    if ((r & 2) && (m_bConnected || m_bConnecting || m_bListening))
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    // The first request for this option triggers the test, and availability is then asked again.
    // If it is still missing, the option keeps its old value and the call returns without an
    // exception; only the log tells.
    if (optName == SRTO_FECv2 && !CUDTUnited::instance().fecV2Available())
        CUDTUnited::instance().start_testfecv2();
    if (optName == SRTO_FECv2 && !CUDTUnited::instance().fecV2Available()) {
        LOGC(aclog.Error, "fec v2 not support, set option SRTO_FECv2 fail.");
        return;
    }
    if (m_config.set(optName, optval, optlen) == -1) {
        LOGC(aclog.Error, "OPTION: #" << optName << " UNKNOWN");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    // The new value is already in m_config. Congestion control and the reorder tolerance keep
    // working state of their own, so on a live connection they have to be told separately.
    if ((r & 4) && m_bConnected) {
        using namespace srt;
        switch (optName) {
        case SRTO_MAXBANDWIDTH:
            updateCC(TEV_INIT, TransmissionEventArg::ofInit(TEV_INIT_RESET));
            break;
        case SRTO_INPUTRATE:
        case SRTO_MININPUTRATE:
            updateCC(TEV_INIT, TransmissionEventArg::ofInit(TEV_INIT_INPUTBW));
            break;
        case SRTO_OVERHEADPCT:
            updateCC(TEV_INIT, TransmissionEventArg::ofInit(TEV_INIT_OHEADBW));
            break;
        case SRTO_REORDERTOLERANCE:
            m_iReorderTolerance = m_config.iReorderLimit;
            break;
        default:
            break;
        }
    }
}

namespace {
void putInt(void* out, int& len, int v)
{
    memcpy(out, &v, 4);
    len = 4;
}
void putBool(void* out, int& len, bool v)
{
    *static_cast<bool*>(out) = v;
    len = 1;
}
void putInt64(void* out, int& len, int64_t v)
{
    // A short buffer is refused before anything is written, so a caller never gets half a value.
    if (len < 8)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    memcpy(out, &v, 8);
    len = 8;
}
// Needs room for the terminating zero but reports the length without it: "abc" requires 4 bytes
// and sets len to 3.
void putText(void* out, int& len, const std::string& s)
{
    if (len < int(s.size()) + 1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    memcpy(out, s.c_str(), s.size() + 1);
    len = int(s.size());
}
} // namespace

// Most answers come from the configuration, while some options switch to the live value once the
// socket is open or connected. On return optlen holds the size actually written.
void CUDT::getOpt(int optName, void* optval, int& optlen)
{
    ScopedLock cg(m_ConnectionLock);
    const CSocketConfig& c = m_config;
    switch (optName) {
    case SRTO_MAXSEGMENT: putInt(optval, optlen, c.iSegmentSize); break;
    case SRTO_FC: putInt(optval, optlen, c.iFlowWindow); break;
    case SRTO_UDPSNDBUF: putInt(optval, optlen, c.iSockSndBytes); break;
    case SRTO_UDPRCVBUF: putInt(optval, optlen, c.iSockRcvBytes); break;
    case SRTO_SENDTIMEOUT: putInt(optval, optlen, c.iSendWaitMs); break;
    case SRTO_RECVTIMEOUT: putInt(optval, optlen, c.iRecvWaitMs); break;
    case SRTO_OVERHEADPCT: putInt(optval, optlen, c.iOverheadPct); break;
    case SRTO_SENDDROPDELAY: putInt(optval, optlen, c.iExtraDropDelayMs); break;
    case SRTO_OWNVERSION: putInt(optval, optlen, int(c.uOwnVersion)); break;
    case SRTO_REORDERTOLERANCE: putInt(optval, optlen, m_iReorderTolerance); break;
    case SRTO_MINPEERVERSION: putInt(optval, optlen, int(c.uMinPeerVersion)); break;
    case SRTO_IDLETIMEOUT: putInt(optval, optlen, c.iIdleLimitMs); break;
    case SRTO_RETRANSMITMODE: putInt(optval, optlen, c.iRexmitMode); break;
    case SRTO_RAWDATAGRAM: putInt(optval, optlen, c.iUdpPassthrough); break;
    case SRTO_FECv2: putInt(optval, optlen, c.iFECv2); break;
    case SRTO_PAYLOADSIZE: putInt(optval, optlen, int(c.zPayloadCap)); break;
    case SRTO_IPV6ONLYMODE: putInt(optval, optlen, c.iV6OnlyMode); break;
    case SRTO_SENDSYNC: putBool(optval, optlen, c.bBlockingSend); break;
    case SRTO_RECVSYNC: putBool(optval, optlen, c.bBlockingRecv); break;
    case SRTO_RENDEZVOUSMODE: putBool(optval, optlen, c.bRendezvousMode); break;
    case SRTO_REUSEADDRESS: putBool(optval, optlen, c.bAddrReuse); break;
    case SRTO_SENDER: putBool(optval, optlen, c.bSenderSide); break;
    case SRTO_TIMEDDELIVERY: putBool(optval, optlen, c.bTsbpdMode); break;
    case SRTO_PERIODICNAK: putBool(optval, optlen, c.bPeriodicNak); break;
    case SRTO_DRIFTTRACKING: putBool(optval, optlen, c.bDriftTracking); break;
    case SRTO_MESSAGEMODE: putBool(optval, optlen, c.bMessageMode); break;
    case SRTO_REQUIREENCRYPTION: putBool(optval, optlen, c.bRequireEncryption); break;
    case 3: putInt(optval, optlen, m_iISN); break;
    // Buffer sizes are kept in packets and reported in bytes. With a segment size of 1500 and 8192
    // packets this gives 1472 * 8192 = 12058624.
    case SRTO_SNDBUF: putInt(optval, optlen, (c.iSegmentSize - 28) * c.iSndBufPkts); break;
    case SRTO_RCVBUF: putInt(optval, optlen, (c.iSegmentSize - 28) * c.iRcvBufPkts); break;
    case SRTO_LINGERTIME:
        if (optlen < int(sizeof(LingerOpt)))
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
        memcpy(optval, &c.lingerOpt, sizeof(LingerOpt));
        optlen = sizeof(LingerOpt);
        break;
    case SRTO_MAXBANDWIDTH: putInt64(optval, optlen, c.llMaxBW); break;
    case SRTO_INPUTRATE: putInt64(optval, optlen, c.llInputRate); break;
    case SRTO_MININPUTRATE: putInt64(optval, optlen, c.llMinInputRate); break;
    case 17: putInt(optval, optlen, m_parent ? int(m_parent->m_Status.load()) : SRTS_NONEXIST); break;
    case 18: {
        int ev = 0;
        // A broken connection reports the error alone, whatever its buffers hold.
        if (m_bBroken) {
            ev = SRT_EPOLL_ERR;
        } else {
            if (m_pRcvBuffer && isRcvBufferReady())
                ev |= SRT_EPOLL_IN;
            if (m_pSndBuffer && m_pSndBuffer->getPacketCount() < c.iSndBufPkts)
                ev |= SRT_EPOLL_OUT;
        }
        putInt(optval, optlen, ev);
        break;
    }
    case 19: putInt(optval, optlen, m_pSndBuffer ? m_pSndBuffer->getPacketCount() : 0); break;
    case 20: {
        // Nested inside the connection lock, the same order closeInternal() uses.
        ScopedLock rl(m_RcvBufferLock);
        putInt(optval, optlen, m_pRcvBuffer ? m_pRcvBuffer->readableCount() : 0);
        break;
    }
    case SRTO_DELAY:
    // Before the connection is up there is only the configured delay; afterwards the one in force
    // is returned.
    case SRTO_RECVDELAY: putInt(optval, optlen, m_bConnected ? m_iTsbPdDelay_ms : c.iOwnLatencyMs); break;
    case SRTO_PEERDELAY: putInt(optval, optlen, m_bConnected ? m_iPeerTsbPdDelay_ms.load() : c.iPeerLatencyMs); break;
    case SRTO_PBKEYLEN: putInt(optval, optlen, c.iKeyLength); break;
    case 28:
    case 40:
    case 41: putInt(optval, optlen, 0); break;
    case SRTO_IPHOPLIMIT:
        // Once the socket is open with a send queue, the queue's own setting is what applies, so
        // it is asked instead of the configuration.
        putInt(optval, optlen, m_bOpened && m_pSndQueue ? m_pSndQueue->getIpTTL() : c.iTtl);
        break;
    case SRTO_IPTYPEOFSERVICE:
        putInt(optval, optlen, m_bOpened && m_pSndQueue ? m_pSndQueue->getIpToS() : c.iTos);
        break;
    case SRTO_TLPKTDROP: putBool(optval, optlen, m_bConnected ? m_bTLPktDrop : c.bLateDrop); break;
    case 35: putInt(optval, optlen, int(m_uPeerSrtVersion)); break;
    case SRTO_CONNECTTIMEOUT: putInt(optval, optlen, int(countMilliseconds(c.tdConnectWait))); break;
    case SRTO_STREAMNAME: putText(optval, optlen, c.sStreamId.str()); break;
    case SRTO_CONGESTIONTYPE: putText(optval, optlen, c.sCongestionType.str()); break;
    case SRTO_PACKETFILTER: putText(optval, optlen, c.sFilterConfig.str()); break;
    case SRTO_UPSTREAM: putText(optval, optlen, c.sTransportUrl.str()); break;
    // Can be set but not read back, so it is answered like an unknown option.
    case SRTO_TRANSMISSIONTYPE:
    default:
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
}

void CUDT::collectStats(CBytePerfMon& perf, bool clear, bool instantaneous)
{
    // Tested before m_bConnected, so a lost connection is reported as lost and not as one that
    // never existed.
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    if (!m_bConnected)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    sampleStats(perf, clear, instantaneous);
}

bool CUDT::tryCollectStats(CBytePerfMon& perf, bool clear, bool instantaneous)
{
    // The flags are read once: a connection that breaks after this point is
    // still sampled, as it stood.
    if (m_bBroken || m_bClosing || !m_bConnected)
        return false;
    sampleStats(perf, clear, instantaneous);
    return true;
}

// Fills perf in two stages: counters and rates under the statistics lock, then the buffer fields
// under the connection lock if it is free. When it is not, the function returns early and those
// fields are not updated here.
void CUDT::sampleStats(CBytePerfMon& perf, bool clear, bool instantaneous)
{
    {
        ScopedLock lk(m_StatsLock);
        const TimePoint now = SteadyClock::now();
        fillCounters(m_stats, now, perf);
        perf.usPktSndPeriod = double(m_tdSendInterval.load());
        perf.pktFlowWindow = m_iFlowWindowSize;
        perf.pktCongestionWindow = int(m_dCongestionWindow);
        // Taking the number after the last one sent keeps the range valid when nothing is in
        // flight. If length counts both ends, a last ACK of 100 and a last sent 104 give 6 - 1 =
        // 5, and a last ACK of 105 gives 1 - 1 = 0.
        perf.pktFlightSize = SeqNumber::length(m_iSndLastAck, SeqNumber::next(m_iSndCurrSeqNo)) - 1;
        perf.msRTT = m_iSRTT / 1000.0;
        perf.msSndTsbPdDelay = m_bPeerTsbPd ? m_iPeerTsbPdDelay_ms.load() : 0;
        perf.msRcvTsbPdDelay = m_bTsbPd ? m_iTsbPdDelay_ms : 0;
        perf.byteMSS = m_config.iSegmentSize;
        perf.pktReorderTolerance = m_iReorderTolerance;
        const int64_t maxBW = m_config.llMaxBW;
        // A configured limit wins; otherwise the controller's figure is used once it is ready.
        // Bytes per second become megabits: 1250000 * 8 / 1000000 = 10.
        if (maxBW > 0)
            perf.mbpsMaxBW = double(maxBW) * 8 / 1000000.0;
        else if (m_CongCtl.ready())
            perf.mbpsMaxBW = double(m_CongCtl->statsBandwidth()) * 8 / 1000000.0;
        // Clearing follows the copy into perf, so the caller still receives the interval that ends
        // here.
        if (clear) {
            m_stats.clearInterval();
            m_stats.lastSample = now;
        }
    }
    const int bw = m_iBandwidth == 1 ? m_RcvTimeWindow.getBandwidth() : m_iBandwidth.load();
    // The estimate is in packets per second, each counted at full segment size: 1000 packets of
    // 1500 bytes make 12 Mbps.
    perf.mbpsBandwidth = double(bw) * double(m_iMaxSRTPayloadSize + 44) * 8 / 1000000.0;

    // Buffer fields only when the connection is not busy being set up or
    // closed: a statistics call never waits for that.
    ScopedTryLock connection(m_ConnectionLock);
    if (!connection.owns())
        return;
    if (m_pSndBuffer) {
        int bytes = 0, span = 0;
        const int pkts = instantaneous ? m_pSndBuffer->getBufferState(bytes, span)
                                       : m_pSndBuffer->getAvgBufState(bytes, span);
        perf.pktSndBuf = pkts;
        // Headers are added per packet on top of the byte count the buffer reports.
        perf.byteSndBuf = bytes + int(srt::kPktHeaderBytes) * pkts;
        perf.msSndBuf = span;
        perf.byteAvailSndBuf = m_config.iSegmentSize * (m_config.iSndBufPkts - pkts);
    }
    if (m_pRcvBuffer) {
        // getAvailRcvBufferSizeNoLock() leaves the locking to its caller, so it must stay inside
        // this scope.
        ScopedLock bl(m_RcvBufferLock);
        perf.byteAvailRcvBuf = getAvailRcvBufferSizeNoLock() * m_config.iSegmentSize;
        int bytes = 0, span = 0;
        perf.pktRcvBuf = instantaneous ? m_pRcvBuffer->getDataSizeState(bytes, span)
                                       : m_pRcvBuffer->getAvgDataSize(bytes, span);
        perf.byteRcvBuf = bytes;
        perf.msRcvBuf = span;
    }
}

// Logs a detailed dump of a sample, combining the figures in p with live values read here under
// their own locks.
void CUDT::srtWriteStats(const CBytePerfMon& p, SRTSOCKET id)
{
    // Samples with no more than 200 packets in either direction are not worth a dump.
    if (p.pktRecv <= 200 && p.pktSent <= 200)
        return;
    // Once the dump count has passed 10, only samples with more than 10 belated, retransmitted or
    // filter-recovered packets are logged.
    if (p.pktRcvBelated <= 10 && p.pktRcvRetrans <= 10 && p.pktRcvFilterSupply <= 10 && m_iStatsDumps > 10)
        return;
    ++m_iStatsDumps;
    auto payload = [](uint64_t bytes, int64_t pkts) { return bytes - srt::kPktHeaderBytes * uint64_t(pkts); };
    int sndBytes = 0, sndSpan = 0, rcvBytes = 0, rcvSpan = 0;
    const int sndPkts = m_pSndBuffer ? m_pSndBuffer->getBufferState(sndBytes, sndSpan) : 0;
    int rcvSpanPkts = 0;
    int32_t rcvLastAck;
    {
        // The receive worker and the delivery thread move the last ACK
        // under this lock.
        ScopedLock bl(m_RcvBufferLock);
        rcvLastAck = m_iRcvLastAck;
        if (m_pRcvBuffer) {
            m_pRcvBuffer->getDataSizeState(rcvBytes, rcvSpan);
            rcvSpanPkts = m_pRcvBuffer->span();
        }
    }
    int rcvLossLen = 0;
    int32_t rcvLossFirst = -1;
    {
        // Taken after the buffer lock has been released, so the two are not nested. Without a loss
        // list the length stays 0 and the first sequence -1.
        ScopedLock ll(m_RcvLossLock);
        if (m_pRcvLossList) {
            rcvLossLen = m_pRcvLossList->length();
            rcvLossFirst = m_pRcvLossList->firstLostSeq();
        }
    }
    // Share of the sent bytes that were not first transmissions: 1000 in total with 900 unique
    // gives 0.1. The test avoids dividing by zero.
    const double occupy =
        p.byteSentTotal ? double(p.byteSentTotal - p.byteSentUniqueTotal) / double(p.byteSentTotal) : 0.0;
    char text[2048];
    // Arguments match the format purely by position, so a field added to one must be added at the
    // same place in the other. The casts give %lu and %ld the width they expect on every platform.
    // Output beyond the array is cut off, not overrun.
    snprintf(text, sizeof text,
             "====================================== Conn-id=%d->%d k:%d m:%d\n"
             "[FROM APP]  pkt: %lu  payload: %lu\n"
             "[SND ALL]  pkt: %ld  Bytes: %lu  payload: %lu ACK:%d ACK-Hole:%lu NAK:%d\n"
             "[SND NEW]  pkt: %ld  Bytes: %lu  payload: %lu MAX:%d\n"
             "[SND REXMIT]  pkt: %lu zero:%lu nocwnd:%lu run:%lu loss-nak:%d ocpuy:%f\n"
             "[RECV ALL]  pkt: %ld  Bytes: %lu  payload: %lu  ACK:%d ACK-Hole:%lu NAK:%d MAX:%d\n"
             "[RECV NEW]  pkt: %ld  Bytes: %lu  payload: %lu  Retrans:%d  belate: %ld rtt:%d rttvar:%d fec:%d "
             "fec recover:%d\n"
             " flow:%d cong:%d filght:%d period:%f mss:%d bandwidth:%f deliver-pkt:%d deliver-byte:%d\n"
             " Send Triger rexmit:%lu nak:%lu recv loss len:%d fisrt seq:%d\n"
             "sndbuf byte: %11d  icount:   %11d unACK count:%d  timespan:   %11d\n"
             "rcvbuf byte: %11d  icount:   %11d  timespan:   %11d\n"
             "recv loss len: %d send lost len:%d NAKinter:%ld\n",
             id, m_PeerID, m_pSndBuffer ? m_pSndBuffer->cauchyK() : 0, m_pSndBuffer ? m_pSndBuffer->cauchyM() : 0, (unsigned long)p.pktAppInput,
             (unsigned long)p.byteAppInput, (long)p.pktSent, (unsigned long)p.byteSent,
             (unsigned long)payload(p.byteSent, p.pktSent), p.pktSentACK, (unsigned long)p.pktAckHoleSent,
             p.pktSentNAK, (long)p.pktSentUnique, (unsigned long)p.byteSentUnique,
             (unsigned long)payload(p.byteSentUnique, p.pktSentUnique), rcvLastAck,
             (unsigned long)p.pktPackRexmit, (unsigned long)p.pktPackEmpty, (unsigned long)p.pktPackNoWindow,
             (unsigned long)p.pktPackRuns, p.pktSndLoss, occupy, (long)p.pktRecv, (unsigned long)p.byteRecv,
             (unsigned long)payload(p.byteRecv, p.pktRecv), p.pktRecvACK, (unsigned long)p.pktAckHoleRecv,
             p.pktRecvNAK, m_iSndLastAck.load(), (long)p.pktRecvUnique, (unsigned long)p.byteRecvUnique,
             (unsigned long)payload(p.byteRecvUnique, p.pktRecvUnique), p.pktRcvRetrans, (long)p.pktRcvBelated,
             m_iSRTT.load(), m_iRTTVar.load(), p.pktRcvFilterExtra, p.pktRcvFilterSupply, p.pktFlowWindow,
             p.pktCongestionWindow, p.pktFlightSize, p.usPktSndPeriod, p.byteMSS, p.mbpsBandwidth,
             m_iDeliveryRate.load(), m_iByteDeliveryRate.load(), (unsigned long)p.pktTimerRexmit,
             (unsigned long)p.pktNakRexmit, rcvLossLen, rcvLossFirst, sndBytes, sndPkts, sndPkts, sndSpan, rcvBytes,
             rcvSpanPkts, rcvSpan, rcvLossLen, m_pSndLossList ? m_pSndLossList->length() : 0,
             (long)countMilliseconds(m_tdNAKInterval));
    LOGC(gglog.Error, text);
}

bool CUDT::readReady()
{
    if (!m_pRcvBuffer || !m_bConnected)
        return false;
    return isRcvBufferReady();
}

// Ready means at least one free packet slot in the send buffer.
bool CUDT::writeReady()
{
    return m_bConnected && m_pSndBuffer && m_pSndBuffer->getPacketCount() < m_config.iSndBufPkts;
}

// Registers first and looks at the readiness afterwards. In the opposite order, an event raised
// between the two steps would miss the new epoll.
void CUDT::addEPoll(int eid)
{
    CEPoll& ep = CUDTUnited::instance().epoll();
    {
        ScopedLock lk(ep.lock());
        m_sPollID.insert(eid);
    }
    // Readiness only once the socket says it is connected: a connection
    // being completed on the receiving thread is marked connected a moment
    // before its socket's state follows, and raises its events after that.
    if (m_bBroken || !m_bConnected || m_bClosing || (m_parent && m_parent->m_Status != SRTS_CONNECTED))
        return;
    // Restricts the update to the epoll just added, so the others are not signalled again.
    std::set<int> one{eid};
    if (readReady())
        ep.update_events(m_SocketID, one, SRT_EPOLL_IN, true);
    if (writeReady())
        ep.update_events(m_SocketID, one, SRT_EPOLL_OUT, true);
}

// Clears the readiness before dropping the id, so the epoll is not left with a ready mark for a
// socket that no longer lists it. The update runs outside the epoll lock, as in addEPoll().
void CUDT::removeEPoll(int eid)
{
    CEPoll& ep = CUDTUnited::instance().epoll();
    std::set<int> one{eid};
    ep.update_events(m_SocketID, one, SRT_EPOLL_IN | SRT_EPOLL_OUT, false);
    ScopedLock lk(ep.lock());
    m_sPollID.erase(eid);
}
