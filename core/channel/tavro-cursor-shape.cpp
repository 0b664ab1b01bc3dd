/* Conversion of the host's cursor shapes to 0xAARRGGBB pixels. */
#include "tavro-cursor-shape.h"

#include <string.h>

#include "tavro-util.h"
#include "tavro-wire.h"

namespace {

// Turns a cursor message's raw shape into a reference-counted record whose pixels, when it has
// any, are 0xAARRGGBB. tavro_cursor_record_new copies the header, caps the hot spot and refuses
// unknown, oversized, short or empty shapes, which leaves a default cursor without pixels. Only
// what passes reaches convert, which does no bounds checks of its own and relies on
// tavro_cursor_shape_needed_bytes describing the same layout it reads. A new record starts with
// one reference, and the last unref frees it together with its pixels.
constexpr guint32 kOpaque = 0xFF000000u;
constexpr guint32 kInvertOdd = 0xC0303030u;
constexpr guint32 kInvertEven = 0x30505050u;
constexpr guint kPaletteBytes = 16 * 4;

inline bool mask_bit(const uint8_t *mask, guint i)
{
    // Bits run from the top of each byte and on across rows without padding: pixel 10 is byte 1,
    // bit 0x20.
    return (mask[i / 8] & (0x80u >> (i % 8))) != 0;
}

/* The mask rule shared by the colour types: an unmasked pixel is opaque; a
 * masked white pixel inverts the screen and is drawn as a checker. */
inline guint32 masked_pixel(guint32 colour, bool masked, bool inverts, guint x, guint y)
{
    if (!masked)
        return colour | kOpaque;
    if (inverts)
        return ((x + y) & 1) ? kInvertOdd : kInvertEven;
    // A masked pixel that does not invert keeps its top byte as sent, so a plain 0 comes out fully
    // transparent.
    return colour;
}

inline guint32 color16_to_rgb(guint16 v)
{
    // Five bits per part move to the top of each byte and the low three stay zero, so white 0x7FFF
    // becomes 0xF8F8F8. That is why the COLOR16 case tests the raw value for white and not the
    // result.
    guint32 r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
    return (r << 19) | (g << 11) | (b << 3);
}

void convert(TavroCursorRecord *r, const uint8_t *data)
{
    const guint w = r->width, h = r->height, n = w * h;
    guint32 *out = r->data;
    switch (r->type) {
    case TAVRO_CURSOR_TYPE_ALPHA:
        for (guint i = 0; i < n; i++)
            out[i] = static_cast<guint32>(tavro_wire_get_le(data + 4 * i, 4));
        return;
    case TAVRO_CURSOR_TYPE_MONO: {
        guint stride = (w + 7) / 8;
        // Two one-bit planes follow each other, each with rows padded to whole bytes: at 32x32 the
        // stride is 4 and the second plane starts at byte 128.
        tavro_cursor_mono_to_rgba(static_cast<int>(w), static_cast<int>(h), data, data + stride * h,
                                  reinterpret_cast<uint8_t *>(out));
        return;
    }
    case TAVRO_CURSOR_TYPE_COLOR4: {
        const uint8_t *palette = data + static_cast<gsize>((w + 1) / 2) * h;
        const uint8_t *mask = palette + kPaletteBytes;
        for (guint i = 0; i < n; i++) {
            // The high nibble is the earlier pixel: a first byte of 0x5A gives palette entries 5
            // and then 10.
            guint nibble = (i & 1) ? (data[i / 2] & 0x0F) : (data[i / 2] >> 4);
            guint32 colour = static_cast<guint32>(tavro_wire_get_le(palette + 4 * nibble, 4));
            out[i] = masked_pixel(colour, mask_bit(mask, i), colour == 0x00FFFFFFu, i % w, i / w);
        }
        return;
    }
    case TAVRO_CURSOR_TYPE_COLOR16: {
        const uint8_t *mask = data + 2 * static_cast<gsize>(n);
        for (guint i = 0; i < n; i++) {
            guint16 raw = static_cast<guint16>(tavro_wire_get_le(data + 2 * i, 2));
            out[i] = masked_pixel(color16_to_rgb(raw), mask_bit(mask, i), raw == 0x7FFF, i % w, i / w);
        }
        return;
    }
    case TAVRO_CURSOR_TYPE_COLOR32: {
        const uint8_t *mask = data + 4 * static_cast<gsize>(n);
        for (guint i = 0; i < n; i++) {
            guint32 colour = static_cast<guint32>(tavro_wire_get_le(data + 4 * i, 4));
            out[i] = masked_pixel(colour, mask_bit(mask, i), colour == 0x00FFFFFFu, i % w, i / w);
        }
        return;
    }
    default:
        return;
    }
}

} // namespace

const char *tavro_cursor_type_name(int type)
{
    switch (type) {
    case TAVRO_CURSOR_TYPE_ALPHA: return "alpha";
    case TAVRO_CURSOR_TYPE_MONO: return "mono";
    case TAVRO_CURSOR_TYPE_COLOR4: return "color4";
    case TAVRO_CURSOR_TYPE_COLOR16: return "color16";
    case TAVRO_CURSOR_TYPE_COLOR32: return "color32";
    default: return "unknown";
    }
}

guint64 tavro_cursor_shape_needed_bytes(int type, guint width, guint height)
{
    // The sums are done in 64 bits so that large sides cannot wrap and slip past the size check. A
    // 32x32 COLOR4 shape needs 512 + 64 + 128 = 704 bytes.
    const guint64 w = width, h = height, n = w * h, mask = (n + 7) / 8;
    switch (type) {
    case TAVRO_CURSOR_TYPE_ALPHA: return 4 * n;
    case TAVRO_CURSOR_TYPE_MONO: return 2 * h * ((w + 7) / 8);
    case TAVRO_CURSOR_TYPE_COLOR4: return (w + 1) / 2 * h + kPaletteBytes + mask;
    case TAVRO_CURSOR_TYPE_COLOR16: return 2 * n + mask;
    case TAVRO_CURSOR_TYPE_COLOR32: return 4 * n + mask;
    default: return 0;
    }
}

TavroCursorRecord *tavro_cursor_record_new(const TavroCursorHeader *header, const uint8_t *data, guint32 data_size,
                                           const char *log_name)
{
    g_return_val_if_fail(header != NULL, NULL);
    TavroCursorRecord *r = g_new0(TavroCursorRecord, 1);
    r->unique = header->unique;
    r->type = header->type;
    r->width = header->width;
    r->height = header->height;
    r->hot_spot_x = header->hot_spot_x;
    r->hot_spot_y = header->hot_spot_y;
    r->refcount = 1;
    // A hot spot equal to the width, one past the last column, is kept as it is.
    if (r->hot_spot_x > r->width) {
        g_warning("%s: hot spot X position (%d) is outside cursor area, capping to cursor width (%d)", log_name,
                  r->hot_spot_x, r->width);
        r->hot_spot_x = r->width;
    }
    if (r->hot_spot_y > r->height) {
        g_warning("%s: hot spot Y position (%d) is outside cursor area, capping to cursor height (%d)", log_name,
                  r->hot_spot_y, r->height);
        r->hot_spot_y = r->height;
    }
    guint64 needed = tavro_cursor_shape_needed_bytes(r->type, r->width, r->height);
    // This test has to come before the size check: an unknown type needs 0 bytes and would pass
    // it, and convert would then leave the pixels unwritten.
    if (g_str_equal(tavro_cursor_type_name(r->type), "unknown")) {
        g_warning("%s: unimplemented cursor type %d", log_name, r->type);
        r->default_cursor = 1;
        return r;
    }
    // The limit also keeps width * height at 262144 or less, well within the guint that convert
    // counts with.
    if (r->width > TAVRO_CURSOR_MAX_SIDE || r->height > TAVRO_CURSOR_MAX_SIDE) {
        g_warning("%s: %s cursor %ux%u is larger than %ux%u: using the default cursor", log_name,
                  tavro_cursor_type_name(r->type), r->width, r->height, TAVRO_CURSOR_MAX_SIDE, TAVRO_CURSOR_MAX_SIDE);
        r->default_cursor = 1;
        return r;
    }
    if (data == NULL || data_size < needed) {
        g_warning("%s: %s cursor %ux%u needs %llu bytes, message has %u: using the default cursor", log_name,
                  tavro_cursor_type_name(r->type), r->width, r->height, static_cast<unsigned long long>(needed),
                  data_size);
        r->default_cursor = 1;
        return r;
    }
    gsize n = static_cast<gsize>(r->width) * r->height;
    // An empty alpha shape needs 0 bytes, so it passes the size check and is caught here.
    if (n == 0) {
        r->default_cursor = 1;
        return r;
    }
    r->data = static_cast<guint32 *>(g_malloc(n * sizeof(guint32)));
    convert(r, data);
    return r;
}

gsize tavro_cursor_record_bytes(const TavroCursorRecord *record)
{
    g_return_val_if_fail(record != NULL, 0);
    // A default cursor has no pixels and counts as the bare struct, whatever size its header gave.
    gsize pixels = record->data ? static_cast<gsize>(record->width) * record->height * sizeof(guint32) : 0;
    return sizeof(*record) + pixels;
}

TavroCursorRecord *tavro_cursor_record_ref(TavroCursorRecord *record)
{
    g_return_val_if_fail(record != NULL, NULL);
    g_atomic_int_inc(&record->refcount);
    return record;
}

void tavro_cursor_record_unref(TavroCursorRecord *record)
{
    if (record == NULL || !g_atomic_int_dec_and_test(&record->refcount))
        return;
    g_free(record->data);
    g_free(record);
}
