/* What a classroom receiver gets from the network: UDP pieces for the
 * reassembly of a tool box, and the byte stream of a TCP connection for
 * the frame reader.
 *
 * Input: byte 0 picks the receiver: bit 0 clear, UDP pieces (bit 1 set:
 * the old-group window applies); bit 0 set, a TCP stream. The rest is a
 * list of records [u16 little-endian length][bytes]; each record is one
 * datagram or one socket read, copied into a block of its own so that
 * reads past it are caught. A UDP record whose length has the top bit set
 * runs the receive timer 150 ms later instead. Reassembly is bounded to
 * 4 MiB and 16 groups; the frame reader to what the stream brought. */
#include <glib.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tavro-clock.h"
#include "tavro-tcp-framing.h"
#include "tavro-udp-pieces.h"

using namespace tavro::classroom;

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

struct Records {
    const uint8_t *p;
    const uint8_t *end;
    /* The next record; false at the end of the input. */
    bool next(std::vector<uint8_t> *out, bool *flag)
    {
        if (end - p < 2)
            return false;
        unsigned length = p[0] | (p[1] << 8);
        p += 2;
        *flag = (length & 0x8000) != 0;
        length &= 0x7FFF;
        if (length > static_cast<size_t>(end - p))
            length = static_cast<unsigned>(end - p);
        out->assign(p, p + length);
        p += length;
        return true;
    }
};

void check_message(const uint8_t *data, size_t size)
{
    /* Touch every byte: a message must lie in memory that is ours. */
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum = sum + data[i];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Records records{data + 1, data + size};
    std::vector<uint8_t> record;
    bool flag = false;
    if ((data[0] & 1) == 0) {
        UdpPieceReassembly reassembly(0, (data[0] & 2) != 0, {4u << 20, 16});
        while (records.next(&record, &flag)) {
            if (flag) {
                tavro_monotonic_time_advance_for_testing(150000);
                reassembly.tick(check_message);
            } else {
                reassembly.receive(record.data(), record.size(), check_message);
            }
            if (reassembly.pending_bytes() > (4u << 20) || reassembly.group_count() > 16)
                __builtin_trap();
        }
        return 0;
    }
    TavroBuffer *buffer = tavro_buffer_new(64);
    TcpFrameReader reader;
    reader.start();
    int ends = 0;
    while (records.next(&record, &flag)) {
        if (!tavro_buffer_reserve(buffer, record.size()))
            break;
        if (!record.empty())
            memcpy(tavro_buffer_get_write_ptr(buffer), record.data(), record.size());
        tavro_buffer_commit(buffer, record.size());
        ends += reader.run(buffer, [] { return true; }, check_message);
    }
    if (ends > 1)
        __builtin_trap(); /* the end of a read is reported once */
    tavro_buffer_free(buffer);
    return 0;
}
