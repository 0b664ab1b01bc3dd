#include "api.h"
#include "api_guard.h"
#include "packetfilter_api.h"

#include <cstring>
#include <mutex>

#include "logging.h"
#include "packetfilter_api.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
bool isWildcard(const SocketAddress& a)
{
    if (a.family() == AF_INET)
        return a.sin.sin_addr.s_addr == INADDR_ANY;
    if (a.family() == AF_INET6) {
        static const unsigned char zero[16] = {0};
        return memcmp(&a.sin6.sin6_addr, zero, 16) == 0;
    }
    return false;
}

bool sameIp(const SocketAddress& a, const SocketAddress& b)
{
    if (a.family() != b.family())
        return false;
    if (a.family() == AF_INET)
        return a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
    return memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, 16) == 0;
}

bool samePeer(const SocketAddress& a, const SocketAddress& b)
{
    return sameIp(a, b) && a.hport() == b.hport();
}

void copyAddr(const SocketAddress& a, sockaddr* name, int* namelen)
{
    const int need = int(a.size());
    if (!name || !namelen || *namelen < need)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    memcpy(name, &a.sa, size_t(need));
    *namelen = need;
}
} // namespace

// -------------------------------------------------------------- socket record

CSrtSocket::CSrtSocket()
{
    m_AcceptCond.init();
}

CSrtSocket::~CSrtSocket()
{
    m_AcceptCond.destroy();
}

void CSrtSocket::setClosed()
{
    m_Status = SRTS_CLOSED;
    m_tsClosureTimeStamp = SteadyClock::now();
}

void CSrtSocket::breakSocket_LOCKED()
{
    core().setBroken();
    core().setBrokenCounter(0);
    LOGC(smlog.Debug, "@" << m_SocketID << " CLOSING AS SOCKET");
    // Closed whatever the close throws: the collector frees it, and ends
    // what the close left undone, as any closed socket.
    if (!srt::guardedStep("SRT:GC", [this] { core().closeInternal(); }))
        core().setClosingFlag();
    setClosed();
}

bool CSrtSocket::readReady()
{
    if (m_Status == SRTS_LISTENING) {
        ScopedLock lk(m_AcceptLock);
        return !m_QueuedSockets.empty();
    }
    return core().readReady();
}

bool CSrtSocket::writeReady()
{
    return core().writeReady();
}

void CSrtMuxerConfig::fromSocket(const CSocketConfig& c)
{
    iIpTTL = c.iTtl;
    iIpToS = c.iTos;
    iIpV6Only = c.iV6OnlyMode;
    bReuseAddr = c.bAddrReuse;
    sBindToDevice = c.sDeviceName;
    iUDPSndBufSize = c.iSockSndBytes;
    iUDPRcvBufSize = c.iSockRcvBytes;
}

void CMultiplexer::destroy()
{
    m_pRcvQueue.reset();
    m_pSndQueue.reset();
    m_pTimer.reset();
    if (m_pChannel) {
        m_pChannel->closeSocket();
        m_pChannel.reset();
    }
}

// ------------------------------------------------------------------ manager

CUDTUnited& CUDTUnited::instance()
{
    static CUDTUnited* manager = new CUDTUnited;
    return *manager;
}

CUDTUnited::CUDTUnited() : m_tdGCPeriod(fromSeconds(1)), m_tdFecResetPeriod(fromSeconds(120))
{
    m_SocketIDGenerator = randomInt(120, 256);
    m_SocketIDGenerator_init = m_SocketIDGenerator;
    m_GCStopCond.init();
    m_FecResetCond.init();
}

CUDTUnited::~CUDTUnited()
{
    m_FecResetCond.destroy();
    m_GCStopCond.destroy();
}

int CUDTUnited::startup()
{
    ScopedLock lk(m_InitLock);
    m_bFecV2Available = false;
    if (m_iInstanceCount++ > 0)
        return 1;
    if (m_bGCStatus)
        return 1;
    // A collector still releasing what the last clean-up left finishes
    // first: its lingering closes end now (a new start does not wait for
    // the peers of the last one), then it frees them.
    if (m_GCThread.joinable()) {
        m_bGCExitHurry = true;
        m_GCThread.join();
        m_bGCExitHurry = false;
    }
    // The built-in "fec" filter; registered once, as a factory found by a
    // setter must outlive the setter's use of it.
    static std::once_flag builtins;
    std::call_once(builtins, [] { srt::PacketFilter::registerBuiltins(); });
    m_bClosing = false;
    if (!StartThread(m_GCThread, &CUDTUnited::garbageCollect, this, "SRT:GC")) {
        --m_iInstanceCount;
        return -1;
    }
    m_bGCStatus = true;
    if (m_bFecResetStatus)
        return 1;
    m_bFecResetRunning = true;
    if (!StartThread(m_FecResetThread, &CUDTUnited::resetFecConfigFun, this, "FEC:RESET"))
        return -1; // the collector keeps running
    m_bFecResetStatus = true;
    LOGC(inlog.Debug, "SRT Clock Type: GETTIME_MONOTONIC");
    return 0;
}

int CUDTUnited::cleanup(bool wait)
{
    LOGC(smlog.Debug, "do CUDTUnited cleanup.");
    ScopedLock lk(m_InitLock);
    // A shut-down without a start-up (a caller's teardown that runs whether
    // or not its start-up did) leaves everything as it is, but for a
    // collector an earlier clean-up left finishing on its own.
    if (m_iInstanceCount <= 0) {
        LOGC(smlog.Debug, "cleanup without startup: nothing to do");
        if (wait && !m_bGCStatus && m_GCThread.joinable())
            m_GCThread.join();
        return 0;
    }
    m_iDetectedMSS = 0;
    m_bFecV2Available = false;
    if (--m_iInstanceCount > 0)
        return 0;
    // Each thread is stopped by its own mark: a collector whose FEC:RESET
    // companion failed to start still stops.
    if (m_bFecResetStatus) {
        {
            ScopedLock fl(m_FecResetLock);
            m_bFecResetRunning = false;
            m_FecResetCond.notifyAll();
        }
        if (m_FecResetThread.joinable())
            m_FecResetThread.join();
        m_bFecResetStatus = false;
    }
    if (!m_bGCStatus)
        return 0;
    {
        ScopedLock gl(m_GCStopLock);
        m_bClosing = true;
        m_GCStopCond.notifyAll();
    }
    m_bGCStatus = false;
    // Without waiting, the collector releases the sockets on its own; the
    // next startup, or a clean-up that waits, joins it.
    if (wait && m_GCThread.joinable())
        m_GCThread.join();
    return 0;
}

void CUDTUnited::setDetectedMSS(int mss)
{
    // A learnt MSS is only ever used within the valid range.
    m_iDetectedMSS = mss == 0 ? 0 : std::clamp(mss, CUDT::MIN_MSS, CUDT::MAX_MSS);
}

SRTSOCKET CUDTUnited::generateSocketID()
{
    ScopedLock lk(m_IDLock);
    int v = m_SocketIDGenerator - 1;
    if (v <= 0)
        v = 511;
    const int start = v;
    for (;;) {
        bool used;
        {
            // A closed socket keeps its id until the collector frees it: its
            // record is filed under that id, and a second record there would
            // displace (and leak) the first with its multiplexer.
            ScopedLock gl(m_GlobControlLock);
            used = m_Sockets.count(v) != 0 || m_ClosedSockets.count(v) != 0;
        }
        if (!used) {
            m_SocketIDGenerator = v;
            return v;
        }
        if (--v <= 0)
            v = 511;
        if (v == start) {
            m_SocketIDGenerator = v + 1;
            throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
        }
    }
}

SRTSOCKET CUDTUnited::newSocket()
{
    if (!m_bGCStatus)
        startup();
    auto s = std::make_unique<CSrtSocket>();
    s->m_pUDT = std::make_unique<CUDT>(s.get());
    s->core().setPeerCache(&m_PeerCache);
    const SRTSOCKET id = generateSocketID();
    s->m_SocketID = id;
    s->core().setSocketID(id);
    s->m_Status = SRTS_INIT;
    ScopedLock gl(m_GlobControlLock);
    m_Sockets[id] = s.release();
    return id;
}

CSrtSocket* CUDTUnited::locateSocket(SRTSOCKET u, bool throwOnMissing)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_Sockets.find(u);
    if (it == m_Sockets.end() || it->second->m_Status == SRTS_CLOSED) {
        if (throwOnMissing)
            throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
        return nullptr;
    }
    return it->second;
}

SRT_SOCKSTATUS CUDTUnited::getStatus(SRTSOCKET u)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_Sockets.find(u);
    if (it == m_Sockets.end())
        return m_ClosedSockets.count(u) ? SRTS_CLOSED : SRTS_NONEXIST;
    CSrtSocket* s = it->second;
    if (s->core().broken())
        return SRTS_BROKEN;
    if (s->m_Status == SRTS_CONNECTING && !s->core().connecting() && !s->core().connected())
        return SRTS_BROKEN;
    return s->m_Status;
}

void CUDTUnited::installMuxer(CSrtSocket* s, CMultiplexer& m)
{
    s->core().setQueues(m.m_pSndQueue.get(), m.m_pRcvQueue.get());
    s->m_iMuxID = m.m_iID;
    m.m_pChannel->getSockAddr(s->m_SelfAddr);
}

void CUDTUnited::updateMux(CSrtSocket* s, const SocketAddress& addr, int udpsock)
{
    ScopedLock gl(m_GlobControlLock);
    CSrtMuxerConfig want;
    want.fromSocket(s->core().config());
    const int port = addr.hport();
    if (port != 0 && udpsock == -1) {
        for (auto& [id, m] : m_mMultiplexer) {
            if (m.m_iPort != port)
                continue;
            SocketAddress sa;
            m.m_pChannel->getSockAddr(sa);
            bool reuse = false;
            if (isWildcard(sa)) {
                if (!isWildcard(addr)) {
                    LOGC(smlog.Error, "bind: Address: " << addr.toString()
                                                        << " conflicts with existing wildcard binding: " << sa.toString());
                    throw CUDTException(MJ_NOTSUP, MN_BUSYPORT, 0);
                }
                if (m.m_iIPversion != addr.family()) {
                    LOGC(smlog.Error, "bind: Address: " << addr.toString() << " conflicts with IPv6 wildcard binding: "
                                                        << sa.toString());
                    throw CUDTException(MJ_NOTSUP, MN_BUSYPORT, 0);
                }
                reuse = true;
            } else if (isWildcard(addr) && addr.family() == sa.family()) {
                LOGC(smlog.Error, "bind: Wildcard address: " << addr.toString()
                                                             << " conflicts with existting IP binding: " << sa.toString());
                throw CUDTException(MJ_NOTSUP, MN_BUSYPORT, 0);
            } else if (sameIp(sa, addr)) {
                reuse = true;
            }
            if (!reuse)
                continue;
            if (m.m_mcfg.bReuseAddr && m.m_mcfg == want) {
                LOGC(smlog.Debug, "bind: reusing multiplexer for port " << port);
                ++m.m_iRefCount;
                installMuxer(s, m);
                return;
            }
            LOGC(smlog.Error, "bind: Address: " << addr.toString() << " conflicts with binding: " << sa.toString()
                                                << " due to channel settings");
            throw CUDTException(MJ_NOTSUP, MN_BUSYPORT, 0);
        }
    }
    // The multiplexer id is its own counter: socket ids are reused, and a
    // multiplexer may outlive the socket that made it.
    const int muxId = ++m_iMuxIdCounter;
    CMultiplexer& m = m_mMultiplexer[muxId];
    m.m_iID = muxId;
    m.m_mcfg = want;
    m.m_iIPversion = addr.family();
    m.m_iRefCount = 1;
    try {
        m.m_pChannel = std::make_unique<CChannel>();
        m.m_pChannel->setConfig(s->core().config());
        if (udpsock != -1)
            m.m_pChannel->attach(udpsock, addr);
        else if (port == 0 && isWildcard(addr))
            m.m_pChannel->open(addr.family());
        else
            m.m_pChannel->open(addr);
        m.m_pTimer = std::make_unique<Timer>();
        m.m_pSndQueue = std::make_unique<CSndQueue>();
        m.m_pSndQueue->init(m.m_pChannel.get(), m.m_pTimer.get());
        m.m_pRcvQueue = std::make_unique<CRcvQueue>();
        m.m_pRcvQueue->init(64, size_t(MAX_UNIT_PAYLOAD), m.m_iIPversion, 1024, m.m_pChannel.get(),
                            m.m_pTimer.get());
        installMuxer(s, m);
        m.m_iPort = s->m_SelfAddr.hport();
    } catch (const CUDTException&) {
        m.destroy();
        m_mMultiplexer.erase(muxId);
        throw;
    } catch (const std::exception&) {
        m.destroy();
        m_mMultiplexer.erase(muxId);
        throw CUDTException(MJ_SYSTEMRES, MN_MEMORY, 0);
    }
    LOGC(smlog.Debug, "bind: creating new multiplexer for port " << m.m_iPort);
}

bool CUDTUnited::updateListenerMux(CSrtSocket* s, const CSrtSocket* ls)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_mMultiplexer.find(ls->m_iMuxID);
    if (it == m_mMultiplexer.end())
        return false;
    CMultiplexer& m = it->second;
    ++m.m_iRefCount;
    s->core().setQueues(m.m_pSndQueue.get(), m.m_pRcvQueue.get());
    s->m_iMuxID = m.m_iID;
    return true;
}

void CUDTUnited::bind(CSrtSocket* s, const SocketAddress& addr)
{
    ScopedLock cl(s->m_ControlLock);
    if (s->m_Status != SRTS_INIT)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    s->core().open();
    updateMux(s, addr);
    s->m_Status = SRTS_OPENED;
}

void CUDTUnited::bind(CSrtSocket* s, int udpsock)
{
    ScopedLock cl(s->m_ControlLock);
    if (s->m_Status != SRTS_INIT)
        throw CUDTException(MJ_NOTSUP, MN_NONE, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(udpsock, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, errno);
    if ((ss.ss_family != AF_INET || len < sizeof(sockaddr_in)) &&
        (ss.ss_family != AF_INET6 || len < sizeof(sockaddr_in6)))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockopt(udpsock, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    const SocketAddress addr(reinterpret_cast<const sockaddr*>(&ss), len);
    s->core().open();
    updateMux(s, addr, udpsock);
    s->m_Status = SRTS_OPENED;
}

void CUDTUnited::connect(SRTSOCKET u, const SocketAddress& source, const SocketAddress& target)
{
    CSrtSocket* s = locateSocket(u, false);
    if (!s)
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    bind(s, source);
    connect(u, target, -1);
}

void CUDTUnited::connect(SRTSOCKET u, const SocketAddress& target, int32_t forced_isn)
{
    CSrtSocket* s = locateSocket(u);
    ScopedLock cl(s->m_ControlLock);
    if (s->m_Status == SRTS_INIT) {
        if (s->core().config().bRendezvousMode)
            throw CUDTException(MJ_NOTSUP, MN_ISRENDUNBOUND, 0);
        SocketAddress any;
        any.sa.sa_family = sa_family_t(target.family());
        s->core().open();
        updateMux(s, any);
        s->m_Status = SRTS_OPENED;
    } else if (s->m_Status != SRTS_OPENED) {
        throw CUDTException(MJ_NOTSUP, MN_ISCONNECTED, 0);
    }
    if (s->m_SelfAddr.family() != target.family()) {
        LOGC(cnlog.Error, "srt_connect: socket is bound to a different family than the target");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    s->m_PeerAddr = target;
    s->m_Status = SRTS_CONNECTING;
    try {
        s->core().startConnect(target, forced_isn);
    } catch (const CUDTException&) {
        s->m_Status = SRTS_OPENED;
        throw;
    }
}

void CUDTUnited::listen(SRTSOCKET u, int backlog)
{
    if (backlog <= 0)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    CSrtSocket* s = locateSocket(u);
    ScopedLock cl(s->m_ControlLock);
    if (s->m_Status == SRTS_LISTENING)
        return;
    if (s->m_Status != SRTS_OPENED)
        throw CUDTException(MJ_NOTSUP, MN_ISUNBOUND, 0);
    if (s->core().config().bRendezvousMode)
        throw CUDTException(MJ_NOTSUP, MN_ISRENDEZVOUS, 0);
    s->m_uiBackLog = backlog;
    s->core().listen();
    s->m_Status = SRTS_LISTENING;
}

SRTSOCKET CUDTUnited::accept(SRTSOCKET listen, sockaddr* addr, int* addrlen)
{
    if (addr && !addrlen) {
        LOGC(cnlog.Error, "srt_accept: provided address, but address length parameter is missing");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    CSrtSocket* ls = locateSocket(listen, false);
    if (!ls) {
        LOGC(cnlog.Error, "srt_accept: invalid listener socket ID value: " << listen);
        throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
    }
    if (ls->m_Status != SRTS_LISTENING) {
        LOGC(cnlog.Error, "srt_accept: socket @" << listen << " is not in listening state (forgot srt_listen?)");
        throw CUDTException(MJ_NOTSUP, MN_NOLISTEN, 0);
    }
    if (ls->core().config().bRendezvousMode) {
        LOGC(cnlog.Fatal, "CUDTUnited::accept: RENDEZVOUS flag passed through check in srt_listen when it set "
                          "listen state");
        throw CUDTException(MJ_NOTSUP, MN_NOLISTEN, 0);
    }
    SRTSOCKET u = -1;
    const bool blocking = ls->core().config().bBlockingRecv;
    {
        UniqueLock al(ls->m_AcceptLock);
        for (;;) {
            if (ls->m_Status != SRTS_LISTENING || ls->core().broken())
                break;
            if (!ls->m_QueuedSockets.empty()) {
                u = *ls->m_QueuedSockets.begin();
                ls->m_QueuedSockets.erase(ls->m_QueuedSockets.begin());
                break;
            }
            if (!blocking)
                break;
            ls->m_AcceptCond.waitFor(al, fromMilliseconds(100));
        }
        if (ls->m_QueuedSockets.empty())
            m_EPoll.update_events(listen, ls->core().epollIds(), SRT_EPOLL_IN, false);
    }
    if (u == -1) {
        if (blocking)
            throw CUDTException(MJ_SETUP, MN_CLOSED, 0);
        throw CUDTException(MJ_AGAIN, MN_RDAVAIL, 0);
    }
    CSrtSocket* s = locateSocket(u, false);
    if (!s)
        throw CUDTException(MJ_SETUP, MN_CLOSED, 0);
    if (addr) {
        ScopedLock cl(s->m_ControlLock);
        copyAddr(s->m_PeerAddr, addr, addrlen);
    }
    return u;
}

CSrtSocket* CUDTUnited::findPeer(SRTSOCKET peerid, int32_t isn, const SocketAddress& peer)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_PeerRec.find((int64_t(peerid) << 30) + isn);
    if (it == m_PeerRec.end())
        return nullptr;
    for (SRTSOCKET id : it->second) {
        auto s = m_Sockets.find(id);
        if (s != m_Sockets.end() && samePeer(s->second->m_PeerAddr, peer))
            return s->second;
    }
    return nullptr;
}

int CUDTUnited::newConnection(SRTSOCKET listen, const SocketAddress& peer, const CSrtPacket& hspkt,
                              CHandshakeRecord& w_hs, int& w_error, CUDT*& w_acpu)
{
    w_acpu = nullptr;
    w_error = 6;
    CSrtSocket* ls = locateSocket(listen, false);
    if (!ls) {
        LOGC(cnlog.Error, "IPE: newConnection by listener socket id=" << listen << " which DOES NOT EXIST.");
        return -1;
    }
    if (CSrtSocket* p = findPeer(w_hs.m_iID, w_hs.m_iISN, peer)) {
        if (!p->core().broken()) {
            LOGC(cnlog.Debug, "newConnection: located a WORKING peer @" << w_hs.m_iID << " - ADAPTING.");
            w_hs.m_iISN = p->core().isn();
            w_hs.m_iMSS = p->core().mss();
            w_hs.m_iFlightFlagSize = p->core().flowWindowOption();
            w_hs.m_iReqType = URQ_CONCLUSION;
            w_hs.m_iID = p->m_SocketID;
            w_acpu = &p->core();
            return 0;
        }
        p->setClosed();
        ScopedLock al(ls->m_AcceptLock);
        ls->m_QueuedSockets.erase(p->m_SocketID);
    }
    {
        ScopedLock al(ls->m_AcceptLock);
        if (int(ls->m_QueuedSockets.size()) >= ls->m_uiBackLog) {
            w_error = 5;
            LOGC(cnlog.Note, "newConnection: listen backlog=" << ls->m_uiBackLog << " EXCEEDED");
            return -1;
        }
    }
    std::unique_ptr<CSrtSocket> holder;
    try {
        holder = std::make_unique<CSrtSocket>();
        holder->m_pUDT = std::make_unique<CUDT>(holder.get(), ls->core());
    } catch (...) {
        w_error = 3;
        LOGC(cnlog.Error, "IPE: newConnection: unexpected exception (probably std::bad_alloc)");
        return -1;
    }
    CSrtSocket* ns = holder.get();
    ns->m_PeerAddr = peer;
    SRTSOCKET id;
    try {
        id = generateSocketID();
    } catch (const CUDTException&) {
        LOGC(cnlog.Fatal, "newConnection: IPE: all sockets occupied? Last gen=" << m_SocketIDGenerator);
        return -1;
    }
    ns->m_SocketID = id;
    ns->core().setSocketID(id);
    ns->m_ListenSocket = listen;
    ns->m_PeerID = w_hs.m_iID;
    ns->m_iISN = w_hs.m_iISN;
    w_error = 3;
    {
        ScopedLock gl(m_GlobControlLock);
        m_Sockets[id] = holder.release();
    }
    bool failed = false;
    try {
        if (ls->core().hasAcceptHook() && !ls->core().runAcceptHook(&ns->core(), peer, w_hs, hspkt)) {
            w_error = ns->core().rejectReason();
            failed = true;
        } else {
            ns->core().open();
            if (!updateListenerMux(ns, ls))
                throw CUDTException(MJ_SETUP, MN_REJECTED, 0);
            ns->core().acceptAndRespond(ls->m_SelfAddr, peer, hspkt, w_hs);
        }
    } catch (const CUDTException&) {
        w_error = ns->core().rejectReason();
        failed = true;
    }
    if (failed) {
        LOGC(cnlog.Warn, connPrefix(id) << "newConnection: connection rejected due to: INTERNAL REJECTION - "
                                        << reqTypeStr(URQ_FAILURE_TYPES + w_error));
        closeCore(ns->core(), "SRT:RcvQ");
        ScopedLock gl(m_GlobControlLock);
        ns->setClosed();
        m_Sockets.erase(id);
        m_ClosedSockets[id] = ns;
        return -1;
    }
    ns->m_Status = SRTS_CONNECTED;
    ns->m_pUDT->setDetectSocket(false);
    {
        ScopedLock gl(m_GlobControlLock);
        m_PeerRec[(int64_t(ns->m_PeerID) << 30) + ns->m_iISN].insert(id);
    }
    {
        ScopedLock al(ls->m_AcceptLock);
        ls->m_QueuedSockets.insert(id);
    }
    LOGC(cnlog.Debug, "ACCEPT: new socket @" << id << " submitted for acceptance");
    m_EPoll.update_events(listen, ls->core().epollIds(), SRT_EPOLL_IN, true);
    triggerGlobalEvent();
    {
        ScopedLock al(ls->m_AcceptLock);
        ls->m_AcceptCond.notifyOne();
    }
    return 1;
}

void CUDTUnited::closeCore(CUDT& c, const char* thread)
{
    // A close that throws still closes the socket: the workers let it go,
    // and the collector frees it and ends what the close left undone.
    if (!srt::guardedStep(thread, [&c] { c.closeInternal(); }))
        c.setClosingFlag();
}

int CUDTUnited::close(SRTSOCKET u)
{
    CSrtSocket* s = locateSocket(u);
    return close(s);
}

int CUDTUnited::close(CSrtSocket* s)
{
    UniqueLock cl(s->m_ControlLock);
    const SRTSOCKET id = s->m_SocketID;
    const bool synch = s->core().config().bBlockingSend;
    if (s->m_Status == SRTS_LISTENING) {
        if (s->core().broken())
            return 0;
        s->m_tsClosureTimeStamp = SteadyClock::now();
        s->core().setBroken();
        // Leaving the receive queue at once frees the port for a new listener
        // (also when the close threw).
        closeCore(s->core());
        srt::guardedStep("srt_close", [s] { s->core().leaveListening(); });
        ScopedLock al(s->m_AcceptLock);
        s->m_AcceptCond.notifyAll();
        return 0;
    }
    closeCore(s->core());
    {
        ScopedLock gl(m_GlobControlLock);
        auto it = m_Sockets.find(id);
        // The control lock is let go while the table lock is held: the
        // collector deletes a closed socket only under the table lock, so it
        // never destroys a control lock this call still holds.
        if (it == m_Sockets.end() || it->second->m_Status == SRTS_CLOSED) {
            LOGC(smlog.Debug, "@" << id << "U::close: NOT AN ACTIVE SOCKET, returning.");
            cl.unlock();
            return 0;
        }
        s->setClosed();
        m_Sockets.erase(it);
        m_ClosedSockets[id] = s;
        triggerGlobalEvent();
        cl.unlock();
    }
    if (!synch)
        return 0;
    for (;;) {
        {
            // The socket is only looked at while the collector cannot
            // remove it.
            ScopedLock gl(m_GlobControlLock);
            if (!m_ClosedSockets.count(id) || !s->core().opened())
                return 0;
            CSndBuffer* b = s->core().sndBuffer();
            if (!b || b->getPacketCount() == 0)
                return 0;
        }
        waitForGlobalEvent();
    }
}

void CUDTUnited::getpeername(SRTSOCKET u, sockaddr* name, int* namelen)
{
    if (getStatus(u) != SRTS_CONNECTED)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    CSrtSocket* s = locateSocket(u);
    copyAddr(s->m_PeerAddr, name, namelen);
}

void CUDTUnited::getsockname(SRTSOCKET u, sockaddr* name, int* namelen)
{
    CSrtSocket* s = locateSocket(u);
    if (s->m_Status == SRTS_INIT)
        throw CUDTException(MJ_NOTSUP, MN_ISUNBOUND, 0);
    copyAddr(s->m_SelfAddr, name, namelen);
}

size_t CUDTUnited::liveSocketCount()
{
    ScopedLock gl(m_GlobControlLock);
    return m_Sockets.size();
}

size_t CUDTUnited::closedSocketCount()
{
    ScopedLock gl(m_GlobControlLock);
    return m_ClosedSockets.size();
}

size_t CUDTUnited::multiplexerCount()
{
    ScopedLock gl(m_GlobControlLock);
    return m_mMultiplexer.size();
}

int CUDTUnited::multiplexerRefCount(int muxId)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_mMultiplexer.find(muxId);
    return it == m_mMultiplexer.end() ? 0 : it->second.m_iRefCount;
}

int CUDTUnited::muxIdOf(SRTSOCKET u)
{
    ScopedLock gl(m_GlobControlLock);
    auto it = m_Sockets.find(u);
    if (it != m_Sockets.end())
        return it->second->m_iMuxID;
    auto c = m_ClosedSockets.find(u);
    return c == m_ClosedSockets.end() ? -1 : c->second->m_iMuxID;
}

#ifdef SRT_FUZZ_HOOK
CRcvQueue* CUDTUnited::fuzzQueueOf(SRTSOCKET u)
{
    ScopedLock gl(m_GlobControlLock);
    auto s = m_Sockets.find(u);
    auto m = s == m_Sockets.end() ? m_mMultiplexer.end() : m_mMultiplexer.find(s->second->m_iMuxID);
    return m != m_mMultiplexer.end() ? m->second.m_pRcvQueue.get() : nullptr;
}

bool CUDTUnited::fuzzHold(SRTSOCKET u, bool hold)
{
    CRcvQueue* queue = fuzzQueueOf(u);
    if (queue)
        queue->fuzzHold(hold);
    return queue != nullptr;
}

void CUDTUnited::fuzzCollect(SRTSOCKET u)
{
    if (CRcvQueue* queue = fuzzQueueOf(u))
        queue->fuzzUnlistClosed();
    checkBrokenSockets();
    ScopedLock gl(m_GlobControlLock);
    std::vector<SRTSOCKET> closed;
    for (const auto& [id, s] : m_ClosedSockets)
        closed.push_back(id);
    for (SRTSOCKET id : closed)
        removeSocket(id);
}

// Not under the control lock: handling a datagram takes it.
bool CUDTUnited::fuzzDeliver(SRTSOCKET u, const SocketAddress& from, const char* data, size_t len)
{
    CRcvQueue* queue = fuzzQueueOf(u);
    if (queue)
        queue->fuzzDeliver(from, data, len);
    return queue != nullptr;
}
#endif

// -------------------------------------------------------- garbage collector

void CUDTUnited::removeFromListenerQueue(CSrtSocket* s)
{
    CSrtSocket* ls = nullptr;
    auto l = m_Sockets.find(s->m_ListenSocket);
    if (l != m_Sockets.end()) {
        ls = l->second;
    } else {
        auto c = m_ClosedSockets.find(s->m_ListenSocket);
        if (c != m_ClosedSockets.end())
            ls = c->second;
    }
    if (ls && ls != s) {
        ScopedLock al(ls->m_AcceptLock);
        ls->m_QueuedSockets.erase(s->m_SocketID);
    }
}

TimePoint CUDTUnited::checkBrokenSockets()
{
    ScopedLock gl(m_GlobControlLock);
    TimePoint nextLingerEnd;
    std::vector<SRTSOCKET> toClose, toRemove;
    const TimePoint now = SteadyClock::now();
    for (auto& [id, s] : m_Sockets) {
        CUDT& c = s->core();
        if (!c.broken())
            continue;
        if (s->m_Status == SRTS_LISTENING) {
            if (now - s->m_tsClosureTimeStamp < fromMilliseconds(3000))
                continue;
        } else if (c.hasUnreadData() && c.brokenCounter() > 0) {
            c.decBrokenCounter();
            continue;
        }
        LOGC(smlog.Debug, "checkBrokenSockets: moving BROKEN socket to CLOSED: @" << id);
        s->setClosed();
        toClose.push_back(id);
        m_ClosedSockets[id] = s;
        removeFromListenerQueue(s);
    }
    for (auto& [id, s] : m_ClosedSockets) {
        CUDT& c = s->core();
        const TimePoint lingerEnd = c.lingerDeadline();
        if (!lingerEnd.isZero() &&
            (!c.sndBuffer() || c.sndBuffer()->getPacketCount() == 0 || lingerEnd <= now)) {
            LOGC(smlog.Debug, "checkBrokenSockets: marking CLOSED qualified @" << id);
            // The linger is over: the connection is closed now (the peer
            // told, the threads joined), not when the record is freed.
            c.endLinger();
            c.setClosingFlag();
            s->m_tsClosureTimeStamp = now;
            srt::guardedStep("SRT:GC", [&c] { c.closeInternal(); });
        } else if (!lingerEnd.isZero() && (nextLingerEnd.isZero() || lingerEnd < nextLingerEnd)) {
            nextLingerEnd = lingerEnd;
        }
        if (now - s->m_tsClosureTimeStamp > fromSeconds(1) && (!c.rcvNode() || !c.rcvNode()->m_bOnList))
            toRemove.push_back(id);
    }
    for (SRTSOCKET id : toClose)
        m_Sockets.erase(id);
    for (SRTSOCKET id : toRemove)
        removeSocket(id);
    return nextLingerEnd;
}

void CUDTUnited::removeSocket(SRTSOCKET u)
{
    auto it = m_ClosedSockets.find(u);
    if (it == m_ClosedSockets.end())
        return;
    CSrtSocket* s = it->second;
    CUDT& c = s->core();
    if (c.rcvNode() && c.rcvNode()->m_bOnList)
        return;
    // Still scheduled, or being packed by the send worker right now: stays
    // until a later pass. Once retired, the send worker cannot reach it.
    if (c.sndQueue() && !c.sndQueue()->schedule().retireIfIdle(&c))
        return;
    // A connecting socket the receive worker is handling right now stays until
    // the next pass; after this the worker cannot find it any more.
    if (c.rcvQueue() && !c.rcvQueue()->connectors().removeIfIdle(u))
        return;
    const int mid = s->m_iMuxID;
    {
        std::set<SRTSOCKET> queued;
        {
            ScopedLock al(s->m_AcceptLock);
            queued.swap(s->m_QueuedSockets);
        }
        for (SRTSOCKET q : queued) {
            auto qs = m_Sockets.find(q);
            if (qs == m_Sockets.end()) {
                LOGC(smlog.Error, "removeSocket: IPE? socket @" << q << " being queued for listener socket @" << u
                                                                << " is GONE in the meantime ???");
                continue;
            }
            // Each one closed and handed to the collector whatever the
            // others' closes throw.
            qs->second->breakSocket_LOCKED();
            m_ClosedSockets[q] = qs->second;
            m_Sockets.erase(qs);
        }
    }
    auto pr = m_PeerRec.find((int64_t(s->m_PeerID) << 30) + s->m_iISN);
    if (pr != m_PeerRec.end()) {
        pr->second.erase(u);
        if (pr->second.empty())
            m_PeerRec.erase(pr);
    }
    m_EPoll.update_events(u, c.epollIds(), SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR, false);
    m_ClosedSockets.erase(it);
    LOGC(smlog.Debug, "GC/removeSocket: closing associated UDT @" << u);
    // Freed whatever the close does: a linger still pending ends here, and
    // a close that throws leaves neither the record nor its multiplexer.
    c.endLinger();
    if (!srt::guardedStep("SRT:GC", [&c] { c.closeInternal(); }))
        c.releaseAfterFailedClose();
    LOGC(smlog.Debug, "GC/removeSocket: DELETING SOCKET @" << u);
    delete s;
    if (mid == -1)
        return;
    auto m = m_mMultiplexer.find(mid);
    if (m == m_mMultiplexer.end()) {
        LOGC(smlog.Fatal, "IPE: For socket @" << u << " MUXER id=" << mid << " NOT FOUND!");
        return;
    }
    if (--m->second.m_iRefCount <= 0) {
        LOGC(smlog.Debug, "MUXER id=" << mid << " lost last socket @" << u << " - deleting muxer bound to port "
                                      << m->second.m_iPort);
        m->second.m_pSndQueue->setClosing();
        m->second.m_pRcvQueue->setClosing();
        m->second.destroy();
        m_mMultiplexer.erase(m);
    }
}

void CUDTUnited::writeAllStats()
{
    ScopedLock gl(m_GlobControlLock);
    try {
        for (auto& [id, s] : m_Sockets) {
            if (s->m_bDetectSocket || id <= 0)
                continue;
            CBytePerfMon perf;
            s->core().collectStats(perf, false, true);
            s->core().srtWriteStats(perf, id);
        }
    } catch (const CUDTException&) {
        // A socket that is not (or no longer) connected ends the walk.
    }
}

void CUDTUnited::reconnectRule()
{
    ScopedLock gl(m_GlobControlLock);
    const TimePoint now = SteadyClock::now();
    if (m_Sockets.size() < 2)
        return;
    // Only sockets with a connection (made or being made) have sends to
    // fail: a listener, or a socket not yet connecting, is never
    // acknowledged. Such sockets neither hold the rule back nor go down
    // with the connections (else a peer that stops acknowledging the one
    // connection beside a listener would end the listener).
    auto connectionOf = [](const CSrtSocket* s) {
        return s->m_Status != SRTS_INIT && s->m_Status != SRTS_OPENED && s->m_Status != SRTS_LISTENING;
    };
    // The detection socket is left out of the test: it neither holds the
    // rule back nor, alone (still connecting, say), brings it on.
    size_t connections = 0;
    for (auto& [id, s] : m_Sockets) {
        if (!connectionOf(s) || s->m_bDetectSocket)
            continue;
        ++connections;
        if (!s->core().noAckWithin15s(now))
            return;
    }
    if (connections == 0)
        return;
    LOGC(xtlog.Error, "all connect send fail in 15s, todo reconnect.fd num:" << (m_Sockets.size() - 1));
    for (auto& [id, s] : m_Sockets) {
        if (connectionOf(s))
            s->core().processCtrlShutdown();
    }
}

void* CUDTUnited::garbageCollect(void* p)
{
    auto* self = static_cast<CUDTUnited*>(p);
    UniqueLock gcl(self->m_GCStopLock);
    int cycles = 0;
    while (!self->m_bClosing) {
        TimePoint lingerEnd;
        srt::guardedStep("SRT:GC", [self, &lingerEnd] { lingerEnd = self->checkBrokenSockets(); });
        // A lingering close ends when its time is up, not up to a period
        // later.
        Duration wait = self->m_tdGCPeriod;
        if (!lingerEnd.isZero())
            wait = std::min(wait, std::max(lingerEnd - SteadyClock::now(), fromMilliseconds(1)));
        self->m_GCStopCond.waitFor(gcl, wait);
        if (self->m_bClosing)
            break;
        if (++cycles > 59) {
            srt::guardedStep("SRT:GC", [self] { self->writeAllStats(); });
            cycles = 0;
        }
        srt::guardedStep("SRT:GC", [self] { self->reconnectRule(); });
    }
    // Listeners are closed first, as srt_close closes them: without the
    // table lock, which the receive worker takes while it holds its
    // listener. Only this thread frees sockets, so they stay valid.
    std::vector<CSrtSocket*> listeners;
    srt::guardedStep("SRT:GC", [self, &listeners] {
        ScopedLock gl(self->m_GlobControlLock);
        for (auto& [id, s] : self->m_Sockets)
            if (s->m_Status == SRTS_LISTENING)
                listeners.push_back(s);
    });
    for (CSrtSocket* s : listeners)
        srt::guardedStep("SRT:GC", [self, s] { self->close(s); });
    LOGC(inlog.Debug, "GC: GLOBAL EXIT - releasing all pending sockets. Acquring control lock...");
    {
        ScopedLock gl(self->m_GlobControlLock);
        // Each socket is released in its own step: one whose close throws
        // is still handed over to be freed, and the others still are.
        for (auto& [id, s] : self->m_Sockets) {
            if (!srt::guardedStep("SRT:GC", [id = id, s = s] {
                    SRT_STEP_FAULT(GcExit, id);
                    s->breakSocket_LOCKED();
                })) {
                s->core().setBroken();
                s->core().setClosingFlag();
            }
            s->setClosed();
            self->m_ClosedSockets[id] = s;
            srt::guardedStep("SRT:GC", [self, s = s] { self->removeFromListenerQueue(s); });
        }
        self->m_Sockets.clear();
        for (auto& [id, s] : self->m_ClosedSockets)
            s->m_tsClosureTimeStamp = TimePoint();
    }
    // Lingering closes get their time, up to GC_EXIT_LIMIT; then they are
    // ended (the peers told) and the rest freed as the workers let go. What
    // a queue worker still holds GC_EXIT_GRACE later stays (leaked) and is
    // logged: the clean-up returns in any case.
    const TimePoint exitStart = SteadyClock::now();
    const TimePoint lingerLimit = exitStart + GC_EXIT_LIMIT;
    const TimePoint giveUp = lingerLimit + GC_EXIT_GRACE;
    bool lingersEnded = false;
    for (;;) {
        srt::guardedStep("SRT:GC", [self] { self->checkBrokenSockets(); });
        {
            ScopedLock gl(self->m_GlobControlLock);
            if (self->m_ClosedSockets.empty())
                break;
        }
        const TimePoint now = SteadyClock::now();
        if (!lingersEnded && (now >= lingerLimit || self->m_bGCExitHurry)) {
            self->endLingersAtExit(now - exitStart);
            lingersEnded = true;
        }
        if (now >= giveUp) {
            self->logGivenUpAtExit();
            break;
        }
        usleep(1000);
    }
    LOGC(inlog.Debug, "GC: GLOBAL EXIT - end.");
    return nullptr;
}

void CUDTUnited::endLingersAtExit(Duration waited)
{
    ScopedLock gl(m_GlobControlLock);
    for (auto& [id, s] : m_ClosedSockets) {
        CUDT& c = s->core();
        if (c.lingerDeadline().isZero())
            continue;
        LOGC(inlog.Error, "GC: GLOBAL EXIT - ending the linger of @" << id << " after "
                                                                      << countMilliseconds(waited) << " ms");
        c.endLinger();
        c.setClosingFlag();
        srt::guardedStep("SRT:GC", [&c] { c.closeInternal(); });
    }
}

void CUDTUnited::logGivenUpAtExit()
{
    ScopedLock gl(m_GlobControlLock);
    for (auto& [id, s] : m_ClosedSockets)
        LOGC(inlog.Error, "GC: GLOBAL EXIT - giving up socket @" << id << ": still held by a queue worker");
}
