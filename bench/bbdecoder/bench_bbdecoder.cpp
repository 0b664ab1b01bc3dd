/* Block decoder throughput on a 1920 x 1080 desktop sequence (head picture,
 * then follow pictures of mostly cached blocks with some moved, QOI and JPEG
 * blocks), the JPEG path against libjpeg-turbo decoding the same JPEG
 * blocks itself on one thread, and the QOI decoder against the reference
 * decoder (qoi.h) on the same images. Rates are in megapixels per second of
 * screen, of JPEG pixels or of QOI pixels; a table of the ratios closes the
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
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bbdec-qoi.h"
#include "bench-ratio.h"
#include "bbdec-wapper.h"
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

/* ... and libjpeg-turbo on the complete JPEGs (all 32 x 32), one reused
 * decompressor, every row left handed over in one call. */
void BM_JpegBlocksLibjpegTurbo(benchmark::State &state)
{
    const Sequence &s = sequence();
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    std::vector<uint8_t> out(32 * 32 * 4);
    const CoreMeter meter;
    for (auto _ : state) {
        for (const auto &j : s.jpeg_blocks) {
            jpeg_mem_src(&cinfo, j.data(), static_cast<unsigned long>(j.size()));
            jpeg_read_header(&cinfo, TRUE);
            cinfo.out_color_space = JCS_EXT_BGRA;
            jpeg_start_decompress(&cinfo);
            while (cinfo.output_scanline < cinfo.output_height) {
                /* every row left in one call: the library fills as many as it can */
                JSAMPROW rows[32];
                const JDIMENSION left = std::min<JDIMENSION>(cinfo.output_height - cinfo.output_scanline, 32);
                for (JDIMENSION r = 0; r < left; r++) {
                    rows[r] = out.data() + (cinfo.output_scanline + r) * 32 * 4;
                }
                jpeg_read_scanlines(&cinfo, rows, left);
            }
            jpeg_finish_decompress(&cinfo);
        }
    }
    jpeg_destroy_decompress(&cinfo);
    state.counters["cores"] = meter.cores();
    state.counters["jpeg MP/s"] = benchmark::Counter(
        static_cast<double>(s.jpeg_blocks.size()) * 1024 / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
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

int main(int argc, char **argv)
{
    tavro::bench::initialize_shuffled(argc, argv);
    tavro::bench::RatioReporter reporter({"MP/s", "jpeg MP/s", "cores"});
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
    };
    std::printf("\nMedians over %d repetitions\n%-24s %12s %12s %8s  %s\n", kRepetitions, "path (MP/s)", "ours",
                "anchor", "ratio", "anchor");
    for (const Row &r : rows) {
        const double ours = median(r.ours, r.counter), anchor = median(r.anchor, r.counter);
        if (ours > 0 && anchor > 0) {
            std::printf("%-24s %12.1f %12.1f %8.2f  %s\n", r.what, ours, anchor, ours / anchor, r.anchor_name);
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
