/* The decoded frame record handed out by video decoders (defined here until
 * the video decoders land). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroDecodedFrame TavroDecodedFrame;
struct TavroDecodedFrame {
    int32_t width;
    int32_t height;
    int32_t stride[3];
    int64_t offset[3];
    int64_t size;
    uint32_t format;
    uint8_t *data;
    void *owner;
    void (*release)(TavroDecodedFrame *frame);
};

#ifdef __cplusplus
}
#endif
