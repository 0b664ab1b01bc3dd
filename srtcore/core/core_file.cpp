// File transfer over a connection in file mode: the sending side appends a
// span of an input stream to the send buffer block by block, the receiving
// side writes what arrives to an output stream.
#include <algorithm>
#include <istream>
#include <ostream>

#include "api.h"
#include "core.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;
using namespace srt;

// Queues up to size bytes starting at w_offset and returns how many were queued, which says
// nothing about delivery. w_offset moves with each block, so it shows the progress even when a
// later block throws.
int64_t CUDT::sendfile(std::istream& ifs, int64_t& w_offset, int64_t size, int block)
{
    if (m_bBroken || m_bClosing)
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    if (!m_bConnected || !m_CongCtl.ready())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    if (size < 1 && size != -1)
        return 0;
    if (block < 1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    // The -1 for "rest of the stream" is passed as 0, since the cast to unsigned would turn it
    // into a huge length.
    if (!m_CongCtl->checkTransArgs(TRANSAPI_FILE, TRANSDIR_SEND, nullptr, uint64_t(std::max<int64_t>(size, 0)), -1,
                                   false))
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);

    UniqueLock sendguard(m_SendLock);
    restartAckTimingIfIdle();
    if (w_offset < 0)
        throw CUDTException(MJ_FILESYSTEM, MN_SEEKGFAIL, 0);
    if (size == -1) {
        // The rest of the stream.
        ifs.seekg(0, std::ios::end);
        // tellg gives -1 on failure, which the next test catches together with an offset past the
        // end. An offset exactly at the end yields size 0 and the loop does not run.
        const int64_t end = int64_t(ifs.tellg());
        if (!ifs || end < w_offset)
            throw CUDTException(MJ_FILESYSTEM, MN_SEEKGFAIL, 0);
        size = end - w_offset;
    }
    ifs.seekg(std::streamoff(w_offset));
    if (!ifs)
        throw CUDTException(MJ_FILESYSTEM, MN_SEEKGFAIL, 0);

    auto freeSpace = [this] { return m_config.iSndBufPkts - m_pSndBuffer->getPacketCount(); };
    int64_t remaining = size;
    while (remaining > 0) {
        const int unit = int(std::min<int64_t>(remaining, block));
        {
            UniqueLock bl(m_SendBlockLock);
            // Waits in slices of 100 ms, so a broken or closing connection is noticed even without
            // a signal. The loop also ends for those reasons, hence the state check that follows
            // it.
            while (!m_bBroken && m_bConnected && !m_bClosing && freeSpace() <= 0 && m_bPeerHealth)
                m_SendBlockCond.waitFor(bl, fromMilliseconds(100));
        }
        checkSenderAfterWait();
        if (m_pSndBuffer->getPacketCount() == 0) {
            ScopedLock sl(m_StatsLock);
            m_stats.sndDurationRef = SteadyClock::now();
        }
        int taken;
        {
            // The buffer and the next sequence number change under one lock, so an acknowledgement
            // handled under it does not see one without the other.
            ScopedLock ack(m_RecvAckLock);
            taken = m_pSndBuffer->addBufferFromFile(ifs, unit);
            if (taken > 0) {
                // Rounds up to whole packets: 4000 bytes with a payload of 1456 take 3, the last
                // one partly filled.
                const int packets = (taken + m_iMaxSRTPayloadSize - 1) / m_iMaxSRTPayloadSize;
                m_iSndNextSeqNo = SeqNumber::add(m_iSndNextSeqNo, packets);
                remaining -= taken;
                w_offset += taken;
            }
        }
        if (freeSpace() <= 0)
            CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_OUT, false);
        m_pSndQueue->schedule().update(this, false, SteadyClock::now());
        if (ifs.bad() || (ifs.fail() && !ifs.eof()))
            throw CUDTException(MJ_FILESYSTEM, MN_WRITEFAIL, 0);
        // A short last block has already been counted above, so the end of the stream gives a
        // smaller result and not an error.
        if (ifs.eof() || taken <= 0)
            break;
    }
    return size - remaining;
}

// Writes up to size received bytes and returns the number written. An offset of 0 leaves the
// stream where it stands instead of seeking to its start.
int64_t CUDT::recvfile(std::ostream& ofs, int64_t& w_offset, int64_t size, int block)
{
    if (!m_bConnected || !m_CongCtl.ready())
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
    auto ready = [this] { return isRcvBufferReady(); };
    // Data still in the buffer may be read after the connection has ended; only an empty buffer
    // turns the closed state into a result of 0 or an exception.
    if ((m_bBroken || m_bClosing) && !ready()) {
        if (!m_config.bMessageMode && m_bShutdown)
            return 0;
        throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
    }
    if (size < 1)
        return 0;
    if (block < 1)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    if (!m_CongCtl->checkTransArgs(TRANSAPI_FILE, TRANSDIR_RECV, nullptr, uint64_t(size), -1, false))
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    if (m_bTsbPd) {
        LOGC(arlog.Error, "Reading from file is incompatible with TSBPD mode and would cause a deadlock\n");
        throw CUDTException(MJ_NOTSUP, MN_INVALBUFFERAPI, 0);
    }

    UniqueLock recv(m_RecvLock);
    if (w_offset > 0) {
        ofs.seekp(std::streamoff(w_offset));
        if (!ofs)
            throw CUDTException(MJ_FILESYSTEM, MN_SEEKPFAIL, 0);
    }
    // Tells the peer about the failed write before the exception is handed back for the caller to
    // throw.
    auto writeFailed = [this] {
        int32_t code = 4000;
        sendCtrl(UMSG_PEERERROR, &code);
        return CUDTException(MJ_FILESYSTEM, MN_WRITEFAIL, 0);
    };
    int64_t remaining = size;
    while (remaining > 0) {
        if (ofs.bad() || ofs.fail())
            throw writeFailed();
        while (!m_bBroken && m_bConnected && !m_bClosing && !ready())
            m_RecvDataCond.waitFor(recv, fromSeconds(1));
        if (!m_bConnected && !m_bBroken && !m_bClosing)
            throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
        if ((m_bBroken || m_bClosing) && !ready()) {
            // What arrived before the peer's orderly close is the transfer.
            if (!m_config.bMessageMode && m_bShutdown)
                break;
            throw CUDTException(MJ_CONNECTION, MN_CONNLOST, 0);
        }
        int n;
        {
            ScopedLock bl(m_RcvBufferLock);
            n = m_pRcvBuffer->readBufferToStream(ofs, int(std::min<int64_t>(remaining, block)));
        }
        // Either the stream refused the data, or nothing was readable after all; in the second
        // case the loop goes back to waiting.
        if (n <= 0) {
            if (ofs.bad() || ofs.fail())
                throw writeFailed();
            continue;
        }
        remaining -= n;
        w_offset += n;
    }
    // Withdraws the read event once the buffer is drained, so that pollers are not woken for
    // nothing.
    if (!ready())
        CUDTUnited::instance().epoll().update_events(m_SocketID, m_sPollID, SRT_EPOLL_IN, false);
    return size - remaining;
}
