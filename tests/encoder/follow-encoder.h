/* Test-side encoder of a block-coded stream: a head picture, then follow
 * pictures built from block headers (cache references, motion vectors, QOI
 * and JPEG parts, fuzzy blocks), with a model of the decoder's images, block
 * cache and motion-vector history that gives the picture the decoder must
 * show after each one. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <vector>

#include "bbdec-mv-history.h"
#include "jpeg-encoder.h"
#include "picture-encoder.h"

namespace tavro::testenc {

/* One block header. Fields not used by the block's type are ignored. */
struct BlockSpec {
    uint32_t block = 0;
    int btype = 0; /* 0 whole, 1 left/right, 2 top/bottom */
    int etype = 0;
    int n = 0;     /* split count */
    /* cache references, first and second (in field order) */
    int cache = 0;
    int hash = 0;
    int cache2 = 0;
    int hash2 = 0;
    /* motion vectors, first and second */
    int16_t vx = 0;
    int16_t vy = 0;
    int16_t vx2 = 0;
    int16_t vy2 = 0;
    int history = 0;   /* Etype 6 */
    int slot = 0;      /* cache slot after new data (version 2) */
    bool jpeg = false; /* new data as JPEG, else QOI */
    int16_t delta = 0; /* fuzzy block */
    bool reuse_residual = false; /* version-1 fuzzy block without JPEG */
};

struct FollowOptions {
    uint32_t img_id = 1;
    std::vector<bbdec::MotionVector> history; /* pushed before the blocks */
    bool global = false;                      /* carries a global vector */
    bbdec::MotionVector gmv;
    uint32_t fuzzy_words = 1;                 /* fuzzy entries when global */
    int jpeg_layout = 3;                      /* 1..6 */
    bool black_screen = false;
    std::vector<BlockSpec> blocks;
};

class StreamEncoder {
public:
    StreamEncoder(StreamParams params, uint32_t width, uint32_t height, uint32_t cache_len);

    PictureEncoder &pictures() { return enc_; }
    const StreamParams &params() const { return enc_.params(); }

    /* head picture (compressed); the model takes the surface */
    std::vector<uint8_t> head(const Surface &surface, const HeadOptions &options = {});
    /* follow picture (compressed); new pixels come from target */
    std::vector<uint8_t> follow(const Surface &target, const FollowOptions &options);
    /* the uncompressed picture data of the last picture */
    const std::vector<uint8_t> &last_picture_data() const { return last_data_; }

    /* what the decoder shows now (width x height) */
    Surface expected() const;
    /* pixel position of a block (edge-shifted map) */
    void block_pos(uint32_t blk, uint32_t *x, uint32_t *y) const;
    /* libjpeg colour space of the decoder's JPEG blocks and fuzzy residuals */
    J_COLOR_SPACE block_space() const;
    J_COLOR_SPACE fuzzy_space() const;

private:
    struct Emit;
    void apply_part(Emit &e, uint32_t blk, int position, int count, const uint8_t *src, size_t src_stride_px);
    void cache_part(Emit &e, uint32_t blk, int position, int count, int index, int hash);
    void mv_part(Emit &e, uint32_t blk, int position, int count, int vx, int vy);
    void new_part(Emit &e, const Surface &target, uint32_t blk, int position, int count, bool jpeg);
    void fuzzy_block(Emit &e, const Surface &target, const BlockSpec &b);
    void store(uint32_t blk, int slot);
    const uint8_t *cached(int index);

    PictureEncoder enc_;
    uint32_t width_;
    uint32_t height_;
    uint32_t cache_len_;
    int bpp_;
    Surface prev_; /* the decoder's output image */
    Surface curr_; /* its working image */
    std::vector<std::vector<uint8_t>> cache_;
    std::list<int> lru_; /* version 1: most recent first */
    int next_fill_ = 2;
    bbdec::MvHistory history_;
    bbdec::MotionVector gmv_;
    std::vector<uint8_t> residual_;
    std::vector<uint8_t> last_data_;
};

} // namespace tavro::testenc
