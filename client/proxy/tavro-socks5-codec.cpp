/* SOCKS5 message codec over ByteCursor in network byte order. */
#include "tavro-socks5-codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "tavro-proxy-loop.h"

namespace tavro_cxx_utility {

namespace {

/* Decodes an address at the cursor; returns its size, 0 or -1. */
int decode_address_at(ByteCursor &c, Socks5Address *out)
{
    uint32_t start = c.pos;
    if (c.remaining() == 0) {
        out->atyp = 0;
        return 0;
    }
    out->atyp = c.read_u8();
    uint32_t n;
    switch (out->atyp) {
    case SOCKS5_ATYP_IPV4:
        n = 4;
        break;
    case SOCKS5_ATYP_IPV6:
        n = 16;
        break;
    case SOCKS5_ATYP_DOMAIN:
        n = c.remaining() ? c.read_u8() : 0;
        // The position has not moved past the type byte, so the length byte has not arrived yet.
        // This is incomplete input (0), not an error (-1).
        if (!c.ok || c.pos == start + 1) {
            out->port = 0;
            return 0;
        }
        break;
    default:
        return -1;
    }
    // The address and its two port bytes must both be there; until then the answer is 0 and the
    // caller can retry with more data.
    if (!c.read(out->addr, n) || c.remaining() < 2) {
        out->port = 0;
        return 0;
    }
    // The wire form has a length and no terminator; the zero lets the encoder, the size and the
    // comparison treat the name as a C string.
    if (out->atyp == SOCKS5_ATYP_DOMAIN)
        out->addr[n] = 0;
    out->port = c.read_u16();
    return static_cast<int>(c.pos - start);
}

// Writes type, address and port and returns the bytes written. A result below socks5_address_size
// means that the buffer was too small.
int encode_address_at(ByteCursor &c, const Socks5Address *in)
{
    uint32_t start = c.pos;
    if (!c.write_u8(in->atyp))
        return 0;
    bool fitted;
    if (in->atyp == SOCKS5_ATYP_DOMAIN) {
        // The length must fit in one byte, so at most 255 characters of the name are written.
        size_t len = strnlen(reinterpret_cast<const char *>(in->addr), 255);
        fitted = c.write_u8(static_cast<uint8_t>(len)) && c.write(in->addr, static_cast<uint32_t>(len));
    } else {
        fitted = c.write(in->addr, in->atyp == SOCKS5_ATYP_IPV6 ? 16 : 4);
    }
    if (fitted && c.remaining() >= 2)
        c.write_u16(in->port);
    /* A failed write leaves pos at the bytes that fitted. */
    return static_cast<int>(c.pos - start);
}

/* VER, CMD/REP, RSV of a request or reply: 0 while fewer than 3 bytes are
 * there, -1 for a version other than 5, 1 to go on with the address. */
int decode_command_head(ByteCursor &c, const uint8_t *bytes, int count, uint8_t *ver, uint8_t *code, uint8_t *rsv)
{
    // The bytes present are still stored for the caller, but the version is not judged before all
    // three have arrived: a lone byte 4 gives 0, not -1.
    if (count < 3) {
        if (count > 0)
            *ver = bytes[0];
        if (count > 1)
            *code = bytes[1];
        return 0;
    }
    *ver = c.read_u8();
    *code = c.read_u8();
    *rsv = c.read_u8();
    return *ver == 5 ? 1 : -1;
}

} // namespace

// The decoders here share one result: the size consumed when complete, 0 when more bytes are
// needed, -1 when the input is invalid. Bytes beyond the message are left to the caller.
int socks5_decode_address(const uint8_t *bytes, int count, Socks5Address *out)
{
    if (bytes == nullptr || count < 0 || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    ByteCursor c(bytes, static_cast<uint32_t>(count));
    return decode_address_at(c, out);
}

int socks5_decode_method_request(const uint8_t *bytes, int count, Socks5MethodRequest *out)
{
    if (bytes == nullptr || count < 0 || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    ByteCursor c(bytes, static_cast<uint32_t>(count));
    if (count < 2) {
        if (count == 1)
            out->ver = bytes[0];
        return 0;
    }
    out->ver = c.read_u8();
    out->nmethods = c.read_u8();
    // The method list must be complete before the version is checked. The bytes 05 01 00 give 3;
    // 05 02 00 gives 0, as one method is still to come.
    if (!c.read(out->methods, out->nmethods))
        return 0;
    return out->ver == 5 ? 2 + out->nmethods : -1;
}

int socks5_decode_command_request(const uint8_t *bytes, int count, Socks5CommandRequest *out)
{
    if (bytes == nullptr || count < 0 || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    ByteCursor c(bytes, static_cast<uint32_t>(count));
    int head = decode_command_head(c, bytes, count, &out->ver, &out->cmd, &out->rsv);
    if (head <= 0)
        return head;
    int n = decode_address_at(c, &out->address);
    if (n <= 0)
        return n;
    // The marker value in RSV announces extra fields after the address; without it the request
    // ends here, at 10 bytes for an IPv4 address.
    if (out->rsv != SOCKS5_RSV_EXTENSION)
        return 3 + n;
    if (c.remaining() < 2) {
        out->ext_flags = 0;
        return 0;
    }
    out->ext_flags = c.read_u16();
    // Bit 0 of the flags says that a 16-bit value follows. An IPv4 request thus takes 12 bytes
    // with flags alone and 14 with the value.
    if ((out->ext_flags & 1) == 0)
        return 3 + n + 2;
    if (c.remaining() < 2) {
        out->ext_value = 0;
        return 0;
    }
    out->ext_value = c.read_u16();
    return 3 + n + 4;
}

// Same layout as a request but without the extension fields, so RSV is stored and does not change
// the size.
int socks5_decode_command_reply(const uint8_t *bytes, int count, Socks5CommandReply *out)
{
    if (bytes == nullptr || count < 0 || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    ByteCursor c(bytes, static_cast<uint32_t>(count));
    int head = decode_command_head(c, bytes, count, &out->ver, &out->rep, &out->rsv);
    if (head <= 0)
        return head;
    int n = decode_address_at(c, &out->address);
    return n <= 0 ? n : 3 + n;
}

int socks5_decode_udp_header(const uint8_t *bytes, int count, Socks5UdpHeader *out)
{
    if (bytes == nullptr || count < 0 || out == nullptr)
        return -1;
    memset(out, 0, sizeof(*out));
    if (count < 3)
        return 0;
    ByteCursor c(bytes, static_cast<uint32_t>(count));
    // RSV is skipped and stays 0 in the result. FRAG is stored without being checked, so a caller
    // that cares about fragments must look at it.
    c.skip(2);
    out->frag = c.read_u8();
    int n = decode_address_at(c, &out->address);
    // The result is also the offset of the payload, which the relay uses to strip or discount the
    // header: 10 for IPv4, 22 for IPv6.
    return n <= 0 ? n : 3 + n;
}

// The encoders return the bytes written, 0 for unusable arguments. They do not signal truncation
// separately, so the caller has to compare the result with the expected size.
int socks5_encode_address(uint8_t *buffer, int capacity, const Socks5Address *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    ByteCursor c(buffer, static_cast<uint32_t>(capacity));
    return encode_address_at(c, in);
}

int socks5_encode_method_request(uint8_t *buffer, int capacity, const Socks5MethodRequest *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    ByteCursor c(buffer, static_cast<uint32_t>(capacity));
    c.write_u8(in->ver);
    // The methods are written only if their count fitted, so that the list never appears without
    // its length.
    if (c.write_u8(in->nmethods))
        c.write(in->methods, in->nmethods);
    return static_cast<int>(c.pos);
}

int socks5_encode_method_reply(uint8_t *buffer, int capacity, const Socks5MethodReply *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    buffer[0] = in->ver;
    if (capacity < 2)
        return 1;
    buffer[1] = in->method;
    return 2;
}

namespace {

int encode_command(uint8_t *buffer, int capacity, uint8_t ver, uint8_t code, uint8_t rsv,
                   const Socks5Address *address)
{
    ByteCursor c(buffer, static_cast<uint32_t>(capacity));
    c.write_u8(ver);
    c.write_u8(code);
    c.write_u8(rsv);
    // With no room beyond the three fixed bytes the address is not attempted, and the result is
    // what fitted. Past this point all three are written, hence the constant 3 below.
    if (capacity <= 3)
        return static_cast<int>(c.pos);
    return 3 + encode_address_at(c, address);
}

} // namespace

int socks5_encode_command_request(uint8_t *buffer, int capacity, const Socks5CommandRequest *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    return encode_command(buffer, capacity, in->ver, in->cmd, in->rsv, &in->address);
}

int socks5_encode_command_reply(uint8_t *buffer, int capacity, const Socks5CommandReply *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    return encode_command(buffer, capacity, in->ver, in->rep, in->rsv, &in->address);
}

int socks5_encode_udp_header(uint8_t *buffer, int capacity, const Socks5UdpHeader *in)
{
    if (buffer == nullptr || capacity <= 0 || in == nullptr)
        return 0;
    ByteCursor c(buffer, static_cast<uint32_t>(capacity));
    // Copied as it lies in memory, without a byte swap; the relay passes 0, which is the same in
    // either order.
    c.write(&in->rsv, 2);
    if (!c.write_u8(in->frag))
        return static_cast<int>(c.pos);
    if (c.remaining() == 0)
        return static_cast<int>(c.pos);
    return 3 + encode_address_at(c, &in->address);
}

// map_v6 turns an IPv4 address into its IPv6-mapped form, so that an IPv6 socket can use it. A
// domain name has no socket address and leaves the output zeroed, with family 0.
void socks5_address_to_sockaddr(const Socks5Address *in, struct sockaddr_storage *out, bool map_v6)
{
    if (out == nullptr)
        return;
    memset(out, 0, sizeof(*out));
    if (in == nullptr)
        return;
    if (in->atyp == SOCKS5_ATYP_IPV4 && !map_v6) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(out);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, in->addr, 4);
        sin->sin_port = htons(in->port);
    } else if (in->atyp == SOCKS5_ATYP_IPV4 || in->atyp == SOCKS5_ATYP_IPV6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        sin6->sin6_family = AF_INET6;
        if (in->atyp == SOCKS5_ATYP_IPV4) {
            sin6->sin6_addr.s6_addr[10] = 0xFF;
            sin6->sin6_addr.s6_addr[11] = 0xFF;
            memcpy(&sin6->sin6_addr.s6_addr[12], in->addr, 4);
        } else {
            memcpy(&sin6->sin6_addr, in->addr, 16);
        }
        sin6->sin6_port = htons(in->port);
    }
}

// The reverse of the mapping above: a mapped IPv6 address comes back as plain IPv4, so it compares
// equal to the same host given as IPv4. Other families leave the output unchanged.
void socks5_address_from_sockaddr(const struct sockaddr *address, Socks5Address *out)
{
    if (address == nullptr || out == nullptr)
        return;
    if (address->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(address);
        out->atyp = SOCKS5_ATYP_IPV4;
        memcpy(out->addr, &sin->sin_addr, 4);
        out->port = ntohs(sin->sin_port);
    } else if (address->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        const uint8_t *a = sin6->sin6_addr.s6_addr;
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(a, kMapped, 12) == 0) {
            out->atyp = SOCKS5_ATYP_IPV4;
            memcpy(out->addr, a + 12, 4);
        } else {
            out->atyp = SOCKS5_ATYP_IPV6;
            memcpy(out->addr, a, 16);
        }
        out->port = ntohs(sin6->sin6_port);
    }
}

// Encoded size including type and port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6. An
// unknown type gives 0.
int socks5_address_size(const Socks5Address *address)
{
    if (address == nullptr)
        return 0;
    switch (address->atyp) {
    case SOCKS5_ATYP_IPV4:
        return 7;
    case SOCKS5_ATYP_IPV6:
        return 19;
    case SOCKS5_ATYP_DOMAIN:
        // Four bytes surround the name: type, length and port. The 11 characters of example.com
        // give 15.
        return static_cast<int>(strnlen(reinterpret_cast<const char *>(address->addr), 255)) + 4;
    default:
        return 0;
    }
}

// Orders by type, port, then address; 0 means equal. A null sorts before any address, and two
// nulls are equal.
int socks5_address_compare(const Socks5Address *a, const Socks5Address *b)
{
    if (a == nullptr || b == nullptr)
        return a ? 1 : (b ? -1 : 0);
    if (a->atyp != b->atyp)
        return static_cast<int>(a->atyp) - static_cast<int>(b->atyp);
    if (a->port != b->port)
        return static_cast<int>(a->port) - static_cast<int>(b->port);
    // Only the bytes that the type uses are compared, so leftovers behind a short address do not
    // matter. Names are compared with regard to case.
    switch (a->atyp) {
    case SOCKS5_ATYP_IPV4:
        return memcmp(a->addr, b->addr, 4);
    case SOCKS5_ATYP_IPV6:
        return memcmp(a->addr, b->addr, 16);
    default:
        return strncmp(reinterpret_cast<const char *>(a->addr), reinterpret_cast<const char *>(b->addr), 257);
    }
}

} // namespace tavro_cxx_utility
