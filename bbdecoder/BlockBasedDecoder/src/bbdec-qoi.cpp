#include "bbdec-qoi.h"

#include <string.h>

#include <bit>

namespace bbdec {

namespace {

constexpr uint8_t kOpIndex = 0x00;
constexpr uint8_t kOpDiff = 0x40;
constexpr uint8_t kOpLuma = 0x80;
constexpr uint8_t kOpRgb = 0xFE;
constexpr uint8_t kOpRgba = 0xFF;
constexpr uint8_t kMask2 = 0xC0;
constexpr uint32_t kPixelsMax = 400000000;

uint32_t read_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

/* Common header checks; fills desc. */
bool read_header(const uint8_t *data, size_t size, QoiDesc *desc)
{
    if (data == nullptr || desc == nullptr || size < kQoiHeaderSize + kQoiPadding) {
        return false;
    }
    if (memcmp(data, "qoif", 4) != 0) {
        return false;
    }
    desc->width = read_be32(data + 4);
    desc->height = read_be32(data + 8);
    desc->channels = data[12];
    desc->colorspace = data[13];
    return desc->width != 0 && desc->height != 0 && desc->height < kPixelsMax / desc->width;
}

/* Walks the op stream: decode_op(p) reads one op at data[p] (only called while
 * p < size - 8, the padding guaranteeing room for the op's operands) and
 * returns the new read position and the run count; emit() writes the current
 * pixel. */
template <typename DecodeOp, typename Emit>
void walk_ops(size_t size, size_t pixels, DecodeOp decode_op, Emit emit)
{
    size_t p = kQoiHeaderSize;
    size_t chunks_len = size - kQoiPadding;
    unsigned run = 0;
    for (size_t i = 0; i < pixels; i++) {
        if (run > 0) {
            run--;
        } else if (p < chunks_len) {
            p = decode_op(p, run);
        }
        emit(i);
    }
}

} // namespace

int qoi_kind_for_bpp(int bpp)
{
    switch (bpp) {
    case 4:
        return QOI_KIND_RGBA;
    case 3:
        return QOI_KIND_RGB;
    case 2:
        return QOI_KIND_RGB565;
    case 1:
        return QOI_KIND_MONO8;
    default:
        return 0;
    }
}

uint8_t *bbdec_qoi_decode(const uint8_t *data, size_t size, QoiDesc *desc, int kind, uint8_t *destination,
                          size_t *out_size)
{
    switch (kind) {
    case QOI_KIND_MONO8:
        return qoi_decode_mono8(data, size, desc, destination, out_size);
    case QOI_KIND_RGB565:
        return qoi_decode_rgb565(data, size, desc, destination, out_size);
    case QOI_KIND_RGB:
    case QOI_KIND_RGBA:
        return qoi_decode(data, size, desc, kind, destination, out_size);
    default:
        return nullptr;
    }
}

namespace {

/* The pixel as one word: bytes r, g, b, a in memory order. */
static_assert(std::endian::native == std::endian::little, "pixel words are little-endian");

/* (r * 3 + g * 5 + b * 7 + a * 11) mod 64: the four bytes are spread over
 * 16-bit lanes (r, b, g, a from the bottom) so that one multiplication sums
 * them in the top lane without carries between lanes. */
inline uint32_t pixel_hash(uint32_t px)
{
    const uint64_t lanes = (px & 0x00FF00FFull) | (static_cast<uint64_t>(px & 0xFF00FF00u) << 24);
    return static_cast<uint32_t>((lanes * (11ull | 5ull << 16 | 7ull << 32 | 3ull << 48)) >> 48) & 63;
}

/* Adds r, g, b deltas (each modulo 256) to a pixel word, alpha untouched. */
inline uint32_t add_rgb(uint32_t px, int dr, int dg, int db)
{
    const uint32_t d = (static_cast<uint32_t>(dr) & 0xFF) | (static_cast<uint32_t>(dg) & 0xFF) << 8 |
                       (static_cast<uint32_t>(db) & 0xFF) << 16;
    /* byte-wise sums: the low 7 bits carry into the top bit only */
    return ((px & 0x7F7F7F7Fu) + (d & 0x7F7F7F7Fu)) ^ ((px ^ d) & 0x80808080u);
}

/* Stores one pixel of `Channels` bytes; a whole word where the next pixel
 * (or the rest of the destination) has room for its fourth byte. */
template <int Channels>
inline void put_pixel(uint8_t *out, const uint8_t *end, uint32_t px)
{
    if (Channels == 4 || end - out >= 4) {
        memcpy(out, &px, 4);
    } else {
        memcpy(out, &px, 3);
    }
}

template <int Channels>
void decode_rgb_ops(const uint8_t *data, size_t size, uint8_t *out, uint8_t *end)
{
    uint32_t px = 0xFF000000u;
    uint32_t index[64] = {};
    const uint8_t *p = data + kQoiHeaderSize;
    const uint8_t *ops_end = data + size - kQoiPadding;
    /* Every op's operands lie before the padding's end. */
    while (out < end && p < ops_end) {
        const uint8_t b1 = *p++;
        if (b1 == kOpRgb) {
            uint32_t rgb;
            memcpy(&rgb, p, 4);
            px = (rgb & 0x00FFFFFFu) | (px & 0xFF000000u);
            p += 3;
        } else if (b1 < kOpDiff) {
            px = index[b1];
        } else if (b1 < kOpLuma) {
            px = add_rgb(px, ((b1 >> 4) & 3) - 2, ((b1 >> 2) & 3) - 2, (b1 & 3) - 2);
        } else if (b1 < kMask2) {
            const int vg = (b1 & 0x3F) - 32;
            const uint8_t b2 = *p++;
            px = add_rgb(px, vg - 8 + (b2 >> 4), vg, vg - 8 + (b2 & 0x0F));
        } else if (b1 == kOpRgba) {
            memcpy(&px, p, 4);
            p += 4;
        } else {
            /* a run of (b1 & 0x3F) + 1, cut at the last pixel */
            index[pixel_hash(px)] = px;
            size_t count = (b1 & 0x3Fu) + 1;
            const size_t room = static_cast<size_t>(end - out) / Channels;
            count = count < room ? count : room;
            for (size_t i = 0; i < count; i++, out += Channels) {
                put_pixel<Channels>(out, end, px);
            }
            continue;
        }
        index[pixel_hash(px)] = px;
        put_pixel<Channels>(out, end, px);
        out += Channels;
    }
    /* ops ran out: the last pixel repeats */
    for (; out < end; out += Channels) {
        put_pixel<Channels>(out, end, px);
    }
}

} // namespace

uint8_t *qoi_decode(const uint8_t *data, size_t size, QoiDesc *desc, int channels, uint8_t *destination,
                    size_t *out_size)
{
    if (channels != 0 && channels != 3 && channels != 4) {
        return nullptr;
    }
    if (!read_header(data, size, desc) || desc->channels < 3 || desc->channels > 4 || desc->colorspace > 1) {
        return nullptr;
    }
    if (channels == 0) {
        channels = desc->channels;
    }
    const size_t bytes = static_cast<size_t>(desc->width) * desc->height * static_cast<size_t>(channels);
    if (out_size != nullptr) {
        *out_size = bytes;
    }
    if (destination == nullptr) {
        return nullptr;
    }
    if (channels == 4) {
        decode_rgb_ops<4>(data, size, destination, destination + bytes);
    } else {
        decode_rgb_ops<3>(data, size, destination, destination + bytes);
    }
    return destination;
}

uint8_t *qoi_decode_rgb565(const uint8_t *data, size_t size, QoiDesc *desc, uint8_t *destination,
                           size_t *out_size)
{
    if (!read_header(data, size, desc) || desc->colorspace > 1) {
        return nullptr;
    }
    size_t pixels = static_cast<size_t>(desc->width) * desc->height;
    if (out_size != nullptr) {
        *out_size = pixels * 2;
    }
    if (destination == nullptr) {
        return nullptr;
    }

    /* a, g, b, alpha: 8-bit values wrapping modulo 256 */
    uint8_t st[4] = {0, 0, 0, 255};
    uint8_t index[64][4] = {};
    auto decode_op = [&](size_t p, unsigned &run) {
        uint8_t op = data[p++];
        if (op == kOpRgb) {
            unsigned v = data[p] | data[p + 1] << 8;
            p += 2;
            st[2] = static_cast<uint8_t>(v & 0x1F);
            st[1] = static_cast<uint8_t>((v >> 5) & 0x3F);
            st[0] = static_cast<uint8_t>(v >> 11);
        } else if ((op & kMask2) == kOpIndex) {
            memcpy(st, index[op], 4);
        } else if ((op & kMask2) == kOpDiff) {
            st[2] = static_cast<uint8_t>(st[2] + (op & 3) - 2);
            st[1] = static_cast<uint8_t>(st[1] + ((op >> 2) & 3) - 2);
            st[0] = static_cast<uint8_t>(st[0] + ((op >> 4) & 3) - 2);
        } else if ((op & kMask2) == kOpLuma) {
            int c = data[p++];
            int d = op & 0x3F;
            st[1] = static_cast<uint8_t>(st[1] + d - 32);
            /* halves rounded towards minus infinity */
            st[0] = static_cast<uint8_t>(st[0] + ((((c >> 4) + d - 40)) >> 1));
            st[2] = static_cast<uint8_t>(st[2] + ((((c & 0x0F) + d - 40)) >> 1));
        } else {
            run = op & 0x3F;
        }
        memcpy(index[(st[0] * 3 + st[1] * 5 + st[2] * 7 + st[3] * 11) % 64], st, 4);
        return p;
    };
    auto emit = [&](size_t i) {
        unsigned w = (st[2] & 0x1Fu) << 11 | (st[1] & 0x3Fu) << 5 | (st[0] & 0x1Fu);
        destination[i * 2] = static_cast<uint8_t>(w);
        destination[i * 2 + 1] = static_cast<uint8_t>(w >> 8);
    };
    walk_ops(size, pixels, decode_op, emit);
    return destination;
}

uint8_t *qoi_decode_mono8(const uint8_t *data, size_t size, QoiDesc *desc, uint8_t *destination,
                          size_t *out_size)
{
    if (!read_header(data, size, desc) || desc->channels != 1 || desc->colorspace != 1) {
        return nullptr;
    }
    size_t pixels = static_cast<size_t>(desc->width) * desc->height;
    if (out_size != nullptr) {
        *out_size = pixels;
    }
    if (destination == nullptr) {
        return nullptr;
    }

    unsigned v = 0; /* 6-bit value */
    uint8_t index[32] = {};
    auto decode_op = [&](size_t p, unsigned &run) {
        uint8_t op = data[p++];
        if (op < 0x20) {
            v = op;
        } else if (op < 0x40) {
            v = index[op & 0x1F];
        } else if (op < 0x60) {
            v = op & 0x1F;
        } else if (op < 0x80) {
            v = (v + (op & 0x1Fu) + 64u - 16u) & 0x3F;
        } else if (op < 0xC0) {
            v = op & 0x3F;
        } else {
            run = op & 0x3F;
        }
        index[v & 0x1F] = static_cast<uint8_t>(v);
        return p;
    };
    auto emit = [&](size_t i) { destination[i] = static_cast<uint8_t>(v * 4); };
    walk_ops(size, pixels, decode_op, emit);
    return destination;
}

} // namespace bbdec
