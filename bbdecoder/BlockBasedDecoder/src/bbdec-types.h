/* Shared types of the block decoder: versions, image formats, rectangles and
 * the caller's statistics record. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* major * 1000000 + minor * 1000 + patch */
#define BBDEC_VERSION 2005000u
/* Highest encoder version decoded by the version-1 decoder. */
#define BBDEC_V1_MAX_ENC_VERSION 2001000u
/* Negotiated version from which version 1 uses zstd and the fuzzy word. */
#define BBDEC_NEGO_ZSTD 2001000u
/* Negotiated version from which version-2 pictures carry the black-screen flag. */
#define BBDEC_NEGO_BLACK_FLAG 2003000u

#define BBDEC_BLK_SIZE 32
#define BBDEC_BLK_PIXELS (BBDEC_BLK_SIZE * BBDEC_BLK_SIZE)

typedef enum BBImgFormat {
    BBDEC_IMG_RGB32 = 0,
    BBDEC_IMG_RGB24 = 1,
    BBDEC_IMG_RGB16 = 2,
    BBDEC_IMG_MONO8 = 3,
    BBDEC_IMG_YUV24 = 4,
    BBDEC_IMG_FORMAT_COUNT = 5,
} BBImgFormat;

/* left, top, right, bottom; right and bottom are exclusive */
typedef struct BBImgRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} BBImgRect;

/* Picture statistics one record may collect from several decoders, each
 * decoding on its own thread while another thread reads them: every field
 * is only ever read and written atomically (__atomic builtins, relaxed;
 * the fields are independent counts). */
typedef struct BBDecStatistics {
    uint32_t slow_pictures;
    uint32_t counted_pictures;
    int64_t total_ms;
} BBDecStatistics;

#ifdef __cplusplus
}

namespace bbdec {

/* Name and bytes per pixel of a format number; false for an unknown number. */
bool format_valid(int format);
const char *format_name(int format);
int format_bpp(int format);

/* min(floor(enc / 1000) * 1000, BBDEC_VERSION) in unsigned 32-bit arithmetic */
uint32_t negotiate_version(uint32_t enc_version);

} // namespace bbdec
#endif
