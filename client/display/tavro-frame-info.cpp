/*
 * Fills the front end's buffer and its info array for a frame pull. One path reads the request
 * from the array, asks the display for pixels and writes the outcome back. The other describes a
 * decoded frame in the array, then copies and releases it. Neither keeps state between calls.
 */
#include "tavro-frame-info.h"

#include <glib.h>

#include "tavro-display.h"
#include "tavro-display-channel.h"
#include "tavro-guest.h"

int tavro_frame_info_display_image(TavroContext *context, const TavroFrameInfo &info, void *out,
                                   size_t out_length)
{
    int x = info.get(5), y = info.get(6), w = info.get(7), h = info.get(8);
    int width = info.get(3), height = info.get(4), type = 0;
    int ret = tavro_display_image_get(context, info.get(1), &x, &y, &w, &h, &width, &height, out,
                                      out_length, &type);
    info.set(5, x);
    info.set(6, y);
    info.set(7, w);
    info.set(8, h);
    info.set(3, width);
    info.set(4, height);
    // The area and size above go back even on failure; slots 2 and 15 change only on success.
    if (ret != 0) {
        g_debug("[tavro] tavro_display_image_get fail ret:%d", ret);
        return ret;
    }
    info.set(2, (int64_t)w * h * 4);
    info.set(15, type);
    return 0;
}

int tavro_frame_info_copy_frame(TavroDecodedFrame *frame, const TavroFrameInfo &info, void *out,
                                size_t out_length)
{
    info.set(2, frame->size);
    info.set(3, frame->width);
    info.set(4, frame->height);
    info.set(5, 0);
    info.set(6, 0);
    info.set(7, frame->width);
    info.set(8, frame->height);
    for (int plane = 0; plane < 3; plane++) {
        info.set(9 + plane, frame->stride[plane]);
        info.set(12 + plane, frame->offset[plane]);
    }
    info.set(15, frame->format);

    int ret = 0;
    // The array is already filled, so when the frame is too large the caller finds its size in
    // slot 2.
    if (frame->size < 0 || (uint64_t)frame->size > out_length)
        ret = 1;
    else if (frame->data != nullptr && frame->size > 0)
        memcpy(out, frame->data, (size_t)frame->size);
    /* Frames without data (decoded straight to the screen) copy nothing. */
    if (frame->release != nullptr)
        frame->release(frame);
    return ret;
}
