/*
 * Wraps the C allocator so that callers need no failure checks, and builds chunk lists and a
 * growable byte buffer on top of it. Sized requests pass an overflow test, then end in
 * tavro_malloc, tavro_malloc0 or tavro_realloc, which return a block or abort the process. Memory
 * comes from malloc, calloc and realloc, so plain free() releases it. The buffer keeps its valid
 * bytes at the front, from 0 up to offset, and grows through tavro_mem_buffer_reserve. There is no
 * locking: threads that share a chunk list or buffer must serialize their calls.
 */
#include "tavro-mem.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-log.h"

// The abort() ends the process even when the logging call returns, so code after a failed check
// can rely on its result.
#define MEM_FATAL(func, ...)                                                              \
    do {                                                                                  \
        tavro_log_with_location(G_LOG_LEVEL_ERROR, TAVRO_STRLOC, func, __VA_ARGS__);      \
        abort();                                                                          \
    } while (0)

// Dividing avoids the very overflow being tested. With a 64-bit size_t and size 16 the limit is
// 2^60 - 1, so a count of 2^60, whose product would wrap to 0, is refused. Size 0 is let through
// first, because it would divide by zero.
static inline bool mul_overflows(size_t count, size_t size)
{
    return size != 0 && count > SIZE_MAX / size;
}

// A zero size gives nullptr without an error, so a null result means an empty request and not a
// failure.
void *tavro_malloc(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void *mem = malloc(size);
    if (mem == nullptr) {
        MEM_FATAL("tavro_malloc", "unable to allocate %lu bytes", (unsigned long)size);
    }
    return mem;
}

void *tavro_malloc0(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void *mem = calloc(1, size);
    if (mem == nullptr) {
        MEM_FATAL("tavro_malloc0", "unable to allocate %lu bytes", (unsigned long)size);
    }
    return mem;
}

// Size 0 frees the block and returns nullptr. Otherwise the block may move, so the caller must
// replace its old pointer with the result.
void *tavro_realloc(void *block, size_t size)
{
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void *mem = realloc(block, size);
    if (mem == nullptr) {
        MEM_FATAL("tavro_realloc", "unable to allocate %lu bytes", (unsigned long)size);
    }
    return mem;
}

void *tavro_malloc_n(size_t count, size_t size)
{
    if (mul_overflows(count, size)) {
        MEM_FATAL("tavro_malloc_n", "overflow allocating %lu*%lu bytes", (unsigned long)count,
                  (unsigned long)size);
    }
    return tavro_malloc(count * size);
}

void *tavro_malloc_n_m(size_t count, size_t size, size_t extra)
{
    // The product is known to fit before the sum is formed; a sum that wrapped is smaller than
    // extra, which the second test detects.
    if (mul_overflows(count, size) || count * size + extra < extra) {
        MEM_FATAL("tavro_malloc_n_m", "tavro_malloc_n: overflow allocating %lu*%lu + %lubytes",
                  (unsigned long)count, (unsigned long)size, (unsigned long)extra);
    }
    return tavro_malloc(count * size + extra);
}

void *tavro_malloc0_n(size_t count, size_t size)
{
    if (mul_overflows(count, size)) {
        MEM_FATAL("tavro_malloc0_n", "tavro_malloc0_n: overflow allocating %lu*%lu bytes",
                  (unsigned long)count, (unsigned long)size);
    }
    return tavro_malloc0(count * size);
}

void *tavro_realloc_n(void *block, size_t count, size_t size)
{
    if (mul_overflows(count, size)) {
        MEM_FATAL("tavro_realloc_n", "tavro_realloc_n: overflow allocating %lu*%lu bytes",
                  (unsigned long)count, (unsigned long)size);
    }
    return tavro_realloc(block, count * size);
}

char *tavro_strdup(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    // The extra byte carries the terminator, so an empty text still yields a one-byte block and
    // not nullptr.
    return static_cast<char *>(tavro_memdup(text, strlen(text) + 1));
}

char *tavro_strndup(const char *text, size_t n)
{
    if (text == nullptr) {
        return nullptr;
    }
    char *copy = static_cast<char *>(tavro_malloc(n + 1));
    // strncpy stops at the end of a shorter text and fills the rest with zeros, but writes no
    // terminator when text has n or more characters; the next line covers that case.
    strncpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

void *tavro_memdup(const void *data, size_t n)
{
    if (data == nullptr) {
        return nullptr;
    }
    // For n of 0 this is nullptr, and the copy is skipped.
    void *copy = tavro_malloc(n);
    if (n) {
        memcpy(copy, data, n);
    }
    return copy;
}

// One block holds the header and the chunk array, so a single free() releases both. Only flags and
// num_chunks are set; the caller fills data_size and each chunk.
TavroChunks *tavro_chunks_new(uint32_t count)
{
    auto *chunks = static_cast<TavroChunks *>(
        tavro_malloc_n_m(count, sizeof(TavroChunk), sizeof(TavroChunks)));
    chunks->flags = 0;
    chunks->num_chunks = count;
    return chunks;
}

// The list borrows data: flags stay 0, so tavro_chunks_destroy leaves the bytes to the caller.
TavroChunks *tavro_chunks_new_linear(uint8_t *data, uint32_t len)
{
    TavroChunks *chunks = tavro_chunks_new(1);
    chunks->data_size = len;
    chunks->chunk[0].data = data;
    chunks->chunk[0].len = len;
    return chunks;
}

void tavro_chunks_destroy(TavroChunks *chunks)
{
    if (chunks == nullptr) {
        return;
    }
    if (chunks->flags & TAVRO_CHUNKS_FLAGS_OWNED) {
        for (uint32_t i = 0; i < chunks->num_chunks; i++) {
            free(chunks->chunk[i].data);
        }
    }
    free(chunks);
}

// Joins the chunks into one new block that the list then owns. data_size must equal the sum of the
// chunk lengths, since it sizes the block that the loop fills. Lists of zero or one chunk are left
// as they are, flags included.
void tavro_chunks_linearize(TavroChunks *chunks)
{
    if (chunks->num_chunks <= 1) {
        return;
    }
    auto *data = static_cast<uint8_t *>(tavro_malloc(chunks->data_size));
    uint8_t *p = data;
    for (uint32_t i = 0; i < chunks->num_chunks; i++) {
        if (chunks->chunk[i].len) {
            memcpy(p, chunks->chunk[i].data, chunks->chunk[i].len);
            p += chunks->chunk[i].len;
        }
        // Each source is released only after its bytes were copied, and only if the list owned it.
        if (chunks->flags & TAVRO_CHUNKS_FLAGS_OWNED) {
            free(chunks->chunk[i].data);
        }
    }
    chunks->num_chunks = 1;
    chunks->flags |= TAVRO_CHUNKS_FLAGS_OWNED;
    chunks->flags &= ~TAVRO_CHUNKS_FLAGS_VOLATILE;
    // Entry 0 is overwritten after the loop, which still needed the old pointer and length.
    chunks->chunk[0].data = data;
    chunks->chunk[0].len = chunks->data_size;
}

void tavro_mem_buffer_reserve(TavroMemBuffer *buffer, size_t n)
{
    // offset never exceeds capacity, so the subtraction cannot wrap. Growth is added to the whole
    // capacity: with capacity 1124, offset 1100 and n 50, only 24 bytes are free and capacity
    // becomes 2198. Growing may move the storage, so pointers taken earlier become invalid.
    if (buffer->capacity - buffer->offset < n) {
        buffer->capacity += n + 1024;
        buffer->buffer = static_cast<uint8_t *>(tavro_realloc(buffer->buffer, buffer->capacity));
    }
}

// data must not point into this buffer, because the reserve step may move the storage before the
// copy.
void tavro_mem_buffer_append(TavroMemBuffer *buffer, const void *data, size_t n)
{
    tavro_mem_buffer_reserve(buffer, n);
    if (n) {
        memcpy(buffer->buffer + buffer->offset, data, n);
    }
    buffer->offset += n;
}

// Copies from the front without consuming; tavro_mem_buffer_remove drops the bytes afterwards.
size_t tavro_mem_buffer_copy(TavroMemBuffer *buffer, void *dest, size_t n)
{
    size_t len = n < buffer->offset ? n : buffer->offset;
    if (len) {
        memcpy(dest, buffer->buffer, len);
    }
    return len;
}

size_t tavro_mem_buffer_remove(TavroMemBuffer *buffer, size_t n)
{
    size_t len = n < buffer->offset ? n : buffer->offset;
    if (len) {
        // The ranges may overlap, hence memmove. Removing 4 of 10 bytes shifts the last 6 to the
        // front.
        memmove(buffer->buffer, buffer->buffer + len, buffer->offset - len);
    }
    buffer->offset -= len;
    return len;
}

int tavro_mem_buffer_empty(TavroMemBuffer *buffer)
{
    return buffer->offset == 0;
}

// A caller that writes here directly must reserve room first and advance offset itself.
uint8_t *tavro_mem_buffer_get_end(TavroMemBuffer *buffer)
{
    return buffer->buffer + buffer->offset;
}

// Keeps the storage, so refilling needs no new allocation up to the old capacity.
void tavro_mem_buffer_reset(TavroMemBuffer *buffer)
{
    buffer->offset = 0;
}

// Frees the storage but not the struct, which is left empty and can be appended to again.
void tavro_mem_buffer_free(TavroMemBuffer *buffer)
{
    free(buffer->buffer);
    buffer->buffer = nullptr;
    buffer->capacity = 0;
    buffer->offset = 0;
}
