/* Test helpers: build little-endian bodies and parse them from an exactly
 * sized heap copy, so that AddressSanitizer sees any read past the end. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tavro-parser.h"

struct Body {
    std::vector<uint8_t> b;

    Body &le(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Body &u8(uint64_t v) { return le(v, 1); }
    Body &u16(uint64_t v) { return le(v, 2); }
    Body &u32(uint64_t v) { return le(v, 4); }
    Body &u64(uint64_t v) { return le(v, 8); }
    Body &fill(size_t n, uint8_t v = 0)
    {
        b.insert(b.end(), n, v);
        return *this;
    }
    Body &str(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    /* wire order of a rectangle: top, left, bottom, right */
    Body &rect(int32_t top, int32_t left, int32_t bottom, int32_t right)
    {
        return u32(top).u32(left).u32(bottom).u32(right);
    }
    Body &put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return *this;
    }
    size_t size() const { return b.size(); }
};

/* One parse of one body; frees the parsed form, then the body. */
struct Parsed {
    std::unique_ptr<uint8_t[]> body;
    size_t len = 0;
    uint8_t *msg = nullptr;
    size_t size = 0;
    tavro_message_destructor_t destroy = nullptr;

    Parsed(uint32_t channel, uint16_t type, const std::vector<uint8_t> &bytes)
        : body(new uint8_t[bytes.size() > 0 ? bytes.size() : 1]), len(bytes.size())
    {
        if (len > 0) {
            memcpy(body.get(), bytes.data(), len);
        }
        msg = tavro_parse_message(body.get(), body.get() + len, channel, type, 2, &size, &destroy);
    }
    Parsed(const Parsed &) = delete;
    ~Parsed()
    {
        if (msg != nullptr) {
            destroy(msg);
        }
    }
    bool ok() const { return msg != nullptr; }
    template <typename T> const T *as() const { return reinterpret_cast<const T *>(msg); }
    const uint8_t *end() const { return body.get() + len; }
};
