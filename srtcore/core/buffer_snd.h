// Send buffer: a growable ring of payload blocks holding everything the
// connection has accepted for sending and not yet seen acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <vector>

#include "msgctrl.h"
#include "packet.h"
#include "pool_memory.h"
#include "sync.h"

// Moving averages of a buffer's fill (packets, bytes, time span).
class BufferSizeAverager {
public:
    bool isDue(const srt::sync::TimePoint& now) const;
    void update(const srt::sync::TimePoint& now, int pkts, int bytes, int timespanMs);
    double bytes() const { return m_dBytes; }
    double packets() const { return m_dPackets; }
    double timespanMs() const { return m_dTimespanMs; }

private:
    srt::sync::TimePoint m_tsLastSample;
    double m_dBytes = 0;
    double m_dPackets = 0;
    double m_dTimespanMs = 0;
};

class CSndBuffer {
public:
    static constexpr int HEADER_ROOM = 16;
    static constexpr int DEFAULT_CAUCHY_K = 50;
    static constexpr int DEFAULT_CAUCHY_M = 10;
    static constexpr int MAX_CAUCHY_K = 80;

    CSndBuffer(int size, int payloadSize, bool cauchy = false, int32_t isn = 0);
    ~CSndBuffer();
    CSndBuffer(const CSndBuffer&) = delete;
    CSndBuffer& operator=(const CSndBuffer&) = delete;

    void addBuffer(const char* data, int len, SRT_MSGCTRL& w_mctrl);
    int addBufferFromFile(std::istream& ifs, int len);

    // A new packet's payload points into its block: the block stays until
    // the peer acknowledges it, which is after it was sent.
    int readData(CSrtPacket& w_packet, srt::sync::TimePoint& w_origintime, int kflags, int& w_seqnoinc);
    // A retransmission gets its own copy of the payload: the original may
    // be acknowledged while the send worker sends it, and the application
    // then fills its block again.
    int readData(int offset, CSrtPacket& w_packet, srt::sync::TimePoint& w_origintime, int& w_msglen,
                 int& w_peerRecv);
    int getDataRexmitFlag(int offset);
    int setDataRexmitFlag(int offset, int flag);
    srt::sync::TimePoint getRexmitTimeAt(int offset);

    void ackPackets(int n);
    int dropLateData(int& w_bytes, int32_t& w_first_msgno, const srt::sync::TimePoint& too_late_time);

    int getPacketCount() const { return m_iCount.load(); }
    int getBufferState(int& w_bytes, int& w_timespanMs);
    int getAvgBufState(int& w_bytes, int& w_timespanMs);
    void setRateSamplePeriod(uint64_t periodUs);
    int getInputRate() const { return m_iInRatePktsBps.load(); }

    int ringSize() const { return m_iSize; }
    int readCounter() const { return m_iReadCount; }
    int32_t nextMsgNo() const { return m_iNextMsgNo; }
    int cauchyK() const { return m_iCauchyK; }

    // Cauchy send groups. setCauchyParams may run on any thread (it takes
    // the Cauchy lock); generateCauchyPacket and readCauchyPacket run on the
    // send worker only. New k and m take effect at the next group.
    // mode 0: k from the request (capped at 80), m from percentage or the
    // current ratio; mode 1: k kept, m from the peer's loss percentage.
    void setCauchyParams(uint8_t k, int32_t percentage, int mode);
    // Stamps the group word into a completed new data packet, saves its
    // header for the encoder and encodes the parity when the group is full.
    void generateCauchyPacket(CSrtPacket& w_packet);
    // 1 when w_packet now holds the next parity packet (its payload points
    // into the buffer until the next call), 0 when none is pending.
    int readCauchyPacket(int kflags, CSrtPacket& w_packet);
    int cauchyM() const { return m_iCauchyM; }
    uint8_t pendingCauchyK() const { return m_iPendingK; }
    uint8_t pendingCauchyM() const { return m_iPendingM; }

private:
    struct Block {
        char* m_pcHeaderRoom = nullptr;
        char* m_pcData = nullptr;
        int m_iLength = 0;
        int32_t m_iMsgNoBitset = 0;
        int32_t m_iSeqNo = 0;
        srt::sync::TimePoint m_tsOriginTime;
        srt::sync::TimePoint m_tsRexmitTime;
        int m_iTTL = -1;
        int m_iPeerRecv = 0;
        int m_iRingPos = 0; // place in m_ring
        Block* m_pNext = nullptr;
    };

    void increase();
    int getBufferStateLocked(int& w_bytes, int& w_timespanMs) const;
    void sampleAverages(const srt::sync::TimePoint& t);
    void updateInputRate(const srt::sync::TimePoint& t, int pkts, int bytes);
    // The block offset places after the first; null past the stored blocks.
    Block* blockAt(int offset) const;
    // Numbers the blocks in ring order from the first (after a growth).
    void indexRing() const;
    // A Cauchy block reaches up to 7 bytes past the payload: those stay zero
    // in every slot, so both ends code the same bytes.
    int slotSize() const { return m_iHeaderRoom + m_iBlockLen + (m_bCauchy ? 8 : 0); }
    void appendArea(int blocks, Block* after);

    int m_iReadCount = 0;
    srt::sync::Mutex m_BufLock;
    std::deque<Block> m_blocks;
    // The blocks in the order of the ring, so that a retransmission finds
    // its block without walking the list; rebuilt at the first look-up after
    // the ring grew (under m_BufLock).
    mutable std::vector<Block*> m_ring;
    mutable bool m_bRingStale = true;
    std::vector<PoolMemory> m_areas;
    Block* m_pBlock = nullptr;
    Block* m_pFirstBlock = nullptr;
    Block* m_pCurrBlock = nullptr;
    Block* m_pLastBlock = nullptr;
    int32_t m_iNextMsgNo = 1;
    int m_iSize;
    const int m_iBlockLen;
    const int m_iUnit;
    std::atomic<int> m_iCount{0};
    int m_iBytesCount = 0;
    srt::sync::TimePoint m_tsLastOriginTime;
    BufferSizeAverager m_mavg;
    int m_iInRatePktsCount = 0;
    int m_iInRateBytesCount = 0;
    srt::sync::TimePoint m_tsInRateStartTime;
    uint64_t m_InRatePeriod = 500000;
    std::atomic<int> m_iInRatePktsBps{125000000};
    void applyCauchyParams();
    void resetCauchyGroup();
    void adaptCauchyGroupSize(const srt::sync::TimePoint& t, int packets);
    void stampAndSave(CSrtPacket& w_packet, uint8_t index);

    const bool m_bCauchy;
    const int m_iHeaderRoom;
    std::atomic<uint8_t> m_iCauchyK;
    std::atomic<uint8_t> m_iCauchyM;
    // Group-size adaptation window (application thread, under m_BufLock).
    int m_iAdaptPackets = 0;
    srt::sync::TimePoint m_tsAdaptStart;
    // Send worker only.
    uint8_t m_iCollected = 0;
    uint8_t m_iParityLeft = 0;
    uint32_t m_iParitySlot = 0;
    uint32_t m_iBlockSize = 0;
    int32_t m_iGroupFirst = 0;
    std::vector<uint8_t> m_Parity;
    const uint8_t* m_Sources[256] = {};
    // Guarded by m_CauchyLock.
    srt::sync::Mutex m_CauchyLock;
    uint8_t m_iPendingK = 0;
    uint8_t m_iPendingM = 0;
};
