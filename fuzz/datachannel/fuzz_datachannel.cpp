/* Data-channel byte streams as the guest sends them: the reader cuts them
 * into messages (headers, sizes and types as they come), and each message
 * of the channel's own types goes to its parser: big-data pieces into a
 * reassembly buffer, data-proxy control records.
 *
 * Input: byte 0 is the size of the pieces the stream is fed in (0: whole),
 * byte 1 bit 0 picks a small payload cap (64 bytes) or the real one; the
 * rest is the stream, each piece in a block of its own so that reads past
 * it are caught. */
#include <glib.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavro-data-wire.h"

using namespace tavro::data;

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = data[0] ? data[0] : size;
    DataStreamReader reader((data[1] & 1) ? 64 : kMaxPayload);
    BigDataAssembler big(4096);
    auto on_message = [&](uint32_t type, const uint8_t *payload, uint32_t length) {
        std::vector<uint8_t> copy(payload, payload + length);
        (void)classify(type);
        if (type == kTypeBigData) {
            std::string text;
            big.add(copy.data(), copy.size(), &text);
        } else if (type == kTypeProxyControl || type == kTypeProxyStart || type == kTypeProxyStop) {
            ProxyHeader h;
            if (read_proxy_header(copy.data(), copy.size(), &h) && h.data_length <= copy.size() - kProxyHeaderSize)
                (void)copy[kProxyHeaderSize + h.data_length - (h.data_length ? 1 : 0)];
        }
    };
    for (size_t off = 2; off < size; off += piece) {
        size_t n = std::min(piece, size - off);
        std::vector<uint8_t> block(data + off, data + off + n);
        reader.feed(block.data(), block.size(), on_message);
    }
    return 0;
}
