/*
 * Encodes test pictures block by block while tracking the state a decoder would hold, so that
 * expected() gives the picture the stream should decode to. head() comes first and fills prev_ and
 * the cache. follow() then writes the operation bits of each block and performs the same operation
 * on curr_, reading displaced pixels from prev_, and at the end copies the changed blocks to prev_
 * for the next call. Cache contents, vector history, global vector and last fuzzy residual also
 * persist, so calls must be made in stream order.
 */
#include "follow-encoder.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "jpeg-encoder.h"
#include "qoi-encoder.h"

namespace tavro::testenc {

namespace {

// Packs values most significant bit first. Whole bytes move to out while a partial one stays in
// cur_, so out is complete only after align().
class BitWriter {
public:
    void put(int64_t value, int bits)
    {
        // Only the low bits are kept, so a negative vector goes out in two's complement: -1 in 14
        // bits is fourteen ones.
        for (int i = bits - 1; i >= 0; i--) {
            cur_ = static_cast<uint8_t>(cur_ << 1 | ((value >> i) & 1));
            if (++used_ == 8) {
                out.push_back(cur_);
                cur_ = 0;
                used_ = 0;
            }
        }
    }
    void align()
    {
        if (used_ != 0) {
            put(0, 8 - used_);
        }
    }
    void bytes(const std::vector<uint8_t> &b)
    {
        align();
        out.insert(out.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out;

private:
    uint8_t cur_ = 0;
    int used_ = 0;
};

// Positions 0 and 1 are the top and bottom part, 2 and 3 the left and right. count is the extent
// across the cut: position 3 with count 10 gives a strip 10 wide and kBlockSize high, starting at
// column kBlockSize - 10.
void part_shape(int position, int count, int *dx, int *dy, int *w, int *h)
{
    *dx = position == 3 ? kBlockSize - count : 0;
    *dy = position == 1 ? kBlockSize - count : 0;
    *w = position <= 1 ? kBlockSize : count;
    *h = position <= 1 ? count : kBlockSize;
}

enum class Src { Cache, Mv, New };
// Describes a split block as two groups in bit-stream order. first_is_second_part puts the first
// group at the bottom or right, and first_count_n gives it n lines instead of kBlockSize - n; the
// second group takes the rest.
struct Split {
    int etype;
    Src first;
    bool first_is_second_part;
    bool first_count_n;
    Src second;
};
constexpr Split kSplits[] = {
    {2, Src::Cache, false, false, Src::Cache}, {3, Src::Cache, false, false, Src::New},
    {4, Src::Cache, true, false, Src::New},    {7, Src::Mv, false, true, Src::Mv},
    {8, Src::Mv, false, true, Src::Cache},     {9, Src::Cache, false, false, Src::Mv},
    {10, Src::Mv, false, true, Src::New},      {11, Src::Mv, true, true, Src::New},
};

} // namespace

// What one follow() call collects. Lossless parts and version 2 JPEG data wait here because they
// are written behind the operation bits; version 1 JPEG data goes inline into bits.
struct StreamEncoder::Emit {
    BitWriter bits;
    std::vector<uint8_t> updown;
    std::vector<uint8_t> leftright;
    std::vector<std::vector<uint8_t>> jpeg_records; /* version 2: W, H, scan data */
    std::vector<uint32_t> changed;
    int layout = 3;
};

StreamEncoder::StreamEncoder(StreamParams params, uint32_t width, uint32_t height, uint32_t cache_len)
    : enc_(params, width, height), width_(width), height_(height), cache_len_(cache_len), bpp_(params.bpp())
{
    // Version 2 works on surfaces rounded up to multiples of 32, so a width of 100 gives 128.
    const uint32_t aw = params.is_v1() ? width : (width + 31) / 32 * 32;
    const uint32_t ah = params.is_v1() ? height : (height + 31) / 32 * 32;
    prev_ = Surface(aw, ah, bpp_);
    curr_ = Surface(aw, ah, bpp_);
    const size_t block_bytes = static_cast<size_t>(kBlockSize) * kBlockSize * bpp_;
    cache_.assign(std::max<uint32_t>(cache_len, 3), std::vector<uint8_t>(block_bytes, 0));
    residual_.assign(block_bytes, 0);
    if (params.is_v1()) {
        cache_[2].assign(block_bytes, 0xFF);
        // Slots 0 and 1 never enter the LRU list in version 1; it starts with slot 2, and free
        // slots are handed out from 3 on.
        lru_.push_front(2);
        next_fill_ = 3;
    } else {
        if (params.d_format != MONO8) {
            cache_[1].assign(block_bytes, 0xFF);
        }
        cache_[2].assign(block_bytes, 0x00);
    }
}

J_COLOR_SPACE StreamEncoder::block_space() const
{
    if (params().is_v1()) {
        return JCS_EXT_BGRA;
    }
    static const J_COLOR_SPACE kSpaces[] = {JCS_EXT_BGRA, JCS_RGB, JCS_RGB565, JCS_GRAYSCALE, JCS_YCbCr};
    return kSpaces[params().d_format];
}

J_COLOR_SPACE StreamEncoder::fuzzy_space() const
{
    if (params().is_v1()) {
        return JCS_EXT_BGRA;
    }
    // Indexed by d_format like the table in block_space(), but the second and third entries
    // differ, so the two are not interchangeable.
    static const J_COLOR_SPACE kSpaces[] = {JCS_EXT_BGRA, JCS_EXT_BGR, JCS_UNKNOWN, JCS_GRAYSCALE, JCS_YCbCr};
    return kSpaces[params().d_format];
}

void StreamEncoder::block_pos(uint32_t blk, uint32_t *x, uint32_t *y) const
{
    const uint32_t per_row = enc_.blocks_per_row();
    const uint32_t rows = enc_.block_count() / per_row;
    *x = blk % per_row * kBlockSize;
    *y = blk / per_row * kBlockSize;
    // A last column that does not fit is moved left to end at width_, so it overlaps its
    // neighbour; the last row is moved up in the same way.
    if (blk % per_row == per_row - 1 && width_ % kBlockSize != 0) {
        *x = width_ - kBlockSize;
    }
    if (blk / per_row == rows - 1 && height_ % kBlockSize != 0) {
        *y = height_ - kBlockSize;
    }
}

// In version 1 a lookup also counts as a use and moves the slot to the front, which changes later
// evictions, so call it only where the stream really reads the slot.
const uint8_t *StreamEncoder::cached(int index)
{
    if (params().is_v1()) {
        if (index < 2 || index >= static_cast<int>(cache_.size())) {
            throw std::invalid_argument("cache index outside the cache");
        }
        lru_.remove(index);
        lru_.push_front(index);
    }
    return cache_.at(static_cast<size_t>(index)).data();
}

void StreamEncoder::store(uint32_t blk, int slot)
{
    uint32_t x, y;
    block_pos(blk, &x, &y);
    int index = slot;
    if (params().is_v1()) {
        // Two slots stay outside the list, so it is full at cache_len_ - 2 entries. With
        // cache_len_ 5, slots 3 and 4 are filled first, and the next block replaces slot 2 unless
        // that was used in the meantime.
        if (lru_.size() + 2 == cache_len_) {
            index = lru_.back();
            lru_.pop_back();
        } else {
            index = next_fill_++;
        }
        lru_.push_front(index);
    }
    std::vector<uint8_t> &c = cache_.at(static_cast<size_t>(index));
    const size_t row = static_cast<size_t>(kBlockSize) * bpp_;
    for (int r = 0; r < kBlockSize; r++) {
        // The block is read from curr_, so all its parts must have been applied before.
        memcpy(c.data() + r * row, curr_.at(x, y + r), row);
    }
}

// Writes to curr_ and leaves prev_ alone, so that motion in later blocks still sees the previous
// picture. The source stride is in pixels, not bytes.
void StreamEncoder::apply_part(Emit &, uint32_t blk, int position, int count, const uint8_t *src,
                               size_t src_stride_px)
{
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    uint32_t x, y;
    block_pos(blk, &x, &y);
    for (int r = 0; r < h && count > 0; r++) {
        memcpy(curr_.at(x + dx, y + dy + r), src + r * src_stride_px * bpp_, static_cast<size_t>(w) * bpp_);
    }
}

void StreamEncoder::cache_part(Emit &e, uint32_t blk, int position, int count, int index, int hash)
{
    const uint8_t *c = cached(index);
    // hash selects where in the cached block the part is read, independently of where it is
    // written: 1 takes the last count rows, 3 the last count columns, and other values start at
    // the top left.
    size_t offset = hash == 1 ? static_cast<size_t>(kBlockSize - count) * kBlockSize
                    : hash == 3 ? static_cast<size_t>(kBlockSize - count) : 0;
    apply_part(e, blk, position, count, c + offset * bpp_, kBlockSize);
}

void StreamEncoder::mv_part(Emit &e, uint32_t blk, int position, int count, int vx, int vy)
{
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    uint32_t x, y;
    block_pos(blk, &x, &y);
    const int sx = static_cast<int>(x) + dx + vx;
    const int sy = static_cast<int>(y) + dy + vy;
    // An empty part leaves before the bounds check, so its vector is not tested.
    if (count == 0) {
        return;
    }
    if (sx < 0 || sy < 0 || sx + w > static_cast<int>(prev_.width) || sy + h > static_cast<int>(prev_.height)) {
        throw std::invalid_argument("motion vector leaves the picture");
    }
    apply_part(e, blk, position, count, prev_.at(sx, sy), prev_.width);
}

void StreamEncoder::new_part(Emit &e, const Surface &target, uint32_t blk, int position, int count, bool jpeg)
{
    // The format byte is written for an empty part too, and nothing follows it.
    e.bits.put(jpeg ? 0 : 1, 8);
    if (count == 0) {
        return;
    }
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    uint32_t x, y;
    block_pos(blk, &x, &y);
    const uint8_t *src = target.at(x + dx, y + dy);
    if (!jpeg) {
        // Rows are appended without padding. A left or right part 10 wide adds 10 * kBlockSize
        // pixels, which follow() later encodes as 10 rows of kBlockSize pixels.
        std::vector<uint8_t> &strip = position <= 1 ? e.updown : e.leftright;
        for (int r = 0; r < h; r++) {
            strip.insert(strip.end(), src + r * target.stride(), src + r * target.stride() + w * bpp_);
        }
        apply_part(e, blk, position, count, src, target.width);
        return;
    }
    const int layout = params().is_v1() ? 3 : params().d_format == MONO8 ? 0 : params().d_format == RGB32 ? e.layout : 3;
    const std::vector<uint8_t> image = jpeg_encode(src, w, h, target.stride(), block_space(), layout);
    // JPEG is lossy, so the block takes the decoded pixels and not those of the target; otherwise
    // the cache and later motion would drift from what a decoder holds.
    const std::vector<uint8_t> pixels = jpeg_decode(image, block_space());
    if (params().is_v1()) {
        e.bits.put(static_cast<int64_t>(image.size()), 16);
        e.bits.bytes(image);
    } else {
        // Only the bytes behind the header are kept, because follow() writes one header for all
        // records.
        const size_t header = layout == 0 ? kJpegGreyHeader : kJpegColorHeader;
        std::vector<uint8_t> record;
        put_u16(record, static_cast<uint16_t>(image.size() - header));
        record.push_back(static_cast<uint8_t>(w));
        record.push_back(static_cast<uint8_t>(h));
        record.insert(record.end(), image.begin() + static_cast<long>(header), image.end());
        e.jpeg_records.push_back(std::move(record));
    }
    apply_part(e, blk, position, count, pixels.data(), w);
}

void StreamEncoder::fuzzy_block(Emit &e, const Surface &target, const BlockSpec &b)
{
    uint32_t x, y;
    block_pos(b.block, &x, &y);
    const int sx = static_cast<int>(x) + gmv_.x;
    const int sy = static_cast<int>(y) + gmv_.y;
    const size_t row = static_cast<size_t>(kBlockSize) * bpp_;
    e.bits.put(b.delta, 16);
    e.bits.align();
    std::vector<uint8_t> jpeg;
    // Version 2 codes a residual for each fuzzy block. Version 1 can repeat the last one from
    // residual_, which starts as zeros.
    if (!b.reuse_residual || !params().is_v1()) {
        /* residual = target - displaced - delta, as far as bytes allow */
        std::vector<uint8_t> res(row * kBlockSize);
        for (int r = 0; r < kBlockSize; r++) {
            for (size_t k = 0; k < row; k++) {
                // Negative differences are lost: with displaced 90 and delta 4, target 100 leaves
                // 6, while target 80 leaves 0 and the block comes out near 94.
                const int v = target.at(x, y + r)[k] - prev_.at(sx, sy + r)[k] - b.delta;
                res[r * row + k] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
        const J_COLOR_SPACE space = fuzzy_space();
        jpeg = jpeg_encode(res.data(), kBlockSize, kBlockSize, row, space, space == JCS_GRAYSCALE ? 0 : 1);
        residual_ = jpeg_decode(jpeg, space, space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_YCbCr);
    }
    if (params().is_v1()) {
        e.bits.put(b.reuse_residual ? 1 : 0, 8);
    }
    if (!jpeg.empty()) {
        e.bits.put(static_cast<int64_t>(jpeg.size()), 16);
        e.bits.bytes(jpeg);
    }
    std::vector<uint8_t> out(row * kBlockSize);
    for (int r = 0; r < kBlockSize; r++) {
        for (size_t k = 0; k < row; k++) {
            out[r * row + k] = static_cast<uint8_t>(
                std::clamp(prev_.at(sx, sy + r)[k] + b.delta + residual_[r * row + k], 0, 255));
        }
    }
    apply_part(e, b.block, 0, kBlockSize, out.data(), kBlockSize);
}

std::vector<uint8_t> StreamEncoder::head(const Surface &surface, const HeadOptions &options)
{
    for (uint32_t y = 0; y < height_; y++) {
        memcpy(prev_.at(0, y), surface.at(0, y), surface.stride());
    }
    if (!params().is_v1()) {
        curr_ = prev_;
    }
    std::vector<CachedBlock> cached_blocks = options.cached;
    // Version 1 picks slots in the order of the store() calls, so the order in which the caller
    // listed the blocks must not matter.
    std::sort(cached_blocks.begin(), cached_blocks.end(),
              [](const CachedBlock &a, const CachedBlock &b) { return a.block < b.block; });
    for (const CachedBlock &c : cached_blocks) {
        uint32_t x, y;
        block_pos(c.block, &x, &y);
        // store() reads curr_, but the head picture is in prev_, so the two trade places for the
        // call.
        std::swap(prev_, curr_);
        /* the head stores blocks of the output image */
        store(c.block, c.slot);
        std::swap(prev_, curr_);
    }
    last_data_ = enc_.head_picture(surface, options);
    return enc_.compress(last_data_);
}

std::vector<uint8_t> StreamEncoder::follow(const Surface &target, const FollowOptions &o)
{
    const bool v1 = params().is_v1();
    const int n_bits = v1 ? 6 : 7;
    Emit e;
    e.layout = o.jpeg_layout;
    // These vectors enter the history before any block is coded, so Etype 6 can already name them.
    for (const bbdec::MotionVector &v : o.history) {
        history_.push(v);
    }
    // Version 1 has the fuzzy word only from 2001000 on; without it the global vector in the
    // options is ignored and gmv_ keeps its value.
    const bool fuzzy_word = !v1 || params().negotiated() >= 2001000;
    if (o.global && fuzzy_word) {
        gmv_ = o.gmv;
    }
    for (const BlockSpec &b : o.blocks) {
        e.bits.align();
        e.bits.put(b.block, 16);
        e.bits.put(b.btype, 3);
        e.bits.put(b.etype, 5);
        e.changed.push_back(b.block);
        if (b.btype == 0) {
            switch (b.etype) {
            case 0:
                e.bits.put(b.cache, 16);
                e.bits.align();
                cache_part(e, b.block, 0, kBlockSize, b.cache, 0);
                break;
            case 1:
            case 12:
                if (b.etype == 1 && !v1) {
                    e.bits.put(b.slot, 16);
                }
                e.bits.align();
                new_part(e, target, b.block, 0, kBlockSize, b.jpeg);
                if (b.etype == 1) {
                    store(b.block, b.slot);
                }
                break;
            case 5:
                e.bits.put(b.vx, 14);
                e.bits.put(b.vy, 14);
                e.bits.align();
                mv_part(e, b.block, 0, kBlockSize, b.vx, b.vy);
                // Etype 5 adds its vector and Etype 6 moves the named one to the front, so what an
                // index means depends on the blocks coded before.
                history_.push({b.vx, b.vy});
                break;
            case 6: {
                bbdec::MotionVector v;
                if (!history_.get(b.history, &v)) {
                    throw std::invalid_argument("history index names no vector");
                }
                e.bits.put(b.history, 5);
                e.bits.align();
                mv_part(e, b.block, 0, kBlockSize, v.x, v.y);
                history_.move_to_front(v);
                break;
            }
            case 13:
                fuzzy_block(e, target, b);
                break;
            case 14:
            case 15:
                mv_part(e, b.block, 0, kBlockSize, gmv_.x, gmv_.y);
                break;
            default:
                throw std::invalid_argument("unknown whole-block Etype");
            }
            continue;
        }
        const Split *s = nullptr;
        for (const Split &c : kSplits) {
            s = c.etype == b.etype ? &c : s;
        }
        if (s == nullptr) {
            throw std::invalid_argument("unknown split Etype");
        }
        // With btype 1, Etype 3 and n = 10, the left kBlockSize - 10 columns come from the cache
        // and the right 10 are new. Etype 4 with the same n puts the 10 new columns on the left.
        const int first_pos = b.btype == 1 ? 2 : 0;
        const int g1_count = s->first_count_n ? b.n : kBlockSize - b.n;
        const int g1_pos = s->first_is_second_part ? first_pos + 1 : first_pos;
        const int g2_pos = s->first_is_second_part ? first_pos : first_pos + 1;
        if (s->first == Src::Cache) {
            e.bits.put(b.cache, 16);
            e.bits.put(b.n, n_bits);
            e.bits.put(b.hash, 4);
            // cache_part() would touch the LRU order, so an empty part must not reach it.
            if (g1_count > 0) {
                cache_part(e, b.block, g1_pos, g1_count, b.cache, b.hash);
            }
        } else {
            e.bits.put(b.vx, 14);
            e.bits.put(b.vy, 14);
            e.bits.put(b.n, n_bits);
            mv_part(e, b.block, g1_pos, g1_count, b.vx, b.vy);
        }
        const int g2_count = kBlockSize - g1_count;
        switch (s->second) {
        case Src::Cache:
            e.bits.put(b.cache2, 16);
            e.bits.put(b.hash2, 4);
            e.bits.align();
            if (g2_count > 0) {
                cache_part(e, b.block, g2_pos, g2_count, b.cache2, b.hash2);
            }
            break;
        case Src::Mv:
            e.bits.put(b.vx2, 14);
            // The 24-bit block head, three 14-bit values and n make 72 bits in version 1, so this
            // adds nothing; in version 2 the 7-bit n makes 73 and the padding runs to 80.
            if (b.etype == 7) {
                e.bits.align();
            }
            e.bits.put(b.vy2, 14);
            e.bits.align();
            mv_part(e, b.block, g2_pos, g2_count, b.vx2, b.vy2);
            break;
        case Src::New:
            if (!v1) {
                e.bits.put(b.slot, 16);
            }
            e.bits.align();
            new_part(e, target, b.block, g2_pos, g2_count, b.jpeg);
            // Runs even when the new part is empty, and only now, when both parts are in curr_.
            store(b.block, b.slot);
            break;
        }
    }
    e.bits.align();

    /* the picture data */
    std::vector<uint8_t> d;
    put_u32(d, o.img_id);
    put_u32(d, static_cast<uint32_t>(o.history.size()));
    const uint32_t fuzzy = o.global && fuzzy_word ? o.fuzzy_words : 0;
    if (fuzzy_word) {
        put_u32(d, fuzzy);
    }
    put_u32(d, static_cast<uint32_t>(e.bits.out.size()));
    if (!v1) {
        d.push_back(static_cast<uint8_t>(o.jpeg_layout));
        if (params().black_flag()) {
            d.push_back(o.black_screen ? 1 : 0);
        }
    }
    for (const bbdec::MotionVector &v : o.history) {
        put_u16(d, static_cast<uint16_t>(v.x));
        put_u16(d, static_cast<uint16_t>(v.y));
    }
    if (fuzzy != 0) {
        put_u16(d, static_cast<uint16_t>(o.gmv.x));
        put_u16(d, static_cast<uint16_t>(o.gmv.y));
        // fuzzy counts 4-byte words and the vector fills the first one; with fuzzy 3, eight zero
        // bytes follow.
        d.insert(d.end(), (fuzzy - 1) * 4, 0);
    }
    d.insert(d.end(), e.bits.out.begin(), e.bits.out.end());
    for (const std::vector<uint8_t> *strip : {&e.updown, &e.leftright}) {
        // An empty strip is a single zero word, without the raw size that version 2 otherwise
        // adds.
        if (strip->empty()) {
            put_u32(d, 0);
            continue;
        }
        const uint32_t rows = static_cast<uint32_t>(strip->size() / bpp_ / kBlockSize);
        const std::vector<uint8_t> qoi = qoi_encode(strip->data(), kBlockSize, rows, bpp_);
        put_u32(d, static_cast<uint32_t>(qoi.size()));
        if (!v1) {
            put_u32(d, static_cast<uint32_t>(strip->size()));
        }
        d.insert(d.end(), qoi.begin(), qoi.end());
    }
    if (!v1) {
        const int layout = params().d_format == MONO8 ? 0 : params().d_format == RGB32 ? o.jpeg_layout : 3;
        const J_COLOR_SPACE space = block_space();
        // A flat 8 by 8 picture is encoded just for its header, with the same space and layout as
        // in new_part(), since the stripped records need matching tables. The header is written
        // even when there are no records.
        std::vector<uint8_t> dummy(static_cast<size_t>(8) * 8 * 4, 0x80);
        const std::vector<uint8_t> image = jpeg_encode(dummy.data(), 8, 8, 8 * static_cast<size_t>(bpp_), space, layout);
        const size_t header = layout == 0 ? kJpegGreyHeader : kJpegColorHeader;
        put_u16(d, static_cast<uint16_t>(header));
        put_u16(d, 0);
        d.insert(d.end(), image.begin(), image.begin() + static_cast<long>(header));
        for (const std::vector<uint8_t> &r : e.jpeg_records) {
            d.insert(d.end(), r.begin(), r.end());
        }
    }

    /* the decoder copies the changed blocks into its output image */
    for (uint32_t blk : e.changed) {
        uint32_t x, y;
        block_pos(blk, &x, &y);
        // Version 2 copies from the plain grid position, although the parts were written at the
        // shifted one. The columns or rows a shifted block shares with a neighbour therefore reach
        // prev_ only if that neighbour is listed too.
        if (!v1) {
            x = blk % enc_.blocks_per_row() * kBlockSize;
            y = blk / enc_.blocks_per_row() * kBlockSize;
        }
        for (int r = 0; r < kBlockSize; r++) {
            memcpy(prev_.at(x, y + r), curr_.at(x, y + r), static_cast<size_t>(kBlockSize) * bpp_);
        }
    }
    last_data_ = d;
    return enc_.compress(d);
}

Surface StreamEncoder::expected() const
{
    Surface s(width_, height_, bpp_);
    // Copies only the visible size, so the padding of version 2 surfaces stays out of the
    // comparison.
    for (uint32_t y = 0; y < height_; y++) {
        memcpy(s.at(0, y), prev_.at(0, y), s.stride());
    }
    return s;
}

} // namespace tavro::testenc
