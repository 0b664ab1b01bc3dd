/* Version-2 block decoder: encoder versions above 2001000, any of the five
 * image formats, images rounded up to whole blocks, encoder-chosen cache
 * slots, zstd with the shared dictionary. */
#pragma once

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bbdecoder.h"
#include "jpegdecoder-v2.h"

namespace bbdec {

class BBDecoder_v2 : public BBDecoder {
public:
    BBDecoder_v2();
    ~BBDecoder_v2() override;

    bool init(int d_format, int e_format, int dc_id, uint32_t width, uint32_t height, uint32_t enc_version,
              uint32_t cache_len) override;
    bool malloc_decoder_mem(uint32_t blk_count) override;
    /* also forgets the JPEG jobs */
    void reset_pic_state() override;
    void dec_hash2Img(int cache_index, int position, int hash_type, int count, uint32_t blk_index) override;
    void sync_changed_blocks() override;
    int bbdec_get_render_rect(BBImgRect *rect) override;
    int bbdec_get_align_width() override { return static_cast<int>(align_width_); }
    int bbdec_get_align_high() override { return static_cast<int>(align_height_); }

    /* identifier of the last picture flagged as a suspected black screen */
    uint32_t last_black_pic() const { return last_black_id_; }
    /* true when JPEG blocks are decoded on the pool (else on the caller) */
    bool has_pool() const { return pool_ != nullptr; }
    /* Shuts the pool down: from now on the decode thread decodes every JPEG
     * block itself (the road taken when the pool cannot be created). Call
     * between pictures, on the decode thread. */
    void decode_without_pool() { destroy_thread_pool(); }

    /* One block of the JPEG part, decoded into its slot by a pool thread or
     * by the decode thread.
     *
     * Threads: the decode thread fills jobs_ and clears their done flags
     * while the part is closed, then opens it (jobs_open_, jobs_total_) and
     * pushes work items so that at most four are pending or running (none
     * for a single block). An item that starts while the part is open joins
     * it (items_active_); one that starts while it is closed returns without
     * touching anything, and one left pending from an earlier picture joins
     * the next. Every job is claimed exactly once through the atomic
     * next_job_ (claim_run_ at a time), by a joined item (run_jobs(), holding one queued JPEG
     * decoder while it decodes; see get_jpegdecoder) or by the decode thread
     * itself (its own fifth decoder). Whoever decodes a job writes only its
     * slot and `ok`, then sets its done flag with release. The decode thread
     * walks the block headers meanwhile: before it reads a job
     * (dec_jpeg2Img) it claims and decodes further jobs itself while that
     * job is not done, and waits on the job's done flag once none is left to
     * claim. After the walk it decodes what is left, closes the part and
     * waits on job_cond_ until no item is active; only then does it touch
     * jobs_ or the queued decoders again. It never waits for an item that
     * has not started.
     *
     * The copy of a large picture's changed cells into the output image
     * (sync_changed_blocks, image lock held) opens a part of the same kind:
     * the items that join claim block rows through next_job_ beside the
     * decode thread, which closes the part and waits for them before it
     * releases the image lock. */
    enum JobKind { JOB_JPEG = 0, JOB_QOI = 1 };
    struct JobPkg {
        const uint8_t *data;
        uint8_t *dest;
        int kind;
        uint32_t size;
        int width;  /* QOI: the expected decoded size */
        int height; /* QOI: the variant */
        bool ok;
        /* a whole block whose decoder places it: its cell in the working
         * image, and the block */
        uint8_t *target = nullptr;
        uint32_t blk = 0;
        bool direct = false; /* its decoder was given the cell with the job */
    };

protected:
    void settle_block(uint32_t blk) override;
    void dec_first_pic(int64_t start_us) override;
    void dec_follow_pic(uint32_t pic_id) override;
    void dec_new_data(int position, int count, uint32_t blk) override;
    void dec_cache_store(uint32_t blk, int slot) override;
    bool dec_fuzzy_block(uint32_t blk) override;

private:
    /* JPEG part and pool (bbdecoder-v2-jobs.cpp) */
    void dec_jpeg_part(ByteReader &reader, size_t slots_offset);
    void dec_jpeg2Img(int position, int count, uint32_t blk);
    /* decode thread: decodes unclaimed jobs until job `slot` has the
     * state bit `state` (done, or placed) */
    void await_job(size_t slot, uint32_t state);
    /* true when blk's cell in the working image overlaps no other cell */
    bool cell_alone(uint32_t blk) const;
    /* logs a placed job that left its cell as it was */
    void check_placed(size_t slot);
    /* the decoder of a placed job copies its slot into its cell */
    void place_job(size_t i);
    /* decode thread: decodes every unclaimed job, closes the part and waits
     * for the items that joined it */
    void finish_jobs();
    void init_jpegdecoder_que();
    void destroy_jpegdecoder_que();
    void init_thread_pool();
    void destroy_thread_pool();
    JpegDecoder_v2 *get_jpegdecoder();
    void release_jpegdecoder(JpegDecoder_v2 *jdec);
    static void bbdec_unpackage_and_do(gpointer job_pkg, gpointer decoder);
    void run_jobs();
    /* What the pool's items do while a part is open: decode the JPEG jobs,
     * or copy the changed cells of block rows into the output image. */
    enum Part { PART_JPEG, PART_SYNC };
    /* opens a part of total units to at most `others` items beside the
     * decode thread (pending items join it) */
    void open_part(Part part, size_t total, size_t others);
    /* closes the part and waits until no item that joined it runs */
    void close_part();
    /* copies block rows claimed kSyncRows at a time, below total */
    void sync_rows(size_t total);
    /* jobs claimed at once: whole blocks among them are decoded as one
     * image (JpegDecoder_v2::decode_blocks) */
    static constexpr size_t kJobRun = kJpegRunBlocks;
    /* ... and at most: a picture of many blocks is claimed in larger runs
     * (fewer set-ups of the library), still about twenty runs a thread */
    static constexpr size_t kJobRunMax = 4 * kJpegRunBlocks;
    /* first of the next claim_run_ unclaimed jobs (jobs_total_ or more
     * when none is left) */
    size_t claim_jobs() { return next_job_.fetch_add(claim_run_, std::memory_order_relaxed); }
    /* decodes the claimed jobs from `first` on, below total (jdec: a
     * decoder of this thread's, for JPEG), marking each done */
    void run_jobs_from(size_t first, size_t total, JpegDecoder_v2 *jdec);
    /* decodes job i and marks it done */
    void run_job(size_t i, JpegDecoder_v2 *jdec);
    void job_finished(size_t i);
    static void whole_block_done(void *decoder, size_t index, bool ok);
    void dec_jpeg_job(JobPkg &job, JpegDecoder_v2 *jdec);
    void dec_qoi_job(JobPkg &job);

    std::vector<uint8_t> fuzzy_blk_;
    std::vector<uint8_t> fuzzy_res_;
    uint32_t last_black_id_ = 0;
    int jpeg_yuv_type_ = 3;

    std::unique_ptr<JpegDecoder_v2> fuzzy_jdec_;
    /* owners of the queued decoders (0 to 3) and of the decode thread's own
     * (the last), which decodes the jobs that thread claims */
    std::vector<std::unique_ptr<JpegDecoder_v2>> jdecs_;
    JpegDecoder_v2 *own_jdec_ = nullptr;
    std::deque<JpegDecoder_v2 *> jdec_que_;
    std::mutex jdec_lock_;                /* guards jdec_que_ */
    std::condition_variable jdec_free_;   /* a decoder went back into jdec_que_ */
    GThreadPool *pool_ = nullptr;
    std::vector<JobPkg> jobs_; /* this picture's JPEG blocks, in slot order */
    /* job states (kJobDone etc.), one per job, as many as the pixel buffer
     * has slots */
    std::unique_ptr<std::atomic<uint32_t>[]> job_done_;
    /* per block: the job placed into its cell and not yet seen placed by
     * the decode thread (-1: none); and those jobs, in walk order */
    std::vector<int32_t> pending_slot_;
    std::vector<size_t> placed_;
    size_t job_capacity_ = 0;
    size_t jpeg_slot_ = 0;     /* next slot used by a block header */
    std::atomic<size_t> next_job_{0}; /* next job to claim */
    size_t claim_run_ = kJobRun;      /* jobs a claim takes; set while no part is open */
    std::mutex job_mutex_;            /* guards the five fields below */
    std::condition_variable job_cond_; /* items_active_ went down to 0 */
    bool jobs_open_ = false;          /* items that start now join the part */
    Part part_ = PART_JPEG;           /* what the open part is */
    size_t jobs_total_ = 0;           /* its units: jobs_ entries, or block rows */
    int items_active_ = 0;            /* items that joined and still run */
    int items_pending_ = 0;           /* items pushed and not started */
    std::atomic<uint32_t> items_pushed_{0}; /* stored before each push, loaded first by each item */
};

} // namespace bbdec
