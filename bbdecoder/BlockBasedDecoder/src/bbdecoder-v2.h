/* Version-2 block decoder: encoder versions above 2001000, any of the five
 * image formats, images rounded up to whole blocks, encoder-chosen cache
 * slots, zstd with the shared dictionary. */
#pragma once

#include <memory>
#include <vector>

#include "bbdec-lru-list.h"
#include "bbdecoder.h"
#include "entropydecoder.h"

namespace bbdec {


class BBDecoder_v2 : public BBDecoder {
public:
    BBDecoder_v2() = default;
    ~BBDecoder_v2() override;

    bool malloc_decoder_mem(uint32_t blk_count) override;
    void reset_pic_state() override;
    uint32_t dec_one_pic(const uint8_t *data, uint32_t size) override;
    uint8_t *dec_qoi(const uint8_t *data, size_t size, uint8_t *destination, size_t room,
                     size_t *out_size) override;
    bool dec_blk_header_info_holder(BlkHeaderInfo *bhi, uint32_t blk_counter) override;
    void dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index) override;
    void sync_changed_blocks() override;
    bool init(int d_format, int e_format, int dc_id, uint32_t width, uint32_t height, uint32_t enc_version,
              uint32_t cache_len) override;
    bool init(int dc_id, uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len) override;
    bool get_decode_data(uint8_t *destination, int32_t size, BBImgRect *rect) override;
    bool get_decode_data_to_screenbuff(uint8_t *destination, int32_t size, BBImgRect *rect) override;
    uint8_t *begin_decode(const uint8_t *data, uint32_t size) override;
    void *bbdec_set_prev_img(void *img) override;
    void *bbdec_get_prev_img() override;
    int bbdec_get_render_rect(BBImgRect *rect) override;
    int bbdec_sync_by_blk(void *arg) override;
    int bbdec_set_rk_render_enable(int enable) override;
    int bbdec_get_align_width() override { return static_cast<int>(align_width_); }
    int bbdec_get_align_high() override { return static_cast<int>(align_height_); }
    int bbdec_reserved() override { return 0; }

    const LruList *cache() const { return cache_.get(); }
    /* identifier of the last picture flagged as a suspected black screen */
    uint32_t last_black_pic() const { return last_black_id_; }

protected:
    void dec_first_pic(int64_t start_us) override;
    void dec_follow_pic(uint32_t pic_id) override;

private:
    std::unique_ptr<EntropyDecoder> entropy_;
    std::unique_ptr<LruList> cache_;
    std::vector<uint8_t> fuzzy_blk_;
    std::vector<uint8_t> fuzzy_res_;
    uint32_t last_black_id_ = 0;
};

} // namespace bbdec
