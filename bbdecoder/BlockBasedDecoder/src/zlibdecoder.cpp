#include "zlibdecoder.h"

#include <limits.h>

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

/* Every picture is a whole zlib stream: the one inflate state made with
 * the decoder is reset for each, so that a picture costs no allocation. */
size_t ZlibDecoder::decode(const uint8_t *src, size_t src_size, uint8_t *dst, size_t *capacity)
{
    if (!stream_ready_ || src == nullptr || dst == nullptr || src_size > UINT_MAX || *capacity > UINT_MAX ||
        inflateReset(&stream_) != Z_OK) {
        BBDEC_LOG_ERROR("Uncompress  failed!\n");
        return 0;
    }
    stream_.next_in = const_cast<Bytef *>(src);
    stream_.avail_in = static_cast<uInt>(src_size);
    stream_.next_out = dst;
    stream_.avail_out = static_cast<uInt>(*capacity);
    if (inflate(&stream_, Z_FINISH) != Z_STREAM_END) {
        BBDEC_LOG_ERROR("Uncompress  failed!\n");
        return 0;
    }
    const size_t produced = *capacity - stream_.avail_out;
    *capacity = produced;
    return produced;
}

} // namespace bbdec
