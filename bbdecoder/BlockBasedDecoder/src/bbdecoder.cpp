/*
 * Holds what the decoder versions share: block geometry, buffers, the steps of decoding a picture
 * and the copy to the caller. run_begin_decode drives it through dec_one_pic to decode_picture,
 * which unpacks the data into data_buf_ and hands it to the version's method for a head or a
 * follow picture. Head pictures are written to prev_img_ directly, while follow pictures work in
 * curr_img_ and have their changed blocks copied over afterwards. prev_img_ is thus the output
 * image, and img_lock_ covers the writes to it and the reads in copy_out. A version must set up
 * geometry, block map, buffers and images before it sets ready_.
 */
#include "bbdecoder.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bbdec-bytes.h"
#include "bbdec-log.h"
#include "bbdec-qoi.h"
#include "entropydecoder.h"
#include "tools.h"

namespace bbdec {

void BBDecoder::FreeDeleter::operator()(uint8_t *p) const
{
    // The buffers come from malloc in alloc_buffers, so they must go back through free and not
    // delete.
    free(p);
}

BBDecoder::~BBDecoder() = default;

// Uses the monotonic clock, so a change of the wall time during a picture cannot distort or
// reverse a measured duration.
int64_t BBDecoder::monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool BBDecoder::init_geometry(uint32_t width, uint32_t height, int pixel_size, bool align_images)
{
    if (width < kMinSurfaceSide || height < kMinSurfaceSide) {
        BBDEC_LOG_ERROR("BBDEC surface surf_width[%u] surf_height[%u] below the minimum of %u pixels", width, height,
                        kMinSurfaceSide);
        return false;
    }
    // Rounds each side up to whole blocks: 1366 becomes (1366 + 31) / 32 = 43 blocks, or 1376
    // pixels. The sum is formed in 64 bits so that adding to a large side does not wrap.
    uint64_t aw = (static_cast<uint64_t>(width) + BBDEC_BLK_SIZE - 1) / BBDEC_BLK_SIZE * BBDEC_BLK_SIZE;
    uint64_t ah = (static_cast<uint64_t>(height) + BBDEC_BLK_SIZE - 1) / BBDEC_BLK_SIZE * BBDEC_BLK_SIZE;
    /* copy-out sizes are signed 32-bit byte counts */
    if (aw * ah * static_cast<uint64_t>(pixel_size) > static_cast<uint64_t>(INT32_MAX)) {
        BBDEC_LOG_ERROR("BBDEC surface surf_width[%u] surf_height[%u] too large", width, height);
        return false;
    }
    width_ = width;
    height_ = height;
    pixel_size_ = pixel_size;
    // Without align_images the images keep the bare surface size, but the block grid below still
    // counts the partly filled blocks at the right and bottom edges.
    align_width_ = align_images ? static_cast<uint32_t>(aw) : width;
    align_height_ = align_images ? static_cast<uint32_t>(ah) : height;
    blks_per_row_ = static_cast<uint32_t>(aw / BBDEC_BLK_SIZE);
    blk_rows_ = static_cast<uint32_t>(ah / BBDEC_BLK_SIZE);
    blk_count_ = blks_per_row_ * blk_rows_;
    flagged_.reserve(blk_count_);
    changed_.reserve(blk_count_);
    return true;
}

// Maps each block index to the pixel position of its top left corner. A last row or column that
// would stick out of the surface is moved inwards and overlaps its neighbour: at height 1080 the
// last of 34 rows starts at 1048 instead of 1056. Code that needs cells without overlap uses
// aligned_pos instead.
void BBDecoder::dec_init_blk_map()
{
    blk_map_.resize(blk_count_);
    for (uint32_t r = 0; r < blk_rows_; r++) {
        int32_t y = static_cast<int32_t>(r * BBDEC_BLK_SIZE);
        if (r == blk_rows_ - 1 && height_ % BBDEC_BLK_SIZE != 0) {
            y = static_cast<int32_t>(height_) - BBDEC_BLK_SIZE;
        }
        for (uint32_t c = 0; c < blks_per_row_; c++) {
            int32_t x = static_cast<int32_t>(c * BBDEC_BLK_SIZE);
            if (c == blks_per_row_ - 1 && width_ % BBDEC_BLK_SIZE != 0) {
                x = static_cast<int32_t>(width_) - BBDEC_BLK_SIZE;
            }
            blk_map_[r * blks_per_row_ + c] = BlkPos{x, y};
        }
    }
}

// Either both buffers exist afterwards or neither does, and the recorded sizes change on success
// alone. Buffers from an earlier call are freed by the resets.
bool BBDecoder::alloc_buffers(size_t data_size, size_t pixel_size)
{
    data_buf_.reset(static_cast<uint8_t *>(malloc(data_size)));
    pix_buf_.reset(static_cast<uint8_t *>(malloc(pixel_size)));
    if (!data_buf_ || !pix_buf_) {
        data_buf_.reset();
        pix_buf_.reset();
        return false;
    }
    data_buf_size_ = data_size;
    pix_buf_size_ = pixel_size;
    return true;
}

bool BBDecoder::create_images()
{
    ImageDesc desc;
    desc.width = align_width_;
    desc.height = align_height_;
    desc.bpp = static_cast<uint32_t>(pixel_size_);
    // The size is given in pixels here, not in bytes.
    desc.size = align_width_ * align_height_;
    desc.top_down = 1;
    prev_img_ = std::make_unique<Image>(desc);
    curr_img_ = std::make_unique<Image>(desc);
    return prev_img_->pixels() != nullptr && curr_img_->pixels() != nullptr;
}

// Limits the entropy output to 1.4 times the surface bytes, and to the real buffer if that is
// smaller. The version-2 buffer is sized by whole blocks, so 1920x1080 at 4 bytes offers about
// 11.61 of its 11.70 million bytes.
size_t BBDecoder::entropy_room() const
{
    double room = static_cast<double>(width_) * height_ * pixel_size_ * 1.4;
    size_t offered = static_cast<size_t>(room);
    return offered < data_buf_size_ ? offered : data_buf_size_;
}

// Returns the first word of the decoded data, which is zero for a head picture and the picture
// number otherwise. Zero also comes back when the decoder is not ready or the data holds no word,
// so it does not tell success from failure.
uint32_t BBDecoder::decode_picture(EntropyDecoder &entropy, const uint8_t *data, uint32_t size, bool payload_dumps)
{
    int64_t start_us = monotonic_us();
    pic_start_us_ = start_us;
    enc_size_ = size;
    // Runs ahead of the ready_ test and of any decoding, so a picture that fails cannot leave the
    // changed blocks of the previous one to be copied again.
    reset_pic_state();
    if (!ready_) {
        return 0;
    }
    size_t capacity = entropy_room();
    size_t len = 0;
    // Null or empty input leaves the length at 0, and the read of the first word below then
    // reports it.
    if (data != nullptr && size != 0) {
        len = entropy.decode(data, size, data_buf_.get(), &capacity);
    }
    data_len_ = len;

    ByteReader reader(data_buf_.get(), len);
    uint32_t first = 0;
    if (!reader.u32(first)) {
        BBDEC_LOG_STATUS("BBDEC Decode Error!! DataLen[%d] holds no picture", static_cast<int>(len));
        return 0;
    }
    if (payload_dumps) {
        uint32_t pic_id = first;
        // In a head picture the zero word is a marker and the picture number comes second.
        if (first == 0 && !reader.u32(pic_id)) {
            pic_id = 0;
        }
        dump_picture_payload(width_, height_, pic_id, data, size, data_buf_.get(), len);
    }
    if (first == 0) {
        dec_first_pic(start_us);
    } else {
        dec_follow_pic(first);
    }
    return first;
}

// Checks and splits a head picture: three words, the QOI data, one bit per block, two slot bytes
// per set bit if with_slots, and a black flag byte if with_black. Each length is tested before the
// reader moves on. The pointers left in head lead into data_buf_, so they hold until the next
// picture is unpacked.
bool BBDecoder::read_head_layout(bool with_slots, bool with_black, HeadLayout &head)
{
    const int len = static_cast<int>(data_len_);
    ByteReader reader(data_buf_.get(), data_len_);
    uint32_t marker = 0;
    if (!reader.u32(marker) || !reader.u32(head.img_id) || !reader.u32(head.qoi_size)) {
        BBDEC_LOG_STATUS("BBDEC Decode first Error!! head size[%d] > DataLen[%d]", 12, len);
        return false;
    }
    if (head.qoi_size > reader.remaining()) {
        BBDEC_LOG_STATUS("BBDEC Decode first qoi  Error!! qoi_size[%d] > DataLen[%d]", static_cast<int>(head.qoi_size),
                         len);
        return false;
    }
    head.qoi = reader.cursor();
    reader.skip(head.qoi_size);

    // Rounded up to whole bytes: 2040 blocks take 255 bytes and 2041 would take 256.
    const size_t map_len = (blk_count_ + 7) / 8;
    if (!reader.has(map_len)) {
        BBDEC_LOG_STATUS("BBDEC Decode first blkmap Error!! blkmap_size[%d] + DataBuf_ptr[%d] > DataLen[%d]",
                         static_cast<int>(map_len), static_cast<int>(reader.offset()), len);
        return false;
    }
    const uint8_t *map = reader.cursor();
    reader.skip(map_len);
    flagged_.clear();
    for (uint32_t i = 0; i < blk_count_; i++) {
        // Bits are numbered from the lowest of each byte, so block 10 is the bit with mask 4 in
        // byte 1. The indexes enter flagged_ in rising order, which is what pairs them with the
        // slot numbers that follow.
        if (map[i >> 3] & (1u << (i & 7))) {
            flagged_.push_back(i);
        }
    }

    if (with_slots) {
        const size_t slots_len = flagged_.size() * 2;
        if (!reader.has(slots_len)) {
            BBDEC_LOG_STATUS("BBDEC Decode first slot Error!! slot_size[%d] + DataBuf_ptr[%d] > DataLen[%d]",
                             static_cast<int>(slots_len), static_cast<int>(reader.offset()), len);
            return false;
        }
        head.slots = reader.cursor();
        reader.skip(slots_len);
    }
    if (with_black && !reader.u8(head.black)) {
        BBDEC_LOG_STATUS("BBDEC Decode first black flag Error!! DataBuf_ptr[%d] >= DataLen[%d]",
                         static_cast<int>(reader.offset()), len);
        return false;
    }
    return true;
}

// Decodes the QOI image into prev_img_, after a size query has shown that it matches the surface
// exactly. If image rows are as long as surface rows it is decoded in place. Otherwise, as with a
// 1366 pixel surface in a 1376 pixel image, it goes through pix_buf_ and is copied row by row.
bool BBDecoder::decode_head_qoi(const HeadLayout &head)
{
    QoiDesc desc;
    size_t out_size = 0;
    const size_t row = static_cast<size_t>(width_) * pixel_size_;
    const size_t want = row * height_;
    /* size query: the image must be the surface, pixel for pixel */
    bbdec_qoi_decode(head.qoi, head.qoi_size, &desc, qoi_kind_for_bpp(pixel_size_), nullptr, &out_size);
    const bool fits = out_size == want && desc.width == width_ && desc.height == height_;
    const bool direct = fits && prev_img_->stride() == row;
    // Taken after the size query, which touches no image, and held for the rest because copy_out
    // reads prev_img_ under the same lock.
    std::lock_guard<std::mutex> guard(img_lock_);
    uint8_t *target = direct ? prev_img_->pixels() : pix_buf_.get();
    const size_t room = direct ? prev_img_->byte_size() : pix_buf_size_;
    if (!fits || dec_qoi(head.qoi, head.qoi_size, target, room, &out_size) == nullptr) {
        BBDEC_LOG_STATUS("BBDEC Decode first qoi  Error!! qoi image[%ux%u] size[%d] != surface[%ux%u] size[%d]",
                         desc.width, desc.height, static_cast<int>(out_size), width_, height_,
                         static_cast<int>(want));
        return false;
    }
    if (!direct) {
        for (uint32_t y = 0; y < height_; y++) {
            memcpy(prev_img_->at(0, y), pix_buf_.get() + y * row, row);
        }
    }
    // Makes the next copy_out that is not for the screen deliver the whole surface, whatever
    // rectangle it is asked for.
    full_frame_ = true;
    return true;
}

// Stands in for a version that does not take this argument list. It fails and leaves ready_ alone,
// so the decoder refuses pictures.
bool BBDecoder::init(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t)
{
    BBDEC_LOG_ERROR("%s init failed, error initial func!", version_.name);
    return false;
}

bool BBDecoder::init(int, uint32_t, uint32_t, uint32_t, uint32_t)
{
    BBDEC_LOG_ERROR("%s init failed, error initial func!", version_.name);
    return false;
}

void BBDecoder::refuse_call(const char *func)
{
    if (version_.refusal_is_error) {
        // The message goes through "%s", so a percent sign in it is printed and not taken as a
        // format.
        bbdec_log(BBDEC_TAG_ERROR, BBDEC_LEVEL_ERROR, BBDEC_STRLOC, func, "%s", version_.refusal);
    } else {
        bbdec_log(BBDEC_TAG_STATUS, BBDEC_LEVEL_STATUS, BBDEC_STRLOC, func, "%s", version_.refusal);
    }
}

void BBDecoder::reset_pic_state()
{
    // The bit reader must let go of its window, as the bytes it points to are about to be
    // overwritten. full_frame_ is left alone on purpose of its rule: it lasts until a copy_out has
    // delivered the frame.
    bs_.set_window(nullptr, 0);
    flagged_.clear();
    changed_.clear();
    data_len_ = 0;
}

uint32_t BBDecoder::dec_one_pic(const uint8_t *data, uint32_t size)
{
    // The entropy decoder exists once init has got that far, so an uninitialised object returns 0
    // here.
    if (!entropy_) {
        return 0;
    }
    return decode_picture(*entropy_, data, size, version_.payload_dumps);
}

bool BBDecoder::dec_blk_header_info_holder(BlkHeaderInfo *bhi, uint32_t)
{
    return read_block_header(bhi, version_.header);
}

// Asks for the decoded size first and returns null, with nothing written, if it is zero or exceeds
// room. The destination therefore needs no margin beyond what room states.
uint8_t *BBDecoder::dec_qoi(const uint8_t *data, size_t size, uint8_t *destination, size_t room, size_t *out_size)
{
    const int kind = qoi_kind_for_bpp(pixel_size_);
    QoiDesc desc;
    size_t need = 0;
    bbdec_qoi_decode(data, size, &desc, kind, nullptr, &need);
    if (need == 0 || need > room) {
        return nullptr;
    }
    return bbdec_qoi_decode(data, size, &desc, kind, destination, out_size);
}

// Gives the block's cell on the plain grid, without the inward shift of blk_map_, so no two cells
// overlap. With 60 blocks a row, block 125 lies at column 5 and row 2, which is (160, 64).
BlkPos BBDecoder::aligned_pos(uint32_t blk) const
{
    return BlkPos{static_cast<int32_t>(blk % blks_per_row_ * BBDEC_BLK_SIZE),
                  static_cast<int32_t>(blk / blks_per_row_ * BBDEC_BLK_SIZE)};
}

// Turns the list into one flag per block. A block listed twice is then copied once, and neighbours
// can be joined into runs by copy_changed_rows, which needs these flags to be up to date.
void BBDecoder::mark_changed_cells()
{
    changed_cells_.assign(blk_count_, 0);
    for (uint32_t blk : changed_) {
        changed_cells_[blk] = 1; /* headers of blocks outside the picture are refused */
    }
}

void BBDecoder::copy_changed_rows(uint32_t first, uint32_t end)
{
    /* the cells of the grid do not overlap: each run of changed neighbours
     * in a block row goes as one span per pixel row, the rows in memory
     * order (the same bytes as 32 short rows a block, without a page a row) */
    const size_t cell = static_cast<size_t>(BBDEC_BLK_SIZE) * pixel_size_;
    // The range is half open and cut at the last block row, so an end beyond the picture is
    // harmless. Calls for separate ranges write separate rows of prev_img_.
    for (uint32_t r = first; r < end && r < blk_rows_; r++) {
        const uint8_t *cells = changed_cells_.data() + static_cast<size_t>(r) * blks_per_row_;
        for (uint32_t y = r * BBDEC_BLK_SIZE; y < (r + 1) * BBDEC_BLK_SIZE; y++) {
            for (uint32_t c = 0; c < blks_per_row_;) {
                if (cells[c] == 0) {
                    c++;
                    continue;
                }
                // For the flags 0 1 1 0 1 this finds the run from 1 to 3 and copies two cells at
                // once, then the single cell at 4.
                uint32_t e = c + 1;
                while (e < blks_per_row_ && cells[e] != 0) {
                    e++;
                }
                const uint32_t x = c * BBDEC_BLK_SIZE;
                memcpy(prev_img_->at(x, y), curr_img_->at(x, y), (e - c) * cell);
                c = e;
            }
        }
    }
}

void BBDecoder::copy_changed_blocks(bool aligned_cells)
{
    // Whole cells need images rounded up to full blocks, because the last cells reach past the
    // surface.
    if (aligned_cells) {
        mark_changed_cells();
        copy_changed_rows(0, blk_rows_);
        return;
    }
    const size_t row = static_cast<size_t>(BBDEC_BLK_SIZE) * pixel_size_;
    // Here the positions of blk_map_ keep each block inside the surface. Edge blocks may overlap
    // their neighbours, but the shared pixels come from the same source, so the order of the
    // blocks does not matter.
    for (uint32_t blk : changed_) {
        const BlkPos pos = aligned_cells ? aligned_pos(blk) : blk_map_[blk];
        for (int y = 0; y < BBDEC_BLK_SIZE; y++) {
            memcpy(prev_img_->at(pos.x, pos.y + y), curr_img_->at(pos.x, pos.y + y), row);
        }
    }
}

void BBDecoder::release_images()
{
    std::lock_guard<std::mutex> guard(img_lock_);
    prev_img_.reset();
    curr_img_.reset();
    data_buf_.reset();
    pix_buf_.reset();
    // Cleared along with the buffers, so a later decode_picture stops before it would use them.
    ready_ = false;
}

// Copies a rectangle of prev_img_ to the caller's buffer, either packed row after row or, with
// to_screen, at its own place in a surface-sized buffer. rect is also an output: while a full
// frame is due, a packed copy replaces it with the whole surface. An empty rectangle copies
// nothing and succeeds.
bool BBDecoder::copy_out(uint8_t *destination, int32_t size, BBImgRect *rect, bool to_screen)
{
    if (!prev_img_ || prev_img_->pixels() == nullptr || rect == nullptr) {
        return false;
    }
    if (rect->right < rect->left || rect->bottom < rect->top) {
        return false;
    }
    if (static_cast<int64_t>(rect->right) > width_ || static_cast<int64_t>(rect->bottom) > height_) {
        return false;
    }
    if (rect->left < 0 || rect->top < 0) {
        return false;
    }
    if (destination == nullptr) {
        BBDEC_LOG_STATUS("outter buffer is null");
        return false;
    }

    std::lock_guard<std::mutex> guard(img_lock_);
    const bool whole = !to_screen && full_frame_;
    if (whole) {
        *rect = BBImgRect{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    }
    const BBImgRect r = *rect;
    const size_t bpp = static_cast<size_t>(pixel_size_);
    const size_t row_bytes = static_cast<size_t>(r.right - r.left) * bpp;
    const int64_t need = static_cast<int64_t>(row_bytes) * (r.bottom - r.top);
    // A size of -1 skips both checks, and the caller must then provide enough room itself.
    if (size != -1) {
        if (size < need) {
            BBDEC_LOG_STATUS("error , overflow. buffer size[%d] < data size[%d]", size, static_cast<int>(need));
            return false;
        }
        /* the screen copy writes at the rectangle's own place */
        const int64_t screen = static_cast<int64_t>(width_) * height_ * pixel_size_;
        if (to_screen && size < screen) {
            BBDEC_LOG_STATUS("error , overflow. buffer size[%d] < data size[%d]", size, static_cast<int>(screen));
            return false;
        }
    }

    const size_t src_stride = prev_img_->stride();
    const size_t dst_stride = to_screen ? static_cast<size_t>(width_) * bpp : row_bytes;
    const uint8_t *src = prev_img_->pixels() + r.top * src_stride + r.left * bpp;
    // With a surface 100 pixels wide at 4 bytes, a screen copy from left 10, top 2 starts at 2 *
    // 400 + 40 = byte 840. A packed copy starts at byte 0.
    uint8_t *dst = destination + (to_screen ? r.top * dst_stride + r.left * bpp : 0);
    for (int32_t y = r.top; y < r.bottom && row_bytes != 0; y++) {
        memcpy(dst, src, row_bytes);
        src += src_stride;
        dst += dst_stride;
    }
    if (whole) {
        // Reached after the copy is done, so a call refused for a short buffer leaves the full
        // frame due for the next one.
        full_frame_ = false;
    }
    return true;
}

// Decodes one picture, brings the output image up to date and returns its pixels, which stay owned
// by the decoder. The pointer is also returned when the picture could not be decoded, and then
// shows what the output image held.
uint8_t *BBDecoder::run_begin_decode(const uint8_t *data, uint32_t size)
{
    const int64_t start_us = monotonic_us();
    const uint32_t first = dec_one_pic(data, size);
    {
        // The lock covers the copy into the output image but not the decoding before it, so
        // copy_out is not held up while a follow picture is worked out in curr_img_.
        std::lock_guard<std::mutex> guard(img_lock_);
        sync_changed_blocks();
    }
    const int64_t elapsed_ms = (monotonic_us() - start_us) / 1000;
    // The time is cut to whole milliseconds, so a picture of 1000.9 ms does not count as slow yet.
    if (elapsed_ms > 1000) {
        if (stats_ != nullptr) {
            __atomic_fetch_add(&stats_->slow_pictures, 1u, __ATOMIC_RELAXED);
        }
        BBDEC_LOG_WARNING("time_for_one_pic is too long [%d]\n", static_cast<int>(elapsed_ms));
    }
    // Picture number 1 is left out of the count and the total time. The additions are atomic but
    // relaxed, as they are plain counters that order no other data.
    if (first != 1 && stats_ != nullptr) {
        __atomic_fetch_add(&stats_->counted_pictures, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&stats_->total_ms, elapsed_ms, __ATOMIC_RELAXED);
    }
    if (!prev_img_ || prev_img_->pixels() == nullptr) {
        return nullptr;
    }
    dump_picture_bmp(dc_id_, *prev_img_, last_pic_id_);
    return prev_img_->pixels();
}

} // namespace bbdec
