/* Converts random cursor shapes as the cursor channel does after parsing.
 *
 * Input: byte 0 the shape type, bytes 1-8 width, height and the hot spot
 * (little-endian 16-bit each), the rest the shape data. Every converted
 * pixel is read so that a short conversion shows up under the sanitizers. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include "tavro-cursor-shape.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        g_log_set_default_handler(drop_log, nullptr);
        return true;
    }();
    (void)quiet;
    if (size < 9)
        return 0;
    TavroCursorHeader header = {};
    header.unique = 1;
    header.type = data[0];
    header.width = le16(data + 1);
    header.height = le16(data + 3);
    header.hot_spot_x = le16(data + 5);
    header.hot_spot_y = le16(data + 7);
    const uint8_t *body = size > 9 ? data + 9 : nullptr;
    TavroCursorRecord *record =
        tavro_cursor_record_new(&header, body, static_cast<guint32>(size - 9), "fuzz");
    if (record == nullptr)
        abort();
    if (record->hot_spot_x > record->width || record->hot_spot_y > record->height)
        abort();
    if (record->data != nullptr) {
        guint32 sum = 0;
        size_t n = static_cast<size_t>(record->width) * record->height;
        for (size_t i = 0; i < n; i++)
            sum += record->data[i];
        volatile guint32 sink = sum;
        (void)sink;
    } else if (!record->default_cursor) {
        abort(); /* neither pixels nor the default cursor */
    }
    tavro_cursor_record_unref(tavro_cursor_record_ref(record));
    tavro_cursor_record_unref(record);
    return 0;
}
