/* The version-2 JPEG part: one job per JPEG block, decoded into its slot by
 * a pool of at most four threads, each holding one of four JPEG decoders,
 * and by the decode thread with a fifth decoder of its own.
 * A picture hands the pool one work item per thread it can use (not one per
 * block); each item takes a decoder and claims this picture's jobs a few at
 * a time until none is left, so that the threads share the blocks without a
 * hand-over for each; whole 32 x 32 blocks among the jobs claimed together
 * are decoded as one image. The decode thread does not wait for the part as a
 * whole: it walks the block headers at once and, whenever the walk needs a
 * block that is not decoded yet, decodes the next unclaimed ones itself. */
#include <string.h>

#include "bbdec-bytes.h"
#include "bbdec-log.h"
#include "bbdec-qoi.h"
#include "bbdecoder-v2.h"

namespace bbdec {

namespace {
constexpr int kJpegDecoders = 4;
constexpr int kPoolThreads = 4;
/* block rows one claim copies into the output image */
constexpr size_t kSyncRows = 2;
/* a picture changing less than this is copied by the decode thread alone */
constexpr size_t kSyncShareBytes = 1u << 20;
/* job states */
constexpr uint32_t kJobDone = 1;   /* decoded, `ok` written */
constexpr uint32_t kJobTarget = 2; /* its cell given by the walk */
constexpr uint32_t kJobPlaced = 4; /* copied into its cell by its decoder */
} // namespace

void BBDecoder_v2::init_jpegdecoder_que()
{
    std::lock_guard<std::mutex> guard(jdec_lock_);
    for (int i = 0; i < kJpegDecoders; i++) {
        jdecs_.push_back(std::make_unique<JpegDecoder_v2>(d_format_, e_format_, i));
        jdec_que_.push_back(jdecs_.back().get());
    }
    jdecs_.push_back(std::make_unique<JpegDecoder_v2>(d_format_, e_format_, kJpegDecoders));
    own_jdec_ = jdecs_.back().get();
    job_capacity_ = pix_buf_size_ / (static_cast<size_t>(BBDEC_BLK_PIXELS) * pixel_size_);
    job_done_ = std::make_unique<std::atomic<uint32_t>[]>(job_capacity_);
    pending_slot_.assign(blk_count_, -1);
    placed_.reserve(blk_count_);
    BBDEC_LOG_STATUS("Jdec_que create! contain decoders[%d]", static_cast<int>(jdec_que_.size()));
}

void BBDecoder_v2::destroy_jpegdecoder_que()
{
    std::lock_guard<std::mutex> guard(jdec_lock_);
    jdec_que_.clear();
    own_jdec_ = nullptr;
    jdecs_.clear();
    BBDEC_LOG_STATUS("Jdec_que destory!");
}

void BBDecoder_v2::init_thread_pool()
{
    g_set_prgname("BBDEC");
    GError *error = nullptr;
    pool_ = g_thread_pool_new(&BBDecoder_v2::bbdec_unpackage_and_do, this, kPoolThreads, FALSE, &error);
    if (pool_ != nullptr) {
        BBDEC_LOG_STATUS("bbdec decworkers init! max_threads[%d]", kPoolThreads);
    } else {
        BBDEC_LOG_STATUS("thumbnail decworker init failed! error[%s]", error != nullptr ? error->message : "");
    }
    g_clear_error(&error);
}

void BBDecoder_v2::destroy_thread_pool()
{
    if (pool_ != nullptr) {
        g_thread_pool_free(pool_, FALSE, TRUE);
        pool_ = nullptr;
        /* the pool ran the items still pending, which found the part closed;
         * seeing their count reach 0 under job_mutex_ orders their last
         * touch of this object before its destruction */
        std::unique_lock<std::mutex> lock(job_mutex_);
        job_cond_.wait(lock, [this] { return items_pending_ == 0 && items_active_ == 0; });
        BBDEC_LOG_STATUS("bbdec decworkers exit!");
    }
}

JpegDecoder_v2 *BBDecoder_v2::get_jpegdecoder()
{
    std::unique_lock<std::mutex> lock(jdec_lock_);
    jdec_free_.wait(lock, [this] { return !jdec_que_.empty(); });
    JpegDecoder_v2 *jdec = jdec_que_.front();
    jdec_que_.pop_front();
    return jdec;
}

void BBDecoder_v2::release_jpegdecoder(JpegDecoder_v2 *jdec)
{
    if (jdec == nullptr) {
        BBDEC_LOG_STATUS("Jdec = NULL, no need to release!");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(jdec_lock_);
        jdec_que_.push_back(jdec);
    }
    jdec_free_.notify_one();
}

void BBDecoder_v2::dec_jpeg_job(JobPkg &job, JpegDecoder_v2 *jdec)
{
    if (job.width < 1 || job.width > BBDEC_BLK_SIZE || job.height < 1 || job.height > BBDEC_BLK_SIZE) {
        BBDEC_LOG_STATUS("jpeg block size error!");
    } else {
        job.ok = jdec->begin_decode_with_header(job.data, job.size, job.width, job.height) &&
                 jdec->decode(job.dest, static_cast<size_t>(job.width) * pixel_size_,
                              static_cast<uint32_t>(job.height));
    }
}

void BBDecoder_v2::dec_qoi_job(JobPkg &job)
{
    QoiDesc desc;
    size_t out = 0;
    job.ok = bbdec_qoi_decode(job.data, job.size, &desc, job.height, nullptr, &out) == nullptr &&
             out == static_cast<size_t>(job.width) &&
             bbdec_qoi_decode(job.data, job.size, &desc, job.height, job.dest, &out) != nullptr;
    if (!job.ok) {
        BBDEC_LOG_STATUS("qoi decode size error!");
    }
}

void BBDecoder_v2::job_finished(size_t i)
{
    /* whoever comes second, this decoder or the walk giving the cell,
     * copies the block into its cell */
    if ((job_done_[i].fetch_or(kJobDone, std::memory_order_acq_rel) & kJobTarget) != 0) {
        if (!jobs_[i].direct) {
            place_job(i);
        }
        job_done_[i].fetch_or(kJobPlaced, std::memory_order_release);
    }
    job_done_[i].notify_all();
}

void BBDecoder_v2::place_job(size_t i)
{
    const JobPkg &job = jobs_[i];
    if (!job.ok) {
        return; /* the walk logs it */
    }
    const size_t row = static_cast<size_t>(BBDEC_BLK_SIZE) * pixel_size_;
    const size_t stride = static_cast<size_t>(align_width_) * pixel_size_;
    for (int y = 0; y < BBDEC_BLK_SIZE; y++) {
        memcpy(job.target + y * stride, job.dest + y * row, row);
    }
}

void BBDecoder_v2::run_job(size_t i, JpegDecoder_v2 *jdec)
{
    JobPkg &job = jobs_[i];
    switch (job.kind) {
    case JOB_JPEG:
        dec_jpeg_job(job, jdec);
        break;
    case JOB_QOI:
        dec_qoi_job(job);
        break;
    default:
        BBDEC_LOG_STATUS("error job type!!");
        break;
    }
    job_finished(i);
}

namespace {
/* the jobs_ index of a run's first block, for its done calls */
struct WholeBlockRun {
    BBDecoder_v2 *decoder;
    size_t first;
};
} // namespace

void BBDecoder_v2::whole_block_done(void *run, size_t index, bool ok)
{
    const auto *r = static_cast<const WholeBlockRun *>(run);
    const size_t i = r->first + index;
    r->decoder->jobs_[i].ok = ok;
    r->decoder->job_finished(i);
}

void BBDecoder_v2::run_jobs_from(size_t first, size_t total, JpegDecoder_v2 *jdec)
{
    const size_t end = first + claim_run_ < total ? first + claim_run_ : total;
    auto whole = [this](size_t i) {
        const JobPkg &job = jobs_[i];
        return job.kind == JOB_JPEG && job.width == BBDEC_BLK_SIZE && job.height == BBDEC_BLK_SIZE;
    };
    for (size_t i = first; i < end;) {
        size_t j = i;
        while (j < end && whole(j)) {
            j++;
        }
        if (j - i < 2 || jdec == nullptr) {
            run_job(i, jdec);
            i++;
            continue;
        }
        JpegBlockScan scans[kJobRunMax];
        const size_t stride = static_cast<size_t>(align_width_) * pixel_size_;
        for (size_t k = i; k < j; k++) {
            JobPkg &job = jobs_[k];
            scans[k - i] = {job.data, job.size, job.dest};
            /* a block whose cell is known goes there straight */
            if ((job_done_[k].load(std::memory_order_acquire) & kJobTarget) != 0) {
                job.direct = true;
                scans[k - i].place = job.target;
                scans[k - i].place_stride = stride;
            }
        }
        WholeBlockRun run{this, i};
        jdec->decode_blocks(scans, j - i, &BBDecoder_v2::whole_block_done, &run);
        i = j;
    }
}

void BBDecoder_v2::run_jobs()
{
    /* pairs with the store before the push: what the decode thread wrote
     * before it handed the item over (this object's construction included)
     * is seen here, whatever GLib's queue does to order it */
    items_pushed_.load(std::memory_order_acquire);
    size_t total = 0;
    Part part = PART_JPEG;
    {
        /* the jobs and the decoders' headers (or the changed cells) are
         * written before the part opens under this lock */
        std::lock_guard<std::mutex> guard(job_mutex_);
        items_pending_--;
        if (!jobs_open_) {
            job_cond_.notify_all();
            return;
        }
        items_active_++;
        total = jobs_total_;
        part = part_;
    }
    if (part == PART_SYNC) {
        sync_rows(total);
    } else {
        JpegDecoder_v2 *jdec = nullptr;
        for (size_t i = claim_jobs(); i < total; i = claim_jobs()) {
            if (jdec == nullptr) {
                jdec = get_jpegdecoder();
            }
            run_jobs_from(i, total, jdec);
        }
        if (jdec != nullptr) {
            release_jpegdecoder(jdec);
        }
    }
    std::lock_guard<std::mutex> guard(job_mutex_);
    if (--items_active_ == 0) {
        job_cond_.notify_all();
    }
}

void BBDecoder_v2::bbdec_unpackage_and_do(gpointer job_pkg, gpointer decoder)
{
    g_return_if_fail(job_pkg != NULL);
    static_cast<BBDecoder_v2 *>(decoder)->run_jobs();
}

void BBDecoder_v2::dec_jpeg_part(ByteReader &reader, size_t slots_offset)
{
    jobs_.clear();
    jpeg_slot_ = 0;
    uint16_t header_size = 0;
    if (!reader.u16(header_size) || !reader.skip(2)) {
        BBDEC_LOG_WARNING("dec_jpeg_part error!");
        return;
    }
    const size_t header_len = jdecs_.empty() ? 0 : jdecs_.front()->header_size();
    if (reader.has(header_len)) {
        for (auto &jdec : jdecs_) {
            jdec->copy_header(reader.cursor());
        }
    } else {
        BBDEC_LOG_WARNING("jpeg header record of %d bytes, %d left", static_cast<int>(header_size),
                          static_cast<int>(reader.remaining()));
    }
    if (!reader.skip(header_size)) {
        reader.skip(reader.remaining());
    }

    const size_t slot_bytes = static_cast<size_t>(BBDEC_BLK_PIXELS) * pixel_size_;
    while (reader.remaining() > 0) {
        const size_t record = reader.offset();
        uint16_t size = 0;
        uint8_t w = 0, h = 0;
        if (!reader.u16(size) || !reader.u8(w) || !reader.u8(h) || !reader.has(size)) {
            reader = ByteReader(data_buf_.get(), data_len_);
            reader.skip(record);
            break;
        }
        if (slots_offset + (jobs_.size() + 1) * slot_bytes > pix_buf_size_ || jobs_.size() >= job_capacity_) {
            BBDEC_LOG_WARNING("jpeg block %d has no room in the pixel buffer", static_cast<int>(jobs_.size()));
            reader.skip(reader.remaining() < size ? reader.remaining() : size);
            break;
        }
        jobs_.push_back(JobPkg{reader.cursor(), pix_buf_.get() + slots_offset + jobs_.size() * slot_bytes,
                               JOB_JPEG, size, w, h, false});
        reader.skip(size);
    }
    if (reader.remaining() != 0) {
        BBDEC_LOG_WARNING("dec_jpeg_part error!");
    }

    /* Open the part to one item per pool thread that has blocks to take
     * beside the decode thread; jobs_ stays as it is until finish_jobs()
     * has closed the part and seen every joined item finish. Without the
     * pool the decode thread decodes them all. */
    for (size_t i = 0; i < jobs_.size(); i++) {
        job_done_[i].store(0, std::memory_order_relaxed);
    }
    const size_t threads = pool_ != nullptr ? kPoolThreads + 1 : 1;
    const size_t share = jobs_.size() / (20 * threads);
    claim_run_ = share < kJobRun ? kJobRun : share > kJobRunMax ? kJobRunMax : share;
    const size_t runs = (jobs_.size() + claim_run_ - 1) / claim_run_;
    open_part(PART_JPEG, jobs_.size(), runs == 0 ? 0 : runs - 1);
}

void BBDecoder_v2::open_part(Part part, size_t total, size_t others)
{
    next_job_.store(0, std::memory_order_relaxed);
    int push = 0;
    {
        /* counting the items still pending, which join this part */
        std::lock_guard<std::mutex> guard(job_mutex_);
        part_ = part;
        jobs_total_ = total;
        jobs_open_ = true;
        if (pool_ != nullptr) {
            const int want = static_cast<int>(others < static_cast<size_t>(kPoolThreads) ? others : kPoolThreads);
            push = want > items_pending_ ? want - items_pending_ : 0;
            items_pending_ += push;
        }
    }
    for (int i = 0; i < push; i++) {
        items_pushed_.fetch_add(1, std::memory_order_release);
        if (!g_thread_pool_push(pool_, this, nullptr)) {
            std::lock_guard<std::mutex> guard(job_mutex_);
            items_pending_--; /* this item never runs */
        }
    }
}

void BBDecoder_v2::close_part()
{
    std::unique_lock<std::mutex> lock(job_mutex_);
    jobs_open_ = false;
    job_cond_.wait(lock, [this] { return items_active_ == 0; });
}

void BBDecoder_v2::sync_rows(size_t total)
{
    for (size_t r = next_job_.fetch_add(kSyncRows, std::memory_order_relaxed); r < total;
         r = next_job_.fetch_add(kSyncRows, std::memory_order_relaxed)) {
        copy_changed_rows(static_cast<uint32_t>(r), static_cast<uint32_t>(r + kSyncRows));
    }
}

void BBDecoder_v2::sync_changed_blocks()
{
    /* called with the image lock held: the items that join copy on behalf
     * of this thread, which waits for them before it lets the lock go */
    mark_changed_cells();
    const size_t cell_bytes = static_cast<size_t>(BBDEC_BLK_PIXELS) * pixel_size_;
    if (pool_ != nullptr && changed_.size() * cell_bytes >= kSyncShareBytes) {
        const size_t units = (blk_rows_ + kSyncRows - 1) / kSyncRows;
        open_part(PART_SYNC, blk_rows_, units - 1);
        sync_rows(blk_rows_);
        close_part();
    } else {
        copy_changed_rows(0, blk_rows_);
    }
    changed_.clear();
}

void BBDecoder_v2::await_job(size_t slot, uint32_t state)
{
    const size_t total = jobs_.size();
    for (uint32_t now = job_done_[slot].load(std::memory_order_acquire); (now & state) == 0;
         now = job_done_[slot].load(std::memory_order_acquire)) {
        const size_t i = claim_jobs();
        if (i < total) {
            run_jobs_from(i, total, own_jdec_);
        } else {
            job_done_[slot].wait(now, std::memory_order_acquire);
        }
    }
}

void BBDecoder_v2::finish_jobs()
{
    const size_t total = jobs_.size();
    for (size_t i = claim_jobs(); i < total; i = claim_jobs()) {
        run_jobs_from(i, total, own_jdec_);
    }
    close_part();
    /* every job is decoded, and placed where the walk gave its cell */
    for (size_t slot : placed_) {
        if (pending_slot_[jobs_[slot].blk] == static_cast<int32_t>(slot)) {
            pending_slot_[jobs_[slot].blk] = -1;
            check_placed(slot);
        }
    }
    placed_.clear();
}

bool BBDecoder_v2::cell_alone(uint32_t blk) const
{
    /* the last column (row) of a surface that is not whole blocks wide
     * (high) is shifted over the one before it */
    const uint32_t col = blk % blks_per_row_, row = blk / blks_per_row_;
    return (width_ % BBDEC_BLK_SIZE == 0 || col + 2 < blks_per_row_) &&
           (height_ % BBDEC_BLK_SIZE == 0 || row + 2 < blk_rows_);
}

void BBDecoder_v2::check_placed(size_t slot)
{
    const JobPkg &job = jobs_[slot];
    if (!job.ok) {
        BBDEC_LOG_WARNING("jpeg block %d (%dx%d) does not fill the %dx%d part of block %u", static_cast<int>(slot),
                          job.width, job.height, BBDEC_BLK_SIZE, BBDEC_BLK_SIZE, job.blk);
    }
}

void BBDecoder_v2::settle_block(uint32_t blk)
{
    if (blk >= pending_slot_.size() || pending_slot_[blk] < 0) {
        return;
    }
    const size_t slot = static_cast<size_t>(pending_slot_[blk]);
    pending_slot_[blk] = -1;
    await_job(slot, kJobPlaced);
    check_placed(slot);
}

void BBDecoder_v2::dec_jpeg2Img(int position, int count, uint32_t blk)
{
    const size_t slot = jpeg_slot_++;
    if (position < 0 || position > POS_RIGHT) {
        BBDEC_LOG_WARNING("[WRONG] bad jpeg type %d", position);
        return;
    }
    if (count <= 0 || count > BBDEC_BLK_SIZE) {
        return;
    }
    if (slot >= jobs_.size()) {
        BBDEC_LOG_WARNING("jpeg part of block %u has no jpeg block (%d in the picture)", blk,
                          static_cast<int>(jobs_.size()));
        return;
    }
    JobPkg &job = jobs_[slot];
    int dx, dy, w, h;
    part_shape(position, count, &dx, &dy, &w, &h);
    if (job.kind == JOB_JPEG && w == BBDEC_BLK_SIZE && h == BBDEC_BLK_SIZE &&
        job.width == BBDEC_BLK_SIZE && job.height == BBDEC_BLK_SIZE && cell_alone(blk)) {
        /* A whole block into a cell of its own: its decoder places it once
         * decoded (straight into the cell when it knows the cell by then),
         * and the walk goes on; whatever touches the cell later waits for it
         * (settle_block), what came before has touched it. Without the pool
         * the decode thread decodes such blocks after the walk. */
        settle_block(blk);
        const BlkPos pos = blk_map_[blk];
        job.target = curr_img_->at(static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y));
        job.blk = blk;
        if ((job_done_[slot].fetch_or(kJobTarget, std::memory_order_acq_rel) & kJobDone) == 0) {
            pending_slot_[blk] = static_cast<int32_t>(slot);
            placed_.push_back(slot);
            return;
        }
        /* decoded already: placed here */
    }
    await_job(slot, kJobDone);
    if (!job.ok || job.width != w || job.height != h) {
        BBDEC_LOG_WARNING("jpeg block %d (%dx%d) does not fill the %dx%d part of block %u",
                          static_cast<int>(slot), job.width, job.height, w, h, blk);
        return;
    }
    dec_data2Img(job.dest, blk, position, count, BBDEC_BLK_SIZE, static_cast<size_t>(count), align_width_);
}

} // namespace bbdec
