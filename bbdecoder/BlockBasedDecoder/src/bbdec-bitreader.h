/* MSB-first bit reader over the block header section. Never reads outside
 * its window: reads past the end yield zero bits and mark the reader as
 * overrun. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bbdec {

class BitReader {
public:
    void set_window(const uint8_t *start, size_t length);
    /* whole-byte reads, only where the reader is byte-aligned */
    uint8_t read_byte();
    uint16_t read_u16();
    uint32_t read_u32();
    /* n bits (1..64), sign-extended from bit n - 1 */
    int64_t decode_bits(int n);
    void align() { bits_used_ = 8; }

    bool at_end() const { return cur_ >= end_; }
    bool overrun() const { return overrun_; }
    const uint8_t *cursor() const { return cur_; }
    size_t remaining() const { return cur_ < end_ ? static_cast<size_t>(end_ - cur_) : 0; }
    /* moves the cursor on by n bytes (inline data after a header) */
    bool skip(size_t n);

private:
    const uint8_t *cur_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint8_t byte_ = 0;   /* the current byte */
    int bits_used_ = 8;  /* 8: the current byte is used up */
    bool overrun_ = false;
};

} // namespace bbdec
