/* Version-1 block decoder: encoder versions up to 2001000, always 4 bytes
 * per pixel, images of the surface's exact size, self-managed block cache. */
#pragma once

#include <memory>
#include <vector>

#include "bbdecoder.h"
#include "jpegdecoder-v1.h"

namespace bbdec {

class BBDecoder_v1 : public BBDecoder {
public:
    BBDecoder_v1();
    ~BBDecoder_v1() override;

    bool init(int dc_id, uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len) override;
    bool malloc_decoder_mem(uint32_t blk_count) override;
    void dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index) override;
    void sync_changed_blocks() override;

protected:
    void dec_first_pic(int64_t start_us) override;
    void dec_follow_pic(uint32_t pic_id) override;
    void dec_new_data(int position, int count, uint32_t blk) override;
    void dec_cache_store(uint32_t blk, int slot) override;
    bool dec_fuzzy_block(uint32_t blk) override;

private:
    std::unique_ptr<JpegDecoder_v1> jdec_;
    std::vector<uint8_t> scratch_;  /* one 32 x 32 block */
    std::vector<uint8_t> residual_; /* fuzzy-block JPEG residual */
};

} // namespace bbdec
