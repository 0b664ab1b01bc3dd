/* Motion-vector history of the block stream: at most 10 vectors, most
 * recent first, kept for the decoder's whole life. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bbdec {

struct MotionVector {
    int16_t x = 0;
    int16_t y = 0;
    bool operator==(const MotionVector &o) const { return x == o.x && y == o.y; }
};

class MvHistory {
public:
    static constexpr size_t kMaxEntries = 10;

    /* an equal vector is taken out, else a full list loses its oldest
     * entry; then the vector goes in front */
    void push(MotionVector v);
    /* the same as push: the stream names both, for a new vector and for
     * one taken from the history */
    void move_to_front(MotionVector v);
    /* entry k (0 = most recent); false when the list has no such entry */
    bool get(int k, MotionVector *v) const;
    size_t size() const { return size_; }

private:
    MotionVector entries_[kMaxEntries];
    size_t size_ = 0;
};

} // namespace bbdec
