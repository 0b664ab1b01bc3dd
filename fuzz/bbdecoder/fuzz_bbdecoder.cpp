/* libFuzzer target: picture sequences through both block decoders. The
 * harness compresses each picture itself, so mutations reach the picture
 * format rather than dying in the entropy layer.
 *
 * Set-up is made once per process: a decoder is created once per stream
 * parameters (version, format, width, height) and kept, the most recently
 * used kKeptDecoders of them, and the compressors are made once. A kept
 * decoder carries its pictures and block cache over from earlier inputs,
 * so every input continues a stream, as a host may send any picture after
 * any other. To replay a single input from a fresh decoder (a crash found
 * in a continued stream), set TAVRO_FUZZ_FRESH_DECODER=1. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zlib.h>
#include <zstd.h>

#include <glib.h>

#include <stdlib.h>

#include <list>
#include <tuple>
#include <vector>

#include "bbdec-wapper.h"
#include "fuzz-input.h"
#include "test-dictionary.h"

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

constexpr size_t kKeptDecoders = 64;

/* Compressors write into this buffer, kept between pictures; the picture
 * then gets a buffer of its own size, so that reads past it are caught. */
std::vector<uint8_t> &scratch(size_t size)
{
    static std::vector<uint8_t> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer;
}

/* zlib with a small window and hash: cheap to reset for every picture;
 * any zlib stream is what the decoder reads. */
std::vector<uint8_t> deflate_picture(const uint8_t *data, size_t size)
{
    static z_stream *zs = [] {
        auto *z = new z_stream{};
        if (deflateInit2(z, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY) != Z_OK)
            abort();
        return z;
    }();
    if (deflateReset(zs) != Z_OK)
        return {};
    const size_t bound = deflateBound(zs, static_cast<uLong>(size));
    std::vector<uint8_t> &out = scratch(bound);
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = static_cast<uInt>(size);
    zs->next_out = out.data();
    zs->avail_out = static_cast<uInt>(bound);
    if (deflate(zs, Z_FINISH) != Z_STREAM_END)
        return {};
    return std::vector<uint8_t>(out.data(), out.data() + (bound - zs->avail_out));
}

std::vector<uint8_t> compress(const uint8_t *data, size_t size, bool zstd)
{
    if (!zstd) {
        return deflate_picture(data, size);
    }
    static ZSTD_CCtx *cctx = ZSTD_createCCtx();
    static ZSTD_CDict *cdict = ZSTD_createCDict(tavro::testenc::test_dictionary().data(),
                                                tavro::testenc::test_dictionary().size(), 1);
    const size_t bound = ZSTD_compressBound(size);
    std::vector<uint8_t> &out = scratch(bound);
    const size_t n = ZSTD_compress_usingCDict(cctx, out.data(), bound, data, size, cdict);
    if (ZSTD_isError(n)) {
        return {};
    }
    return std::vector<uint8_t>(out.data(), out.data() + n);
}

struct KeptDecoder {
    std::tuple<uint32_t, int, uint32_t, uint32_t> key;
    BBDecHandle *dec;
};

/* The kept decoders, most recently used first; destroyed at exit. */
struct KeptDecoders : std::list<KeptDecoder> {
    ~KeptDecoders()
    {
        for (KeptDecoder &k : *this) {
            BB_decoder_destroy(k.dec);
        }
    }
};

BBDecHandle *decoder_for(uint32_t version, int format, uint32_t width, uint32_t height)
{
    static KeptDecoders kept;
    const auto key = std::make_tuple(version, format, width, height);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->key == key) {
            kept.splice(kept.begin(), kept, it);
            return it->dec;
        }
    }
    if (kept.size() == kKeptDecoders) {
        BB_decoder_destroy(kept.back().dec);
        kept.pop_back();
    }
    kept.push_front({key, BB_decoder_create(format, format, 0, width, height, version, tavro::fuzz::kCacheLen)});
    return kept.front().dec;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tavro::testenc::use_test_dictionary();
    g_log_set_default_handler(quiet, nullptr);
    /* The decoders' JPEG pools share GLib's idle threads: keep them all,
     * for ever, rather than end and start threads as decoders come and go. */
    g_thread_pool_set_max_unused_threads(-1);
    g_thread_pool_set_max_idle_time(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tavro::fuzz;
    if (size < 4) {
        return 0;
    }
    const uint32_t version = kVersions[data[0] & 3];
    const bool raw = (data[0] & kRawFlag) != 0;
    const int format = data[1] % 5;
    const uint32_t width = 32u + data[2];
    const uint32_t height = 32u + data[3];
    const bool zstd = version >= 2001000;
    static const bool fresh = getenv("TAVRO_FUZZ_FRESH_DECODER") != nullptr;
    BBDecHandle *dec = fresh ? BB_decoder_create(format, format, 0, width, height, version, kCacheLen)
                             : decoder_for(version, format, width, height);
    const int bpp = version <= 2001000 ? 4 : (format == 0 ? 4 : format == 2 ? 2 : format == 3 ? 1 : 3);
    /* The output picture: only written, so it keeps its memory between
     * inputs. */
    static std::vector<uint8_t> screen;
    screen.resize(static_cast<size_t>(width) * height * bpp);

    size_t pos = 4;
    for (int pic = 0; pic < kMaxPictures && pos + 2 <= size; pic++) {
        size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        len = len < size - pos ? len : size - pos;
        /* the picture in a buffer of its own, so reads past it are caught */
        const std::vector<uint8_t> payload = raw ? std::vector<uint8_t>(data + pos, data + pos + len)
                                                 : compress(data + pos, len, zstd);
        pos += len;
        BB_decoder_begin_decode(dec, payload.data(), static_cast<uint32_t>(payload.size()));
        BBImgRect rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
        BB_decoder_get_decode_data(dec, screen.data(), static_cast<int32_t>(screen.size()), &rect, 0);
        BB_decoder_get_render_rect(dec, &rect);
    }
    if (fresh) {
        BB_decoder_destroy(dec);
    }
    return 0;
}
