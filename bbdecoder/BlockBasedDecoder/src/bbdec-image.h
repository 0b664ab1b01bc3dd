/* Image buffer of the block decoder: top-down rows, stride width * bpp. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace bbdec {

struct ImageDesc {
    uint64_t reserved = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bpp = 0;
    uint32_t size = 0; /* width * height */
    uint8_t top_down = 1;
};

class Image {
public:
    explicit Image(const ImageDesc &desc);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    const ImageDesc &desc() const { return desc_; }
    uint8_t *pixels() { return pixels_.get(); }
    const uint8_t *pixels() const { return pixels_.get(); }
    size_t stride() const { return static_cast<size_t>(desc_.width) * desc_.bpp; }
    size_t byte_size() const { return stride() * desc_.height; }
    /* address of pixel (x, y); the caller keeps x, y inside the image */
    uint8_t *at(uint32_t x, uint32_t y) { return pixels_.get() + y * stride() + static_cast<size_t>(x) * desc_.bpp; }

private:
    struct FreeDeleter {
        void operator()(uint8_t *p) const;
    };
    ImageDesc desc_;
    std::unique_ptr<uint8_t, FreeDeleter> pixels_;
};

} // namespace bbdec
