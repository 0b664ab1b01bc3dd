// A sender filter and a receiver filter of the same configuration, joined by
// a lossy in-memory link that carries data and FEC control packets in the
// order a connection would send them.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fec_filter.h"
#include "packet.h"

namespace fectest {

struct Sent {
    int32_t seq;
    bool control;
    int index; // group index byte of a control packet, -1 for a row
};

inline srt::FilterInitParams initParams(int32_t isn, uint64_t payload = 1316, uint64_t rcvBuf = 8192)
{
    srt::FilterInitParams p;
    p.socket_id = 77;
    p.send_seq = srt::fecSeqAdd(isn, -1);
    p.recv_seq = srt::fecSeqAdd(isn, -1);
    p.payload_size = payload;
    p.recv_buffer_packets = rcvBuf;
    return p;
}

// Payload byte i of data packet seq.
inline char payloadByte(int32_t seq, size_t i) { return char((uint32_t(seq) * 131u + i * 7u) & 0xFF); }

inline void fillData(CSrtPacket& p, int32_t seq, size_t len)
{
    p.allocateData(len == 0 ? 1 : len);
    p.setDataLength(len);
    for (size_t i = 0; i < len; ++i)
        p.payload()[i] = payloadByte(seq, i);
    p.m_iSeqNo = seq;
    p.m_nHeader[1] = 0xE0000000u | uint32_t(1 + (uint32_t(seq) % 1000));
    p.m_iTimeStamp = int32_t(uint32_t(seq) * 3u);
    p.m_iID = 77;
}

inline void fillControl(CSrtPacket& p, const srt::FilterPacket& ctl)
{
    p.allocateData(ctl.length);
    std::memcpy(p.payload(), ctl.payload, ctl.length);
    std::memcpy(p.m_nHeader, ctl.header, sizeof p.m_nHeader);
    p.m_nHeader[1] = 0xC0000000u;
}

class Link {
public:
    Link(const std::string& config, int32_t isn, uint64_t payload = 1316, uint64_t rcvBuf = 8192)
        : sender(initParams(isn, payload, rcvBuf), senderRebuilt, config),
          receiver(initParams(isn, payload, rcvBuf), rebuilt, config), next(isn)
    {
    }

    // Sends one data packet of len bytes, then the control packets due after
    // it; drop decides per packet whether the receiver sees it.
    void sendOne(size_t len, const std::function<bool(const Sent&)>& drop)
    {
        CSrtPacket p;
        fillData(p, next, len);
        lengths[next] = len;
        sender.feedSource(p);
        deliver(p, {next, false, -1}, drop);
        srt::FilterPacket ctl;
        while (sender.packControlPacket(ctl, next)) {
            lastControl = ctl;
            CSrtPacket c;
            fillControl(c, ctl);
            deliver(c, {next, true, int(int8_t(ctl.payload[0]))}, drop);
        }
        next = srt::fecSeqAdd(next, 1);
    }

    void deliver(CSrtPacket& p, const Sent& s, const std::function<bool(const Sent&)>& drop)
    {
        sent.push_back(s);
        if (drop && drop(s))
            return;
        srt::loss_ranges ranges;
        const bool pass = receiver.receive(p, ranges);
        if (pass)
            passed.push_back(p.m_iSeqNo);
        for (auto& r : ranges)
            reported.push_back(r);
        for (auto& fp : rebuilt)
            rebuiltLog.push_back(fp);
        rebuilt.clear();
    }

    std::vector<srt::FilterPacket> senderRebuilt, rebuilt;
    srt::FECFilterBuiltin sender;
    srt::FECFilterBuiltin receiver;
    int32_t next;
    std::vector<Sent> sent;
    std::vector<int32_t> passed;
    std::vector<srt::FilterPacket> rebuiltLog;
    srt::loss_ranges reported;
    std::map<int32_t, size_t> lengths;
    srt::FilterPacket lastControl;
};

} // namespace fectest
