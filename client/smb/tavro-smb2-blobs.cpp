/* The fixed blobs of the server: negotiate response, SPNEGO tokens and the
 * NTLMSSP challenge. Built once from their fields. */
#include "tavro-smb2-proto.h"

#include <array>
#include <string.h>
#include <string>
#include <vector>

#include "tavro-wire.h"

namespace tavro::smb {
namespace {

// Complete with its own tag and length, so it goes into the tokens without a call to der().
constexpr uint8_t kNtlmsspOid[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr char kHint[] = "not_defined_in_RFC4178@please_ignore";
constexpr char kComputer[] = "TAVROSMB2";
constexpr char kDomain[] = "TAVROLOCAL";
constexpr char kDnsComputer[] = "tavrosmb2";
constexpr uint8_t kServerChallenge[8] = {0x3c, 0x7a, 0x91, 0x05, 0xe2, 0x4d, 0x18, 0xb6};
constexpr uint8_t kServerGuid[16] = {0x74, 0x61, 0x76, 0x72, 0x6f, 0x2d, 0x73, 0x6d,
                                     0x62, 0x32, 0x2d, 0x67, 0x75, 0x69, 0x64, 0x31};
// A constant instead of the clock keeps the blobs identical from run to run.
constexpr int64_t kFixedTime = 1700000000; /* SystemTime and the NTLM timestamp */

using Bytes = std::vector<uint8_t>;

// Appends the low bytes of v, lowest first: 0x0210 with width 2 adds 10 02. The position is kept
// as an offset because resizing may move the buffer.
void put(Bytes &b, uint64_t v, unsigned width)
{
    size_t at = b.size();
    b.resize(at + width);
    tavro_wire_put_le(b.data() + at, v, width);
}

void append(Bytes &b, const void *p, size_t n)
{
    const auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
}

// Widens each byte to two and adds no terminator, so "AB" becomes 41 00 42 00. Only ASCII input
// comes out right.
void utf16(Bytes &b, const char *ascii)
{
    for (const char *p = ascii; *p; p++)
        put(b, static_cast<uint8_t>(*p), 2);
}

/* DER tag + short or 0x81 long form length + contents. */
Bytes der(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    // The contents may be at most 255 bytes, as one byte holds the long-form length. The 162-byte
    // challenge gets the prefix 04 81 a2 and becomes 165 bytes.
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    append(out, content.data(), content.size());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        append(out, p.data(), p.size());
    return out;
}

Bytes ntlmssp_oid()
{
    return Bytes(std::begin(kNtlmsspOid), std::end(kNtlmsspOid));
}

// Built from the inside out, since each length needs its finished contents. The 36-byte hint grows
// to 44 through four wrappers, the mechanism list from 12 to 16, and the whole token comes to 74
// bytes.
Bytes neg_token_init()
{
    Bytes spnego_oid{0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
    Bytes hint(kHint, kHint + strlen(kHint));
    Bytes mech_types = der(0xa0, der(0x30, ntlmssp_oid()));
    Bytes hints = der(0xa3, der(0x30, der(0xa0, der(0x1b, hint))));
    return der(0x60, cat({spnego_oid, der(0xa0, der(0x30, cat({mech_types, hints})))}));
}

void av_pair(Bytes &b, uint16_t id, const char *ascii)
{
    put(b, id, 2);
    // The length counts bytes, not characters: the nine letters of kComputer give 18. An empty
    // text leaves just the four-byte head.
    put(b, strlen(ascii) * 2, 2);
    utf16(b, ascii);
}

Bytes challenge()
{
    // Both variable parts are built first because the fixed fields below state their lengths.
    Bytes target;
    utf16(target, kComputer);
    Bytes info;
    av_pair(info, 2, kDomain);
    av_pair(info, 1, kComputer);
    av_pair(info, 4, "");
    av_pair(info, 3, kDnsComputer);
    put(info, 7, 2);
    put(info, 8, 2);
    put(info, filetime(kFixedTime), 8);
    put(info, 0, 4); /* MsvAvEOL */

    Bytes m;
    // Eight bytes, so the terminating NUL of the literal is included.
    append(m, "NTLMSSP", 8);
    put(m, 2, 4);
    put(m, target.size(), 2);
    put(m, target.size(), 2);
    // The fixed fields take 56 bytes, so the target name starts there. It is 18 bytes long, which
    // puts the info block at 74. Adding or resizing a field means changing both offsets.
    put(m, 56, 4);
    put(m, 0xE28A8215u, 4);
    append(m, kServerChallenge, 8);
    put(m, 0, 8);
    put(m, info.size(), 2);
    put(m, info.size(), 2);
    put(m, 56 + target.size(), 4);
    const uint8_t version[8] = {6, 1, 0xb1, 0x1d, 0, 0, 0, 15};
    append(m, version, 8);
    append(m, target.data(), target.size());
    append(m, info.data(), info.size());
    return m;
}

// Nests the 162-byte challenge beside the state and the mechanism; the wrapped result is 193
// bytes.
Bytes challenge_wrapped()
{
    Bytes state = der(0xa0, Bytes{0x0a, 0x01, 0x01}); /* accept-incomplete */
    Bytes mech = der(0xa1, ntlmssp_oid());
    Bytes token = der(0xa2, der(0x04, challenge()));
    return der(0xa1, der(0x30, cat({state, mech, token})));
}

Bytes negotiate()
{
    Bytes token = neg_token_init();
    Bytes b;
    put(b, 0, 4); /* NetBIOS header, below */
    const uint8_t proto[4] = {0xfe, 'S', 'M', 'B'};
    append(b, proto, 4);
    put(b, 64, 2);
    put(b, 0, 2);                    /* CreditCharge */
    put(b, 0, 4);                    /* Status */
    put(b, CMD_NEGOTIATE, 2);
    put(b, 1, 2);                    /* CreditResponse */
    put(b, FLAG_SERVER_TO_REDIR, 4);
    // Zero-fills the rest of the SMB2 header, so the fields after the flags need no lines of their
    // own.
    b.resize(4 + kHeaderSize, 0);
    put(b, 65, 2);
    put(b, 1, 2);                    /* SIGNING_ENABLED */
    put(b, 0x0210, 2);
    put(b, 0, 2);
    append(b, kServerGuid, 16);
    put(b, 0x4F, 4);
    put(b, 1048576, 4);
    put(b, 1048576, 4);
    put(b, 1048576, 4);
    put(b, filetime(kFixedTime), 8);
    put(b, 0, 8);
    // Offset of the token from the start of the SMB2 header, without the four NetBIOS bytes: 64 of
    // header plus 64 of fixed body. New body fields would shift it.
    put(b, 128, 2);
    put(b, token.size(), 2);
    put(b, 0, 4);
    append(b, token.data(), token.size());
    // Filled in last, once the size is known. It is big-endian, unlike the SMB2 fields, and leaves
    // out its own four bytes.
    tavro_wire_put_be(b.data(), b.size() - 4, 4);
    return b;
}

template <size_t N> std::array<uint8_t, N> fixed(const Bytes &b)
{
    std::array<uint8_t, N> out{};
    /* The sizes are part of the wire contract; a mismatch is a build fault. */
    if (b.size() != N)
        __builtin_trap();
    memcpy(out.data(), b.data(), N);
    return out;
}

} // namespace

const uint8_t *negotiate_response()
{
    // Built on the first call, which C++ makes safe across threads. The pointer stays valid for
    // the rest of the process and is not the caller's to free; the two challenge functions work
    // the same way.
    static const auto blob = fixed<kNegotiateResponseSize>(negotiate());
    return blob.data();
}

const uint8_t *challenge_raw()
{
    static const auto blob = fixed<kChallengeRawSize>(challenge());
    return blob.data();
}

const uint8_t *challenge_spnego()
{
    static const auto blob = fixed<kChallengeSpnegoSize>(challenge_wrapped());
    return blob.data();
}

const uint8_t *accept_completed()
{
    static const uint8_t blob[kAcceptCompletedSize] = {0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x00};
    return blob;
}

} // namespace tavro::smb
