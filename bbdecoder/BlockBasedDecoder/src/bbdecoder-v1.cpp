/*
 * Decodes a stream of pictures into BGRA-sized (4 bytes per pixel) images made of 32 x 32 blocks.
 * init sets up geometry, block cache, buffers, images and the decoders, and has to succeed before
 * a picture comes. A head picture fills prev_img_ and seeds the cache from it; a following picture
 * is split into motion entries, a block section and lossless data. The per-block methods share the
 * bit stream bs_, so each must consume exactly its own fields, and they draw from a QOI part, an
 * inline JPEG or the LRU cache.
 */
#include "bbdecoder-v1.h"

#include <string.h>

#include "bbdec-bytes.h"
#include "bbdec-lru-list.h"
#include "bbdec-log.h"
#include "bbdec-qoi.h"
#include "zlibdecoder.h"
#include "zstddecoder.h"

namespace bbdec {

namespace {
constexpr int kPixelSize = 4;
// 32 x 32 pixels of 4 bytes make 4096 bytes.
constexpr size_t kBlockBytes = BBDEC_BLK_PIXELS * kPixelSize;
} // namespace

BBDecoder_v1::BBDecoder_v1()
    : BBDecoder(Version{"BBDecoder_v1", HeaderLayout{6, false}, true, "BBDecoder_v1 func unsupport, error!", true})
{
}

BBDecoder_v1::~BBDecoder_v1()
{
    // Members would otherwise go only after this body, so the explicit resets make the log line
    // below true when it is printed.
    release_images();
    entropy_.reset();
    cache_.reset();
    jdec_.reset();
    BBDEC_LOG_STATUS("destroy bbdecoder resources finished!");
}

// The steps depend on each other: init_geometry comes before the uses of blk_count_, and ready_ is
// set last, so a failed step returns without setting it.
bool BBDecoder_v1::init(int dc_id, uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len)
{
    dc_id_ = dc_id;
    enc_version_ = enc_version;
    nego_version_ = negotiate_version(enc_version);
    d_format_ = BBDEC_IMG_RGB32;
    e_format_ = BBDEC_IMG_RGB32;
    BBDEC_LOG_STATUS("BBDEC [dec_version]:%u [enc_version]:%u [negotiate_version]:%u surf_width[%u] "
                     "surf_height[%u] display_channel_id[%d]",
                     BBDEC_VERSION, enc_version_, nego_version_, width, height, dc_id_);
    BBDEC_LOG_STATUS("current platform is linux");
    if (!init_geometry(width, height, kPixelSize, false)) {
        return false;
    }

    cache_ = std::make_unique<LruList>(cache_len, kPixelSize, enc_version_);
    // The cache starts with one all-0xFF block, so it already holds an entry before the first
    // picture is decoded.
    std::vector<uint8_t> white(kBlockBytes, 0xFF);
    cache_->insert(white.data());

    scratch_.assign(kBlockBytes, 0);
    residual_.assign(kBlockBytes, 0);

    if (!malloc_decoder_mem(blk_count_)) {
        BBDEC_LOG_ERROR("malloc bbdecoder memory error!");
        return false;
    }
    dec_init_blk_map();

    bool images = create_images();
    BBDEC_LOG_STATUS("create prev_img[%p] curr_img[%p]", static_cast<void *>(prev_img_->pixels()),
                     static_cast<void *>(curr_img_->pixels()));
    if (!images) {
        return false;
    }
    // The same threshold decides in dec_follow_pic whether the header has a fuzzy word, so the two
    // tests must stay in step.
    if (nego_version_ >= BBDEC_NEGO_ZSTD) {
        entropy_ = std::make_unique<ZstdDecoder>();
    } else {
        entropy_ = std::make_unique<ZlibDecoder>();
    }
    jdec_ = std::make_unique<JpegDecoder_v1>();
    ready_ = true;
    BBDEC_LOG_STATUS("init bbdecoder_v1 finish!");
    return true;
}

bool BBDecoder_v1::malloc_decoder_mem(uint32_t blk_count)
{
    // Both buffers get the raw size of all blocks: 2040 blocks take 2040 * 4096 = 8355840 bytes.
    // The cast keeps the product from wrapping in 32 bits.
    const size_t bytes = static_cast<size_t>(blk_count) * kBlockBytes;
    return alloc_buffers(bytes, bytes);
}

void BBDecoder_v1::dec_first_pic(int64_t start_us)
{
    HeadLayout head;
    // On failure neither the cache nor last_pic_id_ has been touched here.
    if (!read_head_layout(false, false, head) || !decode_head_qoi(head)) {
        return;
    }
    // Blocks enter the cache in flagged_ order, with room made before each insert once the list is
    // full.
    for (uint32_t blk : flagged_) {
        if (cache_->used_count() == cache_->capacity()) {
            cache_->remove_lru();
        }
        const BlkPos pos = blk_map_[blk];
        cache_->insert_from_image(prev_img_->at(pos.x, pos.y), width_);
    }
    // A head picture leaves 0 here, whereas dec_follow_pic stores its picture id.
    last_first_word_ = 0;
    last_pic_id_ = head.img_id;
    const long long dec_time = monotonic_us() - start_us;
    if (head.img_id == 0) {
        BBDEC_LOG_STATUS("Head image, img_id[%d] diff_block_nums[%d] qoi_size[%d] dec_time[%lld]us",
                         static_cast<int>(head.img_id), static_cast<int>(flagged_.size()),
                         static_cast<int>(head.qoi_size), dec_time);
    } else {
        BBDEC_LOG_STATUS("Head image after stream, img_id[%d] diff_block_nums[%d] qoi_size[%d] dec_time[%lld]us",
                         static_cast<int>(head.img_id), static_cast<int>(flagged_.size()),
                         static_cast<int>(head.qoi_size), dec_time);
    }
}

void BBDecoder_v1::dec_follow_pic(uint32_t pic_id)
{
    ByteReader reader(data_buf_.get(), data_len_);
    uint32_t first = 0, pre_mv_size = 0, fuzzy = 0, loss_size = 0;
    // The header is three 32-bit words (12 bytes), or four (16 bytes) when the negotiated version
    // adds the fuzzy word before loss_size.
    const bool with_fuzzy = nego_version_ >= BBDEC_NEGO_ZSTD;
    reader.u32(first);
    if (!reader.u32(pre_mv_size) || (with_fuzzy && !reader.u32(fuzzy)) || !reader.u32(loss_size)) {
        BBDEC_LOG_STATUS("BBDEC Decode follow Error!! head size > DataLen[%d]", static_cast<int>(data_len_));
        return;
    }
    if (!read_motion_entries(reader, pre_mv_size, fuzzy)) {
        return;
    }
    // Taken after the motion entries and before the skip, so it points at the start of the block
    // section.
    const uint8_t *section = reader.cursor();
    size_t section_len = loss_size;
    if (!reader.has(section_len)) {
        BBDEC_LOG_STATUS("BBDEC Decode follow Error!! loss_size[%u] + DataBuf_ptr[%d] > DataLen[%d]", loss_size,
                         static_cast<int>(reader.offset()), static_cast<int>(data_len_));
        // A section announced too long is cut to what is there and decoding goes on: loss_size 500
        // with 300 bytes left gives a section of 300 and a lossless size of 0.
        section_len = reader.remaining();
    }
    reader.skip(section_len);
    const size_t lossless_size = reader.remaining();
    read_strips(reader, false);

    const uint32_t headers = walk_block_headers(section, section_len);
    last_first_word_ = pic_id;
    last_pic_id_ = pic_id;
    if (info_line_due(pic_id, fuzzy, 0)) {
        BBDEC_LOG_STATUS("BBDEC info DC_ID[%d] img_id[%d] surf_width[%d] surf_height[%d] enc_size[%d] dec_size[%d] "
                         "pre_mv_size[%d] loss_size[%d] lossless_size[%d] diff_blk_size[%d] fuzzy[%d] JType[%d] "
                         "JQual[%d] dec_time[%lld]",
                         dc_id_, static_cast<int>(pic_id), static_cast<int>(width_), static_cast<int>(height_),
                         static_cast<int>(enc_size_), static_cast<int>(data_len_), static_cast<int>(pre_mv_size),
                         static_cast<int>(loss_size), static_cast<int>(lossless_size), static_cast<int>(headers),
                         static_cast<int>(fuzzy), jdec_->yuv_type(), jdec_->quality(),
                         static_cast<long long>(monotonic_us() - pic_start_us_));
    }
}

void BBDecoder_v1::dec_new_data(int position, int count, uint32_t blk)
{
    // Zero means a JPEG inside the bit stream, preceded by its 16-bit length; other values take
    // the part from the QOI data.
    const int flag = static_cast<int>(bs_.decode_bits(8) & 0xFF);
    if (flag != 0) {
        dec_qoi2Img(position, count, blk, width_);
        return;
    }
    const size_t size = static_cast<size_t>(bs_.decode_bits(16) & 0xFFFF);
    const uint8_t *jpeg = bs_.cursor();
    // The JPEG is skipped before it is decoded, so bs_ already stands behind it if decoding fails
    // below.
    if (bs_.overrun() || !bs_.skip(size)) {
        return;
    }
    int dx, dy, w, h, jw = 0, jh = 0;
    part_shape(position, count, &dx, &dy, &w, &h);
    if (!jdec_->begin_decode(jpeg, size, &jw, &jh)) {
        return;
    }
    // The stride and row count given to decode come from the part, not from the JPEG, so both
    // sizes must match.
    if (jw != w || jh != h) {
        BBDEC_LOG_WARNING("jpeg of block %u is %dx%d, its part %dx%d", blk, jw, jh, w, h);
        return;
    }
    // Rows are packed at the part's own width: a part 10 pixels wide uses 40 bytes per row.
    if (jdec_->decode(scratch_.data(), static_cast<size_t>(w) * kPixelSize, static_cast<uint32_t>(h))) {
        dec_data2Img(scratch_.data(), blk, position, count, BBDEC_BLK_SIZE, static_cast<size_t>(count), width_);
    }
}

// The slot argument is ignored, since the LRU list chooses what to drop. The pixels come from
// curr_img_, so the block must be completely drawn before this call.
void BBDecoder_v1::dec_cache_store(uint32_t blk, int)
{
    if (cache_->used_count() == cache_->capacity()) {
        cache_->remove_lru();
    }
    const BlkPos pos = blk_map_[blk];
    cache_->insert_from_image(curr_img_->at(pos.x, pos.y), width_);
}

// Returns false only when the bit stream runs out. An unusable JPEG returns true, because its
// bytes are already skipped, and the block gets no fuzzy update.
bool BBDecoder_v1::dec_fuzzy_block(uint32_t blk)
{
    const int delta = static_cast<int>(bs_.decode_bits(16));
    bs_.align();
    const int flag = static_cast<int>(bs_.decode_bits(8) & 0xFF);
    if (flag == 0) {
        const size_t size = static_cast<size_t>(bs_.decode_bits(16) & 0xFFFF);
        const uint8_t *jpeg = bs_.cursor();
        if (bs_.overrun() || !bs_.skip(size)) {
            return false;
        }
        int jw = 0, jh = 0;
        if (!jdec_->begin_decode_act_type_v1(jpeg, size, &jw, &jh, JCS_YCbCr, JCS_EXT_BGRA)) {
            return true;
        }
        if (jw != BBDEC_BLK_SIZE || jh != BBDEC_BLK_SIZE) {
            BBDEC_LOG_WARNING("fuzzy jpeg of block %u is %dx%d", blk, jw, jh);
            return true;
        }
        // 32 rows of 32 * 4 = 128 bytes fill residual_ exactly, which is why other dimensions are
        // refused above.
        if (!jdec_->decode(residual_.data(), BBDEC_BLK_SIZE * kPixelSize, BBDEC_BLK_SIZE)) {
            return true;
        }
    }
    // For a nonzero flag this is the first check that delta and flag were really in the stream.
    if (bs_.overrun()) {
        return false;
    }
    apply_fuzzy(blk, delta, residual_.data());
    return true;
}

void BBDecoder_v1::dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index)
{
    const uint8_t *cached = cache_->find_lru(cache_index);
    if (cached == nullptr) {
        return;
    }
    // Marks the entry as recently used, so that remove_lru takes others first. The cached pointer
    // is read after this call and has to stay valid across it.
    cache_->update_lru(cache_index);
    copy_cached_part(cached, position, hash_type, count, blk_index);
}

void BBDecoder_v1::sync_changed_blocks()
{
    /* called with the image lock held */
    copy_changed_blocks(false); /* emptied by the next picture's reset */
}

} // namespace bbdec
