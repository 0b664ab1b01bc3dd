/* Input layout of the block decoder's fuzz target, shared with the seed
 * generator:
 *   byte 0: stream (low 2 bits: encoder version 2000000, 2001000, 2002000,
 *           2005000; bit 7: pictures are given compressed, as received)
 *   byte 1: D format (version 2), modulo 5
 *   byte 2, 3: width - 32, height - 32 (at most 255 more)
 *   then pictures: u16 length (big-endian), that many bytes of picture data
 *   (compressed by the harness with the stream's entropy layer). */
#pragma once

#include <stdint.h>

namespace tavro::fuzz {

constexpr uint32_t kVersions[4] = {2000000, 2001000, 2002000, 2005000};
constexpr uint8_t kRawFlag = 0x80;
constexpr uint32_t kCacheLen = 64;
constexpr int kMaxPictures = 8;

} // namespace tavro::fuzz
