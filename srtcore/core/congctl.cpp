/*
 * Computes how fast a connection may send, as a gap between packets and a window, from the events
 * of that connection. CongCtl builds a live or file controller, whose constructor attaches its
 * handlers to the host's slot table. CongCtl::updateCC then feeds the controller a bandwidth,
 * fires the event's slots and reads period and window back, in that order. LiveCC derives its
 * period from a bandwidth and the average payload. FileCC probes for more speed on ACKs and backs
 * off on loss reports and timeouts.
 */
#include "congctl.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "buffer_snd.h"
#include "logging.h"
#include "packet.h"
#include "socketconfig.h"
#include "sync.h"
#include "udt_error.h"

using namespace srt::sync;
using namespace srt_logging;

namespace srt {

// Each factory sets kind and one union member. The handlers here do not check kind but read the
// member that suits their event, so an event must be raised with the matching factory. The packet
// is borrowed and must outlive the firing.
TransmissionEventArg TransmissionEventArg::ofPacket(const CSrtPacket& p)
{
    TransmissionEventArg a;
    a.kind = PACKET;
    a.packet = &p;
    return a;
}

// Borrows the words without copying them: onLossReport reads the first one during fire, so the
// array must stay valid until then.
TransmissionEventArg TransmissionEventArg::ofArray(const int32_t* words, uint64_t n)
{
    TransmissionEventArg a;
    a.kind = ARRAY;
    a.array.ptr = words;
    a.array.len = n;
    return a;
}

TransmissionEventArg TransmissionEventArg::ofAck(int32_t seq)
{
    TransmissionEventArg a;
    a.kind = ACKNO;
    a.ack = seq;
    return a;
}

TransmissionEventArg TransmissionEventArg::ofStage(int32_t stage)
{
    TransmissionEventArg a;
    a.kind = STAGE;
    a.stage = stage;
    return a;
}

TransmissionEventArg TransmissionEventArg::ofInit(int32_t stage)
{
    TransmissionEventArg a;
    a.kind = INIT;
    a.stage = stage;
    return a;
}

void CCEventSlots::connectEventSlot(int ev, std::unique_ptr<EventSlotBase>& slot)
{
    if (ev < 0 || ev >= TEV_E_SIZE)
        return;
    m_aEventSlots[ev].push_back(std::move(slot));
}

void CCEventSlots::fire(ETransmissionEvent ev, TransmissionEventArg arg)
{
    if (ev < 0 || ev >= TEV_E_SIZE)
        return;
    // Handlers run in place while the list is being walked. One that attached another slot to the
    // same event could make the vector reallocate and invalidate this loop.
    for (auto& s : m_aEventSlots[ev])
        if (s)
            s->fire(ev, arg);
}

// The window maximum is read from the host once, here, so the peer's flow window must be known
// before the controller is created.
SrtCongestionControlBase::SrtCongestionControlBase(CongCtlHost& parent)
    : m_parent(parent), m_dPktSndPeriod(1.0), m_dCongWindow(1000.0),
      m_dCongWindowMax(double(parent.peerFlowWindow()))
{
}

bool SrtCongestionControlBase::checkTransArgs(int, int, const char*, uint64_t, int, bool)
{
    return true;
}

int64_t SrtCongestionControlBase::adjustNakPeriod(int64_t periodUs, int, uint64_t lossLength) const
{
    int64_t divisor = 2;
    // The logarithm needs a length above zero. The divisor leaves 2 only past 10000 losses: 100000
    // gives ceil(0.5 * 5) = 3, so a period of 300000 us becomes 100000 us.
    if (lossLength > 0)
        divisor = std::max<int64_t>(2, int64_t(std::ceil(0.5 * std::log10(double(lossLength)))));
    return periodUs / divisor;
}

LiveCC::LiveCC(CongCtlHost& parent) : SrtCongestionControlBase(parent)
{
    m_llBandwidth = 125000000;
    m_zPayloadLimit = parent.payloadCap() ? parent.payloadCap() : uint64_t(parent.maxPayloadSize());
    // The average starts at the largest payload, and must be set before updatePktSndPeriod reads
    // it below.
    m_zAvgPayloadSize = m_zPayloadLimit;
    m_iMinNakPeriodUs = 20000;
    m_iNakAccel = 2;
    LOGC(cclog.Debug, "Creating LiveCC: bw=" << m_llBandwidth << " avgplsize=" << m_zAvgPayloadSize.load());
    updatePktSndPeriod();
    attach(TEV_SEND, &LiveCC::updatePayloadSize);
    attach(TEV_CHECKTIMER, &LiveCC::periodOnTimer);
    attach(TEV_ACK, &LiveCC::periodOnAck);
}

// Time in microseconds that one average packet takes at the bandwidth, which is in bytes per
// second. With an average of 1316 and 125000000, (1316 + 44) / 125000000 * 1000000 = 10.88 us.
void LiveCC::updatePktSndPeriod()
{
    m_dPktSndPeriod = (double(m_zAvgPayloadSize.load()) + 44.0) / double(m_llBandwidth) * 1000000.0;
    LOGC(cclog.Debug, "LiveCC: sending period updated: " << m_dPktSndPeriod.load() << " by avg pktsize="
                                                       << m_zAvgPayloadSize.load() << ", bw=" << m_llBandwidth);
}

void LiveCC::updatePayloadSize(ETransmissionEvent, TransmissionEventArg arg)
{
    const uint64_t n = arg.packet ? arg.packet->dataLength() : 0;
    // Moving average in which a new packet weighs 1/128, rounded down. From 1456, a packet of 188
    // bytes gives (188 + 184912) >> 7 = 1446. The period follows at the next ACK or timer event,
    // not here.
    m_zAvgPayloadSize = (n + 127 * m_zAvgPayloadSize.load()) >> 7;
    LOGC(cclog.Debug, "LiveCC: avg payload size updated: " << m_zAvgPayloadSize.load());
}

void LiveCC::periodOnAck(ETransmissionEvent, TransmissionEventArg)
{
    updatePktSndPeriod();
}

void LiveCC::periodOnTimer(ETransmissionEvent, TransmissionEventArg arg)
{
    if (arg.stage != 0)
        updatePktSndPeriod();
}

// A nonzero maxbw wins over bw, and a negative value of the one chosen selects 125000000. When
// both are zero, bandwidth, period and window stay as they were; otherwise the window opens to its
// maximum.
void LiveCC::updateBandwidth(int64_t maxbw, int64_t bw)
{
    if (maxbw != 0)
        m_llBandwidth = maxbw < 0 ? 125000000 : maxbw;
    else if (bw != 0)
        m_llBandwidth = bw < 0 ? 125000000 : bw;
    else
        return;
    updatePktSndPeriod();
    m_dCongWindow = m_dCongWindowMax;
}

bool LiveCC::checkTransArgs(int api, int dir, const char*, uint64_t size, int, bool)
{
    if (api != TRANSAPI_MESSAGE) {
        LOGC(cclog.Error, "LiveCC: invalid API use. Only sendmsg/recvmsg allowed.");
        return false;
    }
    if (dir == TRANSDIR_SEND) {
        if (size > m_zPayloadLimit) {
            LOGC(cclog.Error, "LiveCC: payload size: " << size << " exceeds maximum allowed " << m_zPayloadLimit);
            return false;
        }
        return true;
    }
    // A receive buffer must hold the largest message, whatever the size of the next one. With a
    // limit of 1316, a buffer of 1315 is refused here, while a send of 1316 still passes above.
    if (size < m_zPayloadLimit) {
        LOGC(cclog.Error, "LiveCC: buffer size: " << size << " is too small for the maximum possible "
                                                  << m_zPayloadLimit);
        return false;
    }
    return true;
}

// m_iDecSeq starts one before the last sent number, so that a loss of that very packet already
// counts as new in onLossReport.
FileCC::FileCC(CongCtlHost& parent)
    : SrtCongestionControlBase(parent), m_tsLastRateCtlUs(SteadyClock::now().sinceEpoch()),
      m_iLastAckedSeq(parent.sndLastSentSeq()), m_iDecSeq(SeqNumber::prev(parent.sndLastSentSeq()))
{
    m_dPktSndPeriod = 1.0;
    m_dCongWindow = 16.0;
    m_dIncFactor = 1.5e-6;
    m_iCWFactor = 16;
    attach(TEV_ACK, &FileCC::onACK);
    attach(TEV_LOSSREPORT, &FileCC::onLossReport);
    attach(TEV_CHECKTIMER, &FileCC::onRTO);
    LOGC(cclog.Debug, "Creating FileCC");
}

#ifdef TAVRO_TEST_HOOKS
void FileCC::setStateForTests(double period, double lastDecPeriod, bool slowStart, double incFactor,
                              int32_t avgLossReports, int32_t lossReportCount)
{
    m_dPktSndPeriod = period;
    m_dLastDecPeriod = lastDecPeriod;
    m_bStartPhase = slowStart;
    m_dIncFactor = incFactor;
    m_iAvgLossReports = avgLossReports;
    m_iLossReportCount = lossReportCount;
}
#endif

bool FileCC::endSlowStart()
{
    m_bStartPhase = false;
    const int rate = m_parent.rcvPktRate();
    if (rate > 0) {
        // Microseconds per packet at the delivery rate, at most 130: 10000 packets per second give
        // 100, while 5000 would give 200 and are cut to 130.
        m_dPktSndPeriod = std::min(1000000.0 / rate, 130.0);
        return true;
    }
    m_dPktSndPeriod = m_dCongWindow / double(m_parent.smoothedRtt() + m_iRateCtlIntervalUs);
    return false;
}

// Only logs. Callers pass endSlowStart() as an argument, so slow start ends before the level check
// below and does not depend on debug logging.
void FileCC::logSlowStartEnd(const char* what, bool byRate, bool showWindow)
{
    if (!cclog.Debug.CheckEnabled())
        return;
    std::ostringstream why;
    if (byRate) {
        why << "mega/rate (rate=" << m_parent.rcvPktRate() << ")";
    } else {
        why << "wndsize/(RTT+RCIV) (";
        if (showWindow)
            why << "wndsize=" << m_dCongWindow.load() << " ";
        why << "RTT=" << m_parent.smoothedRtt() << " RCIV=" << m_iRateCtlIntervalUs << ")";
    }
    LOGC(cclog.Debug, "FileCC: " << what << ", SLOWSTART:OFF, sndperiod=" << m_dPktSndPeriod.load() << "us AS "
                                 << why.str());
}

// Undoes part of the growth that onACK gives both factors, down to the configured floors. The
// increment parameters are in units of 1/10000000.
void FileCC::shrinkFactors()
{
    m_iCWFactor = std::max(m_iCWFactor - param(7), param(9));
    m_dIncFactor = std::max(m_dIncFactor - param(6) / 10000000.0, param(8) / 10000000.0);
}

void FileCC::onACK(ETransmissionEvent, TransmissionEventArg arg)
{
    const int64_t now = SteadyClock::now().sinceEpoch();
    // At most one rate step per interval, however many ACKs arrive. ACKs dropped here are not lost
    // to slow start, as m_iLastAckedSeq moves only when a step is taken.
    if (now - m_tsLastRateCtlUs < m_iRateCtlIntervalUs)
        return;
    m_tsLastRateCtlUs = now;

    const int rtt = m_parent.smoothedRtt();
    const int rate = m_parent.rcvPktRate();
    bool increase = true;
    if (m_bStartPhase) {
        m_dCongWindow = m_dCongWindow + SeqNumber::length(m_iLastAckedSeq, arg.ack);
        m_iLastAckedSeq = arg.ack;
        if (m_dCongWindow > m_dCongWindowMax) {
            if (endSlowStart()) {
                LOGC(cclog.Debug, "FileCC: UPD (slowstart:ENDED) wndsize=" << m_dCongWindow.load() << "/"
                                      << m_dCongWindowMax << " sndperiod=" << m_dPktSndPeriod.load()
                                      << "us = 1M/(" << rate << " pkts/s)");
            } else {
                LOGC(cclog.Debug, "FileCC: UPD (slowstart:ENDED) wndsize=" << m_dCongWindow.load() << "/"
                                      << m_dCongWindowMax << " sndperiod=" << m_dPktSndPeriod.load()
                                      << "us = wndsize/(RTT+RCIV) RTT=" << rtt << " RCIV=" << m_iRateCtlIntervalUs);
            }
        } else {
            LOGC(cclog.Debug, "FileCC: UPD (slowstart:KEPT) wndsize=" << m_dCongWindow.load() << "/"
                                  << m_dCongWindowMax << " sndperiod=" << m_dPktSndPeriod.load() << "us");
            // While slow start lasts only the window grows. When it ends in this step, increase
            // stays true and the new period is shortened below at once.
            increase = false;
        }
    } else {
        std::atomic<int32_t>& steps = m_parent.congStepCount();
        // Both factors grow after param(0) steps without a loss report or timeout, since those
        // reset the counter. With 10, the eleventh step raises them and leaves the counter at 1.
        if (steps.load() >= param(0)) {
            m_iCWFactor = std::min(m_iCWFactor + param(2), param(4));
            m_dIncFactor = std::min(m_dIncFactor + param(1) / 10000000.0, param(3) / 10000000.0);
            steps.store(0);
        }
        steps.store(steps.load() + 1);
        const double x = rtt * 0.02962962962962963 / 1000.0;
        double w;
        // Below an RTT of about 64 ms the window gets a bonus that shrinks as the RTT grows. For
        // 20000 us and 5000 packets per second: x = 0.593, so w = 392 + 30000 * 0.005 = 542
        // packets.
        if (x < 1.9)
            w = (1.9 - x) * 300.0 + (double(rtt) + m_iRateCtlIntervalUs) * (rate / 1000000.0);
        else
            w = (rate / 1000000.0) * (double(rtt) + m_iRateCtlIntervalUs) + m_iCWFactor;
        m_dCongWindow = std::max(256.0, w);
        LOGC(cclog.Debug, "FileCC: UPD (speed mode) wndsize=" << m_dCongWindow.load() << "/" << m_dCongWindowMax
                              << " RTT = " << rtt << " sndperiod=" << m_dPktSndPeriod.load()
                              << "us. deliverRate = " << rate << " pkts/s)");
    }

    const int M = m_parent.segmentSize();
    if (increase) {
        // The target rate in packets per second is the link capacity, but no more than twice the
        // rate at the last recorded loss: a period of 200 us there allows 10000.
        const int32_t cap = std::min(m_parent.linkCapacity(), int32_t(2 * 1000000.0 / m_dLastDecPeriod));
        int64_t B = int64_t(cap - 1000000.0 / m_dPktSndPeriod);
        // When sending slower than at that loss, the spare rate B is limited to a ninth of the
        // target, for a gentler climb back.
        if (m_dPktSndPeriod > m_dLastDecPeriod)
            B = std::min<int64_t>(B, cap / 9);
        double inc;
        if (B <= 0)
            inc = 1.0 / M;
        else
            inc = std::max(1.0 / M, std::pow(10.0, std::ceil(std::log10(double(B * M) * 8.0))) * m_dIncFactor / M);
        const double old = m_dPktSndPeriod;
        // Adds inc to the packets sent per interval. At 500 us there are 20 in 10000 us; with inc
        // 0.1 there are 20.1, so the period becomes 497.5 us.
        m_dPktSndPeriod = (old * m_iRateCtlIntervalUs) / (old * inc + m_iRateCtlIntervalUs);
        LOGC(cclog.Debug, "FileCC: UPD (slowstart:OFF) loss_bw=" << cap << " bandwidth=" << m_parent.linkCapacity()
                              << " inc=" << m_dIncFactor << " m_dPktSndPeriod=" << old << "->"
                              << m_dPktSndPeriod.load() << " m_iCWFactor:" << m_iCWFactor);
    }
    LOGC(cclog.Debug, "FileCC: UPD (slowstart:" << (m_bStartPhase ? "ON" : "OFF") << ") wndsize="
                          << m_dCongWindow.load() << " sndperiod=" << m_dPktSndPeriod.load() << "us BANDWIDTH USED:"
                          << uint64_t(M * 1000000.0 / m_dPktSndPeriod) << " (limit: " << m_llRateLimit
                          << ") SYSTEM BUFFER LEFT: " << -1);
    // Comes after the increase so that the step cannot exceed the limit. M = 1500 and 1500000
    // bytes per second need at least 1000 us. A negative limit yields a negative p and so has no
    // effect.
    if (m_llRateLimit != 0) {
        const double p = 1000000.0 / (double(m_llRateLimit) / M);
        if (p > m_dPktSndPeriod) {
            m_dPktSndPeriod = p;
            LOGC(cclog.Debug, "FileCC: BW limited to " << m_llRateLimit << " - SLOWDOWN sndperiod="
                                                       << m_dPktSndPeriod.load() << "us");
        }
    }
    // The floor is applied last and in slow start too, so the initial period of 1 us lasts only
    // until the first rate step.
    if (m_dPktSndPeriod < 100.0)
        m_dPktSndPeriod = 100.0;
}

void FileCC::onLossReport(ETransmissionEvent, TransmissionEventArg arg)
{
    if (!arg.array.ptr || arg.array.len == 0) {
        LOGC(cclog.Error, "IPE: FileCC: empty loss list!");
        return;
    }
    m_parent.congStepCount().store(0);
    if (m_bStartPhase)
        logSlowStartEnd("LOSS", endSlowStart(), false);

    const int rtt = m_parent.smoothedRtt();
    const int32_t inFlight = int32_t(rtt / m_dPktSndPeriod);
    const int lost = m_parent.sndLossLength();
    // Loss in thousandths of the packets in flight: an RTT of 50000 us at 100 us means 500 in
    // flight, and 10 lost give 20, logged as 2.0%. With none in flight it counts as zero.
    const int32_t loss = inFlight > 0 ? int32_t(int64_t(lost) * 1000 / inFlight) : 0;
    LOGC(cclog.Debug, "FileCC: LOSS: " << "sent=" << SeqNumber::length(m_iLastAckedSeq, m_parent.sndLastSentSeq())
                                       << ", inFlight=" << inFlight << ", lost=" << lost << " (" << loss / 10 << "."
                                       << loss % 10 << "%)");
    // Light loss does not slow the sender, but it records the current period, which limits the
    // next increases in onACK.
    if (loss < param(5)) {
        LOGC(cclog.Debug, "FileCC: LOSS: m_dLastDecPeriod=" << m_dLastDecPeriod << "->" << m_dPktSndPeriod.load());
        m_dLastDecPeriod = m_dPktSndPeriod;
        return;
    }
    shrinkFactors();

    const double w = param(10) / 10000000.0;
    const int32_t s = arg.array.ptr[0] & 0x7FFFFFFF;
    // A loss beyond m_iDecSeq concerns a packet sent after the last slowdown and opens a new
    // round. Older losses belong to the current round and are handled in the other branch.
    if (SeqNumber::compare(s, m_iDecSeq) > 0) {
        m_dLastDecPeriod = m_dPktSndPeriod;
        m_dPktSndPeriod = m_dPktSndPeriod + 0.1;
        m_iAvgLossReports = int32_t(std::ceil(m_iAvgLossReports * (1 - w) + m_iLossReportCount * w));
        m_iLossReportCount = 1;
        m_iDecSteps = 1;
        m_iDecSeq = m_parent.sndLastSentSeq();
        // Spreads the slowdowns of a round over its reports at random. The divisor must not be
        // zero, as the branch below takes a remainder by it.
        m_iDecDivisor = m_iAvgLossReports > 1 ? randomInt(1, m_iAvgLossReports) : 1;
        LOGC(cclog.Debug, "FileCC: LOSS:NEW lseqno=" << s << ", lastsentseqno=" << m_iDecSeq << ", seqdiff="
                                                     << SeqNumber::offset(m_iDecSeq, s) << ", rand=" << m_iDecDivisor
                                                     << " avg NAK:" << m_iAvgLossReports << ", sndperiod="
                                                     << m_dPktSndPeriod.load() << "us" << " m_iCWFactor:" << m_iCWFactor);
    } else {
        const int32_t d = m_iDecSteps++;
        bool slowed = false;
        if (d < param(11)) {
            ++m_iLossReportCount;
            // The count is 1 when a round opens, so a divisor of 3 slows the sender at the second
            // further report. With w = 0.03, 150 us becomes ceil(154.5) = 155 us.
            if (m_iLossReportCount % m_iDecDivisor == 0) {
                m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * (1 + w));
                m_iDecSeq = m_parent.sndLastSentSeq();
                slowed = true;
            }
        }
        LOGC(cclog.Debug, "FileCC: LOSS:" << (slowed ? "PERIOD" : "STILL") << " lseqno=" << s << ", lastsentseqno="
                                          << m_iDecSeq << ", seqdiff=" << SeqNumber::offset(m_iDecSeq, s)
                                          << ", deccnt=" << m_iDecSteps << ", decrnd=" << m_iDecDivisor
                                          << ", sndperiod=" << m_dPktSndPeriod.load() << "us");
    }
    if (m_dPktSndPeriod > 600.0)
        m_dPktSndPeriod = 600.0;
}

// Runs on every timer event, but stage 0 changes nothing. Other stages restart the step count,
// shrink the factors and end slow start.
void FileCC::onRTO(ETransmissionEvent, TransmissionEventArg arg)
{
    if (arg.stage == 0)
        return;
    m_parent.congStepCount().store(0);
    shrinkFactors();
    if (m_bStartPhase)
        logSlowStartEnd("CHKTIMER", endSlowStart(), true);
}

void FileCC::updateBandwidth(int64_t maxbw, int64_t)
{
    // Zero keeps the limit set earlier. The estimated input bandwidth that updateCC passes as the
    // second argument is not used by this controller.
    if (maxbw != 0) {
        m_llRateLimit = maxbw;
        LOGC(cclog.Debug, "FileCC: updated BW: " << maxbw);
    }
}

bool FileCC::wantsImmediateAck(const CSrtPacket& pkt) const
{
    return pkt.dataLength() < size_t(m_parent.maxPayloadSize());
}

const CongCtl::TypeRow CongCtl::types[2] = {{"live", &CongCtl::createLive}, {"file", &CongCtl::createFile}};

int64_t CongCtl::find(const std::string& name)
{
    for (int64_t i = 0; i < 2; ++i)
        if (name == types[i].name)
            return i;
    return NONE;
}

SrtCongestionControlBase* CongCtl::createLive(CongCtlHost& host)
{
    return new LiveCC(host);
}

SrtCongestionControlBase* CongCtl::createFile(CongCtlHost& host)
{
    return new FileCC(host);
}

bool CongCtl::configure(CongCtlHost& host)
{
    // NONE equals the number of rows, so one comparison rejects both an unselected type and an
    // index past the table. A new row means changing NONE, the array size and the loop in find
    // together.
    if (m_iTypeIndex < 0 || m_iTypeIndex >= NONE)
        return false;
    m_pController.reset(types[m_iTypeIndex].create(host));
    return m_pController != nullptr;
}

void CongCtl::requireController() const
{
    if (!m_pController)
        throw CUDTException(MJ_CONNECTION, MN_NOCONN, 0);
}

bool CongCtl::updateCC(CongCtlHost& host, const CSocketConfig& cfg, const CSndBuffer* sndBuffer,
                       ETransmissionEvent ev, TransmissionEventArg arg, int64_t* w_periodUs, double* w_window)
{
    if (!m_pController || !sndBuffer)
        return false;
    SrtCongestionControlBase& cc = *m_pController;
    // The application may set these while a worker raises an event: one
    // load each, so that one event sees one value.
    const int64_t maxBW = cfg.llMaxBW, inputRate = cfg.llInputRate, minInputRate = cfg.llMinInputRate;
    const int overheadPct = cfg.iOverheadPct;
    if (ev == TEV_INIT) {
        // A fixed maximum is passed on only at reset; later changes of input rate or overhead do
        // not matter while it is set. Without one, each init stage recomputes the bandwidth from
        // the input rate.
        if (!(arg.stage != TEV_INIT_RESET && maxBW != 0)) {
            if (maxBW != 0) {
                cc.updateBandwidth(maxBW, maxBW);
            } else {
                const int64_t b = inputRate ? inputRate * (100 + overheadPct) / 100 : 0;
                cc.updateBandwidth(0, b);
            }
        }
    } else if ((ev == TEV_ACK || ev == TEV_LOSSREPORT || ev == TEV_CHECKTIMER) && maxBW == 0 &&
               inputRate == 0) {
        const int64_t r = sndBuffer->getInputRate();
        // Measured input rate, raised to the configured minimum, plus overhead: a minimum of
        // 500000, a measured 400000 and 25 percent give 625000. A negative measurement leaves the
        // bandwidth alone.
        if (r >= 0)
            cc.updateBandwidth(0, std::max<int64_t>(minInputRate, r) * (100 + overheadPct) / 100);
    }
    // Fired after the bandwidth feed so that the handlers compute with the new value, and before
    // the period and window are read back.
    host.eventSlots().fire(ev, arg);
    if (ev != TEV_SEND && ev != TEV_RECEIVE && ev != TEV_ACKACK) {
        if (w_periodUs)
            *w_periodUs = int64_t(cc.sendPeriodUs());
        if (w_window)
            *w_window = cc.windowSize();
    }
    return true;
}

} // namespace srt
