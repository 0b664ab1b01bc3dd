// Link detection ("LVS:CHECK"): an SRT connection of its own to the
// registered target asks for bursts of reply data and judges from the
// connection's statistics how often forward error correction repaired a
// burst; the verdict (1 UDP, 0 TCP) and the learnt MSS go to the
// connection-state file.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "api.h"
#include "api_guard.h"
#include "logging.h"
#include "srt.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
const char* const kInfo = "Info";
const char* const kFec = "fec,cols:90,rows:45,arq:always,layout:staircase";
constexpr int kRing = 20;
// Replies asked per burst: 128 of 256 bytes while the first bursts learn the
// link, 30 once it is known.
constexpr int kFirstBursts = 7;
constexpr int kFirstReplyCount = 128;
constexpr int kLaterReplyCount = 30;
constexpr int kReplySize = 256;
constexpr uint32_t kOldPeerVersion = 0x010404;
} // namespace

int CUDTUnited::detectInit()
{
    loadIni();
    const std::string typeKey = detectTypeKey();
    if (typeKey.empty()) {
        m_bConnTypeUdp = false;
        setDetectedMSS(0);
    } else {
        m_bConnTypeUdp = getValueFromIni(kInfo, typeKey, "0") == "1";
        const std::string mss = getValueFromIni(kInfo, detectMssKey(), "0");
        LOGC(smlog.Debug, " detectinit set mss " << mss);
        setDetectedMSS(int(strtol(mss.c_str(), nullptr, 10)));
    }
    std::lock_guard<std::mutex> lk(m_DetectCtlLock);
    // A run that failed (it threw) is over: detection starts again for the
    // sessions still counted.
    bool restart = false;
    if (m_bDetectStatus && m_bDetectFailed) {
        LOGC(inlog.Error, "lvs detect failed, starting it again");
        m_DetectThread.join();
        m_bDetectStatus = false;
        m_bDetectFailed = false;
        restart = true;
    }
    if ((m_iDetectInstanceCount++ > 0 && !restart) || m_bDetectStatus)
        return 1;
    m_bDetectRunning = true;
    if (!StartThread(m_DetectThread, &CUDTUnited::lvsCheckState, this, "LVS:CHECK"))
        return -1;
    m_bDetectStatus = true;
    return 0;
}

void CUDTUnited::detectCleanup()
{
    std::lock_guard<std::mutex> lk(m_DetectCtlLock);
    if (--m_iDetectInstanceCount > 0)
        return;
    m_iDetectInstanceCount = 0;
    if (!m_bDetectStatus)
        return;
    {
        std::lock_guard<std::mutex> sl(m_DetectStopLock);
        m_bDetectRunning = false;
    }
    m_DetectStopCond.notify_all();
    // A probe wait ends now, not when its time-out runs out (a peer that
    // stopped answering holds it for the whole wait): the probe socket
    // reads as ready, the run finds nothing to read and sees the stop.
    const SRTSOCKET probe = m_iDetectProbeSocket;
    std::set<int> eids{m_iDetectProbeEid.load()};
    if (probe > 0 && *eids.begin() >= 0) {
        m_EPoll.update_events(probe, eids, SRT_EPOLL_IN, true);
        triggerGlobalEvent();
    }
    m_DetectThread.join();
    m_bDetectStatus = false;
    m_bDetectFailed = false;
}

bool CUDTUnited::detectPause(Duration d)
{
    std::unique_lock<std::mutex> lk(m_DetectStopLock);
    m_DetectStopCond.wait_for(lk, std::chrono::microseconds(countMicroseconds(d)),
                              [this] { return !m_bDetectRunning.load(); });
    return m_bDetectRunning.load();
}

void* CUDTUnited::lvsCheckState(void* p)
{
    // Whatever escapes a detection run ends the run, never the process.
    auto* self = static_cast<CUDTUnited*>(p);
    if (!srt::guardedStep("LVS:CHECK", [self] { self->runDetect(); }))
        self->m_bDetectFailed = true;
    return nullptr;
}

void CUDTUnited::runDetect()
{
    CUDTUnited* const self = this;
    const DetectTiming timing = self->m_DetectTiming;
    LOGC(inlog.Error, "start lvs detect");
    // The target is fixed for this run; the switch callback is looked up
    // when a verdict asks for it, as the session that registered first may
    // be gone by then.
    std::string target;
    int port = 0;
    {
        ScopedLock lk(self->m_DetectLock);
        target = self->m_sDetectTarget;
        port = self->m_iDetectPort;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (target.empty() || port == 0 || inet_pton(AF_INET, target.c_str(), &addr.sin_addr) != 1)
        return;
    const std::string typeKey = self->detectTypeKey();
    const std::string mssKey = self->detectMssKey();

    const SRTSOCKET u = srt_create_socket();
    if (u < 0)
        return;
    // A run that throws takes the error exit: the probe socket is closed
    // and the epoll id released, whatever step threw. The run is marked
    // failed first: a start that comes once the peer has seen the close
    // starts detection again instead of counting on this run.
    struct ErrorExit {
        SRTSOCKET u;
        std::atomic<bool>& failed;
        int eid = -1;
        const int uncaught = std::uncaught_exceptions();
        ~ErrorExit()
        {
            if (std::uncaught_exceptions() <= uncaught)
                return;
            failed = true;
            srt_close(u);
            if (eid >= 0)
                srt_epoll_release(eid);
        }
    } onThrow{u, self->m_bDetectFailed};
    if (CSrtSocket* s = self->locateSocket(u, false)) {
        s->m_bDetectSocket = true;
        s->core().setDetectSocket(true);
    }
    const int file = SRTT_FILE, on = 1;
    char upstream[64];
    snprintf(upstream, sizeof upstream, "tcp://%d.%d.%d.%d:%d", 127, 0, 0, 1, 53574);
    if (srt_setsockopt(u, 0, SRTO_TRANSMISSIONTYPE, &file, sizeof file) != 0 ||
        srt_setsockflag(u, SRTO_UPSTREAM, upstream, int(strlen(upstream))) != 0 ||
        srt_setsockflag(u, SRTO_PACKETFILTER, kFec, int(strlen(kFec))) != 0 ||
        srt_setsockflag(u, SRTO_FECv2, &on, sizeof on) != 0) {
        srt_close(u);
        return;
    }

    // Connect, retried while detection runs.
    TimePoint last = SteadyClock::now() - timing.connectRetry - fromMilliseconds(40000);
    for (;;) {
        if (!self->m_bDetectRunning) {
            LOGC(inlog.Error, "detect channel connect fail.");
            srt_close(u);
            return;
        }
        const TimePoint now = SteadyClock::now();
        if (now >= last + timing.connectRetry) {
            LOGC(inlog.Error, "start detect connect.");
            if (srt_connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != -1)
                break;
            last = now;
        }
        self->detectPause(timing.connectPause);
    }

    int value = 0, len = sizeof value;
    if (srt_getsockopt(u, 0, SRTO_MAXSEGMENT, &value, &len) == 0) {
        LOGC(inlog.Error, "set mss by  lvs detect " << value);
        self->setValueToIni(kInfo, mssKey, value);
    }
    len = sizeof value;
    if (srt_getsockopt(u, 0, SRT_SOCKOPT(35), &value, &len) == 0 && uint32_t(value) <= kOldPeerVersion) {
        char ver[32];
        snprintf(ver, sizeof ver, "%d.%d.%d", value / 65536, value / 256 % 256, value % 256);
        LOGC(inlog.Error, "peer version " << ver << " ,set accl on default ");
        self->setValueToIni(kInfo, typeKey, "1");
        srt_close(u);
        return;
    }

    // Replies are read once the wait reports them; a readiness with nothing
    // behind it (raised just after a read emptied the buffer) must not hold
    // the run in a blocking read until the link breaks: a read waits no
    // longer than a probe wait, and the loop goes on.
    const int readWaitMs = timing.epollWaitMs;
    if (srt_setsockflag(u, SRTO_RECVTIMEOUT, &readWaitMs, sizeof readWaitMs) != 0) {
        srt_close(u);
        return;
    }
    const int eid = srt_epoll_create();
    onThrow.eid = eid;
    if (eid < 0) {
        srt_close(u);
        return;
    }
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (srt_epoll_add_usock(eid, u, &events) == -1) {
        srt_close(u);
        srt_epoll_release(eid);
        return;
    }
    m_iDetectProbeEid = eid;
    m_iDetectProbeSocket = u;
    struct ForgetProbe {
        CUDTUnited* self;
        ~ForgetProbe()
        {
            self->m_iDetectProbeSocket = -1;
            self->m_iDetectProbeEid = -1;
        }
    } forgetProbe{self};
    int32_t request[24] = {};
    bool received = false;
    int64_t total = 0;
    uint64_t bursts = 0;
    uint8_t ring[kRing] = {};
    unsigned ringIndex = 0;
    Duration period = timing.firstPeriod;
    TimePoint lastRequest = SteadyClock::now() - period;
    LOGC(inlog.Error, "start detect cycle");
    bool errorExit = false;
    while (self->m_bDetectRunning) {
        const TimePoint now = SteadyClock::now();
        if (now >= lastRequest + period || !received) {
            request[0] = randomInt(50000, 60000);
            request[1] = kReplySize;
            request[2] = bursts < kFirstBursts ? kFirstReplyCount : kLaterReplyCount;
            request[3] = randomInt(1, 50);
            request[4] = 15;
            request[5] = 0;
            received = false;
            LOGC(inlog.Error, "send lvs detect ctrl pkt seq=" << request[0] << " intr=" << request[3]);
            SRT_STEP_FAULT(Detect, u);
            CSrtSocket* s = self->locateSocket(u, false);
            if (!s) {
                LOGC(inlog.Error, "check fd " << u << " invalide");
                errorExit = true;
                break;
            }
            // A probe that could not go is sent again on the next turn.
            srt::guardedStep("LVS:CHECK", [&] { s->core().sendCtrl(UMSG_LINKPROBE, nullptr, request, 24); });
            total = 0;
            lastRequest = now;
        }
        SRTSOCKET ready[1] = {SRT_INVALID_SOCK};
        int readyCount = 1;
        const int n = srt_epoll_wait(eid, ready, &readyCount, nullptr, nullptr, timing.epollWaitMs, nullptr,
                                     nullptr, nullptr, nullptr);
        // A stop wakes the wait (detectCleanup): nothing is read then.
        if (!self->m_bDetectRunning)
            break;
        if (n < 1) {
            if (srt_getlasterror(nullptr) == 6003)
                continue;
            LOGC(inlog.Error, "check fd " << u << " epoll err.");
            errorExit = true;
            break;
        }
        if (readyCount < 1 || ready[0] != u)
            continue;
        const SRT_SOCKSTATUS st = srt_getsockstate(u);
        if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
            LOGC(inlog.Error, "check fd " << u << " is closing.");
            errorExit = true;
            break;
        }
        char buf[512] = {};
        const int got = srt_recv(u, buf, sizeof buf);
        if (got < 0) {
            const int error = srt_getlasterror(nullptr);
            if (error == 6002 || error == 6003) // nothing to read after all
                continue;
            LOGC(inlog.Error, "check fd " << u << " read err.");
            errorExit = true;
            break;
        }
        received = true;
        total += got;
        const int64_t want = int64_t(request[1]) * request[2];
        if (want == 0 || total < want)
            continue;

        ++bursts;
        ringIndex = (ringIndex + 1) % kRing;
        SRT_TRACEBSTATS perf;
        srt_bistats(u, &perf, 1, 0);
        LOGC(inlog.Error, "udp check " << bursts << ", pkt_recv:" << perf.pktRecv << ",rexmit:" << perf.pktRetrans
                                       << ",loss:" << perf.pktRcvLoss << ",belate:" << perf.pktRcvBelated
                                       << ",fec:" << perf.pktRcvFilterExtra << ",fec recovery:"
                                       << perf.pktRcvFilterSupply << ",rtt:" << perf.msRTT);
        ring[ringIndex] = perf.pktRcvFilterSupply > 0 ? 1 : 0;
        total = 0;
        if (bursts < 3)
            continue;
        int marked = 0;
        for (uint8_t m : ring)
            marked += m;
        if (marked >= 2) {
            LOGC(cnlog.Error, "lvs network check(" << marked << "), switch to udp");
            self->setValueToIni(kInfo, typeKey, "1");
            if (!self->m_bConnTypeUdp && self->callDetectSwitch(target, port)) {
                srt_epoll_release(eid);
                LOGC(inlog.Error, "exit lvs detect cycle");
                return;
            }
        } else if (bursts >= kRing) {
            LOGC(inlog.Error, "lvs network check(" << marked << "), switch to tcp");
            self->setValueToIni(kInfo, typeKey, "0");
            period = timing.laterPeriod;
            continue;
        }
        if (bursts >= kFirstBursts)
            period = timing.laterPeriod;
    }
    if (errorExit) {
        srt_close(u);
        srt_epoll_release(eid);
    }
    LOGC(inlog.Error, "exit lvs detect cycle");
    return;
}
