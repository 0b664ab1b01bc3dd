/* Chunked buffer that outgoing message bodies are written into.
 *
 * Small writes share 4080-byte buffers, large payloads get a block of their
 * own or are added by reference. Structures that hold a pointer on the wire
 * (a 32-bit offset from the start of the body) write the pointed-to data into
 * a sub-marshaller; the slot is filled in by tavro_marshaller_flush. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "tavro-mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* With an 8-byte next pointer, one TavroMarshallerBuffer takes 4088 bytes, so it stays just under
   4096. */
#define TAVRO_MARSHALLER_BUFFER_SIZE 4080
#define TAVRO_MARSHALLER_BUILTIN_ITEMS 4

typedef void (*tavro_marshaller_item_free_func)(uint8_t *data, void *opaque);

/* One contiguous piece of the body. The data and len pair has the shape of a struct iovec entry,
   and free_data with opaque records how the bytes are released, since they may sit in a shared
   buffer, a block of their own or memory added by reference. */
typedef struct TavroMarshallerItem {
    uint8_t *data;
    size_t len;
    tavro_marshaller_item_free_func free_data;
    void *opaque;
} TavroMarshallerItem;

typedef struct TavroMarshallerBuffer {
    struct TavroMarshallerBuffer *next;
    uint8_t data[TAVRO_MARSHALLER_BUFFER_SIZE];
} TavroMarshallerBuffer;

typedef struct TavroMarshallerData TavroMarshallerData;

typedef struct TavroMarshaller {
    size_t total_size;
    TavroMarshallerData *data;
    struct TavroMarshaller *next;

    /* These four fields tell a pointer sub-marshaller which slot refers to it. The slot is named
       by marshaller, item index and offset, not by address, so the reference still holds if the
       items array moves. */
    struct TavroMarshaller *pointer_ref_marshaller;
    int pointer_ref_item_nr;
    size_t pointer_ref_offset;
    bool pointer_ref_is_64bit;

    /* items_size is the capacity and n_items the used part, so n_items must not exceed items_size.
       Room for four items lies inside the marshaller itself. */
    int n_items;
    int items_size;
    TavroMarshallerItem *items;
    TavroMarshallerItem static_items[TAVRO_MARSHALLER_BUILTIN_ITEMS];

    /* A separate flag is needed because 0 is a valid descriptor, so the value of fd alone can't
       tell whether one was attached. */
    bool has_fd;
    int fd;
} TavroMarshaller;

/* State shared by the marshallers of one body, which reach it through their data pointer. Because
   static_marshaller and static_buffer are embedded, one allocation also provides a marshaller and
   4080 bytes of buffer, and neither may be freed on its own. */
struct TavroMarshallerData {
    size_t total_size;
    size_t base;
    TavroMarshaller *marshallers;
    TavroMarshaller *last_marshaller;

    size_t current_buffer_position;
    TavroMarshallerBuffer *current_buffer;
    TavroMarshallerItem *current_buffer_item;
    TavroMarshallerBuffer *buffers;

    TavroMarshaller static_marshaller;
    TavroMarshallerBuffer static_buffer;
};

TavroMarshaller *tavro_marshaller_new(void);
void tavro_marshaller_reset(TavroMarshaller *m);
void tavro_marshaller_destroy(TavroMarshaller *m);

uint8_t *tavro_marshaller_reserve_space(TavroMarshaller *m, size_t size);
void tavro_marshaller_unreserve_space(TavroMarshaller *m, size_t size);
uint8_t *tavro_marshaller_add(TavroMarshaller *m, const uint8_t *data, size_t size);
uint8_t *tavro_marshaller_add_ref_full(TavroMarshaller *m, uint8_t *data, size_t size,
                                       tavro_marshaller_item_free_func free_data, void *opaque);
uint8_t *tavro_marshaller_add_ref(TavroMarshaller *m, uint8_t *data, size_t size);
void tavro_marshaller_add_chunks_by_ref(TavroMarshaller *m, TavroChunks *chunks);

void *tavro_marshaller_add_uint64(TavroMarshaller *m, uint64_t v);
void *tavro_marshaller_add_int64(TavroMarshaller *m, int64_t v);
void *tavro_marshaller_add_uint32(TavroMarshaller *m, uint32_t v);
void *tavro_marshaller_add_int32(TavroMarshaller *m, int32_t v);
void *tavro_marshaller_add_uint16(TavroMarshaller *m, uint16_t v);
void *tavro_marshaller_add_int16(TavroMarshaller *m, int16_t v);
void *tavro_marshaller_add_uint8(TavroMarshaller *m, uint8_t v);
void *tavro_marshaller_add_int8(TavroMarshaller *m, int8_t v);
void tavro_marshaller_set_uint32(TavroMarshaller *m, void *ref, uint32_t v);

TavroMarshaller *tavro_marshaller_get_submarshaller(TavroMarshaller *m);
/* The slot has to be requested at the point where the pointer belongs in the record, so call order
   fixes the wire order. Passing 0 for is_64bit asks for a 32-bit slot. */
TavroMarshaller *tavro_marshaller_get_ptr_submarshaller(TavroMarshaller *m, int is_64bit);
void tavro_marshaller_flush(TavroMarshaller *m);

size_t tavro_marshaller_get_offset(TavroMarshaller *m);
size_t tavro_marshaller_get_size(TavroMarshaller *m);
size_t tavro_marshaller_get_total_size(TavroMarshaller *m);
uint8_t *tavro_marshaller_get_ptr(TavroMarshaller *m);
void tavro_marshaller_set_base(TavroMarshaller *m, size_t base);
uint8_t *tavro_marshaller_linearize(TavroMarshaller *m, size_t skip_bytes, size_t *len,
                                    int *free_res);
int tavro_marshaller_fill_iovec(TavroMarshaller *m, struct iovec *vec, int n_vec,
                                size_t skip_bytes);

void tavro_marshaller_add_fd(TavroMarshaller *m, int fd);
bool tavro_marshaller_get_fd(TavroMarshaller *m, int *fd);

#ifdef __cplusplus
}
#endif
