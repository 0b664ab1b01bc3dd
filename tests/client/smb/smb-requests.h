/* SMB2 requests built byte by byte and replies taken apart, for the
 * fixture tests and the fuzz target's seeds. Header-only. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>

#include "tavro-smb2-proto.h"
#include "tavro-wire.h"

namespace tavro::smb::test {

using Bytes = std::vector<uint8_t>;

// Writes v as a little-endian field of width bytes, growing b with zeroes when the field ends past
// it. The builders below can so size a body to its fixed part and still write beyond it.
inline void put(Bytes &b, size_t at, uint64_t v, unsigned width)
{
    if (b.size() < at + width)
        b.resize(at + width);
    tavro_wire_put_le(b.data() + at, v, width);
}

// A field that does not lie wholly inside b reads as 0, so the caller cannot tell a cut-off field
// from one that holds zero.
inline uint64_t get(const Bytes &b, size_t at, unsigned width)
{
    return at + width <= b.size() ? tavro_wire_get_le(b.data() + at, width) : 0;
}

// Gives UTF-16 code units, low byte first and without a terminator: "f" becomes the two bytes 66
// 00. The input ends at its first NUL.
inline Bytes utf16(const std::string &ascii_or_utf8)
{
    Bytes out;
    glong n = 0;
    gunichar2 *u = g_utf8_to_utf16(ascii_or_utf8.c_str(), -1, nullptr, &n, nullptr);
    for (glong i = 0; i < n; i++)
        put(out, out.size(), u[i], 2);
    g_free(u);
    return out;
}

/* Removes a temporary folder and everything in it. */
inline void remove_tree(const std::string &path)
{
    // The path is an argument of its own with no shell between, so spaces and wildcards in it are
    // taken literally.
    gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"), const_cast<gchar *>(path.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The parts of a request that differ between callers; frame() makes the 64-byte header around
// them.
struct Msg {
    uint16_t command;
    Bytes body;
    uint32_t tree_id = 0;
    uint64_t session_id = 0;
    // 0 lets frame() number the message by its position.
    uint64_t message_id = 0;
};

using FileId = Bytes; /* 16 bytes */

// The all-ones id stands for the file of the preceding request in a compound, so a READ or CLOSE
// can follow a CREATE whose id is not known yet.
inline FileId last_file_id()
{
    return FileId(16, 0xff);
}

/* One NetBIOS message holding the messages (a compound when several). */
inline Bytes frame(const std::vector<Msg> &msgs)
{
    Bytes out(4, 0);
    for (size_t i = 0; i < msgs.size(); i++) {
        const Msg &m = msgs[i];
        Bytes h(64, 0);
        memcpy(h.data(), "\xfeSMB", 4);
        put(h, 4, 64, 2);
        put(h, 12, m.command, 2);
        put(h, 14, 1, 2);
        // Messages after the first are marked as related to the one before, which is what gives
        // last_file_id() its meaning.
        put(h, 16, i ? 0x4 : 0, 4);
        // Numbering by position starts at 1 in every frame, so separate frames repeat ids unless
        // the caller sets them.
        put(h, 24, m.message_id ? m.message_id : i + 1, 8);
        put(h, 36, m.tree_id, 4);
        put(h, 40, m.session_id, 8);
        size_t size = 64 + m.body.size();
        // Each following header must start on an 8-byte boundary. A CREATE of "f" has 64 + 58 =
        // 122 bytes and is padded to 128; that sum goes into its header as the distance to the
        // next message. The last message gets no padding and keeps 0 there.
        size_t padded = (size + 7) & ~size_t(7);
        if (i + 1 < msgs.size())
            put(h, 20, padded, 4);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), m.body.begin(), m.body.end());
        if (i + 1 < msgs.size())
            out.resize(out.size() + padded - size, 0);
    }
    // The length leaves out the 4-byte prefix itself. Its top byte is the NetBIOS message type and
    // stays 0 as long as the messages are under 16 MiB together.
    tavro_wire_put_be(out.data(), out.size() - 4, 4);
    return out;
}

inline Bytes negotiate_body()
{
    Bytes b(36, 0);
    put(b, 0, 36, 2);
    put(b, 2, 1, 2); /* one dialect */
    // The dialect list starts right after the 36 fixed bytes, so this grows the body to 38.
    put(b, 36, 0x0210, 2);
    return b;
}

inline Bytes ntlm_negotiate()
{
    Bytes n(32, 0);
    // Eight bytes take in the literal's closing NUL, which belongs to the signature.
    memcpy(n.data(), "NTLMSSP", 8);
    put(n, 8, 1, 4);
    put(n, 12, 0x20000201 | 0x80000, 4);
    return n;
}

// Only the signature and the message type are filled in; the zeroes after them leave the name and
// response fields empty.
inline Bytes ntlm_authenticate()
{
    Bytes n(72, 0);
    memcpy(n.data(), "NTLMSSP", 8);
    put(n, 8, 3, 4);
    return n;
}

/* A blob inside a minimal SPNEGO-looking wrapper (the server only looks for
 * the NTLMSSP signature). */
inline Bytes spnego(const Bytes &ntlm)
{
    Bytes b{0xa1, 0x00, 0x30, 0x00, 0xa2, 0x00, 0x04, 0x00};
    b.insert(b.end(), ntlm.begin(), ntlm.end());
    return b;
}

inline Bytes session_setup_body(const Bytes &blob)
{
    Bytes b(24, 0);
    // SMB2 counts one byte of the variable part in the declared size, hence 25 over 24 fixed
    // bytes. The other bodies with an odd size follow the same rule.
    put(b, 0, 25, 2);
    // Buffer offsets count from the start of the SMB2 header, not of the body: 64 + 24 = 88.
    put(b, 12, 64 + 24, 2);
    put(b, 14, blob.size(), 2);
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
}

inline Bytes tree_connect_body(const std::string &share)
{
    Bytes path = utf16("\\\\127.0.0.1\\" + share);
    Bytes b(8, 0);
    put(b, 0, 9, 2);
    put(b, 4, 72, 2);
    // The length is in bytes, not characters: for "docs" the path has 16 characters, so 32.
    put(b, 6, path.size(), 2);
    b.insert(b.end(), path.begin(), path.end());
    return b;
}

inline Bytes create_body(const std::string &name, uint32_t disposition, uint32_t options = 0)
{
    Bytes n = utf16(name);
    Bytes b(56, 0);
    put(b, 0, 57, 2);
    put(b, 24, 0x12019f, 4);
    put(b, 36, disposition, 4);
    put(b, 40, options, 4);
    put(b, 44, 64 + 56, 2);
    put(b, 46, n.size(), 2);
    b.insert(b.end(), n.begin(), n.end());
    // The declared size counts a byte of name, so an empty name still sends one, while the name
    // length stays 0.
    if (n.empty())
        b.push_back(0);
    return b;
}

// Works on its own copy of b and does not grow it: b must already reach at + 16, and id must hold
// 16 bytes.
inline Bytes with_file_id(Bytes b, size_t at, const FileId &id)
{
    memcpy(b.data() + at, id.data(), 16);
    return b;
}

inline Bytes close_body(const FileId &id)
{
    Bytes b(24, 0);
    put(b, 0, 24, 2);
    return with_file_id(b, 8, id);
}

inline Bytes read_body(const FileId &id, uint64_t offset, uint32_t length, uint32_t minimum = 0)
{
    // Here the one byte of variable part is already in the 49, and it stays 0.
    Bytes b(49, 0);
    put(b, 0, 49, 2);
    put(b, 4, length, 4);
    put(b, 8, offset, 8);
    put(b, 32, minimum, 4);
    return with_file_id(b, 16, id);
}

inline Bytes write_body(const FileId &id, uint64_t offset, const Bytes &data)
{
    Bytes b(48, 0);
    put(b, 0, 49, 2);
    put(b, 2, 64 + 48, 2);
    put(b, 4, data.size(), 4);
    put(b, 8, offset, 8);
    b = with_file_id(b, 16, id);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The pattern follows the fixed part at 64 + 32 = 96 from the header; out_length is the most the
// reply may hold.
inline Bytes query_directory_body(const FileId &id, uint8_t info_class, const std::string &pattern, uint32_t out_length)
{
    Bytes p = utf16(pattern);
    Bytes b(32, 0);
    put(b, 0, 33, 2);
    b[2] = info_class;
    put(b, 24, 64 + 32, 2);
    put(b, 26, p.size(), 2);
    put(b, 28, out_length, 4);
    b = with_file_id(b, 8, id);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

inline Bytes query_info_body(const FileId &id, uint8_t type, uint8_t info_class, uint32_t out_length)
{
    Bytes b(40, 0);
    put(b, 0, 41, 2);
    b[2] = type;
    b[3] = info_class;
    put(b, 4, out_length, 4);
    return with_file_id(b, 24, id);
}

inline Bytes set_info_body(const FileId &id, uint8_t info_class, const Bytes &buffer)
{
    Bytes b(32, 0);
    put(b, 0, 33, 2);
    // The info type is fixed to file information, so callers choose only the class.
    b[2] = 1;
    b[3] = info_class;
    put(b, 4, buffer.size(), 4);
    put(b, 8, 64 + 32, 2);
    b = with_file_id(b, 16, id);
    b.insert(b.end(), buffer.begin(), buffer.end());
    return b;
}

// The buffer for set_info_body(): the name length in bytes at 16, the name from 20. Renaming to
// "f" takes 22 bytes.
inline Bytes rename_info(const std::string &name, bool replace)
{
    Bytes n = utf16(name);
    Bytes b(20, 0);
    b[0] = replace ? 1 : 0;
    put(b, 16, n.size(), 4);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

struct Reply {
    uint16_t command = 0;
    uint32_t status = 0;
    uint32_t flags = 0;
    uint32_t next = 0;
    uint32_t tree_id = 0;
    uint64_t session_id = 0;
    Bytes body;
};

/* The replies of one NetBIOS message. */
inline std::vector<Reply> parse_replies(const Bytes &netbios)
{
    std::vector<Reply> out;
    if (netbios.size() < 4)
        return out;
    size_t at = 4;
    // Undoes the prefix of frame(): the three bytes after the type are the length, and end is
    // counted from the start of the buffer.
    const size_t end = 4 + tavro_wire_get_be(netbios.data() + 1, 3);
    // A message that has not arrived whole gives no replies at all, so pieces must be joined
    // before they are parsed.
    while (at + 64 <= end && end <= netbios.size()) {
        Bytes h(netbios.begin() + at, netbios.begin() + at + 64);
        Reply r;
        r.command = static_cast<uint16_t>(get(h, 12, 2));
        r.status = static_cast<uint32_t>(get(h, 8, 4));
        r.flags = static_cast<uint32_t>(get(h, 16, 4));
        r.next = static_cast<uint32_t>(get(h, 20, 4));
        r.tree_id = static_cast<uint32_t>(get(h, 36, 4));
        r.session_id = get(h, 40, 8);
        // The distance runs from header to header, so the body of any reply but the last includes
        // its alignment padding.
        size_t stop = r.next ? at + r.next : end;
        r.body.assign(netbios.begin() + at + 64, netbios.begin() + std::min(stop, end));
        out.push_back(r);
        if (!r.next)
            break;
        at += r.next;
    }
    return out;
}

} // namespace tavro::smb::test
