/*
 * Resets the interval half of a connection's counters and copies both halves into the record that
 * callers receive. Filling leaves the block unchanged, so clearing is a separate step: a reader
 * that wants a fresh interval fills first and clears afterwards, or the interval values are lost.
 * Neither step takes a lock and the counters are plain integers, so the caller must keep counting
 * threads out meanwhile.
 */
#include "stats.h"

using namespace srt::sync;

namespace srt {
namespace {

void clearOne(StatPkt& m) { m.interval = 0; }
void clearOne(StatBytePkt& m)
{
    m.bytesInterval = 0;
    m.pktsInterval = 0;
}

// Uses two lists because the two counter types share no base; the generic callable then picks the
// matching clearOne overload. A metric added to CConnStats must be added here too, or its interval
// value keeps growing across clearings.
template <class F>
void forEachMetric(CConnStats& s, F&& f)
{
    for (StatBytePkt* m : {&s.sent, &s.sentUnique, &s.retrans, &s.sndDrop, &s.appInput, &s.recv, &s.recvUnique,
                           &s.recvRetrans, &s.rcvLoss, &s.rcvDrop, &s.belated, &s.undecrypted})
        f(*m);
    for (StatPkt* m : {&s.lossReported, &s.timerLoss, &s.filterExtraSent, &s.recvACK, &s.recvNAK, &s.packRuns,
                       &s.packEmpty, &s.packRexmit, &s.packNoWindow, &s.timerRexmit, &s.ackHoleRecv,
                       &s.ackHoleSent, &s.nakRexmit, &s.filterExtraRecv, &s.filterSupplied, &s.filterLoss,
                       &s.sentACK, &s.sentNAK})
        f(*m);
}

} // namespace

// Bytes with headers.
inline uint64_t withHdr(uint64_t bytes, int64_t pkts) { return bytes + kPktHeaderBytes * uint64_t(pkts); }

// Leaves lastSample, reorderDistance and avgBelatedTimeMs as they are. fillCounters divides by the
// time since lastSample, so whoever starts a new interval must also set lastSample to that moment,
// or the rates come out too low.
void CConnStats::clearInterval()
{
    forEachMetric(*this, [](auto& m) { clearOne(m); });
    sndDurationUs = 0;
}

} // namespace srt

using srt::withHdr;

// Writes just what the block can supply. Fields such as msRTT, pktFlightSize and the buffer levels
// keep whatever the record held before, so the caller has to set them itself.
void fillCounters(const srt::CConnStats& s, TimePoint now, CBytePerfMon& p)
{
    p.msTimeStamp = countMilliseconds(now - s.tsStart);
    p.pktSentTotal = s.sent.pktsTotal;
    p.pktRecvTotal = s.recv.pktsTotal;
    // Sender loss is taken from lossReported alone. timerLoss is not added in; it appears
    // separately, for the interval, in pktSndLossTimer.
    p.pktSndLossTotal = s.lossReported.total;
    p.pktRcvLossTotal = s.rcvLoss.pktsTotal;
    p.pktRetransTotal = s.retrans.pktsTotal;
    p.pktSentACKTotal = s.sentACK.total;
    p.pktRecvACKTotal = s.recvACK.total;
    p.pktSentNAKTotal = s.sentNAK.total;
    p.pktRecvNAKTotal = s.recvNAK.total;
    p.usSndDurationTotal = s.sndDurationTotalUs;
    p.pktSndDropTotal = s.sndDrop.pktsTotal;
    // Undecrypted packets count as dropped as well: 3 dropped and 2 undecrypted give 5 here and 2
    // in the next field, so adding both fields would count those 2 twice.
    p.pktRcvDropTotal = s.rcvDrop.pktsTotal + s.undecrypted.pktsTotal;
    p.pktRcvUndecryptTotal = s.undecrypted.pktsTotal;
    // The block stores payload bytes and the headers are added on reading: 1000 packets with
    // 1316000 payload bytes are reported as 1316000 + 44 * 1000 = 1360000.
    p.byteSentTotal = withHdr(s.sent.bytesTotal, s.sent.pktsTotal);
    p.byteRecvTotal = withHdr(s.recv.bytesTotal, s.recv.pktsTotal);
    p.byteRcvLossTotal = withHdr(s.rcvLoss.bytesTotal, s.rcvLoss.pktsTotal);
    p.byteRetransTotal = withHdr(s.retrans.bytesTotal, s.retrans.pktsTotal);
    p.byteSndDropTotal = withHdr(s.sndDrop.bytesTotal, s.sndDrop.pktsTotal);
    p.byteRcvDropTotal =
        withHdr(s.rcvDrop.bytesTotal, s.rcvDrop.pktsTotal) + withHdr(s.undecrypted.bytesTotal, s.undecrypted.pktsTotal);
    p.byteRcvUndecryptTotal = s.undecrypted.bytesTotal;
    p.pktSent = s.sent.pktsInterval;
    p.pktRecv = s.recv.pktsInterval;
    p.pktSndLoss = s.lossReported.interval;
    p.pktSndLossTimer = s.timerLoss.interval;
    p.pktRcvLoss = s.rcvLoss.pktsInterval;
    p.pktRetrans = s.retrans.pktsInterval;
    p.pktRcvRetrans = s.recvRetrans.pktsInterval;
    p.pktSentACK = s.sentACK.interval;
    p.pktRecvACK = s.recvACK.interval;
    p.pktSentNAK = s.sentNAK.interval;
    p.pktRecvNAK = s.recvNAK.interval;
    const double intervalUs = double(countMicroseconds(now - s.lastSample));
    p.byteSent = withHdr(s.sent.bytesInterval, s.sent.pktsInterval);
    p.byteRecv = withHdr(s.recv.bytesInterval, s.recv.pktsInterval);
    // Bits per microsecond equal megabits per second: 1360000 bytes in 1000000 us give 10.88. An
    // empty or negative span yields 0, which avoids a division by zero.
    p.mbpsSendRate = intervalUs > 0 ? double(p.byteSent) * 8 / intervalUs : 0;
    p.mbpsRecvRate = intervalUs > 0 ? double(p.byteRecv) * 8 / intervalUs : 0;
    p.usSndDuration = s.sndDurationUs;
    p.pktReorderDistance = s.reorderDistance;
    p.pktRcvAvgBelatedTime = s.avgBelatedTimeMs;
    p.pktRcvBelated = s.belated.pktsInterval;
    p.pktSndDrop = s.sndDrop.pktsInterval;
    p.pktRcvDrop = s.rcvDrop.pktsInterval + s.undecrypted.pktsInterval;
    p.pktRcvUndecrypt = s.undecrypted.pktsInterval;
    p.byteRcvLoss = withHdr(s.rcvLoss.bytesInterval, s.rcvLoss.pktsInterval);
    p.byteRetrans = withHdr(s.retrans.bytesInterval, s.retrans.pktsInterval);
    p.byteSndDrop = withHdr(s.sndDrop.bytesInterval, s.sndDrop.pktsInterval);
    p.byteRcvDrop = withHdr(s.rcvDrop.bytesInterval, s.rcvDrop.pktsInterval);
    p.byteRcvUndecrypt = s.undecrypted.bytesInterval;
    p.pktSndFilterExtraTotal = s.filterExtraSent.total;
    p.pktRcvFilterExtraTotal = s.filterExtraRecv.total;
    p.pktRcvFilterSupplyTotal = s.filterSupplied.total;
    p.pktRcvFilterLossTotal = s.filterLoss.total;
    p.pktSndFilterExtra = s.filterExtraSent.interval;
    p.pktRcvFilterExtra = s.filterExtraRecv.interval;
    p.pktRcvFilterSupply = s.filterSupplied.interval;
    p.pktRcvFilterLoss = s.filterLoss.interval;
    p.pktSentUniqueTotal = s.sentUnique.pktsTotal;
    p.pktRecvUniqueTotal = s.recvUnique.pktsTotal;
    p.byteSentUniqueTotal = withHdr(s.sentUnique.bytesTotal, s.sentUnique.pktsTotal);
    p.byteRecvUniqueTotal = withHdr(s.recvUnique.bytesTotal, s.recvUnique.pktsTotal);
    p.pktSentUnique = s.sentUnique.pktsInterval;
    p.pktRecvUnique = s.recvUnique.pktsInterval;
    p.byteSentUnique = withHdr(s.sentUnique.bytesInterval, s.sentUnique.pktsInterval);
    p.byteRecvUnique = withHdr(s.recvUnique.bytesInterval, s.recvUnique.pktsInterval);
    p.pktPackRuns = uint64_t(s.packRuns.interval);
    p.pktPackEmpty = uint64_t(s.packEmpty.interval);
    p.pktPackNoWindow = uint64_t(s.packNoWindow.interval);
    p.pktPackRexmit = uint64_t(s.packRexmit.interval);
    p.pktAppInput = uint64_t(s.appInput.pktsInterval);
    // Payload alone, without the header share, so it does not compare directly with byteSent.
    p.byteAppInput = s.appInput.bytesInterval;
    p.pktTimerRexmit = uint64_t(s.timerRexmit.interval);
    p.pktAckHoleRecv = uint64_t(s.ackHoleRecv.interval);
    p.pktNakRexmit = uint64_t(s.nakRexmit.interval);
    p.pktAckHoleSent = uint64_t(s.ackHoleSent.interval);
}
