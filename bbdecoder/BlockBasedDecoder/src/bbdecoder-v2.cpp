/*
 * Decodes one picture stream into a pair of images. init sizes everything and sets ready_ last.
 * After that, a picture whose first word is zero goes to dec_first_pic, which fills both images
 * and the block cache, and any other goes to dec_follow_pic, which changes blocks of curr_img_. A
 * follow picture starts its JPEG jobs before the block headers are walked, so a header handler may
 * meet a block that is still being decoded and has to settle it first. The changed_ list left by
 * the walk then gives bbdec_get_render_rect its rectangle.
 */
#include "bbdecoder-v2.h"

#include <string.h>

#include "bbdec-build.h"
#include "bbdec-bytes.h"
#include "bbdec-lru-list.h"
#include "bbdec-log.h"
#include "bbdec-qoi.h"
#include "zstddecoder.h"

namespace bbdec {

BBDecoder_v2::BBDecoder_v2()
    : BBDecoder(Version{"BBDecoder_v2", HeaderLayout{7, true}, false,
                        "Error! This is not Android rk platform and should not call this func.", false})
{
}

BBDecoder_v2::~BBDecoder_v2()
{
    // The pool goes first because its threads use the queued JPEG decoders, the jobs and the image
    // buffers. Once no thread is left, the decoders and then the images can be released in turn.
    destroy_thread_pool();
    destroy_jpegdecoder_que();
    fuzzy_jdec_.reset();
    release_images();
    entropy_.reset();
    cache_.reset();
    BBDEC_LOG_STATUS("Destroy BBDEC finished!");
}

bool BBDecoder_v2::init(int d_format, int e_format, int dc_id, uint32_t width, uint32_t height,
                        uint32_t enc_version, uint32_t cache_len)
{
    d_format_ = d_format;
    e_format_ = e_format;
    dc_id_ = dc_id;
    enc_version_ = enc_version;
    // The negotiated version decides whether a picture carries the black flag byte. dec_first_pic
    // and dec_follow_pic must make the same comparison on it, or the fields behind that byte are
    // read one byte off.
    nego_version_ = negotiate_version(enc_version);
    BBDEC_LOG_STATUS("BBDEC info DC_ID[%d] Branch[%s] Commit_id[%s] Tag[%s] Dec_version[%u] Enc_version[%u] "
                     "Nego_version[%u] DImageType[%s] EImageType[%s] Surf_w[%u] Surf_h[%u] ",
                     dc_id_, BBDEC_BUILD_BRANCH, BBDEC_BUILD_COMMIT, BBDEC_BUILD_TAG, BBDEC_VERSION, enc_version_,
                     nego_version_, format_name(d_format), format_name(e_format), width, height);
    BBDEC_LOG_STATUS("Current platform [linux]");
    if (!format_valid(d_format) || !format_valid(e_format)) {
        BBDEC_LOG_ERROR("BBDEC unknown image format DImageType[%d] EImageType[%d]", d_format, e_format);
        return false;
    }
    const int bpp = format_bpp(d_format);
    if (!init_geometry(width, height, bpp, true)) {
        return false;
    }

    cache_ = std::make_unique<LruList>(cache_len, bpp, enc_version_);
    // Slots 1 and 2 start out as solid blocks, all bytes 0xFF and all bytes 0, so a stream can
    // refer to them before any picture has stored a block. For BBDEC_IMG_MONO8 slot 1 is left
    // unfilled.
    std::vector<uint8_t> preset(cache_->block_bytes(), 0xFF);
    if (d_format != BBDEC_IMG_MONO8) {
        cache_->fill_slot(1, preset.data());
    }
    memset(preset.data(), 0, preset.size());
    cache_->fill_slot(2, preset.data());

    fuzzy_blk_.assign(static_cast<size_t>(BBDEC_BLK_PIXELS) * bpp, 0);
    fuzzy_res_.assign(static_cast<size_t>(BBDEC_BLK_PIXELS) * bpp, 0);

    if (!malloc_decoder_mem(blk_count_)) {
        BBDEC_LOG_ERROR("malloc bbdecoder memory error!");
        return false;
    }
    dec_init_blk_map();

    // The result is tested after the log line, so that the addresses are logged on failure too.
    // Both Image objects exist by then even if their pixels are null, which makes the dereferences
    // below valid.
    const bool images = create_images();
    auto aligned8 = [](const Image &img) { return (reinterpret_cast<uintptr_t>(img.pixels()) % 8) == 0 ? 1 : 0; };
    BBDEC_LOG_STATUS("Create prev_img[%p] aligned[%d] curr_img[%p] aligned[%d] align_w[%d] align_h[%d]",
                     static_cast<void *>(prev_img_->pixels()), aligned8(*prev_img_),
                     static_cast<void *>(curr_img_->pixels()), aligned8(*curr_img_),
                     static_cast<int>(align_width_), static_cast<int>(align_height_));
    if (!images) {
        return false;
    }
    entropy_ = std::make_unique<ZstdDecoder>();
    fuzzy_jdec_ = std::make_unique<JpegDecoder_v2>(d_format_, e_format_);
    // The queue is filled before the pool is created, because pool items take their decoders from
    // it.
    init_jpegdecoder_que();
    init_thread_pool();
    BBDEC_LOG_STATUS("rkplatform[%d] rksupportformat[%d] rightmppversion[%d] mpplib[%d] renderlib[%d] "
                     "rkfunction[%d] rkswitch[%d] rkwork[%d]",
                     0, 0, 0, 0, 0, 0, 0, static_cast<int>(rk_work_));
    // Set after every allocation has succeeded. Until then decode_picture returns 0 without
    // touching the buffers.
    ready_ = true;
    BBDEC_LOG_STATUS("Create BBDEC_v2 finish!");
    return true;
}

// Gives the entropy output and the pixel buffer the same size: 1024 pixels a block, times the
// pixel size, with 40 percent on top. A 1920x1080 surface at 4 bytes a pixel has 60 x 34 = 2040
// blocks, so each buffer gets about 11.7 million bytes.
bool BBDecoder_v2::malloc_decoder_mem(uint32_t blk_count)
{
    const double bytes = static_cast<double>(blk_count) * pixel_size_ * 1024 * 1.4;
    const size_t size = static_cast<size_t>(bytes);
    return alloc_buffers(size, size);
}

// Clearing jobs_ here relies on finish_jobs having closed the part of the previous picture, since
// pool threads read the entries while a part is open. The slot counter restarts because block
// headers use up JPEG slots in order from 0 in each picture.
void BBDecoder_v2::reset_pic_state()
{
    BBDecoder::reset_pic_state();
    jobs_.clear();
    jpeg_slot_ = 0;
}

void BBDecoder_v2::dec_first_pic(int64_t start_us)
{
    HeadLayout head;
    const bool with_black = nego_version_ >= BBDEC_NEGO_BLACK_FLAG;
    if (!read_head_layout(true, with_black, head) || !decode_head_qoi(head)) {
        return;
    }
    // Follow pictures change blocks of curr_img_ in place, so it has to start as an exact copy of
    // the decoded picture. Both images were made from one description, hence the single copy.
    memcpy(curr_img_->pixels(), prev_img_->pixels(), prev_img_->byte_size());

    for (size_t i = 0; i < flagged_.size(); i++) {
        // Slot numbers are stored high byte first, two bytes per flagged block and in the order of
        // flagged_. The bytes 0x01 0x2C give 256 + 44 = slot 300.
        const int slot = head.slots[2 * i] << 8 | head.slots[2 * i + 1];
        const BlkPos pos = blk_map_[flagged_[i]];
        cache_->store_at(prev_img_->at(pos.x, pos.y), align_width_, slot);
    }
    if (with_black && head.black != 0) {
        last_black_id_ = head.img_id;
        BBDEC_LOG_STATUS("This frame supected black screen!");
    }
    // Zero makes bbdec_get_render_rect report the whole surface, as a head picture leaves changed_
    // empty.
    last_first_word_ = 0;
    last_pic_id_ = head.img_id;
    const long long dec_time = monotonic_us() - start_us;
    if (head.img_id == 0) {
        BBDEC_LOG_STATUS("Head image, Img[%d] Dblk[%d] Qsize[%d] DecTime[%lld]us", static_cast<int>(head.img_id),
                         static_cast<int>(flagged_.size()), static_cast<int>(head.qoi_size), dec_time);
    } else {
        BBDEC_LOG_STATUS("Head image after stream, Img[%d] Dblk[%d] Qsize[%d] DecTime[%lld]us",
                         static_cast<int>(head.img_id), static_cast<int>(flagged_.size()),
                         static_cast<int>(head.qoi_size), dec_time);
    }
}

void BBDecoder_v2::dec_follow_pic(uint32_t pic_id)
{
    /* dec_head_slice_size_part */
    ByteReader reader(data_buf_.get(), data_len_);
    uint32_t first = 0, pre_mv_size = 0, fuzzy = 0, l_size = 0;
    uint8_t yuv_type = 0, black = 0;
    const bool with_black = nego_version_ >= BBDEC_NEGO_BLACK_FLAG;
    // The result needs no check, because decode_picture has already read this same word to choose
    // the method. The fixed part is 17 bytes long, or 18 with the black flag.
    reader.u32(first);
    if (!reader.u32(pre_mv_size) || !reader.u32(fuzzy) || !reader.u32(l_size) || !reader.u8(yuv_type) ||
        (with_black && !reader.u8(black))) {
        BBDEC_LOG_STATUS("BBDEC Decode follow Error!! head size > DataLen[%d]", static_cast<int>(data_len_));
        return;
    }
    // The JPEG tables for this chroma type must be in every pool decoder before dec_jpeg_part
    // publishes jobs, since a job may start at once.
    for (auto &jdec : jdecs_) {
        jdec->get_jpeg_header(yuv_type);
    }
    jpeg_yuv_type_ = yuv_type;
    if (black != 0) {
        last_black_id_ = pic_id;
        BBDEC_LOG_STATUS("This frame supected black screen!");
    }
    if (!read_motion_entries(reader, pre_mv_size, fuzzy)) {
        return;
    }
    const uint8_t *section = reader.cursor();
    size_t section_len = l_size;
    // A header section that claims more than the data holds is cut to what is left instead of
    // dropping the picture. The headers present are still walked, and the strips then find an
    // empty reader.
    if (!reader.has(section_len)) {
        BBDEC_LOG_STATUS("BBDEC Decode follow Error!! L_Size[%u] + DataBuf_ptr[%d] > DataLen[%d]", l_size,
                         static_cast<int>(reader.offset()), static_cast<int>(data_len_));
        section_len = reader.remaining();
    }
    reader.skip(section_len);
    const size_t strips = read_strips(reader, true);
    // The JPEG part opens before the walk so that pool threads decode while this thread reads
    // headers. finish_jobs must follow the walk: it decodes the jobs nobody claimed and waits for
    // running ones, after which the picture is complete and data_buf_ may be reused.
    dec_jpeg_part(reader, strips);
    const uint32_t headers = walk_block_headers(section, section_len);
    finish_jobs();
    last_first_word_ = pic_id;
    last_pic_id_ = pic_id;
    if (info_line_due(pic_id, fuzzy, last_black_id_)) {
        BBDEC_LOG_STATUS("BBDEC Info DC_ID[%d] Img[%d] DImageType[%s] EImageType[%s] SurfW[%d] SurfH[%d] "
                         "EncSize[%d] DecSize[%d] PreMVsize[%d] L_Size[%d] Ll_Size[%d] DbkSize[%d] Fuzzy[%d] "
                         "JpegType[%d] DecTime[%lld]us",
                         dc_id_, static_cast<int>(pic_id), format_name(d_format_), format_name(e_format_),
                         static_cast<int>(width_), static_cast<int>(height_), static_cast<int>(enc_size_),
                         static_cast<int>(data_len_), static_cast<int>(pre_mv_size), static_cast<int>(l_size), 0,
                         static_cast<int>(headers), static_cast<int>(fuzzy), jpeg_yuv_type_,
                         static_cast<long long>(monotonic_us() - pic_start_us_));
    }
}

// Reads the one-byte flag that selects the source of a new block: nonzero for QOI data, zero for
// the next JPEG job. An overrun is checked before the flag is used, as its value means nothing
// then.
void BBDecoder_v2::dec_new_data(int position, int count, uint32_t blk)
{
    const int flag = static_cast<int>(bs_.decode_bits(8) & 0xFF);
    if (bs_.overrun()) {
        return;
    }
    if (flag != 0) {
        dec_qoi2Img(position, count, blk, align_width_);
    } else {
        dec_jpeg2Img(position, count, blk);
    }
}

void BBDecoder_v2::dec_cache_store(uint32_t blk, int slot)
{
    // The pixels of a JPEG block may still be on their way from a pool thread. Without this call
    // the cache could keep the old content of the cell and repeat it wherever the slot is used
    // later.
    settle_block(blk);
    const BlkPos pos = blk_map_[blk];
    cache_->store_at(curr_img_->at(pos.x, pos.y), align_width_, slot);
}

// Returns false just when the bit stream runs out. The payload is skipped before it is decoded, so
// a JPEG that is unusable or of the wrong size leaves the block as it was and the walk can go on
// with the next header.
bool BBDecoder_v2::dec_fuzzy_block(uint32_t blk)
{
    const int delta = static_cast<int>(bs_.decode_bits(16));
    bs_.align();
    const size_t size = static_cast<size_t>(bs_.decode_bits(16) & 0xFFFF);
    const uint8_t *jpeg = bs_.cursor();
    if (bs_.overrun() || !bs_.skip(size)) {
        return false;
    }
    int jw = 0, jh = 0;
    if (!fuzzy_jdec_->begin_decode_fuzzy_res(jpeg, size, &jw, &jh)) {
        return true;
    }
    if (jw != BBDEC_BLK_SIZE || jh != BBDEC_BLK_SIZE) {
        BBDEC_LOG_WARNING("fuzzy jpeg of block %u is %dx%d", blk, jw, jh);
        return true;
    }
    if (fuzzy_jdec_->decode(fuzzy_res_.data(), static_cast<size_t>(BBDEC_BLK_SIZE) * pixel_size_, BBDEC_BLK_SIZE)) {
        apply_fuzzy(blk, delta, fuzzy_res_.data());
    }
    return true;
}

void BBDecoder_v2::dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index)
{
    copy_cached_part(cache_->find_lru(cache_index), position, hash_type, count, blk_index);
}

int BBDecoder_v2::bbdec_get_render_rect(BBImgRect *rect)
{
    if (rect == nullptr) {
        return 0;
    }
    const int32_t w = static_cast<int32_t>(width_);
    const int32_t h = static_cast<int32_t>(height_);
    if (last_first_word_ == 0) {
        *rect = BBImgRect{0, 0, w, h};
        return 0;
    }
    // Starts inverted so that the first block sets all four sides. If no block changed it stays
    // inverted, and copy_out refuses such a rectangle.
    BBImgRect r{w, h, 0, 0};
    for (uint32_t blk : changed_) {
        const BlkPos pos = aligned_pos(blk);
        r.left = pos.x < r.left ? pos.x : r.left;
        r.top = pos.y < r.top ? pos.y : r.top;
        r.right = pos.x + BBDEC_BLK_SIZE > r.right ? pos.x + BBDEC_BLK_SIZE : r.right;
        r.bottom = pos.y + BBDEC_BLK_SIZE > r.bottom ? pos.y + BBDEC_BLK_SIZE : r.bottom;
    }
    if (r.left < 0) {
        BBDEC_LOG_STATUS("Error Display_channel_id[%d] warning, render_rect->left is %d", dc_id_, r.left);
        r.left = 0;
    }
    if (r.top < 0) {
        BBDEC_LOG_STATUS("Error Display_channel_id[%d] warning, render_rect->top is %d", dc_id_, r.top);
        r.top = 0;
    }
    // Cells lie on the block grid and can reach past the surface. With a width of 100, a block at
    // x = 96 ends at 128 and is cut back to 100.
    r.right = r.right > w ? w : r.right;
    r.bottom = r.bottom > h ? h : r.bottom;
    *rect = r;
    return 0;
}

} // namespace bbdec
