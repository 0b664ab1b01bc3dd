/*
 * Bytes enter at write_ and leave at read_; append() and extend() both get their space from
 * make_room(), which compacts first and enlarges the storage only if that was not enough.
 */
#include "tavro-smb2-buffer.h"

#include <glib.h>
#include <string.h>

#include <algorithm>

namespace tavro::smb {

bool CBuffer::make_room(size_t n)
{
    if (base_.size() - write_ >= n)
        return true;
    /* cbuffer organize: move the used bytes to the front. */
    size_t size = used();
    if (read_) {
        memmove(base_.data(), base_.data() + read_, size);
        read_ = 0;
        write_ = size;
    }
    if (base_.size() - write_ >= n)
        return true;
    // Subtracting from kCapacity, not adding n to write_, keeps a huge n from wrapping past the
    // check.
    if (kCapacity - write_ < n) {
        g_warning("error: overflow!!");
        return false;
    }
    // The check above guarantees that the size still holds write_ + n after the clamp to
    // kCapacity.
    base_.resize(std::min(kCapacity, std::max(write_ + n, base_.size() * 2)));
    return true;
}

bool CBuffer::append(const void *p, size_t n)
{
    uint8_t *to = extend(n);
    if (to == nullptr)
        return false;
    if (n)
        memcpy(to, p, n);
    return true;
}

uint8_t *CBuffer::extend(size_t n)
{
    if (!make_room(n))
        return nullptr;
    uint8_t *at = base_.data() + write_;
    write_ += n;
    return at;
}

bool CBuffer::consume(size_t n)
{
    if (used() < n)
        return false;
    read_ += n;
    // Rewinding an emptied buffer spares the next append a memmove.
    if (read_ == write_)
        read_ = write_ = 0;
    return true;
}

bool CBuffer::resize(size_t n)
{
    if (n > used()) {
        g_warning("error: resize size is larger than valid used size!!");
        return false;
    }
    write_ = read_ + n;
    return true;
}

void CBuffer::zero_used()
{
    memset(data(), 0, used());
}

} // namespace tavro::smb
