/*
 * Builds a message as a chain of marshallers, each an ordered list of items that point into shared
 * buffers, separately allocated blocks or the caller's own memory. All marshallers of a message
 * share one TavroMarshallerData, which holds the buffers, the total size and the chain, and which
 * contains the root marshaller itself. Callers add data, then flush to fill in the pointer slots
 * once the sizes are final, and then read the bytes with linearize or fill_iovec. A reset of the
 * root makes the memory ready for the next message; destroy frees it.
 */
#include "tavro-marshaller.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tavro-log.h"
#include "tavro-wire.h"

static void marshaller_init(TavroMarshaller *m, TavroMarshallerData *d)
{
    m->total_size = 0;
    m->data = d;
    m->next = nullptr;
    m->pointer_ref_marshaller = nullptr;
    m->pointer_ref_item_nr = 0;
    m->pointer_ref_offset = 0;
    m->pointer_ref_is_64bit = false;
    m->n_items = 0;
    m->items_size = TAVRO_MARSHALLER_BUILTIN_ITEMS;
    // The first items live inside the marshaller, so a small message needs no separate array until
    // marshaller_add_item outgrows them.
    m->items = m->static_items;
    m->has_fd = false;
    m->fd = -1;
}

// The returned root and the first buffer are members of d, not allocations of their own;
// tavro_marshaller_destroy frees them along with it.
TavroMarshaller *tavro_marshaller_new(void)
{
    auto *d = static_cast<TavroMarshallerData *>(tavro_malloc(sizeof(TavroMarshallerData)));
    d->total_size = 0;
    d->base = 0;
    d->buffers = &d->static_buffer;
    d->buffers->next = nullptr;
    d->current_buffer = d->buffers;
    d->current_buffer_position = 0;
    d->current_buffer_item = nullptr;
    marshaller_init(&d->static_marshaller, d);
    d->marshallers = &d->static_marshaller;
    d->last_marshaller = d->marshallers;
    return d->marshallers;
}

static void free_items(TavroMarshaller *m)
{
    for (int i = 0; i < m->n_items; i++) {
        TavroMarshallerItem *item = &m->items[i];
        // Null for items in the shared buffers and for memory the caller keeps.
        if (item->free_data != nullptr) {
            item->free_data(item->data, item->opaque);
        }
    }
}

// For submarshallers only: the root is part of TavroMarshallerData and must not be freed alone.
static void marshaller_free(TavroMarshaller *m)
{
    free_items(m);
    if (m->items != m->static_items) {
        free(m->items);
    }
    free(m);
}

// Call it on the root, since m becomes the end of the chain. Submarshallers are freed and their
// pointers become invalid, while a grown item array and the chained buffers stay for reuse.
void tavro_marshaller_reset(TavroMarshaller *m)
{
    TavroMarshallerData *d = m->data;
    TavroMarshaller *next;
    for (TavroMarshaller *sub = m->next; sub != nullptr; sub = next) {
        // Read before the free, which takes the next field with it.
        next = sub->next;
        marshaller_free(sub);
    }
    free_items(m);
    m->n_items = 0;
    m->total_size = 0;
    m->next = nullptr;
    if (m->has_fd) {
        m->has_fd = false;
        if (m->fd != -1) {
            close(m->fd);
        }
    }
    d->last_marshaller = m;
    d->total_size = 0;
    d->base = 0;
    d->current_buffer_item = nullptr;
    d->current_buffer = d->buffers;
    d->current_buffer_position = 0;
}

void tavro_marshaller_destroy(TavroMarshaller *m)
{
    TavroMarshallerData *d = m->data;
    tavro_marshaller_reset(m);
    if (m->items != m->static_items) {
        free(m->items);
    }
    TavroMarshallerBuffer *next;
    // Starts at the second buffer because the first is embedded in d. After free(d) the marshaller
    // itself is gone too.
    for (TavroMarshallerBuffer *buf = d->buffers->next; buf != nullptr; buf = next) {
        next = buf->next;
        free(buf);
    }
    free(d);
}

// Returns an item whose data and len the caller must fill in. The pointer holds only until the
// next item is added, as growth can move the array.
static TavroMarshallerItem *marshaller_add_item(TavroMarshaller *m)
{
    if (m->n_items == m->items_size) {
        /* The growing buffer item may live in the array that is about to move. */
        TavroMarshallerData *d = m->data;
        // Remembers the position rather than the address. It stays -1 when the buffer item belongs
        // to another marshaller, whose array does not move.
        int current = -1;
        for (int i = 0; i < m->n_items; i++) {
            if (&m->items[i] == d->current_buffer_item) {
                current = i;
            }
        }
        int new_size = m->items_size * 2;
        // The built-in array is not a heap block and cannot be passed to realloc, so the first
        // growth copies it.
        if (m->items == m->static_items) {
            m->items = static_cast<TavroMarshallerItem *>(
                tavro_malloc_n(new_size, sizeof(TavroMarshallerItem)));
            memcpy(m->items, m->static_items, sizeof(TavroMarshallerItem) * m->n_items);
        } else {
            m->items = static_cast<TavroMarshallerItem *>(
                tavro_realloc_n(m->items, new_size, sizeof(TavroMarshallerItem)));
        }
        m->items_size = new_size;
        if (current >= 0) {
            d->current_buffer_item = &m->items[current];
        }
    }
    TavroMarshallerItem *item = &m->items[m->n_items++];
    item->free_data = nullptr;
    item->opaque = nullptr;
    return item;
}

static void free_owned_block(uint8_t *data, void *)
{
    free(data);
}

// Returns writable space of exactly size bytes, or null for size 0. The address stays good until
// reset or destroy, because buffers and blocks do not move when more is added; only the item array
// does.
uint8_t *tavro_marshaller_reserve_space(TavroMarshaller *m, size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    TavroMarshallerData *d = m->data;
    size_t room = TAVRO_MARSHALLER_BUFFER_SIZE - d->current_buffer_position;
    uint8_t *res;

    // Extends the last item instead of adding one. This holds only if that item is also the latest
    // one in the shared buffer; otherwise another marshaller's bytes could lie in between.
    if (m->n_items > 0 && &m->items[m->n_items - 1] == d->current_buffer_item && room >= size) {
        TavroMarshallerItem *item = d->current_buffer_item;
        res = item->data + item->len;
        item->len += size;
        d->current_buffer_position += size;
    } else {
        TavroMarshallerItem *item = marshaller_add_item(m);
        if (room >= size) {
            item->data = d->current_buffer->data + d->current_buffer_position;
            item->len = size;
            d->current_buffer_position += size;
            d->current_buffer_item = item;
        } else if (size > TAVRO_MARSHALLER_BUFFER_SIZE / 2) {
            item->data = static_cast<uint8_t *>(tavro_malloc(size));
            item->len = size;
            item->free_data = free_owned_block;
        } else {
            // The rest of the current buffer is given up: with 100 bytes left, a request for 150
            // goes to the next buffer if 150 is at most half a buffer. A buffer left from before a
            // reset is reused.
            if (d->current_buffer->next == nullptr) {
                auto *buf = static_cast<TavroMarshallerBuffer *>(
                    tavro_malloc(sizeof(TavroMarshallerBuffer)));
                buf->next = nullptr;
                d->current_buffer->next = buf;
            }
            d->current_buffer = d->current_buffer->next;
            d->current_buffer_position = size;
            item->data = d->current_buffer->data;
            item->len = size;
            d->current_buffer_item = item;
        }
        res = item->data;
    }
    m->total_size += size;
    d->total_size += size;
    return res;
}

void tavro_marshaller_unreserve_space(TavroMarshaller *m, size_t size)
{
    if (m->n_items == 0) {
        return;
    }
    TavroMarshallerItem *item = &m->items[m->n_items - 1];
    // Trims m's last item and stops at zero, as size_t would wrap: taking 12 from an item of 10
    // bytes leaves 0.
    item->len = item->len >= size ? item->len - size : 0;
}

uint8_t *tavro_marshaller_add(TavroMarshaller *m, const uint8_t *data, size_t size)
{
    uint8_t *ptr = tavro_marshaller_reserve_space(m, size);
    if (ptr != nullptr) {
        memcpy(ptr, data, size);
    }
    return ptr;
}

// Stores the pointer without copying, so the memory must stay valid until the item is freed by
// reset or destroy, which then calls free_data if given. For null data or size 0 nothing is stored
// and free_data is not called, so the block remains the caller's.
uint8_t *tavro_marshaller_add_ref_full(TavroMarshaller *m, uint8_t *data, size_t size,
                                       tavro_marshaller_item_free_func free_data, void *opaque)
{
    if (data == nullptr || size == 0) {
        return nullptr;
    }
    TavroMarshallerItem *item = marshaller_add_item(m);
    item->data = data;
    item->len = size;
    item->free_data = free_data;
    item->opaque = opaque;
    m->total_size += size;
    m->data->total_size += size;
    return data;
}

uint8_t *tavro_marshaller_add_ref(TavroMarshaller *m, uint8_t *data, size_t size)
{
    return tavro_marshaller_add_ref_full(m, data, size, nullptr, nullptr);
}

void tavro_marshaller_add_chunks_by_ref(TavroMarshaller *m, TavroChunks *chunks)
{
    // The chunk data is borrowed and must outlive the message's use; empty chunks add no item.
    for (uint32_t i = 0; i < chunks->num_chunks; i++) {
        tavro_marshaller_add_ref(m, chunks->chunk[i].data, chunks->chunk[i].len);
    }
}

// Widening a signed value extends its sign, and only the low sizeof(T) bytes are written: int16_t
// -2 is stored as FE FF. The returned address can be kept to patch the value later.
template <typename T> static void *add_le(TavroMarshaller *m, T v)
{
    uint8_t *p = tavro_marshaller_reserve_space(m, sizeof(T));
    tavro_wire_put_le(p, static_cast<uint64_t>(v), sizeof(T));
    return p;
}

void *tavro_marshaller_add_uint64(TavroMarshaller *m, uint64_t v) { return add_le(m, v); }
void *tavro_marshaller_add_int64(TavroMarshaller *m, int64_t v) { return add_le(m, v); }
void *tavro_marshaller_add_uint32(TavroMarshaller *m, uint32_t v) { return add_le(m, v); }
void *tavro_marshaller_add_int32(TavroMarshaller *m, int32_t v) { return add_le(m, v); }
void *tavro_marshaller_add_uint16(TavroMarshaller *m, uint16_t v) { return add_le(m, v); }
void *tavro_marshaller_add_int16(TavroMarshaller *m, int16_t v) { return add_le(m, v); }
void *tavro_marshaller_add_uint8(TavroMarshaller *m, uint8_t v) { return add_le(m, v); }
void *tavro_marshaller_add_int8(TavroMarshaller *m, int8_t v) { return add_le(m, v); }

// Overwrites four bytes in place, typically at an address returned by tavro_marshaller_add_uint32;
// sizes and items do not change.
void tavro_marshaller_set_uint32(TavroMarshaller *, void *ref, uint32_t v)
{
    tavro_wire_put_le(static_cast<uint8_t *>(ref), v, 4);
}

TavroMarshaller *tavro_marshaller_get_submarshaller(TavroMarshaller *m)
{
    TavroMarshallerData *d = m->data;
    auto *sub = static_cast<TavroMarshaller *>(tavro_malloc(sizeof(TavroMarshaller)));
    marshaller_init(sub, d);
    // Appended to the end of the whole chain, not behind m, so the bytes follow the order of
    // creation: if the root creates A and B and A then creates C, the message is root, A, B, C.
    d->last_marshaller->next = sub;
    d->last_marshaller = sub;
    return sub;
}

// Reserves a pointer slot in m and returns the marshaller for the data it points to. The slot gets
// its value in tavro_marshaller_flush.
TavroMarshaller *tavro_marshaller_get_ptr_submarshaller(TavroMarshaller *m, int is_64bit)
{
    size_t width = is_64bit ? 8 : 4;
    uint8_t *slot = tavro_marshaller_reserve_space(m, width);
    // The zero stays as a null pointer if the submarshaller is still empty at the flush.
    memset(slot, 0, width);
    TavroMarshallerItem *item = &m->items[m->n_items - 1];

    TavroMarshaller *sub = tavro_marshaller_get_submarshaller(m);
    sub->pointer_ref_marshaller = m;
    // An index instead of a pointer, because m's item array may move as it grows.
    sub->pointer_ref_item_nr = m->n_items - 1;
    // The slot may lie inside an extended item: after 12 bytes in the same item, the offset is 12.
    sub->pointer_ref_offset = static_cast<size_t>(slot - item->data);
    sub->pointer_ref_is_64bit = is_64bit != 0;
    return sub;
}

// Adds up the sizes of the marshallers ahead of m in the chain. With a root of 40 bytes, a first
// submarshaller of 16 and a base of 8, the second one is at 48.
size_t tavro_marshaller_get_offset(TavroMarshaller *m)
{
    size_t offset = 0;
    for (TavroMarshaller *it = m->data->marshallers; it != m; it = it->next) {
        offset += it->total_size;
    }
    return offset - m->data->base;
}

// Writes offsets for m and those after it, so it is normally called on the root. Adding data to an
// earlier marshaller afterwards makes the written offsets stale, hence it comes after the last
// addition.
void tavro_marshaller_flush(TavroMarshaller *m)
{
    for (TavroMarshaller *it = m; it != nullptr; it = it->next) {
        if (it->pointer_ref_marshaller == nullptr || it->total_size == 0) {
            continue;
        }
        TavroMarshallerItem *item = &it->pointer_ref_marshaller->items[it->pointer_ref_item_nr];
        uint8_t *slot = item->data + it->pointer_ref_offset;
        tavro_wire_put_le(slot, tavro_marshaller_get_offset(it), it->pointer_ref_is_64bit ? 8 : 4);
    }
}

size_t tavro_marshaller_get_size(TavroMarshaller *m)
{
    return m->total_size;
}

size_t tavro_marshaller_get_total_size(TavroMarshaller *m)
{
    return m->data->total_size;
}

uint8_t *tavro_marshaller_get_ptr(TavroMarshaller *m)
{
    // Only the first item's address: later items may lie elsewhere, so it is no view of the whole
    // message.
    return m->n_items > 0 ? m->items[0].data : nullptr;
}

void tavro_marshaller_set_base(TavroMarshaller *m, size_t base)
{
    // Shared by the whole chain and subtracted from every offset, so that pointers can count from
    // a place after the start. Set it before the flush; a reset puts it back to 0.
    m->data->base = base;
}

uint8_t *tavro_marshaller_linearize(TavroMarshaller *m, size_t skip_bytes, size_t *len,
                                    int *free_res)
{
    // One item is already contiguous, so a pointer into the marshaller is returned without a copy.
    // It is valid until reset or destroy, and the caller must not free it.
    if (m->n_items == 1 && m->next == nullptr) {
        *free_res = 0;
        if (m->items[0].len <= skip_bytes) {
            *len = 0;
            return nullptr;
        }
        *len = m->items[0].len - skip_bytes;
        return m->items[0].data + skip_bytes;
    }

    *free_res = 1;
    size_t total = m->data->total_size > skip_bytes ? m->data->total_size - skip_bytes : 0;
    auto *res = static_cast<uint8_t *>(tavro_malloc(total));
    uint8_t *p = res;
    for (TavroMarshaller *it = m; it != nullptr; it = it->next) {
        for (int i = 0; i < it->n_items; i++) {
            TavroMarshallerItem *item = &it->items[i];
            // The skip is used up item by item. With items of 10 and 20 bytes and a skip of 15,
            // the first is passed over, leaving 5, and the last 15 bytes of the second are copied.
            if (item->len <= skip_bytes) {
                skip_bytes -= item->len;
                continue;
            }
            memcpy(p, item->data + skip_bytes, item->len - skip_bytes);
            p += item->len - skip_bytes;
            skip_bytes = 0;
        }
    }
    *len = static_cast<size_t>(p - res);
    return res;
}

// The entries point into the marshaller's memory, so it must not be reset while they are in use.
// If n_vec entries are too few, the caller can go on with a larger skip_bytes, as after a partial
// write.
int tavro_marshaller_fill_iovec(TavroMarshaller *m, struct iovec *vec, int n_vec,
                                size_t skip_bytes)
{
    int v = 0;
    for (TavroMarshaller *it = m; it != nullptr && v < n_vec; it = it->next) {
        for (int i = 0; i < it->n_items && v < n_vec; i++) {
            TavroMarshallerItem *item = &it->items[i];
            // Empty items and those skipped in full use no entry, so no entry has length 0.
            if (item->len <= skip_bytes) {
                skip_bytes -= item->len;
                continue;
            }
            vec[v].iov_base = item->data + skip_bytes;
            vec[v].iov_len = item->len - skip_bytes;
            skip_bytes = 0;
            v++;
        }
    }
    return v;
}

void tavro_marshaller_add_fd(TavroMarshaller *m, int fd)
{
    // A marshaller carries at most one descriptor; a second call aborts the process.
    if (m->has_fd) {
        tavro_log_with_location(G_LOG_LEVEL_ERROR, TAVRO_STRLOC, "tavro_marshaller_add_fd",
                                "assertion `%s' failed", "m->has_fd == false");
        abort();
    }
    m->has_fd = true;
    // With -1 the message is still marked as carrying a descriptor, although there is none to
    // duplicate.
    if (fd == -1) {
        m->fd = -1;
        return;
    }
    // The marshaller owns the duplicate and the caller keeps its own descriptor. If dup fails,
    // has_fd stays set with fd at -1.
    m->fd = dup(fd);
    if (m->fd == -1) {
        perror("dup");
    }
}

bool tavro_marshaller_get_fd(TavroMarshaller *m, int *fd)
{
    bool had = m->has_fd;
    *fd = m->fd;
    // Hands the descriptor to the caller: with the mark cleared, a reset no longer closes it. Use
    // *fd only when true is returned, since it is written in either case.
    m->has_fd = false;
    return had;
}
