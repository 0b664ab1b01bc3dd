/* Printing input from outside.
 *
 * Input: byte 0 picks the kind. Even: a named pipe's byte stream; byte 1 is
 * the size of the reads it is fed in (0: whole) and bit 1 of byte 0 the
 * real package limit instead of a small one (4 KiB, which keeps the runs
 * fast); the rest is the stream, each read
 * in a block of its own so that reads past it are caught. Odd: the rest is
 * a run of cloud-printer messages as the guest sends them (24-byte header,
 * payload); each is read with its header, its printer address decoded and
 * its 16-bit sequence unwrapped against the connection's last one. */
#include <glib.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tavro-cloud-printer-msg.h"
#include "tavro-cp-net-printer.h"
#include "tavro-uv-pipe.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

void pipe_stream(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    UvPipePackageReassembler r((data[0] & 2) ? kMaxPipePackage : 4096);
    size_t piece = data[1] ? data[1] : size;
    data += 2;
    size -= 2;
    size_t bytes = 0;
    for (size_t off = 0; off < size; off += piece) {
        size_t n = std::min(piece, size - off);
        std::vector<uint8_t> read(data + off, data + off + n);
        if (r.feed(read.data(), read.size()) == UvPipePackageReassembler::Result::BadLength)
            break;
        std::vector<uint8_t> package;
        while (r.pop(&package))
            bytes += package.size() + 4;
    }
    if (bytes > size)
        abort(); /* packages never hold more than the stream */
}

void print_messages(const uint8_t *data, size_t size)
{
    guint32 last = 0;
    while (size > 0) {
        CpMsgHeader h;
        const guint8 *payload = nullptr;
        std::vector<uint8_t> block(data, data + size);
        if (!cp_msg_read(block.data(), block.size(), &h, &payload))
            return;
        g_free(cp_net_decode_address(h.word3));
        guint32 before = last, out = 0, sequence = h.word4 & 0xFFFF;
        if (cp_net_unwrap_sequence(sequence, &last, &out)) {
            if (last < before || (out & 0xFFFF) != sequence)
                abort(); /* the last sequence never goes back; an entry keeps its low bits */
        }
        size_t used = kCpHeaderSize + h.length;
        data += used;
        size -= used;
    }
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
    if (data[0] & 1)
        print_messages(data + 1, size - 1);
    else
        pipe_stream(data, size);
    return 0;
}
