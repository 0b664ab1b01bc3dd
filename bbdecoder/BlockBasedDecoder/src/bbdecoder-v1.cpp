#include "bbdecoder-v1.h"

#include <string.h>

#include "bbdec-lru-list.h"
#include "bbdec-log.h"
#include "bbdec-qoi.h"
#include "zlibdecoder.h"
#include "zstddecoder.h"

namespace bbdec {

namespace {
constexpr int kPixelSize = 4;
constexpr size_t kBlockBytes = BBDEC_BLK_PIXELS * kPixelSize;

void unsupported(const char *func)
{
    bbdec_log(BBDEC_TAG_ERROR, BBDEC_LEVEL_ERROR, BBDEC_STRLOC, func, "BBDecoder_v1 func unsupport, error!");
}
} // namespace

BBDecoder_v1::~BBDecoder_v1()
{
    release_images();
    entropy_.reset();
    cache_.reset();
    BBDEC_LOG_STATUS("destroy bbdecoder resources finished!");
}

bool BBDecoder_v1::init(int, int, int, uint32_t, uint32_t, uint32_t, uint32_t)
{
    BBDEC_LOG_ERROR("BBDecoder_v1 init failed, error initial func!");
    return false;
}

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
    if (nego_version_ >= BBDEC_NEGO_ZSTD) {
        entropy_ = std::make_unique<ZstdDecoder>();
    } else {
        entropy_ = std::make_unique<ZlibDecoder>();
    }
    ready_ = true;
    BBDEC_LOG_STATUS("init bbdecoder_v1 finish!");
    return true;
}

bool BBDecoder_v1::malloc_decoder_mem(uint32_t blk_count)
{
    const size_t bytes = static_cast<size_t>(blk_count) * kBlockBytes;
    return alloc_buffers(bytes, bytes);
}

void BBDecoder_v1::reset_pic_state()
{
    bs_.set_window(nullptr, 0);
    flagged_.clear();
    changed_.clear();
    data_len_ = 0;
}

uint32_t BBDecoder_v1::dec_one_pic(const uint8_t *data, uint32_t size)
{
    if (!entropy_) {
        return 0;
    }
    return decode_picture(*entropy_, data, size, true);
}

void BBDecoder_v1::dec_first_pic(int64_t start_us)
{
    HeadLayout head;
    if (!read_head_layout(false, false, head) || !decode_head_qoi(head)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(img_lock_);
        memcpy(prev_img_->pixels(), pix_buf_.get(), prev_img_->byte_size());
        full_frame_ = true;
    }
    for (uint32_t blk : flagged_) {
        if (cache_->used_count() == cache_->capacity()) {
            cache_->remove_lru();
        }
        const BlkPos pos = blk_map_[blk];
        cache_->insert_from_image(prev_img_->at(pos.x, pos.y), width_);
    }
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
    /* Follow pictures (block headers, motion vectors, cache and JPEG parts)
     * are not decoded yet: the picture is dropped and the screen kept. */
    BBDEC_LOG_WARNING("BBDEC follow picture img_id[%u] not supported, dropped", pic_id);
}

uint8_t *BBDecoder_v1::dec_qoi(const uint8_t *data, size_t size, uint8_t *destination, size_t room,
                               size_t *out_size)
{
    return decode_qoi_variant(QOI_KIND_RGBA, data, size, destination, room, out_size);
}

bool BBDecoder_v1::dec_blk_header_info_holder(BlkHeaderInfo *, uint32_t)
{
    return false;
}

void BBDecoder_v1::dec_hash2Img(int, int, int, int, uint32_t) {}

void BBDecoder_v1::sync_changed_blocks()
{
    /* called with the image lock held */
    copy_changed_blocks(false); /* emptied by the next picture's reset */
}

bool BBDecoder_v1::get_decode_data(uint8_t *destination, int32_t size, BBImgRect *rect)
{
    return copy_out(destination, size, rect, false);
}

bool BBDecoder_v1::get_decode_data_to_screenbuff(uint8_t *destination, int32_t size, BBImgRect *rect)
{
    return copy_out(destination, size, rect, true);
}

uint8_t *BBDecoder_v1::begin_decode(const uint8_t *data, uint32_t size)
{
    return run_begin_decode(data, size);
}

void *BBDecoder_v1::bbdec_set_prev_img(void *)
{
    unsupported(__func__);
    return nullptr;
}

void *BBDecoder_v1::bbdec_get_prev_img()
{
    unsupported(__func__);
    return nullptr;
}

int BBDecoder_v1::bbdec_get_render_rect(BBImgRect *)
{
    unsupported(__func__);
    return 0;
}

int BBDecoder_v1::bbdec_sync_by_blk(void *)
{
    unsupported(__func__);
    return 0;
}

int BBDecoder_v1::bbdec_set_rk_render_enable(int)
{
    unsupported(__func__);
    return 0;
}

int BBDecoder_v1::bbdec_get_align_width()
{
    unsupported(__func__);
    return 0;
}

int BBDecoder_v1::bbdec_get_align_high()
{
    unsupported(__func__);
    return 0;
}

} // namespace bbdec
