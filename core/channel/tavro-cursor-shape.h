/* Cursor shapes as the host sends them, converted to 32-bit pixels. */
#pragma once

#include <stdint.h>

#include <glib.h>

#include "tavro-messages.h"

G_BEGIN_DECLS

typedef enum {
    TAVRO_CURSOR_TYPE_ALPHA = 0,
    TAVRO_CURSOR_TYPE_MONO = 1,
    TAVRO_CURSOR_TYPE_COLOR4 = 2,
    TAVRO_CURSOR_TYPE_COLOR16 = 4,
    TAVRO_CURSOR_TYPE_COLOR32 = 6,
} TavroCursorType;

/* One converted shape, reference counted. */
typedef struct TavroCursorRecord {
    guint64 unique;
    guint16 type;
    guint16 width, height;
    guint16 hot_spot_x, hot_spot_y;
    int default_cursor; /* 1 when the shape could not be converted */
    int refcount;
    guint32 *data; /* width * height pixels, 0xAARRGGBB; null for a default cursor */
} TavroCursorRecord;

/* The largest shape taken, in either direction (1 MiB of pixels); a larger
 * one is a bad shape and becomes the default cursor. */
#define TAVRO_CURSOR_MAX_SIDE 512

const char *tavro_cursor_type_name(int type);
/* Bytes a shape of the type needs in its message; 0 for unknown types. */
guint64 tavro_cursor_shape_needed_bytes(int type, guint width, guint height);
/* A record for the header, converted from data (data_size bytes). A shape
 * whose data is shorter than its type needs, larger than
 * TAVRO_CURSOR_MAX_SIDE, or of an unknown type, becomes a default cursor.
 * Hot spots beyond the shape are capped. */
TavroCursorRecord *tavro_cursor_record_new(const TavroCursorHeader *header, const uint8_t *data, guint32 data_size,
                                           const char *log_name);
TavroCursorRecord *tavro_cursor_record_ref(TavroCursorRecord *record);
void tavro_cursor_record_unref(TavroCursorRecord *record);
/* The bytes a record holds, its pixels included. */
gsize tavro_cursor_record_bytes(const TavroCursorRecord *record);

G_END_DECLS
