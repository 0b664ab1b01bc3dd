/* BBDecoder: abstract base of the two block decoder versions.
 *
 * Holds what both versions share: geometry and block map, the two images and
 * their lock, the picture data and pixel buffers, the bit reader, the
 * head-picture reader and the copy-out of decoded pixels. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bbdec-bitreader.h"
#include "bbdec-image.h"
#include "bbdec-types.h"

namespace bbdec {

class EntropyDecoder;

/* Smallest surface side: the edge-shifted block map needs one whole block. */
constexpr uint32_t kMinSurfaceSide = BBDEC_BLK_SIZE;

struct BlkPos {
    int32_t x;
    int32_t y;
};

/* One block header of a follow picture (filled by dec_blk_header_info_holder). */
struct BlkHeaderInfo {
    uint32_t blk_index = 0;
    int btype = 0;
    int etype = 0;
};

class BBDecoder {
public:
    virtual ~BBDecoder();
    BBDecoder(const BBDecoder &) = delete;
    BBDecoder &operator=(const BBDecoder &) = delete;

    virtual bool malloc_decoder_mem(uint32_t blk_count) = 0;
    virtual void reset_pic_state() = 0;
    virtual uint32_t dec_one_pic(const uint8_t *data, uint32_t size) = 0;
    /* QOI variant of the pixel size; null when the image is refused or its
     * output would not fit room bytes */
    virtual uint8_t *dec_qoi(const uint8_t *data, size_t size, uint8_t *destination, size_t room,
                             size_t *out_size) = 0;
    virtual bool dec_blk_header_info_holder(BlkHeaderInfo *bhi, uint32_t blk_counter) = 0;
    virtual void dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index) = 0;
    virtual void sync_changed_blocks() = 0;
    virtual bool init(int d_format, int e_format, int dc_id, uint32_t width, uint32_t height,
                      uint32_t enc_version, uint32_t cache_len) = 0;
    virtual bool init(int dc_id, uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len) = 0;
    virtual bool get_decode_data(uint8_t *destination, int32_t size, BBImgRect *rect) = 0;
    virtual bool get_decode_data_to_screenbuff(uint8_t *destination, int32_t size, BBImgRect *rect) = 0;
    virtual uint8_t *begin_decode(const uint8_t *data, uint32_t size) = 0;
    virtual void *bbdec_set_prev_img(void *img) = 0;
    virtual void *bbdec_get_prev_img() = 0;
    virtual int bbdec_get_render_rect(BBImgRect *rect) = 0;
    virtual int bbdec_sync_by_blk(void *arg) = 0;
    virtual int bbdec_set_rk_render_enable(int enable) = 0;
    virtual int bbdec_get_align_width() = 0;
    virtual int bbdec_get_align_high() = 0;
    virtual int bbdec_reserved() = 0;

    void set_statistics(BBDecStatistics *stats) { stats_ = stats; }
    int image_format() const { return d_format_; }
    uint8_t rk_work() const { return rk_work_; }
    uint32_t encoder_version() const { return enc_version_; }
    uint32_t negotiated_version() const { return nego_version_; }
    int pixel_size() const { return pixel_size_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t blk_count() const { return blk_count_; }
    /* true once init has allocated everything the decoder needs */
    bool ready() const { return ready_; }

protected:
    BBDecoder() = default;

    /* Checks and stores the geometry; false (logged) for surfaces the decoder
     * cannot hold. */
    bool init_geometry(uint32_t width, uint32_t height, int pixel_size, bool align_images);
    /* the edge-shifted block map */
    void dec_init_blk_map();
    bool alloc_buffers(size_t data_size, size_t pixel_size);
    bool create_images();
    /* room offered to the entropy decoder */
    size_t entropy_room() const;

    /* Entropy decoding and dispatch on the first word; returns the first word. */
    uint32_t decode_picture(EntropyDecoder &entropy, const uint8_t *data, uint32_t size, bool payload_dumps);
    virtual void dec_first_pic(int64_t start_us) = 0;
    virtual void dec_follow_pic(uint32_t pic_id) = 0;

    struct HeadLayout {
        uint32_t img_id = 0;
        uint32_t qoi_size = 0;
        const uint8_t *qoi = nullptr;
        const uint8_t *slots = nullptr; /* one u16 per flagged block */
        uint8_t black = 0;
    };
    /* Checks that every section of a head picture lies inside the picture
     * data and fills flagged_; logs and returns false otherwise. */
    bool read_head_layout(bool with_slots, bool with_black, HeadLayout &head);
    /* Decodes the head picture's QOI image into the pixel buffer; false
     * (logged) unless it is exactly the surface. */
    bool decode_head_qoi(const HeadLayout &head);

    /* dec_qoi of both versions: the variant of kind, refused when its output
     * would not fit room bytes */
    uint8_t *decode_qoi_variant(int kind, const uint8_t *data, size_t size, uint8_t *destination, size_t room,
                                size_t *out_size);
    /* copies the changed blocks from the working into the output image, at
     * their aligned cells or at their edge-shifted places; image lock held */
    void copy_changed_blocks(bool aligned_cells);
    BlkPos aligned_pos(uint32_t blk) const;
    /* frees images and buffers under the image lock (destructors) */
    void release_images();

    /* get_decode_data (to_screen false) and get_decode_data_to_screenbuff */
    bool copy_out(uint8_t *destination, int32_t size, BBImgRect *rect, bool to_screen);
    /* begin_decode of both versions */
    uint8_t *run_begin_decode(const uint8_t *data, uint32_t size);

    static int64_t monotonic_us();

    BitReader bs_;

    int dc_id_ = 0;
    int d_format_ = BBDEC_IMG_RGB32;
    int e_format_ = BBDEC_IMG_RGB32;
    int pixel_size_ = 4;
    uint32_t enc_version_ = 0;
    uint32_t nego_version_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t align_width_ = 0;
    uint32_t align_height_ = 0;
    uint32_t blks_per_row_ = 0;
    uint32_t blk_rows_ = 0;
    uint32_t blk_count_ = 0;
    std::vector<BlkPos> blk_map_;

    std::unique_ptr<Image> prev_img_; /* output image */
    std::unique_ptr<Image> curr_img_; /* working image */
    std::mutex img_lock_;
    bool full_frame_ = false; /* guarded by img_lock_ */

    struct FreeDeleter {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, FreeDeleter> data_buf_; /* decompressed picture data */
    size_t data_buf_size_ = 0;
    size_t data_len_ = 0;
    std::unique_ptr<uint8_t, FreeDeleter> pix_buf_; /* decoded QOI pixels */
    size_t pix_buf_size_ = 0;

    std::vector<uint32_t> flagged_; /* head picture blocks to cache */
    std::vector<uint32_t> changed_; /* blocks written by this picture */

    uint32_t last_first_word_ = 0;
    uint32_t last_pic_id_ = 0;
    BBDecStatistics *stats_ = nullptr;
    uint8_t rk_work_ = 0;
    bool ready_ = false;
};

} // namespace bbdec
