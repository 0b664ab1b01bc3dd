/* Bounds-checked reading and writing of wire data: little-endian for the
 * channel protocol, big-endian for formats that need it. Every parser reads
 * through TavroWireReader: a read that does not fit fails without moving the
 * reader and never touches memory outside [start, end). */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint64_t tavro_wire_get_le(const uint8_t *p, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

static inline void tavro_wire_put_le(uint8_t *p, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

static inline uint64_t tavro_wire_get_be(const uint8_t *p, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

static inline void tavro_wire_put_be(uint8_t *p, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++) {
        p[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

struct TavroWireReader {
    const uint8_t *start;
    const uint8_t *end;
    const uint8_t *pos;

    TavroWireReader(const uint8_t *s, const uint8_t *e) : start(s), end(e), pos(s) {}

    size_t size() const { return static_cast<size_t>(end - start); }
    size_t offset() const { return static_cast<size_t>(pos - start); }
    size_t remaining() const { return static_cast<size_t>(end - pos); }
    bool has(uint64_t n) const { return n <= remaining(); }

    /* Reads an unsigned little-endian value of 1 to 8 bytes. */
    bool read(unsigned width, uint64_t *out)
    {
        if (!has(width)) {
            return false;
        }
        *out = tavro_wire_get_le(pos, width);
        pos += width;
        return true;
    }

    bool read_be(unsigned width, uint64_t *out)
    {
        if (!has(width)) {
            return false;
        }
        *out = tavro_wire_get_be(pos, width);
        pos += width;
        return true;
    }

    /* Takes n bytes; returns their start or null when they do not fit. */
    const uint8_t *take(uint64_t n)
    {
        if (!has(n)) {
            return nullptr;
        }
        const uint8_t *p = pos;
        pos += n;
        return p;
    }

    /* A reader over the same body positioned at a wire pointer (an offset
     * from the body start). The offset must lie inside the body. */
    bool at(uint64_t offset, TavroWireReader *out) const
    {
        if (offset >= size()) {
            return false;
        }
        *out = *this;
        out->pos = start + offset;
        return true;
    }
};
