/* Growable byte buffer: the read buffer of a connection. Unread data lies
 * between the read offset and the write offset; free space is what follows
 * the write offset. */
#pragma once

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest capacity a buffer may grow to. */
#define TAVRO_BUFFER_MAX_SIZE 0xFFFFFFu

typedef struct TavroBuffer {
    uint8_t *data;
    size_t capacity;
    size_t write_offset;
    size_t read_offset;
    size_t step;
} TavroBuffer;

TavroBuffer *tavro_buffer_new(size_t size);
void tavro_buffer_free(TavroBuffer *buffer);
size_t tavro_buffer_get_free_size(const TavroBuffer *buffer);
size_t tavro_buffer_get_data_size(const TavroBuffer *buffer);
uint8_t *tavro_buffer_get_read_ptr(TavroBuffer *buffer);
uint8_t *tavro_buffer_get_write_ptr(TavroBuffer *buffer);
void tavro_buffer_commit(TavroBuffer *buffer, size_t n);
gboolean tavro_buffer_peek(const TavroBuffer *buffer, void *dest, size_t n);
void tavro_buffer_discard(TavroBuffer *buffer, size_t n);
gboolean tavro_buffer_reserve(TavroBuffer *buffer, size_t n);

#ifdef __cplusplus
}
#endif
