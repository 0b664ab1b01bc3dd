/* Plain-function interface of the block decoder, used by the display glue.
 *
 * One handle owns one decoder; the version is chosen from the encoder
 * version given at creation. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bbdec-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BBDecHandle BBDecHandle;

BBDecHandle *BB_decoder_create(int d_format, int e_format, int display_channel_id, uint32_t width, uint32_t height,
                               uint32_t enc_version, uint32_t cache_len);
void BB_decoder_destroy(BBDecHandle *handle);
void BB_decoder_set_statistics(BBDecHandle *handle, BBDecStatistics *stats);
/* Decodes one picture; returns the output image's first pixel (null when
 * the decoder has no image). */
uint8_t *BB_decoder_begin_decode(BBDecHandle *handle, const uint8_t *data, uint32_t size);
/* Copies a rectangle out (packed rows, or into a whole screen buffer when
 * to_screen is non-zero); size -1 disables the size check. */
bool BB_decoder_get_decode_data(BBDecHandle *handle, uint8_t *destination, int32_t size, BBImgRect *rect,
                                int to_screen);
int BB_decoder_get_image_format(BBDecHandle *handle);
uint32_t BB_decoder_get_version(void);
uint8_t BB_decoder_get_rk_work(BBDecHandle *handle);

/* Aligned image size and render rectangle (version 2; version 1 logs and
 * returns 0). */
int BB_decoder_get_align_width(BBDecHandle *handle);
int BB_decoder_get_align_high(BBDecHandle *handle);
int BB_decoder_get_render_rect(BBDecHandle *handle, BBImgRect *rect);

#ifdef __cplusplus
}

namespace bbdec {
class BBDecoder;
}
/* The decoder behind a handle (tests and in-tree C++ callers). */
bbdec::BBDecoder *BB_decoder_object(BBDecHandle *handle);
#endif
