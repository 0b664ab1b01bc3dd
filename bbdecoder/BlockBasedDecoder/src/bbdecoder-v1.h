/* Version-1 block decoder: encoder versions up to 2001000, always 4 bytes
 * per pixel, images of the surface's exact size, self-managed block cache. */
#pragma once

#include <memory>
#include <vector>

#include "bbdec-lru-list.h"
#include "bbdecoder.h"
#include "entropydecoder.h"
#include "jpegdecoder-v1.h"

namespace bbdec {

class BBDecoder_v1 : public BBDecoder {
public:
    BBDecoder_v1() = default;
    ~BBDecoder_v1() override;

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

    const LruList *cache() const { return cache_.get(); }

protected:
    void refuse_call(const char *func) override;
    void dec_first_pic(int64_t start_us) override;
    void dec_follow_pic(uint32_t pic_id) override;
    void dec_new_data(int position, int count, uint32_t blk) override;
    void dec_cache_store(uint32_t blk, int slot) override;
    bool dec_fuzzy_block(uint32_t blk) override;

private:
    std::unique_ptr<EntropyDecoder> entropy_;
    std::unique_ptr<LruList> cache_;
    std::unique_ptr<JpegDecoder_v1> jdec_;
    std::vector<uint8_t> scratch_;  /* one 32 x 32 block */
    std::vector<uint8_t> residual_; /* fuzzy-block JPEG residual */
};

} // namespace bbdec
