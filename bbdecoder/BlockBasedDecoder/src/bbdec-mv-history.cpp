#include "bbdec-mv-history.h"

namespace bbdec {

bool MvHistory::remove(MotionVector v)
{
    for (size_t i = 0; i < size_; i++) {
        if (entries_[i] == v) {
            for (size_t j = i + 1; j < size_; j++) {
                entries_[j - 1] = entries_[j];
            }
            size_--;
            return true;
        }
    }
    return false;
}

void MvHistory::insert_front(MotionVector v)
{
    if (size_ == kMaxEntries) {
        size_--; /* only reached through move_to_front of a new vector */
    }
    for (size_t j = size_; j > 0; j--) {
        entries_[j] = entries_[j - 1];
    }
    entries_[0] = v;
    size_++;
}

void MvHistory::push(MotionVector v)
{
    if (!remove(v) && size_ >= kMaxEntries) {
        size_ = kMaxEntries - 1;
    }
    insert_front(v);
}

void MvHistory::move_to_front(MotionVector v)
{
    remove(v);
    insert_front(v);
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
