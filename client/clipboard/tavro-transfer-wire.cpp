/* File-transfer messages and guest-supplied names (see the header). */
#include "tavro-transfer-wire.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <glib.h>

#include "tavro-wire.h"

namespace tavro::transfer {

namespace {

bool short_payload(uint32_t type, size_t size)
{
    g_warning("[tavro] file transfer message %u of %zu bytes is malformed, dropped", type, size);
    return false;
}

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

void put_le(std::string &out, uint64_t v, unsigned width)
{
    uint8_t bytes[8];
    tavro_wire_put_le(bytes, v, width);
    out.append(reinterpret_cast<const char *>(bytes), width);
}

std::vector<std::string> parts_of(const std::string &name)
{
    std::vector<std::string> parts;
    size_t start = 0;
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
    if (length > 0 && name[length - 1] == 0)
        length--;
    out->name.assign(reinterpret_cast<const char *>(name), length);
    return true;
}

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
        for (const std::string &part : parts_of(name))
            if (part == "..")
                why = "with a \"..\" part";
        if (!why && parts_of(name).empty())
            why = "without a file part";
    }
    if (why == nullptr)
        return true;
    g_autofree char *shown = g_strndup(name.data(), MIN(name.size(), static_cast<size_t>(80)));
    g_autofree char *escaped = g_strescape(shown, nullptr);
    g_warning("[tavro] guest file name %s refused: %s", why, escaped);
    return false;
}

static int open_parent(const char *dir, const std::vector<std::string> &parts, bool create_parents)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); i++) {
        const char *part = parts[i].c_str();
        int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create_parents) {
            if (mkdirat(fd, part, 0755) == 0 || errno == EEXIST)
                next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

int open_below(const char *dir, const std::string &name, int flags, bool create_parents)
{
    std::vector<std::string> parts = parts_of(name);
    if (dir == nullptr || parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    int parent = open_parent(dir, parts, create_parents);
    if (parent < 0)
        return -1;
    int fd = openat(parent, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    int saved = errno;
    close(parent);
    errno = saved;
    return fd;
}

bool write_all(int fd, const uint8_t *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool unlink_below(const char *dir, const std::string &name)
{
    std::vector<std::string> parts = parts_of(name);
    if (dir == nullptr || parts.empty())
        return false;
    int parent = open_parent(dir, parts, false);
    if (parent < 0)
        return false;
    bool done = unlinkat(parent, parts.back().c_str(), 0) == 0;
    close(parent);
    return done;
}

} // namespace tavro::transfer
