/*
 * Writes QOI images from packed rows: a 14-byte header, the coded pixels, then eight closing
 * bytes. qoi_encode picks the coder by bytes per pixel: encode_rgba for 4 and 3, encode_runs for 2
 * and 1, with a lambda for the pixels outside runs. Both coders compare each pixel with the one
 * before it, beginning from a fixed start value that a decoder must share.
 */
#include "qoi-encoder.h"

#include <string.h>

#include <stdexcept>

namespace tavro::testenc {

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void header(std::vector<uint8_t> &out, uint32_t width, uint32_t height, uint8_t channels, uint8_t colorspace)
{
    out.insert(out.end(), {'q', 'o', 'i', 'f'});
    put32(out, width);
    put32(out, height);
    out.push_back(channels);
    out.push_back(colorspace);
}

void padding(std::vector<uint8_t> &out)
{
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
}

/* The published encoder; 3-channel pixels carry alpha 255. */
void encode_rgba(std::vector<uint8_t> &out, const uint8_t *pixels, size_t count, int channels)
{
    struct Px {
        uint8_t r, g, b, a;
        bool operator==(const Px &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    };
    Px index[64] = {};
    Px prev{0, 0, 0, 255};
    unsigned run = 0;
    auto flush_run = [&] {
        if (run > 0) {
            // Lengths are stored less 1. The limit of 62 keeps the byte at 0xFD or below, as 0xFE
            // and 0xFF are the literal ops: 100 equal pixels give 0xFD, then 0xE5 for the other
            // 38.
            out.push_back(static_cast<uint8_t>(0xC0 | (run - 1)));
            run = 0;
        }
    };
    for (size_t i = 0; i < count; i++) {
        const uint8_t *p = pixels + i * channels;
        Px px{p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t(255)};
        if (px == prev) {
            if (++run == 62) {
                flush_run();
            }
            continue;
        }
        flush_run();
        // Pixel 10, 20, 30, 255 sums to 3145, which is slot 9; a hit there costs the single byte
        // 0x09.
        const unsigned h = (px.r * 3 + px.g * 5 + px.b * 7 + px.a * 11) % 64;
        if (index[h] == px) {
            out.push_back(static_cast<uint8_t>(h));
        } else {
            index[h] = px;
            if (px.a == prev.a) {
                // Differences wrap modulo 256: from 255 to 0 is +1, which a decoder's byte
                // addition undoes.
                const int8_t vr = static_cast<int8_t>(px.r - prev.r);
                const int8_t vg = static_cast<int8_t>(px.g - prev.g);
                const int8_t vb = static_cast<int8_t>(px.b - prev.b);
                const int vg_r = vr - vg;
                const int vg_b = vb - vg;
                if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
                    // Each difference is -2 to 1, stored plus 2; +1 in all three gives 0x7F.
                    out.push_back(static_cast<uint8_t>(0x40 | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2)));
                } else if (vg_r > -9 && vg_r < 8 && vg > -33 && vg < 32 && vg_b > -9 && vg_b < 8) {
                    // Red and blue are stored relative to green. Differences 12, 10, 7 give 0xAA,
                    // then 0xA5 for +2 and -3.
                    out.push_back(static_cast<uint8_t>(0x80 | (vg + 32)));
                    out.push_back(static_cast<uint8_t>((vg_r + 8) << 4 | (vg_b + 8)));
                } else {
                    out.insert(out.end(), {0xFE, px.r, px.g, px.b});
                }
            } else {
                // Not reached for 3-channel input, whose alpha stays 255.
                out.insert(out.end(), {0xFF, px.r, px.g, px.b, px.a});
            }
        }
        prev = px;
    }
    flush_run();
}

/* Runs of identical values with the variant's run ops: 0xC0 | (n - 1); in
 * the RGB565 variant 0xFE is not a run, so a run of 63 is split. */
template <typename Literal>
void encode_runs(std::vector<uint8_t> &out, const std::vector<unsigned> &values, unsigned initial, bool skip_fe,
                 Literal literal)
{
    unsigned prev = initial;
    size_t i = 0;
    while (i < values.size()) {
        if (values[i] != prev) {
            literal(values[i]);
            prev = values[i];
            i++;
            continue;
        }
        size_t n = 0;
        while (i + n < values.size() && values[i + n] == prev && n < 64) {
            n++;
        }
        if (skip_fe && n == 63) {
            n = 62;
        }
        // n is at least 1, since values[i] equals prev here. With skip_fe a run of 63 becomes 0xFD
        // and, on the next pass, 0xC0.
        out.push_back(static_cast<uint8_t>(0xC0 | (n - 1)));
        i += n;
    }
}

} // namespace

std::vector<uint8_t> qoi_encode(const uint8_t *pixels, uint32_t width, uint32_t height, int bpp)
{
    const size_t count = static_cast<size_t>(width) * height;
    std::vector<uint8_t> out;
    // 14 header and 8 closing bytes, plus at most bpp + 1 bytes per pixel.
    out.reserve(22 + count * (bpp + 1));
    switch (bpp) {
    case 4:
    case 3:
        header(out, width, height, static_cast<uint8_t>(bpp), 0);
        encode_rgba(out, pixels, count, bpp);
        break;
    case 2: {
        header(out, width, height, 2, 0);
        std::vector<unsigned> words(count);
        for (size_t i = 0; i < count; i++) {
            words[i] = pixels[2 * i] | pixels[2 * i + 1] << 8;
        }
        /* the decoder writes B << 11 | G << 5 | A from a word A << 11 | G << 5 | B */
        encode_runs(out, words, 0, true, [&](unsigned w) {
            // Swaps the outer 5-bit fields: 0xF800 becomes 0x001F, written low byte first.
            const unsigned v = (w & 0x1F) << 11 | (w & 0x07E0) | w >> 11;
            out.insert(out.end(), {0xFE, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        });
        break;
    }
    case 1: {
        header(out, width, height, 1, 1);
        std::vector<unsigned> values(count);
        for (size_t i = 0; i < count; i++) {
            // Runs are compared on the 6-bit value, so 252 and 255 count as equal. A literal is
            // 0x80 to 0xBF and cannot be taken for a run op.
            values[i] = pixels[i] >> 2;
        }
        encode_runs(out, values, 0, false, [&](unsigned v) { out.push_back(static_cast<uint8_t>(0x80 | v)); });
        break;
    }
    default:
        throw std::invalid_argument("qoi_encode: bytes per pixel must be 1 to 4");
    }
    padding(out);
    return out;
}

} // namespace tavro::testenc
