/* Per-surface wrapper of one block decoder: maps the display's image types
 * to the decoder's pixel formats and offers decode, copy-out and the
 * hardware-work flag through a table of functions. */
#pragma once

#include <stdint.h>

#include "bbdec-wapper.h"
#include "tavro-feature-data.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BBEncDecoder BBEncDecoder;

typedef struct {
    void (*begin_decode)(BBEncDecoder *decoder, const uint8_t *data, uint32_t size);
    int (*get_decode_data)(BBEncDecoder *decoder, uint8_t *destination, int32_t capacity, BBImgRect *rect,
                           int to_screen, int *image_format);
    uint8_t (*get_rk_work)(BBEncDecoder *decoder);
} BBEncDecoderOps;

struct BBEncDecoder {
    const BBEncDecoderOps *ops;
    BBDecHandle *handle;
    int display_channel_id;
};

int get_image_format_from_image_type(int image_type);
BBEncDecoder *bbenc_decoder_new(int decoded_image_type, int encoder_image_type, int display_channel_id,
                                uint32_t width, uint32_t height, uint32_t encoder_version, uint32_t cache_length);
void bbenc_decoder_destroy(BBEncDecoder *decoder);
void bbenc_decoder_set_statistics(BBEncDecoder *decoder, BBDecStatistics *statistics);
void bbenc_decoder_begin_decode(BBEncDecoder *decoder, const uint8_t *data, uint32_t size);
int bbenc_decoder_get_decode_data(BBEncDecoder *decoder, uint8_t *destination, int32_t capacity, BBImgRect *rect,
                                  int to_screen, int *image_format);
uint8_t bbenc_decoder_get_rk_work(BBEncDecoder *decoder);
uint32_t bbenc_decoder_get_version(void);

/* The usage block's decoder statistics are the decoder's own: these hooks
 * make, free and read them for tavro-feature-data.h. */
const TavroDecodeStatsHooks *bbenc_decode_stats_hooks(void);
/* The decoder's view of statistics made by those hooks. */
BBDecStatistics *bbenc_decode_stats(TavroDecodeStats *stats);

#ifdef __cplusplus
}
#endif
