/* Block decoder throughput on a 1920 x 1080 desktop sequence (head picture,
 * then follow pictures of mostly cached blocks with some moved, QOI and JPEG
 * blocks), the JPEG path against libjpeg-turbo decoding the same JPEG
 * blocks itself on one thread, a full refresh (every block of the screen a
 * new JPEG block) on one thread and with the pool against libjpeg-turbo on
 * as many threads, whole JPEG images through the decoder's JPEG decoder
 * against libjpeg-turbo, and the QOI decoder against the reference decoder
 * (qoi.h) on the same images. Rates are in megapixels per second of screen,
 * of JPEG pixels or of QOI pixels; a table of the ratios closes the
 * output. */
#include <benchmark/benchmark.h>

#include <glib.h>

/* The reference decoder allocates its output: give it one warm buffer, as
 * the block decoder decodes into a buffer of its own. */
namespace {
void *reference_output(size_t size);
void reference_release(void *) {}
} // namespace
#define QOI_MALLOC(size) reference_output(size)
#define QOI_FREE(p) reference_release(p)
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bbdec-qoi.h"
#include "bench-ratio.h"
#include "bbdec-wapper.h"
#include "bbdecoder-v2.h"
#include "follow-encoder.h"
#include "jpeg-encoder.h"
#include "jpegdecoder-v2.h"
#include "qoi-encoder.h"
#include "test-dictionary.h"

namespace testenc = tavro::testenc;

namespace {

void *reference_output(size_t size)
{
    static std::vector<uint8_t> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer.data();
}

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kCols = kW / 32, kBlocks = kCols * ((kH + 31) / 32); /* 60 x 34 */
constexpr int kPictures = 20;
constexpr int kLayout = 4;

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

/* Processor time of the whole process over wall time since its creation:
 * the cores a run actually had, which bounds what a pool can gain on a
 * loaded machine. */
class CoreMeter {
public:
    CoreMeter() : cpu_(process_cpu()), wall_(std::chrono::steady_clock::now()) {}
    double cores() const
    {
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_;
        return wall.count() > 0 ? (process_cpu() - cpu_) / wall.count() : 0;
    }

private:
    static double process_cpu()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double cpu_;
    std::chrono::steady_clock::time_point wall_;
};

/* A libjpeg-turbo decompressor of its own. */
struct TurboHandle {
    TurboHandle()
    {
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
    }
    ~TurboHandle() { jpeg_destroy_decompress(&cinfo); }
    TurboHandle(const TurboHandle &) = delete;
    TurboHandle &operator=(const TurboHandle &) = delete;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
};

/* libjpeg-turbo on a complete JPEG, one reused decompressor: rows of stride
 * bytes at out, every row left handed over in one call (the library fills
 * as many as it can). */
void turbo_decode(jpeg_decompress_struct &cinfo, const std::vector<uint8_t> &jpeg, uint8_t *out, size_t stride)
{
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[32];
        const JDIMENSION left = std::min<JDIMENSION>(cinfo.output_height - cinfo.output_scanline, 32);
        for (JDIMENSION r = 0; r < left; r++) {
            rows[r] = out + (cinfo.output_scanline + r) * stride;
        }
        jpeg_read_scanlines(&cinfo, rows, left);
    }
    jpeg_finish_decompress(&cinfo);
}

struct Decoder {
    explicit Decoder(uint32_t cache_len = 4096)
        : h(BB_decoder_create(0, 0, 0, kW, kH, 2005000, cache_len))
    {
    }
    ~Decoder() { BB_decoder_destroy(h); }
    void decode(const std::vector<uint8_t> &p) { BB_decoder_begin_decode(h, p.data(), static_cast<uint32_t>(p.size())); }
    BBDecHandle *h;
};

struct Sequence {
    std::vector<uint8_t> head;
    std::vector<std::vector<uint8_t>> desktop;     /* mostly cached blocks */
    std::vector<std::vector<uint8_t>> jpeg_only;   /* JPEG blocks only */
    std::vector<std::vector<uint8_t>> jpeg_blocks; /* the same blocks as complete JPEGs */
    size_t jpeg_pixels_per_picture = 0;
};

const Sequence &sequence()
{
    static const Sequence seq = [] {
        testenc::use_test_dictionary();
        g_log_set_default_handler(quiet, nullptr);
        Sequence s;
        const testenc::StreamParams params{2005000, testenc::RGB32};
        testenc::StreamEncoder enc(params, kW, kH, 4096);
        testenc::HeadOptions head;
        for (uint32_t b = 0; b < 400; b++) {
            head.cached.push_back({b * 5, static_cast<uint16_t>(10 + b)});
        }
        s.head = enc.head(testenc::test_pattern(kW, kH, 4, 1), head);
        for (int pic = 1; pic <= kPictures; pic++) {
            const testenc::Surface target = testenc::test_pattern(kW, kH, 4, 10 + pic);
            testenc::FollowOptions o;
            o.img_id = static_cast<uint32_t>(pic + 20);
            o.jpeg_layout = kLayout;
            for (uint32_t i = 0; i < 400; i++) {
                const uint32_t blk = (i * 7 + pic * 13) % kBlocks;
                testenc::BlockSpec b{.block = blk, .etype = 0, .cache = static_cast<int>(10 + (i + pic) % 400)};
                if (i % 10 == 1 && blk >= kCols) {
                    b = {.block = blk, .etype = 5, .vx = 0, .vy = -32};
                } else if (i % 20 == 2) {
                    b = {.block = blk, .etype = 12};
                } else if (i % 7 == 3) {
                    b = {.block = blk, .etype = 12, .jpeg = true};
                }
                o.blocks.push_back(b);
            }
            s.desktop.push_back(enc.follow(target, o));

            testenc::FollowOptions j;
            j.img_id = static_cast<uint32_t>(pic + 40);
            j.jpeg_layout = kLayout;
            for (uint32_t i = 0; i < 240; i++) {
                const uint32_t blk = (i * 11 + pic * 17) % kBlocks;
                j.blocks.push_back({.block = blk, .etype = 12, .jpeg = true});
                uint32_t x, y;
                enc.block_pos(blk, &x, &y);
                s.jpeg_blocks.push_back(testenc::jpeg_encode(target.at(x, y), 32, 32, target.stride(), JCS_EXT_BGRA, kLayout));
            }
            s.jpeg_only.push_back(enc.follow(target, j));
        }
        s.jpeg_pixels_per_picture = 240 * 1024;
        return s;
    }();
    return seq;
}

void BM_HeadPicture(benchmark::State &state)
{
    const Sequence &s = sequence();
    Decoder d;
    for (auto _ : state) {
        d.decode(s.head);
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_DesktopFollowPictures(benchmark::State &state)
{
    const Sequence &s = sequence();
    Decoder d;
    d.decode(s.head);
    for (auto _ : state) {
        for (const auto &p : s.desktop) {
            d.decode(p);
        }
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6 * kPictures * state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(kPictures) * state.iterations(), benchmark::Counter::kIsRate);
}

/* JPEG pixels per second through the decoder (pool of four threads). */
void BM_JpegPicturesDecoder(benchmark::State &state)
{
    const Sequence &s = sequence();
    Decoder d;
    d.decode(s.head);
    const CoreMeter meter;
    for (auto _ : state) {
        for (const auto &p : s.jpeg_only) {
            d.decode(p);
        }
    }
    state.counters["cores"] = meter.cores();
    state.counters["jpeg MP/s"] = benchmark::Counter(
        static_cast<double>(s.jpeg_pixels_per_picture) / 1e6 * kPictures * state.iterations(),
        benchmark::Counter::kIsRate);
}

/* The same blocks, one thread: the decoder's JPEG decoder (stored header,
 * then scan data), in runs of the blocks a decoding thread claims at once,
 * as the pool decodes them ... */
void BM_JpegBlocksJpegDecoderV2(benchmark::State &state)
{
    const Sequence &s = sequence();
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 0);
    jdec.get_jpeg_header(kLayout);
    const size_t n = s.jpeg_blocks.size();
    std::vector<uint8_t> out(n * 32 * 32 * 4);
    std::vector<bbdec::JpegBlockScan> scans;
    for (size_t i = 0; i < n; i++) {
        const auto &j = s.jpeg_blocks[i];
        scans.push_back({j.data() + testenc::kJpegColorHeader, j.size() - testenc::kJpegColorHeader,
                         out.data() + i * 32 * 32 * 4});
    }
    size_t failed = 0;
    auto done = [](void *failures, size_t, bool ok) { *static_cast<size_t *>(failures) += ok ? 0 : 1; };
    for (auto _ : state) {
        for (size_t i = 0; i < n; i += bbdec::kJpegRunBlocks) {
            jdec.decode_blocks(scans.data() + i, std::min(bbdec::kJpegRunBlocks, n - i), done, &failed);
        }
    }
    /* every block must give the pixels of libjpeg-turbo on its whole JPEG */
    for (size_t i = 0; i < n && failed == 0; i++) {
        if (testenc::jpeg_decode(s.jpeg_blocks[i], JCS_EXT_BGRA) !=
            std::vector<uint8_t>(out.begin() + i * 4096, out.begin() + (i + 1) * 4096)) {
            failed = 1;
        }
    }
    if (failed != 0) {
        state.SkipWithError("pixels differ from libjpeg-turbo's");
    }
    state.counters["jpeg MP/s"] = benchmark::Counter(
        static_cast<double>(n) * 1024 / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

/* ... and libjpeg-turbo on the complete JPEGs (all 32 x 32). */
void BM_JpegBlocksLibjpegTurbo(benchmark::State &state)
{
    const Sequence &s = sequence();
    TurboHandle turbo;
    std::vector<uint8_t> out(32 * 32 * 4);
    const CoreMeter meter;
    for (auto _ : state) {
        for (const auto &j : s.jpeg_blocks) {
            turbo_decode(turbo.cinfo, j, out.data(), 32 * 4);
        }
    }
    state.counters["cores"] = meter.cores();
    state.counters["jpeg MP/s"] = benchmark::Counter(
        static_cast<double>(s.jpeg_blocks.size()) * 1024 / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

/* A full refresh as the display decodes it (RGB32, encoder version 2005000,
 * cache 32768): every block of a 1920 x 1056 screen a new JPEG block. The
 * content is a desktop of three kinds of block: the smooth test pattern,
 * photo-like noise over it, and dark strokes on a light ground like text. */
constexpr uint32_t kRefreshH = 1056;
constexpr uint32_t kRefreshBlocks = kCols * (kRefreshH / 32); /* 60 x 33 */
constexpr int kRefreshPictures = 4;
constexpr uint32_t kDisplayCache = 32768;
/* the pool's threads plus the decode thread, and libjpeg-turbo's threads */
constexpr int kPoolThreads = 5;

testenc::Surface desktop_surface(uint32_t w, uint32_t h, uint32_t seed)
{
    testenc::Surface s = testenc::test_pattern(w, h, 4, seed);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t kind = (x / 32 * 5 + y / 32 * 11 + seed) % 3;
            uint8_t *p = s.at(x, y);
            const uint32_t r = static_cast<uint32_t>(rng());
            if (kind == 1) { /* photo */
                for (int k = 0; k < 3; k++) {
                    p[k] = static_cast<uint8_t>(std::clamp(p[k] + static_cast<int>((r >> (8 * k)) & 31) - 16, 0, 255));
                }
            } else if (kind == 2) { /* text: strokes on rows 2-6 of every 9, gaps between glyphs */
                const bool ink = y % 9 >= 2 && y % 9 <= 6 && x % 7 != 0 && ((r & 3) == 0 || (x + y) % 5 == 0);
                for (int k = 0; k < 3; k++) {
                    p[k] = ink ? 30 : 240;
                }
            }
        }
    }
    return s;
}

struct Refresh {
    std::vector<uint8_t> head;
    std::vector<std::vector<uint8_t>> pictures;
    /* per picture: every block as a complete JPEG, in block order */
    std::vector<std::vector<std::vector<uint8_t>>> blocks;
    /* per picture: the screen libjpeg-turbo's decodings of the blocks give */
    std::vector<std::vector<uint8_t>> expected;
};

const Refresh &refresh()
{
    static const Refresh r = [] {
        (void)sequence(); /* the dictionary and a quiet log */
        Refresh f;
        const testenc::StreamParams params{2005000, testenc::RGB32};
        testenc::StreamEncoder enc(params, kW, kRefreshH, kDisplayCache);
        f.head = enc.head(testenc::test_pattern(kW, kRefreshH, 4, 1));
        for (int pic = 0; pic < kRefreshPictures; pic++) {
            const testenc::Surface target = desktop_surface(kW, kRefreshH, static_cast<uint32_t>(pic + 2));
            testenc::FollowOptions o;
            o.img_id = static_cast<uint32_t>(pic + 1);
            o.jpeg_layout = kLayout;
            std::vector<std::vector<uint8_t>> blocks;
            std::vector<uint8_t> expected(static_cast<size_t>(kW) * kRefreshH * 4);
            for (uint32_t blk = 0; blk < kRefreshBlocks; blk++) {
                o.blocks.push_back({.block = blk, .etype = 12, .jpeg = true});
                uint32_t x, y;
                enc.block_pos(blk, &x, &y);
                blocks.push_back(
                    testenc::jpeg_encode(target.at(x, y), 32, 32, target.stride(), JCS_EXT_BGRA, kLayout));
                const std::vector<uint8_t> px = testenc::jpeg_decode(blocks.back(), JCS_EXT_BGRA);
                for (uint32_t row = 0; row < 32; row++) {
                    memcpy(expected.data() + ((y + row) * kW + x) * 4, px.data() + row * 32 * 4, 32 * 4);
                }
            }
            f.pictures.push_back(enc.follow(target, o));
            f.blocks.push_back(std::move(blocks));
            f.expected.push_back(std::move(expected));
        }
        return f;
    }();
    return r;
}

void refresh_rate(benchmark::State &state, const CoreMeter &meter)
{
    state.counters["cores"] = meter.cores();
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(kW) * kRefreshH / 1e6 * kRefreshPictures * state.iterations(), benchmark::Counter::kIsRate);
}

/* The block decoder through the display's entry points: with its pool
 * (argument 5: four pool threads and the decode thread) or without it
 * (argument 1: the decode thread alone). */
void BM_FullRefreshBlockDecoder(benchmark::State &state)
{
    const Refresh &r = refresh();
    BBDecHandle *h = BB_decoder_create(0, 0, 0, kW, kRefreshH, 2005000, kDisplayCache);
    auto *v2 = dynamic_cast<bbdec::BBDecoder_v2 *>(BB_decoder_object(h));
    if (v2 == nullptr) {
        state.SkipWithError("no version-2 decoder");
        BB_decoder_destroy(h);
        return;
    }
    if (state.range(0) == 1) {
        v2->decode_without_pool();
    }
    BB_decoder_begin_decode(h, r.head.data(), static_cast<uint32_t>(r.head.size()));
    const CoreMeter meter;
    for (auto _ : state) {
        for (const auto &p : r.pictures) {
            BB_decoder_begin_decode(h, p.data(), static_cast<uint32_t>(p.size()));
        }
    }
    refresh_rate(state, meter);
    /* every block must show libjpeg-turbo's pixels of its JPEG */
    for (int pic = 0; pic < kRefreshPictures; pic++) {
        const auto &p = r.pictures[static_cast<size_t>(pic)];
        const uint8_t *out = BB_decoder_begin_decode(h, p.data(), static_cast<uint32_t>(p.size()));
        if (out == nullptr || memcmp(out, r.expected[static_cast<size_t>(pic)].data(), r.expected[0].size()) != 0) {
            state.SkipWithError("a block differs from libjpeg-turbo's pixels");
            break;
        }
    }
    BB_decoder_destroy(h);
}

/* libjpeg-turbo decoding every block as the complete JPEG it is straight
 * into the screen, on as many threads as the argument says (the calling one
 * among them), each with its own decompressor, claiming the picture's
 * blocks eight at a time. */
class TurboThreads {
public:
    explicit TurboThreads(int threads)
    {
        for (int i = 0; i < threads; i++) {
            handles_.push_back(std::make_unique<TurboHandle>());
        }
        for (int i = 1; i < threads; i++) {
            workers_.emplace_back([this, i] { work(i); });
        }
    }
    ~TurboThreads()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto &t : workers_) {
            t.join();
        }
    }
    void decode(const std::vector<std::vector<uint8_t>> &blocks, uint8_t *screen)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_ = &blocks;
            screen_ = screen;
            next_.store(0, std::memory_order_relaxed);
            busy_ = static_cast<int>(workers_.size());
            generation_++;
        }
        wake_.notify_all();
        claim(*handles_[0]);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    static constexpr size_t kClaim = 8;

    void work(int i)
    {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
                if (quit_) {
                    return;
                }
                seen = generation_;
            }
            claim(*handles_[static_cast<size_t>(i)]);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) {
                done_.notify_one();
            }
        }
    }
    void claim(TurboHandle &h)
    {
        const size_t n = blocks_->size();
        for (size_t first = next_.fetch_add(kClaim); first < n; first = next_.fetch_add(kClaim)) {
            for (size_t b = first; b < std::min(first + kClaim, n); b++) {
                turbo_decode(h.cinfo, (*blocks_)[b], screen_ + ((b / kCols) * 32 * kW + (b % kCols) * 32) * 4, kW * 4);
            }
        }
    }
    std::vector<std::unique_ptr<TurboHandle>> handles_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    bool quit_ = false;
    int busy_ = 0;
    const std::vector<std::vector<uint8_t>> *blocks_ = nullptr;
    uint8_t *screen_ = nullptr;
    std::atomic<size_t> next_{0};
};

void BM_FullRefreshLibjpegTurbo(benchmark::State &state)
{
    const Refresh &r = refresh();
    std::vector<uint8_t> screen(static_cast<size_t>(kW) * kRefreshH * 4);
    TurboThreads threads(static_cast<int>(state.range(0)));
    const CoreMeter meter;
    for (auto _ : state) {
        for (const auto &blocks : r.blocks) {
            threads.decode(blocks, screen.data());
        }
    }
    refresh_rate(state, meter);
    if (screen != r.expected.back()) {
        state.SkipWithError("the screen differs from the blocks' pixels");
    }
}

/* A whole image (256 x 256, or 1920 x 1080) in the stream's JPEG form: the
 * decoder's JPEG decoder on the stored header and the image's scan data ... */
struct WholeImage {
    uint32_t w, h;
    std::vector<uint8_t> jpeg;
    std::vector<uint8_t> pixels; /* libjpeg-turbo's */
};

const WholeImage &whole_image(int64_t height)
{
    static const WholeImage images[2] = {[] {
                                             WholeImage i{256, 256, {}, {}};
                                             const testenc::Surface s = desktop_surface(i.w, i.h, 7);
                                             i.jpeg = testenc::jpeg_encode(s.pixels.data(), 256, 256, s.stride(),
                                                                           JCS_EXT_BGRA, kLayout);
                                             i.pixels = testenc::jpeg_decode(i.jpeg, JCS_EXT_BGRA);
                                             return i;
                                         }(),
                                         [] {
                                             WholeImage i{kW, kH, {}, {}};
                                             const testenc::Surface s = desktop_surface(i.w, i.h, 8);
                                             i.jpeg = testenc::jpeg_encode(s.pixels.data(), kW, kH, s.stride(),
                                                                           JCS_EXT_BGRA, kLayout);
                                             i.pixels = testenc::jpeg_decode(i.jpeg, JCS_EXT_BGRA);
                                             return i;
                                         }()};
    return images[height == 256 ? 0 : 1];
}

void image_rate(benchmark::State &state, const WholeImage &img)
{
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(img.w) * img.h / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

bool decode_whole(bbdec::JpegDecoder_v2 &jdec, const WholeImage &img, uint8_t *out)
{
    const uint8_t *scan = img.jpeg.data() + testenc::kJpegColorHeader;
    const size_t scan_size = img.jpeg.size() - testenc::kJpegColorHeader;
    return jdec.begin_decode_with_header(scan, scan_size, static_cast<int>(img.w), static_cast<int>(img.h)) &&
           jdec.decode(out, img.w * 4, img.h);
}

void BM_JpegImageJpegDecoderV2(benchmark::State &state)
{
    const WholeImage &img = whole_image(state.range(0));
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 0);
    jdec.get_jpeg_header(kLayout);
    std::vector<uint8_t> out(img.pixels.size());
    bool ok = true;
    for (auto _ : state) {
        ok = decode_whole(jdec, img, out.data()) && ok;
    }
    if (!ok || out != img.pixels) {
        state.SkipWithError("pixels differ from libjpeg-turbo's");
    }
    image_rate(state, img);
}

/* ... and libjpeg-turbo on the complete image, one reused decompressor. */
void BM_JpegImageLibjpegTurbo(benchmark::State &state)
{
    const WholeImage &img = whole_image(state.range(0));
    TurboHandle turbo;
    std::vector<uint8_t> out(img.pixels.size());
    for (auto _ : state) {
        turbo_decode(turbo.cinfo, img.jpeg, out.data(), static_cast<size_t>(img.w) * 4);
    }
    image_rate(state, img);
}

/* Both again, taking turns image by image (each the first every other
 * time), each into its own buffer: a change of the machine's load within a
 * run, which the runs above see at different times, falls on both alike.
 * The rates are each one's pixels over the time its decodings took. */
void BM_JpegImageInTurns(benchmark::State &state)
{
    const WholeImage &img = whole_image(state.range(0));
    bbdec::JpegDecoder_v2 jdec(BBDEC_IMG_RGB32, BBDEC_IMG_RGB32, 0);
    jdec.get_jpeg_header(kLayout);
    TurboHandle turbo;
    std::vector<uint8_t> ours(img.pixels.size()), anchor(img.pixels.size());
    std::chrono::duration<double> ours_time{0}, anchor_time{0};
    bool ok = true, ours_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; turn++) {
            const bool mine = (turn == 0) == ours_first;
            const auto start = std::chrono::steady_clock::now();
            if (mine) {
                ok = decode_whole(jdec, img, ours.data()) && ok;
            } else {
                turbo_decode(turbo.cinfo, img.jpeg, anchor.data(), static_cast<size_t>(img.w) * 4);
            }
            (mine ? ours_time : anchor_time) += std::chrono::steady_clock::now() - start;
        }
        ours_first = !ours_first;
    }
    if (!ok || ours != img.pixels || anchor != img.pixels) {
        state.SkipWithError("pixels differ from libjpeg-turbo's");
    }
    const double mp = static_cast<double>(img.w) * img.h / 1e6 * static_cast<double>(state.iterations());
    state.counters["ours MP/s"] = ours_time.count() > 0 ? mp / ours_time.count() : 0;
    state.counters["anchor MP/s"] = anchor_time.count() > 0 ? mp / anchor_time.count() : 0;
}

/* QOI images of a whole screen, 4 bytes per pixel: the desktop-like test
 * pattern, and noise (every pixel a new colour). */
struct QoiImages {
    std::vector<uint8_t> desktop, noise;
};

const QoiImages &qoi_images()
{
    static const QoiImages images = [] {
        QoiImages q;
        const testenc::Surface desk = testenc::test_pattern(kW, kH, 4, 3);
        q.desktop = testenc::qoi_encode(desk.pixels.data(), kW, kH, 4);
        std::vector<uint8_t> noise(static_cast<size_t>(kW) * kH * 4);
        std::mt19937 rng(5);
        for (size_t i = 0; i < noise.size(); i++) {
            noise[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
        }
        q.noise = testenc::qoi_encode(noise.data(), kW, kH, 4);
        return q;
    }();
    return images;
}

const std::vector<uint8_t> &qoi_image(int which)
{
    return which == 0 ? qoi_images().desktop : qoi_images().noise;
}

void qoi_rate(benchmark::State &state)
{
    state.SetLabel(state.range(0) == 0 ? "desktop" : "noise");
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

/* The block decoder's QOI decoder into a buffer of the caller's... */
void BM_QoiBlockDecoder(benchmark::State &state)
{
    const std::vector<uint8_t> &img = qoi_image(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
    bbdec::QoiDesc desc;
    size_t size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bbdec::qoi_decode(img.data(), img.size(), &desc, 4, out.data(), &size));
    }
    /* both decoders must give the same pixels */
    qoi_desc ref_desc;
    void *ref = ::qoi_decode(img.data(), static_cast<int>(img.size()), &ref_desc, 4);
    if (ref == nullptr || memcmp(ref, out.data(), out.size()) != 0) {
        state.SkipWithError("pixels differ from the reference decoder");
    }
    qoi_rate(state);
}

/* ... and the reference decoder on the same image. */
void BM_QoiReference(benchmark::State &state)
{
    const std::vector<uint8_t> &img = qoi_image(static_cast<int>(state.range(0)));
    qoi_desc desc;
    for (auto _ : state) {
        void *px = ::qoi_decode(img.data(), static_cast<int>(img.size()), &desc, 4);
        benchmark::DoNotOptimize(px);
        QOI_FREE(px);
    }
    qoi_rate(state);
}

} // namespace

/* Every case runs five times, the repetitions of all cases shuffled
 * together, so that a change of the machine's load falls on ours and on the
 * anchors alike; the table takes medians. */
constexpr int kRepetitions = 5;

BENCHMARK(BM_QoiBlockDecoder)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QoiReference)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadPicture)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DesktopFollowPictures)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegPicturesDecoder)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegBlocksJpegDecoderV2)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegBlocksLibjpegTurbo)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullRefreshBlockDecoder)->Arg(1)->Arg(kPoolThreads)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullRefreshLibjpegTurbo)->Arg(1)->Arg(kPoolThreads)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegImageJpegDecoderV2)->Arg(256)->Arg(1080)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegImageLibjpegTurbo)->Arg(256)->Arg(1080)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegImageInTurns)->Arg(256)->Arg(1080)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    tavro::bench::initialize_shuffled(argc, argv);
    tavro::bench::RatioReporter reporter({"MP/s", "jpeg MP/s", "cores", "ours MP/s", "anchor MP/s"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto median = [&](const char *name, const char *counter) {
        return reporter.spread(std::string(name) + "/", counter).median;
    };

    struct Row {
        const char *what, *ours, *anchor, *counter, *anchor_name;
    };
    const Row rows[] = {
        {"QOI, desktop image", "BM_QoiBlockDecoder/0", "BM_QoiReference/0", "MP/s", "qoi.h"},
        {"QOI, noise", "BM_QoiBlockDecoder/1", "BM_QoiReference/1", "MP/s", "qoi.h"},
        {"JPEG blocks, pool", "BM_JpegPicturesDecoder", "BM_JpegBlocksLibjpegTurbo", "jpeg MP/s",
         "libjpeg-turbo, 1 thread"},
        {"JPEG blocks, 1 thread", "BM_JpegBlocksJpegDecoderV2", "BM_JpegBlocksLibjpegTurbo", "jpeg MP/s",
         "libjpeg-turbo, 1 thread"},
        {"full refresh, 1 thread", "BM_FullRefreshBlockDecoder/1", "BM_FullRefreshLibjpegTurbo/1", "MP/s",
         "libjpeg-turbo, 1 thread"},
        {"full refresh, 5 threads", "BM_FullRefreshBlockDecoder/5", "BM_FullRefreshLibjpegTurbo/5", "MP/s",
         "libjpeg-turbo, 5 threads"},
        {"full refresh cores, 1", "BM_FullRefreshBlockDecoder/1", "BM_FullRefreshLibjpegTurbo/1", "cores",
         "processor time over wall time"},
        {"full refresh cores, 5", "BM_FullRefreshBlockDecoder/5", "BM_FullRefreshLibjpegTurbo/5", "cores",
         "processor time over wall time"},
        {"JPEG image 256x256", "BM_JpegImageJpegDecoderV2/256", "BM_JpegImageLibjpegTurbo/256", "MP/s",
         "libjpeg-turbo, 1 thread"},
        {"JPEG image 1920x1080", "BM_JpegImageJpegDecoderV2/1080", "BM_JpegImageLibjpegTurbo/1080", "MP/s",
         "libjpeg-turbo, 1 thread"},
    };
    std::printf("\nMedians over %d repetitions\n%-24s %12s %12s %8s  %s\n", kRepetitions, "path (MP/s)", "ours",
                "anchor", "ratio", "anchor");
    for (const Row &r : rows) {
        const double ours = median(r.ours, r.counter), anchor = median(r.anchor, r.counter);
        if (ours > 0 && anchor > 0) {
            const char *format = strcmp(r.counter, "cores") == 0 ? "%-24s %12.2f %12.2f %8.2f  %s\n"
                                                                  : "%-24s %12.1f %12.1f %8.2f  %s\n";
            std::printf(format, r.what, ours, anchor, ours / anchor, r.anchor_name);
        }
    }
    for (const char *size : {"256", "1080"}) {
        const std::string name = std::string("BM_JpegImageInTurns/") + size;
        const double ours = median(name.c_str(), "ours MP/s"), anchor = median(name.c_str(), "anchor MP/s");
        if (ours > 0 && anchor > 0) {
            std::printf("%-24s %12.1f %12.1f %8.2f  %s\n",
                        strcmp(size, "256") == 0 ? "JPEG image 256, turns" : "JPEG image 1080, turns", ours, anchor,
                        ours / anchor, "libjpeg-turbo, 1 thread, image by image in turns");
        }
    }
    const double pool_cores = median("BM_JpegPicturesDecoder", "cores");
    const double anchor_cores = median("BM_JpegBlocksLibjpegTurbo", "cores");
    if (pool_cores > 0 && anchor_cores > 0) {
        std::printf("%-24s %12.2f %12.2f %8s  (processor time over wall time; the pool gains at most what it gets)\n",
                    "cores had, JPEG runs", pool_cores, anchor_cores, "-");
        const double pool = median("BM_JpegPicturesDecoder", "jpeg MP/s") / pool_cores;
        const double anchor = median("BM_JpegBlocksLibjpegTurbo", "jpeg MP/s") / anchor_cores;
        std::printf("%-24s %12.1f %12.1f %8.2f  (MP per processor second, all threads)\n", "JPEG blocks, per core",
                    pool, anchor, pool / anchor);
    }
    const double head = median("BM_HeadPicture", "MP/s");
    if (head > 0) {
        std::printf("%-24s %12.1f %12s %8s  (%.2f ms per picture)\n", "head picture 1920x1080", head, "-", "-",
                    static_cast<double>(kW) * kH / 1e6 / head * 1000);
    }
    benchmark::Shutdown();
    return 0;
}
