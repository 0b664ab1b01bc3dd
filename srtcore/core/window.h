// ACK journal ring (round-trip samples from ACKACKs) and the packet arrival
// window (arrival speed, receive rate and link capacity estimates).
#pragma once

#include <cstdint>

#include "packet.h"
#include "sync.h"

class CAckRing {
public:
    static constexpr int SIZE = 1024;

    CAckRing();
    void store(int32_t journal, int32_t seq);
    // Round-trip time in microseconds; -1 when the journal number is not held.
    int acknowledge(int32_t journal, int32_t& w_seq, const srt::sync::TimePoint& now);

private:
    struct Entry {
        int32_t journal = 0;
        int32_t seq = 0;
        srt::sync::TimePoint time;
    };
    Entry m_aSeq[SIZE];
    int m_iHead = 0;
    int m_iTail = 0;
};

class CPktArrivalWindow {
public:
    static constexpr int ASIZE = 16;
    static constexpr int PSIZE = 64;
    static constexpr int FULL_PAYLOAD = 1456;
    static constexpr int HEADER_BYTES = 44;

    CPktArrivalWindow();

    static void init(int* intervals, int* sizes, int n, int* probes, int np);
    void recordArrival(int length);
    void probeFirst(int32_t seq, bool outOfOrder);
    void probeSecond(int32_t seq, int length, bool outOfOrder);

    // Packets per second (0 with too few valid intervals) and bytes per second.
    static int pktRcvSpeed(const int* intervals, const int* sizes, int n, int& w_bytesps);
    // Link capacity in packets per second; -1 when the median probe is 0.
    static int bandwidth(const int* probes, int* scratch, int n);

    int getPktRcvSpeed(int& w_bytesps);
    // Keeps the last estimate when the probes give none.
    int getBandwidth();

private:
    int m_aPktWindow[ASIZE];
    int m_aBytesWindow[ASIZE];
    int m_iPktWindowPtr = 0;
    srt::sync::Mutex m_lockPktWindow;
    int m_aProbeWindow[PSIZE];
    int m_iProbeWindowPtr = 0;
    srt::sync::Mutex m_lockProbeWindow;
    srt::sync::TimePoint m_tsLastArrTime;
    srt::sync::TimePoint m_tsCurrArrTime;
    srt::sync::TimePoint m_tsProbeTime;
    int32_t m_Probe1Sequence = -1;
    int m_iLastBandwidth = 0;
};
