/* Replies of a SOCKS5 or HTTP CONNECT proxy as the connection reads them
 * during its negotiation, arriving in pieces.
 *
 * Input: byte 0 picks the reply read (0: SOCKS5 method, 1: SOCKS5 auth,
 * 2: SOCKS5 CONNECT, 3: HTTP CONNECT; modulo 4), byte 1 the size of the
 * first piece; the rest is the reply. The reader sees the first piece,
 * then the whole, each in a block of its own so that reads past it are
 * caught. A reply it takes must lie within the bytes it saw, an incomplete
 * piece must not be judged otherwise once whole, and an HTTP code must be
 * a number below 10000. */
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tavro-proxy-connection.h"

namespace {

TavroProxyReply read_reply(int kind, const std::vector<uint8_t> &bytes)
{
    static const int kStates[3] = {TAVRO_SOCKS5_METHOD_SENT, TAVRO_SOCKS5_AUTH_SENT, TAVRO_SOCKS5_CONNECT_SENT};
    if (kind == 3)
        return tavro_http_read_reply(bytes.data(), bytes.size());
    return tavro_socks5_read_reply(kStates[kind], bytes.data(), bytes.size());
}

void check(const TavroProxyReply &reply, size_t avail)
{
    if (reply.length > avail)
        abort(); /* a reply longer than the bytes read */
    if (reply.status != TAVRO_PROXY_REPLY_INCOMPLETE && reply.status != TAVRO_PROXY_REPLY_MALFORMED &&
        reply.length == 0)
        abort(); /* a judged reply that takes no bytes */
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int kind = data[0] % 4;
    const std::vector<uint8_t> whole(data + 2, data + size);
    const size_t cut = data[1] < whole.size() ? data[1] : whole.size();
    const std::vector<uint8_t> first(whole.begin(), whole.begin() + static_cast<long>(cut));

    const TavroProxyReply part = read_reply(kind, first);
    check(part, first.size());
    const TavroProxyReply all = read_reply(kind, whole);
    check(all, whole.size());
    if (kind == 3 && (all.code < 0 || all.code >= 10000))
        abort();
    /* A piece judged complete is judged the same once more bytes follow,
     * except a refused CONNECT, which takes every byte at hand. */
    if (part.status != TAVRO_PROXY_REPLY_INCOMPLETE && part.status != all.status)
        abort();
    if (part.status == TAVRO_PROXY_REPLY_ACCEPTED && part.length != all.length)
        abort();
    return 0;
}
