/* cbuffer: a byte buffer of at most 4 MiB with read and write offsets, used
 * for a connection's input, reply and compound replies. Its storage grows
 * on demand up to the limit (pointers from data() and extend() hold until
 * the next append or extend). Not thread-safe: one
 * buffer belongs to one connection, which only the server's I/O thread
 * touches. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tavro::smb {

class CBuffer {
public:
    static constexpr size_t kCapacity = 4194304;

    size_t used() const { return write_ - read_; }
    uint8_t *data() { return base_.data() + read_; }
    const uint8_t *data() const { return base_.data() + read_; }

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

    std::vector<uint8_t> base_;
    size_t read_ = 0;
    size_t write_ = 0;
};

} // namespace tavro::smb
