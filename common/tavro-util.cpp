/* Small stateless helpers of the channel code. */
#include "tavro-util.h"

#include <glib.h>

// Prints the bytes in array order without swapping any field, as 36 lowercase characters. The
// caller releases the text with g_free.
char *tavro_uuid_to_string(const uint8_t uuid[16])
{
    return g_strdup_printf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                           uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7],
                           uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14],
                           uuid[15]);
}

const char *tavro_bool_to_string(int value)
{
    return value ? "yes" : "no";
}

uint16_t tavro_make_scancode(unsigned int scancode, int release)
{
    // The mask clears bit 7, which is reserved for the release mark, and keeps bits 8 and 9, which
    // select the prefixed form.
    unsigned int code = scancode & 0x37F;
    if (release) {
        code |= 0x80;
    }
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%s: %s scancode %u", "tavro_make_scancode",
          release ? "release" : "", scancode);
    if (code < 0x100) {
        return (uint16_t)code;
    }
    // Prefixed codes get 0xE0 in the upper byte, then the bytes are swapped so that the prefix
    // lies first in little-endian memory. Releasing 0x11C gives 0x19C, then 0xE09C, and returns
    // 0x9CE0; releasing 0x1C simply returns 0x9C.
    uint16_t v = (uint16_t)(0xE000 | (code - 0x100));
    return (uint16_t)((v >> 8) | (v << 8));
}

namespace {

int mask_bit(const uint8_t *mask, int stride, int x, int y)
{
    // The leftmost pixel is the highest bit of a byte: x = 10 reads byte 1 of the row, shifted
    // right by 5.
    return (mask[y * stride + x / 8] >> (7 - x % 8)) & 1;
}

// True only if every byte is 0xFF, padding bits at the row ends included.
bool is_outline_cursor(const uint8_t *and_mask, int stride, int height)
{
    for (int i = 0; i < stride * height; i++) {
        if (and_mask[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// Looks at all eight neighbours without bounds checks, so the caller must pass a pixel that is not
// on the border.
bool touches_xor(const uint8_t *xor_mask, int stride, int x, int y)
{
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
            if ((dx != 0 || dy != 0) && mask_bit(xor_mask, stride, x + dx, y + dy)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Both masks hold stride * height bytes, and output needs width * height * 4 bytes.
void tavro_cursor_mono_to_rgba(int width, int height, const uint8_t *and_mask,
                               const uint8_t *xor_mask, uint8_t *output)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    // Rows are rounded up to whole bytes: a width of 33 takes 5.
    int stride = (width + 7) / 8;
    bool outline = is_outline_cursor(and_mask, stride, height);
    uint8_t *px = output;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++, px += 4) {
            int and_bit = mask_bit(and_mask, stride, x, y);
            int xor_bit = mask_bit(xor_mask, stride, x, y);
            uint8_t grey, alpha;
            bool inner = x > 0 && y > 0 && x < width - 1 && y < height - 1;
            // With an all-ones AND mask the cursor would be white on transparent only, so clear
            // pixels next to a set XOR bit turn opaque black as a contour. This must precede the
            // and_bit branch, which would make them transparent. Border pixels are excluded
            // because touches_xor reads one pixel further on each side.
            if (outline && inner && !xor_bit && touches_xor(xor_mask, stride, x, y)) {
                grey = 0, alpha = 255;
            } else if (xor_bit) {
                // A set XOR bit gives opaque white whatever the AND bit says, as RGBA has no way
                // to invert the screen.
                grey = 255, alpha = 255;
            } else if (and_bit) {
                grey = 0, alpha = 0;
            } else {
                grey = 0, alpha = 255;
            }
            px[0] = px[1] = px[2] = grey;
            px[3] = alpha;
        }
    }
}
