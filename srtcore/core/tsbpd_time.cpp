/*
 * Turns 32-bit microsecond packet timestamps into local play times, as time base plus timestamp,
 * delay and drift. updateTsbPdTimeBase() carries the base across timestamp wraps, and
 * addDriftSample() corrects it for clock drift, so both change the result of later play time
 * queries.
 */
#include "tsbpd_time.h"

#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

void CTsbpdTimeBase::enable(TimePoint timeBase, bool wrapCheck, Duration delay)
{
    m_bTsbPdMode = true;
    m_tsTsbPdTimeBase = timeBase;
    m_bTsbPdWrapCheck = wrapCheck;
    m_tdTsbPdDelay = delay;
}

void CTsbpdTimeBase::enableWithDrift(TimePoint timeBase, bool wrapCheck, uint32_t delayUs, Duration drift)
{
    enable(timeBase, wrapCheck, fromMicroseconds(delayUs));
    m_iDrift = countMicroseconds(drift);
}

TimePoint CTsbpdTimeBase::baseTimeFor(uint32_t timestampUs) const
{
    // While a wrap is pending, small timestamps are taken as already wrapped and get the carry,
    // while large ones still belong to the old base.
    if (m_bTsbPdWrapCheck && timestampUs <= 60000000u)
        return m_tsTsbPdTimeBase + fromMicroseconds(CARRY_US);
    return m_tsTsbPdTimeBase;
}

TimePoint CTsbpdTimeBase::packetBaseTime(uint32_t timestampUs) const
{
    return baseTimeFor(timestampUs) + fromMicroseconds(timestampUs);
}

TimePoint CTsbpdTimeBase::packetPlayTime(uint32_t timestampUs) const
{
    return packetBaseTime(timestampUs) + m_tdTsbPdDelay + fromMicroseconds(m_iDrift);
}

void CTsbpdTimeBase::updateTsbPdTimeBase(uint32_t timestampUs)
{
    if (m_bTsbPdWrapCheck) {
        // From here the carry moves into the base itself. A timestamp of 40 s gets the same base
        // time before and after, because baseTimeFor() stops adding the carry as the flag drops.
        if (timestampUs >= 30000000u && timestampUs <= 60000000u) {
            m_bTsbPdWrapCheck = false;
            m_tsTsbPdTimeBase += fromMicroseconds(CARRY_US);
            LOGC(tslog.Debug, "tsbpd wrap period ends with ts=" << timestampUs << " - NEW TIME BASE: "
                                  << formatTime(m_tsTsbPdTimeBase) << " drift: " << m_iDrift << "us");
        }
        return;
    }
    if (timestampUs > WRAP_WINDOW_START) {
        m_bTsbPdWrapCheck = true;
        LOGC(tslog.Debug, "tsbpd wrap period begins with ts=" << timestampUs << " TIME BASE: "
                              << formatTime(m_tsTsbPdTimeBase) << " drift: " << m_iDrift << "us.");
    }
}

bool CTsbpdTimeBase::addDriftSample(uint32_t ackackTimestampUs, int rttUs)
{
    if (!m_bTsbPdMode)
        return false;
    const TimePoint now = SteadyClock::now();
    ScopedLock lock(m_mtxRW);
    // Half of the RTT change since the first sample is taken as extra one-way delay, not drift:
    // 20000 us first and 30000 us now give 5000.
    int64_t rttCorrection = 0;
    if (m_iFirstRTT == -1)
        m_iFirstRTT = rttUs;
    else
        rttCorrection = (int64_t(rttUs) - m_iFirstRTT) / 2;

    const int64_t sample = countMicroseconds(now - packetBaseTime(ackackTimestampUs)) - rttCorrection;
    m_iOverdrift = 0;
    m_iDriftSum += sample;
    ++m_uDriftSpan;
    if (m_uDriftSpan < uint32_t(DRIFT_SPAN)) {
        LOGC(tslog.Debug, "DRIFT=" << sample << "us TB REMAINS: " << formatTime(m_tsTsbPdTimeBase));
        return false;
    }
    // Replaces the old drift instead of adding to it, since samples are measured against a base
    // time without drift.
    m_iDrift = m_iDriftSum / m_uDriftSpan;
    m_iDriftSum = 0;
    m_uDriftSpan = 0;
    // Moves one limit's worth from drift to base, leaving their sum, and so the play times,
    // unchanged. An average of the limit plus 300 us leaves a drift of 300.
    if (m_iDrift > DRIFT_LIMIT_US || m_iDrift < -DRIFT_LIMIT_US) {
        m_iOverdrift = m_iDrift > 0 ? DRIFT_LIMIT_US : -DRIFT_LIMIT_US;
        m_iDrift -= m_iOverdrift;
    }
    const TimePoint oldBase = m_tsTsbPdTimeBase;
    m_tsTsbPdTimeBase += fromMicroseconds(m_iOverdrift);
    LOGC(tslog.Debug, "DRIFT=" << sample << " AVG=" << (double(m_iDrift) / 1000.0) << "ms, TB: "
                          << formatTime(oldBase) << " EXCESS: " << m_iOverdrift
                          << " UPDATED TO: " << formatTime(m_tsTsbPdTimeBase));
    return true;
}
