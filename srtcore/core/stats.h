// Connection statistics: the counter block a connection keeps (interval and
// total values) and the record handed to callers.
#pragma once

#include <cstdint>

#include "sync.h"

namespace srt {

// Packet count: since the last clearing and since the connection started.
struct StatPkt {
    int32_t interval = 0;
    int32_t total = 0;
    void count(int n = 1)
    {
        interval += n;
        total += n;
    }
};

// Payload bytes and packets, interval and total.
struct StatBytePkt {
    uint64_t bytesInterval = 0;
    int32_t pktsInterval = 0;
    uint64_t bytesTotal = 0;
    int32_t pktsTotal = 0;
    void count(uint64_t bytes, int pkts = 1)
    {
        bytesInterval += bytes;
        pktsInterval += pkts;
        bytesTotal += bytes;
        pktsTotal += pkts;
    }
};

// Headers counted per packet where "bytes" are reported: IPv4, UDP, SRT.
constexpr uint64_t kPktHeaderBytes = 44;

struct CConnStats {
    sync::TimePoint tsStart;

    // Sender
    StatBytePkt sent, sentUnique, retrans;
    StatPkt lossReported, timerLoss;
    StatBytePkt sndDrop;
    StatPkt filterExtraSent, recvACK, recvNAK;
    StatPkt packRuns, packEmpty, packRexmit, packNoWindow;
    StatBytePkt appInput;
    StatPkt timerRexmit, ackHoleRecv, ackHoleSent, nakRexmit;

    // Receiver
    StatBytePkt recv, recvUnique, recvRetrans, rcvLoss, rcvDrop, belated, undecrypted;
    StatPkt filterExtraRecv, filterSupplied, filterLoss, sentACK, sentNAK;

    int64_t sndDurationTotalUs = 0;
    int64_t sndDurationUs = 0;
    sync::TimePoint lastSample;
    int reorderDistance = 0;
    double avgBelatedTimeMs = 0;
    sync::TimePoint sndDurationRef;

    // A new interval: interval values to 0, totals stay.
    void clearInterval();
};

} // namespace srt

// Statistics record of one connection ("interval": since the last clearing
// by any reader; "total": since the connection started). Bytes include 44
// header bytes per packet unless named payload.
struct CBytePerfMon {
    int64_t msTimeStamp = 0;
    int64_t pktSentTotal = 0;
    int64_t pktRecvTotal = 0;
    int pktSndLossTotal = 0;
    int pktRcvLossTotal = 0;
    int pktRetransTotal = 0;
    int pktSentACKTotal = 0;
    int pktRecvACKTotal = 0;
    int pktSentNAKTotal = 0;
    int pktRecvNAKTotal = 0;
    int64_t usSndDurationTotal = 0;
    int pktSndDropTotal = 0;
    int pktRcvDropTotal = 0;
    int pktRcvUndecryptTotal = 0;
    uint64_t byteSentTotal = 0;
    uint64_t byteRecvTotal = 0;
    uint64_t byteRcvLossTotal = 0;
    uint64_t byteRetransTotal = 0;
    uint64_t byteSndDropTotal = 0;
    uint64_t byteRcvDropTotal = 0;
    uint64_t byteRcvUndecryptTotal = 0;
    int64_t pktSent = 0;
    int64_t pktRecv = 0;
    int pktSndLoss = 0;
    int pktSndLossTimer = 0;
    int pktRcvLoss = 0;
    int pktRetrans = 0;
    int pktRcvRetrans = 0;
    int pktSentACK = 0;
    int pktRecvACK = 0;
    int pktSentNAK = 0;
    int pktRecvNAK = 0;
    double mbpsSendRate = 0;
    double mbpsRecvRate = 0;
    int64_t usSndDuration = 0;
    int pktReorderDistance = 0;
    double pktRcvAvgBelatedTime = 0;
    int64_t pktRcvBelated = 0;
    int pktSndDrop = 0;
    int pktRcvDrop = 0;
    int pktRcvUndecrypt = 0;
    uint64_t byteSent = 0;
    uint64_t byteRecv = 0;
    uint64_t byteRcvLoss = 0;
    uint64_t byteRetrans = 0;
    uint64_t byteSndDrop = 0;
    uint64_t byteRcvDrop = 0;
    uint64_t byteRcvUndecrypt = 0;
    double usPktSndPeriod = 0;
    int pktFlowWindow = 0;
    int pktCongestionWindow = 0;
    int pktFlightSize = 0;
    double msRTT = 0;
    double mbpsBandwidth = 0;
    int byteAvailSndBuf = 0;
    int byteAvailRcvBuf = 0;
    double mbpsMaxBW = 0;
    int byteMSS = 0;
    int pktSndBuf = 0;
    int byteSndBuf = 0;
    int msSndBuf = 0;
    int msSndTsbPdDelay = 0;
    int pktRcvBuf = 0;
    int byteRcvBuf = 0;
    int msRcvBuf = 0;
    int msRcvTsbPdDelay = 0;
    int pktSndFilterExtraTotal = 0;
    int pktRcvFilterExtraTotal = 0;
    int pktRcvFilterSupplyTotal = 0;
    int pktRcvFilterLossTotal = 0;
    int pktSndFilterExtra = 0;
    int pktRcvFilterExtra = 0;
    int pktRcvFilterSupply = 0;
    int pktRcvFilterLoss = 0;
    int pktReorderTolerance = 0;
    int64_t pktSentUniqueTotal = 0;
    int64_t pktRecvUniqueTotal = 0;
    uint64_t byteSentUniqueTotal = 0;
    uint64_t byteRecvUniqueTotal = 0;
    int64_t pktSentUnique = 0;
    int64_t pktRecvUnique = 0;
    uint64_t byteSentUnique = 0;
    uint64_t byteRecvUnique = 0;
    uint64_t pktPackRuns = 0;
    uint64_t pktPackEmpty = 0;
    uint64_t pktPackNoWindow = 0;
    uint64_t pktPackRexmit = 0;
    uint64_t pktAppInput = 0;
    uint64_t byteAppInput = 0;
    uint64_t pktTimerRexmit = 0;
    uint64_t pktAckHoleRecv = 0;
    uint64_t pktNakRexmit = 0;
    uint64_t pktAckHoleSent = 0;
};

// Fills the counter fields of a record (everything the block holds).
void fillCounters(const srt::CConnStats& s, srt::sync::TimePoint now, CBytePerfMon& w_perf);
