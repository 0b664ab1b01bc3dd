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

    /* an equal vector is taken out, else the list is trimmed to 9; then the
     * vector goes in front */
    void push(MotionVector v);
    /* an equal vector is taken out (no trimming); then the vector goes in front */
    void move_to_front(MotionVector v);
    /* entry k (0 = most recent); false when the list has no such entry */
    bool get(int k, MotionVector *v) const;
    size_t size() const { return size_; }

private:
    bool remove(MotionVector v);
    void insert_front(MotionVector v);

    MotionVector entries_[kMaxEntries];
    size_t size_ = 0;
};

} // namespace bbdec
