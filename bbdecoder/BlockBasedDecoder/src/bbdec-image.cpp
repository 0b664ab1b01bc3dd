/*
 * Allocates and frees the zero-filled pixel buffer described by an ImageDesc.
 */
#include "bbdec-image.h"

#include <stdlib.h>

#include "bbdec-log.h"

namespace bbdec {

void Image::FreeDeleter::operator()(uint8_t *p) const
{
    free(p);
}

Image::Image(const ImageDesc &desc) : desc_(desc)
{
    size_t bytes = byte_size();
    if (bytes != 0) {
        pixels_.reset(static_cast<uint8_t *>(calloc(1, bytes)));
    }
    // Construction does not throw here: after a failed allocation or for an empty image, pixels()
    // is null and callers must test it.
    if (!pixels_) {
        BBDEC_LOG_STATUS("fail to alloc memory width[%u] height[%u] stride[%u]", desc_.width, desc_.height,
                         static_cast<unsigned>(stride()));
    }
}

Image::~Image() = default;

} // namespace bbdec
