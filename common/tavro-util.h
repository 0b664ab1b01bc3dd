/* Small stateless helpers shared by the channel code. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lower-case 8-4-4-4-12 text of 16 bytes in stored order; free with g_free. */
char *tavro_uuid_to_string(const uint8_t uuid[16]);
/* "yes" for non-zero, "no" for 0 (static texts). */
const char *tavro_bool_to_string(int value);
/* Wire value of a PC scan code (256 + code for E0-prefixed keys). */
uint16_t tavro_make_scancode(unsigned int scancode, int release);
/* Monochrome cursor (AND then XOR mask, rows of (width + 7) / 8 bytes) to
 * width * height B, G, R, A pixels. */
void tavro_cursor_mono_to_rgba(int width, int height, const uint8_t *and_mask,
                               const uint8_t *xor_mask, uint8_t *output);

#ifdef __cplusplus
}
#endif
