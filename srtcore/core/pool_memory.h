// Storage for large, long-lived packet pools (receive units, send buffer
// areas), zero-filled. From 2 MiB on it is mapped on its own and asks for
// transparent huge pages: the first touch of fresh memory then costs one
// fault per 2 MiB instead of one per 4 KiB, which on a fast stream is
// otherwise a large share of the time spent placing each packet.
#pragma once

#include <cstddef>
#include <memory>

struct PoolMemoryRelease {
    size_t mapped = 0; // bytes mapped; 0: from new[]
    void operator()(char* p) const;
};

using PoolMemory = std::unique_ptr<char[], PoolMemoryRelease>;

// Throws std::bad_alloc when there is no memory.
PoolMemory allocatePoolMemory(size_t bytes);

// Whether the storage has a mapping of its own (2 MiB and more).
inline bool isMapped(const PoolMemory& memory) { return memory.get_deleter().mapped > 0; }

// Faults a mapped storage's pages in now (where the kernel can), so that
// its first writes do not; nothing for the other storage.
void prefaultPoolMemory(const PoolMemory& memory);
