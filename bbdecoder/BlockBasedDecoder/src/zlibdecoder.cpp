#include "zlibdecoder.h"

#include "bbdec-log.h"

namespace bbdec {

ZlibDecoder::ZlibDecoder()
{
    int ret = inflateInit_(&stream_, "1.2.8", static_cast<int>(sizeof(stream_)));
    if (ret == Z_OK) {
        stream_ready_ = true;
        BBDEC_LOG_STATUS("zlib decoder init success!");
    } else {
        BBDEC_LOG_ERROR("zlib decoder init failed, error %d\n", ret);
    }
}

ZlibDecoder::~ZlibDecoder()
{
    if (stream_ready_) {
        inflateEnd(&stream_);
    }
    BBDEC_LOG_STATUS("zlib decoder destroy success!");
}

size_t ZlibDecoder::decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity)
{
    uLongf produced = static_cast<uLongf>(*capacity);
    if (src == nullptr || dst == nullptr ||
        uncompress(dst, &produced, src, static_cast<uLong>(src_size)) != Z_OK) {
        BBDEC_LOG_ERROR("Uncompress  failed!\n");
        return 0;
    }
    *capacity = produced;
    return produced;
}

} // namespace bbdec
