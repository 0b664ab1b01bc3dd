/*
 * Implements both ends of a one-message mailbox in shared memory. A writer opens the segment,
 * sends its first message with share_memory_write_first and later ones with share_memory_write; a
 * reader opens it, maps it read-only and asks share_memory_message for a view. The only state is
 * in the segment's header and the caller's ShareMemoryInfo, which is filled on mapping and reset
 * by share_memory_release.
 */
#include "share_memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

constexpr mode_t kSegmentMode = 0600;

SegmentHeader *header_of(const ShareMemoryInfo &info)
{
    return static_cast<SegmentHeader *>(info.addr);
}

// The busy flag is the only coordination between processes: a plain 32-bit
// store of 1 before the copy and of 0 after it.
int32_t load_busy(const SegmentHeader *h)
{
    // The acquire load pairs with the release store of 0: whoever sees that 0 also sees the length
    // and bytes written before it. The const_cast only satisfies atomic_ref; nothing is stored, as
    // a reader's mapping is read-only.
    return std::atomic_ref<int32_t>(const_cast<SegmentHeader *>(h)->busy).load(std::memory_order_acquire);
}

void store_busy(SegmentHeader *h, int32_t v)
{
    std::atomic_ref<int32_t>(h->busy).store(v, v ? std::memory_order_relaxed : std::memory_order_release);
    // Keeps the message writes that follow from becoming visible ahead of the 1.
    if (v)
        std::atomic_thread_fence(std::memory_order_release);
}

void fill(ShareMemoryInfo &info, const std::string &name, int fd, void *addr, int64_t size)
{
    info.fd = fd;
    info.addr = addr;
    info.size = size;
    std::memset(info.name, 0, sizeof info.name);
    // Needs a name that passed share_memory_name_ok: at most 255 bytes leave a NUL in the 256-byte
    // field, which shm_unlink relies on.
    std::memcpy(info.name, name.data(), name.size());
}

int64_t size_of(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

// Grows the segment to at least `size` bytes and returns its real size (-1 on
// failure). fallocate extends without ever shrinking, even when two writers
// race; ftruncate is the fallback for file systems that lack it.
int64_t grow_to(int fd, int64_t size)
{
    int64_t now = size_of(fd);
    if (now < 0 || now >= size)
        return now;
    if (fallocate(fd, 0, 0, size) != 0) {
        if ((errno != EOPNOTSUPP && errno != ENOSYS) || ftruncate(fd, size) != 0)
            return -1;
    }
    return size_of(fd);
}

}  // namespace

bool share_memory_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos)
        return false;
    std::string rest = name[0] == '/' ? name.substr(1) : name;
    return !rest.empty() && rest.find('/') == std::string::npos && rest != "." && rest != "..";
}

bool share_memory_open_writer(const std::string &name, int32_t size, ShareMemoryInfo &info,
                              int64_t &segment_size)
{
    // The minimum also keeps negative sizes out of the size_t cast below.
    if (size < kMessageOffset || !share_memory_name_ok(name))
        return false;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kSegmentMode);
    if (fd < 0)
        return false;
    segment_size = grow_to(fd, size);
    if (segment_size < size) {
        close(fd);
        return false;
    }
    // Maps the requested size even when the segment is larger: 100 bytes of a 4096-byte segment
    // leave room for an 88-byte message.
    void *addr = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        shm_unlink(name.c_str());
        return false;
    }
    fill(info, name, fd, addr, size);
    return true;
}

int share_memory_open_existing(const std::string &name)
{
    if (!share_memory_name_ok(name))
        return -1;
    return shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
}

bool share_memory_map_reader(const std::string &name, int fd, int32_t size, ShareMemoryInfo &info)
{
    int64_t segment_size = size_of(fd);
    if (size <= 0 || segment_size < kMessageOffset) {
        close(fd);
        return false;
    }
    // Touching pages wholly past the segment's end would raise SIGBUS, so a request for 8192 bytes
    // of a 4096-byte segment maps 4096.
    int64_t map_size = std::min<int64_t>(size, segment_size);
    void *addr = mmap(nullptr, size_t(map_size), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return false;
    }
    fill(info, name, fd, addr, map_size);
    return true;
}

void share_memory_write_first(const ShareMemoryInfo &info, uint32_t segment_size,
                              const void *data, uint32_t length)
{
    SegmentHeader *h = header_of(info);
    store_busy(h, 1);
    h->size = segment_size;
    h->length = length;
    if (length)
        std::memcpy(static_cast<uint8_t *>(info.addr) + kMessageOffset, data, length);
    store_busy(h, 0);
}

// The caller must keep length within info.size - kMessageOffset; it is not checked here.
bool share_memory_write(const ShareMemoryInfo &info, const void *data, uint32_t length)
{
    SegmentHeader *h = header_of(info);
    if (load_busy(h) != 0)
        return false;
    store_busy(h, 1);
    h->length = length;
    if (length)
        std::memcpy(static_cast<uint8_t *>(info.addr) + kMessageOffset, data, length);
    store_busy(h, 0);
    return true;
}

const uint8_t *share_memory_message(const ShareMemoryInfo &info, uint32_t &length)
{
    if (info.size < kMessageOffset)
        return nullptr;
    const SegmentHeader *h = header_of(info);
    if (load_busy(h) != 0)
        return nullptr;
    // Held in a local so that the length checked is the length returned. With 100 bytes mapped, 88
    // passes and 89 is refused.
    uint32_t len = h->length;
    if (len > info.size - kMessageOffset)
        return nullptr;
    length = len;
    return static_cast<const uint8_t *>(info.addr) + kMessageOffset;
}

void share_memory_release(ShareMemoryInfo &info)
{
    if (info.addr)
        munmap(info.addr, size_t(info.size));
    if (info.fd >= 0)
        close(info.fd);
    // Processes that still have the segment mapped keep it; only the name goes away.
    shm_unlink(info.name);
    info = ShareMemoryInfo{};
}

}  // namespace quillet
