/* Test-side encoder of block-coded pictures (display image type 112).
 *
 * Builds pictures the way the remote host does: the picture data (head
 * picture: QOI image of the whole surface, picture header, block map, cache
 * slots and black-screen flag as the version asks), then the entropy layer
 * (zlib for early version-1 streams, zstd with the shared dictionary
 * otherwise). Surfaces are given in the decoder's memory byte order. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tavro::testenc {

/* Decoder image formats and their bytes per pixel. */
enum ImgFormat : int { RGB32 = 0, RGB24 = 1, RGB16 = 2, MONO8 = 3, YUV24 = 4 };
int format_bpp(int format);

constexpr uint32_t kV1MaxEncVersion = 2001000;
constexpr int kBlockSize = 32;

/* Pixels as the decoder keeps them: rows top to bottom, stride width * bpp. */
struct Surface {
    Surface() = default;
    Surface(uint32_t w, uint32_t h, int bytes_per_pixel)
        : width(w), height(h), bpp(bytes_per_pixel), pixels(static_cast<size_t>(w) * h * bytes_per_pixel)
    {
    }
    uint8_t *at(uint32_t x, uint32_t y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * bpp; }
    const uint8_t *at(uint32_t x, uint32_t y) const
    {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * bpp;
    }
    size_t stride() const { return static_cast<size_t>(width) * bpp; }

    uint32_t width = 0;
    uint32_t height = 0;
    int bpp = 4;
    std::vector<uint8_t> pixels;
};

/* A compressible picture with gradients, flat runs and distinct blocks;
 * bytes are multiples of 4 for 1-byte pixels (what MONO8 carries exactly). */
Surface test_pattern(uint32_t width, uint32_t height, int bpp, uint32_t seed = 0);

/* What a stream looks like for one encoder version and decoder format. */
struct StreamParams {
    uint32_t enc_version = 2005000;
    int d_format = RGB32;

    bool is_v1() const { return enc_version <= kV1MaxEncVersion; }
    uint32_t negotiated() const;
    bool uses_zstd() const { return !is_v1() || negotiated() >= 2001000; }
    bool black_flag() const { return !is_v1() && negotiated() >= 2003000; }
    /* version 1 always works in 4 bytes per pixel */
    int bpp() const { return is_v1() ? 4 : format_bpp(d_format); }
};

struct CachedBlock {
    uint32_t block = 0; /* block index */
    uint16_t slot = 0;  /* cache slot (version 2) */
};

struct HeadOptions {
    uint32_t img_id = 0;
    std::vector<CachedBlock> cached; /* blocks flagged in the block map, in block order */
    bool black_screen = false;
};

class PictureEncoder {
public:
    PictureEncoder(StreamParams params, uint32_t width, uint32_t height);

    uint32_t blocks_per_row() const { return (width_ + kBlockSize - 1) / kBlockSize; }
    uint32_t block_count() const;
    const StreamParams &params() const { return params_; }

    /* zstd dictionary of the entropy layer (default: the test dictionary) */
    void set_dictionary(std::vector<uint8_t> dict) { dict_ = std::move(dict); }

    /* Uncompressed picture data of a head picture. */
    std::vector<uint8_t> head_picture(const Surface &surface, const HeadOptions &options = {}) const;
    /* The entropy layer the version expects. */
    std::vector<uint8_t> compress(const std::vector<uint8_t> &picture_data) const;
    /* Both: what the host sends as the display image's data. */
    std::vector<uint8_t> encode_head(const Surface &surface, const HeadOptions &options = {}) const
    {
        return compress(head_picture(surface, options));
    }

private:
    StreamParams params_;
    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> dict_;
};

/* Big-endian appends, for building picture data by hand. */
void put_u16(std::vector<uint8_t> &out, uint16_t v);
void put_u32(std::vector<uint8_t> &out, uint32_t v);

} // namespace tavro::testenc
