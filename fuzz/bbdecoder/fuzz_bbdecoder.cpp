/* libFuzzer target: picture sequences through both block decoders. The
 * harness compresses each picture itself, so mutations reach the picture
 * format rather than dying in the entropy layer. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zlib.h>
#include <zstd.h>

#include <glib.h>

#include <vector>

#include "bbdec-wapper.h"
#include "fuzz-input.h"
#include "test-dictionary.h"

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

std::vector<uint8_t> compress(const uint8_t *data, size_t size, bool zstd)
{
    if (!zstd) {
        uLongf out_size = compressBound(static_cast<uLong>(size));
        std::vector<uint8_t> out(out_size);
        if (compress2(out.data(), &out_size, data, static_cast<uLong>(size), 1) != Z_OK) {
            return {};
        }
        out.resize(out_size);
        return out;
    }
    static ZSTD_CCtx *cctx = ZSTD_createCCtx();
    static ZSTD_CDict *cdict = ZSTD_createCDict(tavro::testenc::test_dictionary().data(),
                                                tavro::testenc::test_dictionary().size(), 1);
    std::vector<uint8_t> out(ZSTD_compressBound(size));
    const size_t n = ZSTD_compress_usingCDict(cctx, out.data(), out.size(), data, size, cdict);
    if (ZSTD_isError(n)) {
        return {};
    }
    out.resize(n);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tavro::testenc::use_test_dictionary();
    g_log_set_default_handler(quiet, nullptr);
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
    BBDecHandle *dec = BB_decoder_create(format, format, 0, width, height, version, kCacheLen);
    const int bpp = version <= 2001000 ? 4 : (format == 0 ? 4 : format == 2 ? 2 : format == 3 ? 1 : 3);
    std::vector<uint8_t> screen(static_cast<size_t>(width) * height * bpp);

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
    BB_decoder_destroy(dec);
    return 0;
}
