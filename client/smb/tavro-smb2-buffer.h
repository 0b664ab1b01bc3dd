/* cbuffer: a fixed 4 MiB byte buffer with read and write offsets, used for
 * a connection's input, reply and compound replies. Not thread-safe: one
 * buffer belongs to one connection, which only the server's I/O thread
 * touches. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace tavro::smb {

class CBuffer {
public:
    static constexpr size_t kCapacity = 4194304;

    CBuffer() : base_(new uint8_t[kCapacity]) {}

    size_t used() const { return write_ - read_; }
    uint8_t *data() { return base_.get() + read_; }
    const uint8_t *data() const { return base_.get() + read_; }

    /* Copies n bytes in; false (logged "error: overflow!!") when they do
     * not fit even after compacting. */
    bool append(const void *p, size_t n);
    /* Claims n bytes at the end; their start, or null on overflow. */
    uint8_t *extend(size_t n);
    /* Advances the read offset when at least n bytes are used. */
    bool consume(size_t n);
    /* Sets the used size to n (n <= used()). */
    bool resize(size_t n);
    void zero_used();
    void clear() { read_ = write_ = 0; }

private:
    bool make_room(size_t n);

    std::unique_ptr<uint8_t[]> base_;
    size_t read_ = 0;
    size_t write_ = 0;
};

} // namespace tavro::smb
