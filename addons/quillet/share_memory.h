// Named POSIX shared-memory segments as the front end's processes share them:
// a 12-byte header (busy flag, segment size, message length) followed by the
// bytes of the last message written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet {

struct SegmentHeader {
    int32_t busy;     // 1 while a writer copies a message in
    uint32_t size;    // the segment's size, written when a writer first maps it
    uint32_t length;  // bytes of the message at kMessageOffset
};
static_assert(sizeof(SegmentHeader) == 12);
constexpr int64_t kMessageOffset = sizeof(SegmentHeader);

// One mapped segment of this process.
struct ShareMemoryInfo {
    int fd = -1;
    void *addr = nullptr;
    int64_t size = 0;   // bytes mapped
    char name[256] = {};
};

// A name shm_open may take without leaving /dev/shm: at most 255 bytes, one
// leading slash at most, no further slash, no NUL, not "." or "..".
bool share_memory_name_ok(const std::string &name);

// Opens (creating it when missing, mode 0600) and maps `size` writable bytes
// of the segment. An existing segment is grown when smaller, never shrunk;
// `segment_size` receives its real size. Returns false (nothing left open)
// on failure; a failed mapping also removes the name.
bool share_memory_open_writer(const std::string &name, int32_t size, ShareMemoryInfo &info,
                              int64_t &segment_size);

// Opens an existing segment read-only (a reader never creates one): the
// descriptor, or -1.
int share_memory_open_existing(const std::string &name);

// Maps at most `size` bytes of the segment open on `fd`, never past its real
// end; a segment too small for the header is refused. On failure `fd` is
// closed.
bool share_memory_map_reader(const std::string &name, int fd, int32_t size, ShareMemoryInfo &info);

// Writes the first message of a writer: busy 1, size field, length, bytes,
// busy 0.
void share_memory_write_first(const ShareMemoryInfo &info, uint32_t segment_size,
                              const void *data, uint32_t length);

// Writes a later message unless another writer holds the busy flag.
// Returns false when the message was dropped for that reason.
bool share_memory_write(const ShareMemoryInfo &info, const void *data, uint32_t length);

// The message a reader may view: its bytes and length, or nullptr when the
// mapping holds no complete message (too small, busy, length past the end).
const uint8_t *share_memory_message(const ShareMemoryInfo &info, uint32_t &length);

// Unmaps, closes and removes the name.
void share_memory_release(ShareMemoryInfo &info);

}  // namespace quillet
