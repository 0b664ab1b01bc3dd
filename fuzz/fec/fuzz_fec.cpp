// Feeds a run of packets, as a peer could send them, to the receiver of the
// row/column FEC filter, with now and then a reconfiguration.
//
// Input: one byte picking the configuration, then records of
//   kind (1 byte: bit 0 control, bit 1 reconfigure), sequence offset
//   (2 bytes, signed, from the start), length (2 bytes), payload bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fec_filter.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = (srt::PacketFilter::registerBuiltins(), true);
    (void)registered;
    if (size < 1)
        return 0;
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
            f.resetFecConfig(kResets[kind % (sizeof kResets / sizeof kResets[0])]);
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
