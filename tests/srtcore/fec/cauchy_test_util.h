// Helpers shared by the codec tests: groups of blocks, each block in its own
// heap allocation of exactly its size, so the sanitizer sees any access past
// a block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cauchy_codec.h"

using Bytes = std::vector<uint8_t>;

struct Group {
    int k;
    int m;
    int size;
    std::vector<std::unique_ptr<uint8_t[]>> data;
    std::unique_ptr<uint8_t[]> recovery;

    Group(int k_, int m_, int size_) : k(k_), m(m_), size(size_), recovery(new uint8_t[size_t(m_) * size_])
    {
        for (int i = 0; i < k; i++)
            data.emplace_back(new uint8_t[size]);
    }
    std::vector<const uint8_t *> pointers() const
    {
        std::vector<const uint8_t *> p;
        for (const auto &d : data)
            p.push_back(d.get());
        return p;
    }
    Bytes block(int row) const
    {
        const uint8_t *p = row < k ? data[row].get() : recovery.get() + size_t(row - k) * size;
        return Bytes(p, p + size);
    }
    void fill(int row, const Bytes &bytes) { std::copy(bytes.begin(), bytes.end(), data[row].get()); }
};

// Copies of chosen blocks of a group, as a receiver would hold them.
struct Received {
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<CauchyBlock> records;

    Received(const Group &g, const std::vector<int> &rows)
    {
        for (int row : rows) {
            const Bytes b = g.block(row);
            storage.emplace_back(new uint8_t[b.size()]);
            std::copy(b.begin(), b.end(), storage.back().get());
            records.push_back({storage.back().get(), static_cast<uint8_t>(row)});
        }
    }
    Bytes bytes(size_t i, int size) const { return Bytes(records[i].data, records[i].data + size); }
};

inline Bytes counting(uint8_t first, int n)
{
    Bytes b(n);
    for (int i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}
