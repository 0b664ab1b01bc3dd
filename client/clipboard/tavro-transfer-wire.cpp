/* File-transfer messages and guest-supplied names (see the header). */
#include "tavro-transfer-wire.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <glib.h>

#include "tavro-file-room.h"
#include "tavro-wire.h"

namespace tavro::transfer {

namespace {

// The false it returns lets a parser end with "return ok || short_payload(...)", so one expression
// both logs and fails.
bool short_payload(uint32_t type, size_t size)
{
    g_warning("[tavro] file transfer message %u of %zu bytes is malformed, dropped", type, size);
    return false;
}

// ok is sticky: the read runs first and its result is combined with the old value, so one failed
// read keeps ok false through all later ones. A caller can read a whole header and test ok once.
uint32_t u32(TavroWireReader &r, bool *ok)
{
    uint64_t v = 0;
    *ok = r.read(4, &v) && *ok;
    return static_cast<uint32_t>(v);
}

uint64_t u64(TavroWireReader &r, bool *ok)
{
    uint64_t v = 0;
    *ok = r.read(8, &v) && *ok;
    return v;
}

// Writes the low width bytes of v; width must not exceed 8, the size of the buffer.
void put_le(std::string &out, uint64_t v, unsigned width)
{
    uint8_t bytes[8];
    tavro_wire_put_le(bytes, v, width);
    out.append(reinterpret_cast<const char *>(bytes), width);
}

// Splits at "/" and drops empty parts, so "a//b/" gives "a" and "b". Callers may therefore read
// part[0] without a length check.
std::vector<std::string> parts_of(const std::string &name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // For "a//b" start goes 0, 2, 3, 5: the step from 2 finds an empty part, and 5 lies past the
    // size of 4, which ends the loop.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (slash > start)
            parts.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

} // namespace

// Needs at least 13 bytes: one skipped, 8 of total, 4 of count. On false, out may be partly filled
// and must not be used.
bool parse_notice(const uint8_t *payload, size_t size, Notice *out)
{
    TavroWireReader r(payload, payload + size);
    bool ok = r.take(1) != nullptr;
    out->total = u64(r, &ok);
    out->count = u32(r, &ok);
    return ok || short_payload(kTypeNotice, size);
}

bool parse_byte(uint32_t type, const uint8_t *payload, size_t size, uint8_t *out)
{
    if (size < 1)
        return short_payload(type, size);
    *out = payload[0];
    return true;
}

bool parse_file_start(const uint8_t *payload, size_t size, FileStart *out)
{
    TavroWireReader r(payload, payload + size);
    bool ok = true;
    out->size = u64(r, &ok);
    uint32_t name_size = u32(r, &ok);
    const uint8_t *name = ok ? r.take(name_size) : nullptr;
    if (!ok || name == nullptr)
        return short_payload(kTypeFileStart, size);
    /* The name ends with its zero byte; a zero before that is refused as
     * an embedded one by name_allowed. */
    size_t length = name_size;
    // Strips one zero only: a name sent as "a", 0, 0 with size 3 keeps length 2, and the zero left
    // inside makes name_allowed refuse it.
    if (length > 0 && name[length - 1] == 0)
        length--;
    out->name.assign(reinterpret_cast<const char *>(name), length);
    return true;
}

// data points into payload and is not copied, so the payload must outlive the FilePiece.
bool parse_file_piece(const uint8_t *payload, size_t size, FilePiece *out)
{
    TavroWireReader r(payload, payload + size);
    bool ok = true;
    out->count = u32(r, &ok);
    out->index = u32(r, &ok);
    out->mtime = u32(r, &ok);
    out->length = u32(r, &ok);
    out->data = ok ? r.take(out->length) : nullptr;
    if (!ok || out->data == nullptr)
        return short_payload(kTypeFilePiece, size);
    return true;
}

// Unlike the notice, the count here is 8 bytes wide, so the message needs 17 bytes.
bool parse_drag_out_prepare(const uint8_t *payload, size_t size, DragOutPrepare *out)
{
    TavroWireReader r(payload, payload + size);
    bool ok = r.take(1) != nullptr;
    out->total = u64(r, &ok);
    out->count = u64(r, &ok);
    return ok || short_payload(kTypeDragOutPrepare, size);
}

bool parse_file_out_request(const uint8_t *payload, size_t size, FileOutRequest *out)
{
    if (size < 1)
        return short_payload(kTypeFileOutRequest, size);
    out->code = payload[0];
    const char *name = reinterpret_cast<const char *>(payload + 1);
    /* Bounded by the payload: a name without its zero byte ends there. */
    out->name.assign(name, strnlen(name, size - 1));
    return true;
}

bool parse_file_out_piece(const uint8_t *payload, size_t size, FileOutPiece *out)
{
    TavroWireReader r(payload, payload + size);
    bool ok = true;
    out->file_size = u32(r, &ok);
    out->count = u32(r, &ok);
    out->index = u32(r, &ok);
    // This field is read only to move past it. With the four others and the 8 bytes skipped below,
    // it makes up the 28-byte header.
    u32(r, &ok);
    out->length = u32(r, &ok);
    ok = ok && r.take(8) != nullptr;
    out->data = ok ? r.take(out->length) : nullptr;
    if (!ok || out->data == nullptr)
        return short_payload(kTypeFileOutPiece, size);
    return true;
}

std::string build_file_start(uint64_t size, const std::string &name)
{
    std::string out;
    put_le(out, size, 8);
    // The size includes the zero byte: "a.txt" is announced as 6, and the whole message takes 8 +
    // 4 + 6 = 18 bytes.
    put_le(out, name.size() + 1, 4);
    out.append(name);
    out.push_back('\0');
    return out;
}

std::string build_file_piece(uint32_t count, uint32_t index, uint32_t mtime, const uint8_t *data, uint32_t length)
{
    std::string out;
    out.reserve(16 + length);
    put_le(out, count, 4);
    put_le(out, index, 4);
    put_le(out, mtime, 4);
    put_le(out, length, 4);
    // A piece of length 0 may come with a null data pointer, which append must not be given.
    if (length)
        out.append(reinterpret_cast<const char *>(data), length);
    return out;
}

bool name_allowed(const std::string &name)
{
    const char *why = nullptr;
    if (name.empty())
        why = "empty";
    else if (name.size() > kMaxNameBytes)
        why = "longer than 512 bytes";
    else if (name.find('\0') != std::string::npos)
        why = "with a zero byte";
    else if (name[0] == '/')
        why = "absolute";
    else {
        std::vector<std::string> parts = parts_of(name);
        // This is a separate pass before the hidden-part check because ".." also starts with a dot
        // and would otherwise be logged as a hidden part.
        for (const std::string &part : parts)
            if (part == "..")
                why = "with a \"..\" part";
        for (const std::string &part : parts)
            if (!why && part[0] == '.')
                why = "with a hidden part";
        if (!why && parts.empty())
            why = "without a file part";
    }
    if (why == nullptr)
        return true;
    // The name comes from the guest, so the log shows at most 80 bytes of it, escaped so that line
    // breaks or control characters cannot forge log lines.
    g_autofree char *shown = g_strndup(name.data(), MIN(name.size(), static_cast<size_t>(80)));
    g_autofree char *escaped = g_strescape(shown, nullptr);
    g_warning("[tavro] guest file name %s refused: %s", why, escaped);
    return false;
}

bool ReceivedFile::write(const uint8_t *data, size_t length)
{
    // MIN keeps the unsigned subtraction from wrapping. With limit 100, written 90 and length 30,
    // room is 10: ten bytes are written, twenty dropped, and the call still returns true.
    uint64_t room = limit - MIN(written, limit);
    if (length > room) {
        if (!over)
            g_warning("[tavro] received file %s: bytes beyond its %" G_GUINT64_FORMAT " announced bytes dropped",
                      name.c_str(), limit);
        over = true;
        length = static_cast<size_t>(room);
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd.get(), data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno and would loop forever, so it counts as EIO.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            // Bytes that landed before the failure still count, as close() compares written with
            // the limit.
            written += done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    written += done;
    return true;
}

ReceivedFile &ReceivedFile::operator=(ReceivedFile &&other) noexcept
{
    if (this != &other) {
        // Releases the file held so far, with its reservation, before its descriptor and limit are
        // overwritten.
        close();
        fd = std::move(other.fd);
        name = std::move(other.name);
        limit = other.limit;
        written = other.written;
        over = other.over;
        // The source loses its claim, so only the new owner gives the reserved room back.
        reserved = std::exchange(other.reserved, false);
        error = other.error;
    }
    return *this;
}

// Call it after create_received has set limit. Without an open file it does nothing and returns 0;
// with a limit of 0, reserved stays false and close() has nothing to release.
int ReceivedFile::reserve()
{
    if (!fd)
        return 0;
    const int error = tavro::set_room_aside(fd.get(), limit);
    reserved = error == 0 && limit > 0;
    return error;
}

void ReceivedFile::close()
{
    // With 1000 bytes reserved and 400 written, the rest is given back here. This must come before
    // fd.reset(), since it needs the open descriptor.
    if (fd && reserved && written < limit)
        tavro::release_room_past_end(fd.get(), limit);
    reserved = false;
    fd.reset();
}

ReceivedFile create_received(const char *dir, const std::string &name, uint64_t limit, bool make_parents)
{
    ReceivedFile file;
    tavro::UniqueFd root = dir ? tavro::confined_open_root(dir) : tavro::UniqueFd();
    if (!root) {
        g_warning("[tavro] received file %s: no folder to put it in", name.c_str());
        return file;
    }
    tavro::ConfinedRequest request;
    request.access = tavro::ConfinedAccess::write;
    request.create = tavro::ConfinedCreate::must_create;
    request.make_parents = make_parents;
    std::string made = name;
    tavro::ConfinedResult r = tavro::confined_open(root.get(), made, request);
    /* The same-name rule: the file there stays untouched, the new one gets
     * the time prefix (and a number after it when two come in a second). */
    size_t slash = name.rfind('/');
    // The prefix goes before the last part only: in "docs/a.txt" at is 5, giving
    // "docs/<seconds>_a.txt" in the same folder.
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    std::string prefix = std::to_string(g_get_real_time() / G_USEC_PER_SEC) + "_";
    // Only a taken name is retried; any other status ends the loop at once. Each try starts again
    // from name, so prefixes do not pile up.
    for (unsigned tries = 0; r.status == tavro::ConfinedStatus::exists && tries < kSameNameTries; tries++) {
        made = name;
        made.insert(at, tries == 0 ? prefix : prefix + std::to_string(tries) + "_");
        r = tavro::confined_open(root.get(), made, request);
    }
    if (!r) {
        g_warning("[tavro] received file %s not made: %s", made.c_str(), tavro::confined_status_text(r.status));
        return file;
    }
    file.fd = std::move(r.fd);
    // The name may now differ from the one asked for; a later remove_received needs this one.
    file.name = made;
    file.limit = limit;
    return file;
}

bool remove_received(const char *dir, const std::string &name)
{
    tavro::UniqueFd root = dir ? tavro::confined_open_root(dir) : tavro::UniqueFd();
    if (!root)
        return false;
    std::string last;
    tavro::ConfinedResult parent = tavro::confined_open_parent(root.get(), name, false, &last);
    // Unlinking relative to the opened parent avoids resolving the whole path again. Flag 0
    // removes files, not directories.
    return parent && unlinkat(parent.fd.get(), last.c_str(), 0) == 0;
}

} // namespace tavro::transfer
