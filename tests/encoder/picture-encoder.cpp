/*
 * Assembles the uncompressed bytes of a head picture and packs them with zlib or zstd.
 * head_picture writes its fields in a fixed order, compress wraps the result, and the version
 * tests in StreamParams decide at both steps what is written. No state passes from one picture to
 * the next, so the output depends on the arguments, the stream's parameters and size, and the
 * dictionary.
 */
#include "picture-encoder.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "qoi-encoder.h"
#include "test-dictionary.h"

namespace tavro::testenc {

int format_bpp(int format)
{
    // Indexed by ImgFormat; the 0 for an unknown format is what the PictureEncoder constructor
    // rejects.
    static constexpr int kBpp[] = {4, 3, 2, 1, 3};
    return format >= 0 && format < 5 ? kBpp[format] : 0;
}

uint32_t StreamParams::negotiated() const
{
    // Rounds down to a whole thousand, then caps: 2003456 gives 2003000 and 2007000 gives 2005000.
    return std::min(enc_version / 1000u * 1000u, 2005000u);
}

void put_u16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v));
}

Surface test_pattern(uint32_t width, uint32_t height, int bpp, uint32_t seed)
{
    Surface s(width, height, bpp);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const uint32_t bx = x / kBlockSize;
            const uint32_t by = y / kBlockSize;
            /* runs of 8 equal pixels; a tint per block; a flat block now and then */
            const bool flat = (bx * 7 + by * 3 + seed) % 5 == 0;
            const uint32_t tint = (bx * 37 + by * 71 + seed * 13) & 0xFF;
            uint8_t *p = s.at(x, y);
            for (int k = 0; k < bpp; k++) {
                // In block (1, 0) with seed 0 the tint is 37, so the first byte at x = 40, y = 2
                // is 37 + 5 + 6 = 48.
                uint32_t v = flat ? tint + k * 50 : tint + (x / 8) * (k + 1) + y * (3 - k % 3) + k * 60;
                if (bpp == 4 && k == 3) {
                    v = ((bx + by) % 3 == 0) ? 0x80 : 0xFF; /* alpha carried as it is */
                }
                if (bpp == 1) {
                    v &= 0xFC;
                }
                p[k] = static_cast<uint8_t>(v);
            }
        }
    }
    return s;
}

PictureEncoder::PictureEncoder(StreamParams params, uint32_t width, uint32_t height)
    : params_(params), width_(width), height_(height)
{
    if (params_.bpp() == 0) {
        throw std::invalid_argument("PictureEncoder: unknown image format");
    }
}

uint32_t PictureEncoder::block_count() const
{
    // Partial blocks at the right and bottom edges count as whole ones: 33 x 32 pixels make 2
    // blocks.
    return blocks_per_row() * ((height_ + kBlockSize - 1) / kBlockSize);
}

std::vector<uint8_t> PictureEncoder::head_picture(const Surface &surface, const HeadOptions &options) const
{
    if (surface.width != width_ || surface.height != height_ || surface.bpp != params_.bpp()) {
        throw std::invalid_argument("head_picture: surface does not match the stream");
    }
    const std::vector<uint8_t> qoi = qoi_encode(surface.pixels.data(), width_, height_, surface.bpp);
    std::vector<uint8_t> out;
    put_u32(out, 0);
    put_u32(out, options.img_id);
    put_u32(out, static_cast<uint32_t>(qoi.size()));
    out.insert(out.end(), qoi.begin(), qoi.end());

    std::vector<CachedBlock> cached = options.cached;
    // Slots are written without block numbers, so they must follow the order of the set bits in
    // the map. List a block once: a repeat sets the same bit but adds a second slot.
    std::sort(cached.begin(), cached.end(), [](const CachedBlock &a, const CachedBlock &b) { return a.block < b.block; });
    std::vector<uint8_t> map((block_count() + 7) / 8, 0);
    for (const CachedBlock &c : cached) {
        if (c.block >= block_count()) {
            throw std::invalid_argument("head_picture: cached block outside the picture");
        }
        // Lowest bit first: block 10 sets bit 2 of byte 1.
        map[c.block / 8] |= static_cast<uint8_t>(1u << (c.block % 8));
    }
    out.insert(out.end(), map.begin(), map.end());
    if (!params_.is_v1()) {
        for (const CachedBlock &c : cached) {
            put_u16(out, c.slot);
        }
        if (params_.black_flag()) {
            out.push_back(options.black_screen ? 1 : 0);
        }
    }
    return out;
}

std::vector<uint8_t> PictureEncoder::compress(const std::vector<uint8_t> &data) const
{
    if (!params_.uses_zstd()) {
        uLongf size = compressBound(static_cast<uLong>(data.size()));
        std::vector<uint8_t> out(size);
        if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
            throw std::runtime_error("zlib compress failed");
        }
        out.resize(size);
        return out;
    }
    // An empty dict_ selects the test dictionary, whose first use reads a file and throws if it
    // cannot be opened.
    const std::vector<uint8_t> &dict = dict_.empty() ? test_dictionary() : dict_;
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx || ZSTD_isError(ZSTD_CCtx_loadDictionary(cctx.get(), dict.data(), dict.size())) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3))) {
        throw std::runtime_error("zstd context failed");
    }
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
    size_t size = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    // The result is a length or an error code, so it is tested before the resize.
    if (ZSTD_isError(size)) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

} // namespace tavro::testenc
