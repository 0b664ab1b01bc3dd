/*
 * Stores decoded blocks in one mapped array and, in linked mode, orders them by use through the
 * index arrays next_ and prev_. New blocks go to fill_index_, which counts upwards until
 * remove_lru points it at the slot it has just freed. In slot mode the list functions do nothing,
 * and store_at and fill_slot write where the caller says.
 */
#include "bbdec-lru-list.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bbdec-log.h"
#include "bbdec-types.h"

namespace bbdec {

namespace {
/* Linked mode needs the two list ends plus one block. */
constexpr uint32_t kLinkedMinCapacity = 3;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

/* bytes rounded up to whole pages, plus the guard page */
size_t mapped_bytes(size_t bytes)
{
    const size_t page = page_size();
    return (bytes + page - 1) / page * page + page;
}

uint8_t *map_slots(uint32_t count, size_t each, size_t *bytes)
{
    // The two pages held back leave room for the rounding and the guard page, so mapped_bytes
    // cannot overflow.
    if (each == 0 || count > (SIZE_MAX - 2 * page_size()) / each) {
        return nullptr;
    }
    *bytes = static_cast<size_t>(count) * each;
    const size_t total = mapped_bytes(*bytes);
    void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    mprotect(static_cast<uint8_t *>(p) + total - page_size(), page_size(), PROT_NONE);
    return static_cast<uint8_t *>(p);
}
} // namespace

// Recomputes the mapped length from the same byte count map_slots used, so both must go through
// mapped_bytes.
void LruList::SlotMapping::operator()(uint8_t *p) const
{
    munmap(p, mapped_bytes(bytes));
}

LruList::LruList(uint32_t capacity, int bpp, uint32_t version)
    : capacity_(capacity), bpp_(bpp), version_(version), linked_(version <= BBDEC_V1_MAX_ENC_VERSION),
      lowest_valid_(linked_ ? 2 : 1)
{
    if (linked_ && capacity_ < kLinkedMinCapacity) {
        capacity_ = kLinkedMinCapacity;
    }
    if (capacity_ != 0 && bpp_ > 0) {
        size_t bytes = 0;
        uint8_t *mapped = map_slots(capacity_, block_bytes(), &bytes);
        slots_ = std::unique_ptr<uint8_t, SlotMapping>(mapped, SlotMapping{bytes});
    }
    if (!slots_) {
        capacity_ = 0; /* unusable: every index is out of range */
    }
    if (linked_ && capacity_ != 0) {
        in_list_.assign(capacity_, 0);
        next_.assign(capacity_, 0);
        prev_.assign(capacity_, 0);
        // An empty list is head 0 followed directly by tail 1; real entries start at 2.
        next_[0] = 1;
        prev_[1] = 0;
        fill_index_ = 2;
        used_count_ = 2;
        removal_allowed_ = true;
    }
    BBDEC_LOG_STATUS("Lru_length[%d]", static_cast<int>(capacity_));
}

// Puts e right behind the head. An entry already in the list must pass is_new false, so that its
// neighbours are joined first; otherwise they would keep pointing at it.
void LruList::link_front(int e, bool is_new)
{
    if (!is_new) {
        next_[prev_[e]] = next_[e];
        prev_[next_[e]] = prev_[e];
    }
    prev_[next_[0]] = e;
    next_[e] = next_[0];
    next_[0] = e;
    prev_[e] = 0;
    in_list_[e] = 1;
}

// Rows are packed in the slot but a full image row apart in the source: at 4 bytes per pixel and a
// stride of 1920, 128 bytes are copied from every 7680.
void LruList::copy_from_image(uint8_t *dst, const uint8_t *pixels, size_t stride_px) const
{
    size_t row = static_cast<size_t>(BBDEC_BLK_SIZE) * bpp_;
    for (int y = 0; y < BBDEC_BLK_SIZE; y++) {
        memcpy(dst + y * row, pixels + y * stride_px * bpp_, row);
    }
}

// Ignored once fill_index_ reaches the capacity. With capacity 5, blocks fill slots 2, 3 and 4;
// remove_lru then frees 2 and the next insert reuses it. That leaves fill_index_ at 3, which is
// still in use, so from then on each insert needs a remove_lru before it.
void LruList::insert(const uint8_t *block)
{
    if (!linked_ || fill_index_ < lowest_valid_ || static_cast<uint32_t>(fill_index_) >= capacity_) {
        return;
    }
    memcpy(slot(fill_index_), block, block_bytes());
    link_front(fill_index_, true);
    if (used_count_ != capacity_) {
        used_count_++;
    }
    fill_index_++;
    removal_allowed_ = true;
}

void LruList::insert_from_image(const uint8_t *pixels, size_t stride_px)
{
    if (!linked_ || fill_index_ < lowest_valid_ || static_cast<uint32_t>(fill_index_) >= capacity_) {
        return;
    }
    copy_from_image(slot(fill_index_), pixels, stride_px);
    link_front(fill_index_, true);
    if (used_count_ != capacity_) {
        used_count_++;
    }
    fill_index_++;
    removal_allowed_ = true;
}

void LruList::remove_lru()
{
    if (!linked_ || capacity_ == 0) {
        return;
    }
    // Only one freed slot is remembered, in fill_index_, so a second removal before an insert
    // would lose the first.
    if (!removal_allowed_) {
        BBDEC_LOG_ERROR("WRONG: cannot remove continuously\n");
        return;
    }
    int e = prev_[1];
    // The entry before the tail is the head when nothing is stored.
    if (e < lowest_valid_) {
        return; /* empty list */
    }
    next_[prev_[e]] = next_[e];
    prev_[next_[e]] = prev_[e];
    in_list_[e] = 0;
    fill_index_ = e;
    removal_allowed_ = false;
}

void LruList::update_lru(int index)
{
    if (!linked_) {
        return;
    }
    if (index < 2 || static_cast<uint32_t>(index) >= capacity_) {
        BBDEC_LOG_ERROR("WRONG:uncorrect lru update index %d\n", index);
        return;
    }
    if (!in_list_[index]) {
        return; /* never filled, or just removed: nothing to move */
    }
    link_front(index, false);
}

// The pointer leads into the cache itself: its contents change when the slot is refilled, and it
// ends with the cache.
const uint8_t *LruList::find_lru(int index) const
{
    if (index < lowest_valid_ || static_cast<uint32_t>(index) >= capacity_) {
        BBDEC_LOG_ERROR("WRONG:uncorrect lru find index %d\n", index);
        return nullptr;
    }
    return slots_.get() + static_cast<size_t>(index) * block_bytes();
}

// Copies pixels only; the list order and fill_index_ stay as they are.
void LruList::store_at(const uint8_t *pixels, size_t stride_px, int index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= capacity_) {
        return;
    }
    copy_from_image(slot(index), pixels, stride_px);
}

void LruList::fill_slot(int index, const uint8_t *block)
{
    if (index < 0 || static_cast<uint32_t>(index) >= capacity_) {
        return;
    }
    memcpy(slot(index), block, block_bytes());
}

} // namespace bbdec
