/* Checked allocation helpers, chunk lists and a growable byte buffer.
 *
 * The tavro_malloc family never returns NULL for a non-zero request: when the
 * allocator fails or a size computation overflows, one error line is logged
 * and the process is aborted. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *tavro_malloc(size_t size);
void *tavro_malloc0(size_t size);
void *tavro_realloc(void *block, size_t size);
void *tavro_malloc_n(size_t count, size_t size);
void *tavro_malloc_n_m(size_t count, size_t size, size_t extra);
void *tavro_malloc0_n(size_t count, size_t size);
void *tavro_realloc_n(void *block, size_t count, size_t size);

char *tavro_strdup(const char *text);
char *tavro_strndup(const char *text, size_t n);
void *tavro_memdup(const void *data, size_t n);

#define TAVRO_CHUNKS_FLAGS_VOLATILE (1u << 0)
#define TAVRO_CHUNKS_FLAGS_OWNED (1u << 1)

typedef struct TavroChunk {
    uint8_t *data;
    uint32_t len;
} TavroChunk;

typedef struct TavroChunks {
    uint32_t data_size;
    uint32_t num_chunks;
    uint32_t flags;
    TavroChunk chunk[];
} TavroChunks;

TavroChunks *tavro_chunks_new(uint32_t count);
TavroChunks *tavro_chunks_new_linear(uint8_t *data, uint32_t len);
void tavro_chunks_destroy(TavroChunks *chunks);
void tavro_chunks_linearize(TavroChunks *chunks);

typedef struct TavroMemBuffer {
    size_t capacity;
    size_t offset;
    uint8_t *buffer;
} TavroMemBuffer;

void tavro_mem_buffer_reserve(TavroMemBuffer *buffer, size_t n);
void tavro_mem_buffer_append(TavroMemBuffer *buffer, const void *data, size_t n);
size_t tavro_mem_buffer_copy(TavroMemBuffer *buffer, void *dest, size_t n);
size_t tavro_mem_buffer_remove(TavroMemBuffer *buffer, size_t n);
int tavro_mem_buffer_empty(TavroMemBuffer *buffer);
uint8_t *tavro_mem_buffer_get_end(TavroMemBuffer *buffer);
void tavro_mem_buffer_reset(TavroMemBuffer *buffer);
void tavro_mem_buffer_free(TavroMemBuffer *buffer);

#define tavro_new(type, n) ((type *)tavro_malloc_n(n, sizeof(type)))
#define tavro_new0(type, n) ((type *)tavro_malloc0_n(n, sizeof(type)))

#ifdef __cplusplus
}
#endif
