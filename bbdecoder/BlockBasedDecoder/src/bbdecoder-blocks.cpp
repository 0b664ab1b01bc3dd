/* Follow pictures, shared by both versions: block headers, and the rebuilding
 * of blocks and block parts from the cache, from the previous picture moved
 * by a motion vector, from new pixels and from fuzzy residuals. */
#include <string.h>

#include <algorithm>

#include "bbdec-bytes.h"
#include "bbdec-log.h"
#include "bbdecoder.h"
#include "tools.h"

namespace bbdec {

namespace {

// Where the pixels of a part come from: a cached block (dec_hash2Img), the previous picture
// (dec_mv2Img) or newly coded pixels (dec_new_data).
enum class PartSource { Cache, Mv, New };

/* Split blocks: the first field group (which carries the split count) and
 * the second; the second group's part is the other part and gets the rest of
 * the 32 rows or columns. */
struct SplitLayout {
    int etype;
    PartSource first_group;
    // True when the first field group describes the bottom or right part, so the second group
    // fills the top or left one.
    bool first_group_is_second_part;
    bool first_group_count_is_n; /* else 32 - n */
    PartSource second_group;
};

// With n = 12, etype 8 takes the first 12 rows or columns by motion vector and the other 20 from
// the cache; etype 4 takes the last 20 from the cache and the first 12 from new pixels.
constexpr SplitLayout kSplitLayouts[] = {
    {2, PartSource::Cache, false, false, PartSource::Cache},
    {3, PartSource::Cache, false, false, PartSource::New},
    {4, PartSource::Cache, true, false, PartSource::New},
    {7, PartSource::Mv, false, true, PartSource::Mv},
    {8, PartSource::Mv, false, true, PartSource::Cache},
    {9, PartSource::Cache, false, false, PartSource::Mv},
    {10, PartSource::Mv, false, true, PartSource::New},
    {11, PartSource::Mv, true, true, PartSource::New},
};

// Returns null for an etype that is not a split type; read_block_header then logs it and draws
// nothing.
const SplitLayout *split_layout(int etype)
{
    for (const SplitLayout &l : kSplitLayouts) {
        if (l.etype == etype) {
            return &l;
        }
    }
    return nullptr;
}

// Puts x in the low and y in the high 16 bits, the form dec_mv2Img unpacks. The casts through
// uint16_t keep the sign bits of a negative x out of y: (-3, 2) becomes 0x0002FFFD.
uint32_t pack_vector(int64_t vx, int64_t vy)
{
    return static_cast<uint32_t>(static_cast<uint16_t>(vx)) | static_cast<uint32_t>(static_cast<uint16_t>(vy)) << 16;
}

} // namespace

// Turns a position and a count into the part's offset and size inside the 32x32 block. It relies
// on the top and bottom constants being ordered before left and right. POS_RIGHT with count 12
// gives dx 20, dy 0, w 12, h 32; POS_TOP with count 32 is the whole block.
void BBDecoder::part_shape(int position, int count, int *dx, int *dy, int *w, int *h)
{
    *dx = position == POS_RIGHT ? BBDEC_BLK_SIZE - count : 0;
    *dy = position == POS_BOTTOM ? BBDEC_BLK_SIZE - count : 0;
    *w = position <= POS_BOTTOM ? BBDEC_BLK_SIZE : count;
    *h = position <= POS_BOTTOM ? count : BBDEC_BLK_SIZE;
}

// Final step for cached, moved, new and fuzzy pixels alike: writes one part into the current
// picture. source points at the part's first pixel, not the block's. Strides are in pixels;
// stride01 applies to top and bottom parts, stride23 to left and right ones.
void BBDecoder::dec_data2Img(const uint8_t *source, uint32_t blk, int position, int count, size_t stride01,
                             size_t stride23, size_t stride)
{
    if (position < 0 || position > POS_RIGHT) {
        BBDEC_LOG_ERROR("dec unrecognized type[%d] position\n", position);
        return;
    }
    // The block number must be checked before it indexes blk_map_ below.
    if (source == nullptr || count <= 0 || count > BBDEC_BLK_SIZE || blk >= blk_count_) {
        return;
    }
    settle_block(blk);
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    const size_t src_stride = (position <= POS_BOTTOM ? stride01 : stride23) * pixel_size_;
    const size_t dst_stride = stride * pixel_size_;
    const BlkPos pos = blk_map_[blk];
    uint8_t *dst = curr_img_->pixels() + (pos.y + dy) * dst_stride + static_cast<size_t>(pos.x + dx) * pixel_size_;
    const size_t row = static_cast<size_t>(w) * pixel_size_;
    for (int y = 0; y < h; y++) {
        memcpy(dst + y * dst_stride, source + y * src_stride, row);
    }
}

// Copies a part from the previous picture, displaced by the packed vector. The displaced part must
// lie wholly inside that picture; otherwise nothing is written.
void BBDecoder::dec_mv2Img(uint32_t vector, int position, int count, uint32_t blk, size_t stride)
{
    if (position < 0 || position > POS_RIGHT) {
        BBDEC_LOG_ERROR("[WRONG] bad mv type %d", position);
        return;
    }
    if (count <= 0 || count > BBDEC_BLK_SIZE || blk >= blk_count_) {
        return;
    }
    // The int16_t casts restore the sign that pack_vector stored as plain bits.
    const int vx = static_cast<int16_t>(vector & 0xFFFF);
    const int vy = static_cast<int16_t>(vector >> 16);
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    const BlkPos pos = blk_map_[blk];
    // The range test covers the part, not the whole block. For a block at x = 64 and vx = -70, a
    // right part of 12 columns starts at 64 + 20 - 70 = 14 and passes horizontally, while a top
    // part starts at -6 and is refused. 64-bit sums keep such negatives visible in the comparison.
    const int64_t sx = static_cast<int64_t>(pos.x) + dx + vx;
    const int64_t sy = static_cast<int64_t>(pos.y) + dy + vy;
    if (sx < 0 || sy < 0 || sx + w > prev_img_->desc().width || sy + h > prev_img_->desc().height) {
        BBDEC_LOG_WARNING("motion vector (%d, %d) of block %u leaves the picture", vx, vy, blk);
        return;
    }
    const uint8_t *src = prev_img_->at(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy));
    const size_t src_stride = prev_img_->desc().width;
    dec_data2Img(src, blk, position, count, src_stride, src_stride, stride);
}

// Takes the next part from the decoded strips: top and bottom parts from updown_, left and right
// ones from leftright_. Each strip has its own cursor and no index, so parts must be requested in
// the order in which they were coded.
void BBDecoder::dec_qoi2Img(int position, int count, uint32_t blk, size_t stride)
{
    if (position < 0 || position > POS_RIGHT) {
        BBDEC_LOG_ERROR("[WRONG] bad qoi type %d", position);
        return;
    }
    if (count <= 0 || count > BBDEC_BLK_SIZE) {
        return;
    }
    const bool rows = position <= POS_BOTTOM;
    const uint8_t *image = rows ? updown_ : leftright_;
    const size_t avail = rows ? updown_px_ : leftright_px_;
    size_t &cursor = rows ? updown_pos_ : leftright_pos_;
    // A part spans 32 pixels in its other dimension, so count 12 uses 384 pixels of the strip.
    const size_t need = static_cast<size_t>(count) * BBDEC_BLK_SIZE;
    if (image == nullptr || cursor > avail || avail - cursor < need) {
        BBDEC_LOG_WARNING("qoi part of block %u asks %d pixels, %d left", blk, static_cast<int>(need),
                          static_cast<int>(cursor <= avail ? avail - cursor : 0));
        // After a shortage the strip counts as used up, so later parts from it are refused too
        // instead of being drawn from shifted pixels.
        cursor = avail;
        return;
    }
    // Rows in the updown strip are 32 pixels wide, but in the leftright strip only count pixels
    // wide, hence the two different strides.
    dec_data2Img(image + cursor * pixel_size_, blk, position, count, BBDEC_BLK_SIZE, static_cast<size_t>(count),
                 stride);
    // Advances even if dec_data2Img refused the block, which keeps the following parts in step
    // with the strip.
    cursor += need;
}

// hash_type selects which part of the cached block is read, and position where it lands, so a
// cached bottom part can be drawn at the top.
void BBDecoder::copy_cached_part(const uint8_t *cached, int position, int hash_type, int count, uint32_t blk)
{
    if (cached == nullptr || count <= 0 || count > BBDEC_BLK_SIZE) {
        return;
    }
    size_t offset = 0; /* pixels into the cached block */
    switch (hash_type) {
    case 0:
    case 2:
        break;
    case 1:
        // The last count rows: count 12 starts 20 rows down, at pixel 640.
        offset = static_cast<size_t>(BBDEC_BLK_SIZE - count) * BBDEC_BLK_SIZE;
        break;
    case 3:
        // The last count columns: count 12 starts at pixel 20 of each row.
        offset = static_cast<size_t>(BBDEC_BLK_SIZE - count);
        break;
    default:
        BBDEC_LOG_ERROR("[WRONG] bad hash type %d", hash_type);
        break;
    }
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    // Guards combinations of hash_type and position whose shapes differ. Type 1 with count 12 ends
    // exactly at 640 + 11 * 32 + 32 = 1024 for a top part, but a left part would end at 640 + 31 *
    // 32 + 12 = 1644 and is refused.
    if (offset + static_cast<size_t>(h - 1) * BBDEC_BLK_SIZE + w > BBDEC_BLK_PIXELS) {
        BBDEC_LOG_WARNING("hash type %d of block %u reads outside the cached block", hash_type, blk);
        return;
    }
    dec_data2Img(cached + offset * pixel_size_, blk, position, count, BBDEC_BLK_SIZE, BBDEC_BLK_SIZE,
                 curr_img_->desc().width);
}

// Predicts a whole block from the previous picture moved by the global vector, then adds delta and
// a residual to each byte. blk must already be below blk_count_, and residual must hold 32 * 32
// pixels in packed rows.
void BBDecoder::apply_fuzzy(uint32_t blk, int delta, const uint8_t *residual)
{
    const BlkPos pos = blk_map_[blk];
    const int64_t sx = static_cast<int64_t>(pos.x) + gmv_.x;
    const int64_t sy = static_cast<int64_t>(pos.y) + gmv_.y;
    if (sx < 0 || sy < 0 || sx + BBDEC_BLK_SIZE > prev_img_->desc().width ||
        sy + BBDEC_BLK_SIZE > prev_img_->desc().height) {
        BBDEC_LOG_WARNING("global vector (%d, %d) of fuzzy block %u leaves the picture", gmv_.x, gmv_.y, blk);
        return;
    }
    const size_t row = static_cast<size_t>(BBDEC_BLK_SIZE) * pixel_size_;
    // Sized for 4 bytes per pixel; smaller formats fill only the front, since rows are packed at
    // the actual pixel size.
    uint8_t scratch[BBDEC_BLK_PIXELS * 4];
    for (int y = 0; y < BBDEC_BLK_SIZE; y++) {
        const uint8_t *src = prev_img_->at(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy + y));
        const uint8_t *res = residual + y * row;
        uint8_t *out = scratch + y * row;
        for (size_t k = 0; k < row; k++) {
            // The sum is an int, so clamping happens before narrowing. The residual is unsigned
            // and only a negative delta can darken: 100 - 8 + 5 gives 97, and 3 - 8 + 2 is clamped
            // to 0.
            out[k] = static_cast<uint8_t>(std::clamp(src[k] + delta + res[k], 0, 255));
        }
    }
    dec_data2Img(scratch, blk, POS_TOP, BBDEC_BLK_SIZE, BBDEC_BLK_SIZE, BBDEC_BLK_SIZE, curr_img_->desc().width);
}

// Keeps the pointers without copying, so the strip memory must stay unchanged until the block
// headers have been walked. Sizes are rounded down to whole pixels and both cursors restart at 0.
void BBDecoder::set_strips(const uint8_t *updown, size_t updown_bytes, const uint8_t *leftright,
                           size_t leftright_bytes)
{
    updown_ = updown;
    updown_px_ = updown_bytes / pixel_size_;
    updown_pos_ = 0;
    leftright_ = leftright;
    leftright_px_ = leftright_bytes / pixel_size_;
    leftright_pos_ = 0;
}

// Returns 0 on failure whatever out holds, so a failed strip takes no room in the shared buffer.
size_t BBDecoder::decode_strip(const uint8_t *data, size_t size, uint8_t *dest, size_t room)
{
    size_t out = 0;
    if (dec_qoi(data, size, dest, room, &out) == nullptr) {
        return 0;
    }
    return out;
}

// Pushes the listed vectors into the history in stream order, where etype 6 headers can refer to
// them. If the list is cut short the result is false, but vectors already read stay in the
// history.
bool BBDecoder::read_motion_entries(ByteReader &reader, uint32_t pre_mv_size, uint32_t fuzzy)
{
    for (uint32_t i = 0; i < pre_mv_size; i++) {
        uint16_t x = 0, y = 0;
        if (!reader.u16(x) || !reader.u16(y)) {
            BBDEC_LOG_STATUS("BBDEC Decode follow Error!! pre_mv_size[%u] > DataLen[%d]", pre_mv_size,
                             static_cast<int>(data_len_));
            return false;
        }
        history_.push(MotionVector{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    }
    // fuzzy counts 4-byte units, and the first holds the global vector. With fuzzy = 3, 12 bytes
    // must be present: 4 are read and 8 skipped. With fuzzy = 0, gmv_ keeps its value.
    if (fuzzy != 0) {
        uint16_t gx = 0, gy = 0;
        if (!reader.has(static_cast<size_t>(fuzzy) * 4) || !reader.u16(gx) || !reader.u16(gy)) {
            BBDEC_LOG_STATUS("BBDEC Decode follow Error!! fuzzy[%u] > DataLen[%d]", fuzzy,
                             static_cast<int>(data_len_));
            return false;
        }
        gmv_ = MotionVector{static_cast<int16_t>(gx), static_cast<int16_t>(gy)};
        reader.skip(static_cast<size_t>(fuzzy) * 4 - 4);
    }
    return true;
}

// Decodes up to two strips back to back into pix_buf_ and returns the bytes used. Each starts with
// its encoded size, followed by a decoded size if with_decoded_size is set, then the data.
size_t BBDecoder::read_strips(ByteReader &reader, bool with_decoded_size)
{
    static const char *const kNames[2] = {"updown", "leftright"};
    const uint8_t *image[2] = {nullptr, nullptr};
    size_t bytes[2] = {0, 0};
    size_t used = 0;
    for (int i = 0; i < 2; i++) {
        uint32_t raw = 0;
        if (!reader.u32(raw)) {
            BBDEC_LOG_STATUS("BBDEC Decode qoi %s Error!! size field DataBuf_ptr[%d] > DataLen[%d]", kNames[i],
                             static_cast<int>(reader.offset()), static_cast<int>(data_len_));
            break;
        }
        const int32_t enc = static_cast<int32_t>(raw);
        // Zero or negative means the strip is absent: no further field follows for it and its
        // image stays null.
        if (enc <= 0) {
            continue;
        }
        uint32_t dec = 0;
        if (with_decoded_size && !reader.u32(dec)) {
            BBDEC_LOG_STATUS("BBDEC Decode qoi %s Error!! size field DataBuf_ptr[%d] > DataLen[%d]", kNames[i],
                             static_cast<int>(reader.offset()), static_cast<int>(data_len_));
            break;
        }
        if (!reader.has(static_cast<size_t>(enc))) {
            BBDEC_LOG_STATUS("BBDEC Decode qoi %s Error!! qoi_%s_enc_size[%d] + DataBuf_ptr[%d] > DataLen[%d]",
                             kNames[i], kNames[i], enc, static_cast<int>(reader.offset()),
                             static_cast<int>(data_len_));
            // Consumes the remainder so that the caller does not read strip bytes as later fields.
            // An updown strip decoded before this point is still used.
            reader.skip(reader.remaining());
            break;
        }
        // The declared size only decides whether a line is logged; decode_strip is given the room
        // actually left.
        if (with_decoded_size && i == 0 && dec > pix_buf_size_) {
            BBDEC_LOG_STATUS("BBDEC Decode follow Error!! qoi_updown_dec_size[%d] > dec_entroy_buffer_size[%d]",
                             static_cast<int>(dec), static_cast<int>(pix_buf_size_));
        } else if (with_decoded_size && i == 1 && static_cast<uint64_t>(dec) + used > pix_buf_size_) {
            BBDEC_LOG_STATUS("BBDEC Decode follow Error!! qoi_updown_dec_size[%d] + qoi_leftright_dec_size[%d] > "
                             "dec_entroy_buffer_size[%d]",
                             static_cast<int>(used), static_cast<int>(dec), static_cast<int>(pix_buf_size_));
        }
        image[i] = pix_buf_.get() + used;
        bytes[i] = decode_strip(reader.cursor(), static_cast<size_t>(enc), pix_buf_.get() + used,
                                pix_buf_size_ - used);
        used += bytes[i];
        // Moves by the encoded size even when decoding failed, so the next size field is found.
        reader.skip(static_cast<size_t>(enc));
    }
    // Runs after an early break as well, replacing the previous picture's strips with null ones
    // where nothing was decoded.
    set_strips(image[0], bytes[0], image[1], bytes[1]);
    return used;
}

// With last_black = 300, pictures 300 to 304 are due; picture 250 is due only with a fuzzy count.
// Testing pic_id >= last_black first keeps the unsigned subtraction from wrapping, and the marker
// is looked up only when the cheaper tests fail.
bool BBDecoder::info_line_due(uint32_t pic_id, uint32_t fuzzy, uint32_t last_black) const
{
    return pic_id % 200 == 0 || (fuzzy != 0 && pic_id % 50 == 0) || pic_id <= 14 ||
           (pic_id >= last_black && pic_id - last_black <= 4) || debug_marker_present("fre_flag");
}

uint32_t BBDecoder::walk_block_headers(const uint8_t *section, size_t length)
{
    bs_.set_window(section, length);
    uint32_t count = 0;
    BlkHeaderInfo bhi;
    while (!bs_.at_end()) {
        // read_block_header appends to changed_ for each valid index, repeated ones included, so
        // this bounds the list and the walk.
        if (changed_.size() >= blk_count_) {
            BBDEC_LOG_WARNING("BBDEC more block headers than blocks[%u], rest dropped", blk_count_);
            break;
        }
        if (!dec_blk_header_info_holder(&bhi, count)) {
            break;
        }
        count++;
    }
    return count;
}

// Reads one header and rebuilds its block at once. False ends the walk because the next header's
// position can't be relied on; true lets it continue, even after an unrecognised type. The layout
// supplies what varies: the width of the split count and whether cache slots are coded.
bool BBDecoder::read_block_header(BlkHeaderInfo *bhi, const HeaderLayout &layout)
{
    bs_.align();
    const int64_t index = bs_.decode_bits(16);
    // The masks keep the types within 0 to 7 and 0 to 31 whatever sign decode_bits returns.
    bhi->btype = static_cast<int>(bs_.decode_bits(3) & 7);
    bhi->etype = static_cast<int>(bs_.decode_bits(5) & 31);
    if (bs_.overrun()) {
        return false;
    }
    if (index < 0 || index >= static_cast<int64_t>(blk_count_)) {
        BBDEC_LOG_WARNING("BBDEC block header index[%lld] outside the picture blocks[%u]",
                          static_cast<long long>(index), blk_count_);
        return false;
    }
    const uint32_t blk = static_cast<uint32_t>(index);
    bhi->blk_index = blk;
    // Recorded before the body is read, so the block is listed as changed even if its type is
    // unrecognised or its data is cut short.
    changed_.push_back(blk);
    const size_t stride = curr_img_->desc().width;

    if (bhi->btype > 2) {
        BBDEC_LOG_ERROR("enc unrecognized Btype[%d] header\n", bhi->btype);
        return true;
    }
    // btype 0 rebuilds the whole block from one source, passed on as a top part of 32 rows.
    if (bhi->btype == 0) {
        switch (bhi->etype) {
        case 0: {
            const int ci = static_cast<int>(bs_.decode_bits(16));
            bs_.align();
            if (!bs_.overrun()) {
                dec_hash2Img(ci, POS_TOP, 0, BBDEC_BLK_SIZE, blk);
            }
            break;
        }
        case 1:
        case 12: {
            // Etypes 1 and 12 both draw new pixels, but only 1 also stores the block in the cache.
            // The slot is -1 when the header carries none.
            const int slot = bhi->etype == 1 && layout.slots ? static_cast<int>(bs_.decode_bits(16) & 0xFFFF) : -1;
            bs_.align();
            dec_new_data(POS_TOP, BBDEC_BLK_SIZE, blk);
            if (bhi->etype == 1 && !bs_.overrun()) {
                dec_cache_store(blk, slot);
            }
            break;
        }
        case 5: {
            const int64_t vx = bs_.decode_bits(14);
            const int64_t vy = bs_.decode_bits(14);
            bs_.align();
            if (!bs_.overrun()) {
                dec_mv2Img(pack_vector(vx, vy), POS_TOP, BBDEC_BLK_SIZE, blk, stride);
                // Pushed even if dec_mv2Img refused the vector, so history indices in later
                // headers do not shift.
                history_.push(MotionVector{static_cast<int16_t>(vx), static_cast<int16_t>(vy)});
            }
            break;
        }
        case 6: {
            const int k = static_cast<int>(bs_.decode_bits(5));
            bs_.align();
            MotionVector v;
            if (bs_.overrun()) {
                break;
            }
            if (!history_.get(k, &v)) {
                BBDEC_LOG_WARNING("history index %d of block %u names no vector", k, blk);
                break;
            }
            dec_mv2Img(pack_vector(v.x, v.y), POS_TOP, BBDEC_BLK_SIZE, blk, stride);
            // Reuse reorders the history, so what an index means depends on handling headers
            // strictly in stream order.
            history_.move_to_front(v);
            break;
        }
        case 13:
            return dec_fuzzy_block(blk);
        // These types carry no fields of their own. They use gmv_, which read_motion_entries must
        // have set before, and leave the history alone.
        case 14:
        case 15:
            dec_mv2Img(pack_vector(gmv_.x, gmv_.y), POS_TOP, BBDEC_BLK_SIZE, blk, stride);
            break;
        default:
            BBDEC_LOG_ERROR("enc unrecognized Etype[%d] header", bhi->etype);
            break;
        }
        return !bs_.overrun();
    }

    const SplitLayout *l = split_layout(bhi->etype);
    if (l == nullptr) {
        BBDEC_LOG_ERROR("enc unrecognized Etype[%d] header", bhi->etype);
        return true;
    }
    // btype 1 splits into left and right, 2 into top and bottom. The + 1 needs each pair of
    // position constants to be adjacent.
    const int first_pos = bhi->btype == 1 ? POS_LEFT : POS_TOP;
    const int second_pos = first_pos + 1;

    /* first field group: the split count and the part it describes */
    int64_t a = 0, b = 0;
    int hash = 0;
    int n = 0;
    if (l->first_group == PartSource::Cache) {
        a = bs_.decode_bits(16);
        n = static_cast<int>(bs_.decode_bits(layout.split_bits));
        hash = static_cast<int>(bs_.decode_bits(4) & 15);
    } else {
        a = bs_.decode_bits(14);
        b = bs_.decode_bits(14);
        n = static_cast<int>(bs_.decode_bits(layout.split_bits));
    }
    // A bad count does not return here: the second group's fields are still read so that the next
    // header can be reached, and only the drawing is skipped.
    const bool n_ok = n >= 0 && n <= BBDEC_BLK_SIZE;
    if (!n_ok) {
        BBDEC_LOG_WARNING("split count %d of block %u", n, blk);
    }
    // For etype 3, btype 2 and n = 10, the cached part is the top 22 rows and the new pixels fill
    // the bottom 10.
    const int g1_count = l->first_group_count_is_n ? n : BBDEC_BLK_SIZE - n;
    const int g1_pos = l->first_group_is_second_part ? second_pos : first_pos;
    const int g2_pos = l->first_group_is_second_part ? first_pos : second_pos;
    const bool ok1 = n_ok && !bs_.overrun();
    // A count of 0 means the other part covers the whole block.
    if (ok1 && g1_count > 0) {
        if (l->first_group == PartSource::Cache) {
            dec_hash2Img(static_cast<int>(a), g1_pos, hash, g1_count, blk);
        } else {
            dec_mv2Img(pack_vector(a, b), g1_pos, g1_count, blk, stride);
        }
    }

    /* second field group */
    const int g2_count = BBDEC_BLK_SIZE - g1_count;
    switch (l->second_group) {
    case PartSource::Cache: {
        const int ci = static_cast<int>(bs_.decode_bits(16));
        const int t = static_cast<int>(bs_.decode_bits(4) & 15);
        bs_.align();
        if (n_ok && g2_count > 0 && !bs_.overrun()) {
            dec_hash2Img(ci, g2_pos, t, g2_count, blk);
        }
        break;
    }
    case PartSource::Mv: {
        const int64_t vx = bs_.decode_bits(14);
        // Only etype 7 has padding between x and y; without this step y would be read from the
        // wrong bits.
        if (bhi->etype == 7) {
            bs_.align();
        }
        const int64_t vy = bs_.decode_bits(14);
        bs_.align();
        if (n_ok && g2_count > 0 && !bs_.overrun()) {
            // Unlike etype 5, vectors of split parts are not added to the history.
            dec_mv2Img(pack_vector(vx, vy), g2_pos, g2_count, blk, stride);
        }
        break;
    }
    case PartSource::New: {
        const int slot = layout.slots ? static_cast<int>(bs_.decode_bits(16) & 0xFFFF) : -1;
        bs_.align();
        if (!n_ok) {
            /* the new data's size is unknown: the rest of the section is lost */
            return false;
        }
        dec_new_data(g2_pos, g2_count, blk);
        if (!bs_.overrun()) {
            // Stored only now, when both parts have been handled, because the call names the whole
            // block rather than the new part.
            dec_cache_store(blk, slot);
        }
        break;
    }
    }
    return !bs_.overrun();
}

} // namespace bbdec
