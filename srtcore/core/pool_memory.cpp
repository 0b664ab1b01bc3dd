/*
 * Hands out zero-filled memory, from the heap for small requests and from anonymous mappings for
 * large ones. The deleter carries the mapped length, with 0 meaning heap, so that PoolMemory
 * releases each block the way it was obtained. A failed mapping throws std::bad_alloc, as new
 * does.
 */
#include "pool_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kOwnMapping = size_t(64) << 10;
}

void PoolMemoryRelease::operator()(char* p) const
{
    if (!p)
        return;
    if (mapped == 0)
        delete[] p;
    else
        munmap(p, mapped);
}

PoolMemory allocatePoolMemory(size_t bytes)
{
    // The () zero-fills the array, and an empty request still gets one byte.
    if (bytes < kHugePage)
        return PoolMemory(new char[bytes ? bytes : 1](), PoolMemoryRelease{0});
    // Whole huge pages on a huge page boundary: map one more and give
    // back what lies outside. Anonymous mappings are zero-filled.
    const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    char* const start = static_cast<char*>(p);
    char* const aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned > start)
        munmap(start, size_t(aligned - start));
    // For 3 MiB, length is 4 MiB and 6 MiB are mapped; if start lies 1 MiB past a boundary, 1 MiB
    // goes back at each end.
    const size_t tail = kHugePage - size_t(aligned - start);
    if (tail > 0)
        munmap(aligned + length, tail);
    // A hint: without huge pages the memory works the same.
    madvise(aligned, length, MADV_HUGEPAGE);
    return PoolMemory(aligned, PoolMemoryRelease{length});
}

PoolMemory allocateZeroedMemory(size_t bytes)
{
    if (bytes < kOwnMapping)
        return PoolMemory(new char[bytes ? bytes : 1](), PoolMemoryRelease{0});
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return PoolMemory(static_cast<char*>(p), PoolMemoryRelease{bytes});
}

void prefaultPoolMemory(const PoolMemory& memory)
{
#ifdef MADV_POPULATE_WRITE
    // Heap blocks are skipped. The result is ignored because pages not populated here are still
    // faulted in on first use.
    if (isMapped(memory))
        madvise(memory.get(), memory.get_deleter().mapped, MADV_POPULATE_WRITE);
#else
    (void)memory;
#endif
}
