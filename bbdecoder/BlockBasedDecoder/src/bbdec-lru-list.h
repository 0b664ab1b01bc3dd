/* Block cache of 32 x 32 blocks.
 *
 * Linked mode (encoder versions up to 2001000): the cache decides where a
 * block goes and drops blocks in least-recently-used order; entries 0 and 1
 * are the list's head and tail. Slot mode (later versions): the encoder names
 * the slot of every block and the cache is a plain array. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace bbdec {

class LruList {
public:
    LruList(uint32_t capacity, int bpp, uint32_t version);
    LruList(const LruList &) = delete;
    LruList &operator=(const LruList &) = delete;

    bool linked() const { return linked_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t used_count() const { return used_count_; }
    int fill_index() const { return fill_index_; }
    uint32_t version() const { return version_; }
    size_t block_bytes() const { return static_cast<size_t>(bpp_) * 1024; }

    /* linked mode: copy a block (block_bytes()) or 32 x 32 pixels of an image
     * (row stride in pixels) to the fill index, as most recently used */
    void insert(const uint8_t *block);
    void insert_from_image(const uint8_t *pixels, size_t stride_px);
    void remove_lru();
    void update_lru(int index);
    /* index of the most / least recently used entry (linked mode) */
    int mru() const { return linked_ ? next_[0] : -1; }
    int lru() const { return linked_ ? prev_[1] : -1; }

    /* the block at index, or null (logged) outside the valid range */
    const uint8_t *find_lru(int index) const;

    /* slot mode: copy 32 x 32 pixels of an image into a slot; indices outside
     * the array are not written */
    void store_at(const uint8_t *pixels, size_t stride_px, int index);
    void fill_slot(int index, const uint8_t *block);

private:
    uint8_t *slot(int index) { return slots_.get() + static_cast<size_t>(index) * block_bytes(); }
    void link_front(int e, bool is_new);
    void copy_from_image(uint8_t *dst, const uint8_t *pixels, size_t stride_px) const;

    /* The slots live in a mapping of their own, zero-filled by the kernel:
     * a large cache costs memory only as it fills, and is handed back whole
     * at once (a guard page after it keeps an overrun from reaching
     * whatever lies behind). */
    struct SlotMapping {
        size_t bytes = 0;
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, SlotMapping> slots_{nullptr, SlotMapping{}};
    std::vector<uint8_t> in_list_;
    std::vector<int32_t> next_;
    std::vector<int32_t> prev_;
    bool removal_allowed_ = false;
    int32_t fill_index_ = 0;
    uint32_t used_count_ = 0;
    uint32_t capacity_;
    int32_t bpp_;
    uint32_t version_;
    bool linked_;
    int32_t lowest_valid_;
};

} // namespace bbdec
