/*
 * Reads signed bit fields and big-endian whole bytes from one window of memory. Everything goes
 * through read_byte, which holds the current byte while bits_used_ counts the bits already taken
 * from it; set_window must come first.
 */
#include "bbdec-bitreader.h"

#include "bbdec-log.h"

namespace bbdec {

void BitReader::set_window(const uint8_t *start, size_t length)
{
    cur_ = start;
    end_ = start + length;
    bits_used_ = 8;
    byte_ = 0;
    overrun_ = false;
}

uint8_t BitReader::read_byte()
{
    if (cur_ >= end_) {
        overrun_ = true;
        byte_ = 0;
    } else {
        byte_ = *cur_++;
    }
    // Marks the byte as unread for decode_bits, although whole-byte callers take it from the
    // return value.
    bits_used_ = 0;
    return byte_;
}

uint16_t BitReader::read_u16()
{
    uint16_t hi = read_byte();
    return static_cast<uint16_t>(hi << 8 | read_byte());
}

uint32_t BitReader::read_u32()
{
    uint32_t v = read_u16();
    return v << 16 | read_u16();
}

bool BitReader::skip(size_t n)
{
    if (n > remaining()) {
        overrun_ = true;
        cur_ = end_;
        return false;
    }
    cur_ += n;
    bits_used_ = 8;
    return true;
}

int64_t BitReader::decode_bits(int n)
{
    if (n > 64) {
        BBDEC_LOG_STATUS("data too long to decode");
        return 0;
    }
    if (n < 1) {
        return 0;
    }
    if (bits_used_ == 8) {
        read_byte();
    }
    int r = 8 - bits_used_;
    uint64_t v;
    if (n <= r) {
        v = (static_cast<uint64_t>(byte_) >> (r - n)) & ((1u << n) - 1);
        bits_used_ += n;
    } else {
        // Takes the r bits left, then whole bytes, then the top of one more. With 5 bits used and
        // n = 13, that is 3 + 8 + 2 bits, leaving bits_used_ at 2.
        v = byte_ & ((1u << r) - 1);
        int need = n - r;
        while (need >= 8) {
            v = v << 8 | read_byte();
            bits_used_ = 8;
            need -= 8;
        }
        if (need > 0) {
            read_byte();
            v = v << need | (static_cast<uint64_t>(byte_) >> (8 - need));
            bits_used_ = need;
        }
    }
    // Three bits 101 give 5, whose top bit is set, so the result is -3.
    if (n < 64 && ((v >> (n - 1)) & 1)) {
        v |= ~0ull << n;
    }
    return static_cast<int64_t>(v);
}

} // namespace bbdec
