// Receive buffer: a ring of slots placed by sequence number, holding units
// lent by the unit pool until the application reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer_snd.h"
#include "msgctrl.h"
#include "tsbpd_time.h"
#include "unit_queue.h"

// Array whose every access is range-tested. Its elements start as all-zero
// bytes in zero-filled storage: a ring sized for a fast stream's flow
// window costs its memory only as packets reach its slots.
template <class T>
class FixedArray {
public:
    explicit FixedArray(size_t n) : m_data(n) {}
    T& operator[](size_t i)
    {
        if (i >= m_data.size())
            throw std::runtime_error("FixedArray: invalid index");
        return m_data[i];
    }
    size_t size() const { return m_data.size(); }

private:
    ZeroedArray<T> m_data;
};

class CRcvBufferNew {
public:
    enum SlotState { SLOT_EMPTY = 0, SLOT_AVAILABLE = 1, SLOT_READ = 2, SLOT_DROPPED = 3 };

    struct PacketInfo {
        int32_t seqno = -1;
        bool seq_gap = false;
        srt::sync::TimePoint tsbpd_time;
    };

    CRcvBufferNew(int32_t initSeqNo, int ringSize, CUnitQueue* unitPool, bool peerRexmit, bool messageApi,
                  bool cauchy = false, int maxPayload = 0);
    ~CRcvBufferNew();
    CRcvBufferNew(const CRcvBufferNew&) = delete;
    CRcvBufferNew& operator=(const CRcvBufferNew&) = delete;

    // Set before the first packet (handshake time) only.
    void setMessageMode(bool messageApi) { m_bMessageMode = messageApi; }
    void initTsbPd(srt::sync::TimePoint timeBase, bool wrapCheck, srt::sync::Duration delay);
    bool addDriftSample(uint32_t timestampUs, int rttUs) { return m_TimeBase.addDriftSample(timestampUs, rttUs); }
    srt::sync::TimePoint playTimeOf(uint32_t timestampUs) const { return m_TimeBase.packetPlayTime(timestampUs); }
    void updateTimeBase(uint32_t timestampUs) { m_TimeBase.updateTsbPdTimeBase(timestampUs); }

    // 0 stored, -1 slot not empty, -2 before the start, -3 beyond capacity.
    int insertPacket(CPoolUnit* unit);
    // Datagram at the end position: 0 stored, -1 slot not empty, -3 no room.
    int appendPacket(CPoolUnit* unit);

    int readMessage(char* data, size_t len, SRT_MSGCTRL* msgctrl = nullptr);
    int readBuffer(char* data, int len);
    int readBufferToStream(std::ostream& out, int len);

    bool isRcvDataReady(srt::sync::TimePoint now) const;
    bool hasUnreadData() const;
    int readableCount() const;
    std::pair<int32_t, int32_t> getAvailRange() const;
    int availableSlots(int32_t firstUnacked) const;
    PacketInfo firstPacketInfo() const;
    int32_t getStartSeq() const { return m_iStartSeq; }

    void dropMessage(int32_t seqlo, int32_t seqhi, int32_t msgno);
    int discardUpTo(int32_t seqno);

    int getDataSizeState(int& w_bytes, int& w_timespanMs);
    int getAvgDataSize(int& w_bytes, int& w_timespanMs);
    void updateAvgDataSize(srt::sync::TimePoint now);
    std::string fullnessStr(int32_t firstUnacked, srt::sync::TimePoint now) const;
    unsigned avgPayload() const { return m_iAvgPayload; }
    int span() const { return m_iSpan; }
    uint64_t unorderedCount() const { return m_iUnorderedCount; }
    CTsbpdTimeBase& timeBase() { return m_TimeBase; }

    // Cauchy receive groups (receive worker, under the connection's
    // receive-buffer lock). feedCauchyGroup offers a parity packet, or a
    // data packet the buffer accepted from the network, to its group; false
    // when nothing took it. recoverCauchyGroups rebuilds what the groups can
    // (units of the receive pool, to be inserted by the caller) and names
    // the packets to report lost.
    bool feedCauchyGroup(const CSrtPacket& packet);
    void recoverCauchyGroups(std::vector<CPoolUnit*>& rebuilt, std::vector<std::pair<int32_t, int32_t>>& losses);
    size_t cauchyGroupCount() const { return m_ActiveGroups.size(); }
    // Most groups held at once; the oldest are given up beyond it.
    static constexpr size_t MAX_CAUCHY_GROUPS = 256;

private:
    // An empty slot is all-zero bytes (FixedArray starts so).
    struct Slot {
        CPoolUnit* unit = nullptr;
        SlotState status = SLOT_EMPTY;
    };
    using Copier = std::function<bool(const char* src, int n, int offset)>;

    int incPos(int pos, int n = 1) const { return (pos + n) % m_iRingSize; }
    int decPos(int pos) const { return pos == 0 ? m_iRingSize - 1 : pos - 1; }
    int endPos() const { return incPos(m_iStartPos, m_iSpan); }
    int lastPos() const { return decPos(endPos()); }
    Slot& slot(int pos) { return m_slots[size_t(pos)]; }
    const Slot& slot(int pos) const { return const_cast<FixedArray<Slot>&>(m_slots)[size_t(pos)]; }
    CSrtPacket& packetAt(int pos) { return slot(pos).unit->m_Packet; }

    void addToCounts(int pkts, int bytes);
    void freeSlot(int pos);
    void removePacket(int pos);
    void extendReadable();
    void noteUnorderedInsert(int pos);
    int scanNotInOrderMessage(int from, int32_t msgno, bool right) const;
    void findReadableUnordered();
    void skipSpentSlots();
    void repairFirstNonread();
    int readBufferTo(int len, const Copier& copier);
    int timespanMs() const;
    int32_t msgNoOf(const CSrtPacket& p) const { return p.msgSeq(m_bPeerRexmit); }
    bool tsbpd() const { return m_TimeBase.isEnabled(); }

    FixedArray<Slot> m_slots;
    const int m_iRingSize;
    CUnitQueue* m_pUnitPool;
    int32_t m_iStartSeq;
    int m_iStartPos = 0;
    int m_iFirstNonreadPos = 0;
    int m_iSpan = 0;
    int m_iConsumed = 0;
    uint64_t m_iUnorderedCount = 0;
    int m_iFirstUnorderedPos = -1;
    const bool m_bPeerRexmit;
    bool m_bMessageMode;
    CTsbpdTimeBase m_TimeBase;
    BufferSizeAverager m_Averager;
    srt::sync::Mutex m_CountLock;
    int m_iByteCount = 0;
    int m_iPacketCount = 0;
    unsigned m_iAvgPayload = 1316;
    const bool m_bCauchy;
    const int m_iMaxPayload;

    // One group: the source blocks of its data packets are copied as they
    // come, so decoding never depends on what the reader has taken.
    struct CauchyRcvGroup {
        enum State { COLLECTING = 0, DONE = 1, IDLE = 2 };
        int state = IDLE;
        int32_t first = 0;
        uint8_t k = 0, m = 0, dataCount = 0, parityCount = 0;
        int blockSize = 0;
        uint8_t received[256] = {};
        bool allReported = false, tailChecked = false;
        std::vector<uint8_t> sources; // k blocks of cauchyStride() bytes
        std::vector<std::pair<std::vector<uint8_t>, uint8_t>> parity;
        void clear();
    };
    int cauchyStride() const { return ((m_iMaxPayload + 16 + 7) & ~7) + 8; }
    static bool groupHolds(const CauchyRcvGroup& g, int32_t seq);
    CauchyRcvGroup* getCauchyGroup(int32_t seq);
    bool addToCauchyGroup(CauchyRcvGroup& g, const CSrtPacket& packet);
    void decodeCauchyGroup(CauchyRcvGroup& g, std::vector<CPoolUnit*>& rebuilt,
                           std::vector<std::pair<int32_t, int32_t>>& losses, bool laterExists);
    void reportCauchyLosses(CauchyRcvGroup& g, std::vector<std::pair<int32_t, int32_t>>& losses, int count);
    void releaseSpentCauchyGroups();

    std::vector<std::unique_ptr<CauchyRcvGroup>> m_ActiveGroups; // ascending first sequence
    std::vector<std::unique_ptr<CauchyRcvGroup>> m_FreeGroups;
};
