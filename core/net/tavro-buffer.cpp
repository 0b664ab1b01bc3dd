#include "tavro-buffer.h"

#include <stdlib.h>
#include <string.h>

#include "tavro-log.h"
#include "tavro-mem.h"

TavroBuffer *tavro_buffer_new(size_t size)
{
    TavroBuffer *buffer = tavro_new0(TavroBuffer, 1);
    buffer->data = static_cast<uint8_t *>(tavro_malloc0(size ? size : 1));
    buffer->capacity = size;
    buffer->step = size;
    return buffer;
}

void tavro_buffer_free(TavroBuffer *buffer)
{
    if (!buffer)
        return;
    free(buffer->data);
    free(buffer);
}

size_t tavro_buffer_get_free_size(const TavroBuffer *buffer)
{
    return buffer->capacity - buffer->write_offset;
}

size_t tavro_buffer_get_data_size(const TavroBuffer *buffer)
{
    return buffer->write_offset - buffer->read_offset;
}

uint8_t *tavro_buffer_get_read_ptr(TavroBuffer *buffer)
{
    return buffer->data + buffer->read_offset;
}

uint8_t *tavro_buffer_get_write_ptr(TavroBuffer *buffer)
{
    return buffer->data + buffer->write_offset;
}

void tavro_buffer_commit(TavroBuffer *buffer, size_t n)
{
    if (tavro_buffer_get_free_size(buffer) < n) {
        g_warning("overflow !!!");
        return;
    }
    buffer->write_offset += n;
}

gboolean tavro_buffer_peek(const TavroBuffer *buffer, void *dest, size_t n)
{
    if (!dest || tavro_buffer_get_data_size(buffer) < n)
        return FALSE;
    memcpy(dest, buffer->data + buffer->read_offset, n);
    return TRUE;
}

void tavro_buffer_discard(TavroBuffer *buffer, size_t n)
{
    if (tavro_buffer_get_data_size(buffer) < n) {
        g_warning("error! used:%lu, discarded:%lu, n:%lu", (unsigned long)buffer->write_offset,
                  (unsigned long)buffer->read_offset, (unsigned long)n);
        return;
    }
    buffer->read_offset += n;
}

gboolean tavro_buffer_reserve(TavroBuffer *buffer, size_t n)
{
    size_t unread = tavro_buffer_get_data_size(buffer);
    if (tavro_buffer_get_free_size(buffer) < n) {
        /* Compact: unread bytes move to the front. */
        memmove(buffer->data, buffer->data + buffer->read_offset, unread);
        buffer->read_offset = 0;
        buffer->write_offset = unread;
    }
    if (tavro_buffer_get_free_size(buffer) >= n)
        return TRUE;

    size_t step = buffer->step ? buffer->step : 1;
    size_t capacity = buffer->capacity + step;
    while (capacity < unread + n) {
        if (capacity > TAVRO_BUFFER_MAX_SIZE) {
            g_critical("buffer reached max!!");
            return FALSE;
        }
        capacity += step;
    }
    TAVRO_DEBUG("grow buffer. expect size %lu, old len: %lu, used: %lu, disgarded: %lu",
            (unsigned long)(unread + n), (unsigned long)buffer->capacity,
            (unsigned long)buffer->write_offset, (unsigned long)buffer->read_offset);
    uint8_t *grown = static_cast<uint8_t *>(tavro_malloc0(capacity));
    memcpy(grown, buffer->data, buffer->write_offset);
    free(buffer->data);
    buffer->data = grown;
    buffer->capacity = capacity;
    if (tavro_buffer_get_free_size(buffer) < n) {
        g_critical("failed to allocate buffer, len %lu too large!", (unsigned long)n);
        return FALSE;
    }
    return TRUE;
}
