// Feeds a run of packets, as a peer could send them, to the receiver of the
// row/column FEC filter (with now and then a reconfiguration), or, when the
// first byte has its top bit set, to the Cauchy groups of a receive buffer
// (the timestamp word then carries a group word from the input).
//
// Input: one byte picking the configuration, then records of
//   kind (1 byte: bit 0 control/parity, bit 1 reconfigure/recover, bit 2
//   a reconfiguration from the sequence offset),
//   sequence offset (2 bytes, signed, from the start), length (2 bytes),
//   [Cauchy: group word, 4 bytes], payload bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "buffer_rcv.h"
#include "fec_filter.h"
#include "cauchy_codec.h"
#include "packetfilter_api.h"
#include "udt_error.h"

namespace {
const char* const kConfigs[] = {
    "fec,cols:10",
    "fec,cols:10,rows:5",
    "fec,cols:4,rows:3,layout:even",
    "fec,cols:8,rows:-4,arq:always",
    "fec,cols:128,rows:2",
};
const char* const kResets[] = {"fec,cols:20", "fec,cols:4,rows:4", "fec,cols:6,layout:even", "fec,rows:7"};
} // namespace

namespace {
void fuzzCauchy(const uint8_t* data, size_t size)
{
    const int32_t isn = 0x7FFFFF00;
    CUnitQueue pool;
    if (pool.init(64, 1316 + 16, AF_INET) != 0)
        return;
    CRcvBufferNew rcv(isn, 128, &pool, true, false, true, 1316);
    size_t pos = 1;
    auto recover = [&] {
        std::vector<CPoolUnit*> rebuilt;
        std::vector<std::pair<int32_t, int32_t>> losses;
        rcv.recoverCauchyGroups(rebuilt, losses);
        for (CPoolUnit* u : rebuilt)
            if (rcv.insertPacket(u) != 0)
                u->m_iFlag = 0;
    };
    while (pos + 9 <= size) {
        const uint8_t kind = data[pos];
        const int16_t off = int16_t(uint16_t(data[pos + 1] << 8 | data[pos + 2]));
        size_t len = size_t(data[pos + 3] << 8 | data[pos + 4]) % 1500;
        uint32_t word;
        std::memcpy(&word, data + pos + 5, 4);
        pos += 9;
        if (kind & 2) {
            recover();
            continue;
        }
        len = std::min(len, size - pos);
        if (kind & 1) {
            CSrtPacket p;
            p.allocateData(len == 0 ? 1 : len);
            p.setDataLength(len);
            if (len)
                std::memcpy(p.payload(), data + pos, len);
            p.m_iSeqNo = srt::fecSeqAdd(isn, off);
            p.m_nHeader[1] = 0xC0000000u;
            p.m_nHeader[2] = word;
            rcv.feedCauchyGroup(p);
        } else {
            CPoolUnit* u = pool.takeFreeUnit();
            if (u) {
                len = std::min(len, size_t(pool.unitSize()));
                std::memcpy(u->m_Packet.payload(), data + pos, len);
                u->m_Packet.setDataLength(len);
                u->m_Packet.m_iSeqNo = srt::fecSeqAdd(isn, off);
                u->m_Packet.m_nHeader[1] = 0xE0000001u;
                u->m_Packet.m_nHeader[2] = word;
                if (rcv.insertPacket(u) == 0)
                    rcv.feedCauchyGroup(u->m_Packet);
            }
        }
        pos += len;
    }
    recover();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = (srt::PacketFilter::registerBuiltins(), cauchy_codec_init(2), true);
    (void)registered;
    if (size < 1)
        return 0;
    if (data[0] & 0x80) {
        fuzzCauchy(data, size);
        return 0;
    }
    const int32_t isn = 0x7FFFFF00;
    srt::FilterInitParams init;
    init.socket_id = 5;
    init.send_seq = isn - 1;
    init.recv_seq = isn - 1;
    init.payload_size = 1316;
    init.recv_buffer_packets = 256;
    std::vector<srt::FilterPacket> rebuilt;
    srt::FECFilterBuiltin f(init, rebuilt, kConfigs[data[0] % (sizeof kConfigs / sizeof kConfigs[0])]);
    size_t pos = 1;
    while (pos + 5 <= size) {
        const uint8_t kind = data[pos];
        const int16_t off = int16_t(uint16_t(data[pos + 1] << 8 | data[pos + 2]));
        size_t len = size_t(data[pos + 3] << 8 | data[pos + 4]) % 1457;
        pos += 5;
        if (kind & 2) {
            // A peer's layout change: from the first sequence numbers, or
            // (bit 2) from the sequence number the peer names.
            const char* text = kResets[kind % (sizeof kResets / sizeof kResets[0])];
            if (kind & 4)
                f.switchReceiver(text, srt::fecSeqAdd(isn, off));
            else
                f.resetFecConfig(text);
            continue;
        }
        len = std::min(len, size - pos);
        CSrtPacket p;
        p.allocateData(len == 0 ? 1 : len);
        p.setDataLength(len);
        if (len)
            std::memcpy(p.payload(), data + pos, len);
        pos += len;
        p.m_iSeqNo = srt::fecSeqAdd(isn, off);
        p.m_nHeader[1] = (kind & 1) ? 0xC0000000u : (0xE0000000u | 1u);
        p.m_iTimeStamp = off;
        srt::loss_ranges ranges;
        f.receive(p, ranges);
        rebuilt.clear();
    }
    return 0;
}
