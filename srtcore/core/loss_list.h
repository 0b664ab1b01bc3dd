// Loss lists: the sender's list of sequence ranges to retransmit, the
// receiver's list of gaps (with the received ranges of the ACK) and the
// receiver's fresh-loss records.
#pragma once

#include <cstdint>
#include <vector>

#include "pool_memory.h"
#include "sync.h"

class CSndLossRanges {
public:
    explicit CSndLossRanges(int size);

    int insert(int32_t s1, int32_t s2);
    void removeThrough(int32_t s);
    int32_t popFirst();
    int length();

private:
    // Free: every field -1. Zero-filled storage reads so (see
    // MinusOneWhenZero): the array sized for the flow window is only
    // touched where losses are listed.
    struct Record {
        MinusOneWhenZero start;
        MinusOneWhenZero end;
        MinusOneWhenZero next;
    };
    bool putFirst(int pos, int32_t s1, int32_t s2);
    bool putAfter(int pos, int after, int32_t s1, int32_t s2);
    bool extendRecord(int pos, int32_t s1, int32_t s2);
    void mergeFollowing(int loc);
    void freeRecord(int pos);
    int locOf(int off) const { return ((m_iHead + off) % m_iArraySize + m_iArraySize) % m_iArraySize; }
    int32_t lastOf(const Record& r) const { return r.end == -1 ? r.start : r.end; }

    ZeroedArray<Record> m_Records;
    int m_iHead = -1;
    int m_iLength = 0;
    const int m_iArraySize;
    int m_iLastTouched = -1;
    srt::sync::Mutex m_Lock;
};

class CRcvLossRanges {
public:
    explicit CRcvLossRanges(int size);

    void insert(int32_t s1, int32_t s2);
    bool remove(int32_t s);
    bool removeRange(int32_t s1, int32_t s2);
    bool find(int32_t s1, int32_t s2) const;
    int length() const { return m_iLength; }
    int32_t firstLostSeq() const { return m_iHead == -1 ? -1 : int32_t(m_Records[size_t(m_iHead)].start); }
    void lossReportWords(int32_t* array, int& len, int limit) const;
    int getReceivedRanges(int32_t from, int32_t to, std::vector<int32_t>& words, int& count) const;

private:
    struct Record {
        MinusOneWhenZero start;
        MinusOneWhenZero end;
        MinusOneWhenZero next;
        MinusOneWhenZero prior;
    };
    void noteLargest(int32_t s);

    ZeroedArray<Record> m_Records;
    int m_iHead = -1;
    int m_iTail = -1;
    int m_iLength = 0;
    const int m_iArraySize;
    int32_t m_iLargestSeq = -1;
    int m_iRecordCount = 0;
};

class CFreshLossEntry {
public:
    enum Result { NONE = 0, STRIPPED = 1, SPLIT = 2, DELETE = 3 };

    CFreshLossEntry(int32_t lo, int32_t hi, int ttl);
    Result revoke(int32_t s);
    Result revokeRange(int32_t lo, int32_t hi);

    int32_t seq[2];
    int ttl;
    srt::sync::TimePoint timestamp;
};
