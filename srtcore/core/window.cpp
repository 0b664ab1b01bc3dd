/*
 * Measures round trips and arrival rates from local clock readings. CAckRing stamps each stored
 * ACK journal number and turns the matching acknowledgement into a round-trip time.
 * CPktArrivalWindow keeps two rings: gaps between successive packets with their sizes, and gaps
 * between probe pairs, where probeFirst must be followed by probeSecond with the next sequence
 * number. The getters lock one ring each and pass it to a static function that computes the
 * estimate.
 */
#include "window.h"

#include <algorithm>
#include <climits>
#include <cmath>

using namespace srt::sync;

CAckRing::CAckRing()
{
    m_aSeq[0].journal = -1;
}

void CAckRing::store(int32_t journal, int32_t seq)
{
    m_aSeq[m_iHead] = Entry{journal, seq, SteadyClock::now()};
    m_iHead = (m_iHead + 1) % SIZE;
    // Equal head and tail mean an empty ring, so a full one gives up its oldest entry and holds at
    // most 1023.
    if (m_iHead == m_iTail)
        m_iTail = (m_iTail + 1) % SIZE;
}

int CAckRing::acknowledge(int32_t journal, int32_t& w_seq, const TimePoint& now)
{
    // Here the live entries lie in one run. A match also discards everything older: with tail 0
    // and head 5, a match at 2 moves the tail to 3, leaving entries 3 and 4.
    if (m_iHead >= m_iTail) {
        for (int i = m_iTail; i < m_iHead; ++i) {
            if (m_aSeq[i].journal != journal)
                continue;
            w_seq = m_aSeq[i].seq;
            const int rtt = int(countMicroseconds(now - m_aSeq[i].time));
            if (i + 1 == m_iHead) {
                m_iHead = m_iTail = 0;
                m_aSeq[0].journal = -1;
            } else {
                m_iTail = i + 1;
            }
            return rtt;
        }
        return -1;
    }
    // The live entries wrap past the end: tail 1022 and head 2 visit 1022, 1023, 0 and 1. Without
    // a match, w_seq is left as it was.
    for (int j = m_iTail; j != m_iHead; j = (j + 1) % SIZE) {
        if (m_aSeq[j].journal != journal)
            continue;
        w_seq = m_aSeq[j].seq;
        const int rtt = int(countMicroseconds(now - m_aSeq[j].time));
        m_iTail = (j + 1) % SIZE;
        return rtt;
    }
    return -1;
}

CPktArrivalWindow::CPktArrivalWindow() : m_tsLastArrTime(SteadyClock::now())
{
    init(m_aPktWindow, m_aBytesWindow, ASIZE, m_aProbeWindow, PSIZE);
}

void CPktArrivalWindow::init(int* intervals, int* sizes, int n, int* probes, int np)
{
    // Starting values stand in for samples until real ones replace them: one-second gaps give 1
    // packet per second, and 1000 us probes give a capacity of 1000.
    std::fill(intervals, intervals + n, 1000000);
    std::fill(sizes, sizes + n, FULL_PAYLOAD);
    std::fill(probes, probes + np, 1000);
}

void CPktArrivalWindow::recordArrival(int length)
{
    ScopedLock lock(m_lockPktWindow);
    const TimePoint now = SteadyClock::now();
    m_tsCurrArrTime = now;
    const int64_t interval = countMicroseconds(now - m_tsLastArrTime);
    m_aPktWindow[m_iPktWindowPtr] = int(std::min<int64_t>(interval, INT_MAX));
    m_aBytesWindow[m_iPktWindowPtr] = length;
    m_iPktWindowPtr = (m_iPktWindowPtr + 1) % ASIZE;
    m_tsLastArrTime = m_tsCurrArrTime;
}

void CPktArrivalWindow::probeFirst(int32_t seq, bool outOfOrder)
{
    // A late copy of the remembered first packet cancels the pair, so its gap is not measured.
    if (outOfOrder && seq == m_Probe1Sequence) {
        m_Probe1Sequence = -1;
        return;
    }
    m_tsProbeTime = SteadyClock::now();
    m_Probe1Sequence = seq;
}

void CPktArrivalWindow::probeSecond(int32_t seq, int length, bool outOfOrder)
{
    if (outOfOrder || m_Probe1Sequence == -1 || SeqNumber::next(m_Probe1Sequence) != seq)
        return;
    const TimePoint now = SteadyClock::now();
    ScopedLock lock(m_lockProbeWindow);
    // Cleared so that one first packet yields at most one sample.
    m_Probe1Sequence = -1;
    m_tsCurrArrTime = now;
    const uint64_t gap = uint64_t(std::max<int64_t>(0, countMicroseconds(now - m_tsProbeTime)));
    // Scales the gap to a full payload: 100 us for 728 bytes counts as 200 us. A zero length would
    // divide by zero, so its gap is kept unscaled.
    const uint64_t scaled = length ? gap * FULL_PAYLOAD / uint64_t(length) : gap;
    m_aProbeWindow[m_iProbeWindowPtr] = int(std::min<uint64_t>(scaled, INT_MAX));
    m_iProbeWindowPtr = (m_iProbeWindowPtr + 1) % PSIZE;
}

int CPktArrivalWindow::pktRcvSpeed(const int* intervals, const int* sizes, int n, int& w_bytesps)
{
    w_bytesps = 0;
    if (n <= 0)
        return 0;
    int k = 0;
    int64_t sum = 0;
    int64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        if (intervals[i] > 0) {
            ++k;
            sum += intervals[i];
            bytes += sizes[i];
        }
    }
    // More than half the intervals must be positive, which is at least 9 of 16.
    if (k <= n / 2)
        return 0;
    bytes += int64_t(HEADER_BYTES) * k;
    // Headers are included in the byte rate. Sixteen gaps of 500 us with 1456-byte payloads give
    // about 3,000,000 bytes and 2000 packets per second.
    w_bytesps = int(std::ceil(1000000.0 / (double(sum) / double(bytes))));
    return int(std::ceil(1000000.0 / double(uint64_t(sum) / uint64_t(k))));
}

int CPktArrivalWindow::bandwidth(const int* probes, int* scratch, int n)
{
    std::copy(probes, probes + n - 1, scratch);
    // nth_element reorders its input, so it works on the scratch copy, which needs room for n - 1
    // values.
    std::nth_element(scratch, scratch + n / 2, scratch + n - 1);
    const int median = scratch[n / 2];
    if (median <= 0)
        return -1;
    int64_t sum = median;
    int count = 1;
    for (int i = 0; i < n; ++i) {
        // Drops outliers beyond a factor of eight: a median of 1000 keeps probes from 126 to 7999.
        // The 64-bit product avoids overflow for large medians.
        if (int64_t(probes[i]) < int64_t(median) * 8 && probes[i] > (median >> 3)) {
            sum += probes[i];
            ++count;
        }
    }
    return int(std::ceil(1000000.0 / (double(sum) / double(count))));
}

int CPktArrivalWindow::getPktRcvSpeed(int& w_bytesps)
{
    ScopedLock lock(m_lockPktWindow);
    return pktRcvSpeed(m_aPktWindow, m_aBytesWindow, ASIZE, w_bytesps);
}

int CPktArrivalWindow::getBandwidth()
{
    ScopedLock lock(m_lockProbeWindow);
    int scratch[PSIZE];
    const int bw = bandwidth(m_aProbeWindow, scratch, PSIZE);
    if (bw >= 0)
        m_iLastBandwidth = bw;
    return m_iLastBandwidth;
}
