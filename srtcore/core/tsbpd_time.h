// Time base of timestamp-based packet delivery: maps 32-bit packet
// timestamps to local steady-clock play times, with wrap carry and drift.
#pragma once

#include <cstdint>

#include "sync.h"

// Holds the values that place a 32-bit packet timestamp on the local clock: a base time, a delay
// and a drift, plus the flag for wrap handling. One of the enable calls supplies the base, the
// wrap flag and the delay; until then the mode flag is false.
class CTsbpdTimeBase {
public:
    // Equals 0xFFFFFFFF - 30,000,000, so in microseconds the window opens 30 seconds before the
    // largest 32-bit timestamp.
    static constexpr uint32_t WRAP_WINDOW_START = 0xFE363C7F;
    // One full turn of a 32-bit microsecond counter, 2^32 us or about 71.6 minutes. It needs 64
    // bits, as the value itself no longer fits in 32.
    static constexpr int64_t CARRY_US = 0x100000000LL;
    static constexpr int DRIFT_SPAN = 1000;
    static constexpr int64_t DRIFT_LIMIT_US = 5000;

    void enable(srt::sync::TimePoint timeBase, bool wrapCheck, srt::sync::Duration delay);
    void enableWithDrift(srt::sync::TimePoint timeBase, bool wrapCheck, uint32_t delayUs,
                         srt::sync::Duration drift);

    srt::sync::TimePoint baseTimeFor(uint32_t timestampUs) const;
    srt::sync::TimePoint packetBaseTime(uint32_t timestampUs) const;
    srt::sync::TimePoint packetPlayTime(uint32_t timestampUs) const;

    void updateTsbPdTimeBase(uint32_t timestampUs);
    bool addDriftSample(uint32_t ackackTimestampUs, int rttUs);

    bool isEnabled() const { return m_bTsbPdMode; }
    bool wrapCheck() const { return m_bTsbPdWrapCheck; }
    srt::sync::TimePoint timeBase() const { return m_tsTsbPdTimeBase; }
    srt::sync::Duration delay() const { return m_tdTsbPdDelay; }
    int64_t drift() const { return m_iDrift; }
    int64_t overdrift() const { return m_iOverdrift; }

private:
    int m_iFirstRTT = -1;
    bool m_bTsbPdMode = false;
    srt::sync::Duration m_tdTsbPdDelay;
    srt::sync::TimePoint m_tsTsbPdTimeBase;
    bool m_bTsbPdWrapCheck = false;
    int64_t m_iDrift = 0;
    int64_t m_iOverdrift = 0;
    int64_t m_iDriftSum = 0;
    uint32_t m_uDriftSpan = 0;
    srt::sync::Mutex m_mtxRW;
};
