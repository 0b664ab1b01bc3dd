// Storage for large, long-lived packet pools (receive units, send buffer
// areas), zero-filled. From 2 MiB on it is mapped on its own and asks for
// transparent huge pages: the first touch of fresh memory then costs one
// fault per 2 MiB instead of one per 4 KiB, which on a fast stream is
// otherwise a large share of the time spent placing each packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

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

// Zero-filled storage whose pages cost nothing until they are first
// written: from 64 KiB on it is a mapping of its own (without the huge page
// hint, so that a sparse first write faults in 4 KiB, not 2 MiB). Arrays
// sized for a connection's whole flow window (loss lists, the receive
// buffer's slots) are mostly untouched on a short or loss-free connection;
// filling them up front was most of the cost of setting one up.
// Throws std::bad_alloc when there is no memory.
PoolMemory allocateZeroedMemory(size_t bytes);

// A fixed array of T whose all-zero bytes are its initial value, kept in
// zero-filled storage: no element is written at construction.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "elements are never constructed or destroyed one by one");

public:
    explicit ZeroedArray(size_t n) : m_memory(allocateZeroedMemory(n * sizeof(T))), m_size(n) {}
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    size_t size() const { return m_size; }

private:
    T* data() const { return reinterpret_cast<T*>(m_memory.get()); }
    PoolMemory m_memory;
    size_t m_size;
};

// A 32-bit value that reads -1 in zero-filled storage (it is kept
// inverted), for records whose free state is -1 in every field.
class MinusOneWhenZero {
public:
    MinusOneWhenZero() = default;
    MinusOneWhenZero(int32_t v) : m_inverted(~v) {}
    operator int32_t() const { return ~m_inverted; }

private:
    int32_t m_inverted = 0;
};
