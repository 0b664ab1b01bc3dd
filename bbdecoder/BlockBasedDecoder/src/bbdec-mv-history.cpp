#include "bbdec-mv-history.h"

namespace bbdec {

void MvHistory::push(MotionVector v)
{
    /* One pass: each entry moves back by one until v's old place, where
     * the moving stops (v is taken out), or past the end, where a full list
     * loses its oldest entry. */
    MotionVector carry = v;
    for (size_t j = 0; j < size_; j++) {
        const MotionVector here = entries_[j];
        entries_[j] = carry;
        if (here == v) {
            return;
        }
        carry = here;
    }
    if (size_ < kMaxEntries) {
        entries_[size_++] = carry;
    }
}

void MvHistory::move_to_front(MotionVector v)
{
    push(v);
}

bool MvHistory::get(int k, MotionVector *v) const
{
    if (k < 0 || static_cast<size_t>(k) >= size_) {
        return false;
    }
    *v = entries_[k];
    return true;
}

} // namespace bbdec
