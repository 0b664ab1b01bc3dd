/* BBDecoder: abstract base of the two block decoder versions.
 *
 * Holds what both versions share: geometry and block map, the two images and
 * their lock, the picture data and pixel buffers, the bit reader, the entropy
 * decoder and the block cache, the head-picture reader and the copy-out of
 * decoded pixels. Where the versions' code is the same but for a value, the
 * base does it with the value its version gives it (Version); a version
 * declares only the operations it does its own way. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bbdec-bitreader.h"
#include "bbdec-image.h"
#include "bbdec-lru-list.h"
#include "bbdec-mv-history.h"
#include "bbdec-types.h"
#include "entropydecoder.h"

namespace bbdec {

class ByteReader;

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

/* Part of a 32 x 32 block: 0 top rows, 1 bottom rows, 2 left columns,
 * 3 right columns; count 1..32 (a whole block is position 0, count 32). */
enum BlkPosition { POS_TOP = 0, POS_BOTTOM = 1, POS_LEFT = 2, POS_RIGHT = 3 };

class BBDecoder {
public:
    virtual ~BBDecoder();
    BBDecoder(const BBDecoder &) = delete;
    BBDecoder &operator=(const BBDecoder &) = delete;

    virtual bool malloc_decoder_mem(uint32_t blk_count) = 0;
    /* Forgets the last picture's window, head blocks and changed blocks. */
    virtual void reset_pic_state();
    /* Entropy decoding and dispatch; the first word (0 before init). */
    virtual uint32_t dec_one_pic(const uint8_t *data, uint32_t size);
    /* QOI variant of the pixel size; null when the image is refused or its
     * output would not fit room bytes */
    virtual uint8_t *dec_qoi(const uint8_t *data, size_t size, uint8_t *destination, size_t room,
                             size_t *out_size);
    /* Reads and applies one block header of the version's layout; false
     * ends the walk of the section (header index outside the picture, or
     * the section overrun). */
    virtual bool dec_blk_header_info_holder(BlkHeaderInfo *bhi, uint32_t blk_counter);
    virtual void dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index) = 0;
    virtual void sync_changed_blocks() = 0;
    /* Version 2 takes the image formats, version 1 does not: the init a
     * version does not offer logs the refusal and answers false. */
    virtual bool init(int d_format, int e_format, int dc_id, uint32_t width, uint32_t height,
                      uint32_t enc_version, uint32_t cache_len);
    virtual bool init(int dc_id, uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len);
    /* the same for both versions */
    virtual bool get_decode_data(uint8_t *destination, int32_t size, BBImgRect *rect)
    {
        return copy_out(destination, size, rect, false);
    }
    virtual bool get_decode_data_to_screenbuff(uint8_t *destination, int32_t size, BBImgRect *rect)
    {
        return copy_out(destination, size, rect, true);
    }
    virtual uint8_t *begin_decode(const uint8_t *data, uint32_t size) { return run_begin_decode(data, size); }
    /* Calls a version may not offer (the Android rk render path above
     * all): by default each logs the refusal and answers null or 0. */
    virtual void *bbdec_set_prev_img(void *) { return refuse_call(__func__), nullptr; }
    virtual void *bbdec_get_prev_img() { return refuse_call(__func__), nullptr; }
    virtual int bbdec_get_render_rect(BBImgRect *) { return refuse_call(__func__), 0; }
    virtual int bbdec_sync_by_blk(void *) { return refuse_call(__func__), 0; }
    virtual int bbdec_set_rk_render_enable(int) { return refuse_call(__func__), 0; }
    virtual int bbdec_get_align_width() { return refuse_call(__func__), 0; }
    virtual int bbdec_get_align_high() { return refuse_call(__func__), 0; }
    virtual int bbdec_reserved() { return 0; }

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
    const LruList *cache() const { return cache_.get(); }

protected:
    /* What differs between the two versions' block headers. */
    struct HeaderLayout {
        int split_bits;  /* bits of the split count */
        bool slots;      /* cache slots after new data */
    };
    /* What a version gives the code the versions share. */
    struct Version {
        const char *name;       /* in the refusal of the init it does not offer */
        HeaderLayout header;    /* its block headers */
        bool payload_dumps;     /* dec_one_pic writes the payload dumps */
        const char *refusal;    /* the log line of a call it does not offer */
        bool refusal_is_error;  /* ... logged as an error, else as status */
    };
    explicit BBDecoder(const Version &version) : version_(version) {}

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
    /* Logs a call of func that this version does not offer. */
    void refuse_call(const char *func);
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
    /* Decodes the head picture's QOI image into the output image and sets
     * the full-frame flag, holding the image lock; false (logged, nothing
     * written) unless the image is exactly the surface. Where the output
     * image's rows are as long as the surface's, the pixels go there
     * directly; otherwise through the pixel buffer, row by row. */
    bool decode_head_qoi(const HeadLayout &head);

    /* copies the changed blocks from the working into the output image, at
     * their aligned cells or at their edge-shifted places; image lock held */
    void copy_changed_blocks(bool aligned_cells);
    /* changed_cells_ from changed_ */
    void mark_changed_cells();
    /* copies the changed aligned cells of block rows first to end (marked
     * in changed_cells_) from the working into the output image */
    void copy_changed_rows(uint32_t first, uint32_t end);
    BlkPos aligned_pos(uint32_t blk) const;
    /* frees images and buffers under the image lock (destructors) */
    void release_images();

    /* get_decode_data and get_decode_data_to_screenbuff */
    bool copy_out(uint8_t *destination, int32_t size, BBImgRect *rect, bool to_screen);
    /* begin_decode of both versions */
    uint8_t *run_begin_decode(const uint8_t *data, uint32_t size);

    static int64_t monotonic_us();

    /* --- follow pictures (bbdecoder-blocks.cpp) --- */

    /* dec_blk_header_info_holder */
    bool read_block_header(BlkHeaderInfo *bhi, const HeaderLayout &layout);
    /* walks the block header section; returns the header count */
    uint32_t walk_block_headers(const uint8_t *section, size_t length);

    /* new data of one part (flag, then QOI or JPEG pixels) */
    virtual void dec_new_data(int position, int count, uint32_t blk) = 0;
    /* whole block into the cache after new data (slot: version 2) */
    virtual void dec_cache_store(uint32_t blk, int slot) = 0;
    /* fuzzy block: header fields after the common start, then the block */
    virtual bool dec_fuzzy_block(uint32_t blk) = 0;
    /* called before the working image's cell of blk is read or written:
     * a part placed there out of the walk's order lands first */
    virtual void settle_block(uint32_t) {}

    /* copies a part into the working image from source rows; strides in pixels */
    void dec_data2Img(const uint8_t *source, uint32_t blk, int position, int count, size_t stride01,
                      size_t stride23, size_t stride);
    void dec_mv2Img(uint32_t vector, int position, int count, uint32_t blk, size_t stride);
    void dec_qoi2Img(int position, int count, uint32_t blk, size_t stride);
    /* a part from a cached block (the cache lookup is the version's) */
    void copy_cached_part(const uint8_t *cached, int position, int hash_type, int count, uint32_t blk);
    /* residual added to the block displaced by the global vector, clamped */
    void apply_fuzzy(uint32_t blk, int delta, const uint8_t *residual);

    /* reads and decodes the updown and leftright images (each: u32 encoded
     * size E, [u32 decoded size], E bytes) into the pixel buffer; returns
     * the pixel-buffer bytes they take */
    size_t read_strips(ByteReader &reader, bool with_decoded_size);
    /* sets the strip images of this picture (decoded bytes) */
    void set_strips(const uint8_t *updown, size_t updown_bytes, const uint8_t *leftright, size_t leftright_bytes);
    /* decodes one strip image of E bytes at data into dest (room bytes);
     * returns the decoded bytes, 0 when refused */
    size_t decode_strip(const uint8_t *data, size_t size, uint8_t *dest, size_t room);
    /* history entries and the global vector; false (logged) on overrun */
    bool read_motion_entries(ByteReader &reader, uint32_t pre_mv_size, uint32_t fuzzy);

    /* the follow picture's info line is due */
    bool info_line_due(uint32_t pic_id, uint32_t fuzzy, uint32_t last_black) const;

    static void part_shape(int position, int count, int *dx, int *dy, int *w, int *h);

    const Version version_;
    BitReader bs_;
    std::unique_ptr<EntropyDecoder> entropy_;
    std::unique_ptr<LruList> cache_;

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
    uint32_t enc_size_ = 0;     /* compressed size of the picture */
    int64_t pic_start_us_ = 0;  /* monotonic start of the picture's decoding */
    std::unique_ptr<uint8_t, FreeDeleter> pix_buf_; /* decoded QOI pixels */
    size_t pix_buf_size_ = 0;

    MvHistory history_;
    MotionVector gmv_; /* global motion vector of the last picture that had one */
    const uint8_t *updown_ = nullptr;
    size_t updown_px_ = 0;  /* pixels of the updown image */
    size_t updown_pos_ = 0; /* pixels used */
    const uint8_t *leftright_ = nullptr;
    size_t leftright_px_ = 0;
    size_t leftright_pos_ = 0;

    std::vector<uint32_t> flagged_; /* head picture blocks to cache */
    std::vector<uint32_t> changed_; /* blocks written by this picture */
    std::vector<uint8_t> changed_cells_; /* per block: 1 when in changed_ (while syncing) */

    uint32_t last_first_word_ = 0;
    uint32_t last_pic_id_ = 0;
    BBDecStatistics *stats_ = nullptr;
    uint8_t rk_work_ = 0;
    bool ready_ = false;
};

} // namespace bbdec
