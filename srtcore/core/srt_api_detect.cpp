// Plain functions the event-loop binding needs beyond sockets and data: the
// hand-over of a connection's UDP descriptor to a side channel, and the
// stored connection type of the link-detection target.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "api.h"
#include "api_guard.h"
#include "logging.h"
#include "srt.h"

using namespace srt::sync;
using namespace srt_logging;

int CUDTUnited::getSysSocket(SRTSOCKET u, SRTSOCKET* w_peer)
{
    CRcvQueue* rq = nullptr;
    int fd = -1;
    SRTSOCKET peer = 0;
    {
        ScopedLock gl(m_GlobControlLock);
        auto it = m_Sockets.find(u);
        if (it == m_Sockets.end())
            throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
        CSrtSocket* s = it->second;
        auto m = m_mMultiplexer.find(s->m_iMuxID);
        if (m == m_mMultiplexer.end() || !m->second.m_pChannel)
            throw CUDTException(MJ_NOTSUP, MN_SIDINVAL, 0);
        fd = m->second.m_pChannel->socket();
        rq = m->second.m_pRcvQueue.get();
        peer = s->m_PeerID;
    }
    if (w_peer)
        *w_peer = peer;
    // From here on the caller alone reads the port. The queue (and with it
    // the multiplexer) lives until the socket is collected, which the
    // caller's open socket prevents.
    if (rq)
        rq->stopWorker();
    return fd;
}

int srt_getsyssock(SRTSOCKET u, SRTSOCKET* peer)
{
    SRTSOCKET got = 0;
    const int fd = srt::guardedCall("getsyssock", -1, [&] { return CUDTUnited::instance().getSysSocket(u, &got); });
    if (fd < 0)
        return -1;
    if (peer)
        *peer = got;
    return fd;
}

int srt_get_conn_type(const char* target, int port)
{
    return CUDTUnited::instance().getConnType(target, port);
}

int srt_detectinit()
{
    return CUDTUnited::instance().detectInit();
}

void srt_detect_cleanup()
{
    CUDTUnited::instance().detectCleanup();
}

int CUDTUnited::getConnType(const char* target, int port)
{
    const bool mem = m_bConnTypeUdp.load();
    if (!target)
        return mem ? 1 : 0;
    const std::string key = std::string(target) + ":" + std::to_string(port);
    const std::string value = getValueFromIni("Info", key, "0");
    if (value != "0" && value != "1")
        LOGC(smlog.Error, "connection-state file: value of " << key << " is not 0 or 1 - refused");
    const bool stored = value == "1";
    if (stored != mem)
        LOGC(inlog.Error, "Warning global mem cfg(" << int(mem) << ") not equal ini cfg(" << int(stored) << ")");
    return mem ? 1 : 0;
}
