// Per-socket option record and its setter for options 0 to 64.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "sync.h"

enum SRT_SOCKOPT {
    SRTO_MAXSEGMENT = 0,
    SRTO_SENDSYNC = 1,
    SRTO_RECVSYNC = 2,
    SRTO_FC = 4,
    SRTO_SNDBUF = 5,
    SRTO_RCVBUF = 6,
    SRTO_LINGERTIME = 7,
    SRTO_UDPSNDBUF = 8,
    SRTO_UDPRCVBUF = 9,
    SRTO_RENDEZVOUSMODE = 12,
    SRTO_SENDTIMEOUT = 13,
    SRTO_RECVTIMEOUT = 14,
    SRTO_REUSEADDRESS = 15,
    SRTO_MAXBANDWIDTH = 16,
    SRTO_SENDER = 21,
    SRTO_TIMEDDELIVERY = 22,
    SRTO_DELAY = 23,
    SRTO_INPUTRATE = 24,
    SRTO_OVERHEADPCT = 25,
    SRTO_PASSPHRASE = 26,
    SRTO_PBKEYLEN = 27,
    SRTO_IPHOPLIMIT = 29,
    SRTO_IPTYPEOFSERVICE = 30,
    SRTO_TLPKTDROP = 31,
    SRTO_SENDDROPDELAY = 32,
    SRTO_PERIODICNAK = 33,
    SRTO_OWNVERSION = 34,
    SRTO_CONNECTTIMEOUT = 36,
    SRTO_DRIFTTRACKING = 37,
    SRTO_MININPUTRATE = 38,
    SRTO_REORDERTOLERANCE = 42,
    SRTO_RECVDELAY = 43,
    SRTO_PEERDELAY = 44,
    SRTO_MINPEERVERSION = 45,
    SRTO_STREAMNAME = 46,
    SRTO_CONGESTIONTYPE = 47,
    SRTO_MESSAGEMODE = 48,
    SRTO_PAYLOADSIZE = 49,
    SRTO_TRANSMISSIONTYPE = 50,
    SRTO_KMREFRESHRATE = 51,
    SRTO_KMPREANNOUNCE = 52,
    SRTO_REQUIREENCRYPTION = 53,
    SRTO_IPV6ONLYMODE = 54,
    SRTO_IDLETIMEOUT = 55,
    SRTO_BINDTODEVICE = 56,
    SRTO_PACKETFILTER = 60,
    SRTO_RETRANSMITMODE = 61,
    SRTO_UPSTREAM = 62,
    SRTO_RAWDATAGRAM = 63,
    SRTO_FECv2 = 64,
};

enum SRT_TRANSTYPE { SRTT_LIVE = 0, SRTT_FILE = 1 };

// Largest payload of one datagram.
const int SRT_LIVE_MAX_PLSIZE = 1456;
const int SRT_LIVE_DEF_PLSIZE = 1316;

// Text of at most N bytes, kept with a terminating NUL and its length.
template <size_t N>
class StringStorage {
public:
    bool set(const char* s, size_t len)
    {
        if (len > N)
            return false;
        if (len)
            memcpy(m_data, s, len);
        m_data[len] = '\0';
        m_len = uint16_t(len);
        return true;
    }
    bool set(const std::string& s) { return set(s.data(), s.size()); }
    std::string str() const { return std::string(m_data, m_len); }
    const char* c_str() const { return m_data; }
    size_t size() const { return m_len; }
    bool empty() const { return m_len == 0; }
    bool operator==(const StringStorage& o) const
    {
        return m_len == o.m_len && memcmp(m_data, o.m_data, m_len) == 0;
    }

private:
    char m_data[N + 1] = {0};
    uint16_t m_len = 0;
};

struct LingerOpt {
    int l_onoff = 0;
    int l_linger = 0;
};

struct CSocketConfig {
    static constexpr int CONG_PARAM_COUNT = 16;

    int iTtl = -1;
    int iTos = -1;
    int iV6OnlyMode = -1;
    bool bAddrReuse = true;
    std::string sDeviceName;
    int iSockSndBytes = 65536;
    int iSockRcvBytes = 8192 * 1420;
    int iSegmentSize = 1420;
    uint64_t zPayloadCap = SRT_LIVE_DEF_PLSIZE;
    bool bBlockingSend = true;
    bool bBlockingRecv = true;
    int iFlowWindow = 25600;
    int iSndBufPkts = 8192;
    int iRcvBufPkts = 8192;
    LingerOpt lingerOpt;
    bool bRendezvousMode = false;
    srt::sync::Duration tdConnectWait = srt::sync::fromSeconds(3);
    bool bDriftTracking = true;
    int iSendWaitMs = -1;
    int iRecvWaitMs = -1;
    // The rate and drop options may be set while connected; the send and
    // receive workers read them then, so each is one atomic.
    srt::sync::CopyableAtomic<int64_t> llMaxBW = -1;
    bool bSenderSide = false;
    bool bMessageMode = true;
    bool bTsbpdMode = true;
    int iOwnLatencyMs = 120;
    int iPeerLatencyMs = 0;
    bool bLateDrop = true;
    srt::sync::CopyableAtomic<int> iExtraDropDelayMs = 0;
    bool bRequireEncryption = true;
    int iGroupMode = 0;
    int iIdleLimitMs = 45000;
    int iRexmitMode = 1;
    srt::sync::CopyableAtomic<int64_t> llInputRate = 0;
    srt::sync::CopyableAtomic<int64_t> llMinInputRate = 0;
    srt::sync::CopyableAtomic<int> iOverheadPct = 25;
    bool bPeriodicNak = true;
    // Settable while connected and read by the receive worker: atomic.
    srt::sync::CopyableAtomic<int> iReorderLimit = 10;
    uint32_t uKeyRefreshPkts = 0;
    uint32_t uKeyAnnouncePkts = 0;
    uint32_t uOwnVersion;
    uint32_t uMinPeerVersion = 0x010000;
    int iUdpPassthrough = 0;
    StringStorage<16> sCongestionType;
    StringStorage<64> sFilterConfig;
    StringStorage<512> sStreamId;
    StringStorage<64> sTransportUrl;
    // Read by the workers; written by the application (setCongParam) and by
    // the peer's handshake on the receive worker: each one atomic.
    srt::sync::CopyableAtomic<int> aiCongParam[CONG_PARAM_COUNT] = {5, 20, 16, 100, 128, 20, 2, 2,
                                                                    15, 16, 150000, 5, 10, 2, 10, 50};
    bool bSendCongParam = true;
    int iFECv2 = 0;
    int iKeyLength = 0;

    CSocketConfig();

    // 0 when applied, -1 for an option this record does not handle; a
    // refusal throws CUDTException (5, 3) and changes nothing.
    //
    // The workers read this record while the application sets options, so
    // setting one writes only the fields whose value it changes, never the
    // whole record.
    int set(int optName, const void* optval, int optlen);

    // Copies from o every field whose value differs, and no other.
    void assignChanged(const CSocketConfig& o);
};

// 1: refused once bound, 2: refused once connecting/connected/listening,
// 4: allowed any time and applied live, 0: no restriction.
int optionRestriction(int optName);

// An accepted socket does not inherit these options from its listener.
void applyPrivateDefaults(CSocketConfig& config);
// A packet filter's extra header takes room from the payload: a payload
// size above the largest one less that header is lowered to it (logged).
void clipPayloadForFilter(CSocketConfig& config, size_t extraHeaderSize);
