/* The info array of a frame pull: 16 signed 32-bit integers in front-end
 * memory of any alignment, and the copy of a display image or a decoded
 * frame into the front end's buffer. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tavro-video-decoder.h"
#include "tavro-types.h"

#define TAVRO_FRAME_INFO_ELEMENTS 16

class TavroFrameInfo {
public:
    explicit TavroFrameInfo(void *data) : bytes_(static_cast<unsigned char *>(data)) {}
    int32_t get(int index) const
    {
        int32_t value;
        memcpy(&value, bytes_ + index * sizeof value, sizeof value);
        return value;
    }
    /* Stores the value cut to 32 bits. */
    void set(int index, int64_t value) const
    {
        int32_t cut = (int32_t)(uint32_t)(uint64_t)value;
        memcpy(bytes_ + index * sizeof cut, &cut, sizeof cut);
    }

private:
    unsigned char *bytes_;
};

/* Kind 0: copies the dirty area of display info[1]; the display's result
 * (0 done, 2 no image). */
int tavro_frame_info_display_image(TavroContext *context, const TavroFrameInfo &info, void *out,
                                   size_t out_length);
/* Kinds 1 and 4: fills the info array from the frame, copies the frame
 * when out holds it (0) or copies nothing (1), and releases the frame. */
int tavro_frame_info_copy_frame(TavroDecodedFrame *frame, const TavroFrameInfo &info, void *out,
                                size_t out_length);
