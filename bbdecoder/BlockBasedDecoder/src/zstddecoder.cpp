#include "zstddecoder.h"

#include "bbdec-log.h"
#include "zstd-dictionary.h"

namespace bbdec {

ZstdDecoder::ZstdDecoder()
{
    (void)level_;
    (void)limit_;
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) {
        BBDEC_LOG_STATUS("Create Zdec error!");
        return;
    }
    BBDEC_LOG_STATUS("Create Zdec success, version[%s]", ZSTD_versionString());
    const auto &dict = zstd_dictionary();
    if (!dict.empty()) {
        size_t ret = ZSTD_DCtx_loadDictionary(dctx_, dict.data(), dict.size());
        if (ZSTD_isError(ret)) {
            BBDEC_LOG_ERROR("zstd dictionary rejected: %s", ZSTD_getErrorName(ret));
        }
    }
}

ZstdDecoder::~ZstdDecoder()
{
    ZSTD_freeDCtx(dctx_);
    BBDEC_LOG_STATUS("Destroy Zdec finished!");
}

size_t ZstdDecoder::decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity)
{
    if (dctx_ == nullptr || src == nullptr || dst == nullptr) {
        return 0;
    }
    /* Each picture is one frame: never continue what a broken picture left
     * behind. The dictionary stays loaded. */
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    in_ = ZSTD_inBuffer{src, src_size, 0};
    out_ = ZSTD_outBuffer{dst, *capacity, 0};
    /* An error is not reported: the picture has what was produced. */
    (void)ZSTD_decompressStream(dctx_, &out_, &in_);
    return out_.pos;
}

} // namespace bbdec
