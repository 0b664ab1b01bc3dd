/* Bounds-checked big-endian reads over the picture data. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bbdec {

// Walks a borrowed buffer, which must outlive the reader. Each read checks has() first, so a
// failed one returns false and leaves both the offset and the output untouched. offset_ never
// passes size_, which keeps remaining() from wrapping.
class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t offset() const { return offset_; }
    size_t size() const { return size_; }
    size_t remaining() const { return size_ - offset_; }
    const uint8_t *cursor() const { return data_ + offset_; }

    // Compares with what is left instead of adding n to the offset, so a huge n cannot overflow.
    bool has(size_t n) const { return n <= remaining(); }
    bool skip(size_t n)
    {
        if (!has(n)) {
            return false;
        }
        offset_ += n;
        return true;
    }
    bool u8(uint8_t &v)
    {
        if (!has(1)) {
            return false;
        }
        v = data_[offset_++];
        return true;
    }
    bool u16(uint16_t &v)
    {
        if (!has(2)) {
            return false;
        }
        v = static_cast<uint16_t>(data_[offset_] << 8 | data_[offset_ + 1]);
        offset_ += 2;
        return true;
    }
    bool u32(uint32_t &v)
    {
        if (!has(4)) {
            return false;
        }
        // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
        // reach the sign bit when shifted by 24.
        v = static_cast<uint32_t>(data_[offset_]) << 24 | static_cast<uint32_t>(data_[offset_ + 1]) << 16 |
            static_cast<uint32_t>(data_[offset_ + 2]) << 8 | data_[offset_ + 3];
        offset_ += 4;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace bbdec
